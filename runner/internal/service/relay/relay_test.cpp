#include "runner/internal/service/relay/relay.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/qvlauth/qvlauth.hpp"

namespace qvl::relay {
namespace {

using namespace std::chrono_literals;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = base::Join(home_, ".quorvel", "node.json");
    ASSERT_TRUE(base::MkdirAll(base::Dir(state_), 0700).has_value());
  }
  void WriteState(const std::string& json) { ASSERT_TRUE(base::WriteFileAtomic(state_, json, 0600).has_value()); }

  testutil::TempHome temp_home_{"relay-test-"};
  std::string home_ = temp_home_.path();
  std::string state_;
};

constexpr const char* kComplete =
    R"({"controlUrl":"https://plane.example.test","hubId":"h1","deviceId":"dev-7","deviceToken":"secret"})";

TEST_F(RelayTest, CredentialsAndDeviceID) {
  EXPECT_EQ(DefaultStatePath().value(), state_);
  EXPECT_EQ(SelfDeviceID(), "");  // no file

  WriteState(kComplete);
  auto c = loadCredentials(state_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ControlURL, "https://plane.example.test");
  EXPECT_EQ(c->HubID, "h1");
  EXPECT_EQ(c->DeviceToken, "secret");
  EXPECT_EQ(SelfDeviceID(), "dev-7");

  WriteState(R"({"controlUrl":"https://p","hubId":"h1","deviceId":"dev-7","deviceToken":""})");
  ASSERT_FALSE(loadCredentials(state_).has_value());
  EXPECT_EQ(loadCredentials(state_).error().Message(), "incomplete node credentials");
  EXPECT_EQ(SelfDeviceID(), "");

  WriteState("{not json");
  EXPECT_FALSE(loadCredentials(state_).has_value());
  EXPECT_EQ(SelfDeviceID(), "");

  WriteState(R"({"controlUrl":"https://p","hubId":"h1","deviceId":7,"deviceToken":"t"})");
  EXPECT_FALSE(loadCredentials(state_).has_value());
}

TEST_F(RelayTest, ResolveControlURL) {
  const std::string def(qvlauth::kDefaultControlURL);
  EXPECT_EQ(ResolveControlURL("  https://given.test  ", state_), "https://given.test");
  EXPECT_EQ(ResolveControlURL(" ", state_), def);  // no credentials
  WriteState(kComplete);
  EXPECT_EQ(ResolveControlURL("", state_), "https://plane.example.test");
  EXPECT_EQ(ResolveControlURL("", ""), "https://plane.example.test");  // the default path
  WriteState(R"({"controlUrl":"https://plane.example.test","hubId":"","deviceId":"d","deviceToken":"t"})");
  EXPECT_EQ(ResolveControlURL("", state_), def);
}

TEST_F(RelayTest, RunIsNotBuiltAndSaysSo) {
  std::string logged;
  Config cfg;
  cfg.LocalURL = "http://127.0.0.1:1";
  cfg.Log = [&](std::string_view l) { logged += l; };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(relay::Run(ctx, cfg).has_value());
  EXPECT_NE(logged.find("not built yet"), std::string::npos) << logged;
  EXPECT_FALSE(AnnounceSleeping());

  cfg.PairCode = "ABCD";
  auto paired = relay::Run(Context::Background(), cfg);
  ASSERT_FALSE(paired.has_value());
  EXPECT_EQ(paired.error().Message(), "relay: pairing is not built yet");
}

TEST_F(RelayTest, WaitIdentityClearedByAPairingDrop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", "", 0600).has_value());  // empty: not waiting
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(WaitIdentityCleared(ctx, state_));

  ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", "CODE1\n", 0600).has_value());
  EXPECT_TRUE(WaitIdentityCleared(Context::Background(), state_));
}

}  // namespace
}  // namespace qvl::relay
