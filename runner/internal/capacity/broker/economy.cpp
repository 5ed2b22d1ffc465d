#include "runner/internal/capacity/broker/economy.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/unmarshal_as.hpp"

namespace qvl::broker {

using base::Json;

// One price entry; other keys (those the command line's token report reads)
// are ignored.
constexpr auto kPriceEntryFields = base::JsonFields(base::Key("inputPerMTok", &PriceEntry::InputPerMTok),
                                                    base::Key("outputPerMTok", &PriceEntry::OutputPerMTok),
                                                    base::Key("cachedInputPerMTok", &PriceEntry::CachedInputPerMTok));
Result<> FromJSON(const Json& v, PriceEntry& e) { return base::DecodeFields(v, e, "PriceEntry", kPriceEntryFields); }

namespace {

struct PriceFile {
  std::string version;
  std::optional<PriceMap> prices;
};

struct ConfigFile {
  std::optional<Subscriptions> subscriptions;
};

constexpr auto kPriceFileFields =
    base::JsonFields(base::Key("version", &PriceFile::version), base::Key("prices", &PriceFile::prices));
Result<> FromJSON(const Json& v, PriceFile& f) { return base::DecodeFields(v, f, "PriceTable", kPriceFileFields); }

constexpr auto kConfigFileFields = base::JsonFields(base::Key("subscriptions", &ConfigFile::subscriptions));
Result<> FromJSON(const Json& v, ConfigFile& f) { return base::DecodeFields(v, f, "EconomyConfig", kConfigFileFields); }

// Reads `path` whole (at most kMaxEconomyFile); a missing file is nothing.
Result<std::optional<std::string>> readOptional(const std::string& path) {
  auto data = base::ReadFileLimit(path, kMaxEconomyFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

void putOptional(Json& o, std::string_view key, const std::optional<double>& v) {
  o[key] = v ? Json(*v) : Json();
}

}  // namespace

Result<PriceTable> ParsePriceTable(std::string_view text) {
  auto f = base::UnmarshalAs<PriceFile>(text);
  if (!f) return Fail(Wrap(f.error(), "price table does not parse"));
  if (f->version.empty()) return Failf("price table must carry a version \u2014 staleness must be visible");
  return PriceTable{.Version = std::move(f->version), .Prices = f->prices.value_or(PriceMap{})};
}

Result<PriceTable> LoadPriceTable(const std::string& path) {
  auto text = readOptional(path);
  if (!text) return Fail(text.error());
  if (!*text) return PriceTable{.Version = "none", .Prices = {}};
  return ParsePriceTable(**text);
}

Result<Subscriptions> EconomyConfigFrom(const Json& v) {
  ConfigFile f;
  if (auto r = FromJSON(v, f); !r) return Fail(r.error());
  return f.subscriptions.value_or(Subscriptions{});
}

Result<Subscriptions> ParseEconomyConfig(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v) return Fail(Wrap(v.error(), "economy config does not parse"));
  auto subs = EconomyConfigFrom(*v);
  if (!subs) return Fail(Wrap(subs.error(), "economy config does not parse"));
  return subs;
}

Result<Subscriptions> LoadEconomyConfig(const std::string& path) {
  auto text = readOptional(path);
  if (!text) return Fail(text.error());
  if (!*text) return Subscriptions{};
  return ParseEconomyConfig(**text);
}

Json EconomyConfigJSON(const Subscriptions& subs) {
  Json s = Json::object();
  for (const auto& [conn, price] : subs) s[conn] = price;
  Json o = Json::object();
  o["subscriptions"] = std::move(s);
  return o;
}

Result<> SaveEconomyConfig(const std::string& path, const Subscriptions& subs) {
  for (const auto& [conn, price] : subs) {
    // NaN is no price either; JSON could not even carry it.
    if (!(price >= 0)) return Failf("subscription price for {} must be non-negative", conn);
  }
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  // A temporary file and a rename: a crash or a full disk mid-write leaves
  // the previous settings whole instead of a cut file that no longer parses.
  return base::WriteFileAtomic(path, base::MarshalIndent(EconomyConfigJSON(subs)) + "\n", 0600);
}

Json ToJSON(const ConnectionEconomy& c) {
  Json o = Json::object();
  o["connectionId"] = c.ConnectionID;
  o["runs"] = c.Runs;
  o["usefulRuns"] = c.UsefulRuns;
  putOptional(o, "actualPlatformCostUsd", c.ActualPlatformCostUSD);
  putOptional(o, "estimatedEquivalentApiCostUsd", c.EstimatedEquivalentAPICostUSD);
  o["estimatedRuns"] = c.EstimatedRuns;
  if (c.SubscriptionMonthlyUSD) o["subscriptionMonthlyUsd"] = *c.SubscriptionMonthlyUSD;
  if (c.AllocatedPerUsefulRunUSD) o["allocatedPerUsefulRunUsd"] = *c.AllocatedPerUsefulRunUSD;
  return o;
}

Json ToJSON(const EconomyReport& r) {
  Json o = Json::object();
  o["priceTableVersion"] = r.PriceTableVersion;
  if (r.From) o["from"] = base::FormatRFC3339Nano(*r.From);
  if (r.To) o["to"] = base::FormatRFC3339Nano(*r.To);
  Json list = Json::array();
  for (const auto& c : r.Connections) list.push_back(ToJSON(c));
  o["connections"] = std::move(list);
  return o;
}

std::optional<double> EstimateCost(const UsageEvent& ev, const PriceMap& prices) {
  if (ev.EquivalentAPICostUSD) return ev.EquivalentAPICostUSD;
  auto it = prices.find(ev.Model);
  if (it == prices.end() || (!ev.InputTokens && !ev.OutputTokens)) return std::nullopt;
  const PriceEntry& p = it->second;
  constexpr double kMillion = 1'000'000;
  double cost = 0;
  if (ev.InputTokens) cost += static_cast<double>(*ev.InputTokens) / kMillion * p.InputPerMTok;
  if (ev.OutputTokens) cost += static_cast<double>(*ev.OutputTokens) / kMillion * p.OutputPerMTok;
  if (ev.CachedInputTokens) cost += static_cast<double>(*ev.CachedInputTokens) / kMillion * p.CachedInputPerMTok;
  return cost;
}

ConnectionEconomy& EconomyProjection::group(std::string_view conn) {
  auto it = by_.find(conn);
  if (it == by_.end()) {
    ConnectionEconomy fresh;
    fresh.ConnectionID = std::string(conn);
    it = by_.emplace(std::string(conn), std::move(fresh)).first;
  }
  return it->second;
}

void EconomyProjection::Add(const UsageEvent& ev) {
  ConnectionEconomy& c = group(ev.ConnectionID);
  ++c.Runs;
  if (ev.ResultStatus == "succeeded") ++c.UsefulRuns;
  if (auto cost = EstimateCost(ev, prices_)) {
    c.EstimatedEquivalentAPICostUSD = c.EstimatedEquivalentAPICostUSD.value_or(0) + *cost;
    ++c.EstimatedRuns;
  }
}

EconomyReport EconomyProjection::Finish(std::string_view version, const Subscriptions& subs) && {
  for (const auto& [conn, price] : subs) {
    ConnectionEconomy& c = group(conn);
    c.SubscriptionMonthlyUSD = price;
    if (c.UsefulRuns > 0) c.AllocatedPerUsefulRunUSD = price / static_cast<double>(c.UsefulRuns);
  }
  EconomyReport r{.PriceTableVersion = std::string(version), .From = std::nullopt, .To = std::nullopt,
                  .Connections = {}};
  r.Connections.reserve(by_.size());
  for (auto& [_, c] : by_) r.Connections.push_back(std::move(c));
  return r;
}

EconomyReport ProjectEconomy(const std::vector<UsageEvent>& events, std::string_view version, const PriceMap& prices,
                             const Subscriptions& subs) {
  EconomyProjection p(prices);
  for (const auto& ev : events) p.Add(ev);
  return std::move(p).Finish(version, subs);
}

}  // namespace qvl::broker
