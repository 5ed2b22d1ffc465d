/*
 * Turns time zone data into offsets from UTC and converts between instants and civil readings.
 * TZif bytes or a POSIX rule are parsed into one data record, which is then shared as const
 * between zone values. A lookup searches the record's sorted transitions and hands over to the
 * yearly rule after the last of them, or where there are none. Civil readings are resolved by
 * probing that same lookup on both sides of the reading. The parsers check counts, indexes and
 * order up front, and the lookup relies on that without checking again.
 */
#include "platform/base/zoneinfo.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"

namespace qvl::base {

namespace {

// Seconds, 93600. TZif offsets beyond it are refused, and a POSIX rule reaches at most 24:59:59
// plus the default hour, 93599. FromCivil uses it as its probe distance, so it must stay at least
// as large as the offsets accepted.
constexpr int64_t kZoneMaxOffset = 26 * 3600;
// Beyond about ±100,000 years the rule of the footer is applied as in the
// nearest such year: calendar arithmetic stays within range.
constexpr int64_t kRuleYearLimit = 100000;

// One kind of local time; `off` is in seconds east of UTC.
struct ZoneType {
  int32_t off = 0;
  bool dst = false;
  std::string abbrev{};
};

// One end of daylight saving time in a POSIX rule.
struct RuleDay {
  enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
  int day = 0;  // Jn: 1..365; n: 0..365; Mm.w.d: d 0..6
  // 1..5 for Mm.w.d, where 5 means the last such weekday of the month.
  int week = 0;
  int month = 0;
  int64_t time = 2 * 3600;  // seconds after local midnight
};

struct PosixRule {
  std::string std_name{};
  int64_t std_off = 0;  // seconds east of UTC
  bool has_dst = false;
  std::string dst_name{};
  int64_t dst_off = 0;
  RuleDay start{};
  RuleDay end{};
};

}  // namespace

// trans[i] starts the period described by types[idx[i]]. `trans` is strictly ascending, `idx` has
// the same length and its values are below types.size(). `types` is empty for a zone made from a
// rule alone and for plain UTC.
struct Zone::Data {
  std::string name{};
  std::vector<int64_t> trans{};
  std::vector<uint8_t> idx{};
  std::vector<ZoneType> types{};
  bool has_rule = false;
  // Meaningful only while has_rule is set: a failed parse can leave some fields filled.
  PosixRule rule{};
};

namespace {

// ---- POSIX TZ rules ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // Reads "std offset [dst [offset] [,start,end]]". "EST5EDT,M3.2.0,M11.1.0" gives std_off -18000,
  // dst_off -14400 and the two change days. False on leftover text as well.
  bool Parse(PosixRule& r) {
    if (!name(r.std_name) || !offset(r.std_off)) return false;
    // POSIX counts offsets west of Greenwich as positive, the rest of this code east.
    r.std_off = -r.std_off;
    if (done()) return true;
    if (!name(r.dst_name)) return false;
    r.has_dst = true;
    // Daylight time is one hour ahead of standard time unless the rule gives its own offset.
    r.dst_off = r.std_off + 3600;
    if (!done() && peek() != ',') {
      int64_t o = 0;
      if (!offset(o)) return false;
      r.dst_off = -o;
    }
    if (done()) {
      // The usual rule where none is given.
      r.start = {RuleDay::kMonthWeekDay, 0, 2, 3, 2 * 3600};
      // The values are kind, weekday, week, month and time: the start above is the second Sunday
      // of March, this end the first Sunday of November, both at 02:00.
      r.end = {RuleDay::kMonthWeekDay, 0, 1, 11, 2 * 3600};
      return true;
    }
    if (!eat(',') || !day(r.start) || !eat(',') || !day(r.end)) return false;
    return done();
  }

