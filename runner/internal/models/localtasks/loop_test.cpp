/*
 * Checks the salvage of text calls, the conversation loop and the chat client's connection errors.
 * The loop tests replace the model with a scripted chat that records each request, while the tools
 * are real and work in a temporary directory. Three hooks write into one list, so a test can
 * compare the exact order of messages, calls and results. The client test uses the real OllamaChat
 * against a port on which nothing listens.
 */
#include "runner/internal/models/localtasks/loop.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "platform/base/files.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/localtasks/tools.hpp"

namespace qvl::localtasks {
namespace {

using base::Json;

// Each row gives a reply and the expected call; arguments are compared in marshalled form, so the
// expected text must match the serializer's spacing.
TEST(Salvage, RecoversOneObjectThatNamesAKnownTool) {
  struct Case {
    std::string text;
    std::string name;  // empty: no call
    std::string args;
  };
  // The first four rows yield a call, the fourth showing that an empty `arguments` hides
  // `parameters`. The rest are refused: prose around the object, an unknown, empty or non-string
  // name, array arguments, broken JSON, an empty fence, empty text and plain prose.
  for (const Case& c : std::vector<Case>{
           {"```json\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a.go\"}}\n```", "read_file", R"({"path":"a.go"})"},
           {"  ```\n{\"name\":\"git_status\"}\n```  ", "git_status", "{}"},
           {"{\"name\":\"list_files\",\"parameters\":{\"path\":\"src\"}}", "list_files", R"({"path":"src"})"},
           {"{\"name\":\"list_files\",\"arguments\":{},\"parameters\":{\"path\":\"src\"}}", "list_files", "{}"},
           {"Sure! {\"name\":\"read_file\",\"arguments\":{}}", "", ""},
           {"{\"name\":\"read_file\",\"arguments\":{}} done", "", ""},
           {"{\"name\":\"rm_rf\",\"arguments\":{}}", "", ""},
           {"{\"name\":\"\",\"arguments\":{}}", "", ""},
           {"{\"name\":3}", "", ""},
           {"{\"name\":\"read_file\",\"arguments\":[1]}", "", ""},
           {"{not json}", "", ""},
           {"```json\n```", "", ""},
           {"", "", ""},
           {"The fix is in loader.go.", "", ""},
       }) {
    auto call = salvageCall(c.text);
    if (c.name.empty()) {
      EXPECT_FALSE(call) << c.text;
    } else {
      ASSERT_TRUE(call) << c.text;
      EXPECT_EQ(call->name, c.name) << c.text;
      EXPECT_EQ(base::Marshal(call->arguments), c.args) << c.text;
    }
  }
}

// A model that answers from a script and keeps what it was asked.
struct ScriptChat : localai::Chat {
  // Taken from the front, one per request; an entry may also be an error, which stands for a
  // failed chat.
  std::deque<Result<localai::ChatMessage>> replies;
  std::vector<localai::ChatRequest> asked;
  Result<localai::ChatMessage> Ask(const Context& ctx, const localai::ChatRequest& req) override {
    // Recorded before the cancellation check, so `asked` counts every attempt, refused ones
    // included.
    asked.push_back(req);
    if (auto err = ctx.Err()) return Fail(*err);
    // A script that has run out keeps calling a tool and never gives a final answer, which is how
    // the tests drive the loop into its step limit.
    if (replies.empty()) {
      return localai::ChatMessage{.Role = "assistant",
                                  .Content = "",
                                  .ToolCalls = {{.Name = "git_status", .Arguments = Json::object()}},
                                  .ToolName = ""};
    }
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

// Builds a reply with structured calls; RunLoop does not try to salvage its content.
localai::ChatMessage calling(std::vector<localai::ToolCall> calls, std::string content = "") {
  return {.Role = "assistant", .Content = std::move(content), .ToolCalls = std::move(calls), .ToolName = ""};
}
localai::ChatMessage saying(std::string content) {
  return {.Role = "assistant", .Content = std::move(content), .ToolCalls = {}, .ToolName = ""};
}

// The directory is declared before the tools that work in it, so it is destroyed after them.
struct LoopFixture : ::testing::Test {
  testutil::TempDir dir{"localtasks-loop-"};
  std::unique_ptr<Tools> tools;
  ScriptChat chat;
  std::vector<std::string> seen;
  LoopHooks hooks;
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(dir.sub("a.txt"), "alpha\n", 0644));
    tools = std::make_unique<Tools>(dir.path(), nullptr, false, DefaultImages());
    // The hooks capture `this` and share `seen`, so its entries stand in the order in which the
    // loop fired them.
    hooks.onCall = [this](int step, const std::string& t, const Json& a) {
      seen.push_back(fmt::format("call {} {} {}", step, t, base::Marshal(a)));
    };
    hooks.onResult = [this](int step, const std::string& t, const std::string& ans, const Error* err,
                            std::chrono::milliseconds) {
      // Errors are logged without the "ERROR: " prefix, which the loop adds only to the text meant
      // for the model.
      seen.push_back(fmt::format("result {} {} {}", step, t, err != nullptr ? "ERR " + err->Message() : ans));
    };
    hooks.onMessage = [this](int step, const std::string& text) { seen.push_back(fmt::format("say {} {}", step, text)); };
  }
  Result<std::string> run(int steps) {
    return RunLoop(Context::Background(), chat, "m:1", "proj", "fix it", *tools, steps, hooks);
  }
};

// Three replies cover the main paths: two structured calls with text beside them, a call written
// as fenced JSON, and a final answer. The second call fails on an absolute path, and the run goes
// on all the same.
TEST_F(LoopFixture, RunsEveryCallOfAReplyInOrderAndFeedsTheAnswersBack) {
  chat.replies.push_back(calling({{.Name = "read_file", .Arguments = Json{{"path", "a.txt"}}},
                                  {.Name = "read_file", .Arguments = Json{{"path", "/etc/passwd"}}}},
                                 " looking "));
  chat.replies.push_back(saying("```json\n{\"name\":\"propose_file\",\"arguments\":{\"path\":\"b.txt\",\"content\":\"b\"}}\n```"));
  chat.replies.push_back(saying("  all done  "));
  // A limit of 0 falls back to 16, more than the three steps needed here.
  auto answer = run(0);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "all done");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "say 1 looking",
                      R"(call 1 read_file {"path":"a.txt"})",
                      "result 1 read_file 1\talpha\n2\t\n",
                      R"(call 1 read_file {"path":"/etc/passwd"})",
                      "result 1 read_file ERR path \"/etc/passwd\" must be relative to the repo root",
                      R"(call 2 propose_file {"path":"b.txt","content":"b"})",
                      "result 2 propose_file proposed a new file b.txt (not written; the human reviews the diff)",
                      "say 3 all done",
                  }));
  ASSERT_EQ(chat.asked.size(), 3u);
  const localai::ChatRequest& last = chat.asked[2];
  EXPECT_EQ(last.Model, "m:1");
  EXPECT_EQ(last.Messages[0].Role, "system");
  EXPECT_EQ(last.Messages[0].Content, SystemPrompt("proj"));
  EXPECT_EQ(last.Messages[1].Content, "fix it");
  // The third request holds system, user, the first reply, its two tool answers, the salvaged
  // reply and its tool answer, which makes seven. The final answer came after this request and is
  // not in it.
  ASSERT_EQ(last.Messages.size(), 7u);
  EXPECT_EQ(last.Messages[3].Role, "tool");
  EXPECT_EQ(last.Messages[3].ToolName, "read_file");
  // The model sees the failure as a tool message in the place of an answer, after the result of
  // the first call.
  EXPECT_EQ(last.Messages[4].Content, "ERROR: path \"/etc/passwd\" must be relative to the repo root");
  // The salvaged reply stands in the history as a structured call.
  EXPECT_EQ(last.Messages[5].Content, "");
  ASSERT_EQ(last.Messages[5].ToolCalls.size(), 1u);
  EXPECT_EQ(last.Messages[5].ToolCalls[0].Name, "propose_file");
  EXPECT_EQ(base::Marshal(localai::ChatBody(last)["options"]), R"({"num_ctx":16384,"temperature":0.2})");
  EXPECT_EQ(localai::ChatBody(last)["tools"].size(), 8u);
  EXPECT_EQ(tools->Proposals().size(), 1u);
}

