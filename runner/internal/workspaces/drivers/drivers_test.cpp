#include "runner/internal/workspaces/drivers/drivers.hpp"

#include <gtest/gtest.h>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::drivers {
namespace {

using base::Json;

TEST(ParseStreamResult, Cases) {
  struct Case {
    std::vector<std::string> lines;
    std::string status;
    Json answer;  // outputs (object) or output (string); null for none
    std::string error;
  };
  const std::vector<Case> cases = {
      {{R"({"type":"system"})", R"({"type":"result","result":"  {\"a\":1}  "})"}, "succeeded", Json{{"a", 1}}, ""},
      {{R"({"type":"result","result":" plain prose "})"}, "succeeded", " plain prose ", ""},
      {{R"({"type":"result","result":"[1,2]"})"}, "succeeded", "[1,2]", ""},
      {{R"({"type":"result","result":"first"})", "stderr text", R"({"type":"result","result":"second"})"},
       "succeeded", "second", ""},
      {{R"({"type":"result","is_error":true,"result":"usage limit reached"})"}, "failed", nullptr,
       "usage limit reached"},
      {{"not json", R"({"type":"assistant"})"}, "succeeded", nullptr, ""},
      {{}, "succeeded", nullptr, ""},
  };
  for (const auto& c : cases) {
    Json r = parseStreamResult(c.lines);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["runner"], "claude-code");
    EXPECT_EQ(r["logs"], base::Join(c.lines, "\n"));
    if (c.answer.is_object()) {
      EXPECT_EQ(r["outputs"], c.answer);
      EXPECT_FALSE(r.contains("output"));
    } else if (c.answer.is_string()) {
      EXPECT_EQ(r["output"], c.answer);
      EXPECT_FALSE(r.contains("outputs"));
    } else {
      EXPECT_FALSE(r.contains("output") || r.contains("outputs"));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
  }
}

TEST(Prompts, BlockTaskPromptAndChoice) {
  EXPECT_EQ(BuildPrompt(Json{{"instruction", "do it"}}),
            "You are a Quorvel runner executing ONE block task.\n\ndo it\n\nReply with ONLY a JSON object of the "
            "expected output keys and their produced values. No prose, no code fences.");
  const std::string with_null = BuildPrompt(Json{{"inputs", nullptr}, {"requiresApproval", "true"}});
  EXPECT_NE(with_null.find("Inputs (JSON):\nnull\n\n"), std::string::npos);
  EXPECT_EQ(with_null.find("EFFECT"), std::string::npos);  // only the boolean counts
  EXPECT_NE(BuildPrompt(Json{{"requiresApproval", true}}).find("EFFECT block"), std::string::npos);
  for (const char* chat : {"codex-chat", "claude-chat", "claude-resume", "-chat"}) {
    EXPECT_EQ(promptFor(chat, "why?"), "why?") << chat;
  }
  for (const char* work : {"claude-cli", "codex-cli", "opencode-local", "api-byok"}) {
    EXPECT_EQ(promptFor(work, "why?"), BuildPrompt(Json{{"instruction", "why?"}})) << work;
  }
}

TEST(Prompts, ModelIDs) {
  EXPECT_TRUE(validModelID("openai/gpt-5"));
  EXPECT_TRUE(validModelID("qwen2.5:7b"));
  EXPECT_TRUE(validModelID(std::string(64, 'm')));
  EXPECT_FALSE(validModelID(std::string(65, 'm')));
  EXPECT_FALSE(validModelID("-rf"));
  EXPECT_FALSE(validModelID("a b"));
  EXPECT_FALSE(validModelID("modèle"));
  EXPECT_FALSE(validModelID(""));
}

TEST(Codex, AgentMessagesOncePerItem) {
  const std::vector<std::string> lines = {
      R"({"type":"thread.started","thread_id":"t1"})",
      R"({"type":"item.started","item":{"id":"a","type":"agent_message","text":"dra"}})",
      R"({"type":"item.completed","item":{"id":"b","type":"agent_message","text":" second "}})",
      R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":"first"}})",
      R"({"type":"item.completed","item":{"type":"reasoning","text":"hidden"}})",
  };
  EXPECT_EQ(CodexAgentMessages(lines), (std::vector<std::string>{"first", "second"}));
}

struct Fake : ::testing::Test {
  testutil::TempDir tmp{"drivers"};
  std::string claude = fakeagent::Install(tmp.path(), "claude");
  std::string codex = fakeagent::Install(tmp.path(), "codex");
  testutil::ScopedEnv env;
  void SetUp() override { env.Set("FAKE_AGENT_LOG", tmp.sub("calls")); }
  void replay(std::string_view data) {
    const std::string p = tmp.sub("replay");
    ASSERT_TRUE(base::WriteFileAtomic(p, data, 0644));
    env.Set("FAKE_AGENT_REPLAY", p);
  }
  std::vector<fakeagent::Call> calls() { return fakeagent::Calls(tmp.sub("calls")); }
};

TEST_F(Fake, ClaudeStreamArgumentsAndPromptOnStdin) {
  replay("{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"{\\\"done\\\":true}\"}\n");
  env.Set("FAKE_AGENT_STDERR", "warming up");
  std::vector<std::string> seen;
  const std::string prompt = "--dangerously-skip-permissions and then fix it";
  auto r = runClaudeStream(Context::Background(), claude, tmp.path(), prompt, "",
                           [&](std::string_view l) { seen.emplace_back(l); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["outputs"], (Json{{"done", true}}));
  EXPECT_EQ(seen.front(), "warming up");
  EXPECT_EQ((*r)["logs"], base::Join(seen, "\n"));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--permission-mode", "acceptEdits", "--include-partial-messages"}));
  EXPECT_EQ(c[0].stdin_data, prompt);

  auto ro = runClaudeStream(WithModel(Context::Background(), "sonnet"), claude, tmp.path(), "p", "plan", nullptr);
  ASSERT_TRUE(ro);
  c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--permission-mode", "plan", "--include-partial-messages", "--model",
                                                 "sonnet"}));
}

TEST_F(Fake, ClaudeStreamRetriesOnceWithoutPartialMessages) {
  env.Set("FAKE_AGENT_REJECT", "--include-partial-messages");
  replay("{\"type\":\"result\",\"result\":\"ok\"}\n");
  auto r = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["output"], "ok");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(std::count(c[1].args.begin(), c[1].args.end(), "--include-partial-messages"), 0);

