// WebRTC signalling and its remote-input gate through the built runner: a
// screen host and viewers played by the test over the runner's two
// sockets, and input performed on a virtual X11 display of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"
#include "tests/e2e_support.hpp"
#include "tests/screen_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "calls-rtc-token";

// A runner whose HOME is a folder of the test's, on `display` (none when
// empty); a viewer dials as the screen's owner or not.
struct Env : ScreenRunner {
  explicit Env(const std::string& display = "") : ScreenRunner("qvl-rtc-", kToken, display) {}
  std::unique_ptr<net::WebSocket> Dial(const std::string& path, bool owner) const {
    return ScreenRunner::Dial(path, owner ? OwnerHeader() : net::Header{});
  }
};

TEST(CallsRTC, ViewerRefusals) {
  Env e;
  e.on("screen-on");
  {
    auto v = e.Dial("/screen/control/rtc/stream", false);
    ASSERT_TRUE(v);
    auto status = AwaitType(*v, "status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["code"].as_string(), "screen_input_owner_session_required");
  }
  {
    auto v = e.Dial("/screen/control/rtc/stream?screen=desk-1", true);
    ASSERT_TRUE(v);
    auto status = AwaitType(*v, "status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["code"].as_string(), "screen_desk_missing");
  }
  {
    // No host within three seconds.
    auto v = e.Dial("/screen/control/rtc/stream?screen=main", true);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(ExpectEnded(*v, "screen_rtc_no_host"));
    EXPECT_EQ(v->PeerClose()->code, 1000);
  }
}

TEST(CallsRTC, SignallingBetweenHostAndViewer) {
  Env e;
  e.on("screen-on");
  auto host = e.Dial("/screen/rtc/host", false);
  ASSERT_TRUE(host);
  auto viewer = e.Dial("/screen/control/rtc/stream", true);
  ASSERT_TRUE(viewer);
  auto hello = AwaitType(*viewer, "hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE((*hello)["rtc"].as_bool());
  const std::string id = (*hello)["session"].as_string();
  EXPECT_EQ(id.size(), 18u);
  auto open = AwaitType(*host, "open");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["session"].as_string(), id);

  ASSERT_TRUE(viewer->Write(R"({"type":"signal","data":{"sdp":"offer-1","n":[1,2]}})"));
  auto sig = AwaitType(*host, "signal");
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::Marshal(*sig), R"({"type":"signal","session":")" + id + R"(","data":{"sdp":"offer-1","n":[1,2]}})");
  ASSERT_TRUE(host->Write(R"({"type":"signal","session":")" + id + R"(","data":{"sdp":"answer-1"}})"));
  auto back = AwaitType(*viewer, "signal");
  ASSERT_TRUE(back);
  EXPECT_EQ(base::Marshal(*back), R"({"type":"signal","data":{"sdp":"answer-1"}})");
  ASSERT_TRUE(viewer->Write(R"({"type":"ping","t":"x"})"));
  auto pong = AwaitType(*viewer, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["t"].as_string(), "x");

  // The host ends the viewer with its own code.
  ASSERT_TRUE(host->Write(R"({"type":"status","session":")" + id + R"(","code":"screen_rtc_capture_failed"})"));
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(*viewer, "screen_rtc_capture_failed"));
  auto closed = AwaitType(*host, "close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["session"].as_string(), id);

  // A second host replaces the first, whose viewers lose their host.
  auto viewer2 = e.Dial("/screen/control/rtc/stream", true);
  ASSERT_TRUE(viewer2);
  ASSERT_TRUE(AwaitType(*viewer2, "hello"));
  auto host2 = e.Dial("/screen/rtc/host", false);
  ASSERT_TRUE(host2);
  auto gone = AwaitType(*viewer2, "status");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["code"].as_string(), "screen_rtc_host_gone");
  while (host->Read(10s)) {
  }
  ASSERT_TRUE(host->PeerClose());
  EXPECT_EQ(host->PeerClose()->reason, "replaced");
}

