// The brain routes as the built runner serves them when it is started as a
// brain host: the brains come from the container engine it was pointed at,
// a bad id is refused before the engine is asked to make anything, and a
// runner that is not a brain host says so.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
constexpr const char* kToken = "brains-e2e-token";

struct Runner {
  explicit Runner(const testutil::TempDir& home, std::vector<std::string> env)
      : process(e2e::RunnerOptions{.exe = "", .home = home.path(), .token = kToken, .env = std::move(env),
                                   .dir = home.path()}) {}
  std::pair<int, Json> call(const char* method, const char* path, std::string body = "") {
    auto resp = e2e::Call(process, kToken, method, path, std::move(body));
    return {resp.status, e2e::BodyJson(resp)};
  }
  e2e::RunnerProcess process;
};

TEST(Brains, ABrainHostListsTheEnginesBrainsAndRefusesBadIds) {
  testutil::TempDir home("brains-e2e");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws"), 0755));
  docker::testing::FakeEngine engine(home.path());
  ASSERT_TRUE(engine.Ok());
  engine.Answer("GET /containers/json", 200,
                R"([{"Id":"0123456789abcdef","Names":["/zerrin-brain-team-notes"],"Image":"quorvel/zerrin:1",)"
                R"("State":"running","Status":"Up 3 minutes","Created":1796083200,)"
                R"("Ports":[{"PrivatePort":3131,"PublicPort":33004,"Type":"tcp","IP":"127.0.0.1"}]},)"
                R"({"Id":"fedcba9876543210","Names":["/postgres"],"Image":"pgvector","State":"running"}])");
  Runner runner(home, {"WORKSPACES_DIR=" + home.sub("ws"), "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0",
                       "DOCKER_HOST=unix://" + engine.Socket(), "ZERRIN_HOST_POSTGRES=pg"});
  ASSERT_TRUE(runner.process.WaitHealthy());

  auto [status, list] = runner.call("GET", "/brains");
  ASSERT_EQ(status, 200) << base::Marshal(list);
  ASSERT_EQ(list["brains"].as_array().size(), 1u) << base::Marshal(list);
  EXPECT_EQ(list["brains"][0]["id"], "team-notes");
  EXPECT_EQ(list["brains"][0]["state"], "ready");
  EXPECT_EQ(list["brains"][0]["port"], 33004);

  const size_t asked = engine.Seen().size();
  for (const char* body : {R"({"id":"AB"})", R"({"id":"-bad"})"}) {
    auto [st, refused] = runner.call("POST", "/brains", body);
    EXPECT_EQ(st, 400) << body << ": " << base::Marshal(refused);
    EXPECT_EQ(refused["error"], "provision_failed") << body;
    EXPECT_EQ(refused["brain"]["state"], "error") << body;
  }
  auto [token_st, token] = runner.call("POST", "/brains/No/token", R"({"name":"x"})");
  EXPECT_EQ(token_st, 400) << base::Marshal(token);
  EXPECT_EQ(token["error"], "invalid_brain_id");
  EXPECT_EQ(engine.Seen().size(), asked) << "a bad id reached the engine";
}

TEST(Brains, ARunnerThatIsNoBrainHostSaysSo) {
  testutil::TempDir home("brains-e2e-off");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws"), 0755));
  Runner runner(home, {"WORKSPACES_DIR=" + home.sub("ws"), "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"});
  ASSERT_TRUE(runner.process.WaitHealthy());
  auto [status, body] = runner.call("GET", "/brains");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["error"], "brains_unavailable");
}

}  // namespace
}  // namespace qvl
