#include "runner/internal/capacity/companion/companion.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/broker/economy.hpp"

namespace qvl::companion {
namespace {

using base::Json;

broker::UsageEvent event(std::string id, std::string conn, std::string provider, std::string repo, int64_t finished,
                         std::string status = "succeeded") {
  broker::UsageEvent ev;
  ev.ID = id + "@1";
  ev.RunID = std::move(id);
  ev.ConnectionID = std::move(conn);
  ev.Provider = std::move(provider);
  ev.Surface = "headless_cli";
  ev.RepoID = std::move(repo);
  ev.StartedAt = base::Time::FromUnix(finished - 10);
  ev.FinishedAt = base::Time::FromUnix(finished);
  ev.ResultStatus = std::move(status);
  ev.Source = "unknown";
  return ev;
}

struct Handlers : ::testing::Test {
  testutil::TempDir dir{"companion"};
  std::shared_ptr<broker::FileLedger> ledger = std::make_shared<broker::FileLedger>(dir.sub("usage.jsonl"));
  Services svc{.ledger = ledger,
               .router = std::make_shared<broker::Router>(),
               .snapshots = nullptr,
               .economyPath = dir.sub("home/economy.json"),
               .pricesPath = dir.sub("home/prices.json")};

  void SetUp() override {
    // 2026-12-01T00:00:00Z is 1796083200.
    ASSERT_TRUE(ledger->Append(event("run-1", "claude-cli", "anthropic", "shop", 1796083200)));
    ASSERT_TRUE(ledger->Append(event("run-2", "codex-cli", "openai", "shop", 1796083260, "failed")));
    ASSERT_TRUE(ledger->Append(event("run-3", "claude-cli", "anthropic", "blog", 1796083320)));
  }

