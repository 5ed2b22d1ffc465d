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

// The login's pools, info and reason word: a signed-in login's reading is
// started when due; any other login only shows what is cached.
void addQuota(ProviderSnapshot& s, QuotaCache* quotas, std::string_view provider, const std::string& program,
              std::string_view home) {
  if (quotas == nullptr) return;
  auto [pools, info] = s.Authenticated ? quotas->providerQuota(provider, program, home)
                                       : quotas->cachedProviderQuota(provider, program, home);
  s.Pools = std::move(pools);
  s.QuotaInfo = std::move(info);
  s.QuotaWhy = quotas->cachedProviderWhy(provider, program, home);
}

}  // namespace

std::string quotaProgram(const agentprobe::AgentBinaries& bins, std::string_view provider) {
  if (provider == "codex") return bins.Codex;
  if (provider == "claude") return bins.Claude;
  if (provider == "gemini") return bins.Gemini;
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

std::pair<AgentCapability, bool> AccountProbes::accountCapability(const Context& ctx,
                                                                  const agentprobe::AgentBinaries& bins,
                                                                  const ProviderAccount& acct,
                                                                  const agentprobe::ProbeMap& machine, bool settled) {
  if (acct.Home.empty()) {
    auto it = machine.find(acct.Provider);
    return {it == machine.end() ? AgentCapability{} : it->second, settled};
  }
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(acct.ID);
    if (it != cache_.end() && base::Time::Now().Sub(it->second.first) < kFresh) return {it->second.second, true};
  }
  AgentCapability c = probe_ ? probe_(ctx, bins, acct) : AgentCapability{};
  std::lock_guard lock(mu_);
  cache_[acct.ID] = {base::Time::Now(), c};
  return {c, true};
}

void AccountProbes::forgetAccountProbes() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

std::vector<ProviderSnapshot> profileSnapshots(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                               AccountProbes& probes, base::Time observed, QuotaCache* quotas) {
  std::vector<ProviderSnapshot> out;
  for (const auto& acct : loadAccountFile().Accounts) {
    if (acct.Home.empty()) continue;
    const AgentCapability c = probes.accountCapability(ctx, bins, acct, {}, true).first;
    ProviderSnapshot s = fromCapability(acct.ConnectionID(), acct.Provider, c, observed);
    s.AccountID = acct.ID;
    s.Account = acct.Label;
    const std::string program = quotaProgram(bins, acct.Provider);
    if (!program.empty()) addQuota(s, quotas, acct.Provider, program, acct.Home);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ProviderSnapshot> ProviderSnapshots(const Context& ctx, const agentprobe::AgentBinaries& bins,
                                                const agentprobe::ProbeMap& machine, base::Time probed_at,
                                                AccountProbes& probes, const broker::Capacity* capacity,
                                                QuotaCache* quotas) {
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
    if (row.agent != "grok") addQuota(s, quotas, row.agent, quotaProgram(bins, row.agent), "");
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
  for (auto& s : profileSnapshots(own, bins, probes, observed, quotas)) {
    out.push_back(capacity != nullptr ? capacity->Decorate(std::move(s)) : std::move(s));
  }
  return out;
}

SnapshotSource::SnapshotSource(std::shared_ptr<agentprobe::Cache> cache, agentprobe::AgentBinaries bins,
                               std::shared_ptr<broker::Capacity> capacity, std::shared_ptr<AccountProbes> probes,
                               std::shared_ptr<QuotaCache> quotas)
    : cache_(std::move(cache)),
      bins_(std::move(bins)),
      capacity_(std::move(capacity)),
      probes_(probes ? std::move(probes) : std::make_shared<AccountProbes>()),
      quotas_(std::move(quotas)) {}

std::vector<ProviderSnapshot> SnapshotSource::operator()(const Context& ctx) const {
  agentprobe::ProbeMap machine;
  base::Time at;
  if (cache_) std::tie(machine, at) = cache_->agentsSnapshot(bins_);
  return ProviderSnapshots(ctx, bins_, machine, at, *probes_, capacity_.get(), quotas_.get());
}

}  // namespace qvl::accounts
