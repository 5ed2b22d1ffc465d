#include "runner/internal/capacity/accounts/quota_cache.hpp"

#include <cstdlib>

#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::accounts {

namespace {

bool served(std::string_view provider) {
  return provider == "codex" || provider == "claude" || provider == "gemini";
}

}  // namespace

bool quotaEntry::refreshDue(base::Time now) const {
  if (running) return false;
  if (at.IsZero() || now.Sub(at) >= QuotaCache::kDue) return true;
  for (const auto& p : pools) {
    if (p.ResetsAt && p.ResetsAt->After(at) && !p.ResetsAt->After(now)) return true;
  }
  return false;
}

void quotaEntry::settleWithInfo(std::vector<broker::QuotaPool> got, std::optional<broker::ProviderQuotaInfo> got_info,
                                base::Time finished) {
  at = finished;
  running = false;
  if (!got.empty()) {
    pools = std::move(got);
    info = std::move(got_info);
    goodAt = finished;
    return;
  }
  const bool brought_info = got_info.has_value();
  if (brought_info) info = std::move(got_info);
  if (goodAt.IsZero() || finished.Sub(goodAt) > QuotaCache::kKeepGood) {
    pools.clear();
    if (!brought_info) info.reset();
  }
}

std::string quotaKey(std::string_view provider, std::string_view program, std::string_view home) {
  std::string k;
  for (std::string_view part : {provider, program, home}) {
    k.append(part);
    k.push_back('\0');
  }
  k += proc::Getenv("CODEX_HOME");
  k.push_back('\0');
  k += proc::Getenv("CLAUDE_CONFIG_DIR");
  k.push_back('\0');
  k += proc::Getenv("GOOGLE_CLOUD_PROJECT");
  return k;
}

static QuotaReading readQuota(const Context& ctx, std::string_view provider, std::string_view program,
                       std::string_view home, const TapCheck& tap) {
  if (provider == "codex") return readCodexQuotaReading(ctx, program, home);
  if (provider == "claude") return readClaudeQuotaReading(ctx, home, tap);
  if (provider == "gemini") return {.Pools = readGeminiQuota(ctx)};
  return {};
}

QuotaCache::Reader quotaReaders(TapCheck tap) {
  return [tap = std::move(tap)](const Context& ctx, std::string_view provider, std::string_view program,
                                std::string_view home) { return readQuota(ctx, provider, program, home, tap); };
}

QuotaCache::QuotaCache(Reader reader, Clock clock)
    : reader_(reader ? std::move(reader) : quotaReaders({})),
      clock_(clock ? std::move(clock) : Clock(base::Time::Now)),
      map_(std::make_shared<Map>()),
      tasks_(std::make_unique<safego::Group>()) {
  std::tie(life_, end_) = WithCancel(Context::Background());
}

QuotaCache::~QuotaCache() {
  end_();
  (void)tasks_->Wait();
}

std::vector<broker::QuotaPool> QuotaCache::providerPools(std::string_view provider, std::string_view program,
                                                         std::string_view home) {
  if (!served(provider)) return {};
  const std::string key = quotaKey(provider, program, home);
  std::lock_guard lock(mu_);
  auto& slot = (*map_)[key];
  if (!slot) slot = std::make_shared<quotaEntry>();
  if (slot->refreshDue(clock_())) {
    slot->running = true;
    ++running_;
    tasks_->Go(life_, "quota-reading",
               [this, entry = slot, p = std::string(provider), b = std::string(program),
                h = std::string(home)](const Context&) {
                 read(entry, p, b, h);
                 return Result<>{};
               });
  }
  return slot->pools;
}

void QuotaCache::read(std::shared_ptr<quotaEntry> entry, std::string provider, std::string program,
                      std::string home) {
  auto [ctx, cancel] = WithTimeout(life_, kReadLimit);
  QuotaReading r = reader_(ctx, provider, program, home);
  if (r.Pools.empty() && !r.Info && r.Why.empty() && ctx.Err()) r.Why = "timeout";
  cancel();
  std::lock_guard lock(mu_);
  --running_;
  // A forgotten entry is no longer in the map; settling it changes nothing
  // anyone can see.
  entry->settleWithInfo(std::move(r.Pools), std::move(r.Info), clock_());
  entry->why = std::move(r.Why);
}

std::pair<std::vector<broker::QuotaPool>, std::optional<broker::ProviderQuotaInfo>> QuotaCache::providerQuota(
    std::string_view provider, std::string_view program, std::string_view home) {
  (void)providerPools(provider, program, home);
  return cachedProviderQuota(provider, program, home);
}

std::vector<broker::QuotaPool> QuotaCache::cachedProviderPools(std::string_view provider, std::string_view program,
                                                               std::string_view home) {
  return cachedProviderQuota(provider, program, home).first;
}

std::pair<std::vector<broker::QuotaPool>, std::optional<broker::ProviderQuotaInfo>> QuotaCache::cachedProviderQuota(
    std::string_view provider, std::string_view program, std::string_view home) {
  const std::string key = quotaKey(provider, program, home);
  std::lock_guard lock(mu_);
  auto it = map_->find(key);
  if (it == map_->end()) return {};
  return {it->second->pools, it->second->info};
}

std::string QuotaCache::cachedProviderWhy(std::string_view provider, std::string_view program,
                                          std::string_view home) {
  const std::string key = quotaKey(provider, program, home);
  std::lock_guard lock(mu_);
  auto it = map_->find(key);
  return it == map_->end() ? "" : it->second->why;
}

void QuotaCache::forgetProviderQuotas() {
  std::lock_guard lock(mu_);
  map_ = std::make_shared<Map>();
}

void QuotaCache::markStale(std::string_view provider, std::string_view program, std::string_view home) {
  const std::string key = quotaKey(provider, program, home);
  std::lock_guard lock(mu_);
  if (auto it = map_->find(key); it != map_->end()) it->second->at = base::Time{};
}

int QuotaCache::running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace qvl::accounts