 private:
  [[nodiscard]] bool done() const { return i_ >= s_.size(); }
  // The NUL at the end matches none of the characters the parser asks for, so eat() needs no
  // bounds check of its own.
  [[nodiscard]] char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A plain name is letters only; the quoted form also takes digits and signs. For "<+03>-3" the
  // scan stops at index 4 and the name is the three characters "+03".
  bool name(std::string& out) {
    size_t start = i_;
    if (eat('<')) {
      while (!done() && peek() != '>') {
        char c = peek();
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-')) return false;
        ++i_;
      }
      out.assign(s_.substr(start + 1, i_ - start - 1));
      if (!eat('>')) return false;
    } else {
      while (!done() && std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
      out.assign(s_.substr(start, i_ - start));
    }
    return out.size() >= 3;
  }
  // Stops after max_digits and leaves further digits in place, so the caller's next step meets
  // them: "M123.1.0" reads 12 and then fails for want of a dot.
  bool number(int64_t& v, int max_digits) {
    int n = 0;
    v = 0;
    while (!done() && n < max_digits && std::isdigit(static_cast<unsigned char>(peek()))) {
      v = v * 10 + (peek() - '0');
      ++i_;
      ++n;
    }
    return n > 0;
  }
  // [+-]hh[:mm[:ss]], hours up to 167 (a rule's time may be that far).
  bool clock(int64_t& secs, int64_t max_hours) {
    int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      (void)eat('+');
    }
    int64_t h = 0;
    int64_t m = 0;
    int64_t sec = 0;
    // The limit is on the hour alone, so with a limit of 24 the value may still reach 24:59:59.
    if (!number(h, 3) || h > max_hours) return false;
    if (eat(':')) {
      if (!number(m, 2) || m > 59) return false;
      if (eat(':') && (!number(sec, 2) || sec > 59)) return false;
    }
    // The sign covers the whole value: "-3:30" is -12600, not -3 hours plus 30 minutes.
    secs = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool offset(int64_t& secs) { return clock(secs, 24); }
  // Each form sets the time to 02:00 first, and a "/time" part then replaces it. That time may be
  // negative or longer than a day.
  bool day(RuleDay& d) {
    int64_t v = 0;
    if (eat('M')) {
      int64_t w = 0;
      int64_t wd = 0;
      if (!number(v, 2) || v < 1 || v > 12 || !eat('.') || !number(w, 1) || w < 1 || w > 5 || !eat('.') ||
          !number(wd, 1) || wd > 6) {
        return false;
      }
      d = {RuleDay::kMonthWeekDay, static_cast<int>(wd), static_cast<int>(w), static_cast<int>(v), 2 * 3600};
    } else if (eat('J')) {
      if (!number(v, 3) || v < 1 || v > 365) return false;
      d = {RuleDay::kJulian, static_cast<int>(v), 0, 0, 2 * 3600};
    } else {
      if (!number(v, 3) || v > 365) return false;
      d = {RuleDay::kZeroBased, static_cast<int>(v), 0, 0, 2 * 3600};
    }
    if (eat('/')) return clock(d.time, 167);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Seconds from the start of `year` (local) to the rule's moment (local).
int64_t ruleSeconds(const RuleDay& d, int64_t year) {
  int64_t yday = 0;  // zero-based day of the year
  switch (d.kind) {
    case RuleDay::kJulian:
      yday = d.day - 1;
      // Jn does not count 29 February, so J60 is 1 March in every year: in a leap year its
      // zero-based day moves from 59 to 60.
      if (isLeap(year) && d.day >= 60) ++yday;
      break;
    case RuleDay::kZeroBased:
      // This form does count 29 February: 59 is that day in a leap year and 1 March in others.
      yday = d.day;
      break;
    case RuleDay::kMonthWeekDay: {
      for (int m = 1; m < d.month; ++m) yday += daysIn(m, year);
      const int first_wd = Time::FromCivil({.year = year, .month = d.month, .day = 1}).Civil().weekday;
      // The first matching weekday, then whole weeks. For M3.2.0 in 2024, 1 March is a Friday (5),
      // so the first Sunday is 1 + 2 = 3 and the second is 10.
      int mday = 1 + (d.day - first_wd + 7) % 7 + 7 * (d.week - 1);
      // Week 5 can overshoot by one week at most. M10.5.0 in 2024 gives 6 + 28 = 34, past 31, so
      // the day is 27.
      if (mday > daysIn(d.month, year)) mday -= 7;
      yday += mday - 1;
      break;
    }
  }
  return yday * 86400 + d.time;
}

// An offset and the half-open range [start, end) it is given for. An end need not be a change of
// offset: rule spans are also cut at the turn of the year.
struct Span {
  ZoneOffset off;
  int64_t start;
  int64_t end;
};

Span ruleLookup(const PosixRule& r, int64_t unix) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ZoneOffset std_off{static_cast<int>(r.std_off), r.std_name, false};
  if (!r.has_dst) return {std_off, kMin, kMax};
  ZoneOffset dst_off{static_cast<int>(r.dst_off), r.dst_name, true};
  // The year is taken in local standard time. Saturating and clamping first keeps extreme instants
  // within what the calendar conversion is given.
  int64_t year = Time::FromUnix(std::clamp<int64_t>(SatAdd(unix, r.std_off), -3'200'000'000'000LL, 3'100'000'000'000LL))
                     .Civil()
                     .year;
  year = std::clamp<int64_t>(year, -kRuleYearLimit, kRuleYearLimit);
  const int64_t ystart = Time::FromCivil({.year = year, .month = 1, .day = 1}).Unix();
  const int64_t ynext = Time::FromCivil({.year = year + 1, .month = 1, .day = 1}).Unix();
  // Each change is written in the clock in force just before it: the start in standard time, the
  // end in daylight time. For New York in 2024, 02:00 on 10 March is 07:00 UTC and 02:00 on 3
  // November is 06:00 UTC.
  const int64_t start = ystart + ruleSeconds(r.start, year) - r.std_off;
  const int64_t end = ystart + ruleSeconds(r.end, year) - r.dst_off;
  const int64_t y0 = ystart - r.std_off;
  const int64_t y1 = ynext - r.std_off;
  // Start before end means daylight time lies within one calendar year.
  if (start < end) {
    if (unix < start) return {std_off, y0, start};
    if (unix < end) return {dst_off, start, end};
    return {std_off, end, y1};
  }
  // Southern hemisphere: daylight time spans the turn of the year.
  if (unix < end) return {dst_off, y0, end};
  if (unix < start) return {std_off, end, start};
  return {dst_off, start, y1};
}

ZoneOffset offsetOf(const ZoneType& t) { return {t.off, t.abbrev, t.dst}; }

// Expects data as the parsers leave it. Instants before the first transition, between two
// transitions and after the last are handled in that order.
Span lookup(const Zone::Data& z, int64_t unix) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (z.types.empty()) {
    if (z.has_rule) return ruleLookup(z.rule, unix);
    // Neither types nor a rule: the zone a default-constructed Zone holds.
    return {ZoneOffset{0, "UTC", false}, kMin, kMax};
  }
  if (z.trans.empty() || unix < z.trans.front()) {
    // A file with types but no transitions is governed by its footer rule for all time.
    if (z.trans.empty() && z.has_rule) return ruleLookup(z.rule, unix);
    // Before the first transition: the first standard-time type.
    const ZoneType* first = &z.types.front();
    // If all types are daylight time, the first one stays.
    if (first->dst) {
      for (const auto& t : z.types) {
        if (!t.dst) {
          first = &t;
          break;
        }
      }
    }
    return {offsetOf(*first), kMin, z.trans.empty() ? kMax : z.trans.front()};
  }
  // Finds the first transition after `unix`, so the one before it is in force. An instant equal to
  // a transition belongs to the new period: with {100, 200}, 100 gives index 0. The check against
  // the front above keeps the subtraction from going below zero.
  auto it = std::upper_bound(z.trans.begin(), z.trans.end(), unix);
  const size_t i = static_cast<size_t>(it - z.trans.begin()) - 1;
  if (i + 1 == z.trans.size() && z.has_rule) {
    Span s = ruleLookup(z.rule, unix);
    // The rule's year may begin before the last transition, where the table and not the rule
    // decides.
    s.start = std::max(s.start, z.trans.back());
    return s;
  }
  const int64_t end = i + 1 < z.trans.size() ? z.trans[i + 1] : kMax;
  return {offsetOf(z.types[z.idx[i]]), z.trans[i], end};
}

// ---- TZif ----

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  [[nodiscard]] bool Has(uint64_t n) const { return n <= d_.size() - i_; }
  std::string_view Take(size_t n) {
    auto s = d_.substr(i_, n);
    i_ += n;
    return s;
  }
  // Big-endian, put together by shifts so the host's byte order plays no part: 00 00 01 02 is 258.
  uint32_t U32() {
    auto s = Take(4);
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
  }
  int64_t I64() {
    // Two statements fix the order of the reads; within one expression the halves could be read
    // the wrong way round.
    uint64_t hi = U32();
    uint64_t lo = U32();
    return static_cast<int64_t>((hi << 32) | lo);
  }
  uint8_t U8() { return static_cast<uint8_t>(Take(1)[0]); }
  [[nodiscard]] std::string_view Rest() const { return d_.substr(i_); }

