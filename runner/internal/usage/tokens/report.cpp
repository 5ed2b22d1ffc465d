#include "runner/internal/usage/tokens/report.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::tokens {
namespace {

constexpr std::string_view kWindows[] = {"24h", "7d", "30d", "all"};


// The distinct keys of one list of the report, numbered in the order they
// are first met. A key is a view: into the events, or into `Report`'s
// store of the keys it had to build.
class Keys {
 public:
  uint32_t Of(std::string_view key) {
    // Neighbouring events mostly share their keys.
    if (!names_.empty() && key == names_[last_]) return last_;
    auto [it, fresh] = at_.try_emplace(key, static_cast<uint32_t>(names_.size()));
    if (fresh) names_.push_back(key);
    last_ = it->second;
    return last_;
  }
  [[nodiscard]] std::optional<uint32_t> Find(std::string_view key) const {
    auto it = at_.find(key);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] const std::vector<std::string_view>& names() const { return names_; }
  [[nodiscard]] size_t size() const { return names_.size(); }

 private:
  std::unordered_map<std::string_view, uint32_t> at_;
  std::vector<std::string_view> names_;
  uint32_t last_ = 0;
};

// An event of the window with what every list of the report asks of it,
// worked out once: its price row, its cost and the number of its key in
// each list.
struct Counted {
  const Event* e = nullptr;
  std::pair<double, bool> cost{};  // as `Table::Cost` gives it
  const Price* price = nullptr;    // null when its model has none
  uint32_t day = 0;
  uint32_t project = 0;
  uint32_t session = 0;
  uint32_t model = 0;
  uint32_t agent = 0;
  uint32_t payer = 0;
  std::optional<uint32_t> prompt;  // none for an event without a prompt
};

// The keys of every list, and the events counted against them.
struct Counting {
  Keys days, projects, sessions, models, agents, payers, prompts;
  std::vector<const Price*> model_price;  // by model number
  std::vector<Counted> counted;
  // The keys built from parts (days and sessions), where the views of
  // `days` and `sessions` point.
  std::deque<std::string> built;

