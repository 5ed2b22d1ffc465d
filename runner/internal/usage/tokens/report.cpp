#include "runner/internal/usage/tokens/report.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/base/text.hpp"

namespace qvl::tokens {
namespace {

constexpr std::string_view kWindows[] = {"24h", "7d", "30d", "all"};

const Error& WindowError() {
  static const Error err(fmt::format("window must be {}, {}, {} or {}", kWindows[0], kWindows[1], kWindows[2],
                                     kWindows[3]));
  return err;
}

// An event of the window with what every list of the report asks of it,
// worked out once: its price row, its cost and its local day.
struct Counted {
  const Event* e = nullptr;
  const Price* price = nullptr;       // null when its model has none
  std::pair<double, bool> cost{};     // as `Table::Cost` gives it
  const std::string* day = nullptr;  // `dayKey`
};

// The window's events, counted. Events share few models and few hours, so
// the price rows and days are looked up once for each.
std::vector<Counted> Count(const std::vector<const Event*>& events, const Table& table,
                           std::unordered_map<std::string, const Price*>& prices,
                           std::map<std::pair<int64_t, int64_t>, std::string>& days) {
  std::vector<Counted> out;
  out.reserve(events.size());
  for (const Event* e : events) {
    Counted c;
    c.e = e;
    auto p = prices.find(e->Model);
    if (p == prices.end()) p = prices.emplace(e->Model, table.Lookup(e->Model)).first;
    c.price = p->second;
    c.cost = costOf(*e, c.price);
    auto d = days.find({e->At.Unix(), e->At.Nanosecond()});
    if (d == days.end()) d = days.emplace(std::pair{e->At.Unix(), e->At.Nanosecond()}, dayKey(*e)).first;
    c.day = &d->second;
    out.push_back(c);
  }
  return out;
}

void AddCounted(Bucket& b, const Counted& c) {
  const Event& e = *c.e;
  b.Calls = SatAdd(b.Calls, e.CallCount());
  b.Input = SatAdd(b.Input, e.Input);
  b.CacheWrite = SatAdd(b.CacheWrite, e.CacheWrite);
  b.CacheRead = SatAdd(b.CacheRead, e.CacheRead);
  b.Output = SatAdd(b.Output, e.Output);
  b.CostUSD += c.cost.first;
  if (!c.cost.second) b.Priced = false;
}

using KeyFn = std::function<std::string(const Counted&)>;

std::vector<Bucket> fold(const std::vector<const Counted*>& events, const KeyFn& key) {
  std::unordered_map<std::string, size_t> at;
  std::vector<Bucket> out;
  for (const Counted* c : events) {
    std::string k = key(*c);
    auto [it, fresh] = at.try_emplace(k, out.size());
    if (fresh) {
      Bucket b;
      b.Key = std::move(k);
      out.push_back(std::move(b));
    }
    AddCounted(out[it->second], *c);
  }
  std::sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) {
    if (a.CostUSD != b.CostUSD) return a.CostUSD > b.CostUSD;
    if (a.Total() != b.Total()) return a.Total() > b.Total();
    return a.Key < b.Key;
  });
  return out;
}

std::vector<Kind> kinds(const std::vector<const Counted*>& events) {
  std::vector<Kind> out = {{"cache read"}, {"cache write"}, {"output"}, {"fresh input"}};
  for (const Counted* c : events) {
    const Event* e = c->e;
    out[0].Tokens = SatAdd(out[0].Tokens, e->CacheRead);
    out[1].Tokens = SatAdd(out[1].Tokens, e->CacheWrite);
    out[2].Tokens = SatAdd(out[2].Tokens, e->Output);
    out[3].Tokens = SatAdd(out[3].Tokens, e->Input);
    if (e->Payer == "nobody") continue;
    const Price* p = c->price;
    if (p == nullptr) continue;
    out[0].CostUSD += static_cast<double>(e->CacheRead) * p->CacheRead / 1e6;
    out[1].CostUSD += static_cast<double>(e->CacheWrite) * p->CacheWrite / 1e6;
    out[2].CostUSD += static_cast<double>(e->Output) * p->Output / 1e6;
    out[3].CostUSD += static_cast<double>(e->Input) * p->Input / 1e6;
  }
  double all = 0;
  for (const auto& k : out) all += static_cast<double>(k.Tokens);
  for (auto& k : out) k.Share = all == 0 ? 0 : static_cast<double>(k.Tokens) / all;
  std::stable_sort(out.begin(), out.end(), [](const Kind& a, const Kind& b) { return a.CostUSD > b.CostUSD; });
  return out;
}

