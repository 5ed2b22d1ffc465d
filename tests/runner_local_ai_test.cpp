// The local model runtime through the built runner: its status with no
// Ollama and no container engine, with a played Ollama on OLLAMA_HOST, and
// the person's model choice kept in runtime.json across a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "tests/e2e_support.hpp"
#include "tests/local_ai_support.hpp"

namespace qvl {
namespace {

using base::Json;

constexpr std::string_view kToken = "local-ai-token";

using e2e::MachineHasOllama;

struct LocalAIE2E : e2e::LocalAIRunner {
  LocalAIE2E() : LocalAIRunner("local-ai-e2e", kToken) {}

  void Start(std::vector<std::string> env) {
    // No engine socket: DOCKER_HOST names no unix socket.
    env.insert(env.begin(), "DOCKER_HOST=tcp://127.0.0.1:1");
    StartRunner(std::move(env));
  }
  Json status() {
    auto r = Call("GET", "/local-ai/runtime");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    return e2e::ParseJson(r);
  }
};

TEST_F(LocalAIE2E, NoOllamaAndNoEngineIsTheAbsentStatus) {
  Start({"OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort())});
  const Json s = status();
  EXPECT_FALSE(s["dockerAvailable"].as_bool());
  EXPECT_EQ(s["dockerReason"].as_string(), "no docker socket on this machine");
  EXPECT_EQ(s["container"].as_string(), "quorvel-local-ai");
  EXPECT_EQ(s["image"].as_string(), "ollama/ollama:latest");
  EXPECT_EQ(s["port"].as_int(), 11435);
  EXPECT_EQ(s["state"].as_string(), "absent");
  EXPECT_EQ(s["endpoint"].as_string(), "");
  EXPECT_EQ(s["endpointKind"].as_string(), "none");
  EXPECT_EQ(base::Marshal(s["models"]), "[]");
  EXPECT_EQ(base::Marshal(s["modelPulls"]), "{}");
  EXPECT_FALSE(s.contains("memory"));
  EXPECT_EQ(s["foregroundKeepAlive"].as_string(), "5m");
  // This machine's facts, read by the runner itself.
  EXPECT_EQ(s["hardware"]["platform"].as_string(), "linux");
  EXPECT_GT(s["hardware"]["cpuCores"].as_int(), 0);
  EXPECT_GT(s["hardware"]["ramGb"].as_double(), 0);
  EXPECT_FALSE(s["hardware"]["reason"].as_string().empty());
  EXPECT_EQ(s["suggest"]["budgetGb"].as_double(), s["hardware"]["budgetGb"].as_double());
  EXPECT_FALSE(s["suggest"]["class"].as_string().empty());
  EXPECT_FALSE(s["suggest"]["light"]["install"].as_string().empty());
  EXPECT_GT(s["room"]["totalGb"].as_double(), 0);
  EXPECT_EQ(s["room"]["reservePct"].as_int(), 20);
  EXPECT_FALSE(s["host"]["running"].as_bool());
  // A setup would start a server and fetch the class's light model.
  ASSERT_TRUE(s.contains("plan")) << base::Marshal(s);
  EXPECT_TRUE(s["plan"]["start"].as_bool());
  EXPECT_EQ(s["plan"]["model"].as_string(), s["suggest"]["light"]["tag"].as_string());
  EXPECT_GE(s["plan"]["freeBytes"].as_int(), 0);
  if (MachineHasOllama()) {
    EXPECT_EQ(s["situation"].as_string(), "installed_not_running");
  } else {
    EXPECT_EQ(s["situation"].as_string(), "absent");
    EXPECT_EQ(s["host"]["reason"].as_string(), "no ollama binary in the usual places on this machine");
    EXPECT_EQ(s["plan"]["installDir"].as_string(), home.sub(".quorvel/local-ai/ollama"));
    EXPECT_EQ(s["plan"]["install"]["version"].as_string(), "0.40.1");
  }

  // Without an engine a confirmed container start says so; without a
  // server a download is refused.
  auto start = Call("POST", "/local-ai/runtime/start", R"({"confirm":true,"how":"container"})");
  EXPECT_EQ(start.status, 503) << start.body;
  EXPECT_NE(start.body.find("docker_unavailable"), std::string::npos) << start.body;
  auto pull = Call("POST", "/local-ai/models/pull", R"({"model":"tiny:1b"})");
  EXPECT_EQ(pull.status, 400) << pull.body;
  EXPECT_NE(pull.body.find("no local model server is running; start the container first"), std::string::npos)
      << pull.body;
  // The one-step setup asks first, with its plan; confirmed, it refuses
  // plainly before any download, since no checked Ollama build for this
  // system is configured (the macOS archive is never fetched here).
  auto ask = Call("POST", "/local-ai/up", "");
  ASSERT_EQ(ask.status, 409) << ask.body;
  EXPECT_EQ(base::Unmarshal(ask.body)->value("action", ""), "up");
  EXPECT_EQ((*base::Unmarshal(ask.body))["plan"]["model"].as_string(), s["plan"]["model"].as_string());
  if (!MachineHasOllama()) {
    auto up = Call("POST", "/local-ai/up", R"({"confirm":true})");
    EXPECT_EQ(up.status, 503) << up.body;
    EXPECT_EQ(base::Unmarshal(up.body)->value("error", ""), "no_package") << up.body;
    EXPECT_FALSE(status().contains("setup"));
    EXPECT_FALSE(base::Exists(home.sub(".quorvel/local-ai/ollama")));
  }
}

// An Ollama behind a proxy that asks for a login, named with it in
// OLLAMA_HOST: the runtime reaches it, and the answers that show where it
// is keep the user and the host but never the password.
TEST_F(LocalAIE2E, ALoginInTheOllamaAddressIsNotShown) {
  e2e::LoopbackHost ollama;
  auto answer = [](std::string body) {
    return [body](net::ResponseWriter& w, net::Request&) { (void)w.Write(body); };
  };
  ASSERT_TRUE(ollama.mux().Handle("GET /api/version", answer(R"({"version":"0.9.0"})")));
  ASSERT_TRUE(ollama.mux().Handle("GET /api/tags", answer(R"({"models":[{"name":"zeta:7b","size":1073741824}]})")));
  ASSERT_TRUE(ollama.mux().Handle("GET /api/ps", answer(R"({"models":[]})")));
  ollama.Start();
  const std::string at = ollama.url().substr(std::string("http://").size());
  Start({"OLLAMA_HOST=http://ann:pw-oll-4@" + at});
  const std::string shown = "http://ann:\xC2\xABhidden\xC2\xBB@" + at;

  const Json s = status();
  EXPECT_EQ(s["endpointKind"].as_string(), "host");
  EXPECT_EQ(base::Marshal(s["models"]), R"(["zeta:7b"])");
  EXPECT_EQ(s["endpoint"].as_string(), shown);
  EXPECT_EQ(s["host"]["endpoint"].as_string(), shown);
  auto models = Call("GET", "/models");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(e2e::ParseJson(models)["ollama"]["endpoint"].as_string(), shown) << models.body;
  for (const std::string& body : {base::Marshal(s), models.body}) {
    EXPECT_EQ(body.find("pw-oll-4"), std::string::npos) << body;
  }
}

TEST_F(LocalAIE2E, AnOllamaOnTheHostIsTheEndpoint) {
  e2e::LoopbackHost ollama;
  auto answer = [](std::string body) {
    return [body](net::ResponseWriter& w, net::Request&) { (void)w.Write(body); };
  };
  ASSERT_TRUE(ollama.mux().Handle("GET /api/version", answer(R"({"version":"0.9.0"})")));
  ASSERT_TRUE(ollama.mux().Handle(
      "GET /api/tags",
      answer(R"({"models":[{"name":"zeta:7b","size":1073741824},{"name":"granite4:tiny-h:latest","size":4509715660}]})")));
  ASSERT_TRUE(ollama.mux().Handle(
      "GET /api/ps", answer(R"({"models":[{"name":"zeta:7b","size":1073741824,"expires_at":"2026-12-19T10:05:00Z"}]})")));
  ollama.Start();
  // A stand-in program named in OLLAMA_BIN is the host's binary.
  const std::string bin = home.sub("bin/ollama");
  ASSERT_TRUE(base::MkdirAll(base::Dir(bin), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin, "#!/bin/sh\nexit 0\n", 0755));
  Start({"OLLAMA_HOST=" + ollama.url().substr(std::string("http://").size()), "OLLAMA_BIN=" + bin});

  const Json s = status();
  EXPECT_EQ(s["endpoint"].as_string(), ollama.url());
  EXPECT_EQ(s["endpointKind"].as_string(), "host");
  EXPECT_EQ(s["situation"].as_string(), "running");
  EXPECT_EQ(base::Marshal(s["models"]), R"(["granite4:tiny-h:latest","zeta:7b"])");
  EXPECT_EQ(base::Marshal(s["memory"]),
            R"({"loaded":[{"name":"zeta:7b","sizeGb":1,"expiresAt":"2026-12-19T10:05:00Z"}],)"
            R"("sizesGb":{"granite4:tiny-h:latest":4.2,"zeta:7b":1}})");
  EXPECT_EQ(s["host"]["binary"].as_string(), bin);
  EXPECT_TRUE(s["host"]["running"].as_bool());
  EXPECT_EQ(s["host"]["endpoint"].as_string(), ollama.url());
  // Nothing chosen: the class's installed pick, else the preferred name.
  const std::string model = s["model"].as_string();
  EXPECT_TRUE(model == "granite4:tiny-h" || model == "zeta:7b") << model;

  // The person's choice is kept in runtime.json, privately, and survives a
  // restart of the runner.
  auto bad = Call("POST", "/local-ai/runtime/model", R"({"model":"qwen; rm -rf ~"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(base::Unmarshal(bad.body)->value("message", ""), "model must be an Ollama tag like qwen2.5-coder:7b");
  EXPECT_EQ(Call("POST", "/local-ai/runtime/model", "not json").status, 400);
  const std::string state = home.sub(".quorvel/local-ai/runtime.json");
  EXPECT_FALSE(base::Exists(state));
  auto ok = Call("POST", "/local-ai/runtime/model", R"({"model":" library/qwen2.5-coder:7b "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"model\":\"library/qwen2.5-coder:7b\"}\n");
  auto saved = base::ReadFile(state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(base::Unmarshal(*saved)->value("model", ""), "library/qwen2.5-coder:7b");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Start({"OLLAMA_HOST=" + ollama.url(), "OLLAMA_BIN=" + bin});
  EXPECT_EQ(status()["model"].as_string(), "library/qwen2.5-coder:7b");
}

TEST_F(LocalAIE2E, TheStateFolderCanBeNamed) {
  const std::string dir = home.sub("elsewhere");
  Start({"OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort()), "LOCAL_AI_STATE_DIR=" + dir,
         "LOCAL_AI_PORT=12001", "LOCAL_AI_IMAGE=example/ollama:1", "LOCAL_AI_GPU=1"});
  const Json s = status();
  EXPECT_EQ(s["port"].as_int(), 12001);
  EXPECT_EQ(s["image"].as_string(), "example/ollama:1");
  EXPECT_TRUE(s["gpu"].as_bool());
  ASSERT_EQ(Call("POST", "/local-ai/runtime/model", R"({"model":"granite4:tiny-h"})").status, 200);
  EXPECT_TRUE(base::Exists(base::Join(dir, "runtime.json")));
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/local-ai/runtime.json")));
}

}  // namespace
}  // namespace qvl
