#include "runner/internal/capacity/accounts/runaccount.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "runner/internal/capacity/accounts/quota_cache.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accounts/snapshots.hpp"

namespace qvl::accounts {
namespace {

using namespace std::chrono_literals;

TEST(RunAccount, MachineIDPrefersTheDeviceID) {
  std::string device;
  const MachineIDFunc id = newRunAccountMachineID([&] { return device; });
  const MachineIDFunc copy = id;  // copied before the fallback is drawn
  const std::string fallback = id();
  ASSERT_EQ(fallback.size(), 7u + 26u);
  EXPECT_TRUE(fallback.starts_with("runner:"));
  for (char c : fallback.substr(7)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  EXPECT_EQ(id(), fallback);
  EXPECT_EQ(copy(), fallback);
  device = "dev-123";
  EXPECT_EQ(id(), "dev-123");
  EXPECT_NE(newRunAccountMachineID()(), fallback);
}

TEST(RunAccount, ConnectionsOfDriversAndAccounts) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"claude-p", "claude-cli"},           {"claude-resume", "claude-cli"}, {"codex-chat", "codex-cli"},
      {"google-chat", "google-cli"},        {"grok-cli", "grok-cli"},        {"opencode-local-chat", "opencode-local"},
      {"api-byok", "api-byok"},             {"claude", "claude-cli"},        {"-chat", "-cli"}, {"chat", "chat"},
  };
  for (auto [driver, conn] : table) EXPECT_EQ(connectionOf(driver), conn) << driver;
  ProviderAccount profile{.ID = "claude-work", .Provider = "claude", .Label = "W", .Home = "/h", .AddedAt = {},
                          .Until = {}, .Reason = "", .Egress = {}};
  EXPECT_EQ(runConnection("claude-chat", profile), "claude-cli:claude-work");
  profile.Home.clear();
  EXPECT_EQ(runConnection("claude-chat", profile), "claude-cli");
  EXPECT_EQ(runConnection("codex-chat", std::nullopt), "codex-cli");
  EXPECT_EQ(runAccountProvider("claude-p"), "claude");
  EXPECT_EQ(runAccountProvider("codex-chat"), "codex");
  EXPECT_EQ(runAccountProvider("claude-resume"), "");
  EXPECT_EQ(runAccountProvider("auto"), "");
}

struct RunAccounts : ::testing::Test {
  testutil::TempHome home;
};

TEST_F(RunAccounts, TheRunEnvironmentCarriesTheBoundAccount) {
  auto acct = addProfileAccount("claude", "Work");
  ASSERT_TRUE(acct);
  auto bound = readRunAccount(acct->ID);
  ASSERT_TRUE(bound);
  const Context ctx = withRunAccount(Context::Background(), bound);
  auto env = claudeRunEnv(ctx, {"PATH=/bin", "ANTHROPIC_API_KEY=leak", "CLAUDE_CONFIG_DIR=/mine"});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, (std::vector<std::string>{"PATH=/bin", "CLAUDE_CONFIG_DIR=" + acct->Home}));
  auto codex = codexRunEnv(ctx);
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().Message(), kProviderMismatch);

  // Without an account the machine's own environment applies.
  auto unbound = claudeRunEnv(withRunAccount(Context::Background(), std::nullopt), {"PATH=/bin"});
  ASSERT_TRUE(unbound);
  EXPECT_EQ(*unbound, std::vector<std::string>{"PATH=/bin"});
  auto codex_unbound = codexRunEnv(Context::Background());
  ASSERT_TRUE(codex_unbound);
  EXPECT_TRUE(codex_unbound->empty());

  // A proxy whose credential is not here refuses the run.
  ASSERT_TRUE(setAccountEgress(acct->ID, Setting{.Kind = "http", .Host = "p", .Port = 1, .CredentialRef = "NOT_SET_X"}));
  auto refused = claudeRunEnv(ctx, {"PATH=/bin"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("the proxy credential NOT_SET_X is not on this computer"));
}

TEST_F(RunAccounts, AReplacedAccountNoLongerValidates) {
  auto acct = addProfileAccount("codex", "Work");
  ASSERT_TRUE(acct);
  EXPECT_TRUE(validateRunAccount(*acct));
  ASSERT_TRUE(removeAccount(acct->ID));
  auto gone = validateRunAccount(*acct);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), kAccountChanged);
  auto again = addProfileAccount("codex", "Work");  // the same id, another creation time
  ASSERT_TRUE(again);
  ASSERT_EQ(again->ID, acct->ID);
  EXPECT_FALSE(validateRunAccount(*acct));
  auto env = codexRunEnv(withRunAccount(Context::Background(), *acct));
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Message(), kAccountChanged);
}

TEST_F(RunAccounts, AQuotaFailureLimitsTheBoundAccountUntilTheNamedReset) {
  auto acct = addProfileAccount("claude", "Work");
  ASSERT_TRUE(acct);
  noteRunAccountLimit(*acct, "exit status 1");
  EXPECT_FALSE(loadAccountFile().Accounts[0].Until);
  noteRunAccountLimit(*acct, "You've hit your usage limit \u00b7 resets 3am");
  const auto stored = loadAccountFile().Accounts[0];
  ASSERT_TRUE(stored.Until);
  const base::Time local = stored.Until->Local();
  EXPECT_EQ(local.Civil().hour, 3);
  EXPECT_EQ(local.Civil().minute, 0);
  EXPECT_LE(stored.Until->Sub(base::Time::Now()), 24h);
  EXPECT_GT(stored.Until->Sub(base::Time::Now()), 0s);
  EXPECT_EQ(stored.Reason, "You've hit your usage limit \u00b7 resets 3am");

  // A replaced account is not marked.
  ASSERT_TRUE(removeAccount(acct->ID));
  auto other = addProfileAccount("claude", "Work");
  ASSERT_TRUE(other);
  noteRunAccountLimit(*acct, "429");
  EXPECT_FALSE(loadAccountFile().Accounts[0].Until);
}

