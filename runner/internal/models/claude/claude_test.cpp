#include "runner/internal/models/claude/claude.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <limits>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claude {
namespace {

// The fuzz entry reports a mismatch between streamed text and reply text by aborting the process,
// not through a gtest assertion, so a bad corpus input shows up as a crash.
TEST(ClaudeReader, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

using base::Json;
using message::Message;

class ClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QVL_CLAUDE_BIN", base::BuiltPath("QVL_FAKE_CLAUDE"));
    env_.Set("FAKE_CLAUDE_RECORD", rec_.path());
    // Planted so that the turn test can check it does not reach the child's environment.
    env_.Set("TERMINAL_TOKEN", "runner-secret");
  }
  // The factory hands out the base Model, but the tests need BindTools, ModelMark and ResumeFrom,
  // so ownership is released and taken up again under the concrete type.
  std::unique_ptr<ClaudeModel> Road(const std::string& model = "default") {
    auto m = NewClaudeModel(model);
    EXPECT_TRUE(m) << m.error().Message();
    auto* raw = dynamic_cast<ClaudeModel*>(m->release());
    return std::unique_ptr<ClaudeModel>(raw);
  }
  // A file that is absent fails the test here; one that does not parse only yields a default
  // value, which the caller's own comparison has to catch.
  Json Recorded(const std::string& name) {
    auto data = base::ReadFile(rec_.sub(name));
    EXPECT_TRUE(data) << name;
    auto v = data ? base::Unmarshal(*data) : Result<Json>(Json());
    return v ? *v : Json();
  }
  std::string RecordedText(const std::string& name) {
    auto data = base::ReadFile(rec_.sub(name));
    return data ? *data : "";
  }
  std::vector<std::string> Args() {
    std::vector<std::string> out;
    Json args = Recorded("args.json");
    for (const auto& a : args.as_array()) out.push_back(a.as_string());
    return out;
  }
  // Gives the argument after the first occurrence of the flag. The loop stops one short of the
  // end, so a flag in last place, with no value behind it, counts as absent.
  static std::string After(const std::vector<std::string>& args, const std::string& flag) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return "<none>";
  }

  // Members are destroyed in reverse order, so env_ goes before the folders its variables point
  // into.
  testutil::TempDir rec_{"fake-claude-"};
  testutil::TempDir root_{"claude-root-"};
  testutil::ScopedEnv env_;
};

TEST_F(ClaudeTest, NotInstalledIsANoSourceRefusal) {
  // With the variable unset the lookup falls back to "claude" on PATH, and PATH is narrowed to an
  // empty folder so that a real installation on the machine cannot be found.
  env_.Set("QVL_CLAUDE_BIN", std::nullopt);
  env_.Set("PATH", root_.path());
  auto m = NewClaudeModel("default");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), message::ErrNobodyPays));
  EXPECT_TRUE(m.error().Message().starts_with(
      "Claude Code is not installed on this machine, so there is no subscription to think with: install it ("));
}

TEST_F(ClaudeTest, AModelNameThatLooksLikeAnOptionIsRefused) {
  auto m = NewClaudeModel("--dangerously-skip-permissions");
  ASSERT_FALSE(m);
  EXPECT_FALSE(Is(m.error(), message::ErrNobodyPays));
}