 private:
  std::string_view d_;
  size_t i_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

Result<Header> readHeader(Reader& r) {
  // 44 bytes are the magic (4), the version (1), the reserved bytes (15) and six counts of 4. Has
  // must come first, as Take does not check.
  if (!r.Has(44) || r.Take(4) != "TZif") return Failf("not a TZif file");
  Header h;
  h.version = r.Take(1)[0];
  if (h.version != '\0' && (h.version < '2' || h.version > '4')) return Failf("TZif: unknown version");
  (void)r.Take(15);
  h.isut = r.U32();
  h.isstd = r.U32();
  h.leap = r.U32();
  h.time = r.U32();
  h.type = r.U32();
  h.chars = r.U32();
  // Transitions name their type by one byte, so more than 256 could not be addressed.
  if (h.type == 0 || h.type > 256 || h.chars == 0) return Failf("TZif: no local time types");
  if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type)) {
    return Failf("TZif: bad indicator counts");
  }
  return h;
}

// Computed in 64 bits so that large 32-bit counts cannot wrap. With 8-byte times, 2 transitions, 2
// types and 8 name bytes it is 16 + 2 + 12 + 8 = 38.
uint64_t blockSize(const Header& h, uint64_t time_size) {
  return uint64_t{h.time} * time_size + h.time + uint64_t{h.type} * 6 + h.chars +
         uint64_t{h.leap} * (time_size + 4) + h.isstd + h.isut;
}