  using Handler = void (*)(const Services&, net::ResponseWriter&, net::Request&);
  net::ResponseRecorder Do(Handler h, std::string method, std::string target, std::string body = "") {
    net::Request r(std::move(method), std::move(target));
    if (!body.empty()) r.SetBody(std::move(body));
    net::ResponseRecorder w;
    h(svc, w, r);
    return w;
  }
  static std::vector<std::string> runIDs(const net::ResponseRecorder& w) {
    std::vector<std::string> out;
    auto v = base::Unmarshal(w.Body());
    if (!v || !v->is_array()) return {"not a list: " + w.Body()};
    for (const auto& e : v->as_array()) out.push_back(e["runId"].as_string());
    return out;
  }
};

TEST_F(Handlers, UsageFiltersAndRefusesBadQueries) {
  struct Case {
    std::string query;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      {"", {"run-1", "run-2", "run-3"}},
      {"?provider=anthropic", {"run-1", "run-3"}},
      {"?provider=Anthropic", {}},
      {"?repoId=shop", {"run-1", "run-2"}},
      {"?from=2026-12-01T00:01:00Z&to=2026-12-01T00:02:00.000Z", {"run-2", "run-3"}},
      {"?to=2026-12-01T01:00:00%2B01:00", {"run-1"}},
      {"?limit=1", {"run-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Do(handleCompanionUsage, "GET", "/companion/usage" + c.query);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(runIDs(w), c.runs);
  }
  struct Bad {
    std::string query, message;
  };
  const std::vector<Bad> bad = {
      {"?from=yesterday&to=never", "from must be RFC3339"},
      {"?to=2026-12-01", "to must be RFC3339"},
      {"?limit=0", "limit must be a positive integer"},
      {"?limit=-3", "limit must be a positive integer"},
      {"?limit=ten", "limit must be a positive integer"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    auto w = Do(handleCompanionUsage, "GET", "/companion/usage" + b.query);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.Body(), R"({"error":"bad_request","message":")" + b.message + "\"}\n");
  }
  // A line past 1 MiB fails every listing until it is removed.
  ASSERT_TRUE(base::AppendLine(ledger->Path(), std::string(size_t{1} << 21, 'x'), 0600, false));
  auto failed = Do(handleCompanionUsage, "GET", "/companion/usage");
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_EQ((*base::Unmarshal(failed.Body()))["error"], "usage_failed");
  EXPECT_EQ(Do(handleEconomy, "GET", "/companion/economy").Code(), 500);

  svc.ledger = nullptr;
  auto off = Do(handleCompanionUsage, "GET", "/companion/usage");
  EXPECT_EQ(off.Code(), 503);
  EXPECT_EQ(off.Body(), R"({"error":"usage_unavailable","message":"usage ledger is not configured"})"
                        "\n");
}

TEST_F(Handlers, CapacityAndRouteDecisions) {
  EXPECT_EQ(Do(handleCompanionCapacity, "GET", "/companion/capacity").Body(), "[]\n");
  svc.snapshots = [](const Context&) {
    broker::ProviderSnapshot s;
    s.ConnectionID = "claude-cli";
    s.Health = "cooldown";
    s.CooldownWhy = "429";
    return std::vector<broker::ProviderSnapshot>{s};
  };
  auto snaps = base::Unmarshal(Do(handleCompanionCapacity, "GET", "/companion/capacity").Body());
  ASSERT_TRUE(snaps && snaps->is_array() && snaps->as_array().size() == 1);
  EXPECT_EQ((*snaps)[0]["cooldownWhy"], "429");

  auto [made, err] = svc.router->Decide({}, {}, nullptr);
  ASSERT_TRUE(err);
  const auto lookup = [&](std::string id) {
    net::Request r("GET", "/companion/route-decisions/" + id);
    r.SetPathValue("id", id);
    net::ResponseRecorder w;
    handleRouteDecision(svc, w, r);
    return w;
  };
  auto found = lookup(made.ID);
  EXPECT_EQ(found.Code(), 200);
  EXPECT_EQ((*base::Unmarshal(found.Body()))["id"], made.ID);
  auto unknown = lookup("route-999");
  EXPECT_EQ(unknown.Code(), 404);
  EXPECT_EQ(unknown.Body(), R"({"error":"not_found","message":"unknown route decision"})"
                            "\n");
  svc.router = nullptr;
  EXPECT_EQ(lookup(made.ID).Code(), 503);
}

TEST_F(Handlers, EconomyPricesTheLedgerAndSavesSubscriptions) {
  auto bare = Do(handleEconomy, "GET", "/companion/economy?from=2026-12-01T00:00:00Z");
  ASSERT_EQ(bare.Code(), 200) << bare.Body();
  auto report = base::Unmarshal(bare.Body());
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["priceTableVersion"], "none");
  EXPECT_EQ((*report)["from"], "2026-12-01T00:00:00Z");
  EXPECT_FALSE(report->contains("to"));
  EXPECT_EQ((*report)["connections"][0]["connectionId"], "claude-cli");
  EXPECT_EQ((*report)["connections"][0]["runs"], 2);
  EXPECT_TRUE((*report)["connections"][0]["estimatedEquivalentApiCostUsd"].is_null());

  auto put = Do(handleEconomyConfig, "PUT", "/companion/economy", R"({"subscriptions":{"claude-cli":100}})");
  EXPECT_EQ(put.Code(), 200);
  EXPECT_EQ(put.Body(), R"({"subscriptions":{"claude-cli":100}})"
                        "\n");
  const std::string saved = *base::ReadFile(svc.economyPath);
  struct Refused {
    std::string body, message;
  };
  const std::vector<Refused> refused = {
      {R"({"subscriptions":{"claude-cli":-1}})", "subscription price for claude-cli must be non-negative"},
      {R"({"subscriptions":{"claude-cli":"free"}})", "invalid JSON body"},
      {"[1]", "invalid JSON body"},
      {"{", "invalid JSON body"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto w = Do(handleEconomyConfig, "PUT", "/companion/economy", c.body);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ((*base::Unmarshal(w.Body()))["message"], c.message);
    EXPECT_EQ(*base::ReadFile(svc.economyPath), saved);
  }
  auto priced = base::Unmarshal(Do(handleEconomy, "GET", "/companion/economy").Body());
  ASSERT_TRUE(priced);
  EXPECT_EQ((*priced)["connections"][0]["allocatedPerUsefulRunUsd"], 50);
  // An empty body saves no subscriptions.
  EXPECT_EQ(Do(handleEconomyConfig, "PUT", "/companion/economy", "{}").Body(), "{\"subscriptions\":{}}\n");

  ASSERT_TRUE(base::WriteFileAtomic(svc.pricesPath, R"({"prices":{}})", 0600));
  auto unversioned = Do(handleEconomy, "GET", "/companion/economy");
  EXPECT_EQ(unversioned.Code(), 500);
  EXPECT_EQ(unversioned.Body(),
            "{\"error\":\"economy_failed\",\"message\":\"price table must carry a version \u2014 staleness must be "
            "visible\"}\n");

  svc.economyPath.clear();
  EXPECT_EQ((*base::Unmarshal(Do(handleEconomy, "GET", "/companion/economy").Body()))["message"],
            "the economic ledger needs a usage ledger and a config path");
  EXPECT_EQ((*base::Unmarshal(Do(handleEconomyConfig, "PUT", "/companion/economy", "{}").Body()))["message"],
            "the economic ledger is not configured");
}


unsigned modeOf(const std::string& path) {
  auto st = base::Stat(path);
  return st ? (st->mode & 0777) : 0;
}

// The reserve route over a reserve kept in a file, reopened to see what a
// restarted runner reads.
struct ReserveRoute : Handlers {
  std::string file = dir.sub("home/.quorvel/window-reserve.json");
  void SetUp() override { svc.reserve = std::make_shared<broker::WindowReserve>(file); }
  static Json pools(const net::ResponseRecorder& w) {
    auto v = base::Unmarshal(w.Body());
    if (!v) return Json("not JSON: " + w.Body());
    return (*v)["pools"];
  }
};

TEST_F(ReserveRoute, PostReplacesEveryPromiseAndGetAnswersThem) {
  auto set = Do(handleReserveSet, "POST", "/companion/reserve",
                R"({"pools":{"claude-cli:five_hour":30,"codex-cli:codex":0,"":12}})");
  ASSERT_EQ(set.Code(), 200) << set.Body();
  auto got = Do(handleReserveRead, "GET", "/companion/reserve");
  ASSERT_EQ(got.Code(), 200);
  EXPECT_EQ(base::Marshal(pools(got)), R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(base::Marshal(pools(set)), base::Marshal(pools(got)));
  // The file is compact, without a final newline, private in a private
  // folder, and what a restarted runner reads.
  auto data = base::ReadFile(file);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(base::Dir(file)), 0700u);
  EXPECT_EQ(broker::WindowReserve(file).All(), svc.reserve->All());

  // A body without `pools` removes every promise.
  auto cleared = Do(handleReserveSet, "POST", "/companion/reserve", "{}");
  ASSERT_EQ(cleared.Code(), 200);
  EXPECT_EQ(base::Marshal(pools(cleared)), "{}");
  EXPECT_TRUE(svc.reserve->Empty());
}

TEST_F(ReserveRoute, RefusalsChangeNothing) {
  ASSERT_EQ(Do(handleReserveSet, "POST", "/companion/reserve", R"({"pools":{"claude-cli:five_hour":30}})").Code(), 200);
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"pools":{"claude-cli:five_hour":100.5}})", 400, "bad_request",
       "each pool holds from 0 to 100 percentage points: claude-cli:five_hour"},
      {R"({"pools":{"a:b":10,"claude-cli:seven_day":-1}})", 400, "bad_request",
       "each pool holds from 0 to 100 percentage points: claude-cli:seven_day"},
      {R"({"pools":{"a:b":"10"}})", 400, "bad_body", "body must be JSON with `pools`"},
      {R"({"pools":[1]})", 400, "bad_body", "body must be JSON with `pools`"},
      {R"({"pools":{)", 400, "bad_body", "body must be JSON with `pools`"},
      {"[]", 400, "bad_body", "body must be JSON with `pools`"},
      {R"({"pools":{"a:b":1}})" + std::string(kReserveBodyBytes, ' '), 400, "bad_body",
       "body must be JSON with `pools`"},
  };
  for (const auto& c : cases) {
    auto w = Do(handleReserveSet, "POST", "/companion/reserve", c.body);
    EXPECT_EQ(w.Code(), c.status) << c.body.substr(0, 60);
    auto v = base::Unmarshal(w.Body());
    ASSERT_TRUE(v) << w.Body();
    EXPECT_EQ((*v)["error"].as_string(), c.code) << c.body.substr(0, 60);
    EXPECT_EQ((*v)["message"].as_string(), c.message) << c.body.substr(0, 60);
  }
  EXPECT_EQ(base::Marshal(pools(Do(handleReserveRead, "GET", "/companion/reserve"))), R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(*base::ReadFile(file), R"({"claude-cli:five_hour":30})");
}

