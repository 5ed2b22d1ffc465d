// The tool gate through the built runner: whether a judge is made for a
// hook call follows the decision mode and the machine's credentials.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr std::string_view kToken = "gate-token";

TEST(ToolGate, TheJudgeFollowsTheModeAndTheCredentials) {
  // A control plane that answers every request with 503. The gate still has to reply 200 with its
  // mode, so the mode cannot depend on a verdict arriving.
  e2e::LoopbackHost plane;
  (void)plane.mux().Handle("/", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(503);
    (void)w.Write(R"({"error":"busy","message":"try later"})");
  });
  plane.Start();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string mode;
  };
  const std::vector<std::string> plane_env = {"QUORVEL_CONTROL_URL=" + plane.url(), "QUORVEL_M2M_TOKEN=svc"};
  // Copies the control plane's settings and appends the case's own, leaving plane_env unchanged
  // for the next case.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> env = plane_env;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  // Credentials alone leave the gate off, and a live mode without them does too. In the promoted
  // case the space after the comma in "other, tool-gate" must not hide the name, which lifts
  // shadow to live.
  const Case cases[] = {
      {"unset", with({}), "off"},
      {"shadow", with({"QUORVEL_DECIDE=shadow"}), "shadow"},
      {"shadow promoted", with({"QUORVEL_DECIDE=shadow", "QUORVEL_DECIDE_LIVE=other, tool-gate"}), "live"},
      // Neither credentials for the control plane nor a local model.
      {"no client", {"QUORVEL_DECIDE=live"}, "off"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so a ledger written by an earlier one cannot be found by the check
    // for its absence.
    testutil::TempDir home("gate-e2e");
    // The local model is turned off for every case, which leaves the control plane's credentials
    // as the one way to a judge.
    std::vector<std::string> env = {"WORKSPACES_DIR=" + home.sub("ws"), "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0",
                                    "QUORVEL_DECIDE_LOCAL_MODEL=off"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    e2e::RunnerProcess runner(e2e::RunnerOptions{
        .exe = "", .home = home.path(), .token = std::string(kToken), .env = env, .dir = home.path()});
    ASSERT_TRUE(runner.WaitHealthy()) << c.name;
    const std::string body = R"({"tool_name":"Bash","tool_input":{"command":"ls"},"cwd":")" + home.path() +
                             R"(","permission_mode":"default","session_id":"s1"})";
    auto resp = e2e::Call(runner, kToken, "POST", "/machine/tool-gate", body);
    ASSERT_EQ(resp.status, 200) << c.name << ": " << resp.body;
    auto answer = base::Unmarshal(resp.body);
    ASSERT_TRUE(answer) << resp.body;
    EXPECT_EQ((*answer)["mode"], c.mode) << c.name << ": " << resp.body;
    if (c.mode == "off") {
      // No judge, so nothing reaches the ledger.
      EXPECT_FALSE(base::Exists(home.path() + "/.quorvel/decide.jsonl")) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvl
