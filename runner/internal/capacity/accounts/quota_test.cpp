#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accounts/quota_cache.hpp"
#include "runner/internal/capacity/accounts/quota_readers.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

namespace qvl::accounts {
namespace {

using base::Json;
using broker::QuotaPool;
using namespace std::chrono_literals;

const base::Time kNow = base::Time::FromUnix(1766138400).UTC();

Json parse(std::string_view text) {
  auto v = base::Unmarshal(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// ---- Codex ----

TEST(CodexQuota, BucketsBecomeNamedPools) {
  auto r = parseCodexQuotaReading(parse(R"({"rateLimits":{"limitName":"Codex",
      "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1766140000},
      "secondary":{"usedPercent":85,"windowDurationMins":10080}}})"),
                                  kNow);
  EXPECT_EQ(r.Why, "");
  ASSERT_EQ(r.Pools.size(), 2u);
  const QuotaPool& five = r.Pools[0];
  EXPECT_EQ(five.ID, "codex / 5h");
  EXPECT_EQ(five.Kind, "rolling");
  EXPECT_EQ(five.Remaining, 60);
  EXPECT_EQ(five.Limit, 100);
  EXPECT_EQ(five.State, "ready");
  EXPECT_EQ(five.BucketID, "codex");
  EXPECT_EQ(five.Label, "Codex");
  EXPECT_EQ(five.WindowDurationMins, 300);
  EXPECT_EQ(five.ResetsAt, base::Time::FromUnix(1766140000));
  EXPECT_EQ(five.Source, "provider_exact");
  EXPECT_EQ(r.Pools[1].ID, "codex / 7d");
  EXPECT_EQ(r.Pools[1].Kind, "weekly");
  EXPECT_EQ(r.Pools[1].State, "low");
  EXPECT_FALSE(r.Info);  // nothing but windows: no info
}

TEST(CodexQuota, WindowNamesStatesAndDroppedWindows) {
  struct Case {
    std::string window;
    std::string id;  // "" when the window is dropped
    std::string state;
  };
  const Case cases[] = {
      {R"({"usedPercent":10,"windowDurationMins":90})", "b / 90m", "ready"},
      {R"({"usedPercent":10,"windowDurationMins":120})", "b / 2h", "ready"},
      {R"({"usedPercent":10,"windowDurationMins":2880})", "b / 2d", "ready"},
      {R"({"usedPercent":10})", "b / primary", "ready"},
      {R"({"usedPercent":10,"windowDurationMins":0})", "", ""},
      {R"({"usedPercent":-1,"windowDurationMins":60})", "", ""},
      {R"({"usedPercent":100,"windowDurationMins":60})", "b / 1h", "exhausted"},
      {R"({"usedPercent":130,"windowDurationMins":60})", "b / 1h", "exhausted"},
      {R"({"usedPercent":80,"windowDurationMins":60})", "b / 1h", "low"},
      {R"({"resetsAt":1766140000})", "b / primary", "unknown"},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    auto r = parseCodexQuotaReading(parse(R"({"rateLimitsByLimitId":{"b":{"primary":)" + c.window + "}}}"), kNow);
    if (c.id.empty()) {
      EXPECT_TRUE(r.Pools.empty()) << c.window;
      continue;
    }
    ASSERT_EQ(r.Pools.size(), 1u) << c.window;
    EXPECT_EQ(r.Pools[0].ID, c.id) << c.window;
    EXPECT_EQ(r.Pools[0].State, c.state) << c.window;
  }
}

TEST(CodexQuota, BucketsInByteOrderAndTheirInfo) {
  auto r = parseCodexQuotaReading(parse(R"({"rateLimitsByLimitId":{
      "codex":{"planType":"plus","primary":{"usedPercent":1,"windowDurationMins":300},
               "credits":{"hasCredits":true,"balance":"4.20"},"rateLimitReachedType":{"type":"primary"}},
      "b-other":{"secondary":{"usedPercent":2,"windowDurationMins":60}}},
      "ordinaryUsageAllowed":false,"rateLimitResetCredits":{"availableCount":3}})"),
                                  kNow);
  ASSERT_EQ(r.Pools.size(), 2u);
  EXPECT_EQ(r.Pools[0].ID, "b-other / 1h");
  EXPECT_EQ(r.Pools[1].ID, "codex / 5h");
  ASSERT_TRUE(r.Info);
  EXPECT_EQ(r.Info->PlanType, "plus");
  EXPECT_EQ(r.Info->OrdinaryUsageAllowed, false);
  EXPECT_EQ(r.Info->RateLimitReachedType, "primary");
  EXPECT_EQ(r.Info->ResetCreditsAvailable, 3);
  ASSERT_TRUE(r.Info->Credits);
  EXPECT_EQ(r.Info->Credits->Balance, "4.20");

