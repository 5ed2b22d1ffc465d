/*
 * Checks the path helpers and file calls of qvl::base, the first against tables of literal
 * strings, the second against a real file system. Tests built on FilesTest work in a temporary
 * folder of their own: they put files, links, FIFOs or deep trees there, make the call, then look
 * both at the returned result and at what is left on disk. A result tests false on failure and
 * then carries an error, whose kind is asked with Is and whose wording is compared through
 * Message. ASSERT_ checks stand before a value is dereferenced, since they leave the test at once,
 * while EXPECT_ checks let the remaining ones run.
 */
#include "platform/base/files.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/small_stack.hpp"
#include "platform/testutil/testutil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <climits>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <thread>

namespace qvl::base {
namespace {

// A folder per test lets tests reuse plain names such as state.json without meeting each other's
// files, and lets a listing of dir_ stand for everything a call left behind.
class FilesTest : public ::testing::Test {
 protected:
  // dir_ is set only after the folder is known to exist. If making it fails, dir_ stays empty and
  // TearDown, which still runs, takes that as nothing to remove.
  void SetUp() override {
    auto d = MakeTempDir("files-test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
  }
  void TearDown() override {
    // The mode is put back to 0700 first because a test may stop while dir_ is read-only (0500),
    // and entries of a folder without write permission cannot be removed.
    if (!dir_.empty()) {
      (void)Chmod(dir_, 0700);
      EXPECT_TRUE(RemoveAll(dir_));
    }
  }
  // Keeps the order ReadDir gives. Callers compare with lists in byte order, so they also rely on
  // ReadDir sorting by name. A failed read marks the test as failed and gives an empty list, since
  // ASSERT_ cannot be used in a function that returns a value.
  std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> out;
    auto entries = ReadDir(d);
    EXPECT_TRUE(entries);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::string dir_;
};

// The expected results follow from the text alone. A ".." removes the element before it; with none
// left it is kept in a relative path but dropped at the root, so "abc/def/../../.." gives ".."
// where "/abc/def/../../.." gives "/".
TEST(Paths, Clean) {
  // The longest case in steps: in "abc/def/../../../ghi/jkl/../../../mno" two ".." use up abc/def
  // and the third stays; then two use up ghi/jkl and the third stays too, which leaves
  // "../../mno".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Paths, JoinDirBaseExt) {
  // Empty elements are skipped and the joined text is cleaned, so "a" with "../b" becomes "a/../b"
  // and then "b". When every element is empty the result is "", not the "." that Clean gives for
  // an empty path.
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("a", "../b"), "b");
  // The arguments may be of different string types within one call.
  EXPECT_EQ(Join(std::string("x"), std::string_view("y")), "x/y");

