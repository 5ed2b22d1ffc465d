// The working-tree search and file list over real repositories: limits and
// truncation, case and patterns, untracked and ignored files, long lines;
// and the streamed readers fed git's output in pieces of every size.
#include "runner/internal/git/gitops/search.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitops {
namespace {

// The counter after the word keeps the lines distinct: lines(2, "hay") gives "hay 0\nhay 1\n".
// Every line holds the word once and ends in a line feed, so n lines are n hits; n = 0 gives an
// empty file.
std::string lines(int n, std::string_view word) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(word) + " " + std::to_string(i) + "\n";
  return out;
}

TEST(GrepTree, LimitsAndTruncation) {
  gittest::Repo repo;
  // The matches sit in two files, 500 here and one in one.txt, so the limit has to count over the
  // whole search: a count per file would never pass 500 and would report nothing truncated.
  repo.Write("five.txt", lines(500, "needle"));
  repo.Write("one.txt", "needle\n");
  repo.Write("more.txt", lines(20, "hay"));
  repo.Commit("files");
  const Context& ctx = Context::Background();
  struct Case {
    std::string query;
    int max;
    size_t hits;
    bool truncated;
  } cases[] = {
      {"needle", 0, 500, true},     // 501 matches, default limit
      {"needle", 6000, 500, true},  // out of range counts as 500
      {"needle", 501, 501, false},  // exactly the limit: not truncated
      {"needle", 3, 3, true},
      {"hay", 0, 20, false},
      {"absent", 0, 0, false},  // git's exit status 1 is no error
  };
  for (const auto& c : cases) {
    auto f = grepTree(ctx, repo.path(), c.query, false, false, c.max);
    ASSERT_TRUE(f) << c.query << ": " << f.error().Message();
    EXPECT_EQ(f->hits.size(), c.hits) << c.query << " " << c.max;
    EXPECT_EQ(f->truncated, c.truncated) << c.query << " " << c.max;
  }
  // Exactly 500 matches at the default limit are not truncated.
  repo.Write("one.txt", "none\n");
  // The rewrite of one.txt is not committed, so falling from 501 matches to 500 also shows that
  // the working copy's content is searched, not the last commit's.
  auto exact = grepTree(ctx, repo.path(), "needle", false, false, 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->hits.size(), 500u);
  EXPECT_FALSE(exact->truncated);
}

TEST(GrepTree, CasePatternsUntrackedIgnoredAndLongLines) {
  gittest::Repo repo;
  repo.Write(".gitignore", "skip/\n");
  repo.Write("a.txt", "Hello World\r\nplain -e text\n");
  repo.Commit("a");
  repo.Write("new.txt", "hello from an untracked file\n");
  repo.Write("skip/x.txt", "hello from an ignored file\n");
  // This line is over the 400 bytes a hit may show, and only the "zzz" search below matches it, so
  // the other searches' counts are unaffected.
  repo.Write("long.txt", std::string(1000, 'z') + "\n");
  const Context& ctx = Context::Background();
  auto any = grepTree(ctx, repo.path(), "hello", false, false, 0);
  ASSERT_TRUE(any) << any.error().Message();
  std::vector<std::string> paths;
  for (const auto& h : any->hits) paths.push_back(h.Path);
  // The comparison covers order too: the untracked file takes its place by name after a.txt, and
  // skip/x.txt is absent although it holds the word.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "new.txt"}));
  EXPECT_EQ(any->hits[0].Text, "Hello World");  // the carriage return is dropped
  EXPECT_EQ(any->hits[0].Line, 1);
  auto exact = grepTree(ctx, repo.path(), "hello", false, true, 0);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->hits.size(), 1u);
  EXPECT_EQ(exact->hits[0].Path, "new.txt");
  // A query that looks like an option is still a query.
  auto dash = grepTree(ctx, repo.path(), "-e text", false, false, 0);
  ASSERT_TRUE(dash);
  ASSERT_EQ(dash->hits.size(), 1u);
  EXPECT_EQ(dash->hits[0].Line, 2);
  // As a fixed string this query would match nothing, so the single hit shows that it was read as
  // a pattern.
  auto re = grepTree(ctx, repo.path(), "W[aeiou]rld", true, true, 0);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->hits.size(), 1u);
  // An unclosed group and bracket make git fail with a status other than the 1 it uses for no
  // match, so this must be an error and not an empty list.
  EXPECT_FALSE(grepTree(ctx, repo.path(), "([", true, false, 0));
  auto lng = grepTree(ctx, repo.path(), "zzz", false, false, 0);
  ASSERT_TRUE(lng);
  ASSERT_EQ(lng->hits.size(), 1u);
  EXPECT_EQ(lng->hits[0].Text, std::string(400, 'z') + "\u2026");
  testutil::TempDir plain("no-repo-");
  EXPECT_FALSE(grepTree(ctx, plain.path(), "x", false, false, 0));
}

