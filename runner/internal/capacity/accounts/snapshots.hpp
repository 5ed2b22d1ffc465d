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
// 20 s. Quota pools are not read here: every snapshot carries an empty pool
// list until a quota reading exists for it.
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
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/workspaces/agentprobe/agentprobe.hpp"

namespace qvl::accounts {

// The vendor of a provider ("anthropic", "openai", "google", "xai"), or "".
[[nodiscard]] std::string_view vendorOf(std::string_view provider);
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
  // The account's sign-in state: a machine account's from `machine` (the
  // probe map of the machine's programs), a profile account's from its own
  // probe.
  [[nodiscard]] agentprobe::AgentCapability accountCapability(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                                              const ProviderAccount& acct,
                                                              const agentprobe::ProbeMap& machine);
  // Empties the cache.
  void forgetAccountProbes();

 private:
  AccountProbe probe_;
  std::mutex mu_;
  std::map<std::string, std::pair<base::Time, agentprobe::AgentCapability>, std::less<>> cache_;
};

// One snapshot per profile account, in file order.
[[nodiscard]] std::vector<broker::ProviderSnapshot> profileSnapshots(const Context& ctx,
                                                                     const agentprobe::AgentBinaries& bins,
                                                                     AccountProbes& probes, base::Time observed);

// The snapshots of the four program connections (claude-cli, codex-cli,
// google-cli, grok-cli) from the probe map taken at `probed_at`, then the
// profile accounts', each decorated by `capacity` when given.
[[nodiscard]] std::vector<broker::ProviderSnapshot> ProviderSnapshots(
    const Context& ctx, const agentprobe::AgentBinaries& bins, const agentprobe::ProbeMap& machine,
    base::Time probed_at, AccountProbes& probes, const broker::Capacity* capacity);

// The live source the dispatcher and the capacity views read: the probe
// cache's current answers (never waiting), the stored accounts and the
// breakers.
class SnapshotSource {
 public:
  SnapshotSource(std::shared_ptr<agentprobe::Cache> cache, agentprobe::AgentBinaries bins,
                 std::shared_ptr<broker::Capacity> capacity, std::shared_ptr<AccountProbes> probes = nullptr);
  [[nodiscard]] std::vector<broker::ProviderSnapshot> operator()(const Context& ctx) const;

 private:
  std::shared_ptr<agentprobe::Cache> cache_;
  agentprobe::AgentBinaries bins_;
  std::shared_ptr<broker::Capacity> capacity_;
  std::shared_ptr<AccountProbes> probes_;
};

}  // namespace qvl::accounts
