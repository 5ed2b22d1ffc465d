// The dispatcher with the capacity broker: automatic routing, the breakers,
// the usage ledger and account-bound runs, against real git and the
// stand-in agent programs.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accounts/snapshots.hpp"
#include "runner/internal/capacity/broker/reserve.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/workspace/dispatcher_fixture_test.hpp"

namespace qvl::workspace {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOk =
    R"({"type":"system","subtype":"init","model":"claude-sonnet-4"})"
    "\n"
    R"({"type":"result","result":"done","total_cost_usd":0.25,"usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":5}})"
    "\n";
// The result text comes back word for word as the run's Error, as the tail of the router's
// rejection and as the account's stored reason, so a change here must be made in those checks too.
constexpr std::string_view kQuota = R"({"type":"result","is_error":true,"result":"API Error: 429 rate limit exceeded"})"
                                    "\n";

// A healthy starting point: when Decorate returns another Health, the change came from what the
// capacity tracker remembers about this connection.
broker::ProviderSnapshot readySnapshot(std::string conn) {
  broker::ProviderSnapshot s;
  s.ConnectionID = std::move(conn);
  s.Health = "ready";
  return s;
}

struct Brokered : dispatchtest::Ground {
  Brokered() : Ground("brokered") {}
  agentprobe::AgentBinaries bins{.Claude = claude, .Codex = codex};
  std::shared_ptr<agentprobe::Cache> probes;
  std::shared_ptr<broker::FileLedger> ledger;
  // Made once per test and kept across make(), so cooldowns, in-flight counts and route decisions
  // carry over to the next dispatcher.
  std::shared_ptr<broker::Capacity> capacity = std::make_shared<broker::Capacity>();
  std::shared_ptr<broker::Router> router = std::make_shared<broker::Router>();

