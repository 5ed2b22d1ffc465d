/*
 * Learns how long steps take and works out from that how much of a run is left. History keeps
 * recent durations by kind and step, in memory and, if it has a path, as JSON lines that
 * OpenHistory reads back at the start. ForecastOf takes an expected duration for every step,
 * refines the current one by its progress and adds up what remains; Headline, Lines and ToJSON
 * turn the result into text and JSON. Sums of durations saturate, so huge estimates do not wrap
 * into negative ones.
 */
#include "runner/internal/runs/runs/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"

namespace qvl::runs {

namespace {

// Older durations drop out, so the median follows a step whose usual time changes.
constexpr size_t kKeep = 20;
constexpr size_t kMaxHistoryLine = 64 * 1024;

using base::Duration;

// The zero byte keeps pairs apart that would otherwise join to the same text, such as \"a\" with
// \"bc\" and \"ab\" with \"c\".
std::string pairKey(std::string_view kind, std::string_view step) {
  std::string k(kind);
  k.push_back('\0');
  k.append(step);
  return k;
}

Duration secondsOf(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }
int64_t wholeSec(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

struct Left {
  Duration d{0};
  bool known = false;
  bool overdue = false;
};

// Tries its sources in order: the time left the handler told, the expectation scaled by progress,
// the pace so far, and the expectation less the time spent. A step not yet started gets its full
// expectation.
Left currentLeft(std::optional<Duration> e, base::Time now, const Step& s) {
  if (s.startedAt.IsZero()) return {e.value_or(Duration(0)), e.has_value(), false};
  const Duration t = now.Sub(s.startedAt);
  const double p = s.progress;
  const bool past = e && t > *e;
  // Counts down from when it was told: 90 s told 30 s ago leaves 60 s, and never less than zero.
  if (s.leftSec > 0 && !s.leftAt.IsZero()) {
    const Duration told = base::DurationOf(s.leftSec, std::chrono::seconds(1));
    const Duration l(base::SatSub(told.count(), now.Sub(s.leftAt).count()));
    return {std::max(l, Duration(0)), true, past};
  }
  // Early progress is a poor measure of pace. With 100 s expected, 5 s spent and progress 0.25
  // this gives 75 s, where the pace alone would give 15 s.
  if (e && p > 0 && p < 1 && t < *e / 10) {
    return {Duration(static_cast<int64_t>(static_cast<double>(e->count()) * (1 - p))), true, false};
  }
  // Extrapolates from the pace: 40 s spent at progress 0.25 make 160 s in all, so 120 s are left.
  if (p > 0 && p < 1 && t > Duration(0)) {
    const auto whole = Duration(static_cast<int64_t>(static_cast<double>(t.count()) / p));
    return {whole - t, true, past};
  }
  if (!e) return {Duration(0), false, false};
  if (t < *e) return {*e - t, true, false};
  return {Duration(0), false, true};
}

}  // namespace

// Takes no lock itself: Record calls it with `mu_` held, and OpenHistory before anyone else has
// the object.
void History::add(const std::string& key, double sec) {
  auto& list = m_[key];
  list.push_back(sec);
  while (list.size() > kKeep) list.pop_front();
}

Result<> History::Record(std::string_view kind, std::string_view step, Duration d, base::Time at) {
  if (d <= Duration(0)) return Ok();
  const double sec = static_cast<double>(d.count()) / 1e9;
  // Held through the append as well, so the file keeps the order of the list in memory.
  std::lock_guard lock(mu_);
  if (path_.empty()) {
    add(pairKey(kind, step), sec);
    return Ok();
  }
  const std::string line = base::Marshal(
      Json{{"kind", std::string(kind)}, {"step", std::string(step)}, {"sec", sec}, {"at", FormatTime(at)}});
  // A line past what OpenHistory reads ends its reading there: appended,
  // it would hide every duration recorded after it from each later start.
  if (line.size() > kMaxHistoryLine) {
    return Failf("the history line would be {} bytes, more than the {} a reader takes: nothing is written",
                 line.size(), kMaxHistoryLine);
  }
  // The duration counts in memory even if the append then fails; the returned error means that a
  // restart will not know it.
  add(pairKey(kind, step), sec);
  return base::AppendLine(path_, line, 0600);
}

std::optional<Duration> History::Expect(std::string_view kind, std::string_view step) const {
  std::vector<double> v;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(pairKey(kind, step));
    if (it == m_.end() || it->second.empty()) return std::nullopt;
    // Copied so that sorting neither holds the lock nor disturbs the order of arrival, by which
    // old entries are dropped.
    v.assign(it->second.begin(), it->second.end());
  }
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // The median, so one odd run hardly matters: 10, 20, 90 give 20, and 10, 20, 90, 100 give (20 +
  // 90) / 2 = 55.
  const double mid = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return secondsOf(mid);
}

std::shared_ptr<History> OpenHistory(std::string path) {
  auto h = std::make_shared<History>(path);
  // The file is only ever appended to, so it is read a piece at a time:
  // however long it grew, its durations are read, never refused for size.
  auto fd = base::OpenRead(path);
  // A file that cannot be opened gives an empty history, not an error.
  if (!fd) return h;
  const auto take = [&](std::string_view line) {
    auto doc = base::Unmarshal(line);
    if (!doc) return;
    std::string kind, step;
    double sec = 0;
    base::ObjectMapper m(*doc, "historyLine");
    m.Map("kind", kind).Map("step", step).Map("sec", sec);
    // A bad line is skipped and the reading goes on. Writing `!(sec > 0)` also turns away NaN.
    if (!m.Done() || !(sec > 0) || !std::isfinite(sec)) return;
    h->add(pairKey(kind, step), sec);
  };
  // An overlong line is what a torn or foreign tail looks like: the
  // reading ends there.
  (void)base::ReadLines(fd->get(), path, kMaxHistoryLine, [&](std::optional<std::string_view> line) {
    if (line) take(*line);
    return line.has_value();
  });
  return h;
}

Json ToJSON(const Forecast& f) {
  Json o{{"step", f.step}, {"steps", f.steps}, {"totalSec", f.totalSec}, {"remainingSec", f.remainingSec},
         {"known", f.known}};
  if (f.finish) o["finish"] = FormatTime(*f.finish);
  if (f.overdue) o["overdue"] = true;
  return o;
}

std::optional<Duration> Expected(const Estimator* est, std::string_view kind, const Step& step) {
  // A spec's estimate past what nanoseconds hold is the longest duration,
  // not a wrap into a negative one.
  if (step.spec.estimateSec > 0) return base::DurationOf(step.spec.estimateSec, std::chrono::seconds(1));
  if (est != nullptr) return est->Expect(kind, step.spec.id);
  return std::nullopt;
}

Forecast ForecastOf(const Run& run, const Estimator* est, base::Time now) {
  Forecast f;
  f.steps = static_cast<int64_t>(run.steps.size());
  f.known = true;
  std::vector<std::optional<Duration>> e;
  for (const auto& s : run.steps) {
    e.push_back(Expected(est, run.kind, s));
    if (e.back()) f.totalSec = base::SatAdd(f.totalSec, wholeSec(*e.back()));
  }
  // An ended run has nothing remaining; its total counts as known only if it ended well.
  if (run.Over()) {
    f.known = run.status == kOK;
    return f;
  }
  f.step = run.cursor + 1;
  Duration sum{0};
  // The clamp keeps a negative cursor from becoming a huge index in the cast.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(run.cursor, 0)); i < run.steps.size(); ++i) {
    if (static_cast<int64_t>(i) == run.cursor) {
      const Left l = currentLeft(e[i], now, run.steps[i]);
      if (!l.known) f.known = false;
      f.overdue = l.overdue;
      sum = Duration(base::SatAdd(sum.count(), l.d.count()));
    } else if (e[i]) {
      sum = Duration(base::SatAdd(sum.count(), e[i]->count()));
    } else {
      // The sum goes on without this step and becomes a lower bound: 60 s, unknown and 120 s give
      // 180 s, which Headline words as \"at least 3 min left\".
      f.known = false;
    }
  }
  f.remainingSec = wholeSec(sum);
  if (f.known) f.finish = now.Add(sum);
  return f;
}