  // Reset credits alone still make an info; an unreadable answer is a reason.
  auto credits = parseCodexQuotaReading(parse(R"({"rateLimitResetCredits":{"availableCount":1}})"), kNow);
  ASSERT_TRUE(credits.Info);
  EXPECT_EQ(credits.Info->ResetCreditsAvailable, 1);
  EXPECT_EQ(parseCodexQuotaReading(parse(R"({"rateLimits":{"primary":"x"}})"), kNow).Why, "bad-response");
  EXPECT_EQ(parseCodexQuotaReading(parse("[1]"), kNow).Why, "bad-response");
}

TEST(CodexQuota, ReachedTypeAndErrorWords) {
  EXPECT_EQ(codexRateLimitReachedType(parse(R"("secondary")")), "secondary");
  EXPECT_EQ(codexRateLimitReachedType(parse(R"({"type":"primary"})")), "primary");
  EXPECT_EQ(codexRateLimitReachedType(parse("null")), "");
  EXPECT_EQ(codexRateLimitReachedType(parse("7")), "");
  EXPECT_EQ(codexErrorWhy(parse(R"({"message":"Please LOGIN first"})")), "no-credentials");
  EXPECT_EQ(codexErrorWhy(parse(R"({"message":"not authenticated"})")), "no-credentials");
  EXPECT_EQ(codexErrorWhy(parse(R"({"message":"you must sign in"})")), "no-credentials");
  EXPECT_EQ(codexErrorWhy(parse(R"({"code":-32000,"message":"overloaded"})")), "provider-error");
}

struct CodexServer : ::testing::Test {
  testutil::TempHome home;
  testutil::TempDir tmp{"codex"};
  std::string codex = fakeagent::Install(tmp.path() + "/bin", "codex");
  testutil::ScopedEnv env;
  std::string file(const std::string& name, std::string_view text) {
    const std::string p = tmp.sub(name);
    EXPECT_TRUE(base::WriteFileAtomic(p, text));
    return p;
  }
};

TEST_F(CodexServer, AsksTheServerAndReadsItsAnswer) {
  env.Set("FAKE_AGENT_LOG", tmp.sub("calls"));
  env.Set("FAKE_CODEX_LIMITS",
          file("limits", R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40,"windowDurationMins":300}}}})"
                         "\n"));
  auto r = readCodexQuotaReading(Context::Background(), codex, "/accounts/codex/work");
  EXPECT_EQ(r.Why, "");
  ASSERT_EQ(r.Pools.size(), 1u);
  EXPECT_EQ(r.Pools[0].ID, "codex / 5h");
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"app-server"});
  EXPECT_EQ(calls[0].Env("CODEX_HOME"), "/accounts/codex/work");
  // The three messages, without a jsonrpc member.
  EXPECT_EQ(calls[0].stdin_data,
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorvel_quota","version":"0.1.0"}}})"
            "\n"
            R"({"method":"initialized"})"
            "\n"
            R"({"id":2,"method":"account/rateLimits/read"})"
            "\n");
}

