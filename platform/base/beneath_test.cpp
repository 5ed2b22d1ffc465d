#include "platform/base/beneath.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

using namespace std::string_literals;

// root/ holds a file, a folder, a FIFO, links inside and links out; out/ is
// the secret beside it that nothing may reach.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.sub("root");
    out_ = tmp_.sub("out");
    ASSERT_TRUE(MkdirAll(root_ + "/sub/deep", 0755));
    ASSERT_TRUE(MkdirAll(root_ + "/.git", 0755));
    ASSERT_TRUE(MkdirAll(out_, 0755));
    ASSERT_TRUE(WriteFileAtomic(root_ + "/a.txt", "aaa"));
    ASSERT_TRUE(WriteFileAtomic(root_ + "/sub/b.txt", "bbb"));
    ASSERT_TRUE(WriteFileAtomic(root_ + "/.git/config", "[core]\n"));
    ASSERT_TRUE(WriteFileAtomic(out_ + "/secret", "s3cret"));
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("sub", (root_ + "/in").c_str()), 0);
    ASSERT_EQ(::symlink(".git", (root_ + "/g").c_str()), 0);
    ASSERT_EQ(::symlink("../out", (root_ + "/up").c_str()), 0);
    ASSERT_EQ(::symlink(out_.c_str(), (root_ + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/root", (root_ + "/magic").c_str()), 0);
  }

  testutil::TempDir tmp_{"beneath-test-"};
  std::string root_;
  std::string out_;
};

TEST(CheckRelPath, RefusesEverySegmentThatCouldBeCutOrLeave) {
  const struct {
    std::string rel;
    bool ok;
  } cases[] = {
      {"a.txt", true},
      {"sub/deep/x", true},
      {"..data", true},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"..\0"s, false},
      {".git\0x"s, false},
      {"a\nb", false},
      {"a\x1b[31m", false},
      {"a\x7f", false},
      {"a\tb", false},
  };
  for (const auto& c : cases) {
    auto r = CheckRelPath(c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << Quote(c.rel);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalid)) << Quote(c.rel);
    }
  }
}

// A name that lies on disk may hold any byte but NUL when the caller says
// so; the shape rules hold as ever, and the refusal names what is wrong.
TEST(CheckRelPath, AnyByteButNulForNamesOnDisk) {
  const struct {
    std::string rel;
    bool ok;
    std::string_view why;
  } cases[] = {
      {"a\nb", true, ""},
      {"caf\xe9.txt", true, ""},
      {"a\x1b[31m/b\tc", true, ""},
      {"..\0"s, false, "NUL byte"},
      {"a\0b"s, false, "NUL byte"},
      {"a//b", false, "bad segment"},
      {"a/../b\n", false, "bad segment"},
      {"/a\n", false, "absolute"},
  };
  for (const auto& c : cases) {
    auto r = CheckRelPath(c.rel, PathBytes::kAnyButNul);
    EXPECT_EQ(r.has_value(), c.ok) << Quote(c.rel);
    if (!r) {
      EXPECT_TRUE(Contains(r.error().Message(), c.why)) << r.error().Message();
    }
  }
  // The default still refuses every control byte, saying so.
  auto strict = CheckRelPath("a\nb");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(Contains(strict.error().Message(), "control character"));
}

TEST_F(BeneathTest, NamesWithControlBytesOpenWhenTheCallerAllowsThem) {
  const std::string odd = "new\nline.txt";
  ASSERT_TRUE(WriteFileAtomic(root_ + "/" + odd, "x"));
  EXPECT_FALSE(OpenBeneath(root_, odd, O_RDONLY));
  auto fd = OpenBeneath(root_, odd, O_RDONLY, 0, PathBytes::kAnyButNul);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto made = MkdirAllBeneath(root_, "dir\x01/sub", 0755, PathBytes::kAnyButNul);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(Stat(root_ + "/dir\x01/sub").value_or(FileInfo{}).is_dir);
  auto resolved = ResolveBeneath(root_, "dir\x01/sub/new\nfile", PathBytes::kAnyButNul);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(*resolved, "dir\x01/sub/new\nfile");
}

TEST_F(BeneathTest, OpensInsideAndRefusesLinksOut) {
  const struct {
    std::string rel;
    std::string want;  // "" for a refusal as outside
  } cases[] = {
      {"a.txt", "aaa"},
      {"in/b.txt", "bbb"},
      {"up/secret", ""},
      {"abs/secret", ""},
      {"magic/etc/hostname", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadFileBeneath(root_, c.rel, 1024);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_TRUE(Is(got.error(), ErrOutsideRoot)) << c.rel << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(BeneathTest, APathBelowAFileIsMissing) {
  const struct {
    std::string rel;
    int flags;
    bool missing;
  } cases[] = {
      {"a.txt/x", O_RDONLY, true},
      {"a.txt/x/y", O_PATH, true},
      {"in/b.txt/x", O_RDONLY, true},
      {"a.txt/x", O_WRONLY | O_CREAT, true},
      // Asked for a folder, the file itself may be what is not one.
      {"a.txt", O_RDONLY | O_DIRECTORY, false},
  };
  for (const auto& c : cases) {
    auto got = OpenBeneath(root_, c.rel, c.flags, (c.flags & O_CREAT) ? 0644 : 0);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(Is(got.error(), ErrNotExist), c.missing) << c.rel << ": " << got.error().Message();
    EXPECT_NE(got.error().Message().find("not a directory"), std::string::npos) << got.error().Message();
  }
}

TEST_F(BeneathTest, FifoOpensAtOnceAndIsNotRegular) {
  // A blocking open of a FIFO with no writer would never return.
  auto got = ReadFileBeneath(root_, "pipe", 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNotRegular)) << got.error().Message();
  auto dir = ReadFileBeneath(root_, "sub", 1024);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(Is(dir.error(), ErrNotRegular));
}

TEST_F(BeneathTest, NamesAtListsInByteOrderFromAPathDescriptor) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto names = NamesAt(dir->get());
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{".git", "a.txt", "abs", "g", "in", "magic", "pipe", "sub", "up"}));
  auto file = OpenBeneath(root_, "a.txt", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_FALSE(NamesAt(file->get()));
}

TEST_F(BeneathTest, EntriesAtGivesEachEntrysTypeInByteOrder) {
  auto dir = OpenBeneath(root_, "", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto got = EntriesAt(dir->get());
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<std::pair<std::string, unsigned char>> want = {
      {".git", DT_DIR}, {"a.txt", DT_REG}, {"abs", DT_LNK},   {"g", DT_LNK},  {"in", DT_LNK},
      {"magic", DT_LNK}, {"pipe", DT_FIFO}, {"sub", DT_DIR}, {"up", DT_LNK}};
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].name, want[i].first);
    // A file system that keeps no types says so; it never names a wrong one.
    if ((*got)[i].type != DT_UNKNOWN) {
      EXPECT_EQ((*got)[i].type, want[i].second) << want[i].first;
    }
  }
  // Listing leaves the caller's descriptor where it was: a second listing
  // of the same descriptor sees everything again.
  auto again = EntriesAt(dir->get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), want.size());
}

TEST_F(BeneathTest, RealRelativeShowsWhereALinkLeads) {
  auto fd = OpenBeneath(root_, "g/config", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto rel = RealRelative(root_, fd->get());
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, ".git/config");
  auto self = OpenBeneath(root_, "", O_PATH);
  ASSERT_TRUE(self);
  EXPECT_EQ(RealRelative(root_, self->get()).value_or("?"), "");
  Fd outside(::open(out_.c_str(), O_PATH));
  auto far = RealRelative(root_, outside.get());
  ASSERT_FALSE(far);
  EXPECT_TRUE(Is(far.error(), ErrOutsideRoot));
}

// A command names the folder it runs in "."; the kernel names what it
// opened from "/", and the two must still be seen as one place.
TEST_F(BeneathTest, ARelativeRootIsTheFolderItNames) {
  char was[PATH_MAX];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  OnExit back{[&was] { (void)::chdir(was); }};
  auto fd = OpenBeneath(".", "in/b.txt", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(RealRelative(".", fd->get()).value_or("?"), "sub/b.txt");
  EXPECT_EQ(ResolveBeneath(".", "g/hooks/x").value_or("?"), ".git/hooks/x");
  auto wrote = WriteKeptFileBeneath(".", "new.json", "{}\n", 0644);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(ReadFile(root_ + "/new.json").value_or("?"), "{}\n");
  auto out = ResolveBeneath(".", "up/new");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrOutsideRoot));
}

