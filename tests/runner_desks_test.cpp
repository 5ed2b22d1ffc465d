// Desks through the built runner, against a stand-in container engine on a
// unix socket that QUORVEL_DOCKER_SOCKET names (no real engine runs here):
// the listing, a create with its container request, the desk's door and
// the screen host that reaches its broker through it, refusals, removal,
// the built-in image's build, and the doors opened again at a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "tests/desk_support.hpp"
#include "tests/e2e_support.hpp"
#include "tests/screen_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using docker::testing::FakeEngine;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "desks-token";

const char* kLabelled = R"([{"Id":"c0ffee","Names":["/quorvel-desk-one"],"Image":"example/desk:1","State":"running",
  "Created":1700000000,"Labels":{"quorvel.desk":"one","quorvel.desk.size":"1920x1080"}},
  {"Id":"bad","Names":["/x"],"Image":"i","State":"running","Labels":{"quorvel.desk":"Not A Name"}}])";

TEST(RunnerDesks, CreateDoorHostAndRemove) {
  OneDeskRunner rig("qvl-desks-");
  ASSERT_NO_FATAL_FAILURE(rig.Start(kToken));
  RunnerProcess& runner = *rig.runner;

  auto list = Call(runner, kToken, "GET", "/screen/control/desks");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(base::Marshal(e2e::ParseJson(list)),
            R"({"supported":true,"max":4,"size":"1600x900","fps":30,"desks":[],"control":false})");

  auto made = Call(runner, kToken, "POST", "/screen/control/desks",
                   R"({"name":" one ","image":"example/desk:1","size":"1920x1080"})");
  ASSERT_EQ(made.status, 201) << made.body;
  Json d = e2e::ParseJson(made);
  EXPECT_EQ(d["name"], Json("one"));
  EXPECT_EQ(d["screen"], Json("one"));
  EXPECT_EQ(d["state"], Json("running"));
  EXPECT_EQ(d["image"], Json("example/desk:1"));
  EXPECT_EQ(d["size"], Json("1920x1080"));
  // The private network was made, and the container asked for as a sandbox
  // the runner can find again by its labels.
  auto seen = rig.engine.Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /containers/create?name=quorvel-desk-one"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /networks/quorvel-desks"), seen.end());
  auto create = base::Unmarshal(rig.engine.Body("POST /containers/create"));
  ASSERT_TRUE(create) << rig.engine.Body("POST /containers/create");
  EXPECT_EQ(base::Marshal((*create)["Labels"]), R"({"quorvel.desk":"one","quorvel.desk.size":"1920x1080"})");
  EXPECT_EQ(base::Marshal((*create)["Env"]), R"(["DESK_FPS=30","DESK_NAME=one","DESK_SIZE=1920x1080"])");
  const Json& hc = (*create)["HostConfig"];
  EXPECT_EQ(base::Marshal(hc["CapDrop"]), R"(["ALL"])");
  EXPECT_EQ(base::Marshal(hc["SecurityOpt"]), R"(["no-new-privileges"])");
  EXPECT_EQ(hc["NetworkMode"], Json("quorvel-desks"));
  EXPECT_EQ(hc["PidsLimit"], Json(1024));
  EXPECT_EQ(hc["Init"], Json(true));
  EXPECT_FALSE(create->contains("Cmd"));
  EXPECT_FALSE(hc.contains("PortBindings"));

  // The door: the desk's screen host reaches the desk's own broker through
  // the socket in its folder, with no token.
  const std::string door = rig.home.sub(".quorvel/desks/one/host.sock");
  ASSERT_TRUE(base::Exists(door));
  auto [dctx, dcancel] = WithTimeout(Context::Background(), 20s);
  auto host = net::DialWebSocket(dctx, "ws://desk/screen/rtc/host", net::DialOptions{.unix_socket = door});
  dcancel();
  ASSERT_TRUE(host) << host.error().Message();
  ASSERT_TRUE((*host)->Write(R"({"type":"caps","inject":"x11","clipboard":true})"));
  auto viewer = DialRunner(runner, kToken, "/screen/control/rtc/stream?screen=one", OwnerHeader());
  ASSERT_TRUE(viewer);
  // A desk's viewer needs neither the sharing switch nor an ask.
  auto hello = AwaitType(*viewer, "hello");
  ASSERT_TRUE(hello);
  auto open = AwaitType(**host, "open");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["session"], (*hello)["session"]);
  // The door serves nothing else.
  {
    net::ClientRequest req;
    req.method = "GET";
    req.url = "http://desk/screen/control/desks";
    req.unix_socket = door;
    auto other = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(other->status, 404);
  }

  // Refusals, each with its code.
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string code;
  };
  rig.engine.Answer("GET /containers/json", 200, kLabelled);
  for (const Refusal& r : std::vector<Refusal>{
           {"POST", "/screen/control/desks", R"({"name":"Desk"})", 400, "desk_bad_name"},
           {"POST", "/screen/control/desks", R"({"name":")" + std::string(25, 'a') + R"("})", 400, "desk_bad_name"},
           {"POST", "/screen/control/desks", "not json", 400, "bad_request"},
           {"POST", "/screen/control/desks", R"({"name":7})", 400, "bad_request"},
           {"POST", "/screen/control/desks", R"({"name":"one","image":"i"})", 409, "desk_exists"},
           {"POST", "/screen/control/desks", R"({"name":"two","image":"i","size":"1920X1080"})", 500, "desk_failed"},
           {"DELETE", "/screen/control/desks/Bad", "", 400, "desk_bad_name"},
           {"DELETE", "/screen/control/desks/nope", "", 404, "desk_missing"}}) {
    auto got = Call(runner, kToken, r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.body << " " << got.body;
    EXPECT_EQ(e2e::ParseJson(got)["error"], Json(r.code)) << r.body << " " << got.body;
  }
  EXPECT_EQ(e2e::ParseJson(Call(runner, kToken, "POST", "/screen/control/desks", "not json"))["message"],
            Json("body must be JSON {name, image, size}"));

  // The listing shows only validly named desks.
  auto listed = e2e::ParseJson(Call(runner, kToken, "GET", "/screen/control/desks"));
  ASSERT_EQ(listed["desks"].size(), 1u) << base::Marshal(listed);
  EXPECT_EQ(base::Marshal(listed["desks"][0]),
            R"({"name":"one","screen":"one","state":"running","image":"example/desk:1","size":"1920x1080",)"
            R"("createdAt":"2023-11-14T22:13:20Z"})");

  // Removal: the container by force, then the door (its host is let go)
  // and the folder.
  auto gone = Call(runner, kToken, "DELETE", "/screen/control/desks/one");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(base::Marshal(e2e::ParseJson(gone)), R"({"removed":"one"})");
  EXPECT_EQ(rig.engine.Seen().back(), "DELETE /containers/c0ffee?v=1&force=1");
  EXPECT_FALSE(base::Exists(rig.home.sub(".quorvel/desks/one")));
  auto status = AwaitType(*viewer, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["code"], Json("screen_rtc_host_gone"));
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) ended = !(*host)->Read(10s);
  EXPECT_TRUE(ended);
}