TEST(ListTreeFiles, FilterLimitUntrackedAndIgnored) {
  gittest::Repo repo;
  repo.Write(".gitignore", "*.log\n");
  for (int i = 0; i < 7; ++i) repo.Write("src/Main" + std::to_string(i) + ".c", "x\n");
  repo.Write("README.md", "r\n");
  repo.Commit("files");
  repo.Write("src/mainUntracked.c", "u\n");
  repo.Write("debug.log", "ignored\n");
  const Context& ctx = Context::Background();
  auto all = listTreeFiles(ctx, repo.path(), "", 0);
  ASSERT_TRUE(all) << all.error().Message();
  // Ten files: .gitignore, README.md, seven src/Main*.c and the untracked src/mainUntracked.c. An
  // added file in this repository changes this count.
  EXPECT_EQ(all->files.size(), 10u);
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(std::count(all->files.begin(), all->files.end(), "debug.log"), 0);
  EXPECT_EQ(std::count(all->files.begin(), all->files.end(), "src/mainUntracked.c"), 1);
  // The filter becomes "main" once trimmed and lower-cased, and is compared with lower-cased
  // paths, so it matches the seven Main files and mainUntracked.c: eight matches against a limit
  // of 5.
  auto some = listTreeFiles(ctx, repo.path(), "  MAIN ", 5);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->files.size(), 5u);
  EXPECT_TRUE(some->truncated);
  // The limit equals the number of matches here, which must not count as truncated; only a ninth
  // match would.
  auto eight = listTreeFiles(ctx, repo.path(), "main", 8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->files.size(), 8u);
  EXPECT_FALSE(eight->truncated);
  testutil::TempDir plain("no-repo-");
  EXPECT_FALSE(listTreeFiles(ctx, plain.path(), "", 0));
}

TEST(SearchReaders, PiecesOfEverySizeReadTheSame) {
  using namespace std::string_literals;
  // The literals are split because "\0" followed by a digit would be read as one octal escape, and
  // the s suffix keeps the bytes after a NUL. "bad line\nb" reads as a single path, as a line feed
  // ends only the text; its number "x" is not decimal, so the record is dropped.
  const std::string out = "a.txt\0"s + "3\0one\n"s + "bad line\n"s + "b\0x\0not a number\n"s + "c.txt\0"s +
                          "12\0"s + std::string(9000, 'q') + "\n"s + "d\0"s + "1\0last"s;
  // Steps run 1 to 16, then triple (48, 144, 432 and on), so the cuts fall inside paths, numbers
  // and text, and next to the NULs, without trying thousands of sizes.
  for (size_t step = 1; step <= out.size(); step = step < 16 ? step + 1 : step * 3) {
    std::vector<std::string> got;
    GrepLineReader r([&](std::string_view path, int64_t line, std::string_view text, bool cut) {
      got.push_back(std::string(path) + ":" + std::to_string(line) + ":" + clipHitText(text, cut).substr(0, 3) +
                    (cut ? "+" : ""));
      return true;
    });
    // The callback always returns true, so a false from Feed would mean the reader stopped by
    // itself.
    for (size_t i = 0; i < out.size(); i += step) ASSERT_TRUE(r.Feed(std::string_view(out).substr(i, step)));
    ASSERT_TRUE(r.Finish());
    // The 9000-byte text arrives with cut set, shown as "+". The last record has no line feed, so
    // Finish has to deliver it.
    EXPECT_EQ(got, (std::vector<std::string>{"a.txt:3:one", "c.txt:12:qqq+", "d:1:las"})) << step;
  }
  // The empty record and the 9000-byte one must both be passed over, and the final "c" has no NUL
  // after it.
  const std::string list = "a\0bb\0\0"s + std::string(9000, 'p') + "\0c"s;
  for (size_t step : {1, 2, 7, 100, 10000}) {
    std::vector<std::string> got;
    PathListReader r([&](std::string_view p) {
      got.emplace_back(p);
      // The third path asks to stop. Were the empty or the oversized record handed on, it would
      // use up that third place and "c" would be missing.
      return got.size() < 3;
    });
    for (size_t i = 0; i < list.size(); i += step) (void)r.Feed(std::string_view(list).substr(i, step));
    (void)r.Finish();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "c"})) << step;
  }
}

