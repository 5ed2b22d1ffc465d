// Automatic routing through the built runner: the probe cache sees the
// stand-in agent as a signed-in Claude Code, an "auto" run goes to it and
// leaves one line in the usage ledger, and a quota failure cools the
// connection so the next automatic run finds nothing eligible. The
// companion's routes show the same: the cooling connection, the kept
// decision, the ledger's lines and the economy report over them.
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "routing-token";

// One line that reads both as Claude Code's sign-in report and as its
// stream's result, since the stand-in answers every start with the same bytes.
constexpr std::string_view kSignedInDone =
    R"({"type":"result","result":"done","loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max",)"
    R"("usage":{"input_tokens":3,"output_tokens":4}})"
    "\n";
constexpr std::string_view kSignedInQuota =
    R"({"type":"result","is_error":true,"result":"429 rate limit exceeded","loggedIn":true,)"
    R"("authMethod":"claude.ai","subscriptionType":"max"})"
    "\n";


struct Routing : ::testing::Test, e2e::ProjectHome {
  Routing() : ProjectHome("routing-e2e") {}
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::string replay_file = home.sub("replay");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRepoWithReadme());
    replay(kSignedInDone);
  }
  void replay(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(replay_file, text, 0644)); }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
  }
  // Waits until GET /companion/capacity, the snapshots the router decides
  // from, shows claude-cli signed in with `health`; that snapshot, or null
  // when it never did.
  base::Json claudeWhen(const e2e::RunnerProcess& r, std::string_view health) {
    base::Json seen;
    (void)testutil::Eventually(
        [&] {
          auto snaps = base::Unmarshal(call(r, "GET", "/companion/capacity").body);
          if (!snaps || !snaps->is_array()) return false;
          for (const auto& s : snaps->as_array()) {
            if (s["connectionId"] == "claude-cli" && s["installed"] == true && s["authenticated"] == true &&
                s["health"] == health) {
              seen = s;
            }
          }
          return !seen.is_null();
        },
        30s);
    return seen;
  }
  // A runner whose only installed agent is the stand-in Claude Code.
  e2e::RunnerOptions options() const {
    return e2e::WithoutMachineAgents(
        home, kToken,
        {"CLAUDE_BIN=" + claude, "FAKE_AGENT_LOG=" + home.sub("calls"), "FAKE_AGENT_REPLAY=" + replay_file});
  }
};

TEST_F(Routing, AutoRunsAreRoutedRecordedAndCooledDown) {
  e2e::RunnerProcess runner(options());
  ASSERT_TRUE(runner.WaitHealthy());
  const std::string body = R"({"repoId":"proj","scope":{"instruction":"tidy"},"driver":"auto"})";

  // The first probe sweep runs while the runner starts; until it lands no
  // connection is known to be installed.
  ASSERT_FALSE(claudeWhen(runner, "ready").is_null()) << "claude-cli was never ready";
  const net::ClientResponse created = call(runner, "POST", "/runs", body);
  ASSERT_EQ(created.status, 200) << created.body;
  auto run = base::Unmarshal(created.body);
  ASSERT_TRUE(run);
  const std::string id = (*run)["id"].as_string();
  EXPECT_EQ((*run)["driver"], "claude-cli");
  EXPECT_TRUE((*run)["routeDecisionId"].as_string().starts_with("route-")) << created.body;
  auto stream = call(runner, "GET", "/runs/" + id + "/stream");
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"succeeded\"\n\n")) << stream.body;

  // One line in the default ledger of the runner's home.
  const std::string ledger = base::Join(home.path(), ".quorvel", "usage.jsonl");
  std::string text;
  (void)testutil::Eventually([&] { return !(text = base::ReadFile(ledger).value_or("")).empty(); });
  auto lines = base::Split(base::TrimSpace(text), "\n");
  ASSERT_EQ(lines.size(), 1u) << text;
  auto ev = base::Unmarshal(lines[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["runId"], id);
  EXPECT_EQ((*ev)["connectionId"], "claude-cli");
  EXPECT_EQ((*ev)["provider"], "anthropic");
  EXPECT_EQ((*ev)["inputTokens"], 3);
  EXPECT_EQ((*ev)["resultStatus"], "succeeded");

  // A quota failure cools claude-cli down; with nothing else signed in, the
  // next automatic run is refused with the router's account of why.
  replay(kSignedInQuota);
  auto quota = call(runner, "POST", "/runs", body);
  ASSERT_EQ(quota.status, 200) << quota.body;
  const std::string quota_id = (*base::Unmarshal(quota.body))["id"].as_string();
  auto failed = call(runner, "GET", "/runs/" + quota_id + "/stream");
  EXPECT_TRUE(failed.body.ends_with("event: done\ndata: \"failed\"\n\n")) << failed.body;
  ASSERT_FALSE(claudeWhen(runner, "cooldown").is_null()) << "claude-cli never showed its cool-down";
  const net::ClientResponse refused = call(runner, "POST", "/runs", body);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("no eligible provider connection: claude-cli \u2014 cooldown until "), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("429 rate limit exceeded"), std::string::npos) << refused.body;
}

