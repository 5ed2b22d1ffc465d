#include "runner/internal/mcp/mcptools/mode_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::testing::Call;
using mcplocal::testing::FakeRunner;

TEST(ModeTools, AnswerTheRunnersWordsAndEveryFailureAsTheDoorDown) {
  FakeRunner runner;
  auto tools = ModeTools(runner.Client());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "mode_status");
  EXPECT_EQ(tools[1].Name, "mode_install");
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(tools[1].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false})");

  runner.Answer("GET /claude/mode", 200,
                R"({"next":"run qvl claude install","isInstalled":false,"claudeVersion":"2.2.0","minVersion":"2.1.287"})");
  auto status = Call(tools[0], "{}");
  EXPECT_FALSE(status.IsError) << "an answer, whatever isInstalled says";
  EXPECT_EQ(status.Text,
            R"({"claudeVersion":"2.2.0","isInstalled":false,"minVersion":"2.1.287","next":"run qvl claude install"})");

  struct Case {
    std::string reply, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"said":["installed Quorvel mode 0.4.1",7,"open sessions: /reload-plugins"]})",
            "installed Quorvel mode 0.4.1\nopen sessions: /reload-plugins"},
           {R"({"said":[],"ok":true})", R"({"ok":true,"said":[]})"},
           {R"({"said":"done"})", R"({"said":"done"})"},
       }) {
    runner.Answer("POST /claude/mode", 200, c.reply);
    auto a = Call(tools[1], "{}");
    EXPECT_FALSE(a.IsError);
    EXPECT_EQ(a.Text, c.want) << c.reply;
  }
  EXPECT_EQ(runner.Requests().back().body, "{}");

  runner.Answer("POST /claude/mode", 412,
                R"({"error":"mode_install","message":"Claude Code is not on this machine: install it first"})");
  auto refused = Call(tools[1], "{}");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Text, "cannot reach the Quorvel runner at " + runner.Base() +
                              ": Claude Code is not on this machine: install it first — the mod installs on the "
                              "machine, so Quorvel has to be running there");

  auto down = ModeTools(mcplocal::runnerClient{.base = "http://127.0.0.1:1"});
  auto d = Call(down[0], "{}");
  EXPECT_TRUE(d.IsError);
  EXPECT_EQ(d.Text,
            "cannot reach the Quorvel runner at http://127.0.0.1:1: the Quorvel runner is not answering at "
            "http://127.0.0.1:1 (start it, then try again) — the mod installs on the machine, so Quorvel has to be "
            "running there");
}

}  // namespace
}  // namespace qvl::mcptools
