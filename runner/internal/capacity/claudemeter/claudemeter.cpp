#include "runner/internal/capacity/claudemeter/claudemeter.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/base/zoneinfo.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/capacity/claudequota/claudequota.hpp"
#include "runner/internal/usage/tokens/index.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::claudemeter {

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr base::Duration kLookBack = std::chrono::hours(24 * 8);
constexpr base::Duration kFiveHours = std::chrono::hours(5);
constexpr base::Duration kWeek = std::chrono::hours(24 * 7);
constexpr std::string_view kOwner = "owner";
constexpr std::string_view kNotShared = "This computer's owner has not shared Claude with you yet.";

std::string grantee(std::string_view g) { return g.empty() ? std::string(kOwner) : std::string(g); }

std::string cut8(std::string_view session) { return std::string(session.substr(0, std::min<size_t>(8, session.size()))); }

std::optional<Window> windowOf(const std::optional<claudequota::Window>& w) {
  if (!w || !w->UsedPercentage || !w->ResetsAt) return std::nullopt;
  return Window{.UsedPct = *w->UsedPercentage, .ResetsAt = base::Time::FromUnix(*w->ResetsAt)};
}

double round2(double v) { return std::floor(100 * v + 0.5) / 100; }

Json windowUse(const WindowUse& w) {
  Json o = Json::object();
  o["usedPct"] = w.UsedPct;
  o["sharePct"] = w.SharePct;
  if (w.ResetsAt) o["resetsAt"] = base::FormatRFC3339Nano(*w.ResetsAt);
  o["known"] = w.Known;
  return o;
}

WindowUse useOf(const Measured& m, const std::string& who, double share) {
  WindowUse w;
  auto used = m.Used.find(who);
  w.UsedPct = round2(used == m.Used.end() ? 0 : used->second);
  w.SharePct = share;
  if (auto r = m.Resets.find(who); r != m.Resets.end()) {
    w.ResetsAt = r->second;
  } else {
    w.ResetsAt = m.Earliest;
  }
  w.Known = m.Known;
  return w;
}

double received(const Measured& m, const std::string& who) {
  auto it = m.Used.find(who);
  return it == m.Used.end() ? 0 : it->second;
}

// Decides the stop of a configured slice's row.
void stopRow(Row& row, const claudeslices::Slice& slice, const Measured& five, const Measured& week, base::Time now) {
  bool not_shared = false;
  std::optional<base::Time> until;
  bool stopped = false;
  auto later = [&](std::optional<base::Time> t) {
    stopped = true;
    if (t && (!until || until->Before(*t))) until = t;
  };
  for (const auto& [share, m, use] : {std::tuple{slice.FiveHourPct, &five, &row.FiveHour},
                                      std::tuple{slice.WeekPct, &week, &row.Week}}) {
    if (share <= 0) {
      stopped = true;
      not_shared = true;
    } else if (m->Known && received(*m, row.Grantee) >= share) {
      later(use->ResetsAt);
    }
  }
  if (slice.DailyTokens > 0 && row.TokensToday >= slice.DailyTokens) {
    later(startOfDay(now, 1));
  }
  row.Stopped = stopped;
  if (!stopped) return;
  if (not_shared) {
    row.Sentence = std::string(kNotShared);
    row.Until.reset();
    return;
  }
  row.Until = until;
  if (until) row.Sentence = UsedUpSentence(*until, now);
}

}  // namespace

