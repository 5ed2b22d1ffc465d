/*
 * Turns route hits into daily counts and sends them on from a background loop. Request threads add
 * to sharded in-memory days through Hit; Snapshot sums the shards again, and Cycle works from such
 * copies, so no shard lock is held during a network call. On each round Loop asks for the control
 * plane and the consent, then hands both to Cycle, which sends finished days through Rows and Send
 * and writes what the tally still holds with Store. Days are keyed by UTC date text, and that key
 * alone decides whether a day counts as finished.
 */
#include "runner/internal/server/usage/usage.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "platform/controlplane/controlplane.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::usage {
namespace {

using base::Json;

constexpr std::string_view kFile = "routes.json";
constexpr base::Duration kDefaultEvery = std::chrono::minutes(10);
// With at most 40 rows a day there are at most 39 gaps, so one day spends up to 58.5 seconds
// waiting between its events.
constexpr base::Duration kLoopGap = std::chrono::milliseconds(1500);

bool isGroupChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
}

}  // namespace

// The empty check comes first because name[0] and begin() + 1 both need at least one character.
bool ValidGroup(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  char c0 = name[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= '0' && c0 <= '9'))) return false;
  return std::all_of(name.begin() + 1, name.end(), isGroupChar);
}

// Strips a method, then a host, and keeps at most two literal parts. "GET
// example.com/files/{path...}" becomes "example.com/files/{path...}", then "/files/{path...}", and
// ends as "files".
std::string GroupOf(std::string_view pattern) {
  std::string p = base::TrimSpace(pattern);
  if (size_t sp = p.find(' '); sp != std::string::npos) p = base::TrimSpace(std::string_view(p).substr(sp + 1));
  size_t slash = p.find('/');
  // Text before the first slash is a host and is dropped. A pattern with no slash at all is left
  // whole and treated as one part.
  if (slash != std::string::npos && slash != 0) p.erase(0, slash);
  std::vector<std::string> kept;
  for (const auto& part : base::Split(p, "/")) {
    // Leading and doubled slashes give empty parts, which must not use up one of the two places:
    // "//a//b/c" still yields "a.b".
    if (part.empty() || part.starts_with("{")) continue;
    kept.push_back(base::ToLower(part));
    if (kept.size() == 2) break;
  }
  if (kept.empty()) return "";
  std::string g = base::Join(kept, ".");
  // The joined name is checked as a whole, so one bad character drops the pattern instead of
  // shortening it: "~home.x" gives "".
  return ValidGroup(g) ? g : "";
}

// The fixed-width, year-first form makes the text order of the map keys the date order, which
// Cycle relies on to send the oldest day first.
std::string DayOf(base::Time t) { return base::Format(t.UTC(), "2006-01-02"); }

// ---- Tally ----

Tally::Tally(Clock clock) : clock_(std::move(clock)) {}

base::Time Tally::Now() const { return clock_ ? clock_() : base::Time::Now(); }

// Threads take shard numbers in turn, so the 17th thread shares shard 0 with the first. Sharing
// costs only some waiting, since Hit takes the shard's lock in either case. The number belongs to
// the thread and is the same for every Tally it touches.
Tally::Shard& Tally::Mine() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void Tally::Hit(std::string_view pattern) {
  // The guard counts every request, so what a count needs is kept per
  // thread: the group of each pattern seen (patterns are the routes', a
  // bounded set) and the name of the current day, made again only when the
  // day changes.
  struct Seen {
    std::map<std::string, std::string, std::less<>> groups;
    int64_t day_number = INT64_MIN;
    std::string day;
  };
  // One cache serves all tallies on this thread. That is sound because it holds only values that
  // follow from a pattern or a day number, never counts.
  thread_local Seen seen;
  auto known = seen.groups.find(pattern);
  if (known == seen.groups.end()) {
    // Bounds the memory if patterns turn out not to be few. Clearing loses no counts; groups are
    // simply worked out again.
    if (seen.groups.size() >= 4096) seen.groups.clear();
    known = seen.groups.emplace(std::string(pattern), GroupOf(pattern)).first;
  }
  const std::string& group = known->second;
  // Patterns without a group are cached too, as "", and leave here before the clock is read or a
  // lock taken.
  if (group.empty()) return;
  int64_t unix_seconds = 0;
  if (clock_) {
    unix_seconds = clock_().Unix();
  } else {
    // The UTC day needs no local zone, which base::Time::Now would look up.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    unix_seconds = ts.tv_sec;
  }
  // Rounds down for times before 1970 as well: -1 gives (-1 - 86399) / 86400 = -1, where plain
  // division would give 0 and put the second in the wrong day.
  const int64_t day_number = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  if (day_number != seen.day_number) {
    seen.day = DayOf(base::Time::FromUnix(day_number * 86400));
    seen.day_number = day_number;
  }
  Shard& shard = Mine();
  std::lock_guard lock(shard.mu);
  auto day = shard.days.find(seen.day);
  if (day == shard.days.end()) day = shard.days.emplace(seen.day, DayCounts{}).first;
  auto count = day->second.find(group);
  if (count == day->second.end()) {
    day->second.emplace(group, 1);
  } else {
    ++count->second;
  }
}

