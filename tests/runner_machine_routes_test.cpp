// Machine routes through the built runner. The privacy profile and zones:
// what the routes store is what the files hold and what `qvl machine`
// reads, a refused value leaves the files as they were, and a refused zone
// keeps the mode saved before it. The computes view: the runner's own
// process beside the machine's, and a stop that spares the runner.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/refusals.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr std::string_view kToken = "profile-token";

struct MachineProfile : ::testing::Test {
  testutil::TempDir home{"profile-e2e"};
  std::unique_ptr<e2e::RunnerProcess> runner;

  void SetUp() override {
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"WORKSPACES_DIR=" + home.sub("ws")},
    });
    ASSERT_TRUE(runner->WaitHealthy());
  }

  std::pair<int, base::Json> call(std::string method, std::string path, std::string body = "") {
    auto r = e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body));
    return {r.status, e2e::ParseJson(r)};
  }

  std::string file(std::string_view name) {
    auto text = base::ReadFile(home.sub(".quorvel/" + std::string(name)));
    return text ? *text : "";
  }
};

TEST_F(MachineProfile, ThePrivacyIsStoredTrimmedAndRefusedWordsChangeNothing) {
  auto [code, v] = call("GET", "/machine/profile");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(base::Marshal(v), R"({"privacy":"personal"})");

  std::tie(code, v) = call("PUT", "/machine/profile", R"({"privacy":" Work "})");
  EXPECT_EQ(code, 200) << v;
  EXPECT_EQ(base::Marshal(v), R"({"privacy":"work"})");
  EXPECT_EQ(file("profile.json"), "{\"privacy\":\"work\"}\n");

  const std::vector<testutil::Refusal> refused = {
      {R"({"privacy":"office"})", 400, "bad_privacy", "privacy must be personal or work"},
      {R"({})", 400, "bad_privacy", "privacy must be personal or work"},
      {R"({"privacy":7})", 400, "bad_request", R"(body must be JSON like {"privacy":"work"})"},
      {R"(["work"])", 400, "bad_request", R"(body must be JSON like {"privacy":"work"})"},
      {"privacy=work", 400, "bad_request", R"(body must be JSON like {"privacy":"work"})"},
  };
  testutil::ExpectRefusals(refused, [&](const std::string& body) {
    auto answer = call("PUT", "/machine/profile", body);
    // A refused change leaves the saved profile as it was.
    EXPECT_EQ(file("profile.json"), "{\"privacy\":\"work\"}\n") << body;
    return answer;
  });
  std::tie(code, v) = call("GET", "/machine/profile");
  EXPECT_EQ(v["privacy"].as_string(), "work");

  // A damaged file reads as work, as every other reader of it sees it.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/profile.json"), "{not json", 0600));
  std::tie(code, v) = call("GET", "/machine/profile");
  EXPECT_EQ(v["privacy"].as_string(), "work");
}

TEST_F(MachineProfile, ZonesKeepTheModeWhenTheZoneIsRefused) {
  auto [code, v] = call("GET", "/machine/zones");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(base::Marshal(v), R"({"mode":"strict","entries":[],"trusted":true})");

  std::tie(code, v) = call("PUT", "/machine/zones", R"({"zone":"work"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_request");
  EXPECT_EQ(v["message"].as_string(), "say a prefix with a zone, a mode, or both");

  std::tie(code, v) = call("PUT", "/machine/zones", R"({"mode":"sometimes"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_mode");
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/zones.json")));

  // The mode is saved, then the relative folder is refused.
  std::tie(code, v) = call("PUT", "/machine/zones", R"({"mode":"linked","prefix":"code/acme","zone":"work"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_zone");
  std::tie(code, v) = call("GET", "/machine/zones");
  EXPECT_EQ(v["mode"].as_string(), "linked");
  EXPECT_EQ(base::Marshal(v["entries"]), "[]");

  std::tie(code, v) = call("PUT", "/machine/zones", R"({"mode":"Strict ","prefix":" /src/acme ","zone":" WORK"})");
  EXPECT_EQ(code, 200) << v;
  EXPECT_EQ(v["mode"].as_string(), "strict");
  ASSERT_EQ(v["entries"].size(), 1u) << v;
  EXPECT_EQ(v["entries"][0]["prefix"].as_string(), "/src/acme");
  EXPECT_EQ(v["entries"][0]["zone"].as_string(), "work");
  EXPECT_FALSE(v["entries"][0]["addedAt"].as_string().empty());
  EXPECT_TRUE(v["trusted"].as_bool());

  std::tie(code, v) = call("PUT", "/machine/zones", R"({"prefix":"/src/other","zone":"client:"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_zone");
  std::tie(code, v) = call("PUT", "/machine/zones", R"({"prefix":["/src"]})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_request");

  // An unusable file is untrusted and read as strict with no entries.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/zones.json"), R"({"mode":"linked","entries":[7]})", 0600));
  std::tie(code, v) = call("GET", "/machine/zones");
  EXPECT_EQ(base::Marshal(v), R"({"mode":"strict","entries":[],"trusted":false})");
}

