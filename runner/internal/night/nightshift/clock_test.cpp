/*
 * Pins the clock functions with fixed instants, so no result depends on when the tests run. Most
 * instants are written as Berlin wall time and read back through named zones, which exercises the
 * zone lookup as well as the arithmetic. The settings test is the one that touches files, and it
 * does so under a temporary home.
 */
#include "runner/internal/night/nightshift/clock.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::nightshift {
namespace {

using namespace std::chrono_literals;

// An instant by its wall clock in Berlin (winter: +01:00).
base::Time berlin(int day, int hour, int minute) {
  // The offset is fixed at 3600 seconds, so this helper is right only for days before Berlin's
  // change to summer time late in March.
  return base::Time::FromCivil({.year = 2026, .month = 3, .day = day, .hour = hour, .minute = minute}, 3600);
}

TEST(NightClock, ParseClock) {
  EXPECT_EQ(*ParseClock("7:05"), 425);
  EXPECT_EQ(*ParseClock(" 07:05\t"), 425);
  EXPECT_EQ(*ParseClock("0:00"), 0);
  EXPECT_EQ(*ParseClock("23:59"), 1439);
  // Each text breaks a different rule: out of range, minutes too short, no colon, empty, hours too
  // long, a sign, trailing letters, and digits outside ASCII.
  for (std::string_view bad : {"24:00", "07:60", "7:5", "07.05", "", "123:00", "-1:00", "07:05pm", "٠٧:٠٥"}) {
    auto r = ParseClock(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "qor-life: bad clock " + base::Quote(bad) + ", want HH:MM");
  }
}

TEST(NightClock, WindowsAndNightDatesInTheirZone) {
  struct Case {
    const char* start;
    const char* end;
    base::Time at;
    bool inside;
    const char* date;
  };
  // The rows sit on the edges: the start minute is inside and the end minute outside. 02:00 on the
  // 1st falls back to 28 February, a window within one day keeps its own date, and equal ends
  // match nothing even at that very minute.
  const Case cases[] = {
      {"23:00", "07:00", berlin(10, 23, 0), true, "2026-03-10"},
      {"23:00", "07:00", berlin(10, 6, 59), true, "2026-03-09"},
      {"23:00", "07:00", berlin(10, 7, 0), false, "2026-03-10"},
      {"23:00", "07:00", berlin(10, 22, 59), false, "2026-03-10"},
      {"23:00", "07:00", berlin(10, 2, 0), true, "2026-03-09"},
      {"23:00", "07:00", berlin(10, 23, 30), true, "2026-03-10"},
      {"23:00", "07:00", berlin(1, 2, 0), true, "2026-02-28"},
      {"01:00", "05:00", berlin(10, 0, 59), false, "2026-03-10"},
      {"01:00", "05:00", berlin(10, 1, 0), true, "2026-03-10"},
      {"01:00", "05:00", berlin(10, 2, 0), true, "2026-03-10"},
      {"22:00", "22:00", berlin(10, 22, 0), false, "2026-03-10"},
  };
  for (const auto& c : cases) {
    auto in = InNightWindow(c.at, c.start, c.end, "Europe/Berlin");
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(*in, c.inside) << c.start << "-" << c.end << " " << base::FormatRFC3339(c.at);
    EXPECT_EQ(NightDate(c.at, c.start, c.end, "Europe/Berlin"), c.date) << base::FormatRFC3339(c.at);
  }
  // The same instant is another hour elsewhere: 02:00 in Berlin is 21:00
  // the evening before in New York, where daylight time began on the 8th.
  EXPECT_EQ(*MinutesOfDay(berlin(10, 2, 0), "America/New_York"), 21 * 60);
  // Three days earlier New York is still on winter time, so the same Berlin hour lands at 20:00
  // instead of 21:00.
  EXPECT_EQ(*MinutesOfDay(berlin(7, 2, 0), "America/New_York"), 20 * 60);
  // It is 21:00 on the 9th there, before the window opens, so the date is simply that day's and no
  // step back happens.
  EXPECT_EQ(NightDate(berlin(10, 2, 0), "23:00", "07:00", "America/New_York"), "2026-03-09");
  auto bad_zone = InNightWindow(berlin(10, 2, 0), "23:00", "07:00", "Mars/Base");
  ASSERT_FALSE(bad_zone);
  EXPECT_EQ(bad_zone.error().Message(), "unknown time zone Mars/Base");
  auto bad_clock = InNightWindow(berlin(10, 2, 0), "23:00", "7", "UTC");
  ASSERT_FALSE(bad_clock);
  EXPECT_EQ(bad_clock.error().Message(), "qor-life: bad clock \"7\", want HH:MM");
}

TEST(NightClock, LifeStates) {
  const base::Time night = berlin(10, 2, 0);
  const base::Time day = berlin(10, 14, 0);
  struct Case {
    base::Time now;
    base::Duration idle;
    std::optional<base::Duration> sleep_after_touch;
    const char* state;
    const char* reason;
    bool is_night;
  };
  // Idle times of exactly 10 and 30 minutes belong to the longer-idle state. The sleep offset
  // counts from the last touch, so 1ns is the smallest order that still applies, and it wins by
  // day and by night.
  const Case cases[] = {
      {night, 5min, std::nullopt, "drowsy", "touched at night", true},
      {night, 15min, std::nullopt, "awake", "night but active", true},
      {night, 30min, std::nullopt, "asleep", "night and idle 30m", true},
      {night, 10min, std::nullopt, "awake", "night but active", true},
      {day, 10h, std::nullopt, "awake", "daytime", false},
      {day, 1min, 1ns, "asleep", "told to sleep", false},
      {night, 1min, 1ns, "asleep", "told to sleep", true},
      // An order that is not later than the last touch no longer counts.
      {day, 1min, 0ns, "awake", "daytime", false},
  };
  for (const auto& c : cases) {
    // The touch is derived backwards from now, and the order forwards from the touch.
    const base::Time touch = c.now.Add(-c.idle);
    std::optional<base::Time> sleep;
    if (c.sleep_after_touch) sleep = touch.Add(*c.sleep_after_touch);
    auto l = Life(c.now, touch, "23:00", "07:00", sleep, "Europe/Berlin");
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->state, c.state) << c.reason;
    EXPECT_EQ(l->reason, c.reason);
    EXPECT_EQ(l->night, c.is_night) << c.reason;
  }
  // A bad window is an error even though no sleep order or idle time is in question.
  EXPECT_FALSE(Life(night, night, "25:00", "07:00", std::nullopt, "UTC"));
}

