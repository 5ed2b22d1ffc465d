/*
 * Pins the observable behaviour of the spend report's two inputs: the exact error texts, the bytes
 * and modes of the saved tariffs file, the energy arithmetic, and the reading of command output.
 * Parsing and estimating are driven with literal text and hand-built facts, so neither the
 * machine's probe nor its clock is consulted. Only the load and save test touches the disk, inside
 * a temporary folder, and its steps build on one another through one path.
 */
#include "runner/internal/usage/spend/tariffs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::spend {
namespace {

// Dereferences the result unchecked, so pass only well-formed RFC 3339 literals.
base::Time at(std::string_view s) { return *base::ParseRFC3339(s); }

TEST(Tariffs, Validate) {
  // Each pair is the JSON and the exact message wanted, empty meaning valid. The order of checks
  // shows here: a price of -1 without a currency reports the price, not the missing currency.
  // Unnamed bills are numbered from 1, and month 13 fails although its digits fit the pattern.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {R"({"kwhPrice":-1})", "kwhPrice -1 is negative"},
      {R"({"currency":"eur"})", "currency \"eur\" is not a three letter code like EUR or USD"},
      {R"({"kwhPrice":0.3})", "currency is required once a price or a bill is set"},
      {R"({"currency":"EUR","subscriptions":[{"name":" ","amount":1,"period":"monthly"}]})", "subscription 1 has no name"},
      {R"({"currency":"EUR","servers":[{"name":"a","amount":1,"period":"monthly"},{"name":"b","amount":-2.5,"period":"monthly"}]})",
       "server \"b\": amount -2.5 is negative"},
      {R"({"currency":"EUR","subscriptions":[{"name":"a","amount":1,"period":"weekly"}]})",
       "subscription \"a\": period must be monthly or yearly, not \"weekly\""},
      {R"({"currency":"EUR","subscriptions":[{"name":"a","amount":1,"period":"yearly","nextChargeAt":"2026-13-01"}]})",
       "subscription \"a\": nextChargeAt must be YYYY-MM-DD, not \"2026-13-01\""},
      {R"({"currency":"EUR","subscriptions":[{"name":"a","amount":1,"period":"yearly","nextChargeAt":""}]})", ""},
  };
  for (const auto& [text, want] : cases) {
    auto t = ParseTariffs(text);
    if (want.empty()) {
      // The streamed part runs only when the expectation fails, so `error()` is not called on a
      // success.
      EXPECT_TRUE(t) << text << ": " << t.error().Message();
    } else {
      ASSERT_FALSE(t) << text;
      EXPECT_EQ(t.error().Message(), want) << text;
    }
  }
}

TEST(Tariffs, LoadAndSave) {
  testutil::TempDir dir;
  const std::string path = dir.sub("spend/tariffs.json");
  auto none = LoadTariffs(path);
  EXPECT_FALSE(none.exists);
  EXPECT_FALSE(none.err);

  ASSERT_TRUE(SaveTariffs(path, Tariffs{.Currency = "EUR", .KwhPrice = 0.25, .Subscriptions = {}, .Servers = {}}));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // Compared byte for byte: member order, two-space indent, absent lists as null and the final
  // newline are all part of the format.
  EXPECT_EQ(*text, "{\n  \"currency\": \"EUR\",\n  \"kwhPrice\": 0.25,\n  \"subscriptions\": null,\n  \"servers\": null\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.sub("spend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = LoadTariffs(path);
  EXPECT_TRUE(back.exists);
  ASSERT_FALSE(back.err);
  EXPECT_DOUBLE_EQ(back.tariffs.KwhPrice, 0.25);

  EXPECT_FALSE(SaveTariffs(path, Tariffs{.Currency = "", .KwhPrice = 1, .Subscriptions = {}, .Servers = {}}));
  // Written directly, because `SaveTariffs` validates first and could not produce a broken file.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{nope", 0600));
  auto broken = LoadTariffs(path);
  // A broken file still counts as existing, which tells it apart from a missing one.
  EXPECT_TRUE(broken.exists);
  ASSERT_TRUE(broken.err);
  EXPECT_TRUE(base::HasPrefix(broken.err->Message(), path + " does not parse: ")) << broken.err->Message();
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"currency":"usd"})", 0600));
  auto invalid = LoadTariffs(path);
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err->Message(), path + ": currency \"usd\" is not a three letter code like EUR or USD");
}