std::vector<Health> narrow(const std::vector<Health>& health, const std::vector<const Event*>& events,
                           base::Time from, bool all) {
  std::unordered_map<std::string, base::Time> latest;
  for (const Event* e : events) {
    auto [it, fresh] = latest.try_emplace(e->Agent, e->At);
    if (!fresh && it->second < e->At) it->second = e->At;
  }
  std::vector<Health> out;
  out.reserve(health.size());
  for (Health h : health) {
    if (h.State != "missing") {
      auto it = latest.find(h.Name);
      if (it != latest.end() && (all || it->second.After(from))) {
        h.State = "live";
        h.Last = it->second;
      } else if (h.Last) {
        h.State = "silent";
      } else {
        h.State = "empty";
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<DaySeries> splitDays(const std::vector<const Counted*>& events, const std::vector<Bucket>& days,
                                 const std::function<const std::string&(const Event&)>& key) {
  std::unordered_map<std::string, size_t> pos;
  for (size_t i = 0; i < days.size(); ++i) pos.emplace(days[i].Key, i);
  struct Series {
    std::vector<int64_t> tokens;
    int64_t total = 0;
  };
  std::map<std::string, Series> by_key;
  for (const Counted* c : events) {
    const Event* e = c->e;
    auto d = pos.find(*c->day);
    if (d == pos.end()) continue;
    Series& s = by_key[key(*e)];
    if (s.tokens.empty()) s.tokens.assign(days.size(), 0);
    s.tokens[d->second] = SatAdd(s.tokens[d->second], e->Total());
    s.total = SatAdd(s.total, e->Total());
  }
  std::vector<std::pair<std::string, Series*>> ranked;
  for (auto& [k, s] : by_key) ranked.emplace_back(k, &s);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second->total > b.second->total; });
  constexpr size_t kShown = 5;
  std::vector<DaySeries> out;
  for (size_t i = 0; i < ranked.size() && i < kShown; ++i) {
    out.push_back(DaySeries{ranked[i].first, ranked[i].second->tokens});
  }
  if (ranked.size() > kShown) {
    DaySeries other{"(other)", std::vector<int64_t>(days.size(), 0)};
    for (size_t i = kShown; i < ranked.size(); ++i) {
      for (size_t d = 0; d < days.size(); ++d) other.Tokens[d] = SatAdd(other.Tokens[d], ranked[i].second->tokens[d]);
    }
    out.push_back(std::move(other));
  }
  return out;
}

DaySplits buildDaySplits(const std::vector<const Counted*>& events, const std::vector<Bucket>& days) {
  return DaySplits{
      .Models = splitDays(events, days, [](const Event& e) -> const std::string& { return e.Model; }),
      .Projects = splitDays(events, days, [](const Event& e) -> const std::string& { return e.Project; }),
      .Agents = splitDays(events, days, [](const Event& e) -> const std::string& { return e.Agent; }),
  };
}

base::Json Buckets(const std::vector<Bucket>& list) {
  base::Json out = base::Json::array();
  for (const auto& b : list) out.as_array().push_back(ToJSON(b));
  return out;
}

base::Json Series(const std::vector<DaySeries>& list) {
  base::Json out = base::Json::array();
  for (const auto& s : list) out.as_array().push_back(ToJSON(s));
  return out;
}

}  // namespace

void Bucket::add(const Table& table, const Event& e) {
  Counted c;
  c.e = &e;
  c.cost = table.Cost(e);
  AddCounted(*this, c);
}

std::string dayKey(const Event& e) {
  const base::CivilTime c = e.At.Local().Civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string sessionKey(const Event& e) {
  if (e.Session.empty()) return e.Agent + " \u00b7 (no session)";
  return e.Agent + " \u00b7 " + e.Session + " \u00b7 " + e.Project;
}

Result<Report> Build(const std::vector<Event>& events, const Table& table, const std::vector<Health>& sources,
                     const ReportOptions& opts) {
  const std::string window = opts.Window.empty() ? "7d" : opts.Window;
  std::chrono::hours span{0};
  if (window == "24h") {
    span = std::chrono::hours(24);
  } else if (window == "7d") {
    span = std::chrono::hours(168);
  } else if (window == "30d") {
    span = std::chrono::hours(720);
  } else if (window != "all") {
    return Fail(WindowError());
  }
  const bool all = window == "all";

  Report r;
  r.Window = window;
  r.To = opts.Now.IsZero() ? base::Time::Now() : opts.Now;
  if (!all) r.From = r.To.Add(-span);
  r.Project = opts.Project;
  r.PriceVersion = table.Version;

  const std::string want_project = base::ToLower(opts.Project);
  std::vector<const Event*> kept;
  for (const auto& e : events) {
    if (!all && e.At < r.From) continue;
    if (!opts.Project.empty() && base::ToLower(e.Project) != want_project) continue;
    kept.push_back(&e);
  }

  std::unordered_map<std::string, const Price*> price_rows;
  std::map<std::pair<int64_t, int64_t>, std::string> day_names;
  const std::vector<Counted> counted = Count(kept, table, price_rows, day_names);
  std::vector<const Counted*> all_counted;
  all_counted.reserve(counted.size());
  for (const auto& c : counted) all_counted.push_back(&c);

  std::set<std::string> unpriced;
  r.Totals.Key = "total";
  for (const Counted& c : counted) {
    const Event* e = c.e;
    if (!c.cost.second) {
      unpriced.insert(e->Model.empty() ? "(no model recorded)" : e->Model);
      r.UnpricedTokens = SatAdd(r.UnpricedTokens, e->Total());
    }
    AddCounted(r.Totals, c);
  }
  r.Kinds = kinds(all_counted);
  r.Days = fold(all_counted, [](const Counted& c) { return *c.day; });
  r.Projects = fold(all_counted, [](const Counted& c) { return c.e->Project; });
  r.Sessions = fold(all_counted, [](const Counted& c) { return sessionKey(*c.e); });
  r.Models = fold(all_counted, [](const Counted& c) { return c.e->Model; });
  r.Agents = fold(all_counted, [](const Counted& c) { return c.e->Agent; });
  r.Payers = fold(all_counted, [](const Counted& c) { return c.e->Payer; });
  std::vector<const Counted*> prompted;
  for (const Counted* c : all_counted) {
    if (!c->e->Prompt.empty()) prompted.push_back(c);
  }
  r.Prompts = fold(prompted, [](const Counted& c) { return c.e->Prompt; });
  r.Sources = narrow(sources, kept, r.From, all);

  const size_t top = opts.Top < 1 ? 10 : static_cast<size_t>(opts.Top);
  for (auto* list : {&r.Projects, &r.Sessions, &r.Models, &r.Prompts}) {
    if (list->size() > top) list->resize(top);
  }
  std::sort(r.Days.begin(), r.Days.end(), [](const Bucket& a, const Bucket& b) { return a.Key < b.Key; });
  r.DaysBy = buildDaySplits(all_counted, r.Days);
  r.Unpriced.assign(unpriced.begin(), unpriced.end());
  return r;
}

base::Json ToJSON(const Bucket& b) {
  base::Json j = base::Json::object();
  j["key"] = b.Key;
  j["calls"] = b.Calls;
  j["input"] = b.Input;
  j["cacheWrite"] = b.CacheWrite;
  j["cacheRead"] = b.CacheRead;
  j["output"] = b.Output;
  j["costUsd"] = b.CostUSD;
  j["priced"] = b.Priced;
  return j;
}

base::Json ToJSON(const Kind& k) {
  base::Json j = base::Json::object();
  j["name"] = k.Name;
  j["tokens"] = k.Tokens;
  j["share"] = k.Share;
  j["costUsd"] = k.CostUSD;
  return j;
}

base::Json ToJSON(const DaySeries& s) {
  base::Json j = base::Json::object();
  j["key"] = s.Key;
  j["tokens"] = s.Tokens;
  return j;
}

base::Json ToJSON(const DaySplits& s) {
  base::Json j = base::Json::object();
  j["models"] = Series(s.Models);
  j["projects"] = Series(s.Projects);
  j["agents"] = Series(s.Agents);
  return j;
}

base::Json ToJSON(const Report& r) {
  base::Json j = base::Json::object();
  j["window"] = r.Window;
  j["from"] = base::FormatRFC3339Nano(r.From);
  j["to"] = base::FormatRFC3339Nano(r.To);
  if (!r.Project.empty()) j["project"] = r.Project;
  j["priceVersion"] = r.PriceVersion;
  j["totals"] = ToJSON(r.Totals);
  base::Json kinds_json = base::Json::array();
  for (const auto& k : r.Kinds) kinds_json.as_array().push_back(ToJSON(k));
  j["kinds"] = std::move(kinds_json);
  j["days"] = Buckets(r.Days);
  if (r.DaysBy) j["daysBy"] = ToJSON(*r.DaysBy);
  j["projects"] = Buckets(r.Projects);
  j["sessions"] = Buckets(r.Sessions);
  j["models"] = Buckets(r.Models);
  j["agents"] = Buckets(r.Agents);
  j["payers"] = Buckets(r.Payers);
  if (!r.Prompts.empty()) j["prompts"] = Buckets(r.Prompts);
  base::Json sources = base::Json::array();
  for (const auto& h : r.Sources) sources.as_array().push_back(ToJSON(h));
  j["sources"] = std::move(sources);
  if (!r.Unpriced.empty()) j["unpriced"] = r.Unpriced;
  if (r.UnpricedTokens != 0) j["unpricedTokens"] = r.UnpricedTokens;
  return j;
}

}  // namespace qvl::tokens
