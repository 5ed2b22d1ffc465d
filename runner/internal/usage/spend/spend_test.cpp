/*
 * Checks the spend report from raw ledger text to printed output, with times and prices fixed in
 * literals so the expected amounts can be worked out by hand. Several cases fill an Inputs value,
 * pass it to Build and inspect the windows, lines and totals that come back; some then print the
 * report or turn it into JSON and search the text. The clock, prices and machine facts go in
 * through Inputs. The ReadUsage case works on files in a temporary directory.
 */
#include "runner/internal/usage/spend/spend.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/testutil.hpp"

// Must stay at global scope with C linkage, or the corpus test at the end would link against a
// different symbol.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::spend {
namespace {

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
base::Time when(std::string_view s) { return *base::ParseRFC3339(s); }

// "m" is the one model with a price row; a hosted call on another name counts as unpriced. Prices
// are per million tokens, so a million input tokens cost 3.0.
tokens::Table table() {
  tokens::Table t;
  t.Version = "v1";
  t.Prices["m"] = tokens::Price{.Input = 3, .CacheWrite = 3.75, .CacheRead = 0.3, .Output = 15};
  return t;
}

// The fixed three minutes are what the local line later shows as "3.0 min".
Call call(std::string provider, std::string model, int64_t in, int64_t out, std::string_view start) {
  return Call{.Provider = std::move(provider), .Model = std::move(model), .Input = in, .Output = out, .CachedInput = 0,
              .StartedAt = when(start), .Duration = std::chrono::minutes(3)};
}

TEST(ParseUsage, LinesAndSkips) {
  // The blank lines are neither calls nor skips. The two skips are the start time "yesterday" and
  // the text that is not JSON. The last line has no newline and no provider, yet still counts as a
  // call.
  auto u = ParseUsage(
      R"({"provider":" Anthropic ","model":"m","startedAt":"2026-12-01T10:00:00.5Z","durationMs":1500,"inputTokens":10,"outputTokens":-3,"cachedInputTokens":7})" "\n"
      "\n   \n"
      R"({"provider":"x","startedAt":"yesterday"})" "\n"
      "not json\n"
      R"({"startedAt":"2026-12-01T10:00:00Z"})");
  ASSERT_FALSE(u.Err);
  EXPECT_EQ(u.Skipped, 2);
  ASSERT_EQ(u.Calls.size(), 2u);
  EXPECT_EQ(u.Calls[0].Provider, "anthropic");
  // A negative token count is held at 0, so it cannot lower a sum.
  EXPECT_EQ(u.Calls[0].Output, 0);
  EXPECT_EQ(u.Calls[0].CachedInput, 7);
  EXPECT_EQ(u.Calls[0].Duration, std::chrono::milliseconds(1500));
  EXPECT_EQ(u.Calls[1].Provider, "unknown");
}

TEST(ReadUsage, MissingFileAndLongLines) {
  testutil::TempDir dir;
  auto none = ReadUsage(dir.sub("usage.jsonl"));
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(none.Calls.empty());
  const std::string good = R"({"provider":"p","startedAt":"2026-12-01T10:00:00Z"})";
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("a.jsonl"), good + "\n" + good, 0600));
  auto two = ReadUsage(dir.sub("a.jsonl"));
  ASSERT_FALSE(two.Err);
  EXPECT_EQ(two.Calls.size(), 2u);
  // The overlong line sits between two good ones: the call before it is kept, the read stops with
  // an error, and the call after it is not reached.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("b.jsonl"), good + "\n" + std::string(kUsageLineMax + 1, 'x') + "\n" + good + "\n", 0600));
  auto cut = ReadUsage(dir.sub("b.jsonl"));
  ASSERT_TRUE(cut.Err);
  EXPECT_EQ(cut.Calls.size(), 1u);
  // An overlong last line without a newline must fail too, not pass as a quiet end of file.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("c.jsonl"), good + "\n" + std::string(kUsageLineMax + 1, 'x'), 0600));
  EXPECT_TRUE(ReadUsage(dir.sub("c.jsonl")).Err);
}