Result<> readBlock(Reader& r, const Header& h, bool wide, Zone::Data& z) {
  // This one check covers the reads below, and it comes before the reserve so that a huge count in
  // a short file allocates nothing.
  if (!r.Has(blockSize(h, wide ? 8 : 4))) return Failf("TZif: file is cut short");
  z.trans.clear();
  z.idx.clear();
  z.types.clear();
  z.trans.reserve(h.time);
  for (uint32_t i = 0; i < h.time; ++i) {
    // The 32-bit form passes through int32_t to keep its sign; times before 1970 would otherwise
    // land after 2038.
    int64_t t = wide ? r.I64() : static_cast<int64_t>(static_cast<int32_t>(r.U32()));
    // The binary search in lookup needs strictly ascending times, so duplicates are refused too.
    if (!z.trans.empty() && t <= z.trans.back()) return Failf("TZif: transitions out of order");
    z.trans.push_back(t);
  }
  for (uint32_t i = 0; i < h.time; ++i) {
    uint8_t k = r.U8();
    // Lookup indexes `types` with this value unchecked.
    if (k >= h.type) return Failf("TZif: bad local time type index");
    z.idx.push_back(k);
  }
  // The names follow the types in the data, so the name positions are held here until the
  // characters are read.
  struct Raw {
    int32_t off;
    bool dst;
    uint8_t abbr;
  };
  std::vector<Raw> raw;
  for (uint32_t i = 0; i < h.type; ++i) {
    auto off = static_cast<int32_t>(r.U32());
    uint8_t dst = r.U8();
    uint8_t abbr = r.U8();
    if (off < -kZoneMaxOffset || off > kZoneMaxOffset) return Failf("TZif: offset out of range");
    if (dst > 1 || abbr >= h.chars) return Failf("TZif: bad local time type");
    raw.push_back({off, dst == 1, abbr});
  }
  std::string_view chars = r.Take(h.chars);
  for (const auto& t : raw) {
    std::string_view a = chars.substr(t.abbr);
    // A position may point into the middle of another name: in "LMT\0EST\0", 4 gives "EST" and 5
    // gives "ST". Without a NUL the name runs to the end of the characters.
    a = a.substr(0, a.find('\0'));
    z.types.push_back({t.off, t.dst, std::string(a)});
  }
  (void)r.Take(static_cast<size_t>(uint64_t{h.leap} * (wide ? 12 : 8) + h.isstd + h.isut));
  return Ok();
}