// Zones set at once by the runner's route and by `qvl machine zone`, a
// process of its own, are all kept: no writer puts back the file as it
// was before another's change.
TEST_F(MachineProfile, ZonesSetAtOnceFromBothProgramsAreAllKept) {
  constexpr int kWriters = 24;
  std::vector<std::string> failed(kWriters);
  testutil::AllAtOnce(kWriters, [&](int i) {
    const std::string folder = "/src/p" + std::to_string(i);
    if (i % 2 == 0) {
      auto r = e2e::Call(*runner, kToken, "PUT", "/machine/zones",
                         R"({"prefix":")" + folder + R"(","zone":"work"})");
      if (r.status != 200) failed[i] = "route answered " + std::to_string(r.status) + ": " + r.body;
    } else {
      auto out = proc::Run(Context::Background(),
                           e2e::QvlCommand(home.path(), home.path(), {"machine", "zone", "work", folder}));
      if (!out) failed[i] = out.error().Message();
      else if (out->exit_code != 0) failed[i] = "qvl exited " + std::to_string(out->exit_code) + ": " + out->err;
    }
  });
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failed[i], "") << i;
  auto [code, v] = call("GET", "/machine/zones");
  ASSERT_EQ(code, 200) << v;
  std::set<std::string> kept;
  for (const auto& e : v["entries"].as_array()) kept.insert(e["prefix"].as_string());
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(kept.contains("/src/p" + std::to_string(i))) << i << " " << v;
}

TEST_F(MachineProfile, ComputesShowTheRunnerAndStopOnlyOthers) {
  const int self = runner->child().Pid();
  auto [code, v] = call("GET", "/computes");
  ASSERT_EQ(code, 200) << v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "runner", "shells", "scripts", "runs", "total", "topRss",
                                             "topCpu", "sampled"}));
  EXPECT_EQ(v["runner"]["pid"].as_int(), self);
  EXPECT_FALSE(v["runner"]["build"].as_string().empty());
  EXPECT_TRUE(v["sampled"].as_bool());  // ps is on the machine
  EXPECT_EQ(v["runner"]["procs"].as_int(), 1);
  EXPECT_GT(v["runner"]["rssKb"].as_int(), 0);
  EXPECT_GE(v["total"]["procs"].as_int(), 1);
  EXPECT_LE(v["topRss"].size(), 10u);
  EXPECT_GT(v["machine"]["cpus"].as_int(), 0);

  std::tie(code, v) = call("POST", "/computes/stop", fmt::format(R"({{"pid":{}}})", self));
  EXPECT_EQ(code, 403);
  EXPECT_EQ(v["message"].as_string(), "this is the engine itself: stopping it from here would close this panel");
  std::tie(code, v) = call("POST", "/computes/stop", R"({"pid":1})");
  EXPECT_EQ(code, 400);

  // A process of another program: the table is at most 2 s old, so the
  // stop is asked again until the table has it.
  auto other = proc::Start(Context::Background(), {.argv = {"sleep", "120"}});
  ASSERT_TRUE(other);
  const std::string body = fmt::format(R"({{"pid":{},"force":true}})", other->Pid());
  for (int i = 0; i < 100; ++i) {
    std::tie(code, v) = call("POST", "/computes/stop", body);
    if (code != 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(code, 200) << v;
  EXPECT_EQ(v["signal"].as_string(), "KILL");
  auto ended = other->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);
}

TEST_F(MachineProfile, PortsListTheRunnerAndTunnelToALocalPort) {
  auto [code, v] = call("GET", "/ports");
  ASSERT_EQ(code, 200) << v;
  bool runner_listed = false;
  for (const auto& p : v["ports"].as_array()) {
    if (p["port"].as_int() == runner->port() && p["pid"].as_int() == runner->child().Pid()) runner_listed = true;
  }
  EXPECT_TRUE(runner_listed) << v;

  // The profiler answers on loopback.
  auto prof = e2e::Call(*runner, kToken, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(prof.status, 200);
  EXPECT_NE(prof.body.find("qvl-runner"), std::string::npos);

  std::tie(code, v) = call("GET", "/ports/080/tunnel");
  EXPECT_EQ(code, 400);
  const int closed = e2e::FreePort();
  std::tie(code, v) = call("GET", fmt::format("/ports/{}/tunnel", closed));
  EXPECT_EQ(code, 502);
  EXPECT_EQ(v["error"].as_string(), "port_not_listening");

  // Through the tunnel to the runner's own port: an HTTP request to
  // /healthz goes in as bytes and its answer comes back.
  net::Header h;
  h.Set("Authorization", "Bearer " + std::string(kToken));
  auto ws = net::DialWebSocket(Context::Background(),
                               fmt::format("ws://127.0.0.1:{}/ports/{}/tunnel", runner->port(), runner->port()), h);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true));
  std::string got;
  for (;;) {
    auto msg = (*ws)->Read(std::chrono::seconds(30));
    if (!msg) break;
    got += msg->data;
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << got;
}

