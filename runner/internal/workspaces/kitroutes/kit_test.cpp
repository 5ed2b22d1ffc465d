/*
 * Checks the kit helpers against transcript lines and small folders made on the spot. The
 * transcript tests go from single lines given as text, through the window and the door search, to
 * a file of which just the end is read. The action and agent tests build a temporary working copy,
 * scan it and compare what comes back, and two of them depend on a cache that outlives a single
 * call. The last test replays the stored fuzz corpus.
 */
#include "runner/internal/workspaces/kitroutes/kit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/usage/tokens/prices.hpp"

// Declared outside the namespaces and with C linkage so that it names the fuzz entry itself; the
// last test passes it on as an ordinary function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::kitroutes {
namespace {

// Builds one transcript line. The doubled braces are fmt's escape for a single brace. The three
// counts add up to the window, so 120000, 50000 and 40000 make 210000 tokens.
std::string usageLine(int64_t in, int64_t write, int64_t read, std::string_view model = "claude-x",
                      std::string_view type = "assistant") {
  return fmt::format(R"({{"type":"{}","message":{{"model":"{}","usage":{{"input_tokens":{},)"
                     R"("cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}}}})",
                     type, model, in, write, read);
}

// Prices are in dollars per million tokens. The table has one model, which lets a test reach the
// unpriced case by naming another.
tokens::Table table() {
  tokens::Table t;
  t.Prices["claude-x"] = tokens::Price{.Input = 3, .CacheWrite = 3.75, .CacheRead = 0.3, .Output = 15};
  return t;
}

TEST(WindowFromTail, TheLastAssistantLineWinsAndSetsTheAdvice) {
  struct Case {
    std::string tail;
    int64_t tokens;  // 0: no window
    std::string advice;
  };
  // The single-line cases pin the edge of the advice: 149999 tokens are still ok, 150000 are
  // heavy, and 200000, in the fourth case, is already fold. That fourth case also shows that lines
  // are not summed, since the 3 tokens of the first line are not added.
  const std::vector<Case> cases = {
      {usageLine(120000, 50000, 40000), 210000, "fold"},
      {usageLine(100000, 50000, 0), 150000, "heavy"},
      {usageLine(100000, 49999, 0), 149999, "ok"},
      {usageLine(1, 1, 1) + "\n" + usageLine(200000, 0, 0), 200000, "fold"},
      // A later line without a context, a user line and a cut line do not count.
      {usageLine(10, 0, 0) + "\n" + usageLine(0, 0, 0) + "\n" + usageLine(99, 0, 0, "claude-x", "user") +
           "\n{\"type\":\"assistant\",\"usage\"",
       10, "ok"},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":"many"}}})", 0, ""},
      {"no usage here", 0, ""},
  };
  for (const auto& c : cases) {
    auto w = windowFromTail(c.tail, table());
    // No window also means no advice, so the case ends here and the result is not dereferenced.
    if (c.tokens == 0) {
      EXPECT_FALSE(w) << c.tail;
      continue;
    }
    ASSERT_TRUE(w) << c.tail;
    EXPECT_EQ(w->Tokens, c.tokens) << c.tail;
    EXPECT_EQ(w->Advice, c.advice) << c.tail;
  }
}

TEST(WindowFromTail, PricesTheNextTurnAsCacheReads) {
  auto w = windowFromTail(usageLine(120000, 50000, 40000), table());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Priced);
  // The whole window is charged at the cache read price, however its tokens first arrived: 210000
  // * 0.3 / 1e6 is 0.063 dollars.
  EXPECT_DOUBLE_EQ(w->NextTurnUSD, 210000 * 0.3 / 1e6);
  EXPECT_EQ(base::Marshal(ToJSON(*w)), R"({"tokens":210000,"model":"claude-x","nextTurnUsd":0.063,"priced":true,"advice":"fold"})");
  // A model without a price still has a window. Priced tells its cost of 0 apart from a turn that
  // costs nothing.
  auto unknown = windowFromTail(usageLine(1000, 0, 0, "some-other-model"), table());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Priced);
  EXPECT_EQ(unknown->NextTurnUSD, 0);
}

TEST(TailTouchesDoor, OnlyAnAssistantToolUseOfTheLocalDoor) {
  struct Case {
    std::string tail;
    bool want;
  };
  // The first case meets every condition and the others each break one: the line's type, the
  // block's type, the door's name, content that is a list, and a line that is JSON.
  const std::vector<Case> cases = {
      {R"({"type":"assistant","message":{"content":[{"type":"text"},{"type":"tool_use","name":"mcp__quorvel-local__why"}]}})", true},
      {R"({"type":"user","message":{"content":[{"type":"tool_use","name":"mcp__quorvel-local__why"}]}})", false},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"mcp__quorvel-local__why"}]}})", false},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__quorvel__why"}]}})", false},
      {R"({"type":"assistant","message":{"content":"mcp__quorvel-local__"}})", false},
      {"mcp__quorvel-local__ not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tailTouchesDoor(c.tail), c.want) << c.tail;
}

