/*
 * Turns clock texts and instants into minutes of the day in a zone, and from those decides whether
 * it is night, which night it is and what life state applies. The window comes from defaults
 * overlaid with a small JSON file and is passed around as plain text, so a bad value surfaces only
 * when it is parsed. Nothing is cached: the file is read and the zone resolved again on each call.
 */
#include "runner/internal/night/nightshift/clock.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/zoneinfo.hpp"

namespace qvl::nightshift {

namespace {

using namespace std::chrono_literals;

Result<base::Zone> zoneOf(std::string_view name) {
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Zone::Local();
  return base::Zone::Load(trimmed);
}

// Rejects signs and spaces that std::stoi would accept, as well as the empty string.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

Result<int> ParseClock(std::string_view text) {
  auto bad = [&] { return Failf("qor-life: bad clock {}, want HH:MM", base::Quote(text)); };
  const std::string t = base::TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string::npos) return bad();
  // Both views point into the trimmed copy, which must outlive them.
  std::string_view h(t.data(), colon);
  std::string_view m(t.data() + colon + 1, t.size() - colon - 1);
  // One or two hour digits but exactly two for minutes: "7:05" gives 425, "7:5" fails. The length
  // limits also keep std::stoi from overflowing.
  if (h.empty() || h.size() > 2 || m.size() != 2 || !digits(h) || !digits(m)) return bad();
  int hours = std::stoi(std::string(h));
  int minutes = std::stoi(std::string(m));
  if (hours > 23 || minutes > 59) return bad();
  return hours * 60 + minutes;
}

Result<int> MinutesOfDay(base::Time t, std::string_view zone) {
  auto z = zoneOf(zone);
  if (!z) return Fail(z.error());
  base::CivilTime c = z->Civil(t);
  return c.hour * 60 + c.minute;
}

Result<bool> InNightWindow(base::Time t, std::string_view start, std::string_view end, std::string_view zone) {
  auto s = ParseClock(start);
  if (!s) return Fail(s.error());
  auto e = ParseClock(end);
  if (!e) return Fail(e.error());
  auto m = MinutesOfDay(t, zone);
  if (!m) return Fail(m.error());
  // Must come before the wrapping case, which would otherwise hold for every minute of the day.
  if (*s == *e) return false;
  if (*s < *e) return *s <= *m && *m < *e;
  // The window wraps midnight: for 23:00 to 07:00, minute 1380 and minute 419 are inside, 420 is
  // not.
  return *m >= *s || *m < *e;
}

std::string NightDate(base::Time t, std::string_view start, std::string_view end, std::string_view zone) {
  auto z = zoneOf(zone);
  base::Zone zone_used = z ? *z : base::Zone::Local();
  base::CivilTime c = zone_used.Civil(t);
  auto s = ParseClock(start);
  auto e = ParseClock(end);
  // Only a wrapping window moves the date back. On the first of a month the day becomes 0, which
  // FromCivil carries into the month before. An unreadable clock text leaves the calendar date.
  if (s && e && *e < *s && c.hour * 60 + c.minute < *e) {
    // The small hours belong to the night that began the evening before.
    c = base::Time::FromCivil({.year = c.year, .month = c.month, .day = c.day - 1}).Civil();
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

Result<LifeReading> Life(base::Time now, base::Time last_touch, std::string_view start, std::string_view end,
                         std::optional<base::Time> manual_sleep_at, std::string_view zone) {
  auto in = InNightWindow(now, start, end, zone);
  if (!in) return Fail(in.error());
  const base::Duration idle = now.Sub(last_touch);
  // Checked before the window, so a sleep order works by day too; any later touch cancels it.
  if (manual_sleep_at && manual_sleep_at->After(last_touch)) return LifeReading{"asleep", "told to sleep", *in};
  if (!*in) return LifeReading{"awake", "daytime", false};
  // The longer limit is tested first, since 30 minutes idle also passes the 10-minute test.
  if (idle >= 30min) return LifeReading{"asleep", "night and idle 30m", true};
  if (idle >= 10min) return LifeReading{"awake", "night but active", true};
  return LifeReading{"drowsy", "touched at night", true};
}

std::string NightConfigPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::Join(*home, ".quorvel", "night.json");
}

std::optional<WindowSettings> ReadNightConfig() {
  const std::string path = NightConfigPath();
  if (path.empty()) return std::nullopt;
  // A person's small file: anything larger, unreadable or not JSON is no
  // override.
  auto data = base::ReadFileLimit(path, 64 * 1024);
  if (!data) return std::nullopt;
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  WindowSettings w;
  for (auto [key, out] : {std::pair{"start", &w.start}, std::pair{"end", &w.end}, std::pair{"tz", &w.zone}}) {
    const base::Json* v = doc->find(key);
    if (v == nullptr || v->is_null()) continue;
    // One value of the wrong type discards the whole file, including members already read.
    if (!v->is_string()) return std::nullopt;
    *out = v->as_string();
  }
  return w;
}

WindowSettings WindowFromSettings() {
  WindowSettings w{"23:00", "07:00", "Local"};
  if (auto file = ReadNightConfig()) {
    // Start and end are taken only as a pair, so half a window never mixes with a default; the
    // zone stands on its own.
    if (!file->start.empty() && !file->end.empty()) {
      w.start = file->start;
      w.end = file->end;
    }
    if (!file->zone.empty()) w.zone = file->zone;
  }
  return w;
}

}  // namespace qvl::nightshift
