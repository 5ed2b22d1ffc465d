// qvl runs, started as the built program against the built qvl-runner: a
// run started from standard input, followed to its end and listed.
#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// Runs the built command-line program as a child process against a runner with a fresh home. Each
// call is a separate process, so what links them is the runner's state and the run id read from
// the first JSON answer. The calls build on each other: the list must be empty before the start,
// and the run must have ended before the last listings.
constexpr const char* kToken = "runs-cli-e2e-token";

// Puts "runs" before the arguments and hands the input over as standard input, which the "-"
// argument makes the program read. The runner's address and token travel in the environment.
proc::Output Runs(const e2e::RunnerProcess& r, const std::string& home, std::vector<std::string> args,
                  std::string input = "") {
  args.insert(args.begin(), "runs");
  auto cmd = e2e::QvlCommand(home, "", std::move(args),
                             {"QUORVEL_RUNNER_URL=" + r.Base(),
                              std::string("TERMINAL_TOKEN=") + kToken},
                             std::chrono::seconds(120));
  cmd.stdin_data = std::move(input);
  return e2e::RunOrFail(cmd);
}

TEST(RunsCli, StartsFollowsAndListsARunOfTheBuiltRunner) {
  testutil::TempDir home("runs-cli-e2e-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = kToken});
  ASSERT_TRUE(runner.WaitHealthy());

  // Refused by the reader before anything reaches the runner.
  auto bad = Runs(runner, home.path(), {"start", "-"}, R"({"title":"x","steps":[],"colour":1})");
  // The unknown key "colour" is enough to refuse the spec.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(base::HasPrefix(bad.err, "runs: run spec: ")) << bad.err;
  auto none = Runs(runner, home.path(), {});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  // Also proves that the refused spec left no run behind.
  EXPECT_EQ(none.out, "no long runs on this machine\n");

  auto started = Runs(runner, home.path(), {"start", "-", "--json"},
                      R"({"kind":"demo","title":"nap","steps":[{"id":"a","use":"sleep","args":{"seconds":1}}]})");
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto view = base::Unmarshal(started.out);
  ASSERT_TRUE(view && view->is_object()) << started.out;
  const std::string id = (*view)["id"].as_string();
  ASSERT_FALSE(id.empty()) << started.out;

  auto followed = Runs(runner, home.path(), {"status", id, "--wait"});
  EXPECT_EQ(followed.exit_code, 0) << followed.err << followed.out;
  // Waiting has to print the final status, so the match spans both lines.
  EXPECT_NE(followed.out.find("run " + id + ": nap (demo)\nstatus: ok\n"), std::string::npos) << followed.out;

  auto listed = Runs(runner, home.path(), {"--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto doc = base::Unmarshal(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  ASSERT_EQ((*doc)["runs"].size(), 1u) << listed.out;
  EXPECT_EQ((*doc)["runs"][0]["id"].as_string(), id);
  // The finished run is still in the full list but no longer counts as active.
  EXPECT_EQ(Runs(runner, home.path(), {"--active"}).out, "no long runs on this machine\n");

  auto missing = Runs(runner, home.path(), {"status", "no-such-run"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(base::HasPrefix(missing.err, "runs: ")) << missing.err;
}

}  // namespace
}  // namespace qvl