TEST(TranscriptTail, ReadsOnlyTheEnd) {
  testutil::TempDir dir("kit-tail-");
  const std::string path = dir.sub("t.jsonl");
  // The filler alone is as long as the limit, so with the newline and the usage line the file is
  // longer, and the tail has to start inside the filler.
  const std::string head(kTailBytes, 'h');
  ASSERT_TRUE(base::WriteFileAtomic(path, head + "\n" + usageLine(5, 0, 0)));
  auto tail = transcriptTail(path);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), kTailBytes);
  // The first line of the tail is cut and does not read; the last one does.
  auto w = windowFromTranscript(path, table());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Tokens, 5);
  EXPECT_FALSE(transcriptTail(dir.sub("missing")));
  // The link points at a file that was read a moment ago, so an empty result here comes from its
  // being a link.
  ASSERT_EQ(::symlink(path.c_str(), dir.sub("link").c_str()), 0);
  EXPECT_FALSE(transcriptTail(dir.sub("link")));
}

TEST(KitActions, HomeFolderIsNotScannedAndScansAreCached) {
  testutil::TempDir home("kit-home-");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("Makefile"), "build:\n\techo hi\n"));
  // The same Makefile gives actions in the other folder below, so it is the folder being the home
  // that empties this list.
  EXPECT_TRUE(kitActionsOf(home.path(), home.path()).empty());
  // A trailing slash makes no difference, and an empty second path matches no folder.
  EXPECT_TRUE(isHomeDir(home.path(), home.path() + "/"));
  EXPECT_FALSE(isHomeDir(home.path(), ""));

  testutil::TempDir repo("kit-repo-");
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub("Makefile"), "build:\n\techo hi\n"));
  auto first = kitActionsOf(repo.path(), home.path());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].ID, first[0].Dir + ":" + first[0].Cmd);
  // The Makefile gains a target between the two calls. An equal count therefore means the second
  // answer came from the cache and not from a new scan.
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub("Makefile"), "build:\n\techo hi\ntest:\n\techo t\n"));
  auto second = kitActionsOf(repo.path(), home.path());
  EXPECT_EQ(second.size(), first.size());
}

// The scan of a folder that was removed leaves when another folder is
// scanned: a folder made again in its place is scanned afresh.
TEST(KitActions, AGoneFolderLeavesTheCacheWhenAnotherComes) {
  testutil::TempDir root("kit-gone-");
  const std::string gone = root.sub("gone"), next = root.sub("next");
  // Compares by command alone, so the two scans can be set against each other as plain lists of
  // strings.
  const auto commands = [](const std::vector<kitAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.Cmd);
    return out;
  };
  ASSERT_TRUE(base::MkdirAll(gone));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(gone, "Makefile"), "build:\n\techo hi\n"));
  const auto before = commands(cachedActionsOf(gone));
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(base::RemoveAll(gone));
  ASSERT_TRUE(base::MkdirAll(next));
  (void)cachedActionsOf(next);
  ASSERT_TRUE(base::MkdirAll(gone));
  // The target has another name than before, so an answer kept from the first scan would equal it
  // and fail the last check.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(gone, "Makefile"), "check:\n\techo t\n"));
  const auto after = commands(cachedActionsOf(gone));
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
}

TEST(KitAgents, BrokenDefinitionsAreLeftOut) {
  testutil::TempDir repo("kit-agents-");
  ASSERT_TRUE(base::MkdirAll(repo.sub(".quorvel/agents")));
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".quorvel/agents/reviewer.yaml"), "prompt: Review the change.\nreadOnly: true\n"));
  // This definition has a model but no prompt, and is expected to be dropped without spoiling the
  // one beside it.
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".quorvel/agents/broken.yaml"), "model: x\n"));
  // A definition that is a link out of the working copy is not read.
  testutil::TempDir outside("kit-agents-out-");
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("secret.yaml"), "prompt: not yours\n"));
  ASSERT_EQ(::symlink(outside.sub("secret.yaml").c_str(), repo.sub(".quorvel/agents/leak.yaml").c_str()), 0);
  auto agents = kitAgents(repo.path());
  // Of three files one is left. Its name is taken from the file name, as the text does not give
  // one, and tools it does not list come out as an empty list.
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["name"], "reviewer");
  EXPECT_EQ(agents[0]["readOnly"], true);
  EXPECT_EQ(base::Marshal(agents[0]["tools"]), "[]");
  EXPECT_TRUE(kitAgents(repo.sub("none")).empty());
}

TEST(KitFuzz, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/transcript", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::kitroutes