TEST_F(ReserveRoute, AFailedSaveStillAnswersAndKeepsThePromisesInMemory) {
  // The folder of the file is a plain file: nothing can be written there.
  ASSERT_TRUE(base::MkdirAll(dir.sub("blocked"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("blocked/.quorvel"), "x", 0600));
  svc.reserve = std::make_shared<broker::WindowReserve>(dir.sub("blocked/.quorvel/window-reserve.json"));
  auto w = Do(handleReserveSet, "POST", "/companion/reserve", R"({"pools":{"claude-cli:five_hour":30}})");
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(base::Marshal(pools(w)), R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(svc.reserve->All().size(), 1u);
}

TEST(WindowReserve, BlocksARunOnlyWhenAPercentPoolHasLessLeftThanPromised) {
  const base::Time now = base::Time::Now();
  auto pool = [](std::string id, std::string unit, double remaining, std::optional<base::Time> resets) {
    broker::QuotaPool p;
    p.ID = std::move(id);
    p.Unit = std::move(unit);
    p.Limit = 100;
    p.Remaining = remaining;
    p.ResetsAt = resets;
    return p;
  };
  struct Case {
    std::string name;
    broker::QuotaPool pool;
    std::string connection;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"less left than promised", pool("five_hour", "percent", 25, now.Add(std::chrono::hours(1))), "claude-cli", true},
      {"window rolled over", pool("five_hour", "percent", 25, now.Add(-std::chrono::seconds(1))), "claude-cli", false},
      {"other unit", pool("five_hour", "tokens", 25, std::nullopt), "claude-cli", false},
      {"enough left", pool("five_hour", "percent", 30, std::nullopt), "claude-cli", false},
      {"other connection", pool("five_hour", "percent", 25, std::nullopt), "codex-cli", false},
      {"pool not promised", pool("seven_day", "percent", 1, std::nullopt), "claude-cli", false},
  };
  broker::WindowReserve reserve("");
  EXPECT_EQ(reserve.Blocked("claude-cli", {}), "");
  reserve.Set({{"claude-cli:five_hour", 30}});
  for (const auto& c : cases) {
    broker::ProviderSnapshot snap;
    snap.ConnectionID = "claude-cli";
    snap.Pools = {c.pool};
    const std::string why = reserve.Blocked(c.connection, {snap});
    if (!c.blocked) {
      EXPECT_EQ(why, "") << c.name;
      continue;
    }
    EXPECT_EQ(why,
              "30% of claude-cli (five_hour) is promised to other people and only 25% is left: this turn would spend "
              "their share. Lower or remove the promise in " +
                  std::string(broker::kReserveSection) + ", or wait for the window to reset.")
        << c.name;
  }
}

}  // namespace
}  // namespace qvl::companion
