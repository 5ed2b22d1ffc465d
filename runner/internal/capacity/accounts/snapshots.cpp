#include "runner/internal/capacity/accounts/snapshots.hpp"

#include "platform/base/text.hpp"

namespace qvl::accounts {

namespace {

using agentprobe::AgentCapability;
using broker::ProviderSnapshot;

// The sign-in method Claude Code reports for a login with a Claude
// subscription.
constexpr std::string_view kClaudeSubscriptionAuth = "claude.ai";

std::string healthOf(const AgentCapability& c) {
  if (!c.Installed) return "unavailable";
  return c.Authenticated ? "ready" : "needs_login";
}

ProviderSnapshot fromCapability(std::string connection, std::string_view provider, const AgentCapability& c,
                                base::Time observed) {
  ProviderSnapshot s;
  s.ConnectionID = std::move(connection);
  s.Provider = std::string(vendorOf(provider));
  s.Adapter = c.Runtime;
  s.AuthMode = authModeOf(c.AuthMethod);
  s.Installed = c.Installed;
  s.Authenticated = c.Authenticated;
  s.Version = c.Version;
  s.Health = healthOf(c);
  s.Source = "provider_text";
  s.Confidence = 1.0;
  s.ObservedAt = observed;
  return s;
}

}  // namespace

std::string_view vendorOf(std::string_view provider) {
  if (provider == "claude") return "anthropic";
  if (provider == "codex") return "openai";
  if (provider == "gemini") return "google";
  if (provider == "grok") return "xai";
  return "";
}

std::string authModeOf(std::string_view m) {
  if (m == "apikey" || m == "api_key") return "api_key";
  if (m == "chatgpt" || m == "google_ai" || m == kClaudeSubscriptionAuth || m == agentprobe::kGrokWebAuth) {
    return "subscription";
  }
  return "unknown";
}

AgentCapability probeAccount(const Context& ctx, const agentprobe::AgentBinaries& bins, const ProviderAccount& acct) {
  if (acct.Provider == "codex") return agentprobe::detectCodex(ctx, bins.Codex, acct.Env());
  if (acct.Provider == "claude") return agentprobe::detectClaude(ctx, bins.Claude, acct.Env());
  return AgentCapability{};
}

AgentCapability AccountProbes::accountCapability(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                                 const ProviderAccount& acct, const agentprobe::ProbeMap& machine) {
  if (acct.Home.empty()) {
    auto it = machine.find(acct.Provider);
    return it == machine.end() ? AgentCapability{} : it->second;
  }
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(acct.ID);
    if (it != cache_.end() && base::Time::Now().Sub(it->second.first) < kFresh) return it->second.second;
  }
  AgentCapability c = probe_ ? probe_(ctx, bins, acct) : AgentCapability{};
  std::lock_guard lock(mu_);
  cache_[acct.ID] = {base::Time::Now(), c};
  return c;
}

void AccountProbes::forgetAccountProbes() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

std::vector<ProviderSnapshot> profileSnapshots(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                               AccountProbes& probes, base::Time observed) {
  std::vector<ProviderSnapshot> out;
  for (const auto& acct : loadAccountFile().Accounts) {
    if (acct.Home.empty()) continue;
    const AgentCapability c = probes.accountCapability(ctx, bins, acct, {});
    ProviderSnapshot s = fromCapability(acct.ConnectionID(), acct.Provider, c, observed);
    s.AccountID = acct.ID;
    s.Account = acct.Label;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ProviderSnapshot> ProviderSnapshots(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                                const agentprobe::ProbeMap& machine, base::Time probed_at,
                                                AccountProbes& probes, const broker::Capacity* capacity) {
  const base::Time observed = (probed_at.IsZero() ? base::Time::Now() : probed_at).UTC();
  struct Row {
    std::string_view agent, connection;
  };
  static constexpr Row kRows[] = {
      {"claude", "claude-cli"}, {"codex", "codex-cli"}, {"gemini", "google-cli"}, {"grok", "grok-cli"}};
  const AccountFile file = loadAccountFile();
  std::vector<ProviderSnapshot> out;
  for (const Row& row : kRows) {
    auto it = machine.find(row.agent);
    const AgentCapability c = it == machine.end() ? AgentCapability{} : it->second;
    ProviderSnapshot s = fromCapability(std::string(row.connection), row.agent, c, observed);
    // Grok reads no quota of its own.
    if (row.agent == "grok" && s.Authenticated && s.QuotaWhy.empty() && s.Pools.empty()) s.QuotaWhy = "not-reported";
    for (const auto& a : file.Accounts) {
      if (a.Provider == row.agent && a.Home.empty()) {
        s.AccountID = a.ID;
        s.Account = a.Label;
      }
    }
    out.push_back(capacity != nullptr ? capacity->Decorate(std::move(s)) : std::move(s));
  }
  // The account snapshots get a context without the caller's deadline.
  const Context own = WithoutCancel(ctx);
  for (auto& s : profileSnapshots(own, bins, probes, observed)) {
    out.push_back(capacity != nullptr ? capacity->Decorate(std::move(s)) : std::move(s));
  }
  return out;
}

SnapshotSource::SnapshotSource(std::shared_ptr<agentprobe::Cache> cache, agentprobe::AgentBinaries bins,
                               std::shared_ptr<broker::Capacity> capacity, std::shared_ptr<AccountProbes> probes)
    : cache_(std::move(cache)),
      bins_(std::move(bins)),
      capacity_(std::move(capacity)),
      probes_(probes ? std::move(probes) : std::make_shared<AccountProbes>()) {}

std::vector<ProviderSnapshot> SnapshotSource::operator()(const Context& ctx) const {
  agentprobe::ProbeMap machine;
  base::Time at;
  if (cache_) std::tie(machine, at) = cache_->agentsSnapshot(bins_);
  return ProviderSnapshots(ctx, bins_, machine, at, *probes_, capacity_.get());
}

}  // namespace qvl::accounts