Json ToJSON(const Report& r) {
  Json rows = Json::array();
  for (const Row& row : r.Rows) {
    Json o = Json::object();
    o["grantee"] = row.Grantee;
    if (!row.Name.empty()) o["name"] = row.Name;
    if (row.Owner) o["owner"] = true;
    o["listed"] = row.Listed;
    o["fiveHour"] = windowUse(row.FiveHour);
    o["week"] = windowUse(row.Week);
    o["tokensToday"] = row.TokensToday;
    if (row.DailyTokens != 0) o["dailyTokens"] = row.DailyTokens;
    o["stopped"] = row.Stopped;
    if (row.Until) o["until"] = base::FormatRFC3339Nano(*row.Until);
    if (!row.Sentence.empty()) o["sentence"] = row.Sentence;
    rows.push_back(std::move(o));
  }
  return Json::object({{"on", r.On},
                       {"reservePct", r.ReservePct},
                       {"profiles", r.Profiles},
                       {"measuredAt", base::FormatRFC3339Nano(r.MeasuredAt)},
                       {"rows", std::move(rows)}});
}

std::string profileKey(std::string_view home, std::string_view config_dir) {
  if (config_dir.empty()) return "";
  const std::string clean = base::Clean(config_dir);
  if (!home.empty() && clean == base::Join(home, ".claude")) return "";
  return clean;
}

std::vector<Profile> Profiles(std::string_view home) {
  std::vector<Profile> out{Profile{}};
  const std::string dir = homedir::Dir(home, "quota");
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.name.starts_with("claude-") && e.name.ends_with(".json")) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto text = base::ReadFileLimit(base::Join(dir, name), size_t{1} << 20);
    if (!text) continue;
    claudequota::Reading reading;
    if (!claudequota::Parse(*text, reading)) continue;
    const std::string key = profileKey(home, reading.ConfigDir);
    auto it = std::find_if(out.begin(), out.end(), [&](const Profile& p) { return p.Key == key; });
    if (it == out.end()) it = out.insert(out.end(), Profile{.Key = key, .FiveHour = {}, .Week = {}});
    it->FiveHour = windowOf(reading.RateLimits.FiveHour);
    it->Week = windowOf(reading.RateLimits.SevenDay);
  }
  return out;
}

double weight(std::string_view model, int64_t input, int64_t cache_write, int64_t cache_read, int64_t output,
              const std::function<std::optional<double>()>& priced) {
  if (!base::TrimSpace(model).empty() && priced) {
    if (auto cost = priced()) return *cost;
  }
  return (3.0 * static_cast<double>(input + cache_write) + 0.3 * static_cast<double>(cache_read) +
          15.0 * static_cast<double>(output)) /
         1e6;
}

Result<std::vector<Call>> Calls(std::string_view home, const std::vector<Profile>& profiles, base::Time now) {
  const base::Time since = now.Add(-kLookBack);
  auto marks = claudeslices::ReadMarks(home);
  if (!marks) return Fail(marks.error());
  std::map<std::string, std::string> owner_of;
  for (const auto& m : *marks) owner_of[profileKey(home, m.Profile) + "|" + cut8(m.Session)] = m.Grantee;
  const tokens::Table table = tokens::BuiltinTable();
  auto priceOf = [&table](const tokens::Event& e) {
    return [&table, e]() -> std::optional<double> {
      auto [cost, ok] = tokens::costOf(e, table.Lookup(e.Model));
      return ok ? std::optional<double>(cost) : std::nullopt;
    };
  };
  std::vector<Call> out;
  const std::string index_dir = claudeslices::Dir(home);
  (void)base::MkdirAll(index_dir, 0700);
  for (const Profile& p : profiles) {
    const std::string folder = p.Key.empty() ? base::Join(home, ".claude") : p.Key;
    tokens::Index index;
    index.Path = base::Join(index_dir, "index-" + claudequota::Key(p.Key) + ".json");
    index.Sources = {std::make_shared<tokens::ClaudeCode>(std::string(home), folder)};
    // A failed save of the index still returns every record it read.
    tokens::Refreshed read = index.Refresh();
    for (const tokens::Event& e : read.Events) {
      if (e.At.Before(since)) continue;
      auto owner = owner_of.find(p.Key + "|" + cut8(e.Session));
      out.push_back(Call{.At = e.At,
                         .Grantee = owner == owner_of.end() ? std::string() : owner->second,
                         .Profile = p.Key,
                         .Weight = weight(e.Model, e.Input, e.CacheWrite, e.CacheRead, e.Output, priceOf(e)),
                         .Tokens = e.Total()});
    }
  }
  auto uses = claudeslices::Uses(home, since);
  if (!uses) return Fail(uses.error());
  for (const auto& u : *uses) {
    tokens::Event e;
    e.At = u.At;
    e.Model = u.Model;
    e.Input = u.Input;
    e.CacheWrite = u.CacheWrite;
    e.CacheRead = u.CacheRead;
    e.Output = u.Output;
    out.push_back(Call{.At = u.At,
                       .Grantee = u.Grantee,
                       .Profile = profileKey(home, u.Profile),
                       .Weight = weight(u.Model, u.Input, u.CacheWrite, u.CacheRead, u.Output, priceOf(e)),
                       .Tokens = e.Total()});
  }
  return out;
}