TEST_F(Routing, CompanionRoutesShowCapacityDecisionsUsageAndEconomy) {
  e2e::RunnerProcess runner(options());
  ASSERT_TRUE(runner.WaitHealthy());
  const auto json = [&](std::string method, std::string path, int want, std::string body = "") {
    auto r = call(runner, method, path, std::move(body));
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return e2e::ParseJson(r);
  };
  const std::string body =
      R"({"repoId":"proj","scope":{"instruction":"tidy"},"driver":"auto","model":"claude-sonnet-5"})";
  ASSERT_FALSE(claudeWhen(runner, "ready").is_null()) << "claude-cli was never ready";
  const auto run_to_end = [&](std::string_view want) {
    const net::ClientResponse created = call(runner, "POST", "/runs", body);
    EXPECT_EQ(created.status, 200) << created.body;
    auto run = base::Unmarshal(created.body).value_or(base::Json());
    auto stream = call(runner, "GET", "/runs/" + run["id"].as_string() + "/stream");
    EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"" + std::string(want) + "\"\n\n")) << stream.body;
    return run;
  };

  // The automatic run's decision is kept under its id; an unknown id is not.
  base::Json first = run_to_end("succeeded");
  const std::string decision_id = first["routeDecisionId"].as_string();
  base::Json decision = json("GET", "/companion/route-decisions/" + decision_id, 200);
  EXPECT_EQ(decision["id"], decision_id);
  EXPECT_EQ(decision["mode"], "auto");
  EXPECT_EQ(decision["selected"], "claude-cli");
  EXPECT_EQ(decision["candidates"][0]["connectionId"], "claude-cli");
  EXPECT_EQ(decision["candidates"][0]["selected"], true);
  base::Json unknown = json("GET", "/companion/route-decisions/route-999", 404);
  EXPECT_EQ(unknown["error"], "not_found");
  EXPECT_EQ(unknown["message"], "unknown route decision");

  // After a run fails on a quota, the connection cools down with the
  // breaker's end and the provider's words.
  replay(kSignedInQuota);
  const base::Time before = base::Time::Now();
  (void)run_to_end("failed");
  const base::Json cooling = claudeWhen(runner, "cooldown");
  ASSERT_FALSE(cooling.is_null()) << "claude-cli never showed its cool-down";
  EXPECT_EQ(cooling["cooldownWhy"], "429 rate limit exceeded");
  auto until = base::ParseRFC3339(cooling["cooldownUntil"].as_string());
  ASSERT_TRUE(until) << base::Marshal(cooling);
  EXPECT_GE(until->Sub(before), 4min);
  EXPECT_LE(until->Sub(before), 6min);

  // The ledger's two lines, filtered by provider, repository and time.
  struct Filter {
    std::string query;
    size_t events;
  };
  const std::string past = "2001-01-01T00:00:00Z";
  const std::string future = "2999-01-01T00:00:00Z";
  for (const Filter& f : std::vector<Filter>{{"", 2},
                                             {"?provider=anthropic", 2},
                                             {"?provider=openai", 0},
                                             {"?repoId=proj", 2},
                                             {"?repoId=other", 0},
                                             {"?from=" + past + "&to=" + future, 2},
                                             {"?from=" + future, 0},
                                             {"?to=" + past, 0},
                                             {"?limit=1", 1}}) {
    base::Json events = json("GET", "/companion/usage" + f.query, 200);
    ASSERT_TRUE(events.is_array()) << f.query;
    EXPECT_EQ(events.as_array().size(), f.events) << f.query;
  }
  EXPECT_EQ(json("GET", "/companion/usage?limit=1", 200)[0]["resultStatus"], "failed");
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"?limit=0", "limit must be a positive integer"},
           {"?from=today", "from must be RFC3339"},
           {"?to=2026-12-01", "to must be RFC3339"}}) {
    base::Json refused = json("GET", "/companion/usage" + query, 400);
    EXPECT_EQ(refused["error"], "bad_request");
    EXPECT_EQ(refused["message"], message);
  }

  // Without a price table the version is "none" and nothing is estimated.
  base::Json bare = json("GET", "/companion/economy", 200);
  EXPECT_EQ(bare["priceTableVersion"], "none");
  ASSERT_EQ(bare["connections"].as_array().size(), 1u) << base::Marshal(bare);
  EXPECT_EQ(bare["connections"][0]["connectionId"], "claude-cli");
  EXPECT_EQ(bare["connections"][0]["runs"], 2);
  EXPECT_EQ(bare["connections"][0]["usefulRuns"], 1);
  EXPECT_TRUE(bare["connections"][0]["estimatedEquivalentApiCostUsd"].is_null());

  // With one, the run that reported its tokens is priced: 3 input and 4
  // output tokens at a dollar each.
  const std::string prices = base::Join(home.path(), ".quorvel", "prices.json");
  ASSERT_TRUE(base::WriteFileAtomic(
      prices, R"({"version":"2026-12","prices":{"claude-sonnet-5":{"inputPerMTok":1e6,"outputPerMTok":1e6}}})", 0600));
  base::Json priced = json("GET", "/companion/economy?from=" + past, 200);
  EXPECT_EQ(priced["priceTableVersion"], "2026-12");
  EXPECT_EQ(priced["from"], past);
  EXPECT_EQ(priced["connections"][0]["estimatedEquivalentApiCostUsd"], 7);
  EXPECT_EQ(priced["connections"][0]["estimatedRuns"], 1);
  ASSERT_TRUE(base::WriteFileAtomic(prices, R"({"prices":{}})", 0600));
  base::Json unversioned = json("GET", "/companion/economy", 500);
  EXPECT_EQ(unversioned["error"], "economy_failed");
  EXPECT_EQ(unversioned["message"], "price table must carry a version \u2014 staleness must be visible");
  ASSERT_TRUE(base::Remove(prices));

  // The subscription is spread over the one useful run; a negative price
  // is refused and leaves the saved file as it was.
  base::Json saved = json("PUT", "/companion/economy", 200, R"({"subscriptions":{"claude-cli":30}})");
  EXPECT_EQ(base::Marshal(saved), R"({"subscriptions":{"claude-cli":30}})");
  const std::string economy = base::Join(home.path(), ".quorvel", "economy.json");
  const std::string file = base::ReadFile(economy).value_or("");
  EXPECT_EQ(file, "{\n  \"subscriptions\": {\n    \"claude-cli\": 30\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(economy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Json spread = json("GET", "/companion/economy", 200);
  EXPECT_EQ(spread["connections"][0]["subscriptionMonthlyUsd"], 30);
  EXPECT_EQ(spread["connections"][0]["allocatedPerUsefulRunUsd"], 30);
  base::Json negative = json("PUT", "/companion/economy", 400, R"({"subscriptions":{"claude-cli":-1}})");
  EXPECT_EQ(negative["message"], "subscription price for claude-cli must be non-negative");
  EXPECT_EQ(base::ReadFile(economy).value_or(""), file);
}

}  // namespace
}  // namespace qvl