  // Dir cuts after the last slash and cleans what is before it. For "x/" the part after the slash
  // is empty, so the folder is "x", while Base drops trailing slashes first and gives "x" as well;
  // joining the two does not give the input back.
  const std::pair<const char*, const char*> dirs[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"},
      {"x/", "x"}, {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(Dir(in), want) << in;
  const std::pair<const char*, const char*> bases[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(Base(in), want) << in;
  // The extension starts at the last dot of the last element. "path.pb.go" gives only ".go", the
  // dot in "a.dir/b" does not count because a slash follows it, and a name such as ".x" is all
  // extension.
  const std::pair<const char*, const char*> exts[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""}, {"a.dir/b.go", ".go"}, {"a.dir/", ""}, {".x", ".x"},
  };
  for (const auto& [in, want] : exts) EXPECT_EQ(Ext(in), want) << in;
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

// The shared leading elements are dropped, each base element left becomes "..", and the rest of
// the target follows. From "a/b/c" to "a/c/d" only "a" is shared, so b and c give "../.." and the
// result is "../../c/d". Whole elements are compared: "ab/cd" and "ab/cde" share "ab" and nothing
// of the last name.
TEST(Paths, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // null: error
  };
  // The error rows have no answer in the text itself. Going from ".." to "a" would need the name
  // of the current folder, and a relative path cannot be related to an absolute one without
  // knowing where the relative one starts.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.base << " " << c.targ;
      // The message names the target first, although the call takes the base first.
      EXPECT_EQ(r.error().Message(), std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.targ;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

// Neither "*" nor "?" crosses a slash, and a wildcard, class or range counts whole UTF-8
// characters rather than bytes.
TEST(Paths, Match) {
  // kBad is kept apart from kNo because a malformed pattern is an error, not a mismatch. It is
  // reported even where the name has already failed to match, as with "a/b[" against "x".
  enum Want { kNo, kYes, kBad };
  struct Case {
    const char* pattern;
    const char* name;
    Want want;
  };
  const Case cases[] = {
      {"abc", "abc", kYes},
      {"*", "abc", kYes},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*", "abc", kYes},
      {"a*", "ab/c", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"a?b", "a\xe2\x98\xba" "b", kYes},
      {"a[^a]b", "a\xe2\x98\xba" "b", kYes},
      {"a???b", "a\xe2\x98\xba" "b", kNo},
      {"a[^a][^a][^a]b", "a\xe2\x98\xba" "b", kNo},
      {"[a-\xce\xb6]*", "\xce\xb1", kYes},
      {"*[a-\xce\xb6]", "A", kNo},
      {"a?b", "a/b", kNo},
      {"a*b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "x", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "x", kYes},
      {"[\\-x]", "-", kYes},
      {"[\\-x]", "a", kNo},
      {"[]a]", "]", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[x-]", "-", kBad},
      {"[x-]", "z", kBad},
      {"[-x]", "x", kBad},
      {"[-x]", "-", kBad},
      {"[-x]", "a", kBad},
      {"\\", "a", kBad},
      {"[a-b-c]", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[^bc", "a", kBad},
      {"a[", "a", kBad},
      {"a[", "ab", kBad},
      {"a[", "x", kBad},
      {"a/b[", "x", kBad},
      {"*x", "xxx", kYes},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.want == kBad) {
      ASSERT_FALSE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.want == kYes) << c.pattern << " " << c.name;
    }
  }
}

// An entry goes only if its folder is missing and the predicate does not claim its value. The
// table has one entry for each reason to stay and one, gone, with neither.
TEST_F(FilesTest, DropGoneFoldersKeepsWhatIsThereOrHeld) {
  const std::string here = Join(dir_, "here");
  ASSERT_TRUE(MkdirAll(here, 0755));
  const std::string gone = Join(dir_, "gone");
  const std::string gone_held = Join(dir_, "gone-held");
  const std::map<std::string, int> start{{here, 0}, {gone, 0}, {gone_held, 1}};
  // The value 1 stands for an entry still in use; gone_held has it, so it outlives its missing
  // folder.
  const auto held = [](int v) { return v == 1; };

  auto table = start;
  // "new" is not a key of the table, which is what sets the clearing off. The folder itself does
  // not exist on disk and need not.
  DropGoneFolders(table, Join(dir_, "new"), held);
  EXPECT_EQ(table, (std::map<std::string, int>{{here, 0}, {gone_held, 1}}));

  // A folder asked for again drops nothing: only a new one makes room.
  table = start;
  DropGoneFolders(table, gone, held);
  EXPECT_EQ(table, start);
}

// The kind and the wording are checked separately: callers branch on the kind, while the text must
// name the step that failed and the path.
TEST_F(FilesTest, ReadErrorsCarryKinds) {
  auto r = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/missing: no such file or directory");
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/f", "0123456789"));
  auto whole = ReadFile(dir_ + "/f");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
  // The limit is inclusive: the ten bytes pass with a limit of 10 and fail with 9, as an error
  // rather than as shortened content.
  EXPECT_TRUE(ReadFileLimit(dir_ + "/f", 10));
  auto big = ReadFileLimit(dir_ + "/f", 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
}

TEST_F(FilesTest, SetAsideBrokenKeepsTheNewestBrokenCopyAndTakesMissingAsDone) {
  const std::string f = dir_ + "/state.json";
  // There is no file yet, so there is nothing to move: the call succeeds and must not create a
  // ".broken" file either.
  EXPECT_TRUE(SetAsideBroken(f));
  EXPECT_FALSE(Exists(f + ".broken"));
  // The second round finds the ".broken" copy of the first in the way and has to replace it, so
  // afterwards the copy holds "{second".
  for (const char* text : {"{first", "{second"}) {
    ASSERT_TRUE(WriteFileAtomic(f, text));
    ASSERT_TRUE(SetAsideBroken(f));
    EXPECT_FALSE(Exists(f));
    EXPECT_EQ(ReadFile(f + ".broken").value_or(""), text);
  }
  // Where it cannot be moved, the caller is told and writes nothing.
  ASSERT_TRUE(MkdirAll(dir_ + "/d.broken/x"));
  // The folder d.broken, which is not empty, occupies the name the copy would get. The call has to
  // fail and leave d where it was, so that its content is not lost.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/d", "{"));
  EXPECT_FALSE(SetAsideBroken(dir_ + "/d"));
  EXPECT_TRUE(Exists(dir_ + "/d"));
}

TEST_F(FilesTest, ReadingAFifoOrADeviceAnswersAtOnceAsMissing) {
  // A blocking open of a FIFO without a writer would never return.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // The two would hang in different places: the FIFO when opened, /dev/zero while reading, since
  // it never reaches an end. Both must be turned away before a read starts.
  for (const std::string& path : {dir_ + "/pipe", std::string("/dev/zero")}) {
    auto r = ReadFile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(Is(r.error(), ErrNotExist)) << r.error().Message();
    EXPECT_FALSE(ReadFileLimit(path, 10)) << path;
  }
}

// Every kind of file a workspace can hold where a reader expects a file:
// only a regular file (or a link to one) gives its bytes, a folder opens but
// cannot be read, and everything else is refused at once as missing and
// takes no appended line.
TEST_F(FilesTest, OpenReadRefusesEverythingButFilesAtOnce) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "bytes"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/empty", ""));
  ASSERT_TRUE(MkdirAll(dir_ + "/folder"));
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // A relative link target is resolved from the folder that holds the link, so "pipe" and "file"
  // here mean the entries in dir_, whatever the current folder is.
  ASSERT_EQ(::symlink("pipe", (dir_ + "/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir_ + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/to-zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/stdin", (dir_ + "/to-stdin").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  Fd sock_fd(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir_ + "/sock";
  // sun_path is a short fixed array, so the length is checked before the copy. The comparison is
  // strict because the copy below takes one byte more than the size, the ending NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);

  // What a read through the descriptor gives, or "<open: ...>" / "<read>".
  auto through = [](const std::string& path) -> std::string {
    auto fd = OpenRead(path);
    if (!fd) return "<open: " + fd.error().Message() + ">";
    std::string out;
    char buf[16];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      // A folder can be opened for reading, but read on it fails, so the "folder" case ends here
      // and not at the open.
      if (n < 0) return "<read>";
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      // Keeps the test from running forever if an endless device gets through. With 16 bytes a
      // read, the fifth read brings the total to 80 and stops it; the longest content expected is
      // the five bytes of "bytes".
      if (out.size() > 64) return "<endless>";
    }
  };
  struct Case {
    std::string name;  // beneath dir_, or absolute
    std::string gives;  // what `through` reads; "" with `refused` for none
    bool refused;       // refused as not a regular file
  };
  // Links are listed beside the things they lead to, because the decision has to rest on what is
  // reached, not on the entry itself.
  const std::vector<Case> cases = {
      {"file", "bytes", false},
      {"empty", "", false},
      {"to-file", "bytes", false},
      {"folder", "<read>", false},
      {"pipe", "", true},
      {"to-pipe", "", true},
      {"to-zero", "", true},
      {"to-stdin", "", true},
      {"sock", "", true},
      {"/dev/null", "", true},
  };
  for (const auto& c : cases) {
    const std::string path = IsAbs(c.name) ? c.name : dir_ + "/" + c.name;
    SCOPED_TRACE(c.name);
    const std::string got = through(path);
    if (c.refused) {
      // The message carries the path as it was asked for, so for a link it names the link and not
      // its target.
      EXPECT_EQ(got, "<open: read " + path + ": not a regular file>");
      auto fd = OpenRead(path);
      ASSERT_FALSE(fd);
      EXPECT_TRUE(Is(fd.error(), ErrNotExist));
      auto whole = ReadFile(path);
      ASSERT_FALSE(whole);
      // Both ways of reading must refuse in the same words, so a caller can change from one to the
      // other without its messages changing.
      EXPECT_EQ(whole.error().Message(), fd.error().Message());
      EXPECT_FALSE(ReadFileLimit(path, 1 << 20));
      // Nor is a line appended to it, and the open for it never waits.
      auto appended = AppendLine(path, "line");
      ASSERT_FALSE(appended);
      // The same refusal begins with "write" here, naming what the caller was trying to do.
      EXPECT_EQ(appended.error().Message(), "write " + path + ": not a regular file");
    } else {
      EXPECT_EQ(got, c.gives);
      // The folder case is left out because it has no content to compare.
      if (c.gives != "<read>") EXPECT_EQ(ReadFile(path).value_or("<failed>"), c.gives);
    }
  }
  // A name that does not exist has the same kind as a refused one, so callers handle both alike;
  // only the text tells them apart, "open ...: no such file or directory" against "read ...: not a
  // regular file".
  auto missing = OpenRead(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndSetsMode) {
  const std::string p = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  // The second write asks for a narrower mode than the file has, so a write that kept the mode of
  // the replaced file would show as 0644 below.
  ASSERT_TRUE(WriteFileAtomic(p, "new content", 0600));
  EXPECT_EQ(*ReadFile(p), "new content");
  auto st = Stat(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0600u);
  // "new content" is 11 bytes long; a size of 3 would be that of the replaced "old".
  EXPECT_EQ(st->size, 11);
  EXPECT_TRUE(st->is_regular);
  EXPECT_GT(st->mtime_unix_nano, 0);
  EXPECT_EQ(st->mtime.UnixNano(), st->mtime_unix_nano);
  // The time is compared in whole seconds and may be up to an hour old, so the test does not
  // depend on exact clock agreement with the file system.
  EXPECT_LE(st->mtime.Unix(), Time::Now().Unix());
  EXPECT_GT(st->mtime.Unix(), Time::Now().Unix() - 3600);
  ASSERT_TRUE(WriteFileAtomic(p, "wide", 0664));
  EXPECT_EQ(Stat(p)->mode, 0664u);  // chmod, not the umask, decides
  // After three writes the folder lists the target alone, so each temporary was renamed away.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"});
}

// A file's times are what another program or an unpacked archive set:
// one past 2262 has more nanoseconds than an int64 holds, and its count is
// held at the end of the range rather than wrapped to a time before 1970.
TEST_F(FilesTest, AFileTimePast2262ReadsAsTheLatestNanosecondCount) {
  const std::string p = dir_ + "/far.txt";
  ASSERT_TRUE(WriteFileAtomic(p, "x", 0644));
  // An int64 of nanoseconds ends at about 9223372036 seconds after 1970. This value is above that,
  // so multiplying it by 1000000000 would overflow.
  const int64_t year_2300 = 10413792000;  // 2300-01-01T00:00:00Z
  // The first entry is the access time and the second the modification time; only the second is
  // checked.
  const struct timespec times[2] = {{.tv_sec = year_2300, .tv_nsec = 0}, {.tv_sec = year_2300, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << std::strerror(errno);
  auto st = Stat(p);
  ASSERT_TRUE(st);
  // Checked before the nanosecond count, because a file system that cannot store this date would
  // make the next check fail for a reason that has nothing to do with Stat.
  ASSERT_EQ(st->mtime.Unix(), year_2300) << "the file system keeps no such time";
  EXPECT_EQ(st->mtime_unix_nano, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(st->mtime.UnixNano(), st->mtime_unix_nano);
}

TEST_F(FilesTest, WriteFileAtomicTakesANameUpToTheLongestAnEntryMayHave) {
  // The default temporary is named after the file: near the limit its
  // name must still fit.
  for (size_t len : {size_t{10}, size_t{NAME_MAX - 16}, size_t{NAME_MAX - 15}, size_t{NAME_MAX}}) {
    // With a NAME_MAX of 255 the lengths are 10, 239, 240 and 255. At 255 the file's own name
    // fills the limit, so nothing could be added to it to form the temporary's name.
    const std::string p = dir_ + "/" + std::string(len, 'n');
    ASSERT_TRUE(WriteFileAtomic(p, "first")) << len;
    // The second write goes over an existing file, so replacing is tried at each length as well as
    // creating.
    ASSERT_TRUE(WriteFileAtomic(p, "second")) << len;
    EXPECT_EQ(ReadFile(p).value_or(""), "second") << len;
    EXPECT_EQ(Names(dir_), std::vector<std::string>{std::string(len, 'n')}) << len;
    // Each length starts from an empty folder; otherwise the listing above would also show the
    // names from earlier rounds.
    ASSERT_TRUE(Remove(p));
  }
}

TEST_F(FilesTest, WriteFileAtomicLeavesNoTempOnFailure) {
  // The target is a directory: rename fails after the temp was written.
  ASSERT_TRUE(MkdirAll(dir_ + "/target"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/target/inside", "x"));
  // The last argument is the pattern for the temporary's name. The error has to begin its path
  // with dir_ and "tmp-", which shows that the failure came at the rename and that the temporary
  // lay beside the target, where a rename stays within one file system.
  auto r = WriteFileAtomic(dir_ + "/target", "data", 0644, "tmp-*.part");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("rename " + dir_ + "/tmp-"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});

  // The folder is read-only (root ignores permissions, so only without it).
  if (::geteuid() != 0) {
    // 0500 still allows listing and entering the folder but not creating an entry, so not even a
    // temporary can be made.
    ASSERT_TRUE(Chmod(dir_, 0500));
    auto ro = WriteFileAtomic(dir_ + "/new.json", "data");
    ASSERT_FALSE(ro);
    EXPECT_TRUE(Is(ro.error(), ErrPermission));
    // Writing is allowed again here, so that the failures below come from their own causes and not
    // from the folder's mode.
    ASSERT_TRUE(Chmod(dir_, 0700));
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});
  }
  auto nodir = WriteFileAtomic(dir_ + "/no/such/dir/f", "data");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(Is(nodir.error(), ErrNotExist));
  // A slash in the pattern would place the temporary in another folder. The write is refused, and
  // the listing shows that neither "f" nor a temporary was created.
  auto sep = WriteFileAtomic(dir_ + "/f", "data", 0644, "a/b*");
  ASSERT_FALSE(sep);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, RemoveStaleTempsTakesOnlyOldTemporaries) {
  const std::string old_temp = dir_ + "/.state.json.tmp-123";
  const std::string fresh_temp = dir_ + "/.state.json.tmp-456";
  const std::string state = dir_ + "/state.json";
  const std::string other_old = dir_ + "/notes.txt";
  // Each name differs from old_temp in one respect: fresh_temp in its age, the other two in not
  // being named like a temporary.
  for (const auto& p : {old_temp, fresh_temp, state, other_old}) ASSERT_TRUE(WriteFileAtomic(p, "x"));
  ASSERT_TRUE(MkdirAll(dir_ + "/sub.tmp-1", 0700));
  ASSERT_EQ(::symlink(old_temp.c_str(), (dir_ + "/link.tmp-9").c_str()), 0);
  // fresh_temp is left out on purpose and keeps the time of its writing, which puts it within the
  // age limit passed below.
  for (const auto& p : {old_temp, state, other_old, dir_ + "/link.tmp-9"}) {
    ASSERT_TRUE(testutil::AgeFile(p, std::chrono::hours(1)));
  }
  auto removed = RemoveStaleTemps(dir_, 60);
  ASSERT_TRUE(removed) << removed.error().Message();
  // Only old_temp is a regular file that has both a temporary's name and the age, so the count is
  // 1.
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(Exists(old_temp));
  EXPECT_TRUE(Exists(fresh_temp));  // a write in progress elsewhere
  EXPECT_TRUE(Exists(state));
  EXPECT_TRUE(Exists(other_old));
  EXPECT_TRUE(Exists(dir_ + "/sub.tmp-1"));
  // Lstat is needed because the link's target, old_temp, has just been removed: the link now leads
  // nowhere, and a check that followed it would call it missing.
  EXPECT_TRUE(Lstat(dir_ + "/link.tmp-9"));  // links are never followed or removed
  // A folder that does not exist has nothing stale in it, so the answer is a count of 0 and no
  // error.
  auto none = RemoveStaleTemps(dir_ + "/missing", 60);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(FilesTest, RemoveStaleTempsTakesNamedTemporaries) {
  // A writer whose temporaries are named after its file: only old ones
  // with the named beginning (and more after it) go.
  const std::vector<std::string> names = {".reservations-1", ".reservations-", "reservations.json", ".ladder-2.json"};
  for (const auto& n : names) ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + n, "x"));
  for (const auto& n : names) ASSERT_TRUE(testutil::AgeFile(dir_ + "/" + n, std::chrono::hours(1)));
  auto removed = RemoveStaleNamedTemps(dir_, 60, {".reservations-"});
  ASSERT_TRUE(removed) << removed.error().Message();
  // Only ".reservations-1" goes. The bare ".reservations-" has nothing after the beginning,
  // "reservations.json" lacks the leading dot, and ".ladder-2.json" begins differently, though all
  // four are equally old.
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{".ladder-2.json", ".reservations-", "reservations.json"}));
}

TEST_F(FilesTest, RemoveStaleTempsTakesSuffixedTemporaries) {
  // A writer whose temporaries end in a fixed way: only old ones with the
  // named end (and more before it) go.
  const std::vector<std::string> names = {"s1.abc123.tmp", ".tmp", "s1.json", "pulse.json.tmp", "pulse.json"};
  for (const auto& n : names) ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + n, "x"));
  for (const auto& n : names) ASSERT_TRUE(testutil::AgeFile(dir_ + "/" + n, std::chrono::hours(1)));
  // Written after the others were aged, so its name fits but its time is fresh, as with a write
  // still going on.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/s2.def456.tmp", "writing"));
  auto removed = RemoveStaleSuffixedTemps(dir_, 60, {".tmp"});
  ASSERT_TRUE(removed) << removed.error().Message();
  // The two are "s1.abc123.tmp" and "pulse.json.tmp". Plain ".tmp" stays because nothing comes
  // before the ending.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{".tmp", "pulse.json", "s1.json", "s2.def456.tmp"}));
  auto none = RemoveStaleSuffixedTemps(dir_ + "/missing", 60, {".tmp"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(FilesTest, AppendLineFromManyThreadsGivesWholeLines) {
  const std::string p = dir_ + "/ledger.jsonl";
  constexpr int kThreads = 8, kLines = 200;
  {
    // The inner block ends before the file is read, and a jthread joins when it is destroyed, so
    // all the appends are finished by then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        // Each thread writes its own letter at its own length, from 3000 times "a" to 3700 times
        // "h", so a line mixed from two writers has a wrong letter or a wrong length. The last
        // argument of AppendLine is true for every fiftieth line, which mixes both settings in one
        // file.
        const std::string body(3000 + t * 100, char('a' + t));
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(AppendLine(p, std::to_string(t) + ":" + body, 0600, i % 50 == 0));
      });
    }
  }
  auto data = ReadFile(p);
  ASSERT_TRUE(data);
  std::map<int, int> per_thread;
  size_t start = 0;
  int lines = 0;
  while (start < data->size()) {
    size_t nl = data->find('\n', start);
    // A file that does not end in a line feed fails here, so the last line is checked for
    // wholeness too.
    ASSERT_NE(nl, std::string::npos);
    std::string line = data->substr(start, nl - start);
    // The first character is the thread number, which works as long as kThreads stays at ten or
    // below.
    int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(line, std::to_string(t) + ":" + std::string(3000 + t * 100, char('a' + t)));
    ++per_thread[t];
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  // The total of 1600 could hide a line lost by one thread and doubled by another; the count for
  // each thread cannot.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
  EXPECT_EQ(Stat(p)->mode, 0600u);
}

TEST_F(FilesTest, AppendLineAfterATornLineStartsANewLine) {
  // A writer killed mid-line leaves the ledger without its last line feed;
  // the next line must not be glued onto the torn one.
  struct Case {
    std::string before, want;
  };
  // An empty file gets no line feed in front, as it has no torn line to close. A torn line is
  // ended but not removed: "{\"torn" stays as a line of its own and "next" starts after it, so a
  // reader has to expect broken lines.
  for (const auto& c : std::vector<Case>{{"", "next\n"},
                                         {"whole\n", "whole\nnext\n"},
                                         {"{\"id\":\"a\",\"ki", "{\"id\":\"a\",\"ki\nnext\n"},
                                         {"whole\n{\"torn", "whole\n{\"torn\nnext\n"}}) {
    const std::string p = dir_ + "/torn.jsonl";
    ASSERT_TRUE(WriteFileAtomic(p, c.before, 0600));
    ASSERT_TRUE(AppendLine(p, "next", 0600));
    EXPECT_EQ(ReadFile(p).value_or("?"), c.want) << c.before;
    ASSERT_TRUE(AppendLine(p, "last", 0600));
    EXPECT_EQ(ReadFile(p).value_or("?"), c.want + "last\n") << "a whole end gets no extra line feed";
  }
}

TEST_F(FilesTest, WriteFileExclusive) {
  const std::string p = dir_ + "/lock";
  ASSERT_TRUE(WriteFileExclusive(p, "1", 0600));
  // The file exists by now, so the call must fail without touching it: the content stays "1". Of
  // several callers only the one that created the file succeeds.
  auto again = WriteFileExclusive(p, "2", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_EQ(*ReadFile(p), "1");
}

TEST_F(FilesTest, MkdirAll) {
  ::umask(022);
  const std::string deep = dir_ + "/a/b/c";
  // The trailing slash must not count as one more, empty folder. The mode goes to the parents made
  // on the way as well, which is why "a" is checked below.
  ASSERT_TRUE(MkdirAll(deep + "/", 0700));
  EXPECT_TRUE(Stat(deep)->is_dir);
  EXPECT_EQ(Stat(dir_ + "/a")->mode, 0700u);
  // 0750 differs from the 0700 asked for next, so a call that set the mode again on folders
  // already there would show.
  ASSERT_TRUE(Chmod(dir_ + "/a", 0750));
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/d", 0700));
  EXPECT_EQ(Stat(dir_ + "/a")->mode, 0750u);  // existing folders are left alone
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  auto r = MkdirAll(dir_ + "/file/sub");
  ASSERT_FALSE(r);
  // The message names the element that is in the way, "file", and not the whole path that was
  // asked for.
  EXPECT_EQ(r.error().Message(), "mkdir " + dir_ + "/file: not a directory");
  // An existing path counts as done only if it is a folder.
  EXPECT_FALSE(MkdirAll(dir_ + "/file"));
}

// A chain of folders made one below the other with mkdirat and openat has
// no depth limit, while a path to its bottom would be far longer than any
// path the system takes. Removing it must need neither a long path nor a
// call per level: a walk that went one call deeper per folder ran out of
// stack. It runs on a small stack, as a worker thread's, so a depth that is
// quick to build shows that. (Far deeper chains make every reader of this
// process's open folders in /proc slow, other tests' process checks too.)
TEST_F(FilesTest, RemoveAllTakesATreeDeeperThanAnyPath) {
  // Each level adds "/d", two bytes, so the path to the bottom would be over 20000 bytes long,
  // where Linux takes 4096.
  constexpr int kDepth = 10000;
  const std::string top = dir_ + "/deep";
  ASSERT_TRUE(MkdirAll(top));
  ASSERT_TRUE(MkdirAll(dir_ + "/outside"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/outside/precious", "x"));
  // Goes `depth` folders down from `fd`, which it closes; the bottom one
  // comes back open.
  const auto chain = [](int fd, const char* name, int depth) {
    // Closing each folder once the next is open keeps the number of descriptors small however deep
    // the chain gets. On failure nothing stays open and -1 comes back, which callers check.
    for (int i = 0; i < depth && fd >= 0; ++i) {
      if (::mkdirat(fd, name, 0700) != 0) {
        ::close(fd);
        return -1;
      }
      const int below = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = below;
    }
    return fd;
  };
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < kDepth; level += 2000) {
    // Beside the chain at each stage: a file, a link to the folder outside
    // (removed, never entered) and a side branch deeper than the folders
    // the walk keeps open, so it comes back up through folders it opens
    // again.
    ASSERT_GE(fd, 0) << level;
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::symlinkat((dir_ + "/outside").c_str(), fd, "out"), 0);
    // chain closes the descriptor it is given, so the side branch gets a duplicate and fd stays
    // usable for the main chain.
    const int side = chain(::dup(fd), "s", 100);
    ASSERT_GE(side, 0);
    ::close(side);
    // A failure here gives -1, caught by the check at the start of the next stage or, after the
    // last one, by the check behind the loop.
    fd = chain(fd, "d", 2000);
  }
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::symlinkat((dir_ + "/outside").c_str(), fd, "out"), 0);
  ::close(fd);

  // Declared outside the lambda so that the result outlives the small stack and can be checked
  // here.
  Result<> removed = Ok();
  // 256 KiB shared among 10000 levels is about 26 bytes each, less than a call needs, so one
  // nested call per folder cannot fit.
  testutil::OnSmallStack(256 * 1024, [&] { removed = RemoveAll(top); });
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(Exists(top));
  EXPECT_TRUE(Exists(dir_ + "/outside/precious"));
  auto left = ReadDir(dir_);
  ASSERT_TRUE(left);
  // One entry left, the outside folder, shows that the side branches and links went together with
  // the chain.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "outside");
}

TEST_F(FilesTest, ReadDirGlobAndRemoveAll) {
  ASSERT_TRUE(MkdirAll(dir_ + "/d/sub"));
  // Created out of order, so the sorted positions checked below cannot come from the order of
  // creation.
  for (const char* n : {"b.txt", "a.txt", "c.log"}) ASSERT_TRUE(WriteFileAtomic(dir_ + "/d/" + n, "x"));
  ASSERT_EQ(::symlink("a.txt", (dir_ + "/d/link").c_str()), 0);
  auto entries = ReadDir(dir_ + "/d");
  ASSERT_TRUE(entries);
  // The five in order are a.txt, b.txt, c.log, link and sub. The link is reported as a link
  // although it leads to a file.
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[3].name, "link");
  EXPECT_TRUE((*entries)[3].is_symlink);
  EXPECT_EQ((*entries)[4].name, "sub");
  EXPECT_TRUE((*entries)[4].is_dir);

  auto g = Glob(dir_ + "/d/*.txt");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<std::string>{dir_ + "/d/a.txt", dir_ + "/d/b.txt"}));
  // A wildcard may also stand for a folder in the middle: "*" finds d, and "s?b" then finds sub
  // inside it.
  auto g2 = Glob(dir_ + "/*/s?b");
  ASSERT_TRUE(g2);
  EXPECT_EQ(*g2, std::vector<std::string>{dir_ + "/d/sub"});
  // No match is a success with an empty list, while the unclosed "[" below is an error, so a
  // caller can tell a bad pattern from an empty folder.
  auto none = Glob(dir_ + "/nothing*");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(Glob(dir_ + "/[a"));

  auto ev = EvalSymlinks(dir_ + "/d/link");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, dir_ + "/d/a.txt");
  EXPECT_FALSE(EvalSymlinks(dir_ + "/d/missing"));
  auto li = Lstat(dir_ + "/d/link");
  ASSERT_TRUE(li);
  EXPECT_TRUE(li->is_symlink);

  // A link to a folder outside is removed, never followed.
  ASSERT_TRUE(MkdirAll(dir_ + "/keep"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/keep/precious", "x"));
  ASSERT_EQ(::symlink((dir_ + "/keep").c_str(), (dir_ + "/d/sub/out").c_str()), 0);
  ASSERT_TRUE(RemoveAll(dir_ + "/d"));
  EXPECT_FALSE(Exists(dir_ + "/d"));
  EXPECT_TRUE(Exists(dir_ + "/keep/precious"));
  EXPECT_TRUE(RemoveAll(dir_ + "/d"));  // missing is fine

  auto rm = Remove(dir_ + "/keep");
  // Remove takes a single entry and refuses a folder with something in it. Once the file has been
  // moved out, the same call succeeds.
  ASSERT_FALSE(rm);  // not empty
  ASSERT_TRUE(Rename(dir_ + "/keep/precious", dir_ + "/moved"));
  EXPECT_TRUE(Remove(dir_ + "/keep"));
  EXPECT_TRUE(Remove(dir_ + "/moved"));
  // Unlike RemoveAll, Remove reports a missing path as an error.
  EXPECT_TRUE(Is(Remove(dir_ + "/moved").error(), ErrNotExist));
}

// A path with a NUL inside names nothing: the kernel would see only the part
// before it, so "<dir>/keep\0x" would reach "<dir>/keep". Every call refuses
// it as invalid and leaves the file the cut string names alone.
TEST_F(FilesTest, APathWithANulInsideIsRefusedAndNamesNothing) {
  const std::string keep = dir_ + "/keep";
  ASSERT_TRUE(MkdirAll(keep + "/inner"));
  ASSERT_TRUE(WriteFileAtomic(keep + "/inner/f", "kept"));
  // The length 3 is needed because a string built from the bare literal would end at its first
  // byte, the NUL, and add nothing to keep.
  const std::string nul = keep + std::string("\0/x", 3);
  auto before = Stat(keep);
  ASSERT_TRUE(before);
  struct Case {
    std::string name;
    // The calls return results of different types; reducing each to an optional error lets one
    // table hold them all, with an empty optional meaning that the call succeeded.
    std::function<std::optional<Error>()> call;
  };
  const auto err = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // All rows share the same file and folder, so each refusal must leave them as they were for the
  // next row. "Rename to" has the NUL in the second path only, which shows that both arguments are
  // checked.
  const std::vector<Case> cases = {
      {"ReadFile", [&] { return err(ReadFile(keep + "/inner/f" + std::string("\0", 1))); }},
      {"ReadFileLimit", [&] { return err(ReadFileLimit(keep + "/inner/f" + std::string("\0", 1), 10)); }},
      {"OpenRead", [&] { return err(OpenRead(keep + "/inner/f" + std::string("\0", 1))); }},
      {"WriteFileAtomic", [&] { return err(WriteFileAtomic(keep + "/inner/f" + std::string("\0", 1), "new")); }},
      {"AppendLine", [&] { return err(AppendLine(keep + "/inner/f" + std::string("\0", 1), "new")); }},
      {"WriteFileExclusive", [&] { return err(WriteFileExclusive(nul + "f", "new")); }},
      {"MkdirAll", [&] { return err(MkdirAll(nul)); }},
      {"Stat", [&] { return err(Stat(nul)); }},
      {"Lstat", [&] { return err(Lstat(nul)); }},
      {"Remove", [&] { return err(Remove(keep + "/inner/f" + std::string("\0", 1))); }},
      {"RemoveAll", [&] { return err(RemoveAll(nul)); }},
      {"Rename", [&] { return err(Rename(keep + "/inner/f" + std::string("\0", 1), dir_ + "/moved")); }},
      {"Rename to", [&] { return err(Rename(keep + "/inner/f", keep + "/inner/f" + std::string("\0x", 2))); }},
      {"Chmod", [&] { return err(Chmod(nul, 0)); }},
      {"ReadDir", [&] { return err(ReadDir(nul)); }},
      {"EvalSymlinks", [&] { return err(EvalSymlinks(nul)); }},
  };
  for (const auto& c : cases) {
    auto e = c.call();
    if (!e) {
      // Reported without leaving the loop, so a single run names every call that accepts such a
      // path.
      ADD_FAILURE() << c.name << " took the path cut at the NUL";
      continue;
    }
    EXPECT_TRUE(Is(*e, ErrInvalid)) << c.name << ": " << e->Message();
    EXPECT_TRUE(base::HasSuffix(e->Message(), ": invalid argument")) << c.name << ": " << e->Message();
    EXPECT_EQ(ReadFile(keep + "/inner/f").value_or("gone"), "kept") << c.name;
    auto st = Stat(keep);
    ASSERT_TRUE(st) << c.name;
    // Had Chmod acted on the cut path, keep would now have mode 0.
    EXPECT_EQ(st->mode, before->mode) << c.name;
  }
  // These two answer with a plain bool and cannot carry an error, so a refused path reads as
  // false.
  EXPECT_FALSE(Exists(nul));
  EXPECT_FALSE(IsExecutable(keep + "/inner/f" + std::string("\0", 1)));
  EXPECT_EQ(Names(keep + "/inner"), std::vector<std::string>{"f"});
}

TEST(Files, UserHomeDir) {
  // HOME is set but empty, which must count the same as not being set at all.
  testutil::ScopedEnv env("HOME", "");
  auto r = UserHomeDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "$HOME is not defined");
  env.Set("HOME", "/somewhere");
  EXPECT_EQ(*UserHomeDir(), "/somewhere");
}

// A relative HOME would put every program's state in whatever folder it was
// started from (a folder named "~" in a repository, for one), so it is
// refused as no home folder at all.
TEST(Files, UserHomeDirRefusesARelativeHome) {
  // "~" is expanded by a shell, not here, so it is an ordinary relative name. In " /home/me" the
  // leading space makes the path relative, and the quotes in the message make that space visible.
  const struct {
    const char* home;
    const char* message;
  } cases[] = {
      {"~", "$HOME is not an absolute path: \"~\""},
      {"home", "$HOME is not an absolute path: \"home\""},
      {"./me", "$HOME is not an absolute path: \"./me\""},
      {"~/x", "$HOME is not an absolute path: \"~/x\""},
      {" /home/me", "$HOME is not an absolute path: \" /home/me\""},
  };
  testutil::ScopedEnv env("HOME", std::nullopt);
  for (const auto& c : cases) {
    env.Set("HOME", c.home);
    auto r = UserHomeDir();
    // The value is dereferenced only when the check fails, which is when r holds one.
    ASSERT_FALSE(r) << c.home << " gave " << *r;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The shortest absolute path is accepted, so the rule is only about the leading slash.
  env.Set("HOME", "/");
  EXPECT_EQ(UserHomeDir().value_or("refused"), "/");
}

TEST(Files, Abs) {
  // The current folder differs from run to run, so only what holds everywhere is checked: the
  // result is absolute, and "x/.." has been cleaned away before "y".
  auto a = Abs("x/../y");
  ASSERT_TRUE(a);
  EXPECT_TRUE(IsAbs(*a));
  EXPECT_EQ(Base(*a), "y");
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
}

}  // namespace
}  // namespace qvl::base
