// The economy report: per connection, how many background runs there were,
// how many succeeded, what the same work would have cost at API prices, and
// what a monthly subscription cost per useful run. It reads the usage
// ledger's events, the price table `prices.json` (API prices per model) and
// the person's subscription prices in `economy.json`.
//
//   auto table = broker::LoadPriceTable(prices_path);       // version "none" without a file
//   auto subs = broker::LoadEconomyConfig(economy_path);    // none without a file
//   broker::EconomyProjection p(table->Prices);             // every run of the window, read once
//   (void)ledger->Each({.From = from, .To = to}, [&](broker::UsageEvent&& ev) { p.Add(ev); });
//   broker::EconomyReport r = std::move(p).Finish(table->Version, *subs);
//   (void)broker::SaveEconomyConfig(economy_path, {{"claude-cli", 200}});   // refuses a negative price
//
// A table without a version is refused: a stale price must be visible.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/broker/usage.hpp"

namespace qvl::broker {

// The API price of one model, US dollars per million tokens (0 when absent).
struct PriceEntry {
  double InputPerMTok = 0;        // `inputPerMTok`
  double OutputPerMTok = 0;       // `outputPerMTok`
  double CachedInputPerMTok = 0;  // `cachedInputPerMTok`
};

using PriceMap = std::map<std::string, PriceEntry, std::less<>>;
// Monthly subscription prices in US dollars by connection id.
using Subscriptions = std::map<std::string, double, std::less<>>;

// The price table as loaded.
struct PriceTable {
  std::string Version;
  PriceMap Prices;
};

// The most of `prices.json` and `economy.json` that is read.
inline constexpr size_t kMaxEconomyFile = size_t{4} << 20;

// The table in `text`: "price table does not parse: %w" for content that is
// not a table, "price table must carry a version — staleness must be
// visible" for one without a version. Keys other than the three prices are
// ignored.
[[nodiscard]] Result<PriceTable> ParsePriceTable(std::string_view text);
// The table at `path`; a missing file is version "none" with no prices.
[[nodiscard]] Result<PriceTable> LoadPriceTable(const std::string& path);

// The subscriptions of decoded settings: an object whose `subscriptions`
// (absent or null: none) maps connection ids to numbers; an error otherwise.
[[nodiscard]] Result<Subscriptions> EconomyConfigFrom(const base::Json& v);
// The subscriptions in `text`: "economy config does not parse: %w" for
// content that is not the settings.
[[nodiscard]] Result<Subscriptions> ParseEconomyConfig(std::string_view text);
// The subscriptions at `path`; a missing file gives none.
[[nodiscard]] Result<Subscriptions> LoadEconomyConfig(const std::string& path);
// Writes {"subscriptions": ...} (indented, a final newline, mode 0600, its
// folder made 0700) through a temporary file and a rename, so a reader never
// sees half a file. A negative price refuses the whole save ("subscription
// price for %s must be non-negative") and writes nothing.
[[nodiscard]] Result<> SaveEconomyConfig(const std::string& path, const Subscriptions& subs);
// {"subscriptions": {...}}
[[nodiscard]] base::Json EconomyConfigJSON(const Subscriptions& subs);

// Reads one entry of the table; other keys are ignored.
[[nodiscard]] Result<> FromJSON(const base::Json& v, PriceEntry& e);

// One connection of the report.
struct ConnectionEconomy {
  std::string ConnectionID;
  int64_t Runs = 0;
  int64_t UsefulRuns = 0;  // runs whose result status is "succeeded"
  // Always null in this report; written as null, never left out.
  std::optional<double> ActualPlatformCostUSD;
  // The sum of the estimates; null when no run could be estimated.
  std::optional<double> EstimatedEquivalentAPICostUSD;
  int64_t EstimatedRuns = 0;
  std::optional<double> SubscriptionMonthlyUSD;    // left out when absent
  std::optional<double> AllocatedPerUsefulRunUSD;  // left out when absent
};

// The report: the price table's version, the window asked for and one entry
// per connection, sorted by connection id in byte order.
struct EconomyReport {
  std::string PriceTableVersion;
  std::optional<base::Time> From;  // left out when absent
  std::optional<base::Time> To;    // left out when absent
  std::vector<ConnectionEconomy> Connections;
};

[[nodiscard]] base::Json ToJSON(const ConnectionEconomy& c);
[[nodiscard]] base::Json ToJSON(const EconomyReport& r);

// What one event is estimated to cost: its own reported cost when it has
// one, else its tokens at its model's prices (cached input priced on top of
// input, cache writes not priced); none without a price or without input
// and output counts.
[[nodiscard]] std::optional<double> EstimateCost(const UsageEvent& ev, const PriceMap& prices);

// The report built one event at a time, so that a window of any number of
// runs is counted whole without holding its events:
//
//   broker::EconomyProjection p(prices);
//   (void)ledger->Each(q, [&](broker::UsageEvent&& ev) { p.Add(ev); });
//   broker::EconomyReport r = std::move(p).Finish(version, subs);
class EconomyProjection {
 public:
  explicit EconomyProjection(const PriceMap& prices) : prices_(prices) {}
  // Counts and estimates one event under its connection.
  void Add(const UsageEvent& ev);
  // Adds every subscribed connection that has no run and allocates the
  // subscriptions. `From` and `To` of the result are absent.
  [[nodiscard]] EconomyReport Finish(std::string_view version, const Subscriptions& subs) &&;

 private:
  ConnectionEconomy& group(std::string_view conn);

  const PriceMap& prices_;
  // std::map keeps the connections in byte order.
  std::map<std::string, ConnectionEconomy, std::less<>> by_;
};

// Groups the events by connection (adding every subscribed connection that
// has none), counts, estimates and allocates the subscriptions. `From` and
// `To` of the result are absent.
[[nodiscard]] EconomyReport ProjectEconomy(const std::vector<UsageEvent>& events, std::string_view version,
                                           const PriceMap& prices, const Subscriptions& subs);

}  // namespace qvl::broker
