/*
 * Checks the tool rules, the extraction of calls from transcript lines and the scan of a whole
 * transcript against exact expected results. The rule tests run tables of cases and compare the
 * effects as one flat string, so that order, kind and sureness are checked at once. The scan tests
 * write small transcripts to a temporary directory and read them back through `Effects`, where
 * turn numbers, times and counts come in as well. The last test hands a stored corpus to the fuzz
 * entry point, which is linked in from its own source file.
 */
#include "runner/internal/usage/agentlog/effects.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared by hand with C linkage, so the name and parameters must stay the same as in the fuzz
// target's definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::agentlog {
namespace {

// `!` marks a sure effect and `?` an unsure one. Turn and At are left out, so a test that cares
// about them checks them apart; no effects give the empty string.
std::string listed(const std::vector<Effect>& effects) {
  std::string out;
  for (const auto& e : effects) out += e.Kind + (e.Sure ? "!" : "?") + " " + e.Tool + " " + e.What + ";";
  return out;
}

TEST(Classify, ToolRules) {
  struct Case {
    std::string tool, command, input, want;
  };
  // `terminal_send` holds both a message verb and a machine word, and the machine word wins. `git
  // push` is given to two tools: the MCP tool is still judged by its name, the unknown
  // `Frobnicate` by the command.
  const std::vector<Case> cases = {
      {"mcp__forge__create_issue", "", "{}", "remote-write! mcp__forge__create_issue create_issue;"},
      {"mcp__box__terminal_send", "", "{}", "machine! mcp__box__terminal_send terminal_send;"},
      {"mcp__chat__post-Message", "", "{}", "message! mcp__chat__post-Message post-Message;"},
      {"mcp__box__get_status", "", "{}", ""},
      {"mcp__box__frobnicate", "", "{}", "tool? mcp__box__frobnicate frobnicate: effect unknown;"},
      {"mcp__box__run", "git push", "{}", "remote-write! mcp__box__run run;"},
      {"Task", "", "{}", "delegated? Task a subagent did the work: its calls are in its own log;"},
      {"Edit", "", "{}", ""},
      {"Frobnicate", "", "{}", "tool? Frobnicate Frobnicate: effect unknown;"},
      {"Frobnicate", "git push", "{}", "push! Frobnicate git push;"},
      {"Bash", "", "{}", ""},
      {"Artifact", "", "{}", "publish! Artifact artifact publish;"},
      {"Artifact", "", R"({"action":"unpin"})", "publish! Artifact artifact unpin;"},
      {"Artifact", "", R"({"action":"view"})", ""},
      {"CronCreate", "", "{}", "remote-write! CronCreate CronCreate;"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(Classify(c.tool, c.command, c.input)), c.want) << c.tool << " " << c.command;
}

TEST(ShellText, CommandShapes) {
  // `["bash","x"]` is too short to hold a flag and a script, so its parts are joined as for a
  // plain command.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cmd":"git push","command":"ls"})", "git push"},
      {R"({"command":"ls -la"})", "ls -la"},
      {R"({"command":["bash","-lc","git push && ls"]})", "git push && ls"},
      {R"({"command":["/bin/zsh","-c","x"]})", "x"},
      {R"({"command":["git","push","origin"]})", "git push origin"},
      {R"({"command":["bash","x"]})", "bash x"},
      {R"({"command":[]})", ""},
      {R"({"command":5})", ""},
      {R"(not json)", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(ShellText(raw), want) << raw;
}

TEST(Calls, CodexArgumentsAndShellCalls) {
  auto fn = CodexCalls(R"({"payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"npm publish\"]}"}})");
  ASSERT_EQ(fn.size(), 1u);
  EXPECT_EQ(fn[0].Tool, "shell");
  EXPECT_EQ(fn[0].Command, "npm publish");
  // Arguments encoded twice are read through both strings.
  auto twice = CodexCalls(R"({"payload":{"type":"custom_tool_call","input":"\"{\\\"cmd\\\":\\\"ssh box\\\"}\""}})");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].Tool, "custom_tool_call");
  EXPECT_EQ(twice[0].Command, "ssh box");
  auto local = CodexCalls(R"({"payload":{"type":"local_shell_call","action":{"command":["bash","-c","git push"]}}})");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].Tool, "local_shell");
  EXPECT_EQ(local[0].Command, "git push");
  EXPECT_TRUE(CodexCalls(R"({"payload":{"type":"message"}})").empty());

  auto claude = ClaudeCalls(R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":"Bash","input":{"command":"git push"}},{"type":"tool_use","name":"","input":{}}]}})");
  // Only the Bash block counts: the text block is no tool call, and the last block has an empty
  // name.
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].Tool, "Bash");
  EXPECT_EQ(claude[0].Command, "git push");
  EXPECT_TRUE(ClaudeCalls(R"({"type":"user","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"git push"}}]}})").empty());
}

