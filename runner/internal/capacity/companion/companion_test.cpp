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

}  // namespace
}  // namespace qvl::companion
