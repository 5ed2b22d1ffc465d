// The runner's lanes through the built qvl-runner: `qvl-runner lanes`
// prints from the registry it builds, start-up builds the same registry or
// serves without it and says why, and the "you" approval queue keeps its
// open requests across a restart as orphans.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

proc::Output Lanes(const std::string& home, std::vector<std::string> env, std::string in = "") {
  proc::Command cmd;
  cmd.argv = {e2e::BuiltRunner(), "lanes"};
  std::vector<std::string> all = e2e::BaseEnv(home);
  for (auto& e : env) all.push_back(std::move(e));
  cmd.env = all;
  cmd.stdin_data = std::move(in);
  cmd.timeout = std::chrono::seconds(60);
  return e2e::RunOrFail(cmd);
}

TEST(RunnerLanes, PrintsTheRegistryFromTheEnvironmentOrTheFile) {
  testutil::TempDir home("lanes-home-");
  auto env = Lanes(home.path(), {"CLOUD_LLM_URL=https://models.example/v1"});
  ASSERT_EQ(env.exit_code, 0) << env.err;
  auto doc = base::Unmarshal(env.out);
  ASSERT_TRUE(doc) << env.out;
  EXPECT_EQ((*doc)["prefer"], base::Json("local"));
  ASSERT_EQ((*doc)["lanes"].size(), 1u);
  EXPECT_EQ((*doc)["lanes"][0]["id"], base::Json("shared-service"));
  EXPECT_EQ((*doc)["lanes"][0]["where"], base::Json("a shared service"));

  ASSERT_TRUE(base::WriteFileAtomic(home.sub("lanes.yaml"), "name: desk\nprefer: order\nlanes:\n"
                                                            "  - id: you\n    effects: [human.approval]\n"
                                                            "    classes: [release]\n    driver: human\n"
                                                            "    who: the person here\n"));
  auto yaml = Lanes(home.path(), {"LANES_FILE=" + home.sub("lanes.yaml")});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  doc = base::Unmarshal(yaml.out);
  ASSERT_TRUE(doc) << yaml.out;
  EXPECT_EQ((*doc)["prefer"], base::Json("order"));
  EXPECT_EQ((*doc)["lanes"][0]["id"], base::Json("you"));
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/approvals-you.json"))) << "the report touches no queue file";

  // A graph on its input gets its privacy map.
  auto map = Lanes(home.path(), {"LANES_FILE=" + home.sub("lanes.yaml")},
                   R"({"id":"g","root":"b","blocks":[{"id":"b","side":"effect",)"
                   R"("capabilities":[{"effect":"human.approval","scope":"class:release"}]}]})");
  ASSERT_EQ(map.exit_code, 0) << map.err;
  EXPECT_NE(map.out.find("\"status\": \"local\""), std::string::npos) << map.out;

  // The runner's own token is never a lane's key, whatever the file says.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("bad.json"),
                                    R"({"lanes":[{"id":"m","effects":["llm.infer"],"classes":["c"],)"
                                    R"("driver":"openai-http","endpoint":"https://m.example/v1","model":"x",)"
                                    R"("apiKeyEnv":"TERMINAL_TOKEN"},{"id":"p","effects":["x"],"driver":"Human"}]})"));
  auto bad = Lanes(home.path(), {"LANES_FILE=" + home.sub("bad.json")});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("lane config violates its laws:"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("lanes[1] p: unknown driver Human"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("lanes[0] m: apiKeyEnv TERMINAL_TOKEN names one of the runner's own credentials"),
            std::string::npos)
      << bad.err;
}

// A runner on the temporary home, stopped and its log read by Stop.
struct Runner {
  std::unique_ptr<e2e::RunnerProcess> p;
  Runner(const testutil::TempDir& home, std::vector<std::string> env) {
    env.insert(env.end(), {"RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "WORKSPACES_DIR=" + home.sub("ws")});
    p = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.home = home.path(), .token = "t", .env = env, .pipe_stderr = true});
  }
  std::string Stop() { return p->Stop(); }
};

TEST(RunnerLanes, StartUpServesWithoutLanesThatFailAndSaysWhy) {
  testutil::TempDir home("lanes-home-");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("lanes.json"),
                                    R"({"lanes":[{"id":"cloud","effects":["llm.infer"],"classes":["c"],"egress":true,)"
                                    R"("driver":"openai-http","endpoint":"https://m.example/v1","model":"x"}]})"));
  Runner r(home, {"LANES_FILE=" + home.sub("lanes.json")});
  ASSERT_TRUE(r.p->WaitHealthy());
  const std::string log = r.Stop();
  EXPECT_NE(log.find("lane table disabled: lane config violates its laws:"), std::string::npos) << log;
  EXPECT_NE(log.find("a lane that leaves this machine must name where it goes"), std::string::npos) << log;
  EXPECT_EQ(log.find("lanes and approvals"), std::string::npos) << "the step is built";
}

TEST(RunnerLanes, StartUpBuildsTheRegistryAndTheYouQueueKeepsItsOrphans) {
  testutil::TempDir home("lanes-home-");
  {
    Runner r(home, {"LOCAL_LLM_MODEL=qwen2.5"});
    ASSERT_TRUE(r.p->WaitHealthy());
    const std::string log = r.Stop();
    EXPECT_NE(log.find("lanes: 1 configured (on-device-model)"), std::string::npos) << log;
  }
  // Two requests were open in the "you" queue when a runner stopped.
  const std::string file = home.sub(".quorvel/approvals-you.json");
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  const std::string open =
      R"({"next":2,"open":[{"id":"1","lane":"you","who":"","block":"ship","class":"release","subject":"v2",)"
      R"("level":3,"at":"2026-01-01T00:00:00Z","expiresAt":"2026-01-01T00:10:00Z"},)"
      R"({"id":"2","lane":"you","who":"","block":"pay","class":"budget","subject":"10 EUR","level":3}]})";
  ASSERT_TRUE(base::WriteFileAtomic(file, open, 0600));
  Runner r(home, {});
  ASSERT_TRUE(r.p->WaitHealthy());
  const std::string log = r.Stop();
  EXPECT_NE(log.find("no lanes configured — /lanes answers 503 until LANES_FILE or LOCAL_LLM_*/CLOUD_LLM_* are set"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("approvals: queue you holds 2 orphaned from before the restart"), std::string::npos) << log;
  EXPECT_EQ(*base::ReadFile(file), open) << "orphans stay on file until someone clears them";
}

// Without a home folder the "you" queue has no file: the runner still
// serves, and says that answers to it stay in memory.
TEST(RunnerLanes, WithoutAHomeTheYouQueueSaysItStaysInMemory) {
  testutil::TempDir home("lanes-home-");
  Runner r(home, {"HOME="});
  ASSERT_TRUE(r.p->WaitHealthy());
  const std::string log = r.Stop();
  EXPECT_NE(log.find("approvals stay in memory: $HOME is not defined"), std::string::npos) << log;
}

}  // namespace
}  // namespace qvl