TEST(NightClock, SettingsFromNightJSON) {
  // Redirects the home folder, so a real night.json on the machine cannot affect the defaults
  // checked next.
  testutil::TempHome home;
  EXPECT_EQ(NightConfigPath(), home.sub(".quorvel/night.json"));
  auto w = WindowFromSettings();
  EXPECT_EQ(w.start, "23:00");
  EXPECT_EQ(w.end, "07:00");
  EXPECT_EQ(w.zone, "Local");
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel")));
  struct Case {
    const char* file;
    const char* start;
    const char* end;
    const char* zone;
  };
  // Each round overwrites the file and reads it afresh. A start without an end is ignored, a lone
  // zone is used, and a number in place of a text voids the file, leaving the defaults.
  for (const Case& c : {
           Case{R"({"start":"22:30","end":"06:00","tz":"Europe/Berlin"})", "22:30", "06:00", "Europe/Berlin"},
           Case{R"({"start":"22:30"})", "23:00", "07:00", "Local"},
           Case{R"({"tz":"Asia/Tokyo"})", "23:00", "07:00", "Asia/Tokyo"},
           Case{R"({"start":1,"end":"06:00"})", "23:00", "07:00", "Local"},
           Case{"not json", "23:00", "07:00", "Local"},
       }) {
    ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/night.json"), c.file));
    auto got = WindowFromSettings();
    EXPECT_EQ(got.start, c.start) << c.file;
    EXPECT_EQ(got.end, c.end) << c.file;
    EXPECT_EQ(got.zone, c.zone) << c.file;
  }
}

}  // namespace
}  // namespace qvl::nightshift
