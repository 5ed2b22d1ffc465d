// The model ladder through the built runner: on a fresh home nothing can
// answer and every step says why; a stored Claude Code login, a stored
// personal Claude account, the work profile and an installed local model
// program each change what the ladder says, as the machine's facts are read
// at every GET; PUT stores the person's order and off switches in one line
// and refuses what is not a step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

struct ModelLadder : e2e::RunnerTest {
  ModelLadder() : RunnerTest("ladder-e2e", "ladder-token") {}
  std::string file = home.sub(".quorvel/model-ladder.json");

  void SetUp() override {
    // No container engine and no local model server to be found: the local
    // step's situation is "absent" on any machine that runs the test.
    ASSERT_NO_FATAL_FAILURE(StartRunner({"WORKSPACES_DIR=" + home.sub("ws"),
                                         "DOCKER_HOST=unix://" + home.sub("no-docker.sock"),
                                         "OLLAMA_HOST=http://127.0.0.1:" + std::to_string(e2e::FreePort()),
                                         "CLAUDE_BIN=" + home.sub("none"), "OLLAMA_BIN=" + home.sub("none")}));
  }

  std::pair<int, base::Json> call(std::string method, std::string body = "") {
    auto r = Call(std::move(method), "/machine/model-ladder", std::move(body));
    auto v = base::Unmarshal(r.body);
    EXPECT_TRUE(v) << r.status << " " << r.body;
    return {r.status, v ? *v : base::Json()};
  }
};

TEST_F(ModelLadder, TheChoiceFollowsTheMachinesFacts) {
  auto [code, v] = call("GET");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["step"].as_string(), "");
  EXPECT_EQ(v["reason"].as_string(),
            "no way to answer here: your own subscription: no personal Claude account added in QOR; the employer's "
            "subscription: no employer login on this machine; the model on this machine: no local model on this "
            "machine");
  EXPECT_EQ(base::Marshal(v["order"]), R"(["personal","corporate","local"])");
  EXPECT_FALSE(v["work"].as_bool());
  EXPECT_EQ(base::Marshal(v["left"]), "{}");
  EXPECT_FALSE(base::Exists(file));

  // Claude Code's stored login: the employer's step answers.
  ASSERT_TRUE(base::MkdirAll(home.sub(".claude"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/.credentials.json"), "{}", 0600));
  std::tie(code, v) = call("GET");
  EXPECT_EQ(v["step"].as_string(), "corporate");
  EXPECT_EQ(v["reason"].as_string(),
            "answering with the employer's subscription, because your own subscription: no personal Claude account "
            "added in QOR");

  // A personal Claude account with its own home goes first on a personal
  // machine...
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".quorvel/provider-accounts.json"),
      R"({"accounts":[{"id":"p1","provider":"claude","label":"Mine","home":")" + home.sub("acct") +
          R"(","addedAt":"2026-12-01T00:00:00Z"}]})",
      0600));
  std::tie(code, v) = call("GET");
  EXPECT_EQ(v["step"].as_string(), "personal");
  EXPECT_EQ(v["reason"].as_string(), "answering with your own subscription");

  // ... and the employer's login first on a work machine.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/profile.json"), R"({"privacy":"work"})", 0600));
  std::tie(code, v) = call("GET");
  EXPECT_TRUE(v["work"].as_bool());
  EXPECT_EQ(v["step"].as_string(), "corporate");
  EXPECT_EQ(base::Marshal(v["order"]), R"(["corporate","personal","local"])");

  // The local step is the local model runtime's situation: an Ollama
  // program in one of its usual places, with no server answering.
  ASSERT_TRUE(base::MkdirAll(home.sub(".local/bin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".local/bin/ollama"), "#!/bin/sh\nexit 1\n", 0755));
  std::tie(code, v) = call("GET");
  EXPECT_EQ(base::Marshal(v["steps"][2]),
            R"({"name":"local","ready":false,"why":"the local model is installed here but not running"})");
}

TEST_F(ModelLadder, PutStoresTheOrderAndTheOffSwitches) {
  ASSERT_TRUE(base::MkdirAll(home.sub(".claude"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".claude/.credentials.json"), "{}", 0600));
  auto [code, v] = call("PUT", R"({"order":[" Local "],"off":{"corporate":true,"personal":false}})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{\"order\":[\"local\"],\"off\":{\"corporate\":true}}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::Marshal(v["order"]), R"(["local","personal","corporate"])");
  EXPECT_EQ(v["step"].as_string(), "");
  EXPECT_EQ(base::Marshal(v["steps"][2]),
            R"({"name":"corporate","ready":false,"why":"you turned this step off","off":true})");

  // A word that is not a step is refused and nothing changes.
  std::tie(code, v) = call("PUT", R"({"off":{"Cloud":true}})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_step");
  EXPECT_EQ(v["message"].as_string(), "unknown step: cloud");
  std::tie(code, v) = call("PUT", R"({"order":{}})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_request");
  EXPECT_EQ(v["message"].as_string(),
            R"(body must be JSON like {"order":["corporate","personal","local"],"off":{"personal":true}})");
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{\"order\":[\"local\"],\"off\":{\"corporate\":true}}\n");

  // The stored choice holds for the next read; an empty object clears it.
  std::tie(code, v) = call("GET");
  EXPECT_EQ(base::Marshal(v["order"]), R"(["local","personal","corporate"])");
  std::tie(code, v) = call("PUT", "{}");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{}\n");
  EXPECT_EQ(v["step"].as_string(), "corporate");

  // Without the token the route is closed, as every guarded route is.
  auto open = e2e::Call(*runner, "wrong", "GET", "/machine/model-ladder");
  EXPECT_EQ(open.status, 401);
}

}  // namespace
}  // namespace qvl