Measured measureWindow(const std::vector<Profile>& profiles, const std::vector<Call>& calls, bool five,
                       base::Duration span, base::Time now) {
  Measured m;
  if (profiles.empty()) return m;
  const double n = static_cast<double>(profiles.size());
  for (const Profile& p : profiles) {
    const std::optional<Window>& w = five ? p.FiveHour : p.Week;
    if (!w || !w->ResetsAt.After(now)) continue;
    if (!m.Earliest || w->ResetsAt.Before(*m.Earliest)) m.Earliest = w->ResetsAt;
    const base::Time begun = w->ResetsAt.Add(-span);
    const base::Time start = base::Time::FromUnix(begun.Unix() - (((begun.Unix() % 3600) + 3600) % 3600));
    std::map<std::string, double> weights;
    double total = 0;
    for (const Call& c : calls) {
      if (c.Profile != p.Key || c.Weight <= 0 || c.At.Before(start) || c.At.After(now)) continue;
      weights[grantee(c.Grantee)] += c.Weight;
      total += c.Weight;
    }
    if (total != 0) {
      for (const auto& [who, wt] : weights) {
        const double got = w->UsedPct * wt / total / n;
        m.Used[who] += got;
        if (got > 0) {
          auto r = m.Resets.find(who);
          if (r == m.Resets.end() || w->ResetsAt.Before(r->second)) m.Resets[who] = w->ResetsAt;
        }
      }
    } else {
      m.Used[std::string(kOwner)] += w->UsedPct / n;
    }
    m.Known = true;
  }
  return m;
}

base::Time startOfDay(base::Time t, int days) {
  const base::CivilTime c = t.Civil();
  const base::CivilTime midnight{.year = c.year, .month = c.month, .day = c.day + days};
  return base::FromCivilInZoneOf(midnight, t);
}

std::string UsedUpSentence(base::Time until, base::Time now) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const base::CivilTime u = until.In(now.OffsetSeconds()).Civil();
  const base::CivilTime n = now.Civil();
  std::string when = fmt::format("{:02d}:{:02d}", u.hour, u.minute);
  if (u.year != n.year || u.month != n.month || u.day != n.day) {
    when = std::string(kDays[static_cast<size_t>(u.weekday) % 7]) + " " + when;
  }
  return "Your share of this computer's Claude is used up until " + when + ".";
}

