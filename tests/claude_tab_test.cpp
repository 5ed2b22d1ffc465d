// A Claude Code tab opened by the built runner. The runner gives the probes
// of the qvl beside it 3 s; a sanitised build of qvl under a loaded machine
// can take longer to start, so this test runs alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;

constexpr std::string_view kToken = "claude-tab-token";

// A Claude Code tab opened by the built runner: the built qvl beside the
// runner answers both probes, so the tab's command line carries the status
// line and, for a grantee, the slice gate, and the tab's environment names
// the grantee.
TEST(ClaudeTab, TheBuiltQvlServesTheStatusLineAndAGranteesGate) {
  testutil::TempDir home("claude-tab");
  const std::string app = home.sub("ws/app");
  ASSERT_TRUE(base::MkdirAll(app, 0755));
  Git(app, {"init", "-q", "-b", "main"});
  const std::string record = home.sub("tab.log");
  // Only the tab's run, on its terminal, is recorded; the runner's probes
  // of the program have no terminal.
  const std::string claude = home.sub("claude");
  ASSERT_TRUE(base::WriteFileAtomic(claude,
                                    "#!/bin/sh\n[ -t 0 ] || exit 0\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                                    "printf 'GRANTEE=%s\\n' \"$QVL_GRANTEE\"; } > '" + record + ".part'\n"
                                    "mv '" + record + ".part' '" + record + "'\nexec sleep 30\n",
                                    0755));
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"WORKSPACES_DIR=" + home.sub("ws"), "CLAUDE_BIN=" + claude, "RUNNER_SELF_SWAP=off",
                                "QVL_WIPGUARD=0"}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto opened = Call(runner, kToken, "POST", "/workspaces/app/terms", R"({"cmd":"claude","grantee":"agent:night"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  std::string args;
  for (int i = 0; i < 600 && args.empty(); ++i) {
    args = base::ReadFile(record).value_or("");
    if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(args.empty()) << "the tab's claude never started";
  const auto lines = base::Split(base::TrimSuffix(args, "\n"), "\n");
  auto at = std::find(lines.begin(), lines.end(), "--settings");
  ASSERT_NE(at, lines.end()) << args;
  ASSERT_NE(at + 1, lines.end());
  auto settings = base::Unmarshal(*(at + 1));
  ASSERT_TRUE(settings) << *(at + 1);
  auto qvl = base::EvalSymlinks(base::BuiltPath("QVL_BIN_DIR") + "/qvl");
  ASSERT_TRUE(qvl);
  const std::string quoted = "'" + *qvl + "'";
  EXPECT_EQ((*settings)["statusLine"]["command"], Json(quoted + " claude statusline")) << *(at + 1);
  EXPECT_EQ((*settings)["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"], Json(quoted + " claude slice-gate"))
      << *(at + 1);
  EXPECT_EQ(lines.back(), "GRANTEE=agent:night");
  const Json term = e2e::BodyJson(opened);
  EXPECT_EQ(Call(runner, kToken, "DELETE", "/workspaces/app/terms/" + term["sid"].as_string()).status, 200);
}

}  // namespace
}  // namespace qvl::e2e