Result<Zone::Data> parseTZif(std::string name, std::string_view data) {
  if (data.size() > kMaxTZifBytes) return Failf("TZif: file too large");
  Reader r(data);
  auto h = readHeader(r);
  if (!h) return Fail(h.error());
  Zone::Data z;
  z.name = std::move(name);
  if (h->version == '\0') {
    if (auto b = readBlock(r, *h, false, z); !b) return Fail(b.error());
    return z;
  }
  // From version 2 on, the 32-bit block is followed by a second header and a 64-bit block. The
  // first is stepped over by its computed size and the second is used.
  if (!r.Has(blockSize(*h, 4))) return Failf("TZif: file is cut short");
  (void)r.Take(static_cast<size_t>(blockSize(*h, 4)));
  auto h2 = readHeader(r);
  if (!h2) return Fail(h2.error());
  if (auto b = readBlock(r, *h2, true, z); !b) return Fail(b.error());
  std::string_view rest = r.Rest();
  // The footer is a rule between two newlines; a file that ends without one is accepted.
  if (rest.size() >= 2 && rest.front() == '\n') {
    rest.remove_prefix(1);
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return Failf("TZif: footer without its end");
    std::string_view rule = rest.substr(0, nl);
    // An empty footer means no rule; one this reader cannot follow leaves
    // the last transition's offset in force.
    if (!rule.empty() && RuleParser(rule).Parse(z.rule)) z.has_rule = true;
  }
  return z;
}

// The name becomes a path below the zone folder, so it must be relative, with no empty, "." or
// ".." element: "Europe/Berlin" passes, "a//b" and "../x" do not.
bool validZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+' || c == '.')) {
      return false;
    }
  }
  for (auto part = name;;) {
    size_t slash = part.find('/');
    std::string_view el = part.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) break;
    part.remove_prefix(slash + 1);
  }
  return true;
}

std::string zoneDir() {
  const char* env = std::getenv("ZONEINFO");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/usr/share/zoneinfo");
}

// `name` picks the file, while `shown` is the name the zone carries, which is "Local" for the
// machine's zone. Each failure gives the same error, whatever its cause.
Result<Zone> loadNamed(std::string_view name, std::string shown) {
  auto unknown = [&] { return Failf("unknown time zone {}", name); };
  if (!validZoneName(name)) return unknown();
  auto data = ReadFileBeneath(zoneDir(), name, kMaxTZifBytes);
  if (!data) return unknown();
  auto z = Zone::FromTZif(std::move(shown), *data);
  if (!z) return unknown();
  return z;
}

// Does not fail: where nothing can be read the result is UTC, still named "Local". "UTC0" parses,
// so dereferencing that result is sound.
Zone loadLocal() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    if (auto data = ReadFileLimit("/etc/localtime", kMaxTZifBytes)) {
      if (auto z = Zone::FromTZif("Local", *data)) return *z;
    }
    return *Zone::FromPosixRule("Local", "UTC0");
  }
  std::string_view v(tz);
  // POSIX allows a leading colon before an implementation-defined value; the rest is read as
  // usual.
  if (!v.empty() && v.front() == ':') v.remove_prefix(1);
  if (v.empty() || v == "UTC") return *Zone::FromPosixRule("Local", "UTC0");
  if (v.front() == '/') {
    if (auto data = ReadFileLimit(std::string(v), kMaxTZifBytes)) {
      if (auto z = Zone::FromTZif("Local", *data)) return *z;
    }
  } else if (auto z = loadNamed(v, "Local")) {
    // A zone file wins over a rule of the same spelling: "EST5EDT" is tried as a name before it is
    // parsed as a rule.
    return *z;
  } else if (auto rule = Zone::FromPosixRule("Local", v)) {
    return *rule;
  }
  return *Zone::FromPosixRule("Local", "UTC0");
}

}  // namespace