TEST_F(ClaudeTest, ATurnStreamsTextAndResumesNextTime) {
  env_.Set("FAKE_CLAUDE_MODE", "text");
  auto road = Road("opus");
  road->BindTools(root_.path(), {}, nullptr);
  // Each part takes its own way to the child: the system text goes into --system-prompt, the last
  // user text becomes the prompt, and the two messages between are carried as a transcript because
  // the road has not started yet.
  std::vector<Message> convo = {Message::Text("system", "be brief"), Message::Text("user", "earlier"),
                                Message::Text("assistant", "answer"), Message::Text("user", "now this")};
  std::string streamed;
  auto got = road->Stream(Context::Background(), convo, {}, [&](const message::Delta& d) {
    streamed += d.Text;
    return Ok();
  });
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.reply.Text, "Hello from the fake.\n");
  EXPECT_EQ(streamed, got.reply.Text);
  EXPECT_EQ(got.reply.Model, "claude-fake-4");
  EXPECT_EQ(got.reply.Provider, "anthropic");
  EXPECT_EQ(got.reply.Stop, "stop");
  // Input counts cached tokens too: 10 fresh + 100 read from cache + 20 written to cache = 130.
  EXPECT_EQ(got.reply.InputTokens, 130);
  EXPECT_EQ(got.reply.OutputTokens, 5);
  EXPECT_EQ(got.reply.CacheReadTokens, 100);
  EXPECT_EQ(got.reply.CacheCreationTokens, 20);
  EXPECT_TRUE(got.reply.Calls.empty());

  auto args = Args();
  std::string session = After(args, "--session-id");
  EXPECT_TRUE(base::Regex::MustCompile("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").Match(session))
      << session;
  EXPECT_EQ(After(args, "--model"), "opus");
  EXPECT_EQ(After(args, "--tools"), "");
  EXPECT_EQ(After(args, "--allowedTools"), "mcp__qvl");
  EXPECT_TRUE(After(args, "--system-prompt").starts_with("be brief\n\nOn this road your tools are served over MCP"));
  EXPECT_EQ(RecordedText("stdin.txt"),
            "This conversation began before you joined it. What was said so far:\n\nuser: earlier\n\nassistant: "
            "answer\n\nThe person now says:\n\nnow this");
  EXPECT_EQ(road->ModelMark(), session);

  // The environment: the tool timeouts set, the runner's token stripped.
  Json env = Recorded("env.json");
  EXPECT_EQ(env["MCP_TOOL_TIMEOUT"], Json("86400000"));
  EXPECT_EQ(env["MCP_TIMEOUT"], Json("30000"));
  EXPECT_EQ(env["TERMINAL_TOKEN"], Json(""));

  // The bridge's address, token and all, is only in a private file that is
  // gone after the turn.
  std::string config_path = After(args, "--mcp-config");
  Json config = Recorded("config.json");
  std::string url = config["mcpServers"]["qvl"]["url"].as_string();
  ASSERT_FALSE(url.empty());
  // Looks for the URL's tail in every argument. Starting the search five characters before the end
  // passes over a slash within the last four, so "host/token/abc" gives "/token/abc" and not just
  // "/abc".
  for (const auto& a : args) EXPECT_EQ(a.find(url.substr(url.rfind('/', url.size() - 5))), std::string::npos) << a;
  EXPECT_FALSE(base::Exists(config_path));

  // The road is started now, so the second turn resumes the same session and sends only the newest
  // user text, although the whole conversation is passed in again.
  convo.push_back(Message::Text("assistant", got.reply.Text));
  convo.push_back(Message::Text("user", "and then"));
  auto again = road->Stream(Context::Background(), convo, {}, nullptr);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(After(Args(), "--resume"), session);
  EXPECT_EQ(After(Args(), "--session-id"), "<none>");
  EXPECT_EQ(RecordedText("stdin.txt"), "and then");
  EXPECT_EQ(again.reply.Text, "Hello from the fake.");  // no delta callback: no closing line break

  road->ResumeFrom("");
  EXPECT_EQ(road->ModelMark(), "");
}

TEST_F(ClaudeTest, DefaultModelPassesNoModelFlag) {
  env_.Set("FAKE_CLAUDE_MODE", "quiet");
  for (const char* name : {"", "default"}) {
    auto road = Road(name);
    road->BindTools(root_.path(), {}, nullptr);
    auto got = road->Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
    ASSERT_FALSE(got.error) << got.error->Message();  // exit 0 without a result line still succeeds
    EXPECT_EQ(got.reply.Stop, "");
    EXPECT_EQ(After(Args(), "--model"), "<none>");
    EXPECT_NE(road->ModelMark(), "");
  }
}

