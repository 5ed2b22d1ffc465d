#include "runner/internal/usage/agentlog/audit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::agentlog {
namespace {

std::string put(testutil::TempDir& dir, const std::string& rel, std::string_view text) {
  std::string path = dir.sub(rel);
  EXPECT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
  return path;
}

std::string claudeUser(std::string_view content_json, std::string_view at = "2026-12-01T10:00:00Z") {
  return R"({"type":"user","timestamp":")" + std::string(at) + R"(","message":{"content":)" + std::string(content_json) + "}}\n";
}
std::string claudeAgent(std::string_view content_json, std::string_view at = "2026-12-01T10:00:05.5Z") {
  return R"({"type":"assistant","timestamp":")" + std::string(at) + R"(","message":{"content":)" + std::string(content_json) + "}}\n";
}

TEST(Audit, ClaudeStates) {
  testutil::TempDir dir;
  struct Case {
    std::string name, text, state, last_role, asked, said;
    int64_t open, turns;
  };
  const std::string ask = claudeUser(R"("fix   the\nbuild")");
  const std::string said = claudeAgent(R"([{"type":"text","text":"done"}])");
  const std::string call = claudeAgent(R"([{"type":"text","text":"running"},{"type":"tool_use","id":"t1","name":"Bash"}])");
  const std::string result = claudeUser(R"([{"type":"tool_result","tool_use_id":"t1"}])");
  const std::vector<Case> cases = {
      {"interrupted", ask + call, "interrupted", "agent", "fix the build", "running", 1, 2},
      {"answered", ask + call + result + said, "finished", "agent", "fix the build", "done", 0, 4},
      {"waiting", said + ask, "waiting", "human", "fix the build", "done", 0, 2},
      {"service only", claudeUser(R"("<system-reminder>be brief</system-reminder>")") +
                           claudeUser(R"([{"type":"text","text":"  <command-name>/clear</command-name>"}])") +
                           claudeAgent(R"("plain string")"),
       "empty", "", "", "", 0, 3},
      {"plain assistant string", ask + claudeAgent(R"("ignored")"), "waiting", "human", "fix the build", "", 0, 2},
      {"late marker is the ask", claudeUser("\"" + std::string(210, 'x') + "<system-reminder>\""), "waiting", "human",
       std::string(210, 'x') + "<system-reminder>", "", 0, 1},
      {"junk lines", "not json\n{\"type\":\"summary\"}\n{\"type\":5}\n" + said, "finished", "agent", "", "done", 0, 1},
  };
  for (const auto& c : cases) {
    auto path = put(dir, c.name + ".jsonl", c.text);
    auto got = Audit("claude", path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->State, c.state) << c.name;
    EXPECT_EQ(got->LastRole, c.last_role) << c.name;
    EXPECT_EQ(got->Asked, c.asked) << c.name;
    EXPECT_EQ(got->Said, c.said) << c.name;
    EXPECT_EQ(got->Open, c.open) << c.name;
    EXPECT_EQ(got->Turns, c.turns) << c.name;
  }
}

TEST(Audit, LastTimeAndOtherAgents) {
  testutil::TempDir dir;
  auto path = put(dir, "t.jsonl", claudeUser(R"("hi")") + claudeAgent(R"([{"type":"text","text":"yo"}])") +
                                      R"({"type":"system","timestamp":"bad"})" "\n");
  auto got = Audit("claude", path);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::FormatRFC3339Nano(got->Last), "2026-12-01T10:00:05.5Z");
  auto other = Audit("aider", "/nonexistent/file");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->State, "empty");
  EXPECT_FALSE(Audit("claude", dir.sub("missing.jsonl")));
}