TEST_F(RunAccounts, SnapshotsOfProgramsAndProfileAccounts) {
  ASSERT_TRUE(addMachineAccount("codex", "Laptop"));
  auto prof = addProfileAccount("claude", "Work");
  ASSERT_TRUE(prof);
  agentprobe::ProbeMap machine;
  machine["claude"] = agentprobe::AgentCapability{.Installed = true, .Authenticated = true, .AuthMethod = "claude.ai",
                                                  .Version = "2.0", .Runtime = "claude-code"};
  machine["grok"] = agentprobe::AgentCapability{.Installed = true, .Authenticated = true,
                                                .AuthMethod = std::string(agentprobe::kGrokWebAuth),
                                                .Runtime = "grok-cli"};
  machine["codex"] = agentprobe::AgentCapability{.Installed = true, .Authenticated = false, .AuthMethod = "",
                                                 .Runtime = "codex-cli"};
  int probed = 0;
  AccountProbes probes([&](const Context&, const agentprobe::AgentBinaries&, const ProviderAccount& a) {
    ++probed;
    EXPECT_EQ(a.ID, "claude-work");
    return agentprobe::AgentCapability{.Installed = true, .Authenticated = true, .AuthMethod = "apikey",
                                       .Runtime = "claude-code"};
  });
  broker::Capacity capacity;
  ASSERT_TRUE(capacity.ReportFailure("claude-cli", "429"));
  ASSERT_TRUE(capacity.ReportFailure("codex-cli", "429"));
  const base::Time at = base::Time::FromUnix(1'800'000'000);
  auto snaps = ProviderSnapshots(Context::Background(), {}, machine, at, probes, &capacity);
  ASSERT_EQ(snaps.size(), 5u);
  EXPECT_EQ(snaps[0].ConnectionID, "claude-cli");
  EXPECT_EQ(snaps[0].Health, "cooldown");
  EXPECT_EQ(snaps[0].AuthMode, "subscription");
  EXPECT_EQ(snaps[0].Provider, "anthropic");
  EXPECT_EQ(snaps[1].Health, "needs_login");  // a breaker leaves other health alone
  EXPECT_EQ(snaps[1].AccountID, "codex-laptop");
  EXPECT_EQ(snaps[2].ConnectionID, "google-cli");
  EXPECT_EQ(snaps[2].Health, "unavailable");
  EXPECT_EQ(snaps[3].QuotaWhy, "not-reported");
  EXPECT_EQ(snaps[3].AuthMode, "subscription");
  EXPECT_EQ(snaps[4].ConnectionID, "claude-cli:claude-work");
  EXPECT_EQ(snaps[4].AccountID, "claude-work");
  EXPECT_EQ(snaps[4].Health, "ready");
  EXPECT_EQ(snaps[4].AuthMode, "api_key");
  EXPECT_EQ(snaps[4].ObservedAt, at);
  for (const auto& s : snaps) EXPECT_TRUE(s.Pools.empty());
  EXPECT_EQ(base::Marshal(broker::ToJSON(snaps[2])),
            R"({"connectionId":"google-cli","provider":"google","adapter":"","authMode":"unknown","installed":false,)"
            R"("authenticated":false,"health":"unavailable","pools":[],"source":"provider_text","confidence":1,)"
            R"("observedAt":"2027-01-15T08:00:00Z"})");
  // The account's probe is cached.
  (void)ProviderSnapshots(Context::Background(), {}, machine, at, probes, &capacity);
  EXPECT_EQ(probed, 1);
  probes.forgetAccountProbes();
  (void)ProviderSnapshots(Context::Background(), {}, machine, at, probes, nullptr);
  EXPECT_EQ(probed, 2);
}

TEST_F(RunAccounts, SnapshotsCarryTheQuotaOfSignedInLogins) {
  auto work = addProfileAccount("codex", "Work");
  auto idle = addProfileAccount("codex", "Idle");
  ASSERT_TRUE(work && idle);
  agentprobe::ProbeMap machine;
  machine["claude"] = agentprobe::AgentCapability{.Installed = true, .Authenticated = true, .Runtime = "claude-code"};
  AccountProbes probes([&](const Context&, const agentprobe::AgentBinaries&, const ProviderAccount& a) {
    return agentprobe::AgentCapability{.Installed = true, .Authenticated = a.ID == work->ID, .Runtime = "codex-cli"};
  });
  std::mutex mu;
  std::vector<std::string> read;
  // The readings wait until the first snapshots are taken, so that those
  // show what a snapshot holds before any reading has come back, however
  // slowly a loaded machine builds them.
  std::atomic<bool> open{false};
  QuotaCache quotas([&](const Context&, std::string_view provider, std::string_view program, std::string_view home) {
    for (int i = 0; i < 30000 && !open.load(); ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    read.push_back(std::string(provider) + " " + std::string(program) + " " + std::string(home));
    if (provider == "claude") return QuotaReading{.Why = "tap-missing"};
    broker::QuotaPool p;
    p.ID = "codex / 5h";
    return QuotaReading{.Pools = {p}};
  });
  const agentprobe::AgentBinaries bins{.Claude = "claude-bin", .Codex = "codex-bin"};
  const base::Time at = base::Time::FromUnix(1'800'000'000);
  auto first = ProviderSnapshots(Context::Background(), bins, machine, at, probes, nullptr, &quotas);
  ASSERT_EQ(first.size(), 6u);
  for (const auto& s : first) EXPECT_TRUE(s.Pools.empty()) << s.ConnectionID;  // nothing is waited for
  open = true;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (quotas.running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  auto snaps = ProviderSnapshots(Context::Background(), bins, machine, at, probes, nullptr, &quotas);
  EXPECT_TRUE(snaps[0].Pools.empty());
  EXPECT_EQ(snaps[0].QuotaWhy, "tap-missing");
  EXPECT_TRUE(snaps[1].Pools.empty());  // codex-cli is not signed in here: never read
  EXPECT_EQ(snaps[4].AccountID, work->ID);
  ASSERT_EQ(snaps[4].Pools.size(), 1u);
  EXPECT_EQ(snaps[4].Pools[0].ID, "codex / 5h");
  EXPECT_EQ(snaps[5].AccountID, idle->ID);
  EXPECT_TRUE(snaps[5].Pools.empty());
  std::lock_guard lock(mu);
  std::sort(read.begin(), read.end());  // the readings run side by side
  EXPECT_EQ(read, (std::vector<std::string>{"claude claude-bin ", "codex codex-bin " + work->Home}));
}

}  // namespace
}  // namespace qvl::accounts