TEST(RunnerDesks, BuiltInImageAndDoorsAgainAfterARestart) {
  testutil::TempDir home("qvl-desks-");
  testutil::TempDir sock;
  FakeEngine engine(sock.path());
  ASSERT_TRUE(engine.Ok());
  engine.Answer("GET /containers/json", 200, "[]");
  engine.Answer("GET /networks/quorvel-desks", 200, "{}");
  engine.Answer("POST /build", 200, "{\"stream\":\"Step 1/9 : FROM node\\n\"}\r\n{\"stream\":\"done\\n\"}\r\n");
  engine.Answer("POST /containers/create", 201, R"({"Id":"d00d"})");
  engine.Answer("POST /containers/d00d/start", 204, "");
  const std::vector<std::string> env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket()};
  {
    RunnerProcess runner({.home = home.path(), .token = std::string(kToken), .env = env});
    ASSERT_TRUE(runner.WaitHealthy());
    // No body: every choice is the runner's.
    auto made = Call(runner, kToken, "POST", "/screen/control/desks");
    ASSERT_EQ(made.status, 201) << made.body;
    Json d = e2e::ParseJson(made);
    EXPECT_EQ(d["name"], Json("desk-1"));
    EXPECT_EQ(d["size"], Json("1600x900"));
    const std::string tag = d["image"].as_string();
    ASSERT_TRUE(tag.starts_with("quorvel/desk:")) << tag;
    auto seen = engine.Seen();
    // Looked for, not found (the stand-in has no such image), and built.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /images/" + tag + "/json"),
              seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "POST /build?forcerm=1&rm=1&t=quorvel%2Fdesk%3A" + tag.substr(13)),
              seen.end());
    const std::string tar = engine.Body("POST /build");
    for (const char* name : {"Dockerfile", "entry.sh", "openbox-menu.xml", "qvl-desk-host"}) {
      EXPECT_NE(tar.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(tar.size() % 512, 0u);
    ASSERT_TRUE(base::Exists(home.sub(".quorvel/desks/desk-1/host.sock")));
  }
  // The runner is gone; the desk's container is not, and the next runner
  // finds it by its labels and opens its door again in place of the old.
  engine.Answer("GET /containers/json", 200,
                R"([{"Id":"d00d","Names":["/quorvel-desk-desk-1"],"Image":"quorvel/desk:x","State":"running",)"
                R"("Labels":{"quorvel.desk":"desk-1","quorvel.desk.size":"1600x900"}}])");
  RunnerProcess again({.home = home.path(), .token = std::string(kToken), .env = env});
  ASSERT_TRUE(again.WaitHealthy());
  const std::string door = home.sub(".quorvel/desks/desk-1/host.sock");
  Result<std::unique_ptr<net::WebSocket>> host = Fail(Error("not dialled"));
  for (int i = 0; i < 100 && !host; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    host = net::DialWebSocket(ctx, "ws://desk/screen/rtc/host", net::DialOptions{.unix_socket = door});
    cancel();
  }
  ASSERT_TRUE(host) << host.error().Message();
  // The host is attached to the desk's own broker: a viewer of the desk
  // reaches it.
  auto viewer = DialRunner(again, kToken, "/screen/control/rtc/stream?screen=desk-1", OwnerHeader());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(AwaitType(*viewer, "hello"));
  ASSERT_TRUE(AwaitType(**host, "open"));
  auto gone = Call(again, kToken, "DELETE", "/screen/control/desks/desk-1");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/desks/desk-1")));
}

TEST(RunnerDesks, AnEngineThatIsNotThere) {
  testutil::TempDir home("qvl-desks-");
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"QUORVEL_DOCKER_SOCKET=" + home.path() + "/gone.sock"}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto list = Call(runner, kToken, "GET", "/screen/control/desks");
  ASSERT_EQ(list.status, 200) << list.body;
  Json j = e2e::ParseJson(list);
  EXPECT_EQ(j["supported"], Json(true));
  EXPECT_EQ(j["error"], Json("desk_no_docker"));
  EXPECT_EQ(j["message"], Json("docker is not running on this machine, so it cannot hold desks"));
  EXPECT_EQ(j["desks"].size(), 0u);
  auto made = Call(runner, kToken, "POST", "/screen/control/desks", R"({"image":"i"})");
  EXPECT_EQ(made.status, 503) << made.body;
  EXPECT_EQ(e2e::ParseJson(made)["error"], Json("desk_no_docker"));
}

}  // namespace
}  // namespace qvl::e2e
