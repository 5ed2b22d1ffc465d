#include "features/calls/runner/calls.hpp"

#include <gtest/gtest.h>

#include "platform/runnerkit/test_host.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"

namespace qvl::features::calls {
namespace {

using base::Json;
using namespace featurehost::test_support;

// A machine that records what the routes hand it.
struct FakeMachine : Machine {
  int desk_new_calls = 0;
  std::optional<std::string> desk_body;
  std::string spoken;
  Json ScreenAsk() override { return Json::object({Json::array({"asking", false})}); }
  std::expected<std::string, runnerkit::DoorError> ScreenFrame(const Context&) override { return "\x89PNG-bytes"; }
  void ScreenStream(net::ResponseWriter& w, net::Request&) override { w.WriteHeader(299); }
  void ScreenRTC(net::ResponseWriter& w, net::Request&) override { w.WriteHeader(298); }
  void ScreenRTCHost(net::ResponseWriter& w, net::Request&) override { w.WriteHeader(297); }
  std::expected<std::pair<int, Json>, runnerkit::DoorError> GrantsAsk(std::string_view) override {
    return std::unexpected(runnerkit::DoorError{403, "machine_is_work", "work"});
  }
  Json Desks(const Context&) override { return Json::object({Json::array({"supported", false})}); }
  std::expected<Json, runnerkit::DoorError> DeskNew(std::optional<std::string> body) override {
    ++desk_new_calls;
    desk_body = std::move(body);
    return Json::object({Json::array({"name", "desk-1"})});
  }
  std::expected<Json, runnerkit::DoorError> DeskRemove(std::string_view name) override {
    return Json::object({Json::array({"removed", std::string(name)})});
  }
  Json VoiceStatus() override { return Json::object(); }
  std::expected<std::string, runnerkit::DoorError> VoiceSay(const Context&, std::string_view text, std::string_view,
                                                            std::string_view) override {
    spoken = std::string(text);
    return std::string("RIFF");
  }
  void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& e) override {
    (void)runnerkit::WriteDoorError(w, e);
  }
};

std::string errorOf(const net::ResponseRecorder& w) {
  auto j = base::Unmarshal(w.Body());
  return j && j->is_object() ? j->value("error", std::string()) : "";
}

TEST(CallsRoutes, WithoutPortsEveryRouteIsOff) {
  Runner r;
  for (const auto& route : RouteTable()) {
    const std::string path = base::ReplaceAll(route.pattern, "{name}", "desk-1");
    const std::string method = base::Split(route.methods, " ")[0];
    auto w = r.Do(method, path);
    EXPECT_EQ(w.Code(), 503) << path;
    EXPECT_EQ(errorOf(w), path.starts_with("/screen/agents") ? "screen_agents_unavailable" : "calls_off") << path;
  }
  EXPECT_EQ(r.Do("GET", "/screen/frame", /*token=*/false).Code(), 401) << "the guard runs first";
  EXPECT_EQ(r.Do("PUT", "/screen/frame").Code(), 405);
}

TEST(CallsRoutes, TheTableIsWhatIsServedWithOrWithoutTheMachine) {
  for (auto machine : {std::shared_ptr<Machine>(), std::shared_ptr<Machine>(std::make_shared<FakeMachine>())}) {
    EXPECT_EQ(runnerkit::testing::ServedBy(New(nullptr, machine)), runnerkit::testing::Listed(RouteTable()))
        << (machine ? "on" : "off");
  }
}

struct WithMachine {
  std::shared_ptr<FakeMachine> m = std::make_shared<FakeMachine>();
  std::unique_ptr<Runner> runner;
  WithMachine() {
    featurehost::Options opts;
    opts.Ports.Set(kCallsPort, std::shared_ptr<Machine>(m));
    runner = std::make_unique<Runner>(std::move(opts));
  }
  net::ResponseRecorder Call(const std::string& method, const std::string& target, std::optional<std::string> body) {
    net::Request r(method, target);
    r.Header().Set("Authorization", Bearer());
    if (body) r.SetBody(std::move(*body));
    net::ResponseRecorder w;
    runner->mux.ServeHTTP(w, r);
    return w;
  }
};

TEST(CallsRoutes, FrameDesksVoiceAndSockets) {
  WithMachine t;
  auto frame = t.Call("GET", "/screen/frame", std::nullopt);
  EXPECT_EQ(frame.Code(), 200);
  EXPECT_EQ(frame.SentHeader().Get("Content-Type"), "image/png");
  EXPECT_EQ(frame.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(frame.SentHeader().Get("Content-Length"), "10");
  auto grants = t.Call("POST", "/screen/grants/ask", "{}");
  EXPECT_EQ(grants.Code(), 403);
  EXPECT_EQ(errorOf(grants), "machine_is_work");

  // A declared empty body reaches the desk maker as no body at all.
  EXPECT_EQ(t.Call("POST", "/screen/control/desks", "").Code(), 201);
  EXPECT_EQ(t.m->desk_new_calls, 1);
  EXPECT_FALSE(t.m->desk_body.has_value());
  EXPECT_EQ(t.Call("POST", "/screen/control/desks", R"({"name":"a"})").Code(), 201);
  EXPECT_EQ(t.m->desk_body, std::optional<std::string>(R"({"name":"a"})"));
  auto removed = t.Call("DELETE", "/screen/control/desks/desk-9", std::nullopt);
  EXPECT_EQ(removed.Code(), 200);
  EXPECT_EQ(base::TrimSpace(removed.Body()), R"({"removed":"desk-9"})");

  for (const std::string& body : std::vector<std::string>{"not json", R"({"text":["x"]})",
                                                          R"({"text":")" + std::string(70000, 'a') + R"("})"}) {
    auto bad = t.Call("POST", "/voice/speak", body);
    EXPECT_EQ(bad.Code(), 400) << body.substr(0, 30);
    EXPECT_EQ(base::TrimSpace(bad.Body()), R"({"error":"bad_request","message":"send {text, voice?, lang?}"})");
  }
  auto said = t.Call("POST", "/voice/speak", R"({"text":"hi","voice":"amy"})");
  EXPECT_EQ(said.Code(), 200);
  EXPECT_EQ(said.SentHeader().Get("Content-Type"), "audio/wav");
  EXPECT_EQ(t.m->spoken, "hi");

  EXPECT_EQ(t.Call("GET", "/screen/stream", std::nullopt).Code(), 299);
  EXPECT_EQ(t.Call("GET", "/screen/control/stream", std::nullopt).Code(), 299);
  EXPECT_EQ(t.Call("GET", "/screen/control/rtc/stream", std::nullopt).Code(), 298);
  EXPECT_EQ(t.Call("GET", "/screen/rtc/host", std::nullopt).Code(), 297);
  // The agents routes have no port here.
  EXPECT_EQ(errorOf(t.Call("GET", "/screen/agents", std::nullopt)), "screen_agents_unavailable");
}

}  // namespace
}  // namespace qvl::features::calls