  void SetUp() override {
    // A fatal assertion returns just from the function it stands in. The wrapper stops this set-up
    // as well, which would otherwise go on without a repository.
    ASSERT_NO_FATAL_FAILURE(Ground::SetUp());
    // The runner's own secrets, which no agent may see.
    env.Set("TERMINAL_TOKEN", "runner-token-secret");
    env.Set("QUORVEL_M2M_TOKEN", "control-plane-secret");
    env.Set("ORCHESTRATOR_TOKEN", "orchestrator-secret");
    replay(kOk);
    // Both programs signed in, Claude first: the router scores it best.
    probes = std::make_shared<agentprobe::Cache>([](const Context&, const agentprobe::AgentBinaries&) {
      // The probe answers with a fixed map, so routing does not depend on what is installed or
      // signed in on the machine that runs the tests.
      agentprobe::ProbeMap m;
      m["claude"] = agentprobe::AgentCapability{.Installed = true, .Authenticated = true, .AuthMethod = "claude.ai",
                                                .Runtime = "claude-code"};
      m["codex"] = agentprobe::AgentCapability{.Installed = true, .Authenticated = true, .AuthMethod = "chatgpt",
                                               .Runtime = "codex-cli"};
      return m;
    });
    (void)probes->agentsFresh(Context::Background(), bins);
    // The ledger file lies in the test's own temporary directory, so the line counts checked below
    // include no other test's runs.
    auto l = broker::OpenFileLedger(tmp.sub("ledger/usage.jsonl"));
    ASSERT_TRUE(l);
    ledger = std::move(*l);
    make(3);
  }
  // open() replaces the dispatcher and the new one has no broker yet, so it is attached here each
  // time. The snapshot source takes the current value of probes: a test that swaps the cache must
  // call make() again for it to count.
  void make(int slots) {
    ASSERT_NO_FATAL_FAILURE(open(nullptr, slots));
    accounts::SnapshotSource source(probes, bins, capacity);
    // The lambda holds its own copy of source, because the local one is gone when make() returns.
    disp->SetBroker(Broker{.ledger = ledger,
                           .capacity = capacity,
                           .router = router,
                           .snapshots = [source](const Context& ctx) { return source(ctx); }});
  }
  // Polls the registry until the run has a final status and its driver has exited. A failed run
  // counts as ended without that mark, so a failure before any driver starts does not hang the
  // wait. On a timeout it records a test failure and returns the last known record, or an empty
  // one for an unknown ID, so the caller's checks still have something to read.
  workspace::Run waitDone(const std::string& id) {
    workspace::Run got;
    const bool ended = testutil::Eventually([&] {
      auto r = disp->reg().get(id);
      if (!r || !(r->Status == kSucceeded || r->Status == kFailed || r->Status == kCancelled) ||
          !(r->DriverExited || r->Status == kFailed)) {
        return false;
      }
      got = *r;
      return true;
    });
    if (ended) return got;
    auto last = disp->reg().get(id);
    ADD_FAILURE() << "run " << id << " never ended: " << (last ? base::Marshal(ToJSON(*last)) : "unknown");
    return last.value_or(workspace::Run{});
  }
  // The in-flight count of `conn` once execution has wound down.
  int settled(std::string_view conn) {
    // The poll's own result is dropped: if the count never reaches zero, the value returned below
    // fails the caller's comparison and shows the number.
    testutil::Eventually([&] { return router->InFlight(conn) == 0; });
    return router->InFlight(conn);
  }
  // A ledger that cannot be read records a failure and gives an empty list, so the callers' size
  // assertions stop them before they index into it.
  std::vector<broker::UsageEvent> usage() {
    auto listed = ledger->List({});
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<broker::UsageEvent>{};
  }
  // Asks whether each name is present instead of comparing values, so a variable handed on with a
  // blank value fails too.
  static void expectNoRunnerSecrets(const fakeagent::Call& call) {
    for (const char* name : {"TERMINAL_TOKEN", "QUORVEL_M2M_TOKEN", "ORCHESTRATOR_TOKEN"}) {
      bool has = false;
      (void)call.Env(name, &has);
      EXPECT_FALSE(has) << name;
    }
  }
};

TEST_F(Brokered, AutoRunsFollowTheRouterAndAQuotaFailureCoolsTheConnection) {
  replay(kQuota);
  auto first = disp->Start(Context::Background(), request("fix it", "auto"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Driver, "claude-cli");
  // The first decision this test's router makes. The ID leads back to the full candidate list
  // through router->Decision.
  EXPECT_EQ(first->RouteDecisionID, "route-1");
  // The cooldown comes from this run's failure, so the run must have ended before the second one
  // is routed.
  workspace::Run one = waitDone(first->ID);
  EXPECT_EQ(one.Status, kFailed);
  EXPECT_EQ(one.Error, "API Error: 429 rate limit exceeded");
  EXPECT_EQ(one.ConnectionID, "claude-cli");
  // A failed run has to give back its place in the count just as a successful one does.
  EXPECT_EQ(settled("claude-cli"), 0);

  // The quota failure cooled claude-cli down: the next automatic run goes
  // to Codex, and the decision says why Claude was passed over.
  replay("{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}\n");
  auto second = disp->Start(Context::Background(), request("fix it", "auto"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Driver, "codex-cli");
  auto decision = router->Decision(second->RouteDecisionID);
  ASSERT_TRUE(decision);
  // Fatal on a mismatch, because entries 0 and 1 are read next. Entry 0 is claude-cli and entry 1
  // is codex-cli.
  ASSERT_EQ(decision->Candidates.size(), 4u);  // the four programs; no profile accounts
  EXPECT_TRUE(decision->Candidates[0].Rejected);
  // The middle of the reason is a time that differs on each run, so just the fixed start and the
  // fixed end are compared.
  EXPECT_TRUE(decision->Candidates[0].Reason.starts_with("cooldown until ")) << decision->Candidates[0].Reason;
  EXPECT_TRUE(base::HasSuffix(decision->Candidates[0].Reason, ": API Error: 429 rate limit exceeded"));
  EXPECT_TRUE(decision->Candidates[1].Selected);
  workspace::Run two = waitDone(second->ID);
  EXPECT_EQ(two.ConnectionID, "codex-cli");

  // One ledger line per finished run, with what each program reported.
  const auto lines = usage();
  // The first run had ended before the second was started, so the order of the lines is known and
  // they can be checked by index.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].RunID, one.ID);
  // Only the part up to the "@" is fixed; what follows it is left open here.
  EXPECT_TRUE(lines[0].ID.starts_with(one.ID + "@"));
  EXPECT_EQ(lines[0].ConnectionID, "claude-cli");
  EXPECT_EQ(lines[0].Provider, "anthropic");
  EXPECT_EQ(lines[0].Surface, "headless_cli");
  EXPECT_EQ(lines[0].ResultStatus, "failed");
  EXPECT_EQ(lines[0].RepoID, "proj");
  EXPECT_EQ(lines[1].ConnectionID, "codex-cli");
  EXPECT_EQ(lines[1].Provider, "openai");
  // The 7 is the input_tokens of the replayed turn.completed line. The same number has to reach
  // both the ledger and the run record below.
  EXPECT_EQ(lines[1].InputTokens, 7);
  EXPECT_EQ(lines[1].Source, "runtime_exact");
  ASSERT_TRUE(two.Usage);
  EXPECT_EQ(two.Usage->InputTokens, 7);

  // Neither agent saw the runner's own credentials.
  const auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) expectNoRunnerSecrets(c);
}

TEST_F(Brokered, NoEligibleConnectionRefusesTheStart) {
  probes = std::make_shared<agentprobe::Cache>(
      [](const Context&, const agentprobe::AgentBinaries&) { return agentprobe::ProbeMap{}; });
  (void)probes->agentsFresh(Context::Background(), bins);
  // Needed after the swap of probes: the snapshot source of the dispatcher built in SetUp still
  // holds the old cache, with both programs signed in.
  make(3);
  auto refused = disp->Start(Context::Background(), request("fix it", "auto"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrBadInput));
  // The message gives a reason for each of the four programs, in the order in which the router
  // lists its candidates.
  EXPECT_EQ(refused.error().Message(),
            "no eligible provider connection: claude-cli \u2014 CLI is not installed; codex-cli \u2014 CLI is not "
            "installed; google-cli \u2014 CLI is not installed; grok-cli \u2014 CLI is not installed");
  // The refusal comes before a run is registered, so nothing is left behind to wait for or cancel.
  EXPECT_TRUE(disp->reg().list().empty());
  // The decision is kept even so.
  EXPECT_TRUE(router->Decision("route-1"));
}

TEST_F(Brokered, ABoundRunRunsUnderItsAccountAndCountsAgainstIt) {
  // Provider "claude" and label "Work" show up below in the connection name
  // claude-cli:claude-work, which is separate from the machine's own claude-cli.
  auto acct = accounts::addProfileAccount("claude", "Work");
  ASSERT_TRUE(acct) << acct.error().Message();
  // Both variables describe the machine's own login. The bound run must get the second one
  // replaced with the account's home and the first one removed.
  env.Set("ANTHROPIC_API_KEY", "machine-key");
  env.Set("CLAUDE_CONFIG_DIR", "/machine/claude");
  // Long enough to see the run counted in flight on its connection.
  env.Set("FAKE_AGENT_SLEEP", "1");
  RunRequest r = request("fix it", "claude-cli");
  r.AccountID = acct->ID;
  // Start refuses an account whose machine is not this one, so the request carries this
  // dispatcher's own ID.
  r.MachineID = disp->accountMachineID();
  auto started = disp->Start(Context::Background(), r);
  ASSERT_TRUE(started) << started.error().Message();
  // Read straight after Start: the bound run is already counted under the account's connection.
  EXPECT_EQ(router->InFlight("claude-cli:claude-work"), 1);
  workspace::Run run = waitDone(started->ID);
  ASSERT_EQ(run.Status, kSucceeded) << run.Error;
  EXPECT_EQ(run.ConnectionID, "claude-cli:claude-work");
  EXPECT_EQ(settled("claude-cli:claude-work"), 0);

  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Env("CLAUDE_CONFIG_DIR"), acct->Home);
  // Starts as true, so the check below can pass only if the lookup itself reports the key as
  // absent.
  bool has_key = true;
  (void)calls[0].Env("ANTHROPIC_API_KEY", &has_key);
  EXPECT_FALSE(has_key) << "the machine's key would bill another login";
  expectNoRunnerSecrets(calls[0]);

  const auto lines = usage();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ConnectionID, "claude-cli:claude-work");
  EXPECT_EQ(lines[0].Model, "claude-sonnet-4");
  // These counts come from kOk. The 5 cached tokens are kept apart and not added to the input,
  // which stays 12 and does not become 17.
  EXPECT_EQ(lines[0].InputTokens, 12);
  EXPECT_EQ(lines[0].OutputTokens, 34);
  EXPECT_EQ(lines[0].CachedInputTokens, 5);
  // An exact comparison holds here because 0.25 has an exact binary form.
  EXPECT_EQ(lines[0].EquivalentAPICostUSD, 0.25);
  EXPECT_EQ(lines[0].CostBasis, "cli_reported");
  EXPECT_EQ(lines[0].ResultStatus, "succeeded");

  // A quota failure of the bound run limits that account and cools its own
  // connection, not the machine's.
  replay(kQuota);
  env.Unset("FAKE_AGENT_SLEEP");
  auto again = disp->Start(Context::Background(), r);
  ASSERT_TRUE(again);
  EXPECT_EQ(waitDone(again->ID).Status, kFailed);
  // This reads the store in the fixture's temporary home. One account was added, so it is entry 0,
  // and at() throws if the store is empty.
  const auto stored = accounts::loadAccountFile().Accounts.at(0);
  ASSERT_TRUE(stored.Until);
  EXPECT_EQ(stored.Reason, "API Error: 429 rate limit exceeded");
  // Both snapshots go in as "ready" and differ just in their connection ID, so the two results
  // show that the cooldown is kept per connection.
  EXPECT_EQ(capacity->Decorate(readySnapshot("claude-cli:claude-work")).Health, "cooldown");
  EXPECT_EQ(capacity->Decorate(readySnapshot("claude-cli")).Health, "ready");
}

TEST_F(Brokered, AnAccountRemovedBeforeExecutionFailsTheRunAndReportsNothing) {
  // With a single slot the second run has to queue, which leaves a gap between its acceptance and
  // its execution in which the account can be removed.
  make(1);
  auto acct = accounts::addProfileAccount("codex", "Work");
  ASSERT_TRUE(acct);
  // The first run holds the one slot for a while.
  env.Set("FAKE_AGENT_SLEEP", "1");
  RunRequest hold = request("wait");
  hold.Isolation = "inplace";
  auto first = disp->Start(Context::Background(), hold);
  ASSERT_TRUE(first);
  RunRequest r = request("fix it", "codex-cli");
  r.AccountID = acct->ID;
  r.MachineID = disp->accountMachineID();
  r.Isolation = "inplace";
  auto started = disp->Start(Context::Background(), r);
  ASSERT_TRUE(started) << started.error().Message();
  // Start has already accepted the account, so the failure below has to come from a second check
  // made when the run is executed.
  ASSERT_TRUE(accounts::removeAccount(acct->ID));
  workspace::Run run = waitDone(started->ID);
  EXPECT_EQ(run.Status, kFailed);
  EXPECT_EQ(run.Error, "The selected account changed. Choose an account again before continuing.");
  // The run was counted in flight although its agent was not launched, and that count must be
  // given back as well.
  EXPECT_EQ(settled("codex-cli:codex-work"), 0);
  (void)waitDone(first->ID);
}