TEST_F(ClaudeTest, LentToolsAreListedAndCalledThroughTheBridge) {
  env_.Set("FAKE_CLAUDE_MODE", "tools");
  auto road = Road();
  std::vector<message::ToolCall> calls;
  road->BindTools(root_.path(), {{"read_file", "reads a file", Json{{"type", "object"}}}},
                  [&](const Context&, const message::ToolCall& call) {
                    calls.push_back(call);
                    return message::Part::ResultPart(call.ID, call.Name, "# Readme");
                  });
  std::vector<std::string> deltas;
  auto got = road->Stream(Context::Background(), {Message::Text("user", "read it")}, {}, [&](const message::Delta& d) {
    deltas.push_back(d.Text);
    return Ok();
  });
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "bridge-1");
  EXPECT_EQ(calls[0].Name, "read_file");
  EXPECT_EQ(calls[0].Args, R"({"path":"README.md"})");
  EXPECT_EQ(got.reply.Text, "Let me look.\nIt says: # Readme");
  // The line break between the text before the tool and the text after it arrives as a delta of
  // its own.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Let me look.", "\n", "It says: # Readme"}));
  EXPECT_EQ(Recorded("list.json")["result"]["tools"][0]["name"], Json("read_file"));
  EXPECT_TRUE(got.reply.Calls.empty());
}

TEST_F(ClaudeTest, FailuresSayWhatToDo) {
  struct Case {
    const char* mode;
    // Despite its name this is the whole message, compared for equality. The limit text is written
    // to stderr with a leading line break and indent, so the match also shows that it gets
    // trimmed.
    const char* prefix;
    bool no_source;
  } cases[] = {
      {"login", "Claude Code on this machine is not signed in: run `claude` once and log in, or pick another road with "
                "--model (Invalid API key · Please run /login)",
       true},
      {"limit", "the Claude subscription cannot take this turn right now: Claude AI usage limit reached|1767225600",
       true},
  };
  for (const auto& c : cases) {
    env_.Set("FAKE_CLAUDE_MODE", c.mode);
    auto road = Road();
    road->BindTools(root_.path(), {}, nullptr);
    auto got = road->Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
    ASSERT_TRUE(got.error) << c.mode;
    EXPECT_EQ(got.error->Message(), c.prefix);
    EXPECT_EQ(Is(*got.error, message::ErrNobodyPays), c.no_source);
    EXPECT_EQ(road->ModelMark(), "") << "a failed first turn leaves the road unstarted";
  }
}

TEST_F(ClaudeTest, WhatClaudeCodeLeavesRunningEndsWithTheTurn) {
  // A stand-in that leaves a program running in the background (as a hook
  // or a tool server might) and answers; the turn's end takes it along.
  const std::string pid_file = rec_.sub("bg.pid");
  // The background sleep has all its streams redirected, so it holds none of the turn's pipes
  // open. Its 60 seconds outlast the 10-second poll below, so it cannot pass the test by finishing
  // on its own.
  env_.Set("QVL_CLAUDE_BIN",
           testutil::WriteScript(rec_.sub("claude"),
                                 "cat >/dev/null\n"
                                 "sleep 60 </dev/null >/dev/null 2>&1 &\n"
                                 "echo $! > '" + pid_file + "'\n"
                                 "echo '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"ok\"}'\n"));
  auto road = Road();
  road->BindTools(root_.path(), {}, nullptr);
  auto got = road->Stream(Context::Background(), {Message::Text("user", "hi")}, {}, nullptr);
  ASSERT_FALSE(got.error) << got.error->Message();
  auto text = base::ReadFile(pid_file);
  ASSERT_TRUE(text);
  const pid_t bg = static_cast<pid_t>(std::atoi(text->c_str()));
  // atoi gives 0 for text without a number, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(bg, 0);
  // The end was sent before the turn returned; the kernel's pidfd says
  // when it has happened. The bound only keeps a failure from hanging.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, bg, 0));
  // ESRCH means the process is already gone and reaped, which is the wanted outcome.
  if (fd < 0) {
    EXPECT_EQ(errno, ESRCH);
    return;
  }
  struct pollfd p {.fd = fd, .events = POLLIN, .revents = 0};
  // A pidfd becomes readable when its process terminates. A result of 0 means the bound ran out,
  // and the leftover is then killed so that it does not outlive the test.
  const int ready = ::poll(&p, 1, 10000);
  if (ready != 1) ::kill(bg, SIGKILL);
  ::close(fd);
  EXPECT_EQ(ready, 1) << "the background program outlived the turn";
}