TEST_F(CodexServer, FailuresBecomeReasonWords) {
  {
    testutil::ScopedEnv e("FAKE_CODEX_INIT", file("init", R"({"id":1,"error":{"message":"Login required"}})"
                                                          "\n"));
    EXPECT_EQ(readCodexQuotaReading(Context::Background(), codex, "").Why, "no-credentials");
  }
  {
    testutil::ScopedEnv e("FAKE_CODEX_LIMITS", file("lim", R"({"id":2,"error":{"message":"internal"}})"
                                                           "\n"));
    EXPECT_EQ(readCodexQuotaReading(Context::Background(), codex, "").Why, "provider-error");
  }
  {
    testutil::ScopedEnv e("FAKE_CODEX_QUIT", "1");
    EXPECT_EQ(readCodexQuotaReading(Context::Background(), codex, "").Why, "timeout");
  }
  EXPECT_EQ(readCodexQuotaReading(Context::Background(), tmp.sub("bin/nothing"), "").Why, "not-installed");
  {
    // A line past the limit is no answer.
    std::string big = R"({"id":2,"result":{"x":")" + std::string(kMaxCodexLine + 10, 'a') + "\"}}\n";
    testutil::ScopedEnv e("FAKE_CODEX_LIMITS", file("big", big));
    EXPECT_EQ(readCodexQuotaReading(Context::Background(), codex, "").Why, "bad-response");
  }
}

TEST_F(CodexServer, TheDeadlineEndsAServerThatNeverAnswers) {
  env.Set("FAKE_AGENT_LOG", tmp.sub("calls"));
  env.Set("FAKE_CODEX_HANG", "1");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(readCodexQuotaReading(ctx, codex, "").Why, "timeout");
  cancel();
  // The whole process group is gone: nothing holds the script's pid.
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
}

// ---- Claude ----

struct ClaudeReading : ::testing::Test {
  testutil::TempHome home;
  void write(std::string_view config, std::string_view text) {
    const std::string p = claudequota::Path(home.path(), config);
    ASSERT_TRUE(base::MkdirAll(base::Dir(p), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(p, text));
  }
};

TEST_F(ClaudeReading, WindowsBecomePoolsObservedAtTheReading) {
  testutil::ScopedEnv e("CLAUDE_CONFIG_DIR", std::nullopt);
  write("", R"({"observedAt":"2026-12-19T08:00:00Z","rate_limits":{"seven_day":{"used_percentage":30,"resets_at":1766400000},
      "five_hour":{"used_percentage":5,"resets_at":0},"spend_limit":{"used_percentage":50}}})");
  auto r = readClaudeQuotaReading(Context::Background(), "", [] { return false; });
  EXPECT_EQ(r.Why, "");
  ASSERT_EQ(r.Pools.size(), 2u);  // five_hour with a reset at 0 is skipped
  EXPECT_EQ(r.Pools[0].ID, "seven_day");
  EXPECT_EQ(r.Pools[0].BucketID, "seven_day");
  EXPECT_EQ(r.Pools[0].Kind, "weekly");
  EXPECT_EQ(r.Pools[0].WindowDurationMins, 10080);
  EXPECT_EQ(r.Pools[0].Remaining, 70);
  EXPECT_EQ(base::FormatRFC3339(r.Pools[0].ObservedAt), "2026-12-19T08:00:00Z");
  EXPECT_EQ(r.Pools[1].ID, "spend_limit");
  EXPECT_EQ(r.Pools[1].Label, "Spend limit");
  EXPECT_EQ(r.Pools[1].Kind, "monthly");
  EXPECT_FALSE(r.Pools[1].WindowDurationMins);
}