  // The number of the built `key` in `keys`: the one it has, else a new
  // one for the key kept in `built`.
  uint32_t builtKey(Keys& keys, std::string key) {
    if (const auto known = keys.Find(key)) return *known;
    return keys.Of(built.emplace_back(std::move(key)));
  }
};

struct InstantHash {
  size_t operator()(const std::pair<int64_t, int64_t>& k) const noexcept {
    return std::hash<int64_t>()(k.first) ^ (std::hash<int64_t>()(k.second) * 0x9e3779b97f4a7c15ULL);
  }
};

struct SessionParts {
  std::string_view agent;
  std::string_view session;
  std::string_view project;
  bool operator==(const SessionParts&) const = default;
};
struct SessionHash {
  size_t operator()(const SessionParts& k) const noexcept {
    const std::hash<std::string_view> h;
    return h(k.agent) ^ (h(k.session) * 0x9e3779b97f4a7c15ULL) ^ (h(k.project) * 0xc2b2ae3d27d4eb4fULL);
  }
};

// The window's events, counted. Events share few models and few hours, so
// the price rows, days and session keys are worked out once for each.
void Count(const std::vector<const Event*>& events, const Table& table, Counting& c) {
  std::unordered_map<std::pair<int64_t, int64_t>, uint32_t, InstantHash> day_of;
  std::unordered_map<SessionParts, uint32_t, SessionHash> session_of;
  c.counted.reserve(events.size());
  for (const Event* e : events) {
    Counted n;
    n.e = e;
    n.model = c.models.Of(e->Model);
    if (n.model == c.model_price.size()) c.model_price.push_back(table.Lookup(e->Model));
    n.price = c.model_price[n.model];
    n.cost = costOf(*e, n.price);
    const std::pair<int64_t, int64_t> instant{e->At.Unix(), e->At.Nanosecond()};
    auto d = day_of.find(instant);
    if (d == day_of.end()) d = day_of.emplace(instant, c.builtKey(c.days, dayKey(*e))).first;
    n.day = d->second;
    n.project = c.projects.Of(e->Project);
    // Sessions without a name share one row per agent, whatever their
    // project; two sets of parts that read the same share the row too.
    const SessionParts parts = e->Session.empty() ? SessionParts{e->Agent, {}, {}}
                                                  : SessionParts{e->Agent, e->Session, e->Project};
    auto s = session_of.find(parts);
    if (s == session_of.end()) s = session_of.emplace(parts, c.builtKey(c.sessions, sessionKey(*e))).first;
    n.session = s->second;
    n.agent = c.agents.Of(e->Agent);
    n.payer = c.payers.Of(e->Payer);
    if (!e->Prompt.empty()) n.prompt = c.prompts.Of(e->Prompt);
    c.counted.push_back(n);
  }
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

// One bucket per key of `keys`, each summing its events in event order.
std::vector<Bucket> Sum(const Counting& c, const Keys& keys, uint32_t Counted::*field) {
  std::vector<Bucket> out(keys.size());
  for (size_t i = 0; i < out.size(); ++i) out[i].Key = std::string(keys.names()[i]);
  for (const Counted& n : c.counted) AddCounted(out[n.*field], n);
  return out;
}

// The ranked order: by cost, then tokens, then key, all descending but the key.
void Rank(std::vector<Bucket>& list) {
  std::sort(list.begin(), list.end(), [](const Bucket& a, const Bucket& b) {
    if (a.CostUSD != b.CostUSD) return a.CostUSD > b.CostUSD;
    if (a.Total() != b.Total()) return a.Total() > b.Total();
    return a.Key < b.Key;
  });
}

std::vector<Kind> kinds(const std::vector<Counted>& events) {
  std::vector<Kind> out = {{"cache read"}, {"cache write"}, {"output"}, {"fresh input"}};
  for (const Counted& c : events) {
    const Event* e = c.e;
    out[0].Tokens = SatAdd(out[0].Tokens, e->CacheRead);
    out[1].Tokens = SatAdd(out[1].Tokens, e->CacheWrite);
    out[2].Tokens = SatAdd(out[2].Tokens, e->Output);
    out[3].Tokens = SatAdd(out[3].Tokens, e->Input);
    if (e->Payer == "nobody") continue;
    const Price* p = c.price;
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

std::vector<Health> narrow(const std::vector<Health>& health, const Counting& c, base::Time from, bool all) {
  std::vector<std::optional<base::Time>> latest(c.agents.size());
  for (const Counted& n : c.counted) {
    auto& l = latest[n.agent];
    if (!l || *l < n.e->At) l = n.e->At;
  }
  std::vector<Health> out;
  out.reserve(health.size());
  for (Health h : health) {
    if (h.State != "missing") {
      const auto agent = c.agents.Find(h.Name);
      if (agent && (all || latest[*agent]->After(from))) {
        h.State = "live";
        h.Last = *latest[*agent];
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

// The tokens per day of each key of `keys`: the five with the most tokens,
// the rest summed as "(other)". `place` is each day's row in `Days`.
std::vector<DaySeries> splitDays(const Counting& c, const std::vector<size_t>& place, size_t days,
                                 const Keys& keys, uint32_t Counted::*field) {
  struct Series {
    std::vector<int64_t> tokens;
    int64_t total = 0;
  };
  std::vector<Series> by_key(keys.size());
  for (const Counted& n : c.counted) {
    Series& s = by_key[n.*field];
    if (s.tokens.empty()) s.tokens.assign(days, 0);
    const size_t d = place[n.day];
    s.tokens[d] = SatAdd(s.tokens[d], n.e->Total());
    s.total = SatAdd(s.total, n.e->Total());
  }
  // By key first, then by tokens, keys of equal tokens staying in key order.
  std::vector<uint32_t> ranked(keys.size());
  for (uint32_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
  std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) { return keys.names()[a] < keys.names()[b]; });
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](uint32_t a, uint32_t b) { return by_key[a].total > by_key[b].total; });
  constexpr size_t kShown = 5;
  std::vector<DaySeries> out;
  for (size_t i = 0; i < ranked.size() && i < kShown; ++i) {
    out.push_back(DaySeries{std::string(keys.names()[ranked[i]]), by_key[ranked[i]].tokens});
  }
  if (ranked.size() > kShown) {
    DaySeries other{"(other)", std::vector<int64_t>(days, 0)};
    for (size_t i = kShown; i < ranked.size(); ++i) {
      const auto& tokens = by_key[ranked[i]].tokens;
      for (size_t d = 0; d < days; ++d) other.Tokens[d] = SatAdd(other.Tokens[d], tokens[d]);
    }
    out.push_back(std::move(other));
  }
  return out;
}

}  // namespace

const Error& WindowError() {
  static const Error err(fmt::format("window must be {}, {}, {} or {}", kWindows[0], kWindows[1], kWindows[2],
                                     kWindows[3]));
  return err;
}

void Bucket::add(const Table& table, const Event& e) {
  Counted c;
  c.e = &e;
  c.cost = table.Cost(e);
  AddCounted(*this, c);
}

std::string dayKey(const Event& e) {
  const base::CivilTime c = e.At.Local().Civil();
  if (c.year < 0 || c.year > 9999) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  // "2006-01-02" by hand: a report asks for one per hour of its events.
  std::string out(10, '-');
  auto put = [&](size_t at, int64_t v, size_t width) {
    for (size_t i = width; i-- > 0; v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, c.year, 4);
  put(5, c.month, 2);
  put(8, c.day, 2);
  return out;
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
  // Whether a project is the one asked for, worked out once per name.
  std::unordered_map<std::string_view, bool> project_kept;
  std::vector<const Event*> kept;
  kept.reserve(events.size());
  for (const auto& e : events) {
    if (!all && e.At < r.From) continue;
    if (!opts.Project.empty()) {
      auto [it, fresh] = project_kept.try_emplace(e.Project, false);
      if (fresh) it->second = base::ToLower(e.Project) == want_project;
      if (!it->second) continue;
    }
    kept.push_back(&e);
  }

  Counting c;
  Count(kept, table, c);

  std::set<std::string> unpriced;
  r.Totals.Key = "total";
  for (const Counted& n : c.counted) {
    const Event* e = n.e;
    if (!n.cost.second) {
      unpriced.insert(e->Model.empty() ? "(no model recorded)" : e->Model);
      r.UnpricedTokens = SatAdd(r.UnpricedTokens, e->Total());
    }
    AddCounted(r.Totals, n);
  }
  r.Kinds = kinds(c.counted);
  r.Days = Sum(c, c.days, &Counted::day);
  r.Projects = Sum(c, c.projects, &Counted::project);
  r.Sessions = Sum(c, c.sessions, &Counted::session);
  r.Models = Sum(c, c.models, &Counted::model);
  r.Agents = Sum(c, c.agents, &Counted::agent);
  r.Payers = Sum(c, c.payers, &Counted::payer);
  r.Prompts.resize(c.prompts.size());
  for (size_t i = 0; i < r.Prompts.size(); ++i) r.Prompts[i].Key = std::string(c.prompts.names()[i]);
  for (const Counted& n : c.counted) {
    if (n.prompt) AddCounted(r.Prompts[*n.prompt], n);
  }
  for (auto* list : {&r.Projects, &r.Sessions, &r.Models, &r.Agents, &r.Payers, &r.Prompts}) Rank(*list);
  r.Sources = narrow(sources, c, r.From, all);

  const size_t top = opts.Top < 1 ? 10 : static_cast<size_t>(opts.Top);
  for (auto* list : {&r.Projects, &r.Sessions, &r.Models, &r.Prompts}) {
    if (list->size() > top) list->resize(top);
  }
  // The days oldest first; `place` gives each day number its row.
  std::vector<uint32_t> order(r.Days.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return r.Days[a].Key < r.Days[b].Key; });
  std::vector<size_t> place(order.size());
  std::vector<Bucket> days;
  days.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    place[order[i]] = i;
    days.push_back(std::move(r.Days[order[i]]));
  }
  r.Days = std::move(days);
  r.DaysBy = DaySplits{
      .Models = splitDays(c, place, r.Days.size(), c.models, &Counted::model),
      .Projects = splitDays(c, place, r.Days.size(), c.projects, &Counted::project),
      .Agents = splitDays(c, place, r.Days.size(), c.agents, &Counted::agent),
  };
  r.Unpriced.assign(unpriced.begin(), unpriced.end());
  return r;
}

// The members of each record of a report, in the order it is written.

constexpr auto kBucketFields = base::JsonFields(
    base::Key("key", &Bucket::Key), base::Key("calls", &Bucket::Calls), base::Key("input", &Bucket::Input),
    base::Key("cacheWrite", &Bucket::CacheWrite), base::Key("cacheRead", &Bucket::CacheRead),
    base::Key("output", &Bucket::Output), base::Key("costUsd", &Bucket::CostUSD), base::Key("priced", &Bucket::Priced));
base::Json ToJSON(const Bucket& x) { return base::EncodeFields(x, kBucketFields); }

constexpr auto kKindFields = base::JsonFields(base::Key("name", &Kind::Name), base::Key("tokens", &Kind::Tokens),
                                              base::Key("share", &Kind::Share), base::Key("costUsd", &Kind::CostUSD));
base::Json ToJSON(const Kind& x) { return base::EncodeFields(x, kKindFields); }

constexpr auto kDaySeriesFields =
    base::JsonFields(base::Key("key", &DaySeries::Key), base::Key("tokens", &DaySeries::Tokens));
base::Json ToJSON(const DaySeries& x) { return base::EncodeFields(x, kDaySeriesFields); }

constexpr auto kDaySplitsFields =
    base::JsonFields(base::Key("models", &DaySplits::Models), base::Key("projects", &DaySplits::Projects),
                     base::Key("agents", &DaySplits::Agents));
base::Json ToJSON(const DaySplits& x) { return base::EncodeFields(x, kDaySplitsFields); }

constexpr auto kReportFields = base::JsonFields(
    base::Key("window", &Report::Window), base::Key("from", &Report::From), base::Key("to", &Report::To),
    base::OmitEmpty("project", &Report::Project), base::Key("priceVersion", &Report::PriceVersion),
    base::Key("totals", &Report::Totals), base::Key("kinds", &Report::Kinds), base::Key("days", &Report::Days),
    base::OmitEmpty("daysBy", &Report::DaysBy), base::Key("projects", &Report::Projects),
    base::Key("sessions", &Report::Sessions), base::Key("models", &Report::Models),
    base::Key("agents", &Report::Agents), base::Key("payers", &Report::Payers),
    base::OmitEmpty("prompts", &Report::Prompts), base::Key("sources", &Report::Sources),
    base::OmitEmpty("unpriced", &Report::Unpriced), base::OmitEmpty("unpricedTokens", &Report::UnpricedTokens));
base::Json ToJSON(const Report& x) { return base::EncodeFields(x, kReportFields); }

}  // namespace qvl::tokens
