// The Docker panel through the built runner, against a stand-in engine on
// a unix socket that QUORVEL_DOCKER_SOCKET names (no real engine runs here).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using docker::testing::FakeEngine;
using e2e::Call;
using e2e::RunnerProcess;

constexpr std::string_view kToken = "docker-token";

Json body(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : Json();
}

std::string frame(int stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  h[7] = static_cast<char>(payload.size());
  return h + std::string(payload);
}

TEST(RunnerDocker, ThePanelOverTheEngine) {
  testutil::TempDir home;
  testutil::TempDir sock;
  FakeEngine engine(sock.path());
  ASSERT_TRUE(engine.Ok());
  engine.Answer("GET /containers/json", 200, R"([{"Id":"0123456789abcdef","Names":["/web"],"Image":"nginx",
    "State":"running","Status":"Up","Created":1700000000,"Ports":[
    {"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])");
  engine.Answer("GET /containers/web/logs", 200, frame(1, "hello\n") + frame(2, "oops\n"));
  engine.Answer("POST /containers/web/stop", 204, "");
  engine.Answer("GET /images/json", 200, R"([{"Id":"sha256:aaaaaaaaaaaabbbb","RepoTags":["<none>:<none>"],"Size":9}])");
  engine.Answer("GET /volumes", 200, R"({"Volumes":[{"Name":"data","Driver":"local","Mountpoint":"/m"}]})");
  engine.Answer("GET /system/df", 200, R"({"Volumes":[{"Name":"data","UsageData":{"Size":10,"RefCount":2}}]})");
  engine.Answer("DELETE /images/used", 409, R"j({"message":"conflict: unable to delete used (must be forced)"})j");
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket()}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto status = Call(runner, kToken, "GET", "/docker/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(body(status)["available"], Json(true)) << status.body;
  EXPECT_EQ(body(status)["socket"], Json(engine.Socket()));

  auto list = Call(runner, kToken, "GET", "/docker/containers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(base::Marshal(body(list)),
            R"({"containers":[{"id":"0123456789ab","name":"web","image":"nginx","state":"running","status":"Up",)"
            R"("ports":[{"host":8080,"container":80,"proto":"tcp"}],"createdAt":"2023-11-14T22:13:20Z"}]})");
  EXPECT_EQ(body(Call(runner, kToken, "GET", "/docker/images"))["images"][0]["dangling"], Json(true));
  EXPECT_EQ(body(Call(runner, kToken, "GET", "/docker/volumes"))["volumes"][0]["name"], Json("data"));
  EXPECT_EQ(base::Marshal(body(Call(runner, kToken, "GET", "/docker/usage"))),
            R"({"volumes":{"data":{"size":10,"refCount":2}}})");

  // Logs: unframed; `tail` as given, or 200 for a value that is no number.
  struct Tail {
    const char* query;
    const char* sent;
  };
  for (const Tail& t : {Tail{"?tail=5", "tail=5"}, Tail{"?tail=x", "tail=200"}, Tail{"", "tail=200"}}) {
    auto logs = Call(runner, kToken, "GET", std::string("/docker/containers/web/logs") + t.query);
    ASSERT_EQ(logs.status, 200) << logs.body;
    EXPECT_EQ(body(logs)["logs"], Json("hello\noops\n"));
    EXPECT_EQ(engine.Seen().back(), std::string("GET /containers/web/logs?stdout=1&stderr=1&") + t.sent);
  }
  // `logs` is never an action: the logs route refuses the POST.
  EXPECT_EQ(Call(runner, kToken, "POST", "/docker/containers/web/logs", R"({"confirm":true})").status, 405);

  // A change: described first, made on the confirming repeat, journaled.
  auto ask = Call(runner, kToken, "POST", "/docker/containers/web/stop");
  EXPECT_EQ(ask.status, 409) << ask.body;
  EXPECT_EQ(body(ask)["effect"], Json("stops the container \u2014 anything it holds outside a volume is gone"));
  auto done = Call(runner, kToken, "POST", "/docker/containers/web/stop", R"({"confirm":true})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(base::Marshal(body(done)), R"({"ok":true,"action":"stop","container":"web","journaled":true})");
  auto journal = base::ReadFile(home.path() + "/.quorvel/journal.jsonl");
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_NE(journal->find(R"("id":"docker-stop-web-)"), std::string::npos) << *journal;
  EXPECT_NE(journal->find(R"("title":"stop web")"), std::string::npos) << *journal;
  EXPECT_EQ(Call(runner, kToken, "POST", "/docker/containers/web/pause", R"({"confirm":true})").status, 400);

  // The engine's own refusal is 502 with its message.
  auto used = Call(runner, kToken, "POST", "/docker/images/used/rm", R"({"confirm":true})");
  EXPECT_EQ(used.status, 502);
  EXPECT_EQ(body(used)["error"], Json("docker_error"));
  EXPECT_EQ(body(used)["message"], Json("docker: conflict: unable to delete used (must be forced)"));

  // A name that looks like a path stays one segment on its way to the engine.
  (void)Call(runner, kToken, "POST", "/docker/volumes/..%2F..%2Fcontainers%2Fweb%3Fx/rm", R"({"confirm":true})");
  EXPECT_EQ(engine.Seen().back(), "DELETE /volumes/..%2F..%2Fcontainers%2Fweb%3Fx");
}

TEST(RunnerDocker, AnEngineThatIsNotThereOrNotConfigured) {
  testutil::TempDir home;
  // A socket named but nothing listening: the engine is unreachable.
  {
    RunnerProcess runner({.home = home.path(),
                          .token = std::string(kToken),
                          .env = {"QUORVEL_DOCKER_SOCKET=" + home.path() + "/gone.sock"}});
    ASSERT_TRUE(runner.WaitHealthy());
    auto status = Call(runner, kToken, "GET", "/docker/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(body(status)["available"], Json(false));
    EXPECT_TRUE(body(status)["reason"].as_string().starts_with("docker daemon unavailable: ")) << status.body;
    auto list = Call(runner, kToken, "GET", "/docker/containers");
    EXPECT_EQ(list.status, 503);
    EXPECT_EQ(body(list)["error"], Json("docker_unavailable"));
    EXPECT_TRUE(body(list)["message"].as_string().starts_with("docker daemon unavailable: ")) << list.body;
  }
  // No socket at all (a DOCKER_HOST that is not a unix socket means none).
  {
    RunnerProcess runner({.home = home.path(),
                          .token = std::string(kToken),
                          .env = {"QUORVEL_DOCKER_SOCKET=", "DOCKER_HOST=tcp://127.0.0.1:1"}});
    ASSERT_TRUE(runner.WaitHealthy());
    auto status = Call(runner, kToken, "GET", "/docker/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(body(status)["available"], Json(false));
    EXPECT_EQ(body(status)["reason"], Json("this runner was started without the containers panel"));
    EXPECT_FALSE(body(status).contains("socket"));
    for (const char* path : {"/docker/containers", "/docker/usage", "/docker/containers/web/logs"}) {
      auto r = Call(runner, kToken, "GET", path);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(body(r)["message"], Json("docker is not reachable from this runner")) << path;
    }
  }
}

// The local model runtime finds its container through the same engine
// client: a stopped one by its exact name, and none when only others exist.
TEST(RunnerDocker, TheLocalModelRuntimeFindsItsContainerThroughTheEngine) {
  testutil::TempDir home;
  testutil::TempDir sock;
  FakeEngine engine(sock.path());
  ASSERT_TRUE(engine.Ok());
  engine.Answer("GET /containers/json", 200, R"([{"Id":"0123456789abcdef","Names":["/quorvel-local-ai-old"],
    "Image":"ollama/ollama","State":"running"},{"Id":"fedcba9876543210","Names":["/quorvel-local-ai"],
    "Image":"ollama/ollama","State":"exited"}])");
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket(),
                                "OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort())}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto status = Call(runner, kToken, "GET", "/local-ai/runtime");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(body(status)["dockerAvailable"], Json(true)) << status.body;
  EXPECT_FALSE(body(status).contains("dockerReason")) << status.body;
  EXPECT_EQ(body(status)["state"], Json("stopped")) << status.body;
  EXPECT_EQ(engine.Seen().back(), "GET /containers/json?all=1");

  engine.Answer("GET /containers/json", 200, R"([{"Id":"0123456789abcdef","Names":["/web"],"State":"running"}])");
  status = Call(runner, kToken, "GET", "/local-ai/runtime");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(body(status)["dockerAvailable"], Json(true));
  EXPECT_EQ(body(status)["state"], Json("absent")) << status.body;
}

}  // namespace
}  // namespace qvl