// Locks one shard after another, so the copy is not a single instant: a hit that lands in a shard
// already read shows up only in the next snapshot.
Days Tally::Snapshot() const {
  Days out;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [day, counts] : shard.days) {
      DayCounts& into = out[day];
      for (const auto& [group, n] : counts) into[group] += n;
    }
  }
  return out;
}

// A day may be spread over several shards, so each one is searched. Counts added since the
// caller's last snapshot go as well, which is why Cycle keeps today out of this call.
void Tally::forget(std::string_view day) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.days.find(day); it != shard.days.end()) shard.days.erase(it);
  }
}

void Tally::merge(const Days& days) {
  // Any shard would do, since Snapshot adds them all up; the lock is still needed because request
  // threads count in shard 0 too.
  Shard& shard = shards_[0];
  std::lock_guard lock(shard.mu);
  for (const auto& [day, counts] : days) {
    for (const auto& [group, n] : counts) {
      if (n <= 0 || !ValidGroup(group)) continue;
      shard.days[day][group] += n;
    }
  }
}

// ---- rows, consent, zones ----

std::vector<Row> Rows(const DayCounts& day) {
  std::vector<Row> rows;
  for (const auto& [group, n] : day) {
    if (n > 0 && ValidGroup(group)) rows.push_back({group, n});
  }
  // Sorting comes before the cut so that the smallest counts are the ones dropped. Names are
  // unique within a day, so the tie rule makes the order fully fixed.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Group < b.Group;
  });
  if (rows.size() > kMaxRows) rows.resize(kMaxRows);
  return rows;
}

bool Allowed(std::string_view home) {
  auto data = base::ReadFileLimit(base::Join(homedir::Root(home), "diagnostics.json"), 1 << 20);
  if (!data) return false;
  auto j = base::Unmarshal(*data);
  if (!j || !j->is_object()) return false;
  auto it = j->find("analytics");
  // Only a JSON boolean counts; the text "yes" or the number 1 is a no.
  return it != nullptr && it->is_bool() && it->as_bool();
}

// Every verdict other than kAllow keeps the metrics in.
bool ZoneAllows() { return egress::Judge(egress::kMetrics, zones::Strictest(), zones::Mode()) == egress::kAllow; }

// ---- sending ----

std::string EventBody(const Row& row, std::string_view version) {
  Json props = Json::object();
  props["area"] = "route";
  props["count"] = row.Count;
  props["feature"] = row.Group;
  Json ev = Json::object();
  ev["name"] = "feature_use";
  ev["platform"] = "runner";
  ev["props"] = std::move(props);
  if (!version.empty()) ev["version"] = std::string(version);
  return base::Marshal(base::SortKeys(std::move(ev)));
}

// Stops at the first row that fails, so count is the number of leading rows that were delivered: a
// refusal of the third row returns 2 and the error.
Sent Send(const Context& ctx, std::string_view url, std::string_view bearer, std::string_view version,
          const net::Client* client, base::Duration gap, const std::vector<Row>& rows) {
  Sent out;
  const controlplane::Client door(url, std::string(bearer), client);
  if (!door.Ready()) return out;
  if (!ZoneAllows()) return out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && gap > base::Duration::zero()) {
      if (ctx.WaitFor(gap)) {
        out.err = ctx.Err().value_or(Error(ErrCanceled));
        return out;
      }
    }
    if (auto sent = door.Deliver(ctx, "/api/e", EventBody(rows[i], version), "usage"); !sent) {
      out.err = sent.error();
      return out;
    }
    ++out.count;
  }
  return out;
}

// ---- the store ----

std::string Store::Path() const { return base::Join(Dir, kFile); }

std::optional<Days> Store::Load() const {
  auto data = base::ReadFileLimit(Path(), 8 << 20);
  if (!data) return std::nullopt;
  auto j = base::Unmarshal(*data);
  // A file that is not an object yields nothing, whereas a bad day or count inside a good one is
  // skipped by itself and the rest is kept.
  if (!j || !j->is_object()) return std::nullopt;
  Days days;
  for (const auto& [day, counts] : j->items()) {
    if (!counts.is_object()) continue;
    for (const auto& [group, n] : counts.items()) {
      if (!n.is_integer() || !ValidGroup(group)) continue;
      int64_t v = n.as_int();
      if (v > 0) days[day][group] += v;
    }
  }
  return days;
}

