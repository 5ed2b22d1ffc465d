/*
 * Represents an instant as Unix seconds plus nanoseconds with a display offset, and converts it to
 * and from calendar fields, layout-driven text and duration strings. The factories funnel into
 * FromUnix, which settles the nanosecond part into 0 to 999,999,999; Add keeps that range and the
 * readers rely on it. The offset never moves the instant: Civil adds it just before splitting out
 * calendar fields, and FromCivil subtracts it on the way back. Format works from Civil's output,
 * while ParseRFC3339 fills a CivilTime, checks its ranges and hands it to FromCivil. The two
 * duration functions stand apart from this and work on a bare nanosecond count.
 */
#include "platform/base/time.hpp"

#include <ctime>

#include <array>
#include <cstring>
#include <limits>

namespace qvl::base {
namespace {

// Products of seconds and a billion leave 64 bits once the seconds pass about 9.2 billion, so they
// are formed in 128 bits and then clamped by Saturate. The __extension__ marker keeps pedantic
// builds from warning about the non-standard type.
__extension__ using Int128 = __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero, which would round times before 1970 the wrong way. The
// quotient is lowered by one when there is a remainder and the signs differ: FloorDiv(-1, 1000) is
// -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result lies in 0 to b - 1 even when a is negative: FloorMod(-1, 1000) is
// 999.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Months run from March = 0 to February = 11, and (153 * mp + 2) / 5 gives the days before each
  // of them. For 1970-01-01, y is 1969, era 4, yoe 369, mp 10 and doy 306, so doe is 135080 and 4
  // * 146097 + 135080 - 719468 is 0.
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based year and 400-year eras of 146097 days.
// FloorDiv keeps doe within 0 to 146096 for dates before the epoch too.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far before dividing by 365. The last term covers the final
  // day of an era, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they move back to the
  // civil one.
  if (m <= 2) ++y;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table directly; ParseRFC3339 checks the
// month before it calls this.
int DaysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

constexpr std::array<const char*, 12> kLongMonth = {"January", "February", "March",     "April",   "May",      "June",
                                                    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kLongDay = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

// The width counts digits and not the sign, so -5 at width 4 becomes -0005. It is a minimum:
// longer numbers are written whole, and width 0 means no padding.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// Go's time package quotes values in its error messages this way: ASCII
// kept, every other byte as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Control bytes below the space are escaped as well, so a newline comes out as \x0a. Quotes
    // and backslashes get a backslash in the other branch, which keeps the quoted text
    // unambiguous.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The index must not exceed the length of s, or substr throws; Format calls this only while i is
// inside the layout.
bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// Takes the offset in seconds and writes whole minutes, so leftover seconds are dropped. An offset
// of -12600 gives zone -210 and prints as -03:30 with the colon, -0330 without it, and -03 when
// minutes are off. The sign is written first and then removed, so that both the division and the
// remainder work on a positive number.
void AppendZone(std::string& out, int offset, bool z, bool colon, bool minutes) {
  if (z && offset == 0) {
    out.push_back('Z');
    return;
  }
  int zone = offset / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (!minutes) return;
  if (colon) out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec).Local();
}

// Accepts any nanosecond count, negative or above a second, and carries the whole seconds into
// sec_: FromUnix(0, -1) becomes second -1 with 999,999,999 nanoseconds. The result has offset 0;
// callers that want another set it afterwards.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  t.offset_ = 0;
  return t;
}

// Flooring sends times before 1970 to the earlier second with a positive remainder: -1 ms becomes
// second -1 plus 999,000,000 ns.
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000); }

