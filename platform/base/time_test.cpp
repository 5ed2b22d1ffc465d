/*
 * Checks instants and durations against fixed values: arithmetic, calendar readings, the text
 * forms and the local offset. The table tests keep each input beside its expected result and loop
 * over the rows. Times that parse are formatted again, and formatted durations are parsed back,
 * which ties parsers and formatters together. The two local-zone tests change TZ for the whole
 * process and call tzset() after each change and after the restore, so they must not run beside
 * threads that read local time.
 */
#include "platform/base/time.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroValue) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(FormatRFC3339(z), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.Unix(), -62135596800);
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // In(3600) only changes how the zero instant is shown, so the time still counts as never set.
  EXPECT_TRUE(z.In(3600).IsZero());
}

TEST(Time, UnixArithmetic) {
  Time t = Time::FromUnix(10, 0);
  Time u = Time::FromUnix(5, 500'000'000);
  EXPECT_EQ(t.Sub(u), 4500ms);
  EXPECT_EQ(u.Sub(t), -4500ms);
  EXPECT_EQ(u.Add(600ms), Time::FromUnix(6, 100'000'000));
  EXPECT_EQ(u.Add(-600ms), Time::FromUnix(4, 900'000'000));
  // The nanosecond part is never negative, so seconds round down before the epoch: -1 ms is second
  // -1 plus 999,000,000 ns.
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).Nanosecond(), 999'000'000);
  EXPECT_EQ(Time::FromUnixMilli(1'700'000'000'123).UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(Time::FromUnixNano(1'500'000'000).UnixNano(), 1'500'000'000);
  EXPECT_TRUE(u.Before(t));
  EXPECT_TRUE(t.After(u));
  // Instants compare equal whatever offset they are shown in.
  EXPECT_EQ(t.In(3600), t);
  // The gap is -62135596800 - 2147483647 seconds, about -6.4e10, while int64 nanoseconds reach
  // only about 9.2e9 seconds either way, so the result stops at the lower limit instead of
  // wrapping.
  EXPECT_EQ(Time().Sub(Time::FromUnix(std::numeric_limits<int32_t>::max())).count(),
            std::numeric_limits<int64_t>::min());  // saturates
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(Time::FromChrono(tp).Unix(), 1'700'000'000);
  EXPECT_EQ(Time::FromChrono(tp).ToChrono(), tp);
}

TEST(Time, CivilNormalises) {
  CivilTime c;
  c.year = 2026;
  c.month = 13;
  c.day = 32;
  Time t = Time::FromCivil(c);
  // Month 13 of 2026 carries to January 2027 first; day 32 of that 31-day month then carries to
  // February 1.
  EXPECT_EQ(FormatRFC3339(t), "2027-02-01T00:00:00Z");
  CivilTime back = Time::FromUnix(1'700'000'000).Civil();
  EXPECT_EQ(back.year, 2023);
  EXPECT_EQ(back.month, 11);
  EXPECT_EQ(back.day, 14);
  EXPECT_EQ(back.weekday, 2);  // Tuesday
  EXPECT_EQ(back.yearday, 318);
}

TEST(Time, FormatRFC3339Forms) {
  Time t = Time::FromUnix(0, 5'000'000);
  EXPECT_EQ(FormatRFC3339(t), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Milli(t), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(FormatRFC3339Milli(t.In(3600)), "1970-01-01T01:00:00.005+01:00");
  // The sign covers hours and minutes together: -34200 s prints as -09:30, and midnight moves back
  // to 14:30 the day before.
  EXPECT_EQ(FormatRFC3339Milli(t.In(-(9 * 3600 + 30 * 60))), "1969-12-31T14:30:00.005-09:30");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Milli(Time::FromUnix(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatRFC3339Milli(Time::FromUnix(0, 999'999'999)), "1970-01-01T00:00:00.999Z");  // truncated
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 123'456'780)), "1970-01-01T00:00:00.12345678Z");
}

TEST(Time, FormatLayouts) {
  Time t = Time::FromUnix(1'700'000'000, 42'000'000);  // 2023-11-14T22:13:20.042Z, a Tuesday
  // Fractions written with 9 are cut to their width and then trimmed: .042 under `.9` becomes .0,
  // which vanishes with its dot and leaves `20`. For a zero offset the Z forms print Z, while
  // -07:00 still prints +00:00.
  struct Case {
    std::string layout, want;
  } cases[] = {
      {"2006/01/02 15:04:05", "2023/11/14 22:13:20"},
      {"Mon Jan _2 3:04PM", "Tue Nov 14 10:13PM"},
      {"Monday, January 2, 06", "Tuesday, November 14, 23"},
      {"15:04:05.000", "22:13:20.042"},
      {"15:04:05.999999999", "22:13:20.042"},
      {"05.9", "20"},
      {"002 pm MST", "318 pm UTC"},
      {"Z0700 -07:00 Z07", "Z +00:00 Z"},
      {"literal x", "literal x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(t, c.layout), c.want) << c.layout;
  // A fixed offset has no zone abbreviation, so MST falls back to the numeric form here, where the
  // zero offset above gives UTC.
  EXPECT_EQ(Format(t.In(-5 * 3600), "15:04 Z07:00 -0700 MST"), "17:13 -05:00 -0500 -0500");
}

TEST(Time, LocalUsesMachineOffset) {
  {
    testutil::ScopedEnv tz("TZ", "QVL-3");  // POSIX form: three hours east of UTC
    tzset();
    Time t = Time::FromUnix(1'700'000'000);
    EXPECT_EQ(t.Local().OffsetSeconds(), 3 * 3600);
    EXPECT_EQ(FormatLocal(t, "2006/01/02 15:04:05"), "2023/11/15 01:13:20");
    EXPECT_EQ(FormatRFC3339(t.Local()), "2023-11-15T01:13:20+03:00");
    EXPECT_EQ(Time::Now().OffsetSeconds(), 3 * 3600);
  }
  // Has to follow the inner block, because TZ is put back when `tz` ends; called inside, it would
  // read the test zone again.
  tzset();  // the machine's own zone again
}

TEST(Time, LocalFollowsTransitionsAndZoneChanges) {
  {
    // Central European time: summer time from 01:00 UTC on the last Sunday
    // of March (2023-03-26), back at 01:00 UTC on the last Sunday of October.
    testutil::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    const int64_t spring = 1679792400;  // 2023-03-26T01:00:00Z
    struct Case {
      int64_t unix;
      int offset;
    };
    // The rows touch both sides of each switch and return to spring - 1 after later instants, so
    // an offset wrongly remembered from an earlier call shows up. 1698541199 is the last second of
    // summer time in October.
    for (const Case& c : {Case{spring - 901, 3600}, Case{spring - 1, 3600}, Case{spring, 7200}, Case{spring + 899, 7200},
                          Case{spring - 1, 3600}, Case{1698541199, 7200}, Case{1698541200, 3600}}) {
      EXPECT_EQ(Time::FromUnix(c.unix).Local().OffsetSeconds(), c.offset) << c.unix;
    }
    // Another zone, the same instant: the new zone's offset.
    testutil::ScopedEnv west("TZ", "QVL+5");
    // POSIX counts offsets west of UTC as positive, so QVL+5 is five hours behind. `west` is
    // declared after `tz` and therefore ends first, which unwinds the variable in the right order.
    tzset();
    EXPECT_EQ(Time::FromUnix(spring).Local().OffsetSeconds(), -5 * 3600);
  }
  tzset();
}

TEST(Time, ParseRFC3339Accepts) {
  // Unix seconds are the clock reading minus its offset: 21:04:20+03:00 lies 10800 s before
  // 21:04:20Z, and the -05:30 row 19800 s after it. Fraction digits past the ninth are cut, and a
  // comma is accepted but printed back as a dot.
  struct Case {
    std::string in;
    int64_t unix;
    int nsec;
    int offset;
    std::string nano;  // FormatRFC3339Nano of the result
  } cases[] = {
      {"2026-12-16T21:04:20Z", 1797455060, 0, 0, "2026-12-16T21:04:20Z"},
      {"2026-12-16T21:04:20.5+03:00", 1797455060 - 3 * 3600, 500'000'000, 10800, "2026-12-16T21:04:20.5+03:00"},
      {"2026-12-16T21:04:20.123456789123-05:30", 1797455060 + 5 * 3600 + 1800, 123'456'789, -19800,
       "2026-12-16T21:04:20.123456789-05:30"},
      {"2026-12-16T21:04:20,25Z", 1797455060, 250'000'000, 0, "2026-12-16T21:04:20.25Z"},
      {"2026-12-16T21:04:20+00:00", 1797455060, 0, 0, "2026-12-16T21:04:20Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT leaves the test at once, so the lines below never dereference a result that holds an
    // error.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
  }
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339("2026-12-16T21:04:20.5+03:00")->UTC()), "2026-12-16T18:04:20.5Z");
}

TEST(Time, ParseRFC3339Errors) {
  // Shared middle of the messages for text that does not fit the layout. The rest quoted after it
  // starts at the element that failed: in `2026-1-16T00:00:00Z` the year and dash are consumed,
  // leaving `1-16T00:00:00Z` against `01`. Out-of-range fields and leftover text have endings of
  // their own.
  const std::string L = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in, err;
  } cases[] = {
      {"x", R"(parsing time "x")" + L + R"("x" as "2006")"},
      {"", R"(parsing time "")" + L + R"("" as "2006")"},
      {"2026/12/16", R"(parsing time "2026/12/16")" + L + R"("/12/16" as "-")"},
      {"2026-1-16T00:00:00Z", R"(parsing time "2026-1-16T00:00:00Z")" + L + R"("1-16T00:00:00Z" as "01")"},
      {"2026-12-16 21:04:20Z", R"(parsing time "2026-12-16 21:04:20Z")" + L + R"(" 21:04:20Z" as "T")"},
      {"2026-12-16T21:04:20", R"(parsing time "2026-12-16T21:04:20")" + L + R"("" as "Z07:00")"},
      {"2026-12-16T21:04:20+0300", R"(parsing time "2026-12-16T21:04:20+0300")" + L + R"("+0300" as "Z07:00")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-30T00:00:00Z", R"(parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {"2026-12-16T25:00:00Z", R"(parsing time "2026-12-16T25:00:00Z": hour out of range)"},
      {"2026-12-16T21:60:00Z", R"(parsing time "2026-12-16T21:60:00Z": minute out of range)"},
      {"2026-12-16T21:04:20Zjunk", R"(parsing time "2026-12-16T21:04:20Zjunk": extra text: "junk")"},
      {"\xc3\xa9", R"(parsing time "\xc3\xa9")" + L + R"("\xc3\xa9" as "2006")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.err);
  }
}

// The lowest int64 has no positive counterpart, so both directions must cope with a magnitude of
// 9223372036854775808. From a second up, the smaller units are printed even when zero (`2h0m0s`);
// below a second a single unit is used.
TEST(Duration, FormatTable) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {150ms, "150ms"},
      {1ms + 1ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {15min, "15m0s"},
      {2h, "2h0m0s"},
      {3600s + 500ms, "1h0m0.5s"},
      {-5s, "-5s"},
      {-1ns, "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

// Digits on one side of the dot are enough, and both U+00B5 and U+03BC work in the microsecond
// unit. Anything below a nanosecond is dropped, so 1.0000000001s is exactly 1 s. The magnitude
// 9223372036854775808 is accepted only behind a minus sign.
TEST(Duration, ParseTable) {
  struct Case {
    std::string in;
    Duration want;
  } ok[] = {
      {"0", 0ns},          {"+0", 0ns},         {"-0", 0ns},          {"0s", 0ns},
      {"1h15m", 75min},    {"-1.5h", -90min},   {"300ms", 300ms},     {"1us", 1us},
      {"1\u00b5s", 1us},   {"1\u03bcs", 1us},   {"1ns", 1ns},         {".5s", 500ms},
      {"1.s", 1s},         {"+2m", 2min},       {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.0000000001s", 1s}, {"0.1h", 6min},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // A unit runs up to the next digit, so `1s-1s` reports `s-`: a sign counts only at the start.
  // 3000000h is 1.08e19 ns, above the limit of about 9.22e18, and overflow is reported as an
  // invalid duration.
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h1", R"(time: missing unit in duration "1h1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace qvl::base
