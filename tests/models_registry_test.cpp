// `qvl models install` of a name neither the compiled catalog nor any
// registry knows, through the built qvl and qvl-runner: the answer says
// that no model registry is configured on this runner instead of a
// transport error about an empty address. The model status still carries
// the local model server's situation.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr const char* kToken = "models-registry-token";

TEST(ModelsRegistry, AnUnknownNameSaysNoRegistryIsConfigured) {
  testutil::TempDir home("models-registry-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = kToken,
      .env = {"OLLAMA_HOST=http://127.0.0.1:1", "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"}});
  ASSERT_TRUE(runner.WaitHealthy());
  proc::Command cmd;
  cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "models", "install", "nosuch", "--yes"};
  cmd.env = e2e::BaseEnv(home.path());
  cmd.env->push_back("QUORVEL_RUNNER_URL=" + runner.Base());
  cmd.env->push_back(std::string("TERMINAL_TOKEN=") + kToken);
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 1) << out->out << out->err;
  EXPECT_NE(out->err.find("the model registry was not read either: no model registry is configured on this runner: "
                          "models come from the compiled catalog"),
            std::string::npos)
      << out->err;
  EXPECT_EQ(out->err.find("URL"), std::string::npos) << out->err;

  auto status = e2e::Call(runner, kToken, "GET", "/models");
  auto doc = base::Unmarshal(status.body);
  ASSERT_TRUE(doc) << status.body;
  const std::string situation = (*doc)["ollama"]["situation"].as_string();
  EXPECT_TRUE(situation == "absent" || situation == "container_available" || situation == "installed_not_running")
      << status.body;
}

}  // namespace
}  // namespace qvl
