#include "runner/internal/context/ctxpack/namescan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/index.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"

namespace qvl::ctxpack {
namespace {

using testing::Put;

TEST(NameScan, TheIdentifierAQuestionIsScannedFor) {
  struct Case {
    const char* name;
    const char* ident;  // "" for none
  } cases[] = {{"Get", "Get"},
               {"(*Pool).Get", "Get"},
               {"calc::Box::size", "size"},
               {"W.get() const", "get"},
               {"  retry_10002 ", "retry_10002"},
               {"recursive_directory_iterator", "recursive_directory_iterator"},
               {"  a_name_much_longer_than_the_short_string_buffer() const ", "a_name_much_longer_than_the_short_string_buffer"},
               {"init~2", ""},
               {"x", ""},
               {"a.b", ""},
               {"operator==", ""},
               {"", ""}};
  for (const auto& c : cases) {
    auto got = ScanIdent(c.name);
    EXPECT_EQ(got.value_or(""), c.ident) << c.name;
  }
}

TEST(NameScan, AWholeWordCaseAside) {
  struct Case {
    const char* text;
    const char* word;
    size_t at;
  } cases[] = {{"func Retry3() {}", "retry3", 5},
               {"Retry30 Retry3_x xRetry3 Retry3", "Retry3", 25},
               {"RETRY3", "retry3", 0},
               {"retry3", "retry3", 0},
               {"a_retry3 retry3b", "retry3", std::string_view::npos},
               {"", "retry3", std::string_view::npos},
               {"re", "retry3", std::string_view::npos}};
  for (const auto& c : cases) EXPECT_EQ(FindWord(c.text, c.word), c.at) << c.text;
}

TEST(NameScan, ReadsEveryFileAndKeepsThoseThatHoldTheName) {
  testutil::TempDir repo("namescan-");
  testutil::TempDir outside("namescan-outside-");
  Put(repo.path(), {{"a/one.go", "package a\n\n// Fetches.\nfunc   FetchAll() {}\n"},
                    {"b/two.ts", "export const fetchAllX = 1\n// fetchall once\n"},
                    {"c/three.py", "nothing here\n"},
                    {"z/last.go", "var x = FetchAll\n"}});
  Put(outside.path(), "secret.go", "func FetchAll() {}\n");
  ASSERT_EQ(::symlink(base::Join(outside.path(), "secret.go").c_str(), base::Join(repo.path(), "link.go").c_str()), 0);
  auto rec = [](std::string path) {
    FileRec f;
    f.Path = std::move(path);
    return f;
  };
  std::vector<FileRec> recs = {rec("a/one.go"), rec("b/two.ts"), rec("c/three.py"), rec("z/last.go"),
                               rec("gone.go"),  rec("link.go"),  rec("../x.go")};
  for (int i = 0; i < 100; ++i) {
    std::string rel = "many/f" + std::to_string(i) + ".go";
    Put(repo.path(), rel, i == 77 ? "x\ny\nFETCHALL()\n" : "package many\n");
    recs.push_back(rec(rel));
  }
  std::vector<const FileRec*> files;
  for (const auto& r : recs) files.push_back(&r);
  auto scan = ScanForName(Context(), repo.path(), files, "FetchAll", std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(scan.finished);
  EXPECT_EQ(scan.files, files.size());
  EXPECT_EQ(scan.read, 104u) << "a missing file, a link and a path out of the root are not read";
  // The name as asked comes first, then in other cases; each in path order.
  ASSERT_EQ(scan.hits.size(), 4u);
  EXPECT_EQ(scan.hits[0].Path, "a/one.go");
  EXPECT_EQ(scan.hits[0].Line, 3);
  EXPECT_EQ(scan.hits[0].Text, "func   FetchAll() {}");
  EXPECT_TRUE(scan.hits[0].Exact);
  EXPECT_EQ(scan.hits[1].Path, "z/last.go");
  EXPECT_EQ(scan.hits[2].Path, "b/two.ts");
  EXPECT_EQ(scan.hits[2].Line, 1);
  EXPECT_FALSE(scan.hits[2].Exact);
  EXPECT_EQ(scan.hits[3].Path, "many/f77.go");
  EXPECT_EQ(scan.hits[3].Line, 2);

  // A deadline already past reads nothing and says so.
  auto late = ScanForName(Context(), repo.path(), files, "FetchAll", std::chrono::steady_clock::now());
  EXPECT_FALSE(late.finished);
  EXPECT_TRUE(late.hits.empty());
}

// A file of the tree is read whatever bytes its name holds but NUL: the
// index lists it under that name, and a scan that skipped it would say no
// file holds a name that one does.
TEST(NameScan, FilesWhoseNamesHoldControlBytesAreRead) {
  testutil::TempDir repo("namescan-odd-");
  const std::vector<std::string> names = {"new\nline.go", "cr\rname.go", "tab\tname.go", "esc\x1b[2J.go", "del\x7f.go"};
  std::vector<FileRec> recs;
  for (const auto& n : names) {
    Put(repo.path(), n, "package a\n\nfunc FetchAll() {}\n");
    FileRec f;
    f.Path = n;
    recs.push_back(std::move(f));
  }
  std::vector<const FileRec*> files;
  for (const auto& r : recs) files.push_back(&r);
  auto scan = ScanForName(Context(), repo.path(), files, "FetchAll", std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(scan.finished);
  EXPECT_EQ(scan.read, names.size());
  std::vector<std::string> held;
  for (const auto& h : scan.hits) held.push_back(h.Path);
  std::sort(held.begin(), held.end());
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(held, want);
}

// `n` bytes of lines without the name, the last line padded with blanks.
std::string Filler(size_t n) {
  std::string s;
  while (s.size() + 12 <= n) s += "filler line\n";
  s.append(n - s.size(), ' ');
  return s;
}

TEST(NameScan, AFileLargerThanOneReadIsReadInPiecesToItsEnd) {
  testutil::TempDir repo("namescan-pieces-");
  constexpr size_t P = kMaxScanFile;
  struct Case {
    const char* path;
    std::string text;
    bool hit;
    bool exact;
    size_t at;  // where the name found stands
  };
  const std::string tail = Filler(P + 100);
  const Case cases[] = {
      // Across the end of the first piece, and just after it.
      {"across.go", Filler(P - 4) + "LateName()\n" + tail, true, true, P - 4},
      {"after.go", Filler(P) + "LateName\n" + tail, true, true, P},
      // Part of a longer word whose other part is in the first piece.
      {"glued.go", Filler(P - 1) + "xLateName y_LateName LateNamez\n" + tail, false, false, 0},
      // In another case early, as spelled two pieces later: as spelled wins.
      {"spelled.go", "latename\n" + Filler(2 * P) + "LateName\n", true, true, 9 + 2 * P},
      {"cased.go", Filler(P + 7) + "LATENAME\n" + tail, true, false, P + 7},
      {"end.go", Filler(3 * P) + "tail LateName", true, true, 3 * P + 5},
  };
  std::vector<FileRec> recs;
  for (const auto& c : cases) {
    Put(repo.path(), c.path, c.text);
    FileRec f;
    f.Path = c.path;
    recs.push_back(f);
  }
  std::vector<const FileRec*> files;
  for (const auto& r : recs) files.push_back(&r);
  auto scan = ScanForName(Context(), repo.path(), files, "LateName",
                          std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(scan.finished);
  EXPECT_EQ(scan.read, files.size());
  std::map<std::string, NameHit> got;
  for (const auto& h : scan.hits) got[h.Path] = h;
  for (const auto& c : cases) {
    auto it = got.find(c.path);
    ASSERT_EQ(it != got.end(), c.hit) << c.path;
    if (!c.hit) continue;
    const NameHit& h = it->second;
    EXPECT_EQ(h.Exact, c.exact) << c.path;
    EXPECT_EQ(h.Line, std::count(c.text.begin(), c.text.begin() + static_cast<std::ptrdiff_t>(c.at), '\n')) << c.path;
    const size_t from = c.text.rfind('\n', c.at) + 1;
    const size_t to = c.text.find('\n', c.at);
    EXPECT_EQ(h.Text, base::TrimSpace(c.text.substr(from, to == std::string::npos ? to : to - from))) << c.path;
  }

  // Past the deadline a file its filter lets the word through is still
  // read, but only its first piece: the scan says it did not finish.
  FileRec end = recs.back();
  end.Hash = "eeeeeeeeeeeeeeee";
  const NameFilterMap filters = {{end.Hash, MakeNameFilter("LateName")}};
  auto late = ScanForName(Context(), repo.path(), {&end}, "LateName", std::chrono::steady_clock::now(), &filters);
  EXPECT_EQ(late.read, 1u);
  EXPECT_TRUE(late.hits.empty());
  EXPECT_FALSE(late.finished) << "the end of end.go was not read";
}

TEST(NameFilter, LetsThroughEveryNameOfTheTextAndFewOthers) {
  std::string text = "package a\n// Fetches_ALL of them\nfunc fetchAll(x int) { return Retry3(x) }\n";
  const std::string filter = MakeNameFilter(text);
  ASSERT_EQ(filter.size() % 8, 0u);
  for (const char* name : {"package", "fetches_all", "FETCHALL", "fetchall", "retry3", "int", "of"})
    EXPECT_TRUE(FilterMayHold(filter, name)) << name;
  // A filter of ten bits a name lets few others through.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "name" + std::to_string(i) + " ";
  const std::string big = MakeNameFilter(many);
  int through = 0;
  for (int i = 0; i < 2000; ++i) through += FilterMayHold(big, "other" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(through, 60) << "false positives of 2000";
  for (int i = 0; i < 2000; i += 97) EXPECT_TRUE(FilterMayHold(big, "NAME" + std::to_string(i)));
  // No filter lets everything through.
  EXPECT_TRUE(FilterMayHold("", "anything"));
}

TEST(NameFilter, StoredFiltersReadBackAndDamageStopsTheRead) {
  NameFilterMap filters = {{"0123456789abcdef", MakeNameFilter("alpha beta")},
                           {"fedcba9876543210", MakeNameFilter("gamma")}};
  const std::string data = EncodeNameFilters(filters);
  EXPECT_EQ(DecodeNameFilters(data), filters);
  // Entries that do not read whole end the read; what came before stays.
  EXPECT_EQ(DecodeNameFilters(data.substr(0, data.size() - 1)).size(), 1u);
  EXPECT_TRUE(DecodeNameFilters("qvl-names 2\n" + data.substr(12)).empty());
  EXPECT_TRUE(DecodeNameFilters("").empty());
  std::string bad_hash = data;
  bad_hash[12] = 'X';
  EXPECT_TRUE(DecodeNameFilters(bad_hash).empty());
  // Hashes not of 16 lower-case digits are not written.
  EXPECT_EQ(DecodeNameFilters(EncodeNameFilters({{"short", "12345678"}})).size(), 0u);
}

TEST(NameScan, FiltersSpareTheFilesThatCannotHoldTheNameAndAreMadeForTheOthers) {
  testutil::TempDir repo("namescan-filters-");
  Put(repo.path(), {{"a.go", "func Wanted() {}\n"},
                    {"b.go", "func Other() {}\n"},
                    {"c.go", "func Third() {}\n"}});
  auto rec = [](std::string path, std::string hash) {
    FileRec f;
    f.Path = std::move(path);
    f.Hash = std::move(hash);
    return f;
  };
  const std::vector<FileRec> recs = {rec("a.go", "aaaaaaaaaaaaaaaa"), rec("b.go", "bbbbbbbbbbbbbbbb"),
                                     rec("c.go", "cccccccccccccccc")};
  std::vector<const FileRec*> files;
  for (const auto& r : recs) files.push_back(&r);
  // b.go has a filter (made of its text); a.go and c.go have none.
  NameFilterMap filters = {{"bbbbbbbbbbbbbbbb", MakeNameFilter("func Other() {}\n")}};
  auto scan = ScanForName(Context(), repo.path(), files, "Wanted",
                          std::chrono::steady_clock::now() + std::chrono::seconds(30), &filters);
  EXPECT_EQ(scan.filtered, 1u);
  EXPECT_EQ(scan.read, 2u);
  ASSERT_EQ(scan.hits.size(), 1u);
  EXPECT_EQ(scan.hits[0].Path, "a.go");
  // The files read without a filter got one, by the hash of what was read.
  ASSERT_EQ(scan.made.size(), 2u);
  for (const auto& [hash, filter] : scan.made) {
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_NE(hash, "aaaaaaaaaaaaaaaa") << "a record whose time is not the file's names no text";
    EXPECT_FALSE(filter.empty());
  }

  // Past the deadline, the few files a filter lets the word through are
  // still read; those without a filter are not.
  filters["cccccccccccccccc"] = MakeNameFilter("func Third() {}\n");
  auto late = ScanForName(Context(), repo.path(), files, "Third", std::chrono::steady_clock::now(), &filters);
  EXPECT_FALSE(late.finished) << "a.go was left unread";
  EXPECT_EQ(late.filtered, 1u);
  EXPECT_EQ(late.read, 1u);
  ASSERT_EQ(late.hits.size(), 1u);
  EXPECT_EQ(late.hits[0].Path, "c.go");
}

TEST(NameScan, AWordManyFilesHoldStopsOnceEnoughHoldItAsSpelled) {
  testutil::TempDir repo("namescan-enough-");
  std::vector<FileRec> recs;
  for (int i = 0; i < 400; ++i) {
    std::string rel = "f" + std::to_string(1000 + i) + ".go";
    Put(repo.path(), rel, "// a delay here\n");
    FileRec f;
    f.Path = rel;
    recs.push_back(std::move(f));
  }
  std::vector<const FileRec*> files;
  for (const auto& r : recs) files.push_back(&r);
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto scan = ScanForName(Context(), repo.path(), files, "delay", far, nullptr, 20);
  EXPECT_TRUE(scan.enough);
  EXPECT_FALSE(scan.finished);
  EXPECT_GE(scan.hits.size(), 20u);
  EXPECT_LT(scan.hits.size(), 400u);
  // Spelled otherwise, nothing counts towards enough: every file is read.
  auto other = ScanForName(Context(), repo.path(), files, "DELAY", far, nullptr, 20);
  EXPECT_TRUE(other.finished);
  EXPECT_FALSE(other.enough);
  EXPECT_EQ(other.hits.size(), 400u);
}

}  // namespace
}  // namespace qvl::ctxpack