Time Time::FromUnixNano(int64_t ns) { return FromUnix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond)); }

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::FromCivil(const CivilTime& c, int offset_seconds) {
  // Normalise as Go's time.Date: month into year, then carry the clock
  // fields upwards; day overflow falls out of the day count.
  int64_t month0 = c.month - 1;
  int64_t year = c.year + FloorDiv(month0, 12);
  month0 = FloorMod(month0, 12);
  int64_t nsec = c.nanosecond;
  int64_t sec = c.second + FloorDiv(nsec, kNanosPerSecond);
  nsec = FloorMod(nsec, kNanosPerSecond);
  // Starts from the first of the month and adds the days, so day 0 is the last day of the previous
  // month and 30 February runs on into March. Callers that must reject such dates have to check
  // them first, as ParseRFC3339 does.
  int64_t days = DaysFromCivil(year, static_cast<int>(month0 + 1), 1) + (c.day - 1);
  int64_t unix = days * kSecondsPerDay + static_cast<int64_t>(c.hour) * 3600 + static_cast<int64_t>(c.minute) * 60 +
                 sec - offset_seconds;
  // The offset was already subtracted above, turning local clock time into UTC: 02:00 at +3600 is
  // stored as 01:00 UTC. Setting offset_ here only restores the local view.
  Time t = FromUnix(unix, nsec);
  t.offset_ = offset_seconds;
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

// As nsec_ is never negative, adding its whole milliseconds rounds toward the past on both sides
// of 1970: second -1 with 999,999,999 ns gives -1000 + 999 = -1. Results outside 64 bits stick at
// the nearest limit.
int64_t Time::UnixMilli() const { return Saturate(static_cast<Int128>(sec_) * 1000 + nsec_ / 1'000'000); }

int64_t Time::UnixNano() const { return Saturate(static_cast<Int128>(sec_) * kNanosPerSecond + nsec_); }

// Goes through UnixNano, so far-off instants are clamped to the 64-bit nanosecond range before the
// cast to the clock's own tick.
std::chrono::system_clock::time_point Time::ToChrono() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  Time t = *this;
  int64_t sec = n / kNanosPerSecond;
  // The remainder keeps the sign of n, so the sum lies strictly between minus one second and two
  // seconds, and a single carry or borrow is enough. Adding -1 ns at nsec_ 0 gives -1, which
  // becomes 999,999,999 with one second borrowed.
  int64_t nsec = static_cast<int64_t>(nsec_) + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  t.sec_ += sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

// Measures the distance between the instants alone, so the two offsets play no part. A gap too
// long for 64-bit nanoseconds, about 292 years, is clamped instead of wrapping.
Duration Time::Sub(Time u) const {
  Int128 d = static_cast<Int128>(sec_ - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(Saturate(d));
}

Time Time::Local() const {
  // The local offset changes only at a zone's transitions, which fall on
  // whole quarter hours of UTC; so the offset found for an instant holds
  // for the rest of its quarter hour, in the same zone. Each thread keeps
  // the last quarter it looked up, which spares the C library's zone
  // conversion (and its process-wide lock) on the many clock reads of a
  // busy server. The zone is the one tzset last settled (its name and
  // standard offset), so a change of zone is seen at once.
  struct Quarter {
    int64_t start = 1;  // no quarter yet: starts are multiples of 900
    const char* zone = nullptr;
    long standard = 0;
    int offset = 0;
  };
  thread_local Quarter last;
  constexpr int64_t kQuarter = 900;
  // Rounds down to a multiple of 900 for negative seconds too: -1 has remainder -1, adjusted to
  // 899, which gives start -900.
  const int64_t start = sec_ - ((sec_ % kQuarter) + kQuarter) % kQuarter;
  // The zone name is compared by pointer, not by its text. The standard offset is the second key,
  // so a change in either one forces a new lookup.
  if (start != last.start || tzname[0] != last.zone || timezone != last.standard) {
    time_t tt = static_cast<time_t>(sec_);
    struct tm tm {};
    int offset = 0;
    // If the conversion fails, the offset stays 0 and the time is shown as UTC; that result is
    // kept for the quarter like any other.
    if (localtime_r(&tt, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
    last = Quarter{start, tzname[0], timezone, offset};
  }
  return In(last.offset);
}

// Changes only how the time is displayed; the instant, and so Sub and the Unix readers, give the
// same answers as before.
Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

CivilTime Time::Civil() const {
  CivilTime c;
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = FloorMod(local, kSecondsPerDay);
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // Day 0, 1 January 1970, was a Thursday, which is index 4 when Sunday is 0. The floor keeps
  // earlier days in 0 to 6: day -1 gives 3, Wednesday.
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// Scans the layout once, left to right. In each case a recognised token writes its value, moves i
// past itself and uses continue to restart the outer loop, while break leads to the bottom, where
// the character is copied as it stands. Longer tokens must be tried before their own prefixes, or
// January would be read as Jan followed by the text uary.
std::string Format(Time t, std::string_view layout) {
  const CivilTime c = t.Civil();
  const int offset = t.OffsetSeconds();
  std::string out;
  out.reserve(layout.size() + 10);
  size_t i = 0;
  while (i < layout.size()) {
    const char ch = layout[i];
    auto take = [&](std::string_view tok) {
      if (!StartsWith(layout, i, tok)) return false;
      i += tok.size();
      return true;
    };
    switch (ch) {
      case 'J':
        if (take("January")) {
          out += kLongMonth[static_cast<size_t>(c.month - 1)];
          continue;
        }
        if (take("Jan")) {
          out.append(kLongMonth[static_cast<size_t>(c.month - 1)], 3);
          continue;
        }
        break;
      case 'M':
        if (take("Monday")) {
          out += kLongDay[static_cast<size_t>(c.weekday)];
          continue;
        }
        if (take("Mon")) {
          out.append(kLongDay[static_cast<size_t>(c.weekday)], 3);
          continue;
        }
        if (take("MST")) {
          // No zone name is kept in the time, so any offset other than zero is written as a
          // number, such as +0200.
          if (offset == 0) {
            out += "UTC";
          } else {
            AppendZone(out, offset, false, false, true);
          }
          continue;
        }
        break;
      case '0':
        if (take("002")) {
          AppendInt(out, c.yearday, 3);
          continue;
        }
        // Handles 01 to 06 together; the default branch below is 06, the two-digit year. A zero
        // followed by anything else is copied as plain text.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          const char which = layout[i + 1];
          i += 2;
          switch (which) {
            case '1': AppendInt(out, c.month, 2); break;
            case '2': AppendInt(out, c.day, 2); break;
            // On the 12-hour clock, hours 0 and 12 both show as 12, and hour 13 shows as 1.
            case '3': AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
            case '4': AppendInt(out, c.minute, 2); break;
            case '5': AppendInt(out, c.second, 2); break;
            default: AppendInt(out, FloorMod(c.year, 100), 2); break;
          }
          continue;
        }
        break;
      case '1':
        // The hour token has to be tested before the lone 1, which stands for the month.
        if (take("15")) {
          AppendInt(out, c.hour, 2);
          continue;
        }
        ++i;
        AppendInt(out, c.month, 0);
        continue;
      case '2':
        if (take("2006")) {
          AppendInt(out, c.year, 4);
          continue;
        }
        ++i;
        AppendInt(out, c.day, 0);
        continue;
      case '_':
        if (take("_2006")) {
          out.push_back('_');
          AppendInt(out, c.year, 4);
          continue;
        }
        if (take("__2")) {
          // Day of the year padded with spaces to three columns, so day 7 gets two spaces in
          // front.
          std::string d = std::to_string(c.yearday);
          out.append(3 - std::min<size_t>(3, d.size()), ' ');
          out += d;
          continue;
        }
        if (take("_2")) {
          if (c.day < 10) out.push_back(' ');
          AppendInt(out, c.day, 0);
          continue;
        }
        break;
      case '3':
        ++i;
        AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0);
        continue;
      case '4':
        ++i;
        AppendInt(out, c.minute, 0);
        continue;
      case '5':
        ++i;
        AppendInt(out, c.second, 0);
        continue;
      case 'P':
        if (take("PM")) {
          out += c.hour >= 12 ? "PM" : "AM";
          continue;
        }
        break;
      case 'p':
        if (take("pm")) {
          out += c.hour >= 12 ? "pm" : "am";
          continue;
        }
        break;
      case '-':
      case 'Z': {
        // With Z, a zero offset prints as the single letter; with a minus sign it prints in
        // digits, such as +00:00. The minus in the layout is only a marker, since the sign written
        // comes from the offset. A hyphen with no 07 after it, as in a date, falls through and is
        // copied.
        const bool z = ch == 'Z';
        const std::string p(1, ch);
        if (take(p + "07:00")) {
          AppendZone(out, offset, z, true, true);
          continue;
        }
        if (take(p + "0700")) {
          AppendZone(out, offset, z, false, true);
          continue;
        }
        if (take(p + "07")) {
          AppendZone(out, offset, z, false, false);
          continue;
        }
        break;
      }
      case '.':
      case ',': {
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // A run of 0s or 9s counts as a fraction only if no other digit follows it. Otherwise
          // the separator is copied and the digits are read as ordinary tokens, as in .01, a dot
          // and then the month.
          if (j >= layout.size() || layout[j] < '0' || layout[j] > '9') {
            const size_t n = std::min<size_t>(j - i - 1, 9);
            std::string frac = std::to_string(c.nanosecond);
            // Left padding to nine digits puts each digit in its decimal place, and the resize
            // then truncates without rounding: 5007000 ns becomes 005007000, and a layout of .000
            // prints .005.
            frac.insert(0, 9 - frac.size(), '0');
            frac.resize(n);
            // Nines drop trailing zeros, so 120 ms under .999 prints .12. When nothing remains,
            // the separator is left out as well.
            if (digit == '9') {
              while (!frac.empty() && frac.back() == '0') frac.pop_back();
              if (!frac.empty()) {
                out.push_back(ch);
                out += frac;
              }
            } else {
              out.push_back(ch);
              out += frac;
            }
            i = j;
            continue;
          }
        }
        break;
      }
      default:
        break;
    }
    out.push_back(ch);
    ++i;
  }
  return out;
}

std::string FormatLocal(Time t, std::string_view layout) { return Format(t.Local(), layout); }

std::string FormatRFC3339(Time t) { return Format(t, "2006-01-02T15:04:05Z07:00"); }
std::string FormatRFC3339Nano(Time t) { return Format(t, "2006-01-02T15:04:05.999999999Z07:00"); }
std::string FormatRFC3339Milli(Time t) { return Format(t, "2006-01-02T15:04:05.000Z07:00"); }

// Consumes v from the left, one element at a time, and stops at the first mismatch. Since cannot
// captures v by reference, its message quotes whatever was still unread at that moment, so v must
// not be advanced before a failure is reported.
Result<Time> ParseRFC3339(std::string_view s) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view v = s;
  auto cannot = [&](std::string_view elem) {
    return Fail(Error("parsing time " + TimeQuote(s) + " as " + TimeQuote(kLayout) + ": cannot parse " + TimeQuote(v) +
                      " as " + TimeQuote(elem)));
  };
  auto message = [&](std::string_view msg) { return Fail(Error("parsing time " + TimeQuote(s) + std::string(msg))); };
  auto digit = [](std::string_view x, size_t i) { return i < x.size() && x[i] >= '0' && x[i] <= '9'; };
  // Go's getnum: one or two digits; `fixed` insists on two.
  auto getnum = [&](bool fixed, int& out) {
    if (!digit(v, 0)) return false;
    if (!digit(v, 1)) {
      if (fixed) return false;
      out = v[0] - '0';
      v.remove_prefix(1);
      return true;
    }
    out = (v[0] - '0') * 10 + (v[1] - '0');
    v.remove_prefix(2);
    return true;
  };
  auto literal = [&](std::string_view lit) {
    if (v.substr(0, lit.size()) != lit) return false;
    v.remove_prefix(lit.size());
    return true;
  };

  CivilTime c;
  if (v.size() < 4 || !digit(v, 0) || !digit(v, 1) || !digit(v, 2) || !digit(v, 3)) return cannot("2006");
  c.year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!literal("-")) return cannot("-");
  if (!getnum(true, c.month)) return cannot("01");
  if (c.month < 1 || c.month > 12) return message(": month out of range");
  if (!literal("-")) return cannot("-");
  if (!getnum(true, c.day)) return cannot("02");
  if (!literal("T")) return cannot("T");
  // The hour is the one field that may have a single digit, so T7:04:05 is accepted while a
  // one-digit minute is not.
  if (!getnum(false, c.hour)) return cannot("15");
  if (c.hour >= 24) return message(": hour out of range");
  if (!literal(":")) return cannot(":");
  if (!getnum(true, c.minute)) return cannot("04");
  if (c.minute >= 60) return message(": minute out of range");
  if (!literal(":")) return cannot(":");
  if (!getnum(true, c.second)) return cannot("05");
  if (c.second >= 60) return message(": second out of range");
  // A fraction of a second may follow the seconds even though the layout
  // has none; digits past the ninth are dropped.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && digit(v, 1)) {
    size_t n = 1;
    int64_t ns = 0;
    int used = 0;
    while (digit(v, n)) {
      if (used < 9) {
        ns = ns * 10 + (v[n] - '0');
        ++used;
      }
      ++n;
    }
    // Scales what was read up to nanoseconds: .25 gives 25 after two digits, and seven more
    // multiplications by ten make 250,000,000. The cap of nine digits also keeps the value small
    // enough for the cast to int.
    for (; used < 9; ++used) ns *= 10;
    c.nanosecond = static_cast<int>(ns);
    v.remove_prefix(n);
  }
  int offset = 0;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // The length test comes first because the later tests index up to v[5]. A separator with no
    // digit after it was left in v by the fraction step, so it is rejected here.
    if (v.size() < 6 || v[3] != ':' || (v[0] != '+' && v[0] != '-') || !digit(v, 1) || !digit(v, 2) ||
        !digit(v, 4) || !digit(v, 5)) {
      return cannot("Z07:00");
    }
    const int hh = (v[1] - '0') * 10 + (v[2] - '0');
    const int mm = (v[4] - '0') * 10 + (v[5] - '0');
    if (hh > 24) return message(": time zone offset hour out of range");
    if (mm > 60) return message(": time zone offset minute out of range");
    // Converts to seconds east of UTC: +05:30 is (5 * 60 + 30) * 60 = 19800, and a minus sign
    // flips it.
    offset = (hh * 60 + mm) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) return message(": extra text: " + TimeQuote(v));
  // The day's upper limit depends on the month and on whether the year is leap, so 2023-02-29
  // fails against 28. Without this check FromCivil would quietly turn it into 1 March.
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return message(": day out of range");
  return Time::FromCivil(c, offset);
}

