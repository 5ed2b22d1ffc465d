#include "runner/internal/capacity/broker/capacity.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/broker/reserve.hpp"

namespace qvl::broker {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  base::Time now = base::Time::FromUnix(1'800'000'000);
  Capacity::Clock fn() {
    return [this] { return now; };
  }
};

ProviderSnapshot ready(std::string conn, std::string auth = "subscription") {
  ProviderSnapshot s;
  s.ConnectionID = std::move(conn);
  s.AuthMode = std::move(auth);
  s.Installed = true;
  s.Authenticated = true;
  s.Health = "ready";
  return s;
}

// The snapshot as it is answered and stored: keys in field order, empty and
// absent members left out, times in UTC.
TEST(SnapshotJSON, OrderTimesAndLeftOutMembers) {
  ProviderSnapshot bare;
  EXPECT_EQ(base::Marshal(ToJSON(bare)),
            R"({"connectionId":"","provider":"","adapter":"","authMode":"","installed":false,"authenticated":false,)"
            R"("health":"","pools":[],"source":"","confidence":0,"observedAt":"0001-01-01T00:00:00Z"})");

  const base::Time at = base::Time::FromUnix(1'800'000'000).In(2 * 3600);
  QuotaPool pool;
  pool.ID = "p1";
  pool.Label = "weekly";
  pool.WindowDurationMins = 0;
  pool.Kind = "window";
  pool.Unit = "percent";
  pool.Remaining = 12.5;
  pool.ResetsAt = at;
  pool.State = "low";
  pool.Source = "provider";
  pool.Confidence = 0.75;
  pool.ObservedAt = at;
  EXPECT_EQ(base::Marshal(ToJSON(pool)),
            R"({"id":"p1","label":"weekly","windowDurationMins":0,"kind":"window","unit":"percent",)"
            R"("remaining":12.5,"resetsAt":"2027-01-15T08:00:00Z","state":"low","source":"provider",)"
            R"("confidence":0.75,"observedAt":"2027-01-15T08:00:00Z"})");

  ProviderSnapshot full = ready("c1");
  full.Account = "ann";
  full.Version = "2.1";
  full.CooldownUntil = at;
  full.Pools = {pool};
  full.QuotaInfo = ProviderQuotaInfo{};
  full.QuotaRetryAt = at;
  full.ObservedAt = at;
  const std::string got = base::Marshal(ToJSON(full));
  EXPECT_EQ(got,
            R"({"connectionId":"c1","account":"ann","provider":"","adapter":"","authMode":"subscription",)"
            R"("installed":true,"authenticated":true,"version":"2.1","health":"ready",)"
            R"("cooldownUntil":"2027-01-15T08:00:00Z","pools":[)" + base::Marshal(ToJSON(pool)) +
                R"(],"quotaInfo":{},"quotaRetryAt":"2027-01-15T08:00:00Z","source":"","confidence":0,)"
                R"("observedAt":"2027-01-15T08:00:00Z"})");
}

Router::DriverLookup everyDriver() {
  return [](std::string_view conn) { return std::pair<std::string, bool>(std::string(conn), true); };
}

TEST(QuotaSignal, Patterns) {
  for (std::string_view yes : {"HTTP 429", "Rate Limit reached", "rate_limit_error", "Too Many Requests",
                               "quota exceeded", "Usage limit reached", "RESOURCE EXHAUSTED", "Overloaded"}) {
    EXPECT_TRUE(IsQuotaSignal(yes)) << yes;
  }
  EXPECT_FALSE(IsQuotaSignal("exit status 1"));
  EXPECT_FALSE(IsQuotaSignal(""));
}

TEST(Capacity, CooldownsDoubleToTheHourAndASuccessResetsThem) {
  FakeClock clock;
  Capacity cap(clock.fn());
  EXPECT_FALSE(cap.ReportFailure("claude-cli", "exit status 1"));
  EXPECT_EQ(cap.Decorate(ready("claude-cli")).Health, "ready");
  const std::vector<int> minutes = {5, 10, 20, 40, 60, 60, 60};
  for (int m : minutes) {
    ASSERT_TRUE(cap.ReportFailure("claude-cli", "  429 Too Many Requests\n"));
    const ProviderSnapshot s = cap.Decorate(ready("claude-cli"));
    ASSERT_EQ(s.Health, "cooldown");
    EXPECT_EQ(*s.CooldownUntil, clock.now.Add(std::chrono::minutes(m))) << m;
    EXPECT_EQ(s.CooldownWhy, "429 Too Many Requests");
  }
  // Other connections are untouched; an open breaker leaves other health alone.
  EXPECT_EQ(cap.Decorate(ready("codex-cli")).Health, "ready");
  ProviderSnapshot login = ready("claude-cli");
  login.Health = "needs_login";
  EXPECT_EQ(cap.Decorate(login).Health, "needs_login");
  // Past the cool-down the connection is offered again, strikes kept.
  clock.now = clock.now.Add(61min);
  EXPECT_EQ(cap.Decorate(ready("claude-cli")).Health, "ready");
  ASSERT_TRUE(cap.ReportFailure("claude-cli", "quota"));
  EXPECT_EQ(*cap.Decorate(ready("claude-cli")).CooldownUntil, clock.now.Add(60min));

  cap.ReportSuccess("claude-cli");
  EXPECT_EQ(cap.Decorate(ready("claude-cli")).Health, "ready");
  ASSERT_TRUE(cap.ReportFailure("claude-cli", "rate limit"));
  EXPECT_EQ(*cap.Decorate(ready("claude-cli")).CooldownUntil, clock.now.Add(5min));
}

TEST(Capacity, ReasonKeepsItsFirst200Bytes) {
  Capacity cap;
  const std::string text = "429 " + std::string(296, 'x');
  ASSERT_TRUE(cap.ReportFailure("c", text));
  EXPECT_EQ(cap.Decorate(ready("c")).CooldownWhy, text.substr(0, 200));
}

// The reason leaves the machine with the snapshot: a key in the failed
// run's words is masked, controls are shown, and the cut ends on a whole
// character.
TEST(Capacity, ReasonIsMaskedShownAndCutOnACharacter) {
  Capacity cap;
  ASSERT_TRUE(cap.ReportFailure("c", "429 rate limit for key sk-ant-api03-abcdefghijkl\x1b[2J"));
  EXPECT_EQ(cap.Decorate(ready("c")).CooldownWhy, "429 rate limit for key \xC2\xABhidden\xC2\xBB\\e[2J");
  const std::string text = "429 " + std::string(195, 'x') + "\xC3\xA9 more";
  ASSERT_TRUE(cap.ReportFailure("d", text));
  EXPECT_EQ(cap.Decorate(ready("d")).CooldownWhy, text.substr(0, 199));
}

TEST(Router, ScoresByPlaceAndRunsInFlight) {
  Router router;
  const std::vector<ProviderSnapshot> snaps = {ready("claude-cli"), ready("codex-cli")};
  auto [first, err] = router.Decide({}, snaps, everyDriver());
  ASSERT_FALSE(err);
  EXPECT_EQ(first.ID, "route-1");
  EXPECT_EQ(first.Selected, "claude-cli");
  ASSERT_EQ(first.Candidates.size(), 2u);
  EXPECT_EQ(first.Candidates[0].Score, 100);
  EXPECT_EQ(first.Candidates[1].Score, 90);
  EXPECT_TRUE(first.Candidates[0].Selected);
  EXPECT_EQ(first.Candidates[1].Reason, "ready \u00b7 priority 2 \u00b7 0 in flight");

  for (int i = 0; i < 3; ++i) router.Reserve("claude-cli");
  auto [second, err2] = router.Decide({}, snaps, everyDriver());
  ASSERT_FALSE(err2);
  EXPECT_EQ(second.Candidates[0].Score, 25);
  EXPECT_EQ(second.Selected, "codex-cli");
  EXPECT_EQ(second.Candidates[0].Reason, "ready \u00b7 priority 1 \u00b7 3 in flight");

  for (int i = 0; i < 5; ++i) router.Release("claude-cli");
  EXPECT_EQ(router.InFlight("claude-cli"), 0);
  router.Release("never-seen");
  EXPECT_EQ(router.InFlight("never-seen"), 0);
  ASSERT_TRUE(router.Decision("route-2"));
  EXPECT_EQ(router.Decision("route-2")->Selected, "codex-cli");
}

TEST(Router, RejectionsExplainThemselves) {
  FakeClock clock;
  Router router([&clock] { return clock.now; });
  ProviderSnapshot missing = ready("grok-cli");
  missing.Installed = false;
  ProviderSnapshot login = ready("google-cli");
  login.Authenticated = false;
  ProviderSnapshot cooling = ready("claude-cli");
  cooling.Health = "cooldown";
  cooling.CooldownUntil = base::Time::FromUnix(1'800'000'000 + 3600 * 2 + 300);  // 10:05 UTC
  cooling.CooldownWhy = "429";
  const std::vector<ProviderSnapshot> snaps = {missing, login, cooling, ready("api", "api_key"),
                                               ready("claude-cli:work"), ready("codex-cli")};
  const Router::DriverLookup lookup = [](std::string_view conn) {
    return std::pair<std::string, bool>(std::string(conn), conn != "claude-cli:work");
  };
  auto [d, err] = router.Decide({.Latency = "", .ProviderAllowlist = {}, .Overage = ""}, snaps, lookup);
  ASSERT_FALSE(err);
  EXPECT_EQ(d.Selected, "codex-cli");
  EXPECT_EQ(d.Candidates[5].Score, 50);
  EXPECT_EQ(d.Candidates[0].Reason, "CLI is not installed");
  EXPECT_EQ(d.Candidates[1].Reason, "needs login");
  EXPECT_EQ(d.Candidates[2].Reason, "cooldown until 10:05: 429");
  EXPECT_EQ(d.Candidates[3].Reason, "api_key metering rejected: overage=never");
  EXPECT_EQ(d.Candidates[4].Reason, "no local driver for this connection");
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(d.Candidates[i].Rejected);

  // Overage "allowed" admits the key-metered connection.
  auto [allowed, e2] = router.Decide({.Latency = "", .ProviderAllowlist = {}, .Overage = "allowed"}, snaps, lookup);
  ASSERT_FALSE(e2);
  EXPECT_EQ(allowed.Selected, "api");

  // An allowlist of connection ids; a provider name matches nothing.
  auto [only, e3] = router.Decide({.Latency = "", .ProviderAllowlist = {"openai"}, .Overage = ""},
                                  {ready("codex-cli")}, lookup);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->Message(), "no eligible provider connection: codex-cli \u2014 not in the intent's provider allowlist");
  EXPECT_FALSE(only.Candidates[0].Selected);
  EXPECT_EQ(base::Marshal(ToJSON(only)).find("\"selected\":\"") , std::string::npos);
}

TEST(Router, NoSnapshotsFailsAndStillSpendsAnIdAndOnly200AreKept) {
  Router router;
  auto [d, err] = router.Decide({}, {}, everyDriver());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "no eligible provider connection: no provider connections are known");
  EXPECT_EQ(d.ID, "route-1");
  EXPECT_TRUE(router.Decision("route-1"));
  for (int i = 0; i < 200; ++i) (void)router.Decide({}, {}, everyDriver());
  EXPECT_FALSE(router.Decision("route-1"));
  EXPECT_TRUE(router.Decision("route-2"));
  EXPECT_TRUE(router.Decision("route-201"));
}

TEST(WindowReserve, BlocksOnlyLivePercentPoolsBelowTheirPromise) {
  testutil::TempDir tmp{"reserve"};
  auto reserve = NewWindowReserve(tmp.path());
  ProviderSnapshot s = ready("claude-cli");
  QuotaPool pool;
  pool.ID = "five_hour";
  pool.Unit = "percent";
  pool.Limit = 100;
  pool.Remaining = 25;
  s.Pools = {pool};
  EXPECT_EQ(reserve->Blocked("claude-cli", {s}), "");
  reserve->Set({{"claude-cli:five_hour", 30}, {"", 50}, {"codex-cli:x", 0}});
  EXPECT_EQ(reserve->All().size(), 1u);
  EXPECT_EQ(reserve->Blocked("claude-cli", {s}),
            "30% of claude-cli (five_hour) is promised to other people and only 25% is left: this turn would spend "
            "their share. Lower or remove the promise in QOR: Brain, Your AI, or wait for the window to reset.");
  EXPECT_EQ(reserve->Blocked("codex-cli", {s}), "");
  ProviderSnapshot rolled = s;
  rolled.Pools[0].ResetsAt = base::Time::Now().Add(-1min);
  EXPECT_EQ(reserve->Blocked("claude-cli", {rolled}), "");
  ProviderSnapshot other = s;
  other.Pools[0].Unit = "requests";
  EXPECT_EQ(reserve->Blocked("claude-cli", {other}), "");

  // The promises come back with the next start.
  auto text = base::ReadFile(base::Join(tmp.path(), ".quorvel", "window-reserve.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(NewWindowReserve(tmp.path())->All().size(), 1u);
}

}  // namespace
}  // namespace qvl::broker
