/*
 * Calls each handler directly with a request built in memory and a recorder, then checks the
 * status, the error code and often the exact body. A base fixture holds the services over files in
 * a temporary folder; two derived ones swap in a window reserve or a planner through their own
 * SetUp. Tests change the shared services between calls, for example by setting one to null, and
 * the next call sees the change. Many also read the files or the in-memory state afterwards, to
 * show that a refused request changed nothing. One plain test exercises the window reserve without
 * any route.
 */
#include "runner/internal/capacity/companion/companion.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/refusals.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/broker/economy.hpp"

namespace qvl::companion {
namespace {

using base::Json;

// Builds a ledger event for a run that lasted ten seconds, ending at the Unix second `finished`.
// The start and the end differ so that a filter on the wrong one of them shows up in the time
// cases.
broker::UsageEvent event(std::string id, std::string conn, std::string provider, std::string repo, int64_t finished,
                         std::string status = "succeeded") {
  broker::UsageEvent ev;
  // The event's own id is built first, because the next line moves `id` away and leaves nothing
  // reliable to copy from.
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

// Base fixture of the route tests. The order of its members matters: the folder is created first,
// since the ledger and the service paths are made from it, and it is destroyed last.
struct Handlers : ::testing::Test {
  testutil::TempDir dir{"companion"};
  std::shared_ptr<broker::FileLedger> ledger = std::make_shared<broker::FileLedger>(dir.sub("usage.jsonl"));
  // The reserve and the planner stay null here, and the two JSON paths only name files that no one
  // has written yet, so the first economy report runs without prices or subscriptions.
  Services svc{.ledger = ledger,
               .router = std::make_shared<broker::Router>(),
               .snapshots = nullptr,
               .economyPath = dir.sub("home/economy.json"),
               .pricesPath = dir.sub("home/prices.json")};

  // Three runs finish at 00:00, 00:01 and 00:02. Two succeeded on claude-cli; the middle one
  // failed on codex-cli. The expected lists, run counts and prices below all follow from this mix.
  void SetUp() override {
    // 2026-12-01T00:00:00Z is 1796083200.
    ASSERT_TRUE(ledger->Append(event("run-1", "claude-cli", "anthropic", "shop", 1796083200)));
    ASSERT_TRUE(ledger->Append(event("run-2", "codex-cli", "openai", "shop", 1796083260, "failed")));
    ASSERT_TRUE(ledger->Append(event("run-3", "claude-cli", "anthropic", "blog", 1796083320)));
  }

  using Handler = void (*)(const Services&, net::ResponseWriter&, net::Request&);
  // Runs one handler against the current `svc` with a fresh recorder, so nothing carries over from
  // an earlier answer. It sets no path values; a route with an `{id}` has to build its own
  // request.
  net::ResponseRecorder Do(Handler h, std::string method, std::string target, std::string body = "") {
    net::Request r(std::move(method), std::move(target));
    if (!body.empty()) r.SetBody(std::move(body));
    net::ResponseRecorder w;
    h(svc, w, r);
    return w;
  }
  // A body that is not a list comes back as a single made-up entry holding that body, so the
  // comparison fails and prints what the handler really answered.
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
  // Both time bounds are inclusive and compare the finish time: run-2 started at 00:00:50 but
  // finished at 00:01:00, so `from` 00:01:00 keeps it. The offset case, 01:00 at +01:00, is
  // 00:00:00Z and keeps run-1 alone; its plus sign is escaped because a bare one in a query can be
  // read as a space. Provider names match by case, and a filter that matches nothing is still a
  // 200. `limit` keeps the newest run, not the first.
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
  // When both bounds are bad, `from` is the one reported. A date without a time is refused too,
  // and zero, negative and non-numeric limits share one message.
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
  // The appended line is 2 MiB, twice the bound, and the listing fails rather than skipping it.
  // The economy route reads the same ledger, so it fails with it.
  auto failed = Do(handleCompanionUsage, "GET", "/companion/usage");
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_EQ((*base::Unmarshal(failed.Body()))["error"], "usage_failed");
  EXPECT_EQ(Do(handleEconomy, "GET", "/companion/economy").Code(), 500);

  // Only the service's pointer is cleared. The ledger itself lives on in the fixture, so the 503
  // comes from the missing service and not from the oversized line.
  svc.ledger = nullptr;
  auto off = Do(handleCompanionUsage, "GET", "/companion/usage");
  EXPECT_EQ(off.Code(), 503);
  EXPECT_EQ(off.Body(), R"({"error":"usage_unavailable","message":"usage ledger is not configured"})"
                        "\n");
}

TEST_F(Handlers, CapacityAndRouteDecisions) {
  // `snapshots` is still an empty function here, which the route answers with an empty list
  // instead of a 503.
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

  // With nothing to choose from, the router reports an error and still returns a decision with an
  // id. The lookup below shows that refused decisions are kept as well.
  auto [made, err] = svc.router->Decide({}, {}, nullptr);
  ASSERT_TRUE(err);
  // The handler reads the id from the path values, which a routing layer would normally fill in;
  // calling it directly means setting the value by hand.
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
  // The lookup reads the fixture's `svc` at each call, so it now meets a missing router: an id
  // that was found a moment ago answers 503, not 404.
  svc.router = nullptr;
  EXPECT_EQ(lookup(made.ID).Code(), 503);
}

TEST_F(Handlers, EconomyCountsEveryRunOfALedgerPastTheListingBound) {
  // More runs than the 100,000 the report once listed: it still counts each
  // of them and shares the subscription over all, not over the newest that
  // fit.
  std::string lines;
  // The loop below starts at 3 and so adds 100,002 lines to the three that are already there,
  // which makes 100,005 in all.
  const int64_t total = 100000 + 5;  // with the three of SetUp
  // One line as the ledger writes it, copied: only the runs' ids differ.
  const std::string line = base::Marshal(broker::ToJSON(event("run-x", "claude-cli", "anthropic", "shop", 1796083400)));
  lines.reserve((line.size() + 8) * static_cast<size_t>(total));
  for (int64_t i = 3; i < total; ++i) {
    lines += base::ReplaceAll(line, "run-x", "run-" + std::to_string(i));
    lines += '\n';
  }
  // All lines go in as one append, which is far quicker than one append per run. The last newline
  // is trimmed because AppendLine is left to end the text.
  ASSERT_TRUE(base::AppendLine(ledger->Path(), base::TrimRightByte(lines, '\n'), 0600));
  ASSERT_EQ(Do(handleEconomyConfig, "PUT", "/companion/economy", R"({"subscriptions":{"claude-cli":100}})").Code(), 200);
  auto w = Do(handleEconomy, "GET", "/companion/economy");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto report = base::Unmarshal(w.Body());
  ASSERT_TRUE(report);
  const Json& claude = (*report)["connections"][0];
  EXPECT_EQ(claude["connectionId"], "claude-cli");
  // One less than the total, because run-2 belongs to codex-cli, the second connection. That was
  // also the failed run, so every claude-cli run counts as useful.
  EXPECT_EQ(claude["runs"], total - 1);
  EXPECT_EQ(claude["usefulRuns"], total - 1);
  // The price of 100 is spread over 100,004 useful runs, about 0.001 each. A report cut at 100,000
  // runs would give a slightly larger share and fail here.
  EXPECT_DOUBLE_EQ(claude["allocatedPerUsefulRunUsd"].as_double(), 100.0 / static_cast<double>(total - 1));
  EXPECT_EQ((*report)["connections"][1]["runs"], 1);
}

TEST_F(Handlers, EconomyPricesTheLedgerAndSavesSubscriptions) {
  // With no price file the report still answers: the table version reads "none" and the estimated
  // cost is null, so an unknown cost is not mistaken for zero. The bound that was given is echoed
  // and the other is left out.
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
  // Keeps the exact bytes of the accepted file, so the loop can show that each refused body leaves
  // the saved prices untouched.
  const std::string saved = *base::ReadFile(svc.economyPath);
  struct Refused {
    std::string body, message;
  };
  // A negative number is well-formed, so its message names the connection. A price of the wrong
  // type counts as an invalid body, like a body that is not an object or is cut short.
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
  // The subscription of 100 is shared by the two runs that succeeded on claude-cli, run-1 and
  // run-3, which gives 50 each.
  EXPECT_EQ((*priced)["connections"][0]["allocatedPerUsefulRunUsd"], 50);
  // An empty body saves no subscriptions.
  EXPECT_EQ(Do(handleEconomyConfig, "PUT", "/companion/economy", "{}").Body(), "{\"subscriptions\":{}}\n");

  // A price table without a version fails the whole report instead of being used or ignored, so
  // prices of unknown age never reach the reader.
  ASSERT_TRUE(base::WriteFileAtomic(svc.pricesPath, R"({"prices":{}})", 0600));
  auto unversioned = Do(handleEconomy, "GET", "/companion/economy");
  EXPECT_EQ(unversioned.Code(), 500);
  EXPECT_EQ(unversioned.Body(),
            "{\"error\":\"economy_failed\",\"message\":\"price table must carry a version \u2014 staleness must be "
            "visible\"}\n");

  // Without a config path both routes refuse, each with its own message, although the usage ledger
  // is still there.
  svc.economyPath.clear();
  EXPECT_EQ((*base::Unmarshal(Do(handleEconomy, "GET", "/companion/economy").Body()))["message"],
            "the economic ledger needs a usage ledger and a config path");
  EXPECT_EQ((*base::Unmarshal(Do(handleEconomyConfig, "PUT", "/companion/economy", "{}").Body()))["message"],
            "the economic ledger is not configured");
}


// The reserve route over a reserve kept in a file, reopened to see what a
// restarted runner reads.
struct ReserveRoute : Handlers {
  // The path can use `dir` because the base fixture is constructed before this member. The
  // override of SetUp does not call the base one, so no runs are added to the ledger in these
  // tests.
  std::string file = dir.sub("home/.quorvel/window-reserve.json");
  void SetUp() override { svc.reserve = std::make_shared<broker::WindowReserve>(file); }
  // A body that does not parse turns into a JSON string holding it, so a failed comparison prints
  // the answer instead of crashing on a missing value.
  static Json pools(const net::ResponseRecorder& w) {
    auto v = base::Unmarshal(w.Body());
    if (!v) return Json("not JSON: " + w.Body());
    return (*v)["pools"];
  }
};

TEST_F(ReserveRoute, PostReplacesEveryPromiseAndGetAnswersThem) {
  // The promise of 0 stands for removal, so `codex-cli:codex` must be absent from both answers and
  // from the file, rather than stored as a zero.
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
  EXPECT_EQ(testutil::ModeOf(file), 0600u);
  EXPECT_EQ(testutil::ModeOf(base::Dir(file)), 0700u);
  // Opening a second reserve on the same file stands in for a restart: its promises must equal
  // those the live one holds in memory.
  EXPECT_EQ(broker::WindowReserve(file).All(), svc.reserve->All());

  // A body without `pools` removes every promise.
  auto cleared = Do(handleReserveSet, "POST", "/companion/reserve", "{}");
  ASSERT_EQ(cleared.Code(), 200);
  EXPECT_EQ(base::Marshal(pools(cleared)), "{}");
  EXPECT_TRUE(svc.reserve->Empty());
}

TEST_F(ReserveRoute, RefusalsChangeNothing) {
  ASSERT_EQ(Do(handleReserveSet, "POST", "/companion/reserve", R"({"pools":{"claude-cli:five_hour":30}})").Code(), 200);
  // The range runs from 0 to 100, so 100.5 and -1 both fail, and the message names the pool at
  // fault. In the second body `a:b` is valid but must not be applied on its own. The last body is
  // valid JSON padded with spaces past the size limit, so its length alone gets it refused.
  const std::vector<testutil::Refusal> refusals = {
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
  testutil::ExpectRefusals(refusals, [&](const std::string& body) {
    auto w = Do(handleReserveSet, "POST", "/companion/reserve", body);
    return testutil::JsonAnswer::Of(w.Code(), w.Body());
  });
  // Memory and file are checked separately, since a refusal could leave one of them changed
  // without the other.
  EXPECT_EQ(base::Marshal(pools(Do(handleReserveRead, "GET", "/companion/reserve"))), R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(*base::ReadFile(file), R"({"claude-cli:five_hour":30})");
}

TEST_F(ReserveRoute, AFailedSaveStillAnswersAndKeepsThePromisesInMemory) {
  // The folder of the file is a plain file: nothing can be written there.
  ASSERT_TRUE(base::MkdirAll(dir.sub("blocked"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("blocked/.quorvel"), "x", 0600));
  svc.reserve = std::make_shared<broker::WindowReserve>(dir.sub("blocked/.quorvel/window-reserve.json"));
  auto w = Do(handleReserveSet, "POST", "/companion/reserve", R"({"pools":{"claude-cli:five_hour":30}})");
  // The status speaks for the promises in memory, not for the disk: a 200 here does not mean that
  // the file was written, and these promises would not survive a restart.
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(base::Marshal(pools(w)), R"({"claude-cli:five_hour":30})");
  EXPECT_EQ(svc.reserve->All().size(), 1u);
}

TEST(WindowReserve, BlocksARunOnlyWhenAPercentPoolHasLessLeftThanPromised) {
  const base::Time now = base::Time::Now();
  // The limit is fixed at 100, so for a percent pool the remaining amount is also the percentage
  // left.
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
  // The promise is 30 points. 25 left is less, so the run is blocked; exactly 30 left is enough. A
  // pool whose reset time passed one second ago no longer counts, because its reading belongs to
  // the old window. Amounts in another unit cannot be compared with points, and a pool without a
  // promise never blocks, even with 1% left.
  const std::vector<Case> cases = {
      {"less left than promised", pool("five_hour", "percent", 25, now.Add(std::chrono::hours(1))), "claude-cli", true},
      {"window rolled over", pool("five_hour", "percent", 25, now.Add(-std::chrono::seconds(1))), "claude-cli", false},
      {"other unit", pool("five_hour", "tokens", 25, std::nullopt), "claude-cli", false},
      {"enough left", pool("five_hour", "percent", 30, std::nullopt), "claude-cli", false},
      {"other connection", pool("five_hour", "percent", 25, std::nullopt), "codex-cli", false},
      {"pool not promised", pool("seven_day", "percent", 1, std::nullopt), "claude-cli", false},
  };
  broker::WindowReserve reserve("");
  // Before any promise is set, a connection without snapshots is not blocked.
  EXPECT_EQ(reserve.Blocked("claude-cli", {}), "");
  reserve.Set({{"claude-cli:five_hour", 30}});
  for (const auto& c : cases) {
    broker::ProviderSnapshot snap;
    snap.ConnectionID = "claude-cli";
    snap.Pools = {c.pool};
    // The snapshot is always that of claude-cli while the connection asked about varies, so the
    // "other connection" case shows that one connection's promise does not hold back another.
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


// The planning routes over a planner on a journal in the fixture's folder
// and one Claude subscription whose five-hour pool has 50% left.
struct PlanningRoutes : Handlers {
  // The planner keeps its state in this file, and while one planner has it open a second cannot
  // open it.
  std::string journal = dir.sub("home/.quorvel/reservations.json");
  void SetUp() override {
    auto p = broker::OpenPlanner(journal);
    ASSERT_TRUE(p) << p.error().Message();
    // The services take over the planner, so clearing `svc.planner` later lets go of it.
    svc.planner = std::shared_ptr<broker::Planner>(std::move(*p));
    // Each call builds the snapshot anew, so the reading is always as recent as the request. The
    // 50 points left are the base of every balance checked below.
    svc.snapshots = [](const Context&) {
      broker::ProviderSnapshot s;
      s.ConnectionID = "claude-cli";
      s.AuthMode = "subscription";
      s.Installed = s.Authenticated = true;
      s.Health = "ready";
      broker::QuotaPool pool;
      pool.ID = "five_hour";
      pool.BucketID = "five_hour";
      pool.Unit = "percent";
      pool.Limit = 100;
      pool.Remaining = 50;
      pool.ObservedAt = base::Time::Now();
      s.Pools = {pool};
      return std::vector<broker::ProviderSnapshot>{s};
    };
  }
  static Json body(const net::ResponseRecorder& w) {
    auto v = base::Unmarshal(w.Body());
    return v ? *v : Json("not JSON: " + w.Body());
  }
  // The request and task ids are fixed, so two calls with the same arguments are a true repeat,
  // while a different amount or lifetime under the same id is a conflict.
  static std::string reservation(double amount, int ttl = 60) {
    return R"({"connectionId":"claude-cli","model":"claude-sonnet-4","scenario":{"inputPerTurn":10,"outputPerTurn":5,"turns":2},"claims":[{"poolId":"five_hour","unit":"percent","amount":)" +
           base::FormatJSONFloat(amount) + R"(}],"requestId":"req-1","taskId":"task-1","ttlSeconds":)" +
           std::to_string(ttl) + "}";
  }
};

TEST_F(PlanningRoutes, ReserveRepeatRefuseAndFinish) {
  // An estimate without claims still answers 200, but it cannot be reserved: the pool is counted
  // in percent, and the planner does not turn tokens into percent by itself.
  auto plan = Do(handlePlanEstimate, "POST", "/companion/planning",
                 R"({"connectionId":"claude-cli","model":"claude-sonnet-4","scenario":{"inputPerTurn":1,"outputPerTurn":1,"turns":1},"claims":[]})");
  ASSERT_EQ(plan.Code(), 200) << plan.Body();
  EXPECT_EQ(body(plan)["canReserve"].as_bool(), false);
  EXPECT_EQ(body(plan)["reasons"][0].as_string(),
            "five_hour: explicit estimate in percent required; tokens are not a quota estimate");
  // One input and one output token over one turn plan as 3, so the estimate is more than the plain
  // sum of the two.
  EXPECT_EQ(body(plan)["estimate"]["planningTokens"].as_int(), 3);

  auto first = Do(handleReservation, "POST", "/companion/reservations", reservation(30));
  ASSERT_EQ(first.Code(), 200) << first.Body();
  EXPECT_EQ(body(first)["state"].as_string(), "held");
  // Repeating a request is harmless: the answer is the same byte for byte, and nothing more is
  // held. The balance further down shows 30 held, not 60.
  auto again = Do(handleReservation, "POST", "/companion/reservations", reservation(30));
  ASSERT_EQ(again.Code(), 200);
  EXPECT_EQ(again.Body(), first.Body());
  // Only the lifetime differs, 61 seconds instead of 60, and that is enough to make the reused id
  // a conflict.
  auto changed = Do(handleReservation, "POST", "/companion/reservations", reservation(30, 61));
  EXPECT_EQ(changed.Code(), 409);
  EXPECT_EQ(body(changed)["message"].as_string(), "requestId already used with different arguments");

  // 30 of the 50 points are held: 21 more do not fit.
  std::string more = reservation(21);
  // A new id makes this a second request. With the old one it would be refused as a conflict
  // before the quota came into question.
  more.replace(more.find("req-1"), 5, "req-2");
  auto refused = Do(handleReservation, "POST", "/companion/reservations", more);
  EXPECT_EQ(refused.Code(), 409);
  EXPECT_EQ(body(refused)["error"].as_string(), "reservation_refused");
  EXPECT_EQ(body(refused)["message"].as_string(), "cannot reserve: five_hour: insufficient unreserved quota");

  auto view = Do(handlePlanning, "GET", "/companion/planning");
  ASSERT_EQ(view.Code(), 200);
  const Json v = body(view);
  EXPECT_FALSE(v.contains("planner"));
  // One reservation remains after four attempts: the repeat, the conflict and the refusal added
  // none.
  EXPECT_EQ(v["reservations"].as_array().size(), 1u);
  EXPECT_EQ(v["balances"]["claude-cli"][0]["held"].as_double(), 30);
  EXPECT_EQ(v["balances"]["claude-cli"][0]["available"].as_double(), 20);
  EXPECT_EQ(v["models"][0]["model"].as_string(), "gpt-5.3-codex-spark");
  EXPECT_EQ(v["providers"][0]["connectionId"].as_string(), "claude-cli");

  auto fin = Do(handleReservationFinish, "POST", "/companion/reservations/finish",
                R"({"requestId":"req-1","taskId":"task-1","state":"settled","actualTokens":null})");
  ASSERT_EQ(fin.Code(), 200) << fin.Body();
  EXPECT_EQ(body(fin)["state"].as_string(), "settled");
  // A reservation is found by its request and its task together. The right request id with another
  // task counts as not found, so one task cannot finish the reservation of another.
  auto wrong = Do(handleReservationFinish, "POST", "/companion/reservations/finish",
                  R"({"requestId":"req-1","taskId":"task-9","state":"settled"})");
  EXPECT_EQ(wrong.Code(), 409);
  EXPECT_EQ(body(wrong)["message"].as_string(), "reservation/task not found");
}

TEST_F(PlanningRoutes, BodiesAreDecodedStrictly) {
  struct Case {
    Handler h;
    std::string body, code;
    std::string message;  // checked when not empty
  };
  // The filler alone is as long as the limit, and the 16 bytes around it take the body over.
  const std::string big = R"({"requestId":")" + std::string(kPlanningBodyBytes, 'x') + R"("})";
  // The bodies cover unknown keys, also inside nested objects, a second JSON value after the
  // first, wrong types, cut-off text, values out of range and a missing source URL. Each route
  // answers with its own code. Ignoring an unknown key would be worse than refusing it: a misspelt
  // `claim` would plan without any claims.
  const std::vector<Case> cases = {
      {handlePlanEstimate, R"({"connectionId":"claude-cli","claim":[]})", "invalid_plan", ""},
      {handlePlanEstimate, R"({"connectionId":"a"} {"connectionId":"b"})", "invalid_plan", "expected one JSON object"},
      {handlePlanEstimate, R"({"scenario":{"turns":1,"extra":2}})", "invalid_plan", ""},
      {handlePlanEstimate, R"({"model":"x","scenario":{"inputPerTurn":1,"outputPerTurn":1,"turns":0}})", "invalid_plan",
       "scenario requires inputPerTurn 0..10000000, outputPerTurn 1..10000000, turns 1..10000"},
      {handleReservation, big, "invalid_reservation", ""},
      {handleReservation, R"({"requestId":)", "invalid_reservation", ""},
      {handleReservation, R"({"ttlSeconds":"60"})", "invalid_reservation", ""},
      {handleReservationFinish, R"({"requestId":"a","note":1})", "invalid_reservation", ""},
      {handleReservationFinish, "{} []", "invalid_reservation", "expected one JSON object"},
      {handleQuotaCondition, R"({"condition":{"poolId":"p","color":"red"}})", "invalid_condition", ""},
      {handleQuotaCondition, R"({"condition":{"connectionId":"c","poolId":"p"}})", "invalid_condition",
       "an HTTPS source URL is required"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.h, "POST", "/x", c.body);
    // Just the start of the body is printed on a failure, since one of the cases is over 64 KiB
    // long.
    EXPECT_EQ(w.Code(), 400) << c.body.substr(0, 80);
    EXPECT_EQ(body(w)["error"].as_string(), c.code) << c.body.substr(0, 80);
    if (!c.message.empty()) EXPECT_EQ(body(w)["message"].as_string(), c.message) << c.body.substr(0, 80);
  }
  // None of the refused bodies may leave a reservation behind.
  EXPECT_TRUE(svc.planner->Reservations().empty());
}

TEST_F(PlanningRoutes, ConditionsAreSetAndRemoved) {
  // The condition ran for January 2020, so it is already over. Its multiplier of 2 must not apply:
  // the estimate stays at the base limit of 100 and does not become 200.
  auto set = Do(handleQuotaCondition, "POST", "/companion/quota-conditions",
                R"({"condition":{"connectionId":"claude-cli","poolId":"five_hour","label":"promo","sourceUrl":"https://example.com/p","startsAt":"2020-01-01T00:00:00Z","endsAt":"2020-02-01T00:00:00Z","limitMultiplier":2,"discountPercent":0,"baseLimit":100,"limitUnit":"messages"}})");
  ASSERT_EQ(set.Code(), 200) << set.Body();
  ASSERT_EQ(body(set).as_array().size(), 1u);
  EXPECT_EQ(body(set)[0]["state"].as_string(), "expired");
  EXPECT_EQ(body(set)[0]["estimatedLimit"].as_double(), 100);
  // Connection and pool are enough to remove a condition; the source URL that is required to set
  // one is not asked for here.
  auto removed = Do(handleQuotaCondition, "POST", "/companion/quota-conditions",
                    R"({"condition":{"connectionId":"claude-cli","poolId":"five_hour"},"remove":true})");
  ASSERT_EQ(removed.Code(), 200) << removed.Body();
  EXPECT_EQ(removed.Body().find("[]"), 0u) << removed.Body();
}

TEST_F(PlanningRoutes, WithoutAPlannerTheViewIsReadOnlyAndChangesAre503) {
  // A second runner on the same journal fails at once, without waiting.
  auto second = broker::OpenPlanner(journal);
  ASSERT_FALSE(second);
  svc.planner = nullptr;
  auto view = Do(handlePlanning, "GET", "/companion/planning");
  ASSERT_EQ(view.Code(), 200);
  const Json v = body(view);
  EXPECT_EQ(v["planner"].as_string(), "read-only: another runner on this machine holds the reservations");
  EXPECT_EQ(v["scope"].as_string(),
            "one runner; no reservations from this one; tokens and quota percentages are different units");
  // With no reservations known, nothing is subtracted and the whole 50 points show as available.
  EXPECT_EQ(v["balances"]["claude-cli"][0]["available"].as_double(), 50);
  EXPECT_TRUE(v["reservations"].as_array().empty());
  // All four POST routes answer with the same planner code rather than a body code of their own
  // such as `invalid_plan`.
  for (Handler h : {handlePlanEstimate, handleReservation, handleReservationFinish, handleQuotaCondition}) {
    auto w = Do(h, "POST", "/x", "{}");
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(body(w)["error"].as_string(), "planning_unavailable");
    EXPECT_EQ(body(w)["message"].as_string(), "capacity planner not configured");
  }
}

}  // namespace
}  // namespace qvl::companion