TEST_F(BeneathTest, ResolveBeneathResolvesTheExistingPartOnly) {
  const struct {
    std::string rel;
    std::string want;  // "!" for a refusal as outside, "-" as missing, "?" for any other refusal
  } cases[] = {
      {"a.txt", "a.txt"},
      {"new/file", "new/file"},
      {"in/new/file", "sub/new/file"},
      {"g/hooks/pre-commit", ".git/hooks/pre-commit"},
      {"up/new", "!"},
      {"abs/secret", "!"},
      {"a.txt/under", "-"},
      {"a.txt/under/deeper", "-"},
      {"in/b.txt/under", "-"},
      {"..\0"s, "?"},
  };
  for (const auto& c : cases) {
    auto got = ResolveBeneath(root_, c.rel);
    if (c.want == "!" || c.want == "-" || c.want == "?") {
      ASSERT_FALSE(got) << Quote(c.rel) << " gave " << *got;
      if (c.want == "!") {
        EXPECT_TRUE(Is(got.error(), ErrOutsideRoot)) << got.error().Message();
      }
      if (c.want == "-") {
        EXPECT_TRUE(Is(got.error(), ErrNotExist)) << c.rel << ": " << got.error().Message();
      }
    } else {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(BeneathTest, MkdirAllBeneathNeverMakesAFolderOutside) {
  auto made = MkdirAllBeneath(root_, "in/x/y", 0755);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(Stat(root_ + "/sub/x/y").value_or(FileInfo{}).is_dir);
  EXPECT_EQ(RealRelative(root_, made->get()).value_or("?"), "sub/x/y");
  auto out = MkdirAllBeneath(root_, "up/made", 0755);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrOutsideRoot));
  EXPECT_FALSE(Lstat(out_ + "/made"));
  EXPECT_FALSE(MkdirAllBeneath(root_, "a.txt/x", 0755));
}

TEST_F(BeneathTest, WriteFileAtReplacesALinkInsteadOfWritingThroughIt) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  ASSERT_EQ(::symlink((out_ + "/secret").c_str(), (root_ + "/bait").c_str()), 0);
  ASSERT_TRUE(WriteFileAt(dir->get(), "bait", "mine", 0640));
  EXPECT_EQ(ReadFile(out_ + "/secret").value_or(""), "s3cret");
  auto st = Lstat(root_ + "/bait");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_symlink);
  EXPECT_EQ(st->mode, 0640u);
  EXPECT_EQ(ReadFile(root_ + "/bait").value_or(""), "mine");
  // No temporary is left beside it.
  auto entries = ReadDir(root_);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(IsOwnTempName(e.name)) << e.name;
  EXPECT_FALSE(WriteFileAt(dir->get(), "../x", "no", 0644));
  EXPECT_FALSE(WriteFileAt(dir->get(), "a\0b"s, "no", 0644));
}