// Runs the loop into each of its failing ends in turn; the fixture's chat and hooks carry over
// from one part to the next.
TEST_F(LoopFixture, EndsAtTheStepLimitOnAChatFailureAndWhenCancelled) {
  // The script is empty, so each of the 16 steps gets the default git_status call.
  auto limited = run(0);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), "stopped after 16 steps without a final answer; the proposals so far are kept");
  EXPECT_EQ(chat.asked.size(), 16u);

  chat.asked.clear();
  // One scripted failure ends the run in its first step, although three are allowed.
  chat.replies.push_back(Result<localai::ChatMessage>(Failf("ollama: model \"m:1\" not found")));
  auto failed = run(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ollama: model \"m:1\" not found");

  int acquired = 0, released = 0;
  hooks.acquire = [&](const Context&) -> Result<std::function<void()>> {
    // The third acquisition is refused. Steps 1 and 2 each took and released a slot, and step 3
    // ends before asking the model, hence two releases.
    if (++acquired == 3) return Failf("local inference queue is full; retry after current work finishes");
    return std::function<void()>([&] { ++released; });
  };
  auto full = run(5);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "local inference queue is full; retry after current work finishes");
  EXPECT_EQ(released, 2);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Cancelled before the start, so the check at the top of step 1 returns the error. The empty
  // hooks keep the counting slot hook out of this run.
  auto gone = RunLoop(ctx, chat, "m", "p", "t", *tools, 4, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrCanceled));
}

TEST(OllamaChatUse, AServerThatIsNotThereReadsAsUnreachableAndKeepsTheCancellation) {
  int port = 0;
  {
    // Port 0 lets the system choose a free port. The listener closes at the end of this block, and
    // the number is kept as an address where nothing answers.
    auto ln = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port = ln->Port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The base carries a trailing slash here, while the expected message shows the address without
  // it.
  localai::OllamaChat chat(base + "/");
  auto r = chat.Ask(Context::Background(), {.Model = "m"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("local model unreachable at " + base + ": ")) << r.error().Message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto gone = chat.Ask(ctx, {.Model = "m"});
  ASSERT_FALSE(gone);
  // A cancelled request must stay recognisable as a cancellation and not turn into an unreachable
  // server, since callers tell the two apart with Is.
  EXPECT_TRUE(Is(gone.error(), ErrCanceled)) << gone.error().Message();
}

}  // namespace
}  // namespace qvl::localtasks