  // Rejected again on the second attempt: that failure is the answer.
  env.Set("FAKE_AGENT_REJECT", "--verbose");
  auto again = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "failed");
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(Fake, ClaudeStreamFailuresKeepTheirOwnMessage) {
  env.Set("FAKE_AGENT_EXIT", "1");
  replay("{\"type\":\"result\",\"is_error\":true,\"result\":\"rate limit\"}\n");
  auto r = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "rate limit");
  EXPECT_EQ(calls().size(), 1u);  // no unknown option: no second attempt

  replay("{\"type\":\"result\",\"result\":\"fine\"}\n");
  auto crashed = runClaudeStream(Context::Background(), claude, tmp.path(), "p", "", nullptr);
  ASSERT_TRUE(crashed);
  EXPECT_EQ((*crashed)["status"], "failed");
  EXPECT_EQ((*crashed)["error"], "exit status 1");

  EXPECT_FALSE(runClaudeStream(Context::Background(), tmp.sub("missing"), tmp.path(), "p", "", nullptr));
}

TEST_F(Fake, ClaudeChatFallsBackThroughItsSets) {
  env.Set("FAKE_AGENT_REJECT", "--tools");
  replay("{\"type\":\"result\",\"result\":\"answer\"}\n");
  auto r = runClaudeChat(WithModel(Context::Background(), "haiku"), claude, tmp.path(), "question?", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["runner"], "claude-code-chat");
  EXPECT_EQ((*r)["output"], "answer");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                                 "--include-partial-messages", "--permission-mode", "plan",
                                                 "--model", "haiku"}));
  EXPECT_EQ(c[1].stdin_data, "question?");
}

TEST_F(Fake, CodexPromptFollowsTheOptionEnd) {
  replay(R"({"type":"thread.started","thread_id":"th-9"}
{"type":"item.completed","item":{"id":"1","type":"agent_message","text":"one"}}
{"type":"item.completed","item":{"id":"2","type":"agent_message","text":"two"}}
)");
  auto r = runCodexChat(Context::Background(), codex, tmp.path(), "-h", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["runner"], "openai-codex-chat");
  EXPECT_EQ((*r)["output"], "one\n\ntwo");
  EXPECT_EQ((*r)["threadId"], "th-9");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"exec", "--json", "--ephemeral", "--sandbox", "read-only", "--", "-h"}));

  replay(R"({"type":"turn.failed","message":"","error":{"message":"quota"}})"
         "\n");
  Codex work;
  work.Bin = codex;
  work.WorkDir = tmp.path();
  auto failed = work.Execute(Context::Background(), Json{{"instruction", "x"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["error"], "quota");
  EXPECT_EQ((*failed)["runner"], "openai-codex");
}

TEST_F(Fake, ClaudeExecutorShapesTheAnswer) {
  replay("```json\n{\"k\":\"v\"}\n```\n");
  Claude c;
  c.Bin = claude;
  c.WorkDir = tmp.path();
  auto r = c.Execute(Context::Background(), Json{{"instruction", "go"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["outputs"], (Json{{"k", "v"}}));
  auto calls_seen = calls();
  ASSERT_EQ(calls_seen.size(), 1u);
  EXPECT_EQ(calls_seen[0].args, std::vector<std::string>{"-p"});
  EXPECT_EQ(calls_seen[0].stdin_data, BuildPrompt(Json{{"instruction", "go"}}));
  c.Bin = tmp.sub("missing");
  auto missing = c.Execute(Context::Background(), Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], "failed");
}

// Every input of the fuzz corpus (the seeds and every input that ever
// broke the target) still passes.
TEST(Fuzz, CorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/agent_stream", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::drivers
