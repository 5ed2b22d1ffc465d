#include "runner/internal/mcp/mcptools/memory_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::testing::Call;
using mcplocal::testing::FakeRunner;

void PutNote(const std::string& path, std::string_view text) {
  ASSERT_TRUE(testutil::WriteFixture(path, text, 0644));
}

// A home of the test's own, with agent memory notes, and a working copy.
class MemorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    mem_ = home_.path() + "/.claude/projects/-w-shop/memory/";
    PutNote(mem_ + "deploys.md", "---\nname: deploys\ndescription: heavy builds run on the build box\n---\n# Deploys\n"
                             "Never build on the laptop.\n");
    PutNote(mem_ + "texts.md", "---\nname: texts\ndescription: how to write\n---\n# Texts\nA deploys note mentions "
                           "deploys and deploys.\n");
    PutNote(repo_.path() + "/.quorvel/tasks/QVL-4.md", "---\ntitle: Speed up deploys\n---\nslow\n");
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  testutil::TempDir home_{"memsearch-home"};
  testutil::TempDir repo_{"memsearch-repo"};
  std::string mem_;
  std::string old_home_;
};

TEST_F(MemorySearch, OfflineTitlesWeighThreeTimesTheBody) {
  auto t = memorySearch(mcplocal::runnerClient{.base = "http://127.0.0.1:1"}, repo_.path());
  auto a = Call(t, R"({"query":"  deploys  "})");
  EXPECT_FALSE(a.IsError);
  ASSERT_TRUE(base::HasPrefix(a.Text, "The runner is not answering, so this is a plain word match")) << a.Text;
  // Deploys: three in the head (title) plus one in the body; Texts: three in the body.
  const size_t first = a.Text.find("1. [agent memory] Deploys\n");
  const size_t second = a.Text.find("2. [");
  ASSERT_NE(first, std::string::npos) << a.Text;
  ASSERT_NE(second, std::string::npos) << a.Text;
  EXPECT_TRUE(base::Contains(a.Text, "[task] Speed up deploys")) << a.Text;
  EXPECT_TRUE(base::Contains(a.Text, "   heavy builds run on the build box # Deploys Never build on the laptop.\n"))
      << a.Text;

  // With scope memory the task card is not looked at.
  auto notes = Call(t, R"({"query":"deploys","scope":"memory"})");
  EXPECT_FALSE(base::Contains(notes.Text, "[task]")) << notes.Text;

  auto short_words = Call(t, R"({"query":"a to be"})");
  EXPECT_FALSE(short_words.IsError);
  EXPECT_TRUE(base::HasSuffix(short_words.Text, "nothing written down matches: a to be")) << short_words.Text;

  auto none = Call(t, R"({"query":"   "})");
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Text, "query is required");
}

// The offline match reads every note, not only the newest that the memory
// graph keeps: an old rule behind thousands of newer cards is still found.
TEST_F(MemorySearch, OfflineFindsAnOldNoteBehindTheGraphsBound) {
  PutNote(mem_ + "queues.md", "---\nname: queues\ndescription: mails go through kafka\n---\n# Queues\nkafka only.\n");
  ASSERT_TRUE(testutil::SetFileTime(mem_ + "queues.md", base::Time::FromUnix(1700000000)));
  for (size_t i = 0; i < memgraph::kMaxNotes; ++i) {
    ASSERT_TRUE(testutil::WriteFixture(repo_.path() + "/.quorvel/tasks/T-" + std::to_string(i) + ".md",
                                       "---\ntitle: routine card\n---\nnothing here\n"));
  }
  auto t = memorySearch(mcplocal::runnerClient{.base = "http://127.0.0.1:1"}, repo_.path());
  auto a = Call(t, R"({"query":"kafka"})");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, "1. [agent memory] Queues\n")) << a.Text;
}

TEST_F(MemorySearch, TheRunnersHitsAreFilteredToWrittenWorkAndCountedOnce) {
  FakeRunner runner;
  const std::string plan = repo_.path() + "/docs/plan.md";
  runner.Answer("POST /recall", 200,
                base::Marshal(base::Json::object({
                    {"vector", false},
                    {"chunks", base::Json::array({
                                   base::Json::object({{"source", "files"}, {"key", "files:" + plan + "#intro"},
                                                       {"title", "Plan"}, {"ref", "docs/plan.md"}, {"text", "the plan"}}),
                                   base::Json::object({{"source", "files"}, {"key", "files:" + plan + "#end"},
                                                       {"title", "Plan again"}, {"ref", "docs/plan.md"}}),
                                   base::Json::object({{"source", "files"}, {"key", "files:/w/shop/src/a.go"}}),
                                   base::Json::object({{"source", "files"}, {"key", "files:/w/shop/notes.md"}}),
                                   base::Json::object({{"source", "memory"}, {"key", "memory:m1"}, {"title", "Rule"},
                                                       {"ref", "m1"}, {"text", 7}}),
                               })},
                })));
  auto t = memorySearch(runner.Client(), repo_.path());
  auto a = Call(t, R"({"query":"plan","limit":2.9})");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text,
            "word search only: no local embedder is installed (the Brain menu installs one)\n"
            "1. [doc] Plan\n   docs/plan.md\n   the plan\n2. [QOR memory] Rule\n   m1");
  auto sent = base::Unmarshal(runner.Requests().back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["limit"].as_int(), 10);
  EXPECT_EQ(base::Marshal((*sent)["sources"]), R"(["agent_memory","memory","files"])");
  EXPECT_EQ((*sent)["writtenOnly"], base::Json(true));

  runner.Answer("POST /recall", 200, R"({"vector":true,"chunks":[]})");
  auto empty = Call(t, R"({"query":"plan","scope":"memory","limit":100})");
  EXPECT_EQ(empty.Text, "hybrid search (words and vectors)\nnothing written down matches: plan");
  sent = base::Unmarshal(runner.Requests().back().body);
  EXPECT_EQ((*sent)["limit"].as_int(), 30);
  EXPECT_EQ(base::Marshal((*sent)["sources"]), R"(["agent_memory","memory"])");
  EXPECT_EQ((*sent).find("writtenOnly"), nullptr);

  // A refusal of the runner is the offline match, not an error.
  runner.Answer("POST /recall", 500, R"({"error":"boom"})");
  auto down = Call(t, R"({"query":"deploys","limit":0})");
  EXPECT_FALSE(down.IsError);
  EXPECT_TRUE(base::HasPrefix(down.Text, "The runner is not answering")) << down.Text;
}