TEST_F(Brokered, OneTaskRunsOnceButItsVariantsAndChildrenRunBeside) {
  // Far longer than the test needs: the three agents stay at work until they are cancelled below.
  env.Set("FAKE_AGENT_SLEEP", "30");
  RunRequest r = request("fix it", "claude-cli");
  r.TaskID = "t-1";
  auto first = disp->Start(Context::Background(), r);
  ASSERT_TRUE(first) << first.error().Message();
  auto acct = accounts::addProfileAccount("claude", "Work");
  ASSERT_TRUE(acct);
  // Same task, another account. The refusal stands against the first run, which is still going.
  RunRequest other = r;
  other.AccountID = acct->ID;
  other.MachineID = disp->accountMachineID();
  auto refused = disp->Start(Context::Background(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "This task is already running with another account. Open that run before starting again.");
  // The variant and the child keep the task ID and differ from the first request just in the field
  // that ties them to the first run.
  RunRequest variant = r;
  variant.VariantOf = first->ID;
  auto v = disp->Start(Context::Background(), variant);
  ASSERT_TRUE(v) << v.error().Message();
  RunRequest child = r;
  child.Node = RunNode{.ParentRunID = first->ID, .Depth = 1};
  auto c = disp->Start(Context::Background(), child);
  ASSERT_TRUE(c) << c.error().Message();
  // A repeated start of a running task can return the run already there, so success alone proves
  // little; three distinct IDs show that new runs were made.
  EXPECT_EQ((std::set<std::string>{first->ID, v->ID, c->ID}).size(), 3u);
  // All three agents run at once.
  testutil::Eventually([&] { return fakeagent::Calls(tmp.sub("calls")).size() >= 3; });
  EXPECT_EQ(fakeagent::Calls(tmp.sub("calls")).size(), 3u);
  for (const auto& id : {first->ID, v->ID, c->ID}) {
    testutil::Eventually([&] { return disp->Cancel(id); });
    const workspace::Run done = waitDone(id);
    EXPECT_EQ(done.Status, kCancelled) << id << ": " << done.Error;
  }
}

TEST_F(Brokered, StartRefusalsOfAccountsAndTheReserve) {
  auto codex_acct = accounts::addProfileAccount("codex", "Work");
  ASSERT_TRUE(codex_acct);
  RunRequest r = request();
  r.AccountID = codex_acct->ID;
  r.MachineID = disp->accountMachineID();
  r.Driver = "claude-cli";
  auto wrong = disp->Start(Context::Background(), r);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "This account is unavailable for the selected provider. Choose an account again.");
  r.Driver = "grok-cli";
  EXPECT_EQ(disp->Start(Context::Background(), r).error().Message(),
            "Choose a supported CLI on this computer for the selected account.");
  r.Driver = "claude-cli";
  // The driver is a supported one again, so this refusal is due to the container isolation.
  r.Isolation = "container";
  EXPECT_EQ(disp->Start(Context::Background(), r).error().Message(),
            "Choose a supported CLI on this computer for the selected account.");

  // A share of claude-cli's window promised to others refuses a run on it.
  auto reserve = std::make_shared<broker::WindowReserve>("");
  disp->SetReserve(reserve);
  broker::QuotaPool pool;
  pool.ID = "five_hour";
  pool.Unit = "percent";
  pool.Limit = 100;
  pool.Remaining = 10;
  // Counts the snapshot reads. It is shared because the lambda is copied into the broker, and
  // atomic so that a read from another thread is counted correctly.
  auto reads = std::make_shared<std::atomic<int>>(0);
  // Swaps in a fixed snapshot while the ledger, tracker and router stay the same, so the remaining
  // share is exactly the 10 set above.
  disp->SetBroker(Broker{.ledger = ledger, .capacity = capacity, .router = router,
                         .snapshots = [pool, reads](const Context&) {
                           ++*reads;
                           broker::ProviderSnapshot s = readySnapshot("claude-cli");
                           s.Pools = {pool};
                           return std::vector<broker::ProviderSnapshot>{s};
                         }});
  // Nothing promised: the snapshots are not read for a start.
  RunRequest first = request();
  first.Isolation = "inplace";
  auto free = disp->Start(Context::Background(), first);
  ASSERT_TRUE(free) << free.error().Message();
  (void)waitDone(free->ID);
  EXPECT_EQ(reads->load(), 0);
  // The key joins the connection and the pool ID. With 30 percent promised and 10 percent left,
  // nothing remains for this run, so it is refused.
  reserve->Set({{"claude-cli:five_hour", 30}});
  RunRequest plain = request();
  auto blocked = disp->Start(Context::Background(), plain);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("30% of claude-cli (five_hour) is promised to other people and only "
                                                    "10% is left"))
      << blocked.error().Message();
  EXPECT_GT(reads->load(), 0);
  // The promise names claude-cli, so the same request through codex-cli still starts.
  plain.Driver = "codex-cli";
  auto other = disp->Start(Context::Background(), plain);
  ASSERT_TRUE(other) << other.error().Message();
  (void)waitDone(other->ID);
  EXPECT_TRUE(disp->reg().get(other->ID));
}

}  // namespace
}  // namespace qvl::workspace
