// The provider quota cache: the last quota reading of each provider login,
// handed out at once and refreshed in the background when due.
//
// A login is named by the provider, the agent program, the account home
// ("" for the machine's own login) and the runner's current CODEX_HOME,
// CLAUDE_CONFIG_DIR and GOOGLE_CLOUD_PROJECT. A reading is due on the first
// ask, 45 s after the last one, or once a cached window's reset time has
// passed; at most one runs per login, with its own 12 s deadline. A reading
// without pools keeps the last good pools for 30 minutes.
//
//   accounts::QuotaCache quotas;                          // one per runner
//   auto pools = quotas.providerPools("codex", bins.Codex, "");  // never waits
//   auto why = quotas.cachedProviderWhy("codex", bins.Codex, ""); // "timeout", ...
//   quotas.forgetProviderQuotas();                        // after a sign-in
//
// Only "codex", "claude" and "gemini" are read; any other provider gets no
// pools and no entry. Nothing is written to disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/accounts/quota_readers.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::accounts {

// One login's cached quota.
struct quotaEntry {
  std::vector<broker::QuotaPool> pools;
  std::optional<broker::ProviderQuotaInfo> info;
  base::Time at;      // when the last reading finished; zero before the first
  base::Time goodAt;  // when the last reading with a pool finished
  bool running = false;
  std::string why;

  // Whether a reading should start now.
  [[nodiscard]] bool refreshDue(base::Time now) const;
  // Takes in a finished reading.
  void settleWithInfo(std::vector<broker::QuotaPool> got, std::optional<broker::ProviderQuotaInfo> got_info,
                      base::Time finished);
};

// The cache key of a login: provider, program, home and the runner's
// CODEX_HOME, CLAUDE_CONFIG_DIR and GOOGLE_CLOUD_PROJECT, joined by NUL.
[[nodiscard]] std::string quotaKey(std::string_view provider, std::string_view program, std::string_view home);

class QuotaCache {
 public:
  // Takes one reading of a login (the real readers by default).
  using Reader = std::function<QuotaReading(const Context&, std::string_view provider, std::string_view program,
                                            std::string_view home)>;
  using Clock = std::function<base::Time()>;

  static constexpr base::Duration kDue = std::chrono::seconds(45);
  static constexpr base::Duration kKeepGood = std::chrono::minutes(30);
  static constexpr base::Duration kReadLimit = std::chrono::seconds(12);

  explicit QuotaCache(Reader reader = {}, Clock clock = base::Time::Now);
  // Ends the readings under way and waits for them.
  ~QuotaCache();
  QuotaCache(const QuotaCache&) = delete;
  QuotaCache& operator=(const QuotaCache&) = delete;

  // The entry's pools as they are now; starts a reading when one is due.
  [[nodiscard]] std::vector<broker::QuotaPool> providerPools(std::string_view provider, std::string_view program,
                                                             std::string_view home);
  // providerPools, then the entry's info.
  [[nodiscard]] std::pair<std::vector<broker::QuotaPool>, std::optional<broker::ProviderQuotaInfo>> providerQuota(
      std::string_view provider, std::string_view program, std::string_view home);
  // The entry's pools / pools and info / reason word; never read anew.
  [[nodiscard]] std::vector<broker::QuotaPool> cachedProviderPools(std::string_view provider, std::string_view program,
                                                                   std::string_view home);
  [[nodiscard]] std::pair<std::vector<broker::QuotaPool>, std::optional<broker::ProviderQuotaInfo>>
  cachedProviderQuota(std::string_view provider, std::string_view program, std::string_view home);
  [[nodiscard]] std::string cachedProviderWhy(std::string_view provider, std::string_view program,
                                              std::string_view home);
  // Empties the cache; a reading under way then lands nowhere.
  void forgetProviderQuotas();
  // Makes the next ask for the login read again (after its windows were
  // changed, as a spent rate-limit reset does).
  void markStale(std::string_view provider, std::string_view program, std::string_view home);
  // The readings under way (for tests that wait for them to land).
  [[nodiscard]] int running();

 private:
  using Map = std::map<std::string, std::shared_ptr<quotaEntry>, std::less<>>;
  void read(std::shared_ptr<quotaEntry> entry, std::string provider, std::string program, std::string home);

  Reader reader_;
  Clock clock_;
  std::mutex mu_;
  std::shared_ptr<Map> map_;
  int running_ = 0;
  Context life_;
  std::function<void()> end_;
  std::unique_ptr<safego::Group> tasks_;
};

// The real readers: Codex, Claude (with `tap` telling whether the
// status-line tap is installed) and Gemini.
[[nodiscard]] QuotaCache::Reader quotaReaders(TapCheck tap);

}  // namespace qvl::accounts