TEST(Build, WindowsLinesAndTotals) {
  Inputs in;
  in.Now = when("2026-12-10T12:00:00Z");
  in.Prices = table();
  in.Calls = {
      call("anthropic", "m", 1'000'000, 0, "2026-12-10T11:00:00Z"),
      call("anthropic", "mystery", 10, 10, "2026-12-10T11:30:00Z"),
      call("anthropic", "m", 0, 0, "2026-12-09T11:30:00Z"),
      call("local", "llama", 500, 500, "2026-12-01T11:30:00Z"),
      // Exactly at the window's end belongs to no window ending there.
      call("openai", "m", 1000, 0, "2026-12-10T12:00:00Z"),
  };
  // 36.5 a month is 36.5 * 12 / 365 = 1.2 a day, so the 30 day window shows 36.00.
  in.TariffsRead = Tariffs{.Currency = "EUR", .KwhPrice = 0, .Subscriptions = std::vector<Recurring>{{.Name = "Plan", .Amount = 36.5, .Period = "monthly", .NextChargeAt = ""}}, .Servers = {}};
  in.HasTariffs = true;
  in.FactsError = "sysctl hw.model: not here";
  auto r = Build(in);
  ASSERT_EQ(r.Windows.size(), 2u);
  EXPECT_EQ(r.Notes, std::vector<std::string>{"electricity not estimated: sysctl hw.model: not here"});
  EXPECT_FALSE(r.TariffHint.empty());

  const auto& month = r.Windows[1];
  ASSERT_EQ(month.Lines.size(), 3u);
  const Line& a = month.Lines[0];
  EXPECT_EQ(a.Label, "anthropic");
  // The three are the priced call, the "mystery" call and the call of the day before with no
  // tokens. The call at exactly 12:00 is on "openai", which gets no line.
  EXPECT_EQ(a.Calls, 3);
  EXPECT_EQ(a.Unpriced, 1);
  EXPECT_DOUBLE_EQ(*a.Amount, 3.0);
  EXPECT_EQ(a.Note, "3 calls; 1 call on models without a price row (mystery): tokens counted, money not");
  const Line& local = month.Lines[1];
  EXPECT_EQ(local.Label, "local");
  // Local work has an amount of zero, not an empty one: it is known to cost nothing at a provider.
  EXPECT_DOUBLE_EQ(*local.Amount, 0);
  EXPECT_EQ(local.Note, "1 call, 3.0 min of machine time, no provider bill");
  const Line& plan = month.Lines[2];
  EXPECT_DOUBLE_EQ(plan.Quantity, 30);
  EXPECT_DOUBLE_EQ(*plan.Amount, 36.5 * 12 / 365 * 30);
  EXPECT_TRUE(month.Incomplete);
  // Dollars and euros are totalled apart, as no exchange rate is given; the printed total joins
  // them with a plus sign.
  EXPECT_DOUBLE_EQ(month.Totals.at("USD"), 3.0);

  std::ostringstream out;
  PrintReport(out, r);
  const std::string text = out.str();
  EXPECT_TRUE(testutil::HasAll(text, {"  subscription Plan                        30 d           EUR 36.00  tariff   \n",
                                      "  total                                          EUR 36.00 + USD 3.00 (+ lines without money)\n",
                                      "token prices: table v1 (list price"}));
}

TEST(PrintReport, LedgerNamesAreShownNotObeyedByTheTerminal) {
  // Providers and models are what the runs recorded in the usage ledger:
  // their escape sequences and controls are printed visibly, never sent.
  Inputs in;
  in.Now = when("2026-12-10T12:00:00Z");
  in.Prices = table();
  // The literal is split before "1A" because a hex escape takes every hex digit that follows, and
  // "\x9b1A" would be read as one oversized escape. The bytes c2 9b are the UTF-8 form of the
  // control character U+009B.
  in.Calls = {call("p\x1b]0;owned\x07", "mystery\x1b[2J", 10, 10, "2026-12-10T11:30:00Z"),
              call("anthropic", "m\r\xc2\x9b" "1A", 10, 10, "2026-12-10T11:40:00Z")};
  in.FactsError = "sysctl hw.model: \x1b[8m";
  std::ostringstream out;
  PrintReport(out, Build(in));
  const std::string text = out.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_TRUE(testutil::HasAll(text, {"tokens p\\e]0;owned\\x07", "(mystery\\e[2J)", "(m\\r\\x9b1A)",
                                      "sysctl hw.model: \\e[8m"}))
      << text;
}