// Default zones share one record with no types and no rule, for which lookup answers UTC.
Zone::Zone() {
  static const auto kUTC = [] {
    auto d = std::make_shared<Data>();
    d->name = "UTC";
    return std::shared_ptr<const Data>(d);
  }();
  data_ = kUTC;
}

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "Local") return Local();
  if (name == "UTC") return Zone();
  return loadNamed(name, std::string(name));
}

Zone Zone::Local() {
  // The machine's zone is read once per distinct TZ value.
  static std::mutex mu;
  static std::string cached_tz;
  static bool cached_set = false;
  static std::optional<Zone> cached;
  const char* tz = std::getenv("TZ");
  // Unset and empty TZ need different keys: the first reads /etc/localtime, the second means UTC.
  std::string key = tz == nullptr ? std::string("\x01unset") : std::string(tz);
  std::lock_guard lock(mu);
  // Only the latest value is kept, so going from one TZ to another and back loads the first again.
  // The lock is held during the load, and callers get a copy.
  if (!cached || !cached_set || key != cached_tz) {
    cached = loadLocal();
    cached_tz = key;
    cached_set = true;
  }
  return *cached;
}

Result<Zone> Zone::FromTZif(std::string name, std::string_view data) {
  auto z = parseTZif(std::move(name), data);
  if (!z) return Fail(z.error());
  return Zone(std::make_shared<const Data>(std::move(*z)));
}

Result<Zone> Zone::FromPosixRule(std::string name, std::string_view rule) {
  if (rule.size() > 255) return Failf("bad time zone rule");
  // Filled in while still private to this call, then handed over as const.
  auto d = std::make_shared<Data>();
  d->name = std::move(name);
  if (!RuleParser(rule).Parse(d->rule)) return Failf("bad time zone rule {}", rule);
  d->has_rule = true;
  return Zone(std::shared_ptr<const Data>(std::move(d)));
}

const std::string& Zone::Name() const { return data_->name; }

ZoneOffset Zone::Lookup(Time t) const { return lookup(*data_, t.Unix()).off; }

Time Zone::In(Time t) const { return t.In(Lookup(t).seconds); }

Time Zone::FromCivil(const CivilTime& c) const {
  // The reading taken as UTC is moved by the offset in force a day before
  // and the one a day after (a zone changes its offset at most once in that
  // time): an offset that gives back an instant it is in force at fits the
  // reading. Both fit where a change repeats the reading, and the later
  // instant is taken; neither fits where a change skips it, and the offset
  // before the change is used. Which side of the change a zone lies on
  // (east or west of UTC) does not matter.
  const Time as_utc = Time::FromCivil(c, 0);
  const int64_t unix = as_utc.Unix();
  const int64_t before = lookup(*data_, SatSub(unix, kZoneMaxOffset)).off.seconds;
  const int64_t after = lookup(*data_, SatAdd(unix, kZoneMaxOffset)).off.seconds;
  // True when `off` is in force at the very instant it leads to. For New York, 01:30 on 3 November
  // 2024 fits both offsets, and the later -18000 gives 06:30 UTC. 02:30 on 10 March fits neither,
  // so -18000 from before gives 07:30 UTC, shown as 03:30.
  auto fits = [&](int64_t off) { return lookup(*data_, SatSub(unix, off)).off.seconds == off; };
  const int64_t off = fits(after) ? after : before;
  return In(as_utc.Add(std::chrono::seconds(-off)));
}

// When `now` carries the offset the local zone has at that instant, the reading follows the local
// zone, including its daylight changes on other dates. Otherwise the offset of `now` is kept as a
// fixed one.
Time FromCivilInZoneOf(const CivilTime& c, Time now) {
  const Zone local = Zone::Local();
  if (local.Lookup(now).seconds == now.OffsetSeconds()) return local.FromCivil(c);
  return Time::FromCivil(c, now.OffsetSeconds()).In(now.OffsetSeconds());
}

}  // namespace qvl::base
