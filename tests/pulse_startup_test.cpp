// The runner's start-up builds the assistant's pulse when its journal and
// home are there, and leaves it out with QUORVEL_PULSE off.
#include <signal.h>

#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

std::string startAndReadLog(const std::string& home, std::vector<std::string> env) {
  env.push_back("WORKSPACES_DIR=" + home + "/ws");
  e2e::RunnerProcess runner(
      e2e::RunnerOptions{.home = home, .token = "pulse-token", .env = std::move(env), .pipe_stderr = true});
  EXPECT_TRUE(runner.WaitHealthy());
  (void)runner.child().Signal(SIGTERM);
  return runner.DrainStderr();
}

TEST(PulseStartup, LogsItsSettingsAndStaysOutWhenOff) {
  testutil::TempDir home("pulse-e2e");
  const std::string on = startAndReadLog(home.path(), {"QUORVEL_PULSE_INTERVAL=7m", "QUORVEL_PULSE_DAILY=5"});
  EXPECT_NE(on.find("pulse: on (every 7m0s, ceiling 5 calls a day, quiet 23:00 to 07:00)"), std::string::npos) << on;

  const std::string off = startAndReadLog(home.path(), {"QUORVEL_PULSE=off"});
  EXPECT_EQ(off.find("pulse: on"), std::string::npos) << off;
}

}  // namespace
}  // namespace qvl