TEST_F(ClaudeReading, TheAccountHomeNamesItsOwnReading) {
  write("/acct/claude", R"({"observedAt":"2026-12-19T08:00:00Z","rate_limits":{"five_hour":{"used_percentage":5}}})");
  auto r = readClaudeQuotaReading(Context::Background(), "/acct/claude", {});
  ASSERT_EQ(r.Pools.size(), 1u);
  EXPECT_EQ(r.Pools[0].WindowDurationMins, 300);
  // The runner's own login reads the default folder's file, which is missing.
  testutil::ScopedEnv e("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(readClaudeQuotaReading(Context::Background(), "", {}).Why, "tap-missing");
}

TEST_F(ClaudeReading, ReasonWords) {
  testutil::ScopedEnv e("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(readClaudeQuotaReading(Context::Background(), "", [] { return false; }).Why, "tap-missing");
  EXPECT_EQ(readClaudeQuotaReading(Context::Background(), "", [] { return true; }).Why, "no-session");
  write("", R"({"observedAt":"2026-12-19T08:00:00Z","rate_limits":{}})");
  EXPECT_EQ(readClaudeQuotaReading(Context::Background(), "", [] { return true; }).Why, "no-session");
  write("", "not json");
  EXPECT_EQ(readClaudeQuotaReading(Context::Background(), "", [] { return true; }).Why, "bad-response");
}

// ---- Gemini ----

TEST(GeminiQuota, FractionsDuplicatesAndRange) {
  auto pools = parseGeminiQuota(R"({"buckets":[
      {"modelId":"gemini-pro","remainingFraction":0.25,"resetTime":"2026-12-20T00:00:00Z"},
      {"modelId":"gemini-pro","remainingFraction":0.5},
      {"modelId":"gemini-pro","tokenType":"REQUESTS","remainingFraction":0.1},
      {"modelId":"gemini-flash","remainingFraction":1.2},
      {"modelId":"","remainingFraction":0.5},
      {"modelId":"gemini-lite"}]})",
                                kNow);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].ID, "gemini-pro");
  EXPECT_EQ(pools[0].Remaining, 25);
  EXPECT_EQ(pools[0].State, "ready");
  EXPECT_EQ(pools[0].Kind, "rolling");
  EXPECT_EQ(pools[0].BucketID, "gemini-pro");
  EXPECT_EQ(pools[0].ResetsAt, base::ParseRFC3339("2026-12-20T00:00:00Z").value());
  EXPECT_EQ(pools[1].ID, "gemini-pro / REQUESTS");
  EXPECT_EQ(pools[1].State, "low");
  EXPECT_TRUE(parseGeminiQuota("nope", kNow).empty());
}

struct CodeAssist : ::testing::Test {
  testutil::TempHome home;
  testutil::RecordingServer server;
  CodeAssist() {
    server.SetHeader("Content-Type", "application/json");
    server.AnswerPath("/v1internal:loadCodeAssist", 200, R"({"cloudaicompanionProject":"proj-1"})");
    server.Answer(200, R"({"buckets":[{"modelId":"gemini-pro","remainingFraction":0.25}]})");
  }
  // What was asked, one "path auth body" a request.
  std::vector<std::string> Asked() {
    std::vector<std::string> seen;
    for (const auto& r : server.Requests()) seen.push_back(r.path + " " + r.header.Get("Authorization") + " " + r.body);
    return seen;
  }
  testutil::ScopedEnv env{"QUORVEL_CODE_ASSIST_URL", server.URL("")};
  void creds(std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(home.path() + "/.gemini", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.gemini/oauth_creds.json", text, 0600));
  }
};

TEST_F(CodeAssist, AsksForTheProjectThenTheQuota) {
  testutil::ScopedEnv p("GOOGLE_CLOUD_PROJECT", std::nullopt);
  creds(R"({"access_token":"tok-123","expiry_date":)" + std::to_string(kNow.UnixMilli() + 3600000) + "}");
  auto pools = readGeminiQuota(Context::Background(), [] { return kNow; });
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].Remaining, 25);
  const auto seen = Asked();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            R"(/v1internal:loadCodeAssist Bearer tok-123 {"metadata":{"ideType":"GEMINI_CLI","pluginType":"GEMINI"},"mode":"HEALTH_CHECK"})");
  EXPECT_EQ(seen[1], R"(/v1internal:retrieveUserQuota Bearer tok-123 {"project":"proj-1"})");
}

