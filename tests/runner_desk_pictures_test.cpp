// A desk's pictures end to end: the built runner with a desk (against a
// stand-in container engine), the built screen host program on a virtual
// display of the test's own reaching the runner through the desk's door,
// and a WebRTC viewer of the test's own on the runner's viewer route. The
// viewer's offer is answered through the runner, ICE connects, decoded
// frames arrive and the data channel answers a ping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "runner/internal/sharing/deskmedia/test_viewer.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"
#include "tests/desk_support.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "desk-pictures-token";

TEST(RunnerDeskPictures, AViewerSeesTheDesk) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  OneDeskRunner rig("qvl-desk-pictures-");
  ASSERT_NO_FATAL_FAILURE(rig.Start(kToken));
  RunnerProcess& runner = *rig.runner;
  auto made = Call(runner, kToken, "POST", "/screen/control/desks", R"({"name":"one","image":"example/desk:1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string door = rig.home.sub(".quorvel/desks/one/host.sock");
  ASSERT_TRUE(base::Exists(door));

  // The desk's screen host, as the desk's start script runs it.
  proc::Command cmd{.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl-desk-host"},
                    .env = std::vector<std::string>{"DESK_SOCKET=" + door, "DISPLAY=" + x.name(), "DESK_FPS=15",
                                                    "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}};
  proc::StartOptions hopts;
  hopts.stderr_mode = proc::Stdio::kInherit;
  // The sanitizers' settings of the test run reach the host too.
  for (auto& e : e2e::SanitizerEnv()) cmd.env->push_back(std::move(e));
  auto host = proc::Start(Context::Background(), cmd, hopts);
  ASSERT_TRUE(host) << host.error().Message();

  net::Header header;
  header.Set("Authorization", "Bearer " + std::string(kToken));
  header.Set("X-Quorvel-Screen-Owner", "owner@example.com");
  std::shared_ptr<net::WebSocket> ws;
  std::optional<Json> hello;
  // The host may take a moment to reach the runner: until then a viewer is
  // refused.
  for (int i = 0; i < 100 && !hello; ++i) {
    auto [vctx, vcancel] = WithTimeout(Context::Background(), 10s);
    auto v = net::DialWebSocket(
        vctx, "ws://127.0.0.1:" + std::to_string(runner.port()) + "/screen/control/rtc/stream?screen=one", header);
    vcancel();
    ASSERT_TRUE(v) << v.error().Message();
    ws = std::move(*v);
    auto m = ws->Read(10s);
    if (m) {
      auto j = base::Unmarshal(m->data);
      if (j && (*j)["type"] == Json("hello")) {
        hello = *j;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(hello) << "no viewer session";

  std::mutex write_mu;
  auto send = [&](const Json& m) {
    std::lock_guard lock(write_mu);
    (void)ws->Write(base::Marshal(m));
  };
  const auto asked = std::chrono::steady_clock::now();
  deskmedia::testing::Viewer viewer;
  viewer.on_candidate = [&](unsigned mline, const std::string& c) {
    send(Json::object({{"type", "signal"},
                       {"data", Json::object({{"kind", "candidate"},
                                              {"candidate", Json::object({{"candidate", c},
                                                                          {"sdpMLineIndex", static_cast<int64_t>(mline)}})}})}}));
  };
  const std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  send(Json::object({{"type", "signal"}, {"data", Json::object({{"kind", "offer"}, {"sdp", offer}})}}));

  // The runner's messages, read by a task of their own: a read with a
  // time limit would drop the connection when it expires.
  std::mutex in_mu;
  std::condition_variable in_cv;
  std::deque<Json> in;
  bool in_done = false;
  safego::Group reader;
  reader.Go(Context::Background(), "viewer-read", [&](const Context&) -> Result<> {
    while (auto m = ws->Read()) {
      auto j = base::Unmarshal(m->data);
      std::lock_guard lock(in_mu);
      if (j) in.push_back(std::move(*j));
      in_cv.notify_all();
    }
    std::lock_guard lock(in_mu);
    in_done = true;
    in_cv.notify_all();
    return {};
  });
  struct StopReader {
    std::shared_ptr<net::WebSocket>& ws;
    safego::Group& g;
    ~StopReader() {
      ws->Drop();
      (void)g.Wait();
    }
  } stop_reader{ws, reader};

  bool answered = false;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    {
      std::unique_lock lock(viewer.mu_);
      if (viewer.frames_ > 0) break;
    }
    Json j;
    {
      std::unique_lock lock(in_mu);
      if (!in_cv.wait_for(lock, 200ms, [&] { return !in.empty() || in_done; })) continue;
      ASSERT_FALSE(in.empty()) << "the runner ended the viewer";
      j = std::move(in.front());
      in.pop_front();
    }
    ASSERT_NE(j["type"], Json("status")) << base::Marshal(j);
    if (j["type"] != Json("signal")) continue;
    const Json& d = j["data"];
    if (d["kind"] == Json("answer")) {
      ASSERT_TRUE(viewer.Answer(d["sdp"].as_string()));
      answered = true;
    } else if (d["kind"] == Json("candidate") && d["candidate"].is_object()) {
      ASSERT_TRUE(answered);
      viewer.AddCandidate(static_cast<unsigned>(d["candidate"]["sdpMLineIndex"].as_int()),
                          d["candidate"]["candidate"].as_string());
    }
  }
  ASSERT_TRUE(answered) << "no answer";
  ASSERT_TRUE(viewer.WaitFor([&] { return viewer.frames_ > 0; }, 5s)) << "no decoded frame";
  std::printf("from the offer to the first decoded frame through the runner: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(viewer.first_frame_ - asked).count()));
  ASSERT_TRUE(viewer.WaitFor([&] { return viewer.open_; })) << "the data channel did not open";
  viewer.Send(R"({"type":"ping","t":7})");
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"({"type":"pong","t":7})"); })) << "no pong";
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"("type":"host-stats")"); }, 10s)) << "no host-stats; the channel carried:\n" << [&] {
    std::lock_guard lock(viewer.mu_);
    return base::Join(viewer.texts_, "\n");
  }();

  {
    std::lock_guard lock(in_mu);
    EXPECT_FALSE(in_done) << "the runner ended the viewer";
  }
  // The viewer stops; the host lives on, and ends on SIGTERM.
  send(Json::object({{"type", "stop"}}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(host->Signal(SIGTERM));
  auto st = host->Wait();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->exit_code, 0);
}

}  // namespace
}  // namespace qvl::e2e