TEST_F(BeneathTest, WriteKeptFileBeneathKeepsWhatThePersonMadeOfTheFile) {
  // A link inside the root is written through: it stays a link, however
  // many links lead to the file, and the file it names keeps its mode.
  ASSERT_TRUE(WriteFileAtomic(root_ + "/sub/settings.json", "old", 0600));
  ASSERT_EQ(::symlink("settings.json", (root_ + "/sub/next").c_str()), 0);
  ASSERT_EQ(::symlink("in/next", (root_ + "/settings.json").c_str()), 0);
  ASSERT_TRUE(WriteKeptFileBeneath(root_, "settings.json", "new", 0644));
  auto link = Lstat(root_ + "/settings.json");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink);
  EXPECT_TRUE(Lstat(root_ + "/sub/next").value_or(FileInfo{}).is_symlink);
  EXPECT_EQ(ReadFile(root_ + "/sub/settings.json").value_or(""), "new");
  EXPECT_EQ(Stat(root_ + "/sub/settings.json").value_or(FileInfo{}).mode, 0600u);

  // A file of its own keeps its mode and its owner; a new one gets the
  // mode asked for, in folders made on the way.
  ASSERT_TRUE(WriteFileAtomic(root_ + "/own.json", "old", 0640));
  if (::geteuid() == 0) ASSERT_EQ(::chown((root_ + "/own.json").c_str(), 4321, 4322), 0);
  ASSERT_TRUE(WriteKeptFileBeneath(root_, "own.json", "new", 0644));
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/own.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  ASSERT_TRUE(WriteKeptFileBeneath(root_, "made/here.json", "x", 0604));
  EXPECT_EQ(Stat(root_ + "/made/here.json").value_or(FileInfo{}).mode, 0604u);

  // A link that leads out, to nothing or to a folder is refused by name,
  // and nothing anywhere changes.
  ASSERT_EQ(::symlink((out_ + "/secret").c_str(), (root_ + "/bait").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (root_ + "/dangling").c_str()), 0);
  struct Case {
    std::string rel;
    const Sentinel& kind;
  };
  const Case refused[] = {{"bait", ErrOutsideRoot}, {"up/secret", ErrOutsideRoot}, {"dangling", ErrNotExist},
                          {"in", ErrNotRegular}, {"pipe", ErrNotRegular}};
  for (const Case& c : refused) {
    auto r = WriteKeptFileBeneath(root_, c.rel, "mine", 0644);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_TRUE(Is(r.error(), c.kind)) << c.rel << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(root_ + "/" + c.rel), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(ReadFile(out_ + "/secret").value_or(""), "s3cret");
  EXPECT_TRUE(Lstat(root_ + "/bait").value_or(FileInfo{}).is_symlink);
  EXPECT_FALSE(Exists(root_ + "/gone"));

  // The caller's rule is asked about where the write really lands, links
  // resolved: a file link or a folder link into .git is refused like one
  // that leads out, and a file it allows is written.
  const auto in_git = +[](std::string_view real) { return real == ".git" || HasPrefix(real, ".git/"); };
  ASSERT_EQ(::symlink(".git/config", (root_ + "/cfg").c_str()), 0);
  for (const std::string rel : {"cfg", "g/config", "g/new.json"}) {
    auto r = WriteKeptFileBeneath(root_, rel, "mine", 0644, in_git);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(Is(r.error(), ErrOutsideRoot)) << rel << ": " << r.error().Message();
  }
  EXPECT_EQ(ReadFile(root_ + "/.git/config").value_or(""), "[core]\n");
  EXPECT_FALSE(Exists(root_ + "/.git/new.json"));
  EXPECT_TRUE(WriteKeptFileBeneath(root_, "in/allowed.json", "ok", 0644, in_git));
  EXPECT_EQ(ReadFile(root_ + "/sub/allowed.json").value_or(""), "ok");
  auto entries = ReadDir(root_);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(IsOwnTempName(e.name)) << e.name;
}

TEST_F(BeneathTest, WriteFileAtTakesANameUpToTheLongestAnEntryMayHave) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // Short, just below where ".<name>.tmp-<digits>" would pass the limit, just
  // past it, and the longest name there is; the file is written whole and
  // replaced again, and no temporary stays beside it.
  for (size_t len : {size_t{10}, size_t{NAME_MAX - 16}, size_t{NAME_MAX - 15}, size_t{NAME_MAX}}) {
    const std::string name(len, 'n');
    ASSERT_TRUE(WriteFileAt(dir->get(), name, "first", 0644)) << len;
    ASSERT_TRUE(WriteFileAt(dir->get(), name, "second", 0644)) << len;
    EXPECT_EQ(ReadFile(root_ + "/" + name).value_or(""), "second") << len;
    auto entries = ReadDir(root_);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) EXPECT_FALSE(IsOwnTempName(e.name)) << len << ": " << e.name;
  }
  // A name past the limit is still refused as such.
  EXPECT_FALSE(WriteFileAt(dir->get(), std::string(NAME_MAX + 1, 'n'), "x", 0644));
}

TEST_F(BeneathTest, RenameAtNeverReplaces) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  auto sub = OpenBeneath(root_, "sub", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir && sub);
  auto clash = RenameAt(dir->get(), "a.txt", sub->get(), "b.txt");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), ErrExist));
  EXPECT_EQ(ReadFile(root_ + "/sub/b.txt").value_or(""), "bbb");
  ASSERT_TRUE(RenameAt(dir->get(), "a.txt", sub->get(), "moved.txt"));
  EXPECT_EQ(ReadFile(root_ + "/sub/moved.txt").value_or(""), "aaa");
}

TEST_F(BeneathTest, CreateFileAtMakesOnlyNewEntries) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(CreateFileAt(dir->get(), "new.txt", "fresh", 0640));
  EXPECT_EQ(ReadFile(root_ + "/new.txt").value_or(""), "fresh");
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const char* taken : {"a.txt", "abs"}) {
    auto clash = CreateFileAt(dir->get(), taken, "over", 0644);
    ASSERT_FALSE(clash) << taken;
    EXPECT_TRUE(Is(clash.error(), ErrExist)) << clash.error().Message();
  }
  EXPECT_EQ(ReadFile(root_ + "/a.txt").value_or(""), "aaa");
  EXPECT_FALSE(Exists(out_ + "/over"));
  EXPECT_FALSE(CreateFileAt(dir->get(), "sub/x", "x", 0644));
}

