// The stay-awake handlers over a fake keeper and phone door, and the busy
// count they and the self-swap watch read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::server {
namespace {

struct FakeKeeper : AwakeKeeper {
  AwakeStatus st{.policy = {}, .holding = true, .onAC = true, .supported = true, .lidGuardInstalled = false,
                 .lidGuardArmed = false, .lidGuardCommand = "", .busy = 2, .lowBattery = false, .lidNote = ""};
  int sets = 0;
  AwakeStatus Status() override { return st; }
  Result<AwakeStatus> Set(const AwakePolicy& p) override {
    ++sets;
    st.policy = p;
    return st;
  }
};

struct FakeDoor : PhoneDoor {
  bool open = false;
  bool Listening() override { return open; }
  std::vector<std::string> URLs() override {
    if (!open) return {};
    return {"http://192.168.1.9:7682/phone?t=door-token"};
  }
  void Follow(bool serve) override { open = serve; }
};

struct Awake : ::testing::Test {
  std::shared_ptr<FakeKeeper> keeper = std::make_shared<FakeKeeper>();
  std::shared_ptr<FakeDoor> door = std::make_shared<FakeDoor>();
  std::unique_ptr<Server> srv =
      NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr, {WithAwake(keeper, door)});

  std::pair<int, base::Json> put(std::string body, bool relayed) {
    net::Request r("PUT", "/companion/awake");
    r.SetBody(std::move(body));
    if (relayed) r.Header().Set("X-Quorvel-Via", "relay");
    net::ResponseRecorder w;
    srv->handleAwakeSet(w, r);
    return {w.Code(), base::Unmarshal(w.Body()).value_or(base::Json())};
  }
  std::pair<int, base::Json> get(bool relayed) {
    net::Request r("GET", "/companion/awake");
    if (relayed) r.Header().Set("X-Quorvel-Via", "relay");
    net::ResponseRecorder w;
    srv->handleAwakeStatus(w, r);
    return {w.Code(), base::Unmarshal(w.Body()).value_or(base::Json())};
  }
};

TEST_F(Awake, ServingPhonesIsTurnedOnOnlyAtTheMachine) {
  auto [code, refused] = put(R"({"enabled":true,"lanServe":true})", true);
  EXPECT_EQ(code, 403);
  EXPECT_EQ(refused["error"].as_string(), "machine_setting_local_only");
  EXPECT_EQ(keeper->sets, 0) << "a refused change changes nothing";
  EXPECT_FALSE(door->open);

  auto [on, view] = put(R"({"enabled":true,"lanServe":true,"unknown":1})", false);
  EXPECT_EQ(on, 200);
  EXPECT_TRUE(door->open) << "the door follows the policy";
  EXPECT_EQ(view["lanServe"], base::Json(true));
  EXPECT_EQ(view["lanListening"], base::Json(true));
  ASSERT_EQ(view["phoneUrls"].size(), 1u);
  EXPECT_EQ(view["busy"].as_int(), 2);
  EXPECT_FALSE(view.contains("lidGuardCommand"));
  EXPECT_EQ(base::Marshal(view),
            R"({"enabled":true,"onBatteryToo":false,"lidGuard":false,"lanServe":true,"holding":true,"onAC":true,)"
            R"("supported":true,"lidGuardInstalled":false,"lidGuardArmed":false,"busy":2,"lowBattery":false,)"
            R"("lanListening":true,"phoneUrls":["http://192.168.1.9:7682/phone?t=door-token"]})");
  keeper->st.lidGuardCommand = "sudo qvl awake lid";
  keeper->st.lidNote = "closing the lid sleeps";
  EXPECT_EQ(base::Marshal(get(true).second),
            R"({"enabled":true,"onBatteryToo":false,"lidGuard":false,"lanServe":true,"holding":true,"onAC":true,)"
            R"("supported":true,"lidGuardInstalled":false,"lidGuardArmed":false,)"
            R"("lidGuardCommand":"sudo qvl awake lid","busy":2,"lowBattery":false,)"
            R"("lidNote":"closing the lid sleeps","lanListening":true})");
  keeper->st.lidGuardCommand.clear();
  keeper->st.lidNote.clear();

  // Relayed: keeping it on and changing another flag is allowed, the
  // addresses with the door's token never go that way.
  auto [kept, relayed_view] = put(R"({"enabled":false,"lanServe":true})", true);
  EXPECT_EQ(kept, 200);
  EXPECT_FALSE(relayed_view.contains("phoneUrls"));
  EXPECT_FALSE(get(true).second.contains("phoneUrls"));
  EXPECT_TRUE(get(false).second.contains("phoneUrls"));
  // Turning it off from the relay is allowed; an empty body turns all off.
  EXPECT_EQ(put(R"({"lanServe":false})", true).first, 200);
  EXPECT_FALSE(door->open);
  EXPECT_EQ(put("{}", false).second["enabled"], base::Json(false));
  auto [bad, why] = put("not json", false);
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(why["message"].as_string(), "invalid JSON body");
}

TEST_F(Awake, ThePolicyBodyIsReadFlagByFlag) {
  struct Case {
    std::string body;
    int code;
    bool enabled;  // when 200
  };
  const std::vector<Case> cases = {
      {R"({"enabled":true})", 200, true},
      {R"({"enabled":null,"lidGuard":true})", 200, false},  // null is left out
      {R"({"Enabled":true})", 200, false},                  // keys match exactly
      {R"({"enabled":1})", 400, false},
      {R"({"lidGuard":"yes"})", 400, false},
      {"null", 400, false},
      {"[]", 400, false},
      {"true", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const int before = keeper->sets;
    auto [code, answer] = put(c.body, false);
    EXPECT_EQ(code, c.code);
    if (c.code == 200) {
      EXPECT_EQ(answer["enabled"], base::Json(c.enabled));
      EXPECT_EQ(keeper->sets, before + 1);
    } else {
      EXPECT_EQ(answer["error"].as_string(), "bad_request");
      EXPECT_EQ(answer["message"].as_string(), "invalid JSON body");
      EXPECT_EQ(keeper->sets, before) << "a refused body changes nothing";
    }
  }
}

TEST(AwakeOff, WithoutAKeeperBothAnswer503) {
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr, {});
  for (bool set : {false, true}) {
    net::Request r(set ? "PUT" : "GET", "/companion/awake");
    r.SetBody("{}");
    net::ResponseRecorder w;
    if (set) {
      srv->handleAwakeSet(w, r);
    } else {
      srv->handleAwakeStatus(w, r);
    }
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(w.Body(),
              "{\"error\":\"awake_unavailable\",\"message\":\"this runner was built without the stay-awake switch\"}\n");
  }
}

TEST(BusyCount, TheMeterScriptRunsAndTerminalsAddUp) {
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr, {});
  EXPECT_EQ(srv->AwakeBusy(), 0);
  EXPECT_EQ(srv->busyCount(), 0);
  auto end = srv->jobs().begin();
  srv->SetBusySources([] { return 2; }, [] { return 1; });
  srv->SetTerminalCounts([] { return 4; }, [] { return 0; });
  EXPECT_EQ(srv->workBesideShells(), 3);
  EXPECT_EQ(srv->AwakeBusy(), 4) << "only terminals that printed lately keep the machine awake";
  EXPECT_EQ(srv->busyCount(), 7) << "/healthz counts every live terminal";
  end();
  end();
  EXPECT_EQ(srv->workBesideShells(), 2) << "an end function lowers the meter once";
}

}  // namespace
}  // namespace qvl::server