Report Measure(const std::optional<claudeslices::Config>& config, const std::vector<Profile>& profiles,
               const std::vector<Call>& calls, base::Time now) {
  Report r;
  r.On = config.has_value();
  r.ReservePct = config ? config->ReservePct : 20;
  r.Profiles = static_cast<int64_t>(profiles.size());
  r.MeasuredAt = now;
  const Measured five = measureWindow(profiles, calls, true, kFiveHours, now);
  const Measured week = measureWindow(profiles, calls, false, kWeek, now);
  const base::Time today = startOfDay(now);
  std::map<std::string, int64_t> tokens_today;
  std::set<std::string> met;
  for (const Call& c : calls) {
    met.insert(grantee(c.Grantee));
    if (!c.At.Before(today) && !c.At.After(now)) {
      // Counts come from transcripts: the day's sum holds at the bound, so
      // it can never wrap below a cap.
      int64_t& sum = tokens_today[grantee(c.Grantee)];
      sum = base::SatAdd(sum, c.Tokens);
    }
  }
  double five_sum = 0, week_sum = 0;
  if (config) {
    for (const auto& s : config->Slices) {
      five_sum += s.FiveHourPct;
      week_sum += s.WeekPct;
    }
  }
  const std::string owner(kOwner);
  r.Rows.push_back(Row{.Grantee = owner,
                       .Name = {},
                       .Owner = true,
                       .Listed = true,
                       .FiveHour = useOf(five, owner, 100 - five_sum),
                       .Week = useOf(week, owner, 100 - week_sum),
                       .TokensToday = tokens_today[owner],
                       .DailyTokens = 0,
                       .Stopped = false,
                       .Until = {},
                       .Sentence = {}});
  std::set<std::string> listed{owner};
  if (config) {
    for (const auto& s : config->Slices) {
      Row row{.Grantee = s.Grantee,
              .Name = s.Name,
              .Owner = false,
              .Listed = true,
              .FiveHour = useOf(five, s.Grantee, s.FiveHourPct),
              .Week = useOf(week, s.Grantee, s.WeekPct),
              .TokensToday = tokens_today[s.Grantee],
              .DailyTokens = s.DailyTokens,
              .Stopped = false,
              .Until = {},
              .Sentence = {}};
      stopRow(row, s, five, week, now);
      r.Rows.push_back(std::move(row));
      listed.insert(s.Grantee);
    }
  }
  for (const std::string& who : met) {  // a std::set: byte order
    if (listed.contains(who)) continue;
    r.Rows.push_back(Row{.Grantee = who,
                         .Name = {},
                         .Owner = false,
                         .Listed = false,
                         .FiveHour = useOf(five, who, 0),
                         .Week = useOf(week, who, 0),
                         .TokensToday = tokens_today[who],
                         .DailyTokens = 0,
                         .Stopped = false,
                         .Until = {},
                         .Sentence = {}});
  }
  return r;
}

std::pair<Report, std::optional<Error>> Refresh(std::string_view home, base::Time now) {
  auto loaded = claudeslices::Load(home);
  if (!loaded) return {Report{}, loaded.error()};
  const auto profiles = Profiles(home);
  auto calls = Calls(home, profiles, now);
  if (!calls) return {Report{}, calls.error()};
  std::optional<claudeslices::Config> config;
  if (loaded->second) config = loaded->first;
  Report report = Measure(config, profiles, *calls, now);
  claudeslices::Verdicts v;
  v.On = report.On;
  v.At = now;
  if (config) {
    for (const auto& s : config->Slices) v.Shared.push_back(s.Grantee);
  }
  for (const Row& row : report.Rows) {
    if (row.Owner || !row.Stopped) continue;
    v.Stops[row.Grantee] = claudeslices::Stop{.Until = row.Until, .Sentence = row.Sentence};
  }
  if (auto w = claudeslices::WriteVerdicts(home, v); !w) return {std::move(report), w.error()};
  return {std::move(report), std::nullopt};
}

void KeepPass(std::string_view home, base::Time now, const std::function<void(std::string_view)>& log) {
  if (base::Stat(base::Join(homedir::ProductHome(home), "claude-slices.json"))) {
    auto [report, err] = Refresh(home, now);
    if (err && log) log("claude slices: " + err->Message());
    return;
  }
  const std::string verdicts = base::Join(claudeslices::Dir(home), "verdicts.json");
  if (base::Stat(verdicts)) (void)base::Remove(verdicts);
}

}  // namespace qvl::claudemeter
