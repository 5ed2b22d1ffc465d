// Task files as cards: the front matter and its values, checkbox counts,
// proof lines, the git facts and the stage each combination gives; and the
// fuzz corpus.
#include "features/board/runner/internal/taskcards/taskcards.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::taskcards {
namespace {

TEST(TaskCards, FrontMatterAndCheckboxes) {
  TaskCard c = ParseTaskCard("---\nid: ABC-12\ntitle: \"Log in \\u00e9\"\ncard:  \"c-1\"  \nTitle: no\nid:\n---\n"
                             "- [x] one\n  - [ ] two\n- [X] upper is not done\n-[x] no blank after\n",
                             "file-key");
  EXPECT_EQ(c.Key, "ABC-12");
  EXPECT_EQ(c.Title, "Log in \u00e9");
  EXPECT_EQ(c.CardID, "c-1");
  EXPECT_EQ(c.Total, 3);
  EXPECT_EQ(c.Done, 2);
  EXPECT_EQ(c.Stage, "");
  EXPECT_EQ(ParseTaskCard("---\ndropped: false\n---\n", "K-1").Stage, "dropped");
  EXPECT_EQ(ParseTaskCard("---\ntitle: \"open quote\n---\n", "K-1").Title, "open quote");
  const TaskCard plain = ParseTaskCard("# A task\n- [x] done\n", "ABC-3");
  EXPECT_EQ(plain.Key, "ABC-3");
  EXPECT_EQ(plain.Total, 0);
  EXPECT_EQ(base::Marshal(ToJSON(plain)),
            R"({"key":"ABC-3","title":"","stage":"","branch":"","done":0,"total":0,"waiting":false,"path":""})");
}

TEST(TaskCards, ProofLines) {
  EXPECT_TRUE(HasProofLine("x\n  PROOF: https://qa/p1 \n"));
  EXPECT_FALSE(HasProofLine("Proof: none yet"));
  EXPECT_FALSE(HasProofLine("Proof:"));
  EXPECT_FALSE(HasProofLine("Proof:   "));
  EXPECT_FALSE(HasProofLine("a Proof: x"));
}

TEST(TaskCards, Stages) {
  using namespace std::string_literals;
  const std::string log = "m1\0Task: ABC-1\nProof: none\n\0\n"s + "m2\0Task: ABC-2\r\nProof: qa p2\0\n"s +
                          "b1\0Task: ABC-3\nTask: ABC-7 \nmore\0\n"s + "\0\0\n"s + "noBody\0\0"s;
  const GitFacts f = ParseGitFacts("task/ABC-4\n origin/task/ABC-5 \n\n", "m1 m2\nm3", log);
  EXPECT_TRUE(f.commits.contains("ABC-7 "));
  EXPECT_FALSE(f.commits.contains("ABC-7"));
  struct Case {
    std::string key;
    int64_t done, total;
    std::string fileStage, want;
  };
  const std::vector<Case> cases = {
      {"ABC-1", 0, 0, "", "merged"},          // on main, its proof says none
      {"ABC-2", 0, 0, "", "proven"},          // on main with a proof
      {"ABC-3", 3, 3, "", "in_review"},       // commits off main, all ticked
      {"ABC-3", 2, 3, "", "in_progress"},
      {"ABC-4", 0, 0, "", "in_progress"},     // a branch only
      {"ABC-5", 1, 1, "", "in_review"},       // a remote branch
      {"ABC-6", 2, 2, "", "open"},            // nothing in git
      {"ABC-7", 0, 0, "", "open"},
      {"ABC-2", 0, 0, "dropped", "dropped"},  // the file wins
  };
  for (const Case& c : cases) {
    TaskCard card{.Key = c.key, .Title = {}, .Stage = c.fileStage, .Branch = {}, .Done = c.done, .Total = c.total,
                  .Waiting = false, .Path = {}, .CardID = {}};
    EXPECT_EQ(StageOf(card, f), c.want) << c.key << " " << c.done << "/" << c.total;
  }
  // Without main nothing is merged.
  EXPECT_TRUE(ParseGitFacts("", "", log).merged.empty());
  EXPECT_LT(StageRank("in_review"), StageRank("merged"));
  EXPECT_LT(StageRank("open"), StageRank("proven"));
  EXPECT_LT(StageRank("proven"), StageRank("dropped"));
}

TEST(TaskCards, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/task_files", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::taskcards