TEST(Build, MachineTimeOfManyLongRunsHoldsAtTheBound) {
  // Each run's duration is held far below the bound, but nine such runs
  // of the ledger together would pass it: the sum stays at the bound.
  std::string ledger;
  for (int i = 0; i < 9; ++i) {
    ledger += R"({"provider":"local","model":"llama","startedAt":"2026-12-10T11:00:00Z","durationMs":1e18,"inputTokens":1})";
    ledger += "\n";
  }
  const Usage u = ParseUsage(ledger);
  ASSERT_FALSE(u.Err);
  ASSERT_EQ(u.Calls.size(), 9u);
  Inputs in;
  in.Now = when("2026-12-10T12:00:00Z");
  in.Prices = table();
  in.Calls = u.Calls;
  auto r = Build(in);
  ASSERT_EQ(r.Windows.size(), 2u);
  ASSERT_EQ(r.Windows[0].Lines.size(), 1u);
  // The bound is 2^63 nanoseconds: about 9223372036.85 seconds, or 153722867.3 minutes. A sum that
  // wrapped would show a negative or much smaller number.
  EXPECT_EQ(r.Windows[0].Lines[0].Note, "9 calls, 153722867.3 min of machine time, no provider bill");
}

TEST(Windows, TodayStartsAtLocalMidnight) {
  const base::Time now = when("2026-12-10T12:34:56Z");
  auto w = Windows(now);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Label, "today");
  // Compared as local text, so the check does not depend on the time zone of the machine running
  // it. The layouts spell out a reference time, so "15:04:05" means hours, minutes and seconds.
  EXPECT_EQ(base::FormatLocal(w[0].From, "15:04:05"), "00:00:00");
  EXPECT_EQ(base::FormatLocal(w[0].From, "2006-01-02"), base::FormatLocal(now, "2006-01-02"));
  EXPECT_EQ(w[1].Label, "30 days");
  EXPECT_EQ(base::FormatRFC3339(w[1].From.UTC()), "2026-11-10T12:34:56Z");
}

TEST(Build, ElectricityWithoutTariff) {
  Inputs in;
  in.Now = when("2026-12-10T12:00:00Z");
  in.Prices = table();
  // With a load of zero the laptop profile stays at its idle 15 W, which the printed line below
  // repeats.
  in.MachineFacts = Facts{.Model = "MacBookAir10,1", .Cores = 8, .Load1 = 0, .Load5 = 0, .Load15 = 0, .OnAC = false,
                          .OnACKnown = true, .BootedAt = when("2026-12-01T00:00:00Z"), .Now = in.Now};
  auto r = Build(in);
  for (const auto& w : r.Windows) {
    ASSERT_EQ(w.Lines.size(), 1u);
    EXPECT_EQ(w.Lines[0].Kind, "electricity");
    // No tariff means the amount is absent, not zero, so the line adds no currency to the totals.
    EXPECT_FALSE(w.Lines[0].Amount);
    EXPECT_TRUE(w.Totals.empty());
  }
  EXPECT_EQ(r.Notes.size(), 1u);
  std::ostringstream out;
  PrintReport(out, r);
  EXPECT_NE(out.str().find("nothing priced\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("(+ lines without money)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("electricity: MacBookAir10,1 as a laptop, 15 W idle / 60 W under load, load 0% of 8 cores right now"),
            std::string::npos)
      << out.str();
  const std::string json = base::MarshalIndent(ToJSON(r));
  EXPECT_NE(json.find("\"lines\": [\n"), std::string::npos);
  // Empty totals must still appear as an object, so a reader of the JSON need not handle a null or
  // a missing key.
  EXPECT_NE(json.find("\"totals\": {}"), std::string::npos) << json;
}

TEST(Spend, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::spend