std::string Headline(const Forecast& f, const Run& run) {
  if (run.status == kOK) return run.title + ": done";
  if (run.status == kFailed) return run.title + ": failed, " + run.reason;
  if (run.status == kCancelled) return run.title + ": cancelled";
  std::string h = fmt::format("{}: step {} of {}", run.title, f.step, f.steps);
  if (const Step* s = run.Current()) {
    h += " " + s->Name();
    if (s->status == kGated) {
      h += " waits for you (" + s->spec.gate + ")";
    } else if (s->status == kRetrying) {
      h += " retrying";
    }
  }
  if (f.remainingSec > 0) {
    h += ", ";
    h += f.known ? "about " : "at least ";
    h += Human(std::chrono::seconds(f.remainingSec)) + " left";
  }
  if (f.overdue) h += ", running past its estimate";
  return h;
}

std::string Lines(const Run& run) {
  std::string out;
  int n = 0;
  for (const auto& s : run.steps) {
    if (n > 0) out += "\n";
    out += fmt::format("{}. {} [{}]", ++n, s.Name(), s.status);
    // A note explains why a step stands still, so it is left out in the other states.
    if (!s.note.empty() && (s.status == kWaiting || s.status == kRetrying || s.status == kGated)) out += " " + s.note;
    if (!s.reason.empty() && s.status == kFailed) out += ": " + s.reason;
  }
  return out;
}

std::string Human(Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return fmt::format("{} s", wholeSec(d));
  if (d < hours(1)) {
    // Rounds to the nearest minute: 90 s gives 2 min, and 59 min 40 s gives \"60 min\". From an
    // hour on, seconds are cut off.
    const int64_t m = (d + std::chrono::seconds(30)) / minutes(1);
    return fmt::format("{} min", m);
  }
  const int64_t h = d / hours(1);
  const int64_t m = d / minutes(1);
  if (m == 60 * h) return fmt::format("{} h", h);
  return fmt::format("{} h {} min", h, m - 60 * h);
}

Json ToJSON(const View& v) {
  Json o = ToJSON(v.run);
  o["forecast"] = ToJSON(v.forecast);
  o["headline"] = v.headline;
  return o;
}

}  // namespace qvl::runs