// A program on a loopback port that echoes what it gets and keeps all it
// got, one connection after another, until the test ends.
struct EchoPort {
  net::Listener ln = *net::Listen("127.0.0.1:0");
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  int closed = 0;
  std::jthread serving{[this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = ln.Fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(ln.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu);
          got.append(buf, static_cast<size_t>(n));
        }
        (void)::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      ::close(fd);
      std::lock_guard lock(mu);
      ++closed;
      cv.notify_all();
    }
  }};
  bool waitClosed(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return closed >= n; });
  }
  std::string received() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Opens the tunnel at `url` with `h` into `out` and sends `text` through
// it, which the echo port must send back.
void OpenEchoed(const std::string& url, const net::Header& h, const std::string& text,
                std::unique_ptr<net::WebSocket>* out) {
  auto ws = net::DialWebSocket(Context::Background(), url, h);
  ASSERT_TRUE(ws) << ws.error().Message();
  *out = std::move(*ws);
  ASSERT_TRUE((*out)->Write(text, true));
  auto back = (*out)->Read(std::chrono::seconds(20));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, text);
}

// Stop refuses new tunnels and ends the ones already open: nothing sent
// after it reaches the port, and the port sees its connection closed.
TEST_F(MachineProfile, StopEndsTheTunnelsAlreadyOpen) {
  EchoPort echo;
  net::Header h;
  h.Set("Authorization", "Bearer " + std::string(kToken));
  const std::string url = fmt::format("ws://127.0.0.1:{}/ports/{}/tunnel", runner->port(), echo.ln.Port());
  std::unique_ptr<net::WebSocket> ws;
  ASSERT_NO_FATAL_FAILURE(OpenEchoed(url, h, "before-stop", &ws));

  auto [code, v] = call("POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_EQ(code, 200) << v;
  (void)ws->Write("after-stop", true);
  std::string after;
  for (;;) {
    auto msg = ws->Read(std::chrono::seconds(20));
    if (!msg) break;
    after += msg->data;
  }
  EXPECT_EQ(after, "") << "bytes came back through a tunnel after the stop";
  EXPECT_TRUE(echo.waitClosed(1)) << "the port's connection stayed open after the stop";
  EXPECT_EQ(echo.received(), "before-stop");
  std::tie(code, v) = call("GET", fmt::format("/ports/{}/tunnel", echo.ln.Port()));
  EXPECT_EQ(code, 423) << v;

  // Once the person resumes, a new tunnel carries bytes again.
  std::tie(code, v) = call("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_EQ(code, 200) << v;
  std::unique_ptr<net::WebSocket> again;
  ASSERT_NO_FATAL_FAILURE(OpenEchoed(url, h, "after-resume", &again));
}

TEST_F(MachineProfile, TheManagePanelShowsTheRunnerAndKeepsTheCeilings) {
  auto [code, v] = call("GET", "/manage");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["disk"]["note"].as_string(), "no project is open on this machine, so there is no build output to offer");
  EXPECT_EQ(base::Marshal(v["limits"]), R"({"browserSessions":10,"agentsParallel":1})");
  EXPECT_TRUE(v["sampled"].as_bool());
  ASSERT_GE(v["processes"].size(), 1u);
  bool self_listed = false;
  for (const auto& p : v["processes"].as_array()) {
    if (p["pid"].as_int() == runner->child().Pid()) {
      self_listed = true;
      EXPECT_EQ(p["group"].as_string(), "runner");
      EXPECT_EQ(p["protected"].as_string(), "this is the engine itself: stopping it would take this machine off the list");
    }
  }
  EXPECT_TRUE(self_listed) << v["processes"];

  std::tie(code, v) = call("POST", fmt::format("/manage/processes/{}/stop", runner->child().Pid()), R"({"confirm":"stop"})");
  EXPECT_EQ(code, 403);
  EXPECT_EQ(v["error"].as_string(), "protected");
  std::tie(code, v) = call("POST", "/manage/clean", R"({"planId":"abc","confirm":"clean"})");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(v["error"].as_string(), "stale_plan");

  std::tie(code, v) = call("PATCH", "/manage/limits", R"({"agentsParallel":3})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(base::Marshal(v), R"({"browserSessions":10,"agentsParallel":3})");
  EXPECT_EQ(file("limits.json"), "{\n  \"browserSessions\": 10,\n  \"agentsParallel\": 3\n}\n");
  std::tie(code, v) = call("GET", "/manage");
  EXPECT_EQ(base::Marshal(v["limits"]), R"({"browserSessions":10,"agentsParallel":3})");

  // A member that this runner does not write (a newer version's ceiling,
  // or a hand note) is still there after the next change.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/limits.json"),
                                    R"({"browserSessions": 10, "agentsParallel": 3, "imageJobs": 2})", 0600));
  std::tie(code, v) = call("PATCH", "/manage/limits", R"({"browserSessions":12})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(file("limits.json"), "{\n  \"browserSessions\": 12,\n  \"agentsParallel\": 3,\n  \"imageJobs\": 2\n}\n");
}

}  // namespace
}  // namespace qvl