TEST_F(CodeAssist, AnExpiredOrMissingTokenSendsNothing) {
  testutil::ScopedEnv p("GOOGLE_CLOUD_PROJECT", "proj-env");
  EXPECT_TRUE(readGeminiQuota(Context::Background(), [] { return kNow; }).empty());
  creds(R"({"access_token":"tok-123","expiry_date":)" + std::to_string(kNow.UnixMilli() - 1) + "}");
  EXPECT_TRUE(readGeminiQuota(Context::Background(), [] { return kNow; }).empty());
  creds(R"({"access_token":""})");
  EXPECT_TRUE(readGeminiQuota(Context::Background(), [] { return kNow; }).empty());
  EXPECT_TRUE(Asked().empty());
  // With the project set, only the quota is asked for.
  creds(R"({"access_token":"tok-9"})");
  EXPECT_EQ(readGeminiQuota(Context::Background(), [] { return kNow; }).size(), 1u);
  const auto seen = Asked();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"(/v1internal:retrieveUserQuota Bearer tok-9 {"project":"proj-env"})");
}

// ---- the cache ----

// A reader the test releases one reading at a time.
struct Readings {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int released = 0;
  QuotaReading next;
  QuotaCache::Reader reader() {
    return [this](const Context& ctx, std::string_view, std::string_view, std::string_view) {
      std::unique_lock lock(mu);
      const int mine = ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return released >= mine || ctx.Done(); });
      return next;
    };
  }
  void release(QuotaReading r) {
    std::lock_guard lock(mu);
    next = std::move(r);
    ++released;
    cv.notify_all();
  }
};

QuotaPool pool(std::string id, std::optional<base::Time> reset = std::nullopt) {
  QuotaPool p;
  p.ID = std::move(id);
  p.ResetsAt = reset;
  return p;
}

struct Cache : ::testing::Test {
  testutil::ScopedEnv env{"CODEX_HOME", std::nullopt};
  Readings readings;
  std::atomic<int64_t> now{kNow.Unix()};
  QuotaCache cache{readings.reader(), [this] { return base::Time::FromUnix(now.load()); }};
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (cache.running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cache.running(), 0);
  }
  // Releases the reading under way with `r` and waits for it to land.
  void land(QuotaReading r) {
    readings.release(std::move(r));
    settle();
  }
  int started() {
    std::lock_guard lock(readings.mu);
    return readings.started;
  }
};

TEST_F(Cache, FirstAskReadsOnceAndLaterAsksSeeThePools) {
  EXPECT_TRUE(cache.providerPools("codex", "codex", "").empty());
  EXPECT_TRUE(cache.providerPools("codex", "codex", "").empty());  // no second reading
  EXPECT_EQ(cache.running(), 1);
  land({.Pools = {pool("codex / 5h")}});
  auto pools = cache.providerPools("codex", "codex", "");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].ID, "codex / 5h");
  // Another home is another login.
  EXPECT_EQ(cache.running(), 0);
  (void)cache.providerPools("codex", "codex", "/acct");
  EXPECT_EQ(cache.running(), 1);
  land({});
  // Grok is never read and leaves no entry.
  EXPECT_TRUE(cache.providerPools("grok", "grok", "").empty());
  EXPECT_EQ(cache.running(), 0);
  EXPECT_EQ(started(), 2);
}