TEST(Audit, CodexTurns) {
  testutil::TempDir dir;
  const std::string text =
      R"({"timestamp":"2026-12-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"<environment_context>cwd</environment_context>"}]}})" "\n"
      R"({"timestamp":"2026-12-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"ship"},{"text":" it "}]}})" "\n"
      R"({"timestamp":"2026-12-01T10:00:02Z","type":"response_item","payload":{"type":"function_call","call_id":"c1","name":"shell"}})" "\n"
      R"({"timestamp":"2026-12-01T10:00:03Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c1"}})" "\n"
      R"({"timestamp":"2026-12-01T10:00:04Z","type":"event_msg","payload":{"type":"agent_message","message":"shipped"}})" "\n"
      R"({"timestamp":"2026-12-01T10:00:05Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"shipped"}]}})" "\n"
      R"({"timestamp":"2026-12-01T10:00:06Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"  "}]}})" "\n";
  auto got = Audit("codex", put(dir, "rollout.jsonl", text));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, "finished");
  EXPECT_EQ(got->Asked, "ship it");
  EXPECT_EQ(got->Said, "shipped");
  // The service text and both answers count; the blank message does not.
  EXPECT_EQ(got->Turns, 5);
  EXPECT_EQ(got->Open, 0);
  EXPECT_EQ(base::FormatRFC3339(got->Last), "2026-12-01T10:00:06Z");
}

TEST(Audit, LongLinesEndTheScan) {
  testutil::TempDir dir;
  std::string big = claudeUser("\"" + std::string(kLineMax, 'a') + "\"");
  auto got = Audit("claude", put(dir, "big.jsonl", claudeUser(R"("hi")") + big));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("longer than"), std::string::npos) << got.error().Message();
  // A line longer than the first buffer but inside the bound is read whole.
  std::string wide = claudeUser("\"" + std::string(kLineStart * 3, 'b') + "\"");
  auto ok = Audit("claude", put(dir, "wide.jsonl", wide));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->State, "waiting");
  EXPECT_EQ(ok->Asked, std::string(240, 'b') + "…");
}

TEST(Audit, RefusesLinksAndFifos) {
  testutil::TempDir dir;
  auto real = put(dir, "real.jsonl", claudeUser(R"("hi")"));
  ASSERT_EQ(::symlink(real.c_str(), dir.sub("link.jsonl").c_str()), 0);
  EXPECT_FALSE(Audit("claude", dir.sub("link.jsonl")));
  ASSERT_EQ(::mkfifo(dir.sub("fifo.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(Audit("claude", dir.sub("fifo.jsonl")));
}

TEST(Say, OneLineAndCut) {
  EXPECT_EQ(Say("  a\n\n b\t c  "), "a b c");
  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "я";
  std::string want;
  for (int i = 0; i < 240; ++i) want += "я";
  EXPECT_EQ(Say(cyr), want + "…");
  // A token that runs past the 240 code points kept shows none of its head.
  const std::string cut = Say(std::string(230, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123 more");
  EXPECT_EQ(cut.find("ghp_"), std::string::npos) << cut;
  EXPECT_TRUE(cut.starts_with(std::string(230, 'x') + " ")) << cut;
}

TEST(ConversationPath, FindsOnlyOneSafeMatch) {
  testutil::TempDir dir;
  const std::string home = dir.path();
  const std::string id = "0b7c2a9e-1d44";
  auto codex = put(dir, ".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl", "{}\n");
  EXPECT_EQ(ConversationPath(home, "codex", "", id), codex);
  put(dir, ".codex/sessions/2026/12/02/rollout-2026-12-02T10-00-00-" + id + ".jsonl", "{}\n");
  EXPECT_EQ(ConversationPath(home, "codex", "", id), "");

  auto claude = put(dir, ".claude/projects/-work-my-app-v1/" + id + ".jsonl", "{}\n");
  EXPECT_EQ(ConversationPath(home, "claude", "/work/my_app.v1", id), claude);
  EXPECT_EQ(ConversationPath(home, "claude", "", id), "");
  EXPECT_EQ(ConversationPath(home, "claude", "/work/other", id), "");
  EXPECT_EQ(ConversationPath("", "claude", "/work/my_app.v1", id), "");
  for (std::string_view bad : {"", "../x", "a/b", "*", "x?"}) {
    EXPECT_EQ(ConversationPath(home, "codex", "", bad), "") << bad;
    EXPECT_EQ(ConversationPath(home, "claude", "/work/my_app.v1", bad), "") << bad;
  }
  EXPECT_EQ(ConversationPath(home, "aider", "/work/my_app.v1", id), "");
}

}  // namespace
}  // namespace qvl::agentlog
