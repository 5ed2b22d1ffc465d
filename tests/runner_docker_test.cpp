// The Docker panel through the built runner, against a stand-in engine on
// a unix socket that QUORVEL_DOCKER_SOCKET names (no real engine runs here).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using docker::testing::FakeEngine;
using e2e::Call;
using e2e::RunnerProcess;

// Each runner here is started with this token and each request presents it. It is a string_view,
// so the options, which take a string, get a copy of it.
constexpr std::string_view kToken = "docker-token";

// One chunk of Docker's multiplexed log stream: an eight-byte header, then the payload. Byte 0
// names the stream (1 stdout, 2 stderr) and bytes 4 to 7 hold the length, big-endian. frame(1,
// "hello\n") is 01 00 00 00 00 00 00 06 followed by the six characters.
std::string frame(int stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  // Only the lowest length byte is written, so a payload must stay under 256 bytes; a longer one
  // would announce the wrong length.
  h[7] = static_cast<char>(payload.size());
  return h + std::string(payload);
}

// The engine's answers are set before the runner starts, and the runner is declared last, so it
// ends before the engine and the folders it uses. The checks on the engine's last request depend
// on the order of the calls.
TEST(RunnerDocker, ThePanelOverTheEngine) {
  testutil::TempDir home;
  testutil::TempDir sock;
  FakeEngine engine(sock.path());
  ASSERT_TRUE(engine.Ok());
  // The engine lists the published port twice, once for IPv4 and once for IPv6; the panel is
  // expected to show a single mapping.
  engine.Answer("GET /containers/json", 200, R"([{"Id":"0123456789abcdef","Names":["/web"],"Image":"nginx",
    "State":"running","Status":"Up","Created":1700000000,"Ports":[
    {"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])");
  // One frame from each stream. The panel must drop both headers and keep the order, giving
  // "hello\noops\n".
  engine.Answer("GET /containers/web/logs", 200, frame(1, "hello\n") + frame(2, "oops\n"));
  engine.Answer("POST /containers/web/stop", 204, "");
  engine.Answer("GET /images/json", 200, R"([{"Id":"sha256:aaaaaaaaaaaabbbb","RepoTags":["<none>:<none>"],"Size":9}])");
  engine.Answer("GET /volumes", 200, R"({"Volumes":[{"Name":"data","Driver":"local","Mountpoint":"/m"}]})");
  engine.Answer("GET /system/df", 200, R"({"Volumes":[{"Name":"data","UsageData":{"Size":10,"RefCount":2}}]})");
  // The delimiter j is needed: the message contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  engine.Answer("DELETE /images/used", 409, R"j({"message":"conflict: unable to delete used (must be forced)"})j");
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket()}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto status = Call(runner, kToken, "GET", "/docker/status");
  EXPECT_EQ(status.status, 200);
  // The body is streamed into the failure message, since a bare true/false mismatch would not tell
  // why the engine was thought unavailable.
  EXPECT_EQ(e2e::ParseJson(status)["available"], Json(true)) << status.body;
  EXPECT_EQ(e2e::ParseJson(status)["socket"], Json(engine.Socket()));

  auto list = Call(runner, kToken, "GET", "/docker/containers");
  ASSERT_EQ(list.status, 200) << list.body;
  // The whole text is compared, so an added or missing field fails too. The id is cut to twelve
  // characters, the name loses its leading slash, the two port entries become one, and 1700000000
  // seconds turn into 2023-11-14T22:13:20Z.
  EXPECT_EQ(base::Marshal(e2e::ParseJson(list)),
            R"({"containers":[{"id":"0123456789ab","name":"web","image":"nginx","state":"running","status":"Up",)"
            R"("ports":[{"host":8080,"container":80,"proto":"tcp"}],"createdAt":"2023-11-14T22:13:20Z"}]})");
  EXPECT_EQ(e2e::ParseJson(Call(runner, kToken, "GET", "/docker/images"))["images"][0]["dangling"], Json(true));
  EXPECT_EQ(e2e::ParseJson(Call(runner, kToken, "GET", "/docker/volumes"))["volumes"][0]["name"], Json("data"));
  EXPECT_EQ(base::Marshal(e2e::ParseJson(Call(runner, kToken, "GET", "/docker/usage"))),
            R"({"volumes":{"data":{"size":10,"refCount":2}}})");

  // Logs: unframed; `tail` as given, or 200 for a value that is no number.
  struct Tail {
    const char* query;
    const char* sent;
  };
  // A number is passed on as it is; "x" and a missing tail both become 200, so the engine is given
  // a bound in all three cases.
  for (const Tail& t : {Tail{"?tail=5", "tail=5"}, Tail{"?tail=x", "tail=200"}, Tail{"", "tail=200"}}) {
    auto logs = Call(runner, kToken, "GET", std::string("/docker/containers/web/logs") + t.query);
    ASSERT_EQ(logs.status, 200) << logs.body;
    EXPECT_EQ(e2e::ParseJson(logs)["logs"], Json("hello\noops\n"));
    // Holds only while the logs request is the last one the engine got, so no other call may come
    // between the two.
    EXPECT_EQ(engine.Seen().back(), std::string("GET /containers/web/logs?stdout=1&stderr=1&") + t.sent);
  }
  // `logs` is never an action: the logs route refuses the POST.
  EXPECT_EQ(Call(runner, kToken, "POST", "/docker/containers/web/logs", R"({"confirm":true})").status, 405);

  // A change: described first, made on the confirming repeat, journaled.
  auto ask = Call(runner, kToken, "POST", "/docker/containers/web/stop");
  // Without a confirmation the answer is 409 with the effect in words, for the person to read
  // before the request is repeated.
  EXPECT_EQ(ask.status, 409) << ask.body;
  EXPECT_EQ(e2e::ParseJson(ask)["effect"],
            Json("stops the container \u2014 anything it holds outside a volume is gone"));
  auto done = Call(runner, kToken, "POST", "/docker/containers/web/stop", R"({"confirm":true})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(base::Marshal(e2e::ParseJson(done)), R"({"ok":true,"action":"stop","container":"web","journaled":true})");
  // The journal lies under the runner's home, here the temporary one, so entries of other runs
  // cannot satisfy the searches below.
  auto journal = base::ReadFile(home.path() + "/.quorvel/journal.jsonl");
  ASSERT_TRUE(journal) << journal.error().Message();
  // The search text stops after the dash, which leaves the rest of the id open.
  EXPECT_NE(journal->find(R"("id":"docker-stop-web-)"), std::string::npos) << *journal;
  EXPECT_NE(journal->find(R"("title":"stop web")"), std::string::npos) << *journal;
  // A confirmation does not help an action the panel does not offer: pause gets 400, where an
  // unconfirmed stop gets 409.
  EXPECT_EQ(Call(runner, kToken, "POST", "/docker/containers/web/pause", R"({"confirm":true})").status, 400);

  // The engine's own refusal is 502 with its message.
  auto used = Call(runner, kToken, "POST", "/docker/images/used/rm", R"({"confirm":true})");
  // The engine said 409, but passing that on would look like the panel's own request for a
  // confirmation. A 502 keeps the two apart.
  EXPECT_EQ(used.status, 502);
  EXPECT_EQ(e2e::ParseJson(used)["error"], Json("docker_error"));
  EXPECT_EQ(e2e::ParseJson(used)["message"], Json("docker: conflict: unable to delete used (must be forced)"));

  // A name that looks like a path stays one segment on its way to the engine.
  (void)Call(runner, kToken, "POST", "/docker/volumes/..%2F..%2Fcontainers%2Fweb%3Fx/rm", R"({"confirm":true})");
  // Decoded, the name would read ../../containers/web?x: the request would climb out of /volumes
  // to a container, and x would become a query. The escapes must therefore reach the engine
  // intact. The call's own result is ignored, as only the forwarded path matters.
  EXPECT_EQ(engine.Seen().back(), "DELETE /volumes/..%2F..%2Fcontainers%2Fweb%3Fx");
}

// Two runners use the same home one after the other; the inner blocks end the first before the
// second starts.
TEST(RunnerDocker, AnEngineThatIsNotThereOrNotConfigured) {
  testutil::TempDir home;
  // A socket named but nothing listening: the engine is unreachable.
  {
    RunnerProcess runner({.home = home.path(),
                          .token = std::string(kToken),
                          .env = {"QUORVEL_DOCKER_SOCKET=" + home.path() + "/gone.sock"}});
    ASSERT_TRUE(runner.WaitHealthy());
    auto status = Call(runner, kToken, "GET", "/docker/status");
    // The status route answers 200 even with the engine away and says so in `available`; the
    // routes that need the engine answer 503.
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(e2e::ParseJson(status)["available"], Json(false));
    // Only the start of the reason is compared, so the detail that follows may vary.
    EXPECT_TRUE(e2e::ParseJson(status)["reason"].as_string().starts_with("docker daemon unavailable: ")) << status.body;
    auto list = Call(runner, kToken, "GET", "/docker/containers");
    EXPECT_EQ(list.status, 503);
    EXPECT_EQ(e2e::ParseJson(list)["error"], Json("docker_unavailable"));
    EXPECT_TRUE(e2e::ParseJson(list)["message"].as_string().starts_with("docker daemon unavailable: ")) << list.body;
  }
  // No socket at all (a DOCKER_HOST that is not a unix socket means none).
  {
    RunnerProcess runner({.home = home.path(),
                          .token = std::string(kToken),
                          .env = {"QUORVEL_DOCKER_SOCKET=", "DOCKER_HOST=tcp://127.0.0.1:1"}});
    ASSERT_TRUE(runner.WaitHealthy());
    auto status = Call(runner, kToken, "GET", "/docker/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(e2e::ParseJson(status)["available"], Json(false));
    EXPECT_EQ(e2e::ParseJson(status)["reason"], Json("this runner was started without the containers panel"));
    // With no engine configured the field is left out altogether, not sent empty.
    EXPECT_FALSE(e2e::ParseJson(status).contains("socket"));
    // A list, the usage figures and a route for one container: each must give the same answer,
    // without the "daemon unavailable" wording of the first case.
    for (const char* path : {"/docker/containers", "/docker/usage", "/docker/containers/web/logs"}) {
      auto r = Call(runner, kToken, "GET", path);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(e2e::ParseJson(r)["message"], Json("docker is not reachable from this runner")) << path;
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
  // The container with the longer name comes first and is running. A match by prefix would pick it
  // and report "running"; the exact name leads to the exited one, hence "stopped".
  engine.Answer("GET /containers/json", 200, R"([{"Id":"0123456789abcdef","Names":["/quorvel-local-ai-old"],
    "Image":"ollama/ollama","State":"running"},{"Id":"fedcba9876543210","Names":["/quorvel-local-ai"],
    "Image":"ollama/ollama","State":"exited"}])");
  // OLLAMA_HOST is moved to a free port so that an Ollama already running on this machine at its
  // usual address is not taken for the runtime.
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket(),
                                "OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort())}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto status = Call(runner, kToken, "GET", "/local-ai/runtime");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(e2e::ParseJson(status)["dockerAvailable"], Json(true)) << status.body;
  EXPECT_FALSE(e2e::ParseJson(status).contains("dockerReason")) << status.body;
  EXPECT_EQ(e2e::ParseJson(status)["state"], Json("stopped")) << status.body;
  // Docker lists only running containers unless all=1 is given, so without it the exited container
  // would look absent.
  EXPECT_EQ(engine.Seen().back(), "GET /containers/json?all=1");

  // The engine's answer changes under a live runner: the next status must come from a new listing.
  // The engine still answers, so `dockerAvailable` stays true while the state becomes "absent".
  engine.Answer("GET /containers/json", 200, R"([{"Id":"0123456789abcdef","Names":["/web"],"State":"running"}])");
  status = Call(runner, kToken, "GET", "/local-ai/runtime");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(e2e::ParseJson(status)["dockerAvailable"], Json(true));
  EXPECT_EQ(e2e::ParseJson(status)["state"], Json("absent")) << status.body;
}

// Polls the runtime's status until `done` holds of it (60 s at most).
Json waitStatus(RunnerProcess& runner, const std::function<bool(const Json&)>& done) {
  // The limit is checked between polls, so a call that is already under way can run past it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json last;
  while (std::chrono::steady_clock::now() < until) {
    auto r = Call(runner, kToken, "GET", "/local-ai/runtime");
    // Other statuses are skipped and tried again; `last` keeps the newest good answer for the
    // failure message.
    if (r.status == 200) {
      last = e2e::ParseJson(r);
      if (done(last)) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // This fails the test without ending it, since a function that returns a value cannot use the
  // fatal assertions. The caller goes on with the last status seen, or a null Json if none came.
  ADD_FAILURE() << "status never got there: " << base::Marshal(last);
  return last;
}

// Starting the local model container asks first, refuses a bad image or
// port before asking, pulls a missing image with its layers' progress,
// creates the container on the loopback port, journals, and stops it again;
// a model download goes to the endpoint that answers and is joined while
// it runs.
TEST(RunnerDocker, TheLocalModelContainerStartsPullsAndStops) {
  testutil::TempDir home;
  testutil::TempDir sock;
  FakeEngine engine(sock.path());
  ASSERT_TRUE(engine.Ok());
  // No container yet, and the listing stays empty until the test changes it, even after the
  // container has been created.
  engine.Answer("GET /containers/json", 200, "[]");
  // The 404 is what makes the runner pull the image before it creates the container.
  engine.Answer("GET /images/ollama/ollama:0.9/json", 404, R"({"message":"no such image"})");
  // Progress is summed over the layers: 3 + 5 = 8 of 10 + 30 = 40. The first line carries no
  // numbers and adds nothing. There is no closing success line, so the end of the stream has to
  // count as done.
  engine.Answer("POST /images/create", 200,
                "{\"status\":\"Pulling fs layer\",\"id\":\"l1\"}\r\n"
                "{\"status\":\"Downloading\",\"id\":\"l1\",\"progressDetail\":{\"current\":3,\"total\":10}}\r\n"
                "{\"status\":\"Downloading\",\"id\":\"l2\",\"progressDetail\":{\"current\":5,\"total\":30}}\r\n");
  // The id returned here is the one that the start and stop requests must use.
  engine.Answer("POST /containers/create", 201, R"({"Id":"c0ffee"})");
  engine.Answer("POST /containers/c0ffee/start", 204, "");
  engine.Answer("POST /containers/c0ffee/stop", 204, "");

  // The container's Ollama, on the port the runtime publishes. What its
  // handlers use is made first, so it outlives the server on every exit.
  std::mutex mu;
  // Holds the model download half way, so that the test can see its progress and join it before
  // letting it finish.
  net::testing::Latch release;
  // Written by the server's handler and read by the test, so both hold `mu` for it.
  int pulls = 0;
  e2e::LoopbackHost ollama;
  ASSERT_TRUE(ollama.mux().Handle("GET /api/version", [](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"({"version":"0.9.0"})");
  }));
  ASSERT_TRUE(ollama.mux().Handle("GET /api/tags", [](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"({"models":[]})");
  }));
  // The first lines are flushed before the wait; otherwise the runner might not see the progress
  // while the handler is held. The wait is bounded, so a test that fails before releasing the
  // latch does not hang for good.
  ASSERT_TRUE(ollama.mux().Handle("POST /api/pull", [&](net::ResponseWriter& w, net::Request& r) {
    auto b = r.ReadBody(4096);
    {
      std::lock_guard lock(mu);
      ++pulls;
    }
    // The request further down asks for " tiny:1b " with spaces. Only the trimmed name matches
    // here, so a name passed on as typed would be refused with 400.
    if (!b || b->find(R"("model":"tiny:1b")") == std::string::npos) {
      w.WriteHeader(400);
      return;
    }
    (void)w.Write("{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling a1\",\"completed\":5,\"total\":50}\n");
    (void)w.Flush();
    (void)release.Wait(std::chrono::seconds(60));
    (void)w.Write("{\"status\":\"success\"}\n");
  }));
  ollama.Start();
  const std::string port = ollama.url().substr(ollama.url().rfind(':') + 1);

  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket(),
                                "OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort()),
                                "LOCAL_AI_PORT=" + port}});
  ASSERT_TRUE(runner.WaitHealthy());

  // Bad input is refused before the question.
  struct Bad {
    std::string body, message;
  };
  // Some bodies carry a confirmation and some do not, yet all get 400, never the 409 question. The
  // ports lie on either side of the allowed range: 80 is below 1024 and 70000 above 65535.
  for (const Bad& c : std::vector<Bad>{
           {R"({"how":"container","image":"-oops"})", "image must be a plain image reference"},
           {R"({"image":"a b","confirm":true})", "image must be a plain image reference"},
           {R"({"port":80,"confirm":true})", "port must be between 1024 and 65535"},
           {R"({"port":70000})", "port must be between 1024 and 65535"},
           {R"({"how":"cloud"})", "how must be \"host\" or \"container\""},
           {"{not json", "body must be JSON"},
       }) {
    auto r = Call(runner, kToken, "POST", "/local-ai/runtime/start", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(e2e::ParseJson(r)["message"], Json(c.message)) << c.body;
  }
  auto ask = Call(runner, kToken, "POST", "/local-ai/runtime/start", R"({"image":"ollama/ollama:0.9"})");
  ASSERT_EQ(ask.status, 409) << ask.body;
  EXPECT_EQ(e2e::ParseJson(ask)["error"], Json("needs_confirmation"));
  EXPECT_EQ(e2e::ParseJson(ask)["action"], Json("start"));
  EXPECT_EQ(e2e::ParseJson(ask)["effect"],
            Json("downloads ollama/ollama:0.9 if it is missing (a few GB), then runs it as a container on 127.0.0.1 "
                 "only. Models are kept in a docker volume."));
  // Up to here the runner may only have looked: neither the refused bodies nor the unanswered
  // question may have pulled or created anything.
  for (const auto& seen : engine.Seen()) EXPECT_FALSE(seen.starts_with("POST")) << seen;

  // The 202 means that the pull and the start go on after the answer, so their outcome has to be
  // polled for.
  auto started = Call(runner, kToken, "POST", "/local-ai/runtime/start",
                      R"({"confirm":true,"image":"ollama/ollama:0.9","gpu":null})");
  ASSERT_EQ(started.status, 202) << started.body;
  // The presence of `imagePull` is tested first, as it may not be there yet. "absent" is the
  // expected end state although the container was started, because the engine's listing is still
  // empty.
  Json s = waitStatus(runner, [](const Json& st) {
    return st.contains("imagePull") && st["imagePull"]["done"].as_bool() && st["error"].as_string().empty() &&
           st["state"].as_string() == "absent";
  });
  EXPECT_EQ(base::Marshal(s["imagePull"]), R"({"status":"downloaded","completed":8,"total":40,"done":true})");
  EXPECT_EQ(s["image"], Json("ollama/ollama:0.9"));
  auto create = base::Unmarshal(engine.Body("POST /containers/create"));
  ASSERT_TRUE(create);
  EXPECT_EQ(base::Marshal((*create)["HostConfig"]["PortBindings"]),
            R"({"11434/tcp":[{"HostIp":"127.0.0.1","HostPort":")" + port + R"("}]})");
  // A named volume outlives the container, so the models survive when it is removed or replaced.
  EXPECT_EQ((*create)["HostConfig"]["Mounts"][0]["Source"], Json("quorvel-local-ai-models"));
  auto seen = engine.Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /containers/create?name=quorvel-local-ai"), seen.end());
  // The reference is split at its tag, and the slash in the name is escaped within the query.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /images/create?fromImage=ollama%2Follama&tag=0.9"), seen.end());
  auto settings = base::ReadFile(home.path() + "/.quorvel/local-ai/runtime.json");
  ASSERT_TRUE(settings);
  // The wish to keep it running is saved on disk, so a later runner can bring the container back.
  // This file has a space after the colon, unlike the journal, and the search depends on it.
  EXPECT_NE(settings->find(R"("wantRunning": true)"), std::string::npos) << *settings;

  // Now the engine lists it running: the container is the endpoint.
  engine.Answer("GET /containers/json", 200,
                R"([{"Id":"c0ffee","Names":["/quorvel-local-ai"],"Image":"ollama/ollama:0.9","State":"running"}])");
  s = waitStatus(runner, [](const Json& st) { return st["endpointKind"].as_string() == "container"; });
  EXPECT_EQ(s["state"], Json("running"));

  // A model download, joined while it runs, then the model in use.
  auto bad = Call(runner, kToken, "POST", "/local-ai/models/pull", R"({"model":"-x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(e2e::ParseJson(bad)["error"], Json("pull_refused"));
  auto pull = Call(runner, kToken, "POST", "/local-ai/models/pull", R"({"model":" tiny:1b "})");
  ASSERT_EQ(pull.status, 202) << pull.body;
  EXPECT_EQ(base::Marshal(e2e::ParseJson(pull)), R"({"model":"tiny:1b","status":"downloading"})");
  // The handler has sent 5 of 50 and is held, so this state lasts until the latch is released and
  // cannot be missed between polls.
  s = waitStatus(runner, [](const Json& st) {
    return st["modelPulls"].contains("tiny:1b") && st["modelPulls"]["tiny:1b"]["completed"].as_int() == 5;
  });
  // Asking again for a model that is being fetched is accepted like the first time, but must not
  // reach Ollama as a second download.
  EXPECT_EQ(Call(runner, kToken, "POST", "/local-ai/models/pull", R"({"model":"tiny:1b"})").status, 202);
  // Released only after the second request; any earlier, the first download could be over by then
  // and the second would rightly start a new one, making the count 2.
  release.Set();
  s = waitStatus(runner, [](const Json& st) {
    return st["modelPulls"].contains("tiny:1b") && st["modelPulls"]["tiny:1b"]["done"].as_bool();
  });
  // Nobody chose this model explicitly: a finished download becomes the model in use.
  EXPECT_EQ(s["model"], Json("tiny:1b"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pulls, 1);
  }

  // Stop: asked first, then done and journaled.
  auto ask_stop = Call(runner, kToken, "POST", "/local-ai/runtime/stop", "");
  ASSERT_EQ(ask_stop.status, 409);
  EXPECT_EQ(e2e::ParseJson(ask_stop)["effect"],
            Json("stops the local model container. Running tasks on it fail; downloaded models stay."));
  auto stopped = Call(runner, kToken, "POST", "/local-ai/runtime/stop", R"({"confirm":true})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The list is a copy taken at the time of the call, so it is fetched again to include the stop.
  seen = engine.Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /containers/c0ffee/stop"), seen.end());
  auto journal = base::ReadFile(home.path() + "/.quorvel/journal.jsonl");
  ASSERT_TRUE(journal);
  EXPECT_NE(journal->find(R"("id":"local-ai-runtime-start-)"), std::string::npos) << *journal;
  EXPECT_NE(journal->find(R"("title":"Started the local model container","body":"image ollama/ollama:0.9")"),
            std::string::npos)
      << *journal;
  EXPECT_NE(journal->find(R"("title":"Stopped the local model container")"), std::string::npos) << *journal;
  settings = base::ReadFile(home.path() + "/.quorvel/local-ai/runtime.json");
  ASSERT_TRUE(settings);
  // Stopping also withdraws the saved wish, so that the next runner does not start the container
  // again.
  EXPECT_NE(settings->find(R"("wantRunning": false)"), std::string::npos) << *settings;
}

// A container made from another image is replaced; one that shows only an
// image id is kept and started; the runner brings back a container the
// person left running.
TEST(RunnerDocker, TheLocalModelContainerIsReplacedOrRestarted) {
  testutil::TempDir home;
  testutil::TempDir sock;
  FakeEngine engine(sock.path());
  ASSERT_TRUE(engine.Ok());
  e2e::LoopbackHost ollama;
  ASSERT_TRUE(ollama.mux().Handle("GET /api/version", [](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"({"version":"0.9.0"})");
  }));
  ollama.Start();
  const std::string port = ollama.url().substr(ollama.url().rfind(':') + 1);
  // The running container was made from 0.1 while the settings below ask for latest, which is what
  // makes it due for replacement.
  engine.Answer("GET /containers/json", 200,
                R"([{"Id":"old1","Names":["/quorvel-local-ai"],"Image":"ollama/ollama:0.1","State":"running"}])");
  // Answers are set without a query: the request that arrives carries ?v=1&force=1 and is still
  // matched.
  engine.Answer("DELETE /containers/old1", 204, "");
  // Finding the image here is what spares the pull.
  engine.Answer("GET /images/ollama/ollama:latest/json", 200, "{}");
  engine.Answer("POST /containers/create", 201, R"({"Id":"new1"})");
  engine.Answer("POST /containers/new1/start", 204, "");
  engine.Answer("POST /containers/byid/start", 204, "");
  // The settings have to be in place before the runner starts, since it acts on them at start-up.
  // The port is inserted without quotes, as a JSON number.
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel/local-ai", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/local-ai/runtime.json",
                                    R"({"image":"ollama/ollama:latest","port":)" + port +
                                        R"(,"gpu":false,"model":"","wantRunning":true})",
                                    0600));
  {
    RunnerProcess runner({.home = home.path(),
                          .token = std::string(kToken),
                          .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket(),
                                  "OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort())}});
    ASSERT_TRUE(runner.WaitHealthy());
    // Brought back at start-up: the old reference is removed, the image
    // is there, so nothing is pulled.
    (void)waitStatus(runner, [&](const Json&) {
      // The status itself is ignored; polling only gives the runner time until the engine has seen
      // the start request.
      auto seen = engine.Seen();
      return std::find(seen.begin(), seen.end(), "POST /containers/new1/start") != seen.end();
    });
    auto seen = engine.Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "DELETE /containers/old1?v=1&force=1"), seen.end());
    for (const auto& s : seen) EXPECT_FALSE(s.starts_with("POST /images/create")) << s;

    // An image shown only by its id is kept and started, not recreated.
    engine.Answer("GET /containers/json", 200,
                  R"([{"Id":"byid","Names":["/quorvel-local-ai"],"Image":"sha256:abc","State":"exited"}])");
    (void)waitStatus(runner, [](const Json& st) { return st["state"] != Json("starting"); });
    // Sent only once the state has left "starting", so the start-up run is not still under way.
    // The settings name ollama/ollama:latest and the listing shows sha256:abc; the two cannot be
    // compared as references, so the difference alone must not cause a replacement.
    auto again = Call(runner, kToken, "POST", "/local-ai/runtime/start", R"({"confirm":true,"how":"container"})");
    ASSERT_EQ(again.status, 202) << again.body;
    (void)waitStatus(runner, [&](const Json&) {
      auto seen = engine.Seen();
      return std::find(seen.begin(), seen.end(), "POST /containers/byid/start") != seen.end();
    });
    seen = engine.Seen();
    // The one create belongs to the replacement at start-up. A second would mean that the
    // container known only by its image id had been recreated.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /containers/create?name=quorvel-local-ai"), 1);
  }
}

}  // namespace
}  // namespace qvl
