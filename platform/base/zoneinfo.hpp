// Time zones from the system's zone database (TZif files).
//
// A `Zone` is a loaded zone: its transitions, the offsets between them and
// the rule for the years after the last transition (the file's POSIX TZ
// footer). It converts an instant to the civil time on the wall in that
// zone, and a civil time back to an instant. Copies are cheap and share the
// loaded data; every method is safe to call from any thread.
//
//   auto berlin = qvl::base::Zone::Load("Europe/Berlin");
//   if (!berlin) return qvl::Fail(berlin.error());      // unknown time zone ...
//   qvl::base::Time wall = berlin->In(qvl::base::Time::Now());
//   int hour = wall.Civil().hour;                        // the hour in Berlin
//   qvl::base::Time t = berlin->FromCivil({.year = 2026, .month = 3, .day = 10, .hour = 2});
//
// "Local" (or "") is the machine's zone: the file that `TZ` names (":" and
// an absolute path or a zone name; an empty `TZ` is UTC), else
// /etc/localtime, else UTC. "UTC" is UTC without reading any file. Zone
// names are looked up under $ZONEINFO when set, else /usr/share/zoneinfo,
// without leaving that folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::base {

// The largest TZif file the reader accepts (the biggest in the database
// are a few kilobytes).
inline constexpr size_t kMaxTZifBytes = size_t{256} << 10;

// The offset in force in a zone at one instant.
struct ZoneOffset {
  // Seconds east of UTC.
  int seconds = 0;
  // The abbreviation shown for it ("CET", "EDT", "+03").
  std::string abbrev{};
  // Whether it is daylight saving time.
  bool dst = false;
};

class Zone {
 public:
  // UTC.
  Zone();

  // The zone of that name: "UTC", "Local" or "" (the machine's zone), else
  // a name of the zone database such as "Europe/Berlin". An unknown or
  // malformed name, or a file that is no valid TZif file, is an error
  // ("unknown time zone Mars/Base").
  [[nodiscard]] static Result<Zone> Load(std::string_view name);
  // The machine's zone, named "Local"; UTC when it cannot be read.
  [[nodiscard]] static Zone Local();
  // A zone read from the bytes of a TZif file (versions 1 to 4) and given
  // the name `name`. Everything that is not a well-formed file is an error.
  [[nodiscard]] static Result<Zone> FromTZif(std::string name, std::string_view data);
  // A zone from a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3", "EST5").
  [[nodiscard]] static Result<Zone> FromPosixRule(std::string name, std::string_view rule);

  // The zone's name as it was loaded ("Local" for the machine's zone).
  [[nodiscard]] const std::string& Name() const;
  // The offset in force at instant `t`.
  [[nodiscard]] ZoneOffset Lookup(Time t) const;
  // The same instant shown in this zone's offset at that instant, so
  // that Civil() of the result reads the wall clock of the zone.
  [[nodiscard]] Time In(Time t) const;
  // The wall-clock reading of `t` in this zone.
  [[nodiscard]] CivilTime Civil(Time t) const { return In(t).Civil(); }
  // The instant whose wall-clock reading in this zone is `c` (weekday and
  // yearday ignored, fields out of range normalised), shown in this zone.
  // A reading that a change of offset skips is taken in the offset before
  // the change (02:30 on the spring night in Berlin is 01:30Z, shown as
  // 03:30); one that it repeats is taken in the offset after it.
  [[nodiscard]] Time FromCivil(const CivilTime& c) const;

  struct Data;

 private:
  explicit Zone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// The instant whose wall-clock reading is `c` "in the zone of `now`": the
// machine's zone when `now` is shown in its offset (so a reading across a
// change of offset is taken in the offset it falls in), else the fixed
// offset `now` is shown in. Shown as the zone shows it.
[[nodiscard]] Time FromCivilInZoneOf(const CivilTime& c, Time now);

}  // namespace qvl::base
