// The provider snapshots: one `ProviderSnapshot` for each of the four agent
// programs on this machine (installed or not), then one for each stored
// account with a home folder of its own, each passed through the capacity
// breakers. The router, the planner and the capacity views read them.
//
//   accounts::SnapshotSource snaps(agent_cache, bins, capacity);
//   std::vector<broker::ProviderSnapshot> now = snaps(ctx);
//
// The machine programs come from the agent probe cache, which never waits;
// a profile account is probed with its own environment, at most once every
// 20 s. Each snapshot carries the quota cache's pools for its login (a
// signed-in login's reading is started when due, never waited for), and the
// cache's reason word when there are none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/accounts/quota_cache.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

namespace qvl::accounts {

// The snapshot's `authMode` for a probe's sign-in method.
[[nodiscard]] std::string authModeOf(std::string_view auth_method);

// Probes one profile account's sign-in with the account's environment.
using AccountProbe =
    std::function<agentprobe::AgentCapability(const Context&, const agentprobe::AgentBinaries&, const ProviderAccount&)>;
// The real probe: Claude Code or Codex with the account's lines laid over
// the runner's environment; any other provider is not installed.
[[nodiscard]] agentprobe::AgentCapability probeAccount(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                                       const ProviderAccount& acct);

// The per-account probe cache (20 s).
class AccountProbes {
 public:
  static constexpr base::Duration kFresh = std::chrono::seconds(20);
  explicit AccountProbes(AccountProbe probe = probeAccount) : probe_(std::move(probe)) {}
  // The account's sign-in state and whether it is known: a machine
  // account's from `machine` (the probe map of the machine's programs),
  // known once that map has settled; a profile account's from its own
  // probe, always known.
  [[nodiscard]] std::pair<agentprobe::AgentCapability, bool> accountCapability(
      const Context& ctx, const agentprobe::AgentBinaries& bins, const ProviderAccount& acct,
      const agentprobe::ProbeMap& machine, bool settled);
  // Empties the cache.
  void forgetAccountProbes();

 private:
  AccountProbe probe_;
  std::mutex mu_;
  std::map<std::string, std::pair<base::Time, agentprobe::AgentCapability>, std::less<>> cache_;
};

// The agent program that reads the provider's quota: the Codex, Claude or
// Gemini binary; "" for any other provider.
[[nodiscard]] std::string quotaProgram(const agentprobe::AgentBinaries& bins, std::string_view provider);

// One snapshot per profile account, in file order, with the pools of
// `quotas` when given.
[[nodiscard]] std::vector<broker::ProviderSnapshot> profileSnapshots(const Context& ctx,
                                                                     const agentprobe::AgentBinaries& bins,
                                                                     AccountProbes& probes, base::Time observed,
                                                                     QuotaCache* quotas = nullptr);

// The snapshots of the four program connections (claude-cli, codex-cli,
// google-cli, grok-cli) from the probe map taken at `probed_at`, then the
// profile accounts', each with the pools of `quotas` and decorated by
// `capacity`, each when given.
[[nodiscard]] std::vector<broker::ProviderSnapshot> ProviderSnapshots(
    const Context& ctx, const agentprobe::AgentBinaries& bins, const agentprobe::ProbeMap& machine,
    base::Time probed_at, AccountProbes& probes, const broker::Capacity* capacity, QuotaCache* quotas = nullptr);

// The live source the dispatcher and the capacity views read: the probe
// cache's current answers (never waiting), the stored accounts and the
// breakers.
class SnapshotSource {
 public:
  SnapshotSource(std::shared_ptr<agentprobe::Cache> cache, agentprobe::AgentBinaries bins,
                 std::shared_ptr<broker::Capacity> capacity, std::shared_ptr<AccountProbes> probes = nullptr,
                 std::shared_ptr<QuotaCache> quotas = nullptr);
  [[nodiscard]] std::vector<broker::ProviderSnapshot> operator()(const Context& ctx) const;

 private:
  std::shared_ptr<agentprobe::Cache> cache_;
  agentprobe::AgentBinaries bins_;
  std::shared_ptr<broker::Capacity> capacity_;
  std::shared_ptr<AccountProbes> probes_;
  std::shared_ptr<QuotaCache> quotas_;
};

}  // namespace qvl::accounts
