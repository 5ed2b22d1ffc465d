// The free-space watch: one statistics call per volume, a sample in the
// history every look, and an alert only when it is news.
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/sizes.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

using base::HumanSize;

constexpr size_t kMaxHistoryLine = size_t{1} << 20;
// Rate divides a raw Duration count by this, which relies on Duration counting nanoseconds.
constexpr double kDayNs = 24.0 * 3600 * 1e9;

// One line of the history. Samples and alerts share the file and the same fields; the kind tells
// them apart, and the readers below filter on it.
struct Record {
  std::string kind{};
  base::Time at{};
  std::string volume{};
  int64_t free = 0;
  int64_t total = 0;
};

// Zero sizes are left out, and Decode reads a missing number as zero, so a full volume survives
// the round trip.
std::string Encode(const Record& r) {
  base::Json::Object o;
  o.emplace_back("kind", r.kind);
  o.emplace_back("at", base::FormatRFC3339Nano(r.at.UTC()));
  o.emplace_back("volume", r.volume);
  if (r.free != 0) o.emplace_back("free", r.free);
  if (r.total != 0) o.emplace_back("total", r.total);
  return base::Marshal(base::Json(std::move(o)));
}

// Gives nothing for a line that is not an object, lacks one of the three strings or has a bad
// time. History then skips it, so one damaged line does not cost the rest.
std::optional<Record> Decode(std::string_view line) {
  auto doc = base::Unmarshal(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::Json& kind = (*doc)["kind"];
  const base::Json& at = (*doc)["at"];
  const base::Json& volume = (*doc)["volume"];
  if (!kind.is_string() || !at.is_string() || !volume.is_string()) return std::nullopt;
  auto when = base::ParseRFC3339(at.as_string());
  if (!when) return std::nullopt;
  Record r{.kind = kind.as_string(), .at = *when, .volume = volume.as_string(), .free = 0, .total = 0};
  if (const base::Json& f = (*doc)["free"]; f.is_number()) r.free = f.as_int();
  if (const base::Json& t = (*doc)["total"]; t.is_number()) r.total = t.as_int();
  return r;
}

Result<std::vector<Record>> History(const std::string& path) {
  std::vector<Record> records;
  if (path.empty()) return records;
  auto read = eachLine(path, kMaxHistoryLine, [&](std::string_view line) {
    if (auto r = Decode(line)) records.push_back(std::move(*r));
  });
  if (!read) {
    // No file yet is the normal state before the first look and means an empty history; any other
    // read error is passed on.
    if (Is(read.error(), ErrNotExist)) return records;
    return Fail(Wrap(read.error(), "reclaim: space history"));
  }
  return records;
}

// Lines go out one at a time, so a failure partway leaves the earlier ones in the file. The folder
// and the file are created for their owner only.
Result<> Append(const std::string& path, const std::vector<Record>& records) {
  if (records.empty() || path.empty()) return Ok();
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return Fail(Wrap(r.error(), "reclaim: space history"));
  for (const auto& rec : records) {
    if (auto r = base::AppendLine(path, Encode(rec), 0600); !r) return Fail(Wrap(r.error(), "reclaim: space history"));
  }
  return Ok();
}

// A whole number of a positive double, saturating where int64 ends (a fall
// seen over a few microseconds, a rate near zero).
int64_t Whole(double v) {
  // Written as a negated "less than" so that NaN lands here too. The limit lies a little below the
  // top of int64, which keeps the cast in range.
  if (!(v < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

// Bytes per day, from the oldest sample of the window; zero when free space
// did not shrink since, and zero while that sample is younger than
// kMinRateSpan: a fall seen over seconds or minutes (one build, one
// download) is not a pace, and multiplied out to a day it would alarm for
// nothing.
int64_t Rate(const std::string& volume, int64_t free, base::Time now, base::Duration window,
             const std::vector<Record>& history) {
  const Record* oldest = nullptr;
  const base::Time from = now.Add(-window);
  for (const auto& r : history) {
    // A sample exactly at the start of the window still counts.
    if (r.kind != "sample" || r.volume != volume || r.at.Before(from)) continue;
    if (oldest == nullptr || r.at.Before(oldest->at)) oldest = &r;
  }
  if (oldest == nullptr) return 0;
  const base::Duration since = now.Sub(oldest->at);
  if (since < kMinRateSpan || oldest->free <= free) return 0;
  // A fall of 30 GB over 3 days comes out as 10 GB a day.
  const double days = double(since.count()) / kDayNs;
  return Whole(double(oldest->free - free) / days);
}

// The result points into the given history, or is null without an earlier alert; it holds only
// while that vector lives unchanged.
const Record* LastAlert(const std::string& volume, const std::vector<Record>& history) {
  const Record* last = nullptr;
  for (const auto& r : history) {
    if (r.kind != "alert" || r.volume != volume) continue;
    if (last == nullptr || r.at.After(last->at)) last = &r;
  }
  return last;
}

}  // namespace

std::string dataVolume() {
#ifdef __APPLE__
  // On macOS the root is the read-only system volume; user files fill this one.
  return "/System/Volumes/Data";
#else
  return "/";
#endif
}

Result<Space> volumeSpace(const std::string& path) {
  struct statvfs st{};
  int rc;
  // A signal can interrupt the call, which is no failure of the volume, so it is tried again.
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Wrapf(ErrnoError("statvfs", path, errno), "reclaim: cannot measure {}", base::Quote(path)));
  // Both counts are in units of f_frsize. f_bavail leaves out the blocks reserved for root, so
  // free is what ordinary users can still write.
  return Space{.free = int64_t(st.f_frsize) * int64_t(st.f_bavail), .total = int64_t(st.f_frsize) * int64_t(st.f_blocks)};
}

base::Json ToJson(const Alert& a) {
  base::Json::Object o;
  o.emplace_back("volume", a.volume);
  o.emplace_back("at", base::FormatRFC3339Nano(a.at.UTC()));
  o.emplace_back("free", a.free);
  o.emplace_back("total", a.total);
  o.emplace_back("reclaimable", a.reclaimable);
  o.emplace_back("days", a.days);
  o.emplace_back("reason", a.reason);
  o.emplace_back("command", a.command);
  return base::Json(std::move(o));
}

std::string Alert::Message() const {
  std::string text = fmt::format("{} left on {}", HumanSize(free), volume);
  // Zero days means that no pace is known, and the clause is left out. Counting in hours keeps
  // short times exact: 1.5 days reads "36h".
  if (days > 0) {
    const auto hours = std::chrono::hours(std::min<int64_t>(Whole(days * 24), int64_t{1} << 40));
    text += fmt::format(", about {} at the current rate", roundDays(hours));
  }
  if (reclaimable <= 0) return fmt::format("{}. Nothing is known to be reclaimable yet: {}", text, command);
  return fmt::format("{}. {} can be given back: {}", text, HumanSize(reclaimable), command);
}

// Takes one look at each volume: reads the history, measures, decides whether to alert, and
// appends the new lines at the end. Settings left at zero get their defaults: a window of 14 days,
// a runway of 7 days, a floor of 10% and a day between repeats.
Look Watch::Tick(int64_t reclaimable) const {
  Look look;
  const base::Time at = now ? now() : base::Time::Now().UTC();
  const base::Duration window = Window == base::Duration::zero() ? base::Duration(std::chrono::days(14)) : Window;
  const base::Duration runway = Runway == base::Duration::zero() ? base::Duration(std::chrono::days(7)) : Runway;
  const double floor = FreeFloor == 0 ? 0.1 : FreeFloor;
  const base::Duration repeat = Repeat == base::Duration::zero() ? base::Duration(std::chrono::days(1)) : Repeat;

  auto history = History(HistoryPath);
  // Without the history neither pace nor earlier alerts are known, so the look ends before it
  // measures or writes anything.
  if (!history) {
    look.error = history.error();
    return look;
  }
  // Kept apart from the history, so this look's own samples and alerts do not influence its
  // decisions.
  std::vector<Record> fresh;
  for (const auto& volume : Volumes) {
    auto space = statfs ? statfs(volume) : volumeSpace(volume);
    // A volume that cannot be measured is passed over, and the others still get their look.
    if (!space) continue;
    fresh.push_back(Record{.kind = "sample", .at = at, .volume = volume, .free = space->free, .total = space->total});

    const int64_t rate = Rate(volume, space->free, at, window, *history);
    double days = 0;
    if (rate > 0) days = double(space->free) / double(rate);
    std::string reason;
    // The pace is judged before the floor. At 10 GB a day, 60 GB lasts 6 days and alerts under the
    // default runway; 70 GB lasts exactly 7 and does not.
    if (days > 0 && std::chrono::hours(std::min<int64_t>(Whole(days * 24), int64_t{1} << 40)) < runway) {
      reason = fmt::format("spending about {} a day", HumanSize(rate));
    } else if (space->total >= 1 && double(space->free) / double(space->total) < floor) {
      // Reached only when the pace gave no reason, for example with 8 GB free of 100 at the
      // default floor.
      reason = fmt::format("under {}% of the volume is free", int(floor * 100));
    }
    if (reason.empty()) continue;
    // A first alert goes out at once; a later one has to pass one of the two tests below.
    if (const Record* last = LastAlert(volume, *history)) {
      const bool waited = at.Sub(last->at) >= repeat;
      // Being a quarter lower than at the last alert is news in itself: from 40 GB, 30 GB alerts
      // again within the day, but 31 GB waits. If nothing was free back then, only the waiting
      // time counts.
      const bool fell = last->free > 0 && double(last->free - space->free) / double(last->free) >= 0.25;
      if (!waited && !fell) continue;
    }
    look.alerts.push_back(Alert{.volume = volume,
                                .at = at,
                                .free = space->free,
                                .total = space->total,
                                .reclaimable = reclaimable,
                                .days = days,
                                .reason = reason,
                                .command = "qvl disk clean"});
    // LastAlert finds this record at the next look; without it the same alert would repeat every
    // time.
    fresh.push_back(Record{.kind = "alert", .at = at, .volume = volume, .free = space->free, .total = space->total});
  }
  // A failed write is reported, but the alerts already found stay in the result.
  if (auto r = Append(HistoryPath, fresh); !r) look.error = r.error();
  return look;
}

// Keeps the history next to the receipts file and watches the data volume only; it fails if the
// receipts path cannot be determined.
Result<Watch> LocalWatch() {
  auto receipts = defaultReceiptPath();
  if (!receipts) return Fail(receipts.error());
  Watch w;
  w.HistoryPath = base::Join(base::Dir(*receipts), "space.jsonl");
  w.Volumes = {dataVolume()};
  return w;
}

}  // namespace qvl::reclaim
