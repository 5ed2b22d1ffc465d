#include "runner/internal/service/relay/relay.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/service/relay/identity.hpp"
#include "runner/internal/service/relay/node_state.hpp"
#include <unistd.h>
#include <vector>
#include <algorithm>
#include "platform/testutil/testutil.hpp"
#include "platform/qvlauth/qvlauth.hpp"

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

std::optional<std::vector<std::string>> dirNames(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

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

TEST(RelayURL, Table) {
  struct Case {
    std::string in, want, err;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/base/", "ws://localhost:8080/base/api/nodes/connect", ""},
      {" https://plane.test/x?q=1#f ", "wss://plane.test/x/api/nodes/connect", ""},
      {"HTTPS://plane.test", "wss://plane.test/api/nodes/connect", ""},
      {"wss://plane.test:444//", "wss://plane.test:444//api/nodes/connect", ""},
      {"ws://127.0.0.1:9", "ws://127.0.0.1:9/api/nodes/connect", ""},
      {"http://[::1]:9/", "ws://[::1]:9/api/nodes/connect", ""},
      {"http://10.0.0.5", "", "--control must use HTTPS outside localhost"},
      {"ws://plane.test", "", "--control must use WSS outside localhost"},
      {"http://localhost.evil.test", "", "--control must use HTTPS outside localhost"},
      {"ftp://plane.test", "", "--control must use HTTPS or WSS"},
      {"plane.test", "", "--control must be an absolute Quorvel URL"},
      {"https://", "", "--control must be an absolute Quorvel URL"},
      {"https://user:pw@plane.test", "", "--control must be an absolute Quorvel URL"},
      {"", "", "--control must be an absolute Quorvel URL"},
      {"https://pla ne.test", "", "--control must be an absolute Quorvel URL"},
  };
  for (const auto& c : cases) {
    auto got = relayURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(JournalPrivacy, Table) {
  struct Case {
    const char* shared;
    const char* priv;
    bool want_private;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, true}, {"yes", nullptr, false}, {" ON ", nullptr, false},
      {"yes", "TRUE", true},    {"2", nullptr, true},    {"true", "0", false},
  };
  for (const auto& c : cases) {
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    testutil::ScopedEnv shared("QUORVEL_JOURNAL_SHARED", opt(c.shared));
    testutil::ScopedEnv priv("QUORVEL_JOURNAL_PRIVATE", opt(c.priv));
    EXPECT_EQ(journalPrivate(), c.want_private) << (c.shared ? c.shared : "-") << "/" << (c.priv ? c.priv : "-");
  }
}

TEST(LinkState, RepeatsCountAttemptsExceptWhenConnected) {
  setLink("disconnected", "a");
  const Link first = CurrentLink();
  setLink("disconnected", "b");
  Link again = CurrentLink();
  EXPECT_EQ(again.since, first.since);
  EXPECT_EQ(again.attempts, 1);
  EXPECT_EQ(again.detail, "b");
  setLink("connected", "");
  setLink("connected", "");
  EXPECT_EQ(CurrentLink().attempts, 0);
  EXPECT_EQ(base::Marshal(ToJSON(CurrentLink())).find("attempts"), std::string::npos);
}

TEST_F(RelayTest, SavingCredentialsIsPrivateAndAtomic) {
  const std::string nested = base::Join(home_, "fresh", "deeper", "node.json");
  ASSERT_TRUE(saveCredentials(nested, Credentials{"https://p", "h", "d", "t"}).has_value());
  EXPECT_EQ(base::Stat(nested)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(base::Dir(nested))->mode & 0777, 0700u);
  EXPECT_EQ(*base::ReadFile(nested),
            "{\n  \"controlUrl\": \"https://p\",\n  \"hubId\": \"h\",\n  \"deviceId\": \"d\",\n  "
            "\"deviceToken\": \"t\"\n}\n");
  // Only the file itself is left in the folder.
  auto names = dirNames(base::Dir(nested));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"node.json"});

  // A save that cannot happen leaves the old file as it was.
  WriteState(kComplete);
  ASSERT_TRUE(base::Chmod(base::Dir(state_), 0500).has_value());
  if (::geteuid() != 0) {
    EXPECT_FALSE(saveCredentials(state_, Credentials{"https://p", "h", "d", "t"}).has_value());
    EXPECT_EQ(loadCredentials(state_)->DeviceID, "dev-7");
  }
  ASSERT_TRUE(base::Chmod(base::Dir(state_), 0700).has_value());
}

TEST_F(RelayTest, PairingDropTable) {
  struct Case {
    std::string content, want;
  };
  const std::vector<Case> cases = {
      {"CODE-1\n", "CODE-1"},
      {"  CODE-2  ", "CODE-2"},
      {"two words", ""},
      {std::string(257, 'x'), ""},
      {std::string(256, 'y'), std::string(256, 'y')},
      {"tab\tcode", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", c.content, 0600).has_value());
    EXPECT_TRUE(pairDropWaiting(state_));
    EXPECT_EQ(takePairDrop(state_), c.want) << c.content;
    EXPECT_FALSE(base::Exists(state_ + ".pair")) << c.content;
  }
  // An empty drop neither waits nor goes.
  ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", "", 0600).has_value());
  EXPECT_FALSE(pairDropWaiting(state_));
  EXPECT_EQ(takePairDrop(state_), "");
  EXPECT_TRUE(base::Exists(state_ + ".pair"));
  // Nothing private is left behind by the takes.
  auto names = dirNames(base::Dir(state_));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"node.json.pair"});
}

TEST_F(RelayTest, WaitForPairDrop) {
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(waitForPairDrop(done, 30s, state_));
  EXPECT_TRUE(waitForPairDrop(Context::Background(), 10ms, state_));  // the limit passed
  ASSERT_TRUE(base::WriteFileAtomic(state_ + ".pair", "c", 0600).has_value());
  EXPECT_TRUE(waitForPairDrop(done, 30s, state_) || pairDropWaiting(state_));
  EXPECT_TRUE(waitForPairDrop(Context::Background(), 30s, state_));
}

TEST_F(RelayTest, RejectionMark) {
  markRejected(state_, "node credentials rejected by x (401): no", base::Time::FromUnixMilli(1769850900000));
  EXPECT_EQ(*base::ReadFile(state_ + ".rejected"),
            R"({"at":"2026-01-31T09:15:00Z","reason":"node credentials rejected by x (401): no"})");
  EXPECT_EQ(base::Stat(state_ + ".rejected")->mode & 0777, 0600u);
  clearRejected(state_);
  EXPECT_FALSE(base::Exists(state_ + ".rejected"));
}

TEST_F(RelayTest, WaitIdentityClearedByAPairingDrop) {
  WriteState(kComplete);
  ASSERT_TRUE(saveRefusal(state_, IdentityRefusal{.At = 1, .DeviceID = "dev-7", .Fingerprint = "", .Reason = "r"})
                  .has_value());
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
