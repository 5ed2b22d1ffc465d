#include "runner/internal/codemap/gitpast/gitpast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::gitpast {
namespace {

using Files = std::vector<std::string>;

// A header line as the log command prints it.
std::string head(int64_t t, std::string_view subject, std::string_view task = "", std::string_view session = "") {
  const std::string nul(1, '\0');
  return "\x01" + std::to_string(t) + nul + std::string(subject) + nul + std::string(task) + nul + std::string(session) +
         "\n";
}

TEST(Parse, TasksFromTrailersElseFromTheSubject) {
  struct Case {
    std::string subject, task_trailer, want;
  } cases[] = {
      {"anything", " QVL-1 , QVL-2", "QVL-1"},  // the first value, trimmed
      {"ABC-12 fix it", "", "ABC-12"},
      {"abc-12 fix it", "", ""},
      {"ABCDEF-12 fix it", "", ""},
      {"A-12 fix it", "", ""},
      {"ABCDE-7", "", "ABCDE-7"},
      {"AB- no digits", "", ""},
      {"XY-3 subject", "TRAILER-9", "TRAILER-9"},
  };
  for (const auto& c : cases) {
    auto p = parse(head(5, c.subject, c.task_trailer, "s1, s2") + "M\ta.go\n");
    ASSERT_EQ(p.commits.size(), 1u) << c.subject;
    EXPECT_EQ(p.commits[0].Task, c.want) << c.subject;
    EXPECT_EQ(p.commits[0].Session, "s1") << c.subject;
    EXPECT_EQ(p.commits[0].Time, 5);
  }
}

TEST(Parse, RenamesChainToTheNewestNameAndCopiesRecordNoAlias) {
  // Newest first, as git prints: b to c, then a to b, then the first commit.
  const std::string log = head(30, "third") + "R100\tb.go\tc.go\n" + head(20, "second") + "R090\ta.go\tb.go\n" +
                          "C080\ta.go\tcopy.go\n" + head(10, "first") + "A\ta.go\r\nA\tz.go\n" + head(5, "empty");
  auto p = parse("ignored\tbefore the first header\n" + log);
  ASSERT_EQ(p.commits.size(), 4u);
  EXPECT_EQ(p.commits[0].Time, 5);
  EXPECT_TRUE(p.commits[0].Files.empty());
  EXPECT_EQ(p.commits[1].Files, (Files{"c.go", "z.go"}));
  EXPECT_EQ(p.commits[2].Files, (Files{"c.go", "copy.go"}));
  EXPECT_EQ(p.commits[3].Files, Files{"c.go"});
  EXPECT_EQ(resolve(p.alias, "a.go"), "c.go");
  EXPECT_FALSE(p.alias.contains("copy.go"));
  EXPECT_FALSE(p.alias.contains("a.go") && p.alias.at("a.go") == "copy.go");
}

TEST(Parse, MalformedLinesAreSkipped) {
  auto p = parse(head(1, "x") + "M\n\tno-status\nM\tkept\n" + "\x01notanumber\n" + "D\tgone.go\n");
  ASSERT_EQ(p.commits.size(), 2u);
  // Oldest first: the header with a bad time came last.
  EXPECT_EQ(p.commits[0].Time, 0);
  EXPECT_EQ(p.commits[0].Files, Files{"gone.go"});
  EXPECT_EQ(p.commits[1].Files, Files{"kept"});
  // A loop of renames ends within the step bound.
  std::map<std::string, std::string> loop{{"a", "b"}, {"b", "a"}};
  EXPECT_FALSE(resolve(loop, "a").empty());
}

// Git writes committer times as unsigned seconds: a negative one is not
// git's and reads as no time, so that ages counted back from now stay
// within range.
TEST(Parse, ANegativeTimeIsNoTime) {
  for (const char* t : {"-1", "-9223372036854775808"}) {
    auto p = parse(std::string("\x01") + t + std::string(1, '\0') + "subject\nM\ta.go\n");
    ASSERT_EQ(p.commits.size(), 1u) << t;
    EXPECT_EQ(p.commits[0].Time, 0) << t;
  }
}

TEST(Parse, AnImportOfTensOfThousandsOfFilesReadsInLinearTime) {
  // A repository's first commit often brings the whole tree at once; each
  // file is still named once, in git's order, and the second name of a
  // file in one commit is still dropped.
  constexpr int kFiles = 40000;
  std::string log = head(10, "import");
  Files want;
  for (int i = 0; i < kFiles; ++i) {
    want.push_back(fmt::format("area{}/pkg{}/file{:06}.go", i % 7, i % 97, i));
    log += "A\t" + want.back() + "\n";
  }
  log += "M\t" + want.front() + "\n";
  const auto start = std::chrono::steady_clock::now();
  auto p = parse(log);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(p.commits.size(), 1u);
  EXPECT_EQ(p.commits[0].Files, want);
  // Linear work takes well under a second here even in a sanitized debug
  // build; a comparison of every name with every other takes minutes.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Of, ReadsARealHistoryFollowsRenamesSkipsMergesAndKeepsItPerHead) {
  gittest::Repo repo;
  const Context ctx = Context::Background();
  repo.Write("old/a.go", "package a\n");
  repo.Commit("QVL-7 start it");
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/mid", 0755));
  repo.Git({"mv", "old/a.go", "mid/a.go"});
  repo.Commit("move it\n\nTask: QVL-8, QVL-9\nSession: seat-1\n");
  // A side branch merged back with a merge commit of its own.
  repo.Git({"checkout", "-q", "-b", "side"});
  repo.Write("side.txt", "s\n");
  repo.Commit("side work");
  repo.Git({"checkout", "-q", "main"});
  repo.Write("main.txt", "m\n");
  repo.Commit("main work");
  repo.Git({"merge", "-q", "--no-ff", "-m", "MRG-1 merge side", "side"});
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/new", 0755));
  repo.Git({"mv", "mid/a.go", "new/a.go"});
  repo.Commit("again");

  auto past = Of(ctx, repo.path());
  ASSERT_TRUE(past);
  ASSERT_EQ(past->size(), 5u);  // no merge commit
  EXPECT_EQ((*past)[0].Task, "QVL-7");
  EXPECT_EQ((*past)[0].Files, Files{"new/a.go"});
  EXPECT_EQ((*past)[1].Task, "QVL-8");
  EXPECT_EQ((*past)[1].Session, "seat-1");
  EXPECT_EQ((*past)[1].Files, Files{"new/a.go"});
  for (const Commit& c : *past) EXPECT_NE(c.Task, "MRG-1");
  EXPECT_EQ(Newest(repo.path(), "old/a.go"), "new/a.go");
  EXPECT_EQ(Newest(repo.path(), "mid/a.go"), "new/a.go");
  EXPECT_EQ(Newest(repo.path(), "side.txt"), "side.txt");
  EXPECT_EQ(Newest("/never/read", "old/a.go"), "old/a.go");

  // The same HEAD is answered from the cache: the very same list.
  EXPECT_EQ(Of(ctx, repo.path()).get(), past.get());
  // A moved HEAD reads again.
  repo.Write("b.go", "b\n");
  repo.Commit("more");
  auto moved = Of(ctx, repo.path());
  ASSERT_TRUE(moved);
  EXPECT_NE(moved.get(), past.get());
  EXPECT_EQ(moved->size(), 6u);
  EXPECT_EQ(moved->back().Files, Files{"b.go"});
}

// A subject may hold any byte but a line feed: one holding 0x1F is still
// the subject, not a trailer's value.
TEST(Of, ASubjectHoldingSeparatorBytesStaysTheSubject) {
  gittest::Repo repo;
  repo.Write("a.go", "a\n");
  repo.Git({"add", "a.go"});
  repo.Write("msg", "QVL-4 \x1f Task \x1f Seat\n");
  repo.Git({"commit", "-q", "-F", repo.path() + "/msg"});
  auto past = Of(Context::Background(), repo.path());
  ASSERT_TRUE(past);
  ASSERT_EQ(past->size(), 1u);
  EXPECT_EQ((*past)[0].Task, "QVL-4");
  EXPECT_EQ((*past)[0].Session, "");
  EXPECT_EQ((*past)[0].Files, Files{"a.go"});
}

TEST(Of, CommitterTimesAreRead) {
  gittest::Repo repo;
  repo.Write("a", "1");
  repo.CommitAt("one", 1700000000);
  repo.Write("a", "2");
  repo.CommitAt("two", 1700086400);
  repo.CommitAt("empty", 1700090000);
  auto past = Of(Context::Background(), repo.path());
  ASSERT_TRUE(past);
  ASSERT_EQ(past->size(), 3u);
  EXPECT_EQ((*past)[0].Time, 1700000000);
  EXPECT_EQ((*past)[1].Time, 1700086400);
  EXPECT_TRUE((*past)[2].Files.empty());
}

TEST(Of, AHistoryPastTheBoundKeepsTheNewestCommitsAndSaysItWasCut) {
  gittest::Repo repo;
  for (int i = 0; i < 20; ++i) {
    repo.Write("f" + std::to_string(i) + ".txt", "x\n");
    repo.CommitAt("step " + std::to_string(i), 1700000000 + i * 86400);
  }
  SetMaxLogBytesForTest(600);
  auto past = Of(Context::Background(), repo.path());
  SetMaxLogBytesForTest(0);
  ASSERT_TRUE(past);
  ASSERT_FALSE(past->empty());
  EXPECT_LT(past->size(), 20u);
  EXPECT_EQ(past->back().Files, Files{"f19.txt"});
  EXPECT_TRUE(Cut(repo.path()));

  gittest::Repo small;
  small.Write("a", "1");
  small.Commit("one");
  ASSERT_TRUE(Of(Context::Background(), small.path()));
  EXPECT_FALSE(Cut(small.path()));
  EXPECT_FALSE(Cut("/never/read"));
}

TEST(Of, NoHistoryIsNull) {
  testutil::TempDir plain("gitpast-plain");
  EXPECT_FALSE(Of(Context::Background(), plain.path()));
  gittest::Repo empty;
  EXPECT_FALSE(Of(Context::Background(), empty.path()));
  EXPECT_FALSE(Of(Context::Background(), plain.sub("missing")));
}

TEST(FuzzCorpus, Replays) { testutil::ExpectCorpusReplays("/fuzz/corpus/log", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::gitpast
