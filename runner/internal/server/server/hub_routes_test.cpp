// The hub's seat weighing, and its routes on a runner without a fleet.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/server/hub_seats.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/test_support.hpp"

namespace qvl::server {
namespace {

constexpr std::string_view kHubToken = "hub-routes-token";

SeatPick pick(std::string name, std::string provider, std::optional<double> left, bool healthy = true) {
  return SeatPick{.Name = std::move(name),
                  .Provider = provider,
                  .Free = provider == "local",
                  .Left = left.value_or(0),
                  .Known = left.has_value(),
                  .Healthy = healthy};
}

TEST(HubSeats, SuggestionWeighsQuotaFreedomAndProviders) {
  using V = std::vector<std::string>;
  const auto local = pick("opencode-local-chat", "local", std::nullopt);
  EXPECT_EQ(suggestSeats({local, pick("claude-chat", "claude", 60), pick("codex-chat", "codex", std::nullopt),
                          pick("google-chat", "gemini", 10)}),
            (V{"claude-chat", "codex-chat"}));
  EXPECT_EQ(suggestSeats({local, pick("claude-chat", "claude", 60, false), pick("codex-chat", "codex", 5, false),
                          pick("google-chat", "gemini", 10)}),
            (V{"opencode-local-chat", "google-chat"}));
  EXPECT_EQ(suggestSeats({local, pick("claude-chat", "claude", 60, false)}), V{});
  // Profiles have no provider and never block each other; two seats of one
  // provider are never suggested together.
  EXPECT_EQ(suggestSeats({pick("google-chat", "gemini", 10), pick("zeta", "", std::nullopt),
                          pick("alpha", "", std::nullopt)}),
            (V{"alpha", "zeta"}));
  EXPECT_EQ(suggestSeats({pick("a", "claude", 90), pick("b", "claude", 80), pick("c", "claude", 70)}), V{});
  EXPECT_EQ(suggestSeats({pick("b", "claude", 30), pick("a", "codex", 90)}), (V{"a", "b"}));
}

TEST(HubSeats, QuotaLeftIsTheSmallestShareOfTheProvidersPools) {
  broker::ProviderSnapshot claude;
  claude.Provider = "Claude";
  claude.Pools = {broker::QuotaPool{}, broker::QuotaPool{}, broker::QuotaPool{}};
  claude.Pools[0].Limit = 200;
  claude.Pools[0].Remaining = 100;
  claude.Pools[1].Limit = 0;  // no limit to divide by: not counted
  claude.Pools[1].Remaining = 0;
  claude.Pools[2].Remaining = 1;  // no limit known
  broker::ProviderSnapshot cli;
  cli.Provider = "anthropic";
  cli.ConnectionID = "claude-cli";
  cli.Pools = {broker::QuotaPool{}};
  cli.Pools[0].Limit = 10;
  cli.Pools[0].Remaining = 2;
  EXPECT_EQ(quotaLeft("claude", {claude}), 50.0);
  EXPECT_EQ(quotaLeft("claude", {claude, cli}), 20.0);
  EXPECT_FALSE(quotaLeft("codex", {claude, cli}));
  EXPECT_FALSE(quotaLeft("local", {claude}));
  EXPECT_FALSE(quotaLeft("", {claude}));
}

struct NoFleet {
  testutil::TempDir root{"hub-routes-"};
  std::optional<testing::RoutedServer> served;