// An answer from an index that did not look everywhere says so: an empty
// list from it is no proof that nothing is written down, and a list with
// hits may lack the note asked for.
TEST_F(MemorySearch, AnAnswerThatDidNotSearchEverythingSaysSo) {
  const std::string unsearched = "the index is past its limits and left 9000 document(s) out; 12 of them were searched";
  const std::string cold = "the index is answering as it was saved";
  const std::string hit = R"({"source":"memory","key":"memory:m1","title":"Rule","ref":"m1"})";
  struct Case {
    std::string name, reply;
    std::vector<std::string> said;  // the lines the answer must hold
    bool marked;                    // whether it says that not everything was searched
  };
  const std::vector<Case> cases = {
      {"past the limits, not all searched, nothing found",
       R"({"vector":false,"chunks":[],"degraded":{"left_out":9000,"searched":12,"note":")" + unsearched + R"("}})",
       {"not everything was searched: " + unsearched + "\n", "nothing written down matches: plan"}, true},
      {"past the limits, not all searched, a hit",
       R"({"vector":false,"chunks":[)" + hit + R"(],"degraded":{"left_out":9000,"searched":12,"note":")" +
           unsearched + R"("}})",
       {"not everything was searched: " + unsearched + "\n", "1. [QOR memory] Rule"}, true},
      {"before the first refresh",
       R"({"vector":true,"chunks":[],"warming":{"note":")" + cold + R"("}})",
       {"hybrid search (words and vectors)\nnot everything was searched: " + cold + "\n"}, true},
      {"past the limits, every left-out document searched",
       R"({"vector":false,"chunks":[],"degraded":{"left_out":9000,"searched":9000,"note":"all searched"}})",
       {"nothing written down matches: plan"}, false},
  };
  FakeRunner runner;
  auto t = memorySearch(runner.Client(), repo_.path());
  for (const Case& c : cases) {
    runner.Answer("POST /recall", 200, c.reply);
    auto a = Call(t, R"({"query":"plan"})");
    EXPECT_FALSE(a.IsError) << c.name;
    for (const std::string& line : c.said) EXPECT_TRUE(base::Contains(a.Text, line)) << c.name << ":\n" << a.Text;
    EXPECT_EQ(base::Contains(a.Text, "not everything was searched"), c.marked) << c.name << ":\n" << a.Text;
  }
}

TEST(MemoryHits, LinkLinesNameFiveNotesAndCountTheRest) {
  memgraph::Graph g;
  auto note = [](std::string id, std::string title, std::string path) {
    memgraph::Note n;
    n.ID = std::move(id);
    n.Kind = "memory";
    n.Title = std::move(title);
    n.Path = std::move(path);
    return n;
  };
  g.Nodes.push_back(note("memory:p/a", "Hub", "/m/a.md"));
  for (int i = 0; i < 7; ++i) {
    const std::string id = "memory:p/n" + std::to_string(i);
    g.Nodes.push_back(note(id, "Note " + std::to_string(i), "/m/n.md"));
    g.Edges.push_back(memgraph::Edge{.From = "memory:p/a", .To = id, .Kind = "link"});
  }
  g.Edges.push_back(memgraph::Edge{.From = "task:QVL-1", .To = "memory:p/a", .Kind = "mentions"});
  const std::string text = formatMemoryHits({memoryHit{.kind = "agent memory", .title = "Hub", .ref = "/m/a.md",
                                                       .path = "/m//a.md", .text = std::string(300, 'x')}},
                                            g);
  EXPECT_EQ(text, "1. [agent memory] Hub\n   /m/a.md\n   " + std::string(280, 'x') +
                      "…\n   links to: Note 0; Note 1; Note 2; Note 3; Note 4; and 2 more\n   cited by: task:QVL-1");
  // A token that runs past the excerpt's cut is hidden whole, not cut to a
  // head too short for the mask to know.
  const std::string cut = formatMemoryHits(
      {memoryHit{.kind = "agent memory", .title = "Hub", .ref = "/m/a.md",
                 .text = std::string(266, 'x') + " ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5"}},
      g);
  EXPECT_EQ(cut.find("A1b2"), std::string::npos) << cut;
  EXPECT_TRUE(writtenDown("/w/.quorvel/decisions/0001-x.MD"));
  EXPECT_FALSE(writtenDown("/w/docs/a.txt"));
  EXPECT_FALSE(writtenDown("/w/README.md"));
}

}  // namespace
}  // namespace qvl::mcptools