TEST(ClaudeRefusal, Kinds) {
  auto stop = ClaudeRefusal("segfault in renderer");
  EXPECT_EQ(stop.Message(), "Claude Code stopped: segfault in renderer");
  EXPECT_FALSE(Is(stop, message::ErrNobodyPays));
  EXPECT_TRUE(Is(ClaudeRefusal("Authentication failed"), message::ErrNobodyPays));
  EXPECT_TRUE(Is(ClaudeRefusal("API overloaded"), message::ErrNobodyPays));
  std::string long_text(400, 'z');
  // The ellipsis comes on top of the 300 characters kept.
  EXPECT_EQ(ClaudeRefusal(long_text).Message(), "Claude Code stopped: " + std::string(300, 'z') + "…");
}

// The three input counts are summed with saturation: 5 + 7 + 11 gives 23, while the largest int64
// plus 1 stays at the largest and the smallest plus -1 stays at the smallest. Plain signed
// addition would overflow there, which is undefined behaviour.
TEST(ClaudeReader, TokenCountsPastInt64StopAtTheLimit) {
  struct Case {
    std::string usage;
    int64_t input;
  };
  const Case cases[] = {
      {R"({"input_tokens":5,"cache_read_input_tokens":7,"cache_creation_input_tokens":11})", 23},
      {R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":1})", std::numeric_limits<int64_t>::max()},
      {R"({"input_tokens":1e300,"cache_creation_input_tokens":1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"input_tokens":-9223372036854775808,"cache_read_input_tokens":-1})", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    ClaudeReader reader(nullptr, nullptr);
    ASSERT_TRUE(reader.Line(R"({"type":"result","is_error":false,"usage":)" + c.usage + "}")) << c.usage;
    EXPECT_EQ(reader.reply().InputTokens, c.input) << c.usage;
  }
}

TEST(ClaudeReader, AnAnswerPastTheBoundEndsTheTurn) {
  const std::string piece(size_t{1} << 20, 'a');
  const std::string line =
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" + piece +
      R"("}}})";
  ClaudeReader reader(nullptr, nullptr);
  Result<> read = Ok();
  size_t sent = 0;
  // Each line carries 1 MiB, so 64 of them fill the bound exactly and are accepted. The "<=" lets
  // a 65th go out, which must be refused; if it were taken, the loop would still end.
  while (read && sent <= (size_t{64} << 20)) {
    read = reader.Line(line);
    sent += piece.size();
  }
  ASSERT_FALSE(read) << "an answer of " << sent << " bytes was taken whole";
  EXPECT_EQ(read.error().Message(), "reading Claude Code's output: the answer is longer than 64 MiB");
  EXPECT_TRUE(Is(read.error(), ErrTooLarge));
  // The refused piece is left out entirely, so the reply stays at exactly 64 MiB.
  EXPECT_EQ(reader.reply().Text.size(), size_t{64} << 20);
}

TEST(ClaudePrompt, CarriesAConversationOver) {
  EXPECT_EQ(ClaudePrompt({Message::Text("user", "  hi  ")}, false), "hi");
  EXPECT_EQ(ClaudePrompt({Message::Text("assistant", "x")}, false), "");
  // The newest user message is blank, so the prompt falls back to the one before it; on a started
  // road it goes out without a transcript.
  std::vector<Message> tail = {Message::Text("user", "q"), Message::Text("user", " ")};
  EXPECT_EQ(ClaudePrompt(tail, true), "q");
}

TEST(NewUUID, IsVersionFourAndUnique) {
  auto a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  // Groups of 8 and 4 digits with their hyphens put the version digit at index 14; the next group
  // starts at 19, where the variant digit must be 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace qvl::claude