TEST(CallsRTC, RemoteInputThroughTheGate) {
  screenshare::TestDisplay x({.retro = false});
  if (!x.ok() || !proc::LookPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  Env e(x.name());
  e.on("screen-on");
  auto host = e.Dial("/screen/rtc/host", false);
  ASSERT_TRUE(host);
  // A host that performs no input of its own: the runner performs it.
  ASSERT_TRUE(host->Write(R"({"type":"caps","inject":"","clipboard":false})"));
  auto viewer = e.Dial("/screen/control/rtc/stream", true);
  ASSERT_TRUE(viewer);
  auto hello = AwaitType(*viewer, "hello");
  ASSERT_TRUE(hello);
  const std::string id = (*hello)["session"].as_string();
  const std::string sess = R"(,"session":")" + id + R"(")";
  ASSERT_TRUE(AwaitType(*host, "open"));

  const auto before = x.Pointer();
  ASSERT_NE(before.first, -1) << "xdotool did not say where the pointer is";
  ASSERT_TRUE(host->Write(R"({"type":"input")" + sess + R"(,"seq":1,"event":{"kind":"move","x":0.1,"y":0.1}})"));
  auto refused = AwaitType(*host, "result");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"].as_string(), "screen_input_not_approved");
  EXPECT_EQ(x.Pointer(), before);

  // Control asked while the input switch is off: the person is asked, and
  // switches input on at the machine.
  ASSERT_TRUE(host->Write(R"({"type":"control")" + sess + R"(,"on":true})"));
  auto asking = AwaitType(*host, "control");
  ASSERT_TRUE(asking);
  EXPECT_EQ((*asking)["code"].as_string(), "screen_input_asking");
  e.on("screen-input");
  auto granted = AwaitType(*host, "control");
  ASSERT_TRUE(granted);
  EXPECT_TRUE((*granted)["on"].as_bool()) << base::Marshal(*granted);

  ASSERT_TRUE(host->Write(R"({"type":"input")" + sess + R"(,"seq":1,"event":{"kind":"move","x":0.5,"y":0.25}})"));
  auto done = AwaitType(*host, "result");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["code"].as_string(), "") << base::Marshal(*done);
  EXPECT_EQ(x.Pointer(), std::make_pair(320, 120));
  ASSERT_TRUE(host->Write(R"({"type":"input")" + sess + R"(,"seq":1,"event":{"kind":"move","x":0.9,"y":0.9}})"));
  auto replay = AwaitType(*host, "result");
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["code"].as_string(), "screen_input_invalid");

  // The stop switch ends control for good, and the next event is refused
  // and not performed.
  ASSERT_EQ(e.Do("POST", "/stop", R"({"by":"test"})").status, 200);
  auto ended = AwaitType(*host, "control");
  ASSERT_TRUE(ended);
  EXPECT_FALSE((*ended)["on"].as_bool());
  EXPECT_EQ((*ended)["code"].as_string(), "screen_input_stopped");
  ASSERT_TRUE(host->Write(R"({"type":"input")" + sess + R"(,"seq":2,"event":{"kind":"move","x":0.9,"y":0.9}})"));
  auto held = AwaitType(*host, "result");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["code"].as_string(), "screen_input_stopped");
  EXPECT_EQ(x.Pointer(), std::make_pair(320, 120));
  // While stopped, no new viewer gets in.
  net::Header header;
  header.Set("Authorization", "Bearer " + std::string(kToken));
  header.Set("X-Quorvel-Screen-Owner", "owner@example.com");
  net::DialRefusal refusal;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto late = net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(e.runner->port()) + "/screen/control/rtc/stream",
                                 header, &refusal);
  cancel();
  EXPECT_FALSE(late);
  EXPECT_EQ(refusal.status, 423);
}

}  // namespace
}  // namespace qvl::e2e
