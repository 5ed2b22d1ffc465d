// The built `qvl desk` against the built runner: the runner's answer about
// desks reaches the person, and the control switch is a file of this
// machine that works with the runner's answer or without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Runs the desk verbs as a person would and compares exit code and text with what the runner
// itself says. The first test starts a runner on a private home and asks it directly over HTTP,
// then expects the command to agree with that answer. The control switch is checked through the
// file it leaves in the same home. The second test has no runner at all and expects a message that
// says how to start one.
TEST(DeskCli, TalksToTheLocalRunner) {
  testutil::TempDir home("qvl-desk-e2e-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = "desk-token"});
  ASSERT_TRUE(runner.WaitHealthy());
  auto qvl = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "desk");
    return e2e::RunOrFail(e2e::QvlCommand(home.path(), "", std::move(words),
                                          {"QUORVEL_RUNNER_URL=" + runner.Base(), "TERMINAL_TOKEN=desk-token"}));
  };
  // The command shows the runner's own answer about desks, whatever this
  // build of the runner says.
  auto direct = e2e::Call(runner, "desk-token", "GET", "/screen/control/desks");
  auto doc = base::Unmarshal(direct.body);
  ASSERT_TRUE(doc && doc->is_object()) << direct.status << " " << direct.body;
  auto r = qvl({});
  // Which answer comes back depends on the machine, so the expected text is chosen from the direct
  // call: an error status must be repeated with its message, a missing or false supported flag
  // gives the plain sentence with exit code 0, and otherwise some output is enough.
  if (direct.status >= 400) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "qvl desk: the runner at " + runner.Base() + " answered " + direct.status_text +
                         " for /screen/control/desks: " + doc->value("message", std::string()) + "\n");
  } else if (!doc->value("supported", false)) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "this machine does not hold desks: they need Linux with docker\n");
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
  }
  r = qvl({"control", "on"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("control is on: ")) << r.out;
  // The switch is the presence of this file: on creates it, a bare control reports it, and off
  // must remove it, so the order of these calls matters.
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/screen-input")));
  EXPECT_EQ(qvl({"control"}).out, "control is on (qvl desk control off revokes it)\n");
  r = qvl({"control", "off"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/screen-input")));
  r = qvl({"open"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "qvl desk open: this machine is not paired with Quorvel yet, so its desks have no link (qvl login)\n");
}

TEST(DeskCli, ASilentRunnerIsNamed) {
  testutil::TempDir home("qvl-desk-e2e-");
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  // A port that was free a moment ago stands for a runner that is not running, so the connection
  // finds nobody listening.
  env.push_back("QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort()));
  auto r = proc::Run(Context::Background(),
                     proc::Command{.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "desk", "rm", "desk-1"},
                                   .env = env,
                                   .timeout = 60s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err,
            "qvl desk: the Quorvel runner of this machine is not running, and desks live in it. Start it (qvl machine "
            "status) and try again.\n");
}

}  // namespace
}  // namespace qvl