TEST(Effects, ScansAClaudeConversation) {
  testutil::TempDir dir;
  const std::string path = dir.sub("c.jsonl");
  const std::string text =
      R"({"type":"user","timestamp":"2026-12-01T10:00:00Z","message":{"content":"ship it"}})" "\n"
      R"({"type":"assistant","timestamp":"2026-12-01T10:00:01Z","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{"command":"npm test && git push && make"}}]}})" "\n"
      R"({"type":"user","timestamp":"2026-12-01T10:00:02Z","message":{"content":[{"type":"tool_result","tool_use_id":"a"}]}})" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b","name":"Task","input":{}},{"type":"tool_use","id":"c","name":"Read","input":{"file_path":"x"}}]}})" "\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  auto scan = Effects("claude", path);
  ASSERT_FALSE(scan.Err) << scan.Err->Message();
  // All four lines count as turns, the tool result's too. The two unsure effects are `make` and
  // the `Task` call; `npm test` and `Read` have none.
  EXPECT_EQ(scan.Turns, 4);
  EXPECT_EQ(scan.Known, 1);
  EXPECT_EQ(scan.Unknown, 2);
  ASSERT_EQ(scan.List.size(), 3u);
  EXPECT_EQ(listed(scan.List), "push! Bash git push;shell? Bash make;delegated? Task a subagent did the work: its calls are in its own log;");
  EXPECT_EQ(scan.List[0].Turn, 2);
  EXPECT_EQ(base::FormatRFC3339(scan.List[0].At), "2026-12-01T10:00:01Z");
  EXPECT_EQ(scan.List[2].Turn, 4);
  // The fourth line has no timestamp, so its effect keeps the zero time, which the JSON below
  // writes as year 1.
  EXPECT_TRUE(scan.List[2].At.IsZero());
  EXPECT_EQ(base::Marshal(ToJson(scan.List[2])),
            R"({"turn":4,"at":"0001-01-01T00:00:00Z","kind":"delegated","sure":false,"tool":"Task","what":"a subagent did the work: its calls are in its own log"})");
}

TEST(Effects, KeepsWhatWasGatheredBeforeAnError) {
  testutil::TempDir dir;
  const std::string path = dir.sub("x.jsonl");
  std::string text =
      R"({"timestamp":"2026-12-01T10:00:00Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"git push\"}"}})" "\n";
  // 8 times 1,048,576 characters and the `y` make a line of 8,388,609 bytes. The scan must fail on
  // it and still keep the turn and the push of the line before.
  text += std::string(size_t{8} << 20, 'x') + "y\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  auto scan = Effects("codex", path);
  ASSERT_TRUE(scan.Err);
  EXPECT_EQ(scan.Turns, 1);
  EXPECT_EQ(listed(scan.List), "push! exec_command git push;");

  auto missing = Effects("codex", dir.sub("none.jsonl"));
  EXPECT_TRUE(missing.Err);
  // An unknown agent returns before the file is opened, so the overlong line in it causes no
  // error.
  auto other = Effects("aider", path);
  EXPECT_FALSE(other.Err);
  EXPECT_TRUE(other.List.empty());
}

TEST(Effects, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::agentlog