// A line whose path is refused is read past, whatever follows it and
// however the output is cut into pieces: the next line is read whole.
TEST(SearchReaders, ARefusedPathPassesItsLineOver) {
  using namespace std::string_literals;
  // Refused records come in several shapes: an overlong text, a line feed in the path, a NUL
  // inside the text, a number that is not decimal, and an end without a line feed. The two
  // accepted records show that reading resumes at the right byte after them.
  const std::string out = "skip\0"s + "1\0"s + std::string(9000, 'q') + "\n"s + "a.md\0"s + "2\0two\n"s +
                          "skip\nme\0"s + "3\0x\0y\n"s + "skip\0"s + "zz\0not a number\n"s + "b.md\0"s + "4\0"s +
                          std::string(9000, 'r') + "\n"s + "skip\0"s + "5\0unended"s;
  for (size_t step = 1; step <= out.size(); step = step < 16 ? step + 1 : step * 3) {
    std::vector<std::string> got, asked;
    GrepLineReader r(
        [&](std::string_view path, int64_t line, std::string_view text, bool cut) {
          got.push_back(std::string(path) + ":" + std::to_string(line) + ":" + std::string(text.substr(0, 3)) +
                        (cut ? "+" : ""));
          return true;
        },
        [&](std::string_view path) {
          asked.emplace_back(path);
          return !path.starts_with("skip");
        });
    for (size_t i = 0; i < out.size(); i += step) ASSERT_TRUE(r.Feed(std::string_view(out).substr(i, step)));
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(got, (std::vector<std::string>{"a.md:2:two", "b.md:4:rrr+"})) << step;
    // Each record's path is asked about once, however it was cut. The "zz" record is asked about
    // too, because the question comes before its number is read.
    EXPECT_EQ(asked, (std::vector<std::string>{"skip", "a.md", "skip\nme", "skip", "b.md", "skip"})) << step;
  }
}

// A name may hold a line feed: only the text after the second NUL ends at
// one. Names that are not UTF-8 come back as the bytes they are.
TEST(SearchReaders, ANameWithALineFeedIsOneName) {
  using namespace std::string_literals;
  const std::string out = "new\nline.txt\0"s + "1\0two\n"s + "caf\xe9.txt\0"s + "2\0x\n"s;
  // The output is 32 bytes long, so step 100 feeds it whole, while 1 and 3 split the names.
  for (size_t step : {1, 3, 100}) {
    std::vector<std::string> got;
    GrepLineReader r([&](std::string_view path, int64_t line, std::string_view text, bool) {
      got.push_back(std::string(path) + "|" + std::to_string(line) + "|" + std::string(text));
      return true;
    });
    for (size_t i = 0; i < out.size(); i += step) ASSERT_TRUE(r.Feed(std::string_view(out).substr(i, step)));
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(got, (std::vector<std::string>{"new\nline.txt|1|two", "caf\xe9.txt|2|x"})) << step;
  }
}

// What the person set up for their own screen does not change the hits.
TEST(GrepTree, ColoursAndColumnsOfTheConfigurationChangeNoHit) {
  gittest::Repo repo;
  repo.Write("a.txt", "hay\n  needle here\n");
  repo.Commit("first");
  repo.Write("untracked.txt", "needle\n");
  // Each setting stays in the repository's configuration when the next is added, so the one search
  // below runs under all three. Forced colour would put escape sequences into the output, and
  // grep.column an extra number on every line.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"}, {"color.grep", "always"}, {"grep.column", "true"}}) {
    repo.Git({"config", key, value});
  }
  auto found = grepTree(Context::Background(), repo.path(), "needle", false, false, 0);
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> hits;
  for (const auto& h : found->hits) hits.push_back(h.Path + "|" + std::to_string(h.Line) + "|" + h.Text);
  EXPECT_EQ(hits, (std::vector<std::string>{"a.txt|2|  needle here", "untracked.txt|1|needle"}));
}

TEST(GrepTree, OddNamesAndFoldersWithoutAWorkingTree) {
  gittest::Repo repo;
  repo.Write("new\nline.txt", "needle\n");
  repo.Write("caf\xe9.txt", "needle\n");
  repo.Commit("first");
  auto found = grepTree(Context::Background(), repo.path(), "needle", false, false, 0);
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> paths;
  for (const auto& h : found->hits) paths.push_back(h.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"caf\xe9.txt", "new\nline.txt"}));
  // In the JSON the byte that is not UTF-8 turns into U+FFFD, so "path" alone can no longer name
  // the file; "pathB64" goes with it for that reason.
  EXPECT_EQ(base::Marshal(ToJSON(found->hits[0])),
            R"({"path":"caf\ufffd.txt","pathB64":"Y2Fm6S50eHQ=","line":1,"text":"needle"})");
  auto files = listTreeFiles(Context::Background(), repo.path(), "", 0);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->files, (std::vector<std::string>{"caf\xe9.txt", "new\nline.txt"}));
  // A folder inside this repository's tree that is no working copy of its
  // own is not searched as that repository.
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/inner", 0755));
  // Git by itself looks for a repository in the parent folders and would find the outer one here,
  // so the search must refuse the folder before a hit from outside it can appear.
  auto inner = grepTree(Context::Background(), repo.path() + "/inner", "needle", false, false, 0);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().Message(), repo.path() + "/inner is not a git repository");
  auto listed = listTreeFiles(Context::Background(), repo.path() + "/inner", "", 0);
  ASSERT_FALSE(listed);
}

}  // namespace
}  // namespace qvl::gitops