TEST_F(Cache, DueRules) {
  const base::Time reset = base::Time::FromUnix(kNow.Unix() + 20);
  (void)cache.providerPools("claude", "claude", "");
  land({.Pools = {pool("five_hour", reset)}});
  now += 19;
  (void)cache.providerPools("claude", "claude", "");
  EXPECT_EQ(cache.running(), 0);
  now += 1;  // the window reset since the reading
  (void)cache.providerPools("claude", "claude", "");
  EXPECT_EQ(cache.running(), 1);
  land({.Pools = {pool("five_hour")}});
  now += 44;
  (void)cache.providerPools("claude", "claude", "");
  EXPECT_EQ(cache.running(), 0);
  now += 1;
  (void)cache.providerPools("claude", "claude", "");
  EXPECT_EQ(cache.running(), 1);
  land({.Pools = {pool("five_hour")}});
  // A caller that changed the windows marks the entry stale.
  cache.markStale("claude", "claude", "");
  (void)cache.providerPools("claude", "claude", "");
  EXPECT_EQ(cache.running(), 1);
  land({.Pools = {pool("five_hour")}});
  // The cached readers never start one.
  now += 3600;
  EXPECT_EQ(cache.cachedProviderPools("claude", "claude", "").size(), 1u);
  (void)cache.cachedProviderQuota("claude", "claude", "");
  (void)cache.cachedProviderWhy("claude", "claude", "");
  EXPECT_EQ(started(), 4);
}

TEST_F(Cache, GoodPoolsOutliveShortFailures) {
  (void)cache.providerPools("codex", "codex", "");
  broker::ProviderQuotaInfo info;
  info.PlanType = "plus";
  land({.Pools = {pool("codex / 5h")}, .Info = info});
  now += 600;
  (void)cache.providerPools("codex", "codex", "");
  land({.Why = "provider-error"});
  EXPECT_EQ(cache.cachedProviderPools("codex", "codex", "").size(), 1u);
  EXPECT_EQ(cache.cachedProviderWhy("codex", "codex", ""), "provider-error");
  EXPECT_EQ(cache.cachedProviderQuota("codex", "codex", "").second->PlanType, "plus");
  now += 1260;  // 31 minutes after the good reading
  (void)cache.providerPools("codex", "codex", "");
  land({.Why = "timeout"});
  auto [pools, left] = cache.cachedProviderQuota("codex", "codex", "");
  EXPECT_TRUE(pools.empty());
  EXPECT_FALSE(left);
  EXPECT_EQ(cache.cachedProviderWhy("codex", "codex", ""), "timeout");
}

TEST_F(Cache, ANewCodexHomeIsANewLogin) {
  (void)cache.providerPools("codex", "codex", "");
  land({.Pools = {pool("codex / 5h")}});
  testutil::ScopedEnv moved("CODEX_HOME", "/elsewhere");
  EXPECT_TRUE(cache.providerPools("codex", "codex", "").empty());
  EXPECT_EQ(cache.running(), 1);
  land({});
}

TEST_F(Cache, AForgetLosesTheReadingInFlight) {
  (void)cache.providerPools("gemini", "gemini", "");
  cache.forgetProviderQuotas();
  land({.Pools = {pool("gemini-pro")}});
  EXPECT_TRUE(cache.cachedProviderPools("gemini", "gemini", "").empty());
  // The next ask starts afresh.
  EXPECT_TRUE(cache.providerPools("gemini", "gemini", "").empty());
  EXPECT_EQ(cache.running(), 1);
  land({.Pools = {pool("gemini-pro")}});
  EXPECT_EQ(cache.cachedProviderPools("gemini", "gemini", "").size(), 1u);
}

TEST(QuotaCacheReal, AReadingThatGivesNothingByTheDeadlineIsATimeout) {
  QuotaCache cache([](const Context& ctx, std::string_view, std::string_view, std::string_view) {
    auto [c, cancel] = WithTimeout(ctx, 30s);
    while (!c.Done()) std::this_thread::sleep_for(5ms);
    cancel();
    return QuotaReading{};
  });
  (void)cache.providerPools("codex", "codex", "");
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (cache.running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cache.cachedProviderWhy("codex", "codex", ""), "timeout");
}

TEST(QuotaAnswers, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/quota_corpus", [](const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = base::Unmarshal(text)) (void)parseCodexQuotaReading(*v, kNow);
    (void)parseGeminiQuota(text, kNow);
    return 0;
  });
}

}  // namespace
}  // namespace qvl::accounts