TEST(Tariffs, PerPeriod) {
  Recurring m{.Name = "m", .Amount = 36.5, .Period = "monthly", .NextChargeAt = ""};
  Recurring y{.Name = "y", .Amount = 365, .Period = "yearly", .NextChargeAt = ""};
  // A year counts as 365 days: 36.5 * 12 / 365 is 1.2 a day.
  EXPECT_DOUBLE_EQ(m.PerDay(), 36.5 * 12 / 365);
  EXPECT_DOUBLE_EQ(m.PerMonth(), 36.5);
  EXPECT_DOUBLE_EQ(y.PerDay(), 1);
  EXPECT_DOUBLE_EQ(y.PerMonth(), 365.0 / 12);
}

TEST(Energy, ProfilesAndEstimate) {
  EXPECT_EQ(ProfileFor(" MacBookPro18,3 ").Class, "laptop");
  EXPECT_EQ(ProfileFor("MACMINI9,1").Class, "desktop");
  EXPECT_EQ(ProfileFor("Mac14,13").Class, "desktop");
  EXPECT_FALSE(ProfileFor("ThinkPad").Known);

  // Load 20 over 8 cores is 2.5, capped to a utilisation of 1.
  Facts f{.Model = "Mac14,13", .Cores = 8, .Load1 = 0, .Load5 = 0, .Load15 = 20, .OnAC = true, .OnACKnown = true,
          .BootedAt = at("2026-12-10T10:00:00Z"), .Now = at("2026-12-10T12:00:00Z")};
  // The window spans 30 days, but boot was two hours before its end, so 150 W over 2 h gives 0.3
  // kWh.
  auto e = EstimateEnergy(f, at("2026-11-10T12:00:00Z"), at("2026-12-10T12:00:00Z"));
  EXPECT_DOUBLE_EQ(e.Utilisation, 1);
  EXPECT_DOUBLE_EQ(e.Watts, 150);
  EXPECT_DOUBLE_EQ(e.Hours, 2);
  EXPECT_DOUBLE_EQ(e.KWh, 0.3);
  ASSERT_EQ(e.Notes.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(e.Notes[0], "counted since boot (")) << e.Notes[0];

  // With no core count the load of 3 cannot be scaled, and with no boot time the 12 hour window
  // counts for nothing.
  Facts bare{.Model = "box", .Cores = 0, .Load1 = 0, .Load5 = 0, .Load15 = 3, .OnAC = false, .OnACKnown = false,
             .BootedAt = {}, .Now = {}};
  auto b = EstimateEnergy(bare, at("2026-12-10T00:00:00Z"), at("2026-12-10T12:00:00Z"));
  EXPECT_EQ(b.Notes, (std::vector<std::string>{"machine model \"box\" not recognised, desktop watts used as the safer guess",
                                               "core count unknown, load taken as idle", "boot time unknown, no hours counted"}));
  EXPECT_DOUBLE_EQ(b.Watts, 40);
  EXPECT_DOUBLE_EQ(b.KWh, 0);
}

TEST(Probe, OutputReaders) {
  auto boot = ParseBootTime("{ sec = 1766800000, usec = 12 } Sat Dec 27");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->Unix(), 1766800000);
  EXPECT_FALSE(ParseBootTime("nothing"));
  EXPECT_FALSE(ParseBootTime("sec = x1"));
  auto load = ParseLoadAvg("{ 1.50 2.25 3.75 }\n");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(std::get<2>(*load), 3.75);
  auto few = ParseLoadAvg("{ 1 2 }");
  ASSERT_FALSE(few);
  // The message quotes the text without its braces.
  EXPECT_EQ(few.error().Message(), "loadavg \"1 2\" has fewer than three numbers");
  EXPECT_EQ(ParsePmset("Now drawing from 'AC Power'"), std::make_pair(true, true));
  EXPECT_EQ(ParsePmset("Now drawing from 'Battery Power'"), std::make_pair(false, true));
  // The second value is false here, so the first must not be read as running on battery.
  EXPECT_EQ(ParsePmset(""), std::make_pair(false, false));
}

}  // namespace
}  // namespace qvl::spend