Result<> Store::Save(const Days& days) const {
  // True for no days at all and also for days that hold no groups, so neither leaves a file
  // behind.
  bool empty = std::all_of(days.begin(), days.end(), [](const auto& d) { return d.second.empty(); });
  if (empty) {
    auto rm = base::Remove(Path());
    if (!rm && !Is(rm.error(), ErrNotExist)) return rm;
    return Ok();
  }
  Json j = Json::object();
  for (const auto& [day, counts] : days) {
    if (counts.empty()) continue;
    Json c = Json::object();
    for (const auto& [group, n] : counts) c[group] = n;
    j[day] = std::move(c);
  }
  if (auto made = base::MkdirAll(Dir, 0700); !made) return made;
  return base::WriteFileAtomic(Path(), base::Marshal(base::SortKeys(std::move(j))), 0600);
}

// ---- one cycle, the loop ----

Sent Cycle(const Context& ctx, Tally& tally, const std::string& dir, bool consent, std::string_view url,
           std::string_view bearer, std::string_view version, const net::Client* client, base::Duration gap) {
  // Read once, so the whole cycle compares against the same date.
  const std::string today = DayOf(tally.Now());
  Store store{dir};
  Sent out;
  if (!consent) {
    for (const auto& [day, counts] : tally.Snapshot()) {
      if (day != today) tally.forget(day);
    }
    auto rm = base::Remove(store.Path());
    if (!rm && !Is(rm.error(), ErrNotExist)) out.err = rm.error();
    return out;
  }
  if (auto stored = store.Load(); stored && !stored->empty()) {
    tally.merge(*stored);
    auto rm = base::Remove(store.Path());
    if (!rm && !Is(rm.error(), ErrNotExist)) {
      out.err = rm.error();
      return out;
    }
  }
  for (const auto& [day, counts] : tally.Snapshot()) {
    // Without a token a finished day stays in the tally and reaches the file through the Save
    // below.
    if (day == today || bearer.empty()) continue;
    Sent s = Send(ctx, url, bearer, version, client, gap, Rows(counts));
    out.count += s.count;
    // An error ends the sending; this day and the later ones stay in the tally.
    if (s.err) {
      out.err = s.err;
      break;
    }
    tally.forget(day);
  }
  // Runs after a failed send too. The send's error is the one reported when both fail.
  auto saved = store.Save(tally.Snapshot());
  if (!out.err && !saved) out.err = saved.error();
  return out;
}

std::pair<std::string, std::string> ResolveControlPlane() {
  auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credential"));
  // A failed lookup becomes an empty bearer, which Cycle takes as "do not send yet".
  return {qvlauth::ControlURL(), cred ? cred->Bearer : std::string()};
}

Result<> Loop(const Context& ctx, Tally& tally, const std::string& dir, const std::string& home,
              const Options& options) {
  const base::Duration every = options.Every > base::Duration::zero() ? options.Every : kDefaultEvery;
  const auto say = [&](const std::string& line) {
    if (options.Logf) options.Logf(line);
  };
  for (;;) {
    if (ctx.WaitFor(every)) return Ok();
    std::pair<std::string, std::string> where;
    // Asked anew each round, like the consent below, so a sign-in or a withdrawn consent takes
    // effect without a restart.
    if (options.Resolve) where = options.Resolve();
    bool consent = Allowed(home);
    Sent s = Cycle(ctx, tally, dir, consent, where.first, where.second, options.Version, nullptr, kLoopGap);
    // A failed cycle is only reported; the loop goes on and tries again after the next period.
    if (s.err) {
      say(fmt::format("usage: {} route row(s) sent, the rest wait: {}", s.count, *s.err));
    } else if (s.count > 0) {
      say(fmt::format("usage: {} route row(s) sent", s.count));
    }
  }
}

std::shared_ptr<Tally> Start(const Context& ctx, Options options) {
  auto tally = std::make_shared<Tally>();
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return tally;
  std::string dir = homedir::Dir(*home, "usage");
  // The task holds its own share of the tally and copies of the paths, because it outlives this
  // call and may outlive the caller's pointer.
  safego::Go(ctx, "usage", [tally, dir, home = *home, options = std::move(options)](const Context& c) {
    return Loop(c, *tally, dir, home, options);
  });
  return tally;
}

}  // namespace qvl::usage