  NoFleet() {
    EXPECT_TRUE(base::MkdirAll(base::Join(root.path(), "proj", ".agent-hub")));
    served.emplace(root.path(), std::string(kHubToken));
  }
  std::pair<int, base::Json> Do(const std::string& method, const std::string& target, std::string body = "") {
    return served->Do(method, target, std::move(body));
  }
};

TEST(HubRoutes, WithoutAFleetNoBuiltinSeatCanSitDown) {
  NoFleet f;
  auto [status, body] = f.Do("GET", "/workspaces/proj/hub/seats");
  ASSERT_EQ(status, 200) << base::Marshal(body);
  ASSERT_EQ(body["seats"].size(), 4u);
  for (const auto& seat : body["seats"].as_array()) {
    EXPECT_EQ(seat["builtin"], true);
    EXPECT_EQ(seat["ready"], seat["name"].as_string() + " cannot sit down: the fleet is off on this machine");
  }
  EXPECT_EQ(body["seats"][0]["free"], true);
  EXPECT_EQ(body["suggest"], base::Json::array());
  auto table = f.Do("POST", "/workspaces/proj/hub/roundtable",
                    R"({"room":"r","question":"q?","seats":["codex-chat","claude-chat"]})");
  EXPECT_EQ(table.first, 400);
  EXPECT_EQ(table.second["message"], "codex-chat cannot sit down: the fleet is off on this machine");
}

// The seats of a round table are agent programs at work on this machine:
// the stop ends a running table as it ends the other background work, its
// closing summary included, instead of letting the seats go on talking for
// the table's quarter of an hour.
TEST(HubRoutes, TheStopEndsARunningRoundTable) {
  NoFleet f;
  const std::string proj = base::Join(f.root.path(), "proj");
  const std::string harnesses = base::Join(proj, ".quorvel", "harnesses");
  ASSERT_TRUE(base::MkdirAll(harnesses));
  // Each seat notes every time it is asked, then talks until it is ended.
  for (const std::string name : {"first", "second"}) {
    ASSERT_TRUE(base::WriteFileAtomic(
        base::Join(harnesses, name + ".yaml"),
        "argv: [sh, -c, 'echo asked >> asked-" + name + "; exec tail -f /dev/null', \"{{prompt}}\"]\n"));
  }
  auto started = f.Do("POST", "/workspaces/proj/hub/roundtable",
                      R"({"room":"r","question":"tabs or spaces?","seats":["first","second"]})");
  ASSERT_EQ(started.first, 200) << base::Marshal(started.second);
  const std::string asked_first = base::Join(proj, "asked-first");
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(asked_first); }));

  auto stopped = f.Do("POST", "/stop", R"({"by":"app"})");
  ASSERT_EQ(stopped.first, 200) << base::Marshal(stopped.second);
  // The table's own last word reaches the room once it has ended.
  auto table_ended = [&] {
    auto [status, thread] = f.Do("GET", "/workspaces/proj/hub/rooms/r");
    if (status != 200) return false;
    for (const auto& m : thread["messages"].as_array()) {
      if (m["from"] == "roundtable") return true;
    }
    return false;
  };
  EXPECT_TRUE(testutil::Eventually(table_ended)) << "the table talked on through the stop";
  // Nobody was asked after the stop: not the next seat, nor the first one
  // again for the summary.
  EXPECT_FALSE(base::Exists(base::Join(proj, "asked-second")));
  auto asked = base::ReadFile(asked_first);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "asked\n");

  // Once the person gives the work back, a new table sits down as before.
  auto resumed = f.Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_EQ(resumed.first, 200) << base::Marshal(resumed.second);
  auto again = f.Do("POST", "/workspaces/proj/hub/roundtable",
                    R"({"room":"r2","question":"and now?","seats":["second","first"]})");
  ASSERT_EQ(again.first, 200) << base::Marshal(again.second);
  EXPECT_TRUE(testutil::Eventually([&] { return base::Exists(base::Join(proj, "asked-second")); }));
}

TEST(DelegateRoutes, WithoutAConductorEveryRouteIsOff) {
  NoFleet f;
  const std::pair<const char*, const char*> routes[] = {{"GET", "/delegate"},
                                                        {"POST", "/delegate/answering"},
                                                        {"POST", "/delegate/s1/stop"},
                                                        {"POST", "/delegate/s1/send"},
                                                        {"POST", "/workspaces/proj/delegate"}};
  for (const auto& [method, path] : routes) {
    auto [status, body] = f.Do(method, path, "{}");
    EXPECT_EQ(status, 503) << path;
    EXPECT_EQ(body["error"], "delegate_off") << path;
    EXPECT_EQ(body["message"], "agent dispatch is off on this runner") << path;
  }
}

}  // namespace
}  // namespace qvl::server