std::string FormatDuration(Duration d) {
  // Built from the right, as Go does.
  std::array<char, 32> buf{};
  size_t w = buf.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit value,
  // whose positive counterpart does not fit a signed integer.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Writes the lowest prec digits of u as a fraction, dropping trailing zeros and leaving out the
  // dot if all are zero. It also divides u by ten for each digit, so it must run before integer,
  // which then sees only the whole part.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Below one second a smaller unit is chosen so that the number before the dot is not zero: 1500
  // ns is written as 1.5 with the microsecond suffix.
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer is filled from its end.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(9);
    // For 90.5 s, frac leaves u at 90, this writes 30, and the division leaves one minute, giving
    // 1m30.5s. Once a larger unit appears, the smaller ones are written even when zero, so an hour
    // is 1h0m0s.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  // Magnitudes up to 2^63 are let through because the most negative duration has exactly that
  // size; the positive case is held to one less at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + TimeQuote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, with or without a sign, is the one number that needs no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  auto isdigit = [](char c) { return c >= '0' && c <= '9'; };
  // Each pass reads one number with its unit and adds it to d. Units may come in any order and may
  // repeat, so 30m1h is ninety minutes.
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isdigit(s[0]))) return invalid();
    size_t i = 0;
    for (; i < s.size() && isdigit(s[i]); ++i) {
      // Tested before the multiplication so that v * 10 plus a digit cannot wrap around in 64
      // bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isdigit(s[j]); ++j) {
        // Once the fraction has more digits than f can hold, the rest are still consumed but no
        // longer counted, so a long fraction loses precision instead of failing.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the dot may be empty, as in 1.s or .5s, but a dot with no digits at all is
    // refused.
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isdigit(s[k])) ++k;
    if (k == 0) return Fail(Error("time: missing unit in duration " + TimeQuote(orig)));
    // The unit is everything up to the next digit or dot, so a space or a sign inside the text
    // becomes part of the name and ends in the unknown unit error.
    const std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_name == "ns") {
      // The micro prefix is accepted as the letter u, as the micro sign and as the Greek letter
      // mu, which look alike but are different characters.
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\u00b5s" || unit_name == "\u03bcs") {
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1'000'000;
    } else if (unit_name == "s") {
      unit = 1'000'000'000;
    } else if (unit_name == "m") {
      unit = 60'000'000'000;
    } else if (unit_name == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail(Error("time: unknown unit " + TimeQuote(unit_name) + " in duration " + TimeQuote(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is f / scale of a unit. For 1.5h, v is 3,600,000,000,000, f is 5 and scale is
      // 10, which adds 1,800,000,000,000 ns; the cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Unsigned negation lets a magnitude of exactly 2^63 become the smallest 64-bit value, which is
  // why this return comes before the stricter limit for positive results.
  if (neg) return Duration(static_cast<int64_t>(static_cast<uint64_t>(0) - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace qvl::base