// A write cut short (here by the file size limit) leaves neither the new
// entry nor a temporary behind, and what it would have replaced stays.
TEST_F(BeneathTest, AFailedWriteLeavesNoEntryBehind) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // Until the end of the test, which only reads from here on.
  testutil::ScopedFileSizeLimit limit(4);
  auto created = CreateFileAt(dir->get(), "new.txt", "longer than four", 0644);
  auto replaced = WriteFileAt(dir->get(), "a.txt", "longer than four", 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "write new.txt: file too large");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Message(), "write a.txt: file too large");
  EXPECT_FALSE(Exists(root_ + "/new.txt"));
  EXPECT_EQ(ReadFile(root_ + "/a.txt").value_or(""), "aaa");
  auto entries = ReadDir(root_);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(IsOwnTempName(e.name)) << e.name;
}

TEST_F(BeneathTest, RemovesLinksNotWhatTheyPointAt) {
  auto dir = OpenBeneath(root_, "", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(RemoveAt(dir->get(), "abs"));
  EXPECT_TRUE(Exists(out_ + "/secret"));
  ASSERT_EQ(::symlink(out_.c_str(), (root_ + "/sub/deep/out").c_str()), 0);
  ASSERT_TRUE(RemoveAllAt(dir->get(), "sub"));
  EXPECT_FALSE(Lstat(root_ + "/sub"));
  EXPECT_EQ(ReadFile(out_ + "/secret").value_or(""), "s3cret");
  EXPECT_FALSE(RemoveAt(dir->get(), ".."));
  EXPECT_FALSE(RemoveAllAt(dir->get(), ".."));
  EXPECT_TRUE(Exists(root_ + "/a.txt"));
}

TEST(IsOwnTempName, OnlyTheWritersShape) {
  EXPECT_TRUE(IsOwnTempName(".data.bin.tmp-77"));
  EXPECT_TRUE(IsOwnTempName(".a.tmp-1234567890"));
  EXPECT_FALSE(IsOwnTempName("data.bin.tmp-77"));  // not hidden: the person's
  EXPECT_FALSE(IsOwnTempName(".data.tmp-"));
  EXPECT_FALSE(IsOwnTempName(".data.tmp-7x"));
  EXPECT_FALSE(IsOwnTempName(".tmp-77"));
  EXPECT_FALSE(IsOwnTempName("notes.tmp-1.md"));
}

void Age(const std::string& path, int64_t seconds) {
  ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(seconds)));
}

TEST_F(BeneathTest, SweepRemovesOnlyOldOwnTemporaries) {
  ASSERT_TRUE(WriteFileAtomic(root_ + "/sub/deep/.data.bin.tmp-77", "half"));
  Age(root_ + "/sub/deep/.data.bin.tmp-77", 7200);
  ASSERT_TRUE(WriteFileAtomic(root_ + "/.fresh.tmp-5", "in progress"));
  ASSERT_TRUE(WriteFileAtomic(root_ + "/notes.tmp-1", "the person's"));
  Age(root_ + "/notes.tmp-1", 7200);
  ASSERT_TRUE(WriteFileAtomic(root_ + "/.git/.index.tmp-9", "git's"));
  Age(root_ + "/.git/.index.tmp-9", 7200);
  ASSERT_TRUE(WriteFileAtomic(out_ + "/.far.tmp-3", "outside"));
  Age(out_ + "/.far.tmp-3", 7200);
  auto swept = RemoveStaleTempsBeneath(root_, 3600, 100000, {".git"});
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(swept->removed, 1);
  EXPECT_FALSE(swept->cut);
  EXPECT_FALSE(Lstat(root_ + "/sub/deep/.data.bin.tmp-77"));
  EXPECT_TRUE(Exists(root_ + "/.fresh.tmp-5"));
  EXPECT_TRUE(Exists(root_ + "/notes.tmp-1"));
  EXPECT_TRUE(Exists(root_ + "/.git/.index.tmp-9"));
  EXPECT_TRUE(Exists(out_ + "/.far.tmp-3"));  // "up" and "abs" are links: not followed
}

TEST_F(BeneathTest, SweepStopsAtItsBudget) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteFileAtomic(root_ + "/sub/f" + std::to_string(i), ""));
  auto swept = RemoveStaleTempsBeneath(root_, 3600, 10);
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->cut);
  EXPECT_EQ(swept->visited, 10u);
}

}  // namespace
}  // namespace qvl::base
