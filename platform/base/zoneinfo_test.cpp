/*
 * Checks the zone reader both ways: an instant to its offset and wall reading, and a wall reading
 * back to an instant. Expected values are fixed by hand as UTC instants or RFC 3339 strings, so a
 * wrong offset cannot cancel itself out in a round trip. The tests need the machine's zone
 * database, and several read Berlin's file from /usr/share/zoneinfo directly. Those that depend on
 * ZONEINFO or TZ set the variable through a scoped guard, since it is state shared by the whole
 * process. Malformed names, files and rules must come back as errors, and the fuzz corpus is
 * replayed last.
 */
#include "platform/base/zoneinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace fuzzcheck {
// Declared outside the unnamed namespace below: inside it, this would name a different function
// with internal linkage, and the replay test would not link.
int ZoneinfoOne(const uint8_t* data, size_t size);
}
namespace {

// Instant for a UTC reading; months count from 1 and the seconds stay at their default.
Time utc(int64_t y, int mo, int d, int h, int mi) {
  return Time::FromCivil({.year = y, .month = mo, .day = d, .hour = h, .minute = mi});
}

TEST(Zoneinfo, OffsetsFromTheZoneDatabaseAndItsRuleAfterTheLastTransition) {
  struct Case {
    const char* zone;
    Time at;
    int offset;
    const char* abbrev;
    bool dst;
  };
  const Case cases[] = {
      {"Europe/Berlin", utc(2026, 1, 15, 12, 0), 3600, "CET", false},
      {"Europe/Berlin", utc(2026, 7, 1, 12, 0), 7200, "CEST", true},
      // The spring change happens at 01:00Z.
      {"Europe/Berlin", utc(2026, 3, 29, 0, 59), 3600, "CET", false},
      {"Europe/Berlin", utc(2026, 3, 29, 1, 0), 7200, "CEST", true},
      // Far past the transitions a file lists: its footer rule decides.
      {"Europe/Berlin", utc(2101, 7, 1, 12, 0), 7200, "CEST", true},
      {"Europe/Berlin", utc(2101, 12, 1, 12, 0), 3600, "CET", false},
      {"America/New_York", utc(2026, 7, 4, 12, 0), -4 * 3600, "EDT", true},
      // Daylight time across the turn of the year.
      {"Australia/Sydney", utc(2026, 1, 10, 0, 0), 11 * 3600, "AEDT", true},
      {"Australia/Sydney", utc(2099, 1, 10, 0, 0), 11 * 3600, "AEDT", true},
      {"Australia/Sydney", utc(2099, 7, 10, 0, 0), 10 * 3600, "AEST", false},
      {"Asia/Kolkata", utc(2026, 5, 5, 5, 5), 19800, "IST", false},
      {"UTC", utc(2026, 5, 5, 5, 5), 0, "UTC", false},
  };
  for (const auto& c : cases) {
    auto z = Zone::Load(c.zone);
    // The assertion must precede any use of `z`, which holds a zone only on success; a failure
    // ends the whole test, so later rows do not run.
    ASSERT_TRUE(z) << c.zone << ": " << z.error().Message();
    EXPECT_EQ(z->Name(), c.zone);
    ZoneOffset off = z->Lookup(c.at);
    EXPECT_EQ(off.seconds, c.offset) << c.zone << " " << FormatRFC3339(c.at);
    EXPECT_EQ(off.abbrev, c.abbrev) << c.zone << " " << FormatRFC3339(c.at);
    EXPECT_EQ(off.dst, c.dst) << c.zone << " " << FormatRFC3339(c.at);
    EXPECT_EQ(z->In(c.at).OffsetSeconds(), c.offset);
    // Equality compares instants and not the offset shown: 12:00Z and 13:00+01:00 are equal.
    EXPECT_TRUE(z->In(c.at) == c.at);
  }
}

TEST(Zoneinfo, CivilTimeBackToAnInstantAcrossTheChanges) {
  auto berlin = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Message();
  // An ordinary reading comes back to its instant.
  Time t = utc(2026, 3, 10, 1, 0);
  // Berlin is at +01:00 on 10 March, so 01:00Z reads 02:00 there.
  CivilTime c = berlin->Civil(t);
  EXPECT_EQ(c.day, 10);
  EXPECT_EQ(c.hour, 2);
  EXPECT_TRUE(berlin->FromCivil(c) == t);
  // Skipped: 02:30 on the spring night is read in winter time.
  Time skipped = berlin->FromCivil({.year = 2026, .month = 3, .day = 29, .hour = 2, .minute = 30});
  // The clock jumps from 02:00 to 03:00 at 01:00Z. Taking 02:30 at the earlier +01:00 gives
  // 01:30Z, which is already past the change and so is shown at +02:00 as 03:30.
  EXPECT_EQ(FormatRFC3339(skipped.UTC()), "2026-03-29T01:30:00Z");
  EXPECT_EQ(FormatRFC3339(skipped), "2026-03-29T03:30:00+02:00");
  // Repeated: 02:30 on the autumn night is read in winter time too.
  Time repeated = berlin->FromCivil({.year = 2026, .month = 10, .day = 25, .hour = 2, .minute = 30});
  // This reading occurs at 00:30Z (+02:00) and again at 01:30Z (+01:00); the later one is
  // expected.
  EXPECT_EQ(FormatRFC3339(repeated), "2026-10-25T02:30:00+01:00");
  // Fields out of range are carried over: day 32 of December.
  Time carried = berlin->FromCivil({.year = 2026, .month = 12, .day = 32, .hour = 12});
  EXPECT_EQ(FormatRFC3339(carried), "2027-01-01T12:00:00+01:00");
}

// A skipped reading is taken in the offset before the change and a
// repeated one in the offset after it, on either side of UTC and for
// changes of half an hour: a day's midnight that a change skips starts that
// day, not the evening before.
TEST(Zoneinfo, SkippedAndRepeatedReadingsEastAndWestOfUTC) {
  struct Case {
    const char* zone;
    CivilTime reading;
    const char* want;
  };
  // Lord Howe moves by half an hour: the skipped 02:15 at +10:30 is 15:45Z the day before, shown
  // at +11:00 as 02:45. In São Paulo the clock goes back at midnight, so the repeated 23:30
  // belongs to the previous day.
  const Case cases[] = {
      {"Europe/Berlin", {.year = 2026, .month = 3, .day = 29, .hour = 2, .minute = 30}, "2026-03-29T03:30:00+02:00"},
      {"Europe/Berlin", {.year = 2026, .month = 10, .day = 25, .hour = 2, .minute = 30}, "2026-10-25T02:30:00+01:00"},
      {"America/New_York", {.year = 2026, .month = 3, .day = 8, .hour = 2, .minute = 30}, "2026-03-08T03:30:00-04:00"},
      {"America/New_York", {.year = 2026, .month = 11, .day = 1, .hour = 1, .minute = 30}, "2026-11-01T01:30:00-05:00"},
      {"America/New_York", {.year = 2026, .month = 11, .day = 1, .hour = 0, .minute = 30}, "2026-11-01T00:30:00-04:00"},
      {"America/Sao_Paulo", {.year = 2018, .month = 11, .day = 4}, "2018-11-04T01:00:00-02:00"},
      {"America/Sao_Paulo", {.year = 2019, .month = 2, .day = 16, .hour = 23, .minute = 30}, "2019-02-16T23:30:00-03:00"},
      {"Australia/Lord_Howe", {.year = 2026, .month = 10, .day = 4, .hour = 2, .minute = 15}, "2026-10-04T02:45:00+11:00"},
      {"Australia/Lord_Howe", {.year = 2026, .month = 4, .day = 5, .hour = 1, .minute = 45}, "2026-04-05T01:45:00+10:30"},
      {"Asia/Kathmandu", {.year = 2026, .month = 6, .day = 1, .hour = 9}, "2026-06-01T09:00:00+05:45"},
  };
  for (const Case& c : cases) {
    auto z = Zone::Load(c.zone);
    ASSERT_TRUE(z) << c.zone << ": " << z.error().Message();
    Time t = z->FromCivil(c.reading);
    EXPECT_EQ(FormatRFC3339(t), c.want) << c.zone;
    // The offset carried by the result must be the one in force at that instant, not the one used
    // to interpret the reading.
    EXPECT_EQ(t.OffsetSeconds(), z->Lookup(t).seconds) << c.zone;
  }
}

TEST(Zoneinfo, NamesOutsideTheDatabaseAreUnknown) {
  // The explicit length 15 keeps the embedded NUL and the "x" after it; without it the string
  // would end at the valid name "Europe/Berlin" and load.
  for (const std::string& name : std::vector<std::string>{"Mars/Base", "../../etc/passwd", "/etc/localtime", "Europe/../UTC", "Europe//Berlin",
                           "Europe/Berlin/", std::string("Europe/Berlin\0x", 15), "Europe/Ber lin"}) {
    auto z = Zone::Load(name);
    ASSERT_FALSE(z) << name;
    EXPECT_EQ(z.error().Message(), "unknown time zone " + name);
  }
}

TEST(Zoneinfo, TheDatabaseFolderIsNotLeftThroughALink) {
  testutil::TempDir dir("zoneinfo-");
  auto berlin = ReadFile("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(berlin);
  ASSERT_TRUE(WriteFileAtomic(dir.sub("Home"), *berlin));
  testutil::TempDir outside("zoneinfo-out-");
  // The link's target holds valid zone data, so refusing "Far" can only come from where it leads,
  // not from its contents.
  ASSERT_TRUE(WriteFileAtomic(outside.sub("Far"), *berlin));
  ASSERT_EQ(::symlink(outside.sub("Far").c_str(), dir.sub("Far").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // loader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(dir.sub("Pipe").c_str(), 0600), 0);
  testutil::ScopedEnv env("ZONEINFO", dir.path());
  auto home = Zone::Load("Home");
  ASSERT_TRUE(home) << home.error().Message();
  // Summer time in Berlin, which shows that the temporary folder is in use and gives the two
  // refusals below their meaning.
  EXPECT_EQ(home->Lookup(utc(2026, 7, 1, 0, 0)).seconds, 7200);
  EXPECT_FALSE(Zone::Load("Far"));
  EXPECT_FALSE(Zone::Load("Pipe"));  // answered at once, never read
}

TEST(Zoneinfo, LocalFollowsTZ) {
  struct Case {
    std::optional<std::string> tz;
    int offset_in_july;
  };
  // POSIX rules count offsets west of UTC as positive, so "<+03>-3" is three hours east, and
  // EST5EDT in July is four hours west. A name that cannot be found yields offset 0 instead of an
  // error.
  const Case cases[] = {
      {"", 0},
      {"UTC", 0},
      {"Asia/Kolkata", 19800},
      {":Europe/Berlin", 7200},
      {"/usr/share/zoneinfo/America/New_York", -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", -4 * 3600},
      {"<+03>-3", 3 * 3600},
      {"No/Such_Zone", 0},
  };
  for (const auto& c : cases) {
    // TZ changes on each pass within one process, so a zone remembered from an earlier call would
    // fail the next row.
    testutil::ScopedEnv env("TZ", c.tz);
    Zone z = Zone::Local();
    EXPECT_EQ(z.Name(), "Local");
    EXPECT_EQ(z.Lookup(utc(2026, 7, 1, 12, 0)).seconds, c.offset_in_july) << c.tz.value_or("(unset)");
    auto loaded = Zone::Load("Local");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Lookup(utc(2026, 7, 1, 12, 0)).seconds, c.offset_in_july);
  }
}

TEST(Zoneinfo, MalformedFilesAreRefused) {
  auto berlin = ReadFile("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(berlin);
  // The untouched file must load first, otherwise the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(Zone::FromTZif("Berlin", *berlin));
  std::string bad_magic = *berlin;
  bad_magic[0] = 'X';
  std::string bad_index = *berlin;
  // The first transition's type index of the version 1 block.
  bad_index[44 + 4 * 4] = '\xff';
  bad_index[44 + 4 * 5] = '\xff';
  // A TZif header is 44 bytes long, so 43 bytes stop just short of a whole one; the longer cuts
  // end inside the data that follows.
  for (const std::string& data : std::vector<std::string>{std::string(), berlin->substr(0, 43), berlin->substr(0, 200),
                                  berlin->substr(0, berlin->size() / 2), bad_magic}) {
    EXPECT_FALSE(Zone::FromTZif("x", data)) << data.size();
  }
  EXPECT_FALSE(Zone::FromTZif("x", std::string(kMaxTZifBytes + 1, 'T')));
  // Each rule breaks one thing: nothing at all, a name under three letters, no offset, month 13, a
  // start without an end, an hour above 24, day J0 where J days start at 1, and an unclosed "<".
  for (std::string_view rule : {"", "AB1", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0", "CET-25",
                                "CET-1CEST,J0,J365", "<CET-1"}) {
    EXPECT_FALSE(Zone::FromPosixRule("x", rule)) << rule;
  }
}

TEST(Zoneinfo, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/zoneinfo", fuzzcheck::ZoneinfoOne); }

}  // namespace
}  // namespace qvl::base
