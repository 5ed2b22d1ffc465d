// Instants, durations and their text forms.
//
// `Time` is an instant (seconds and nanoseconds since the Unix epoch) that
// also remembers the UTC offset it is shown in. Its zero value is
// 0001-01-01T00:00:00Z, so a record field that was never set reads as zero
// and `IsZero()` tells it apart. `Duration` is std::chrono::nanoseconds and
// prints the way the rest of the system prints durations ("1m30s", "150ms").
//
//   using namespace std::chrono_literals;
//   qvl::base::Time start = qvl::base::Time::Now();
//   ...
//   qvl::base::Duration took = qvl::base::Time::Now().Sub(start);
//   std::string line = qvl::base::FormatDuration(took);          // "1.5s"
//   std::string at = qvl::base::FormatRFC3339(start.UTC());      // "2026-12-16T21:04:20Z"
//   auto t = qvl::base::ParseRFC3339("2026-12-16T21:04:20.5+03:00");
//   auto d = qvl::base::ParseDuration("15m");                    // 900s
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

using Duration = std::chrono::nanoseconds;

// A calendar reading of a Time in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;       // 1..12
  int day = 1;         // 1..31
  int hour = 0;        // 0..23
  int minute = 0;      // 0..59
  int second = 0;      // 0..59
  int nanosecond = 0;  // 0..999999999
  int weekday = 1;     // 0 = Sunday .. 6 = Saturday
  int yearday = 1;     // 1..366
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current instant, shown in the machine's local offset (as a clock on
  // the wall reads it); call UTC() for the UTC form.
  [[nodiscard]] static Time Now();
  // The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch,
  // in UTC. `nsec` may be outside [0, 1e9); it is carried into seconds.
  [[nodiscard]] static Time FromUnix(int64_t sec, int64_t nsec = 0);
  // The instant `ms` milliseconds after the Unix epoch, in UTC.
  [[nodiscard]] static Time FromUnixMilli(int64_t ms);
  // The instant `ns` nanoseconds after the Unix epoch, in UTC.
  [[nodiscard]] static Time FromUnixNano(int64_t ns);
  // The instant of a system clock reading, in UTC.
  [[nodiscard]] static Time FromChrono(std::chrono::system_clock::time_point tp);
  // The instant with a calendar reading `c` in offset `offset_seconds`
  // (weekday and yearday of `c` are ignored; fields out of range are
  // normalised, as Go's time.Date does).
  [[nodiscard]] static Time FromCivil(const CivilTime& c, int offset_seconds = 0);

  // True for the zero time (whatever offset it is shown in).
  [[nodiscard]] bool IsZero() const;
  // Seconds since the Unix epoch.
  [[nodiscard]] int64_t Unix() const { return sec_; }
  // Milliseconds since the Unix epoch.
  [[nodiscard]] int64_t UnixMilli() const;
  // Nanoseconds since the Unix epoch (saturates outside ~1678..2262).
  [[nodiscard]] int64_t UnixNano() const;
  // The nanoseconds within the second, 0..999999999.
  [[nodiscard]] int Nanosecond() const { return nsec_; }
  // The system clock reading of this instant.
  [[nodiscard]] std::chrono::system_clock::time_point ToChrono() const;

  // The instant `d` later (earlier for a negative d); keeps the offset.
  [[nodiscard]] Time Add(Duration d) const;
  // The duration from `u` to this instant; saturates at the int64 limits.
  [[nodiscard]] Duration Sub(Time u) const;
  [[nodiscard]] bool Before(Time u) const { return *this < u; }
  [[nodiscard]] bool After(Time u) const { return u < *this; }
  // The same instant shown in UTC.
  [[nodiscard]] Time UTC() const { return In(0); }
  // The same instant shown in the machine's local offset at that instant.
  [[nodiscard]] Time Local() const;
  // The same instant shown in a fixed offset east of UTC.
  [[nodiscard]] Time In(int offset_seconds) const;
  // The offset this Time is shown in, seconds east of UTC.
  [[nodiscard]] int OffsetSeconds() const { return offset_; }
  // The calendar reading in this Time's own offset.
  [[nodiscard]] CivilTime Civil() const;

  // Comparisons are of instants: the offset a Time is shown in does not
  // matter (as Go's Time.Equal).
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" when the offset is zero,
// else "+hh:mm" / "-hh:mm".
[[nodiscard]] std::string FormatRFC3339(Time t);
// As FormatRFC3339 with the fraction of a second, trailing zeros trimmed
// ("2006-01-02T15:04:05.5Z"; no dot for a whole second).
[[nodiscard]] std::string FormatRFC3339Nano(Time t);
// As FormatRFC3339 with exactly three digits of milliseconds
// ("2006-01-02T15:04:05.000Z").
[[nodiscard]] std::string FormatRFC3339Milli(Time t);
// Parses an RFC 3339 time with any offset ("Z" or ±hh:mm) and any fraction
// of a second; the result keeps the offset. Errors read as Go's time.Parse:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view s);

// Go's Duration.String: "0s", "1.5s", "1m30s", "2h0m0s", "150ms", "1µs",
// "-5s".
[[nodiscard]] std::string FormatDuration(Duration d);
// Go's time.ParseDuration: a signed sequence of decimal numbers with
// optional fractions and units ns, us (or µs/μs), ms, s, m, h ("1h15m",
// "-1.5s", "300ms"); "0" alone is allowed. Errors: `time: invalid duration
// "x"`, `time: missing unit in duration "1"`, `time: unknown unit "x" in
// duration "1x"`.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// Formats `t` in its own offset with a Go layout string. Understood tokens:
// 2006 06 01 1 Jan January 02 2 _2 002 15 03 3 04 4 05 5 PM pm Mon Monday
// MST Z07:00 Z0700 Z07 -07:00 -0700 -07 and fractions .000 / .999999999
// (also with ','); other text is copied.
[[nodiscard]] std::string Format(Time t, std::string_view layout);
// Formats `t` shown in the machine's local offset with a Go layout string
// ("2006/01/02 15:04:05").
[[nodiscard]] std::string FormatLocal(Time t, std::string_view layout);

}  // namespace qvl::base
