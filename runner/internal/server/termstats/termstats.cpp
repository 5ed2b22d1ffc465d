/*
 * Turns load figures into JSON replies. The handlers read through the functions and pointers in
 * `Sources` and fall back to the process's own machine facts, spawn counter and clock where one is
 * absent. Only a missing history has no fallback and ends in an error reply.
 */
#include "runner/internal/server/termstats/termstats.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::termstats {

namespace {

// Both the span used when none is asked for and the largest one served.
constexpr int64_t kDayMinutes = 1440;

}  // namespace

base::Json SpawnReport(const spawns::Counter::Counts& counts) {
  struct Row {
    std::string name;
    uint64_t lastMinute = 0;
    uint64_t total = 0;
  };
  std::vector<Row> rows;
  uint64_t minute_sum = 0, total_sum = 0;
  // The totals decide which names appear; one without a start in the last minute gets 0 there and
  // keeps its row.
  for (const auto& [name, total] : counts.total) {
    auto it = counts.last_minute.find(name);
    Row row{.name = name, .lastMinute = it == counts.last_minute.end() ? 0 : it->second, .total = total};
    minute_sum += row.lastMinute;
    total_sum += row.total;
    rows.push_back(std::move(row));
  }
  // Names break ties, so equal counts give the same order on each call: "git status" 3, "ps" 3,
  // "lsof" 0.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.lastMinute != b.lastMinute ? a.lastMinute > b.lastMinute : a.name < b.name;
  });
  base::Json by = base::Json::array();
  for (const auto& row : rows) {
    base::Json o = base::Json::object();
    o["name"] = row.name;
    o["lastMinute"] = row.lastMinute;
    o["total"] = row.total;
    by.push_back(std::move(o));
  }
  base::Json out = base::Json::object();
  out["lastMinute"] = minute_sum;
  out["total"] = total_sum;
  out["byCommand"] = std::move(by);
  return out;
}

void handleStats(net::ResponseWriter& w, net::Request& r, const Sources& src) {
  std::vector<terminal::LiveInfo> live = src.Live ? src.Live() : std::vector<terminal::LiveInfo>{};
  int64_t rss = 0;
  double cpu = 0;
  base::Json sessions = base::Json::array();
  // The sums are taken from the same snapshot as the rows, so the total matches the sessions
  // listed beside it.
  for (const auto& info : live) {
    rss += info.RSSKb;
    cpu += info.CPU;
    sessions.push_back(terminal::ToJSON(info));
  }
  base::Json total = base::Json::object();
  total["rssKb"] = rss;
  total["cpu"] = cpu;
  const stats::Machine machine = src.Machine ? src.Machine(r.Context()) : stats::MachineInfo(r.Context());
  spawns::Counter& counter = src.Spawns ? *src.Spawns : spawns::Default();
  base::Json out = base::Json::object();
  out["machine"] = stats::ToJSON(machine);
  out["sessions"] = std::move(sessions);
  out["total"] = std::move(total);
  out["spawns"] = SpawnReport(counter.Snapshot());
  (void)runnerkit::WriteJSON(w, 200, out);
}

void handleStatsHistory(net::ResponseWriter& w, net::Request& r, const Sources& src) {
  // Comes before the query is read, so without a history even a bad `minutes` gets 503.
  if (!src.History) {
    (void)runnerkit::WriteErr(w, 503, "history_off", "this runner does not keep a load history");
    return;
  }
  int64_t minutes = kDayMinutes;
  if (const std::string q = r.Query("minutes"); !q.empty()) {
    auto v = base::ParseInt(q, 10, 64);
    if (!v || *v <= 0) {
      (void)runnerkit::WriteErr(w, 400, "bad_minutes", "minutes must be a positive whole number");
      return;
    }
    // Asking for 5000 gives 1440. The cap also keeps a huge count out of the time arithmetic
    // below.
    minutes = std::min(*v, kDayMinutes);
  }
  // One reading of the clock serves both the start of the span and the reported `now`, so the two
  // agree.
  const base::Time now = (src.Now ? src.Now() : base::Time::Now()).UTC();
  base::Json samples = base::Json::array();
  for (const auto& s : src.History->Since(now.Add(-std::chrono::minutes(minutes)))) samples.push_back(stats::ToJSON(s));
  base::Json out = base::Json::object();
  out["stepSeconds"] = 60;
  out["minutes"] = minutes;
  out["now"] = base::FormatRFC3339Nano(now);
  out["volume"] = std::string(stats::kDataVolume);
  out["samples"] = std::move(samples);
  (void)runnerkit::WriteJSON(w, 200, out);
}

}  // namespace qvl::termstats
