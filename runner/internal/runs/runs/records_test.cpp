/*
 * Checks the run records, their JSON and their validation, together with template expansion,
 * duration history and forecasts from the neighbouring headers. Most tests walk a table of cases,
 * with a fixed clock passed in where time matters, so results don't depend on when they run. The
 * history tests use real files in temporary folders and reopen them to imitate a restart. Store's
 * saving and loading are not exercised here; the record tests go through the JSON text in memory.
 */
#include "runner/internal/runs/runs/records.hpp"


#include <gtest/gtest.h>

#include <limits>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/testutil/cpu_time.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/runs/runs/forecast.hpp"

// The fuzz entry point is defined outside this file and must be linked into the test, which calls
// it for the corpus replay at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::runs {
namespace {

using namespace std::chrono_literals;
using base::Time;

// An args object `depth` levels deep: lists inside it down to a text.
Json nestedArgs(size_t depth) {
  Json v("bottom");
  // Starts at 1 because the outer object is itself a level: depth 64 makes 63 lists inside one
  // object.
  for (size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
  return Json{{"x", std::move(v)}};
}

// The exact message is compared, so rewording a refusal in Validate means changing it here as
// well.
TEST(Spec, ValidateNamesTheFirstFault) {
  auto one = [](StepSpec s) { return Spec{.title = "T", .steps = {std::move(s)}}; };
  // Knows a single use, so "ci" below is refused while "sleep" gets through to the later checks.
  const auto known = [](std::string_view use) { return use == "sleep"; };
  struct Case {
    Spec spec;
    std::string want;  // "" when valid
  };
  // The third case has two good steps first, to show that the position in the message counts from
  // 1. The backslash case expects it doubled, because ids are quoted with escapes. The last two
  // sit on either side of the depth limit: 64 levels pass and 65 are refused.
  const Case cases[] = {
      {Spec{.title = "  ", .steps = {{.id = "a", .use = "sleep"}}}, "title is required: invalid run spec"},
      {Spec{.title = "T"}, "a run needs at least one step: invalid run spec"},
      {Spec{.title = "T", .steps = {{.id = "a", .use = "sleep"}, {.id = "b", .use = "sleep"}, {.id = " ", .use = "sleep"}}},
       "step 3: id is required: invalid run spec"},
      {Spec{.title = "T", .steps = {{.id = "a", .use = "sleep"}, {.id = " a ", .use = "sleep"}}},
       "step \"a\": id repeats: invalid run spec"},
      {one({.id = "a", .use = "ci"}), "step \"a\": unknown use \"ci\": invalid run spec"},
      {one({.id = "a", .use = "sleep", .gate = "Consent"}), "step \"a\": unknown gate \"Consent\": invalid run spec"},
      {one({.id = "a", .use = "sleep", .retry = {.max = -1}}), "step \"a\": negative retry or estimate: invalid run spec"},
      {one({.id = "a", .use = "sleep", .estimateSec = -5}), "step \"a\": negative retry or estimate: invalid run spec"},
      {one({.id = "../x", .use = "sleep"}), "step \"../x\": id must be a plain folder name: invalid run spec"},
      {one({.id = "..", .use = "sleep"}), "step \"..\": id must be a plain folder name: invalid run spec"},
      {one({.id = "a\\b", .use = "sleep"}), "step \"a\\\\b\": id must be a plain folder name: invalid run spec"},
      {one({.id = "a", .use = "sleep", .retry = {.factor = 0.5}, .gate = "payment"}), ""},
      {one({.id = "a", .use = "sleep", .gate = ""}), ""},
      {one({.id = "a", .use = "sleep", .args = nestedArgs(kMaxArgsDepth)}), ""},
      {one({.id = "a", .use = "sleep", .args = nestedArgs(kMaxArgsDepth + 1)}),
       "step \"a\": args nest deeper than 64 levels: invalid run spec"},
  };
  for (const auto& c : cases) {
    auto r = c.spec.Validate(known);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    // ASSERT, not EXPECT: the next lines read the error, which exists when the result failed.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrInvalidSpec));
  }
  // The same use would be refused with `known` given; here the default argument leaves it out.
  EXPECT_TRUE(one({.id = "a", .use = "anything"}).Validate()) << "without a test every use passes";
}

TEST(Retry, DelayGrowsAndIsCapped) {
  struct Case {
    Retry r;
    int64_t attempt;
    int64_t want;
  };
  // An empty rule waits 10 seconds at any attempt, since its factor of 0 counts as 1. Factor 1.5
  // at attempt 3 gives 22.5 and shows that fractions are cut, not rounded. For 3600 and 10 the
  // second wait would be 36,000, so attempt 3 gets the cap; attempt 1,000,000 checks that a long
  // series neither overflows nor drags.
  const Case cases[] = {
      {{}, 1, 10},
      {{}, 5, 10},
      {{.backoffSec = 30, .factor = 2}, 1, 30},
      {{.backoffSec = 30, .factor = 2}, 2, 60},
      {{.backoffSec = 30, .factor = 2}, 3, 120},
      {{.backoffSec = 10, .factor = 1.5}, 2, 15},
      {{.backoffSec = 10, .factor = 1.5}, 3, 22},
      {{.backoffSec = 10, .factor = 0.5}, 3, 10},
      {{.backoffSec = -4}, 1, 10},
      {{.backoffSec = 3600, .factor = 10}, 3, 21600},
      {{.backoffSec = 3600, .factor = 10}, 1000000, 21600},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Delay(c.attempt), c.want) << c.r.backoffSec << " " << c.attempt;
}

TEST(Templates, TextFormAndExpand) {
  // `big` and `real` hold the same amount as a whole number and as a real, because the two print
  // differently: 1234567 against 1.234567e+06.
  const std::map<std::string, Json> prev = {
      {"build", Json{{"url", "https://x/1"}, {"n", 3}, {"big", 1234567}, {"real", 1234567.0}, {"tiny", 0.00000015},
                     {"list", Json::array({1, "a", nullptr})}, {"ok", true}}},
      {"a-b", Json{{"k_1", "dash"}}},
  };
  struct Case {
    std::string in;
    std::string want;
  };
  // A reference that can't be resolved stays exactly as written, be it an unknown step or an
  // unknown key. Blanks, tabs and line breaks may stand next to the braces but not after the dot.
  // With three braces the inner pair is used and the outer one stays as text, giving "{3}".
  const Case cases[] = {
      {"{{ build.url }}", "https://x/1"},
      {"{{build.url}}/x", "https://x/1/x"},
      {"{{\tbuild.url\n}}", "https://x/1"},
      {"{{ deploy.url }}", "{{ deploy.url }}"},
      {"{{ build.nope }}", "{{ build.nope }}"},
      {"{{ build.n }}", "3"},
      {"{{ build.big }}", "1234567"},
      {"{{ build.real }}", "1.234567e+06"},
      {"{{ build.tiny }}", "1.5e-07"},
      {"{{ build.list }}", "[1 a <nil>]"},
      {"{{ build.ok }}", "true"},
      {"{{ a-b.k_1 }}", "dash"},
      {"{{ build. url }}", "{{ build. url }}"},
      {"{{{build.n}}}", "{3}"},
  };
  // Both sides are texts: a template that is nothing but a number reference still gives "3", not
  // the number 3.
  for (const auto& c : cases) EXPECT_EQ(Expand(Json(c.in), prev), Json(c.want)) << c.in;
  // Deep inside lists and objects; keys are never expanded.
  Json args{{"{{build.n}}", Json{{"list", Json::array({"x {{build.n}}", 7})}}}};
  // The key that looks like a template and the plain number 7 come through unchanged; just the
  // text inside the list is filled in.
  EXPECT_EQ(Expand(args, prev), (Json{{"{{build.n}}", Json{{"list", Json::array({"x 3", 7})}}}}));
  // With no earlier outputs every reference is unresolved, so the args come back as they were.
  EXPECT_EQ(Expand(Json{{"a", "{{build.n}}"}}, {}), (Json{{"a", "{{build.n}}"}}));
}

// An args object of many keys is filled in in time that grows with it:
// four times the keys take about four times the work (the thread's
// processor time, the least of three rounds), not sixteen.
TEST(Records, ManyArgsAreFilledInInProportionToTheirNumber) {
  const std::map<std::string, Json> prev = {{"build", Json{{"n", 3}}}};
  auto fill_cost = [&](int keys) {
    Json args = Json::object();
    // The keys differ by their index, so appending straight to the object's members creates no
    // duplicates.
    for (int i = 0; i < keys; ++i) args.as_object().emplace_back("file-" + std::to_string(i) + ".txt", "{{build.n}}");
    double least = 0;
    for (int round = 0; round < 3; ++round) {
      // The clock is read after the args are built, so the cost measured is that of Expand alone.
      const double from = testutil::ThreadCPUNanos();
      const Json got = Expand(args, prev);
      const double spent = testutil::ThreadCPUNanos() - from;
      EXPECT_EQ(got.size(), static_cast<size_t>(keys));
      EXPECT_EQ(got["file-0.txt"], "3");
      // The first round sets the least whatever it cost; later rounds can lower it. Taking the
      // least drops rounds slowed by other work on the machine.
      if (round == 0 || spent < least) least = spent;
    }
    return least;
  };
  const double small = fill_cost(3000);
  const double large = fill_cost(12000);
  // Eight lies between the fourfold cost of linear work and the sixteenfold cost of quadratic
  // work, leaving a factor of two for noise on either side.
  EXPECT_LT(large, 8 * small) << "3,000 keys: " << small / 1e6 << " ms; 12,000 keys: " << large / 1e6 << " ms";
}

TEST(Records, AWholeNumberFillsInTheSameDigitsAfterARestart) {
  // A handler's output and a step's arguments read back from the run file
  // keep their whole numbers whole, so a template fills in what it filled
  // in before the restart, and a real keeps its form.
  Step s;
  s.spec = {.id = "a", .use = "x", .args = Json{{"equals", Json::array({1000000, 2.5})}}};
  // The middle number is the largest unsigned 64-bit value: it fits neither a signed 64-bit
  // integer nor, exactly, a double, so a reader that went through either would change its digits.
  s.out = Json{{"n", 1234567}, {"big", uint64_t(18446744073709551615ULL)}, {"real", 2.5e-7}};
  const std::map<std::string, Json> in_memory = {{"a", s.out}};
  Step back;
  // Marshal and Unmarshal stand in for the restart: the step goes through text, as it would
  // through its run file.
  ASSERT_TRUE(FromJSON(*base::Unmarshal(base::Marshal(ToJSON(s))), back));
  const std::map<std::string, Json> after = {{"a", back.out}};
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"{{a.n}}", "1234567"}, {"{{a.big}}", "18446744073709551615"}, {"{{a.real}}", "2.5e-07"}}) {
    // The same want is checked before and after the round trip, so a change of form on either side
    // fails.
    EXPECT_EQ(Expand(Json(in), in_memory), Json(want)) << in;
    EXPECT_EQ(Expand(Json(in), after), Json(want)) << in;
  }
  EXPECT_EQ(back.spec.args, s.spec.args);
  // Checks the number's type as well as its value: 1000000 must come back as an integer, because a
  // real would be filled in with an exponent.
  EXPECT_TRUE(back.spec.args["equals"].as_array()[0].is_integer());
}

// Seconds are cut, 59.9 giving 59, while minutes below an hour are rounded: 90 s is 1.5 min and
// gives 2, 150 s gives 3. Rounding may reach "60 min" without turning into an hour. From an hour
// on minutes are cut again, so 7199 s is 1 h 59 min, and zero minutes are left out.
TEST(Human, ShortDurations) {
  const std::pair<base::Duration, std::string> cases[] = {
      {59900ms, "59 s"}, {90s, "2 min"}, {59min + 40s, "60 min"}, {3600s, "1 h"}, {3660s, "1 h 1 min"},
      {7199s, "1 h 59 min"}, {0s, "0 s"}, {150s, "3 min"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Human(d), want);
}

TEST(History, MedianOfTheLastTwenty) {
  History h;
  const Time t = Time::FromUnix(1'800'000'000);
  // Recorded out of order on purpose: the middle by value is 20, though the middle one recorded is
  // 30.
  for (int s : {10, 30, 20}) ASSERT_TRUE(h.Record("k", "a", std::chrono::seconds(s), t));
  EXPECT_EQ(h.Expect("k", "a"), std::optional<base::Duration>(20s));
  ASSERT_TRUE(h.Record("k", "a", 40s, t));
  // With an even count the median is the mean of the middle two: 10, 20, 30, 40 give 25.
  EXPECT_EQ(h.Expect("k", "a"), std::optional<base::Duration>(25s));
  // Durations are kept per kind and step together; matching just one of them finds nothing.
  EXPECT_FALSE(h.Expect("k", "b"));
  EXPECT_FALSE(h.Expect("other", "a"));
  History many;
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(many.Record("k", "a", std::chrono::seconds(i), t));
  // Of 25 records the last twenty, 6 to 25, count; their middle two are 15 and 16, hence 15.5 s.
  // All 25 together would give 13 s.
  EXPECT_EQ(many.Expect("k", "a"), std::optional<base::Duration>(15500ms)) << "6..25";
}

TEST(History, FileLinesSurviveAndAnOverlongLineEndsTheReading) {
  testutil::TempDir dir("runs-history-");
  const std::string path = dir.path() + "/history.jsonl";
  {
    // The inner scope lets go of this history before the file is read and opened again below.
    auto h = OpenHistory(path);
    ASSERT_TRUE(h->Record("k", "a", 10s, Time::FromUnix(1'800'000'000)));
    ASSERT_TRUE(h->Record("k", "a", 30s, Time::FromUnix(1'800'000'100)));
  }
  auto line = base::ReadFile(path);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("{\"kind\":\"k\",\"step\":\"a\",\"sec\":10,\"at\":"), std::string::npos) << *line;
  // The mean of 10 and 30, now taken from the file rather than from memory.
  EXPECT_EQ(OpenHistory(path)->Expect("k", "a"), std::optional<base::Duration>(20s));
  ASSERT_TRUE(base::AppendLine(path, "not json"));
  // Neither this line nor the one that isn't JSON may count. Were -3 taken as a duration, the
  // median of -3, 10 and 30 would drop to 10.
  ASSERT_TRUE(base::AppendLine(path, "{\"kind\":\"k\",\"step\":\"a\",\"sec\":-3}"));
  // 70,000 blanks make the line too long for the reader, which stops there. The valid 1000 s line
  // after it is therefore not seen; if it were, the median would be 30 instead of 20.
  ASSERT_TRUE(base::AppendLine(path, std::string(70000, ' ') + "{}"));
  ASSERT_TRUE(base::AppendLine(path, "{\"kind\":\"k\",\"step\":\"a\",\"sec\":1000}"));
  EXPECT_EQ(OpenHistory(path)->Expect("k", "a"), std::optional<base::Duration>(20s));
  // A missing file is an empty history, not an error: the history opens and merely expects
  // nothing.
  EXPECT_FALSE(OpenHistory(dir.path() + "/missing")->Expect("k", "a"));
}

// A line longer than OpenHistory reads ends its reading, so Record refuses
// one: appended, every duration after it was lost to each later start.
TEST(History, ALineLongerThanTheReaderTakesIsRefusedAndLaterOnesStillLoad) {
  testutil::TempDir dir("runs-history-");
  const std::string path = dir.path() + "/history.jsonl";
  auto h = OpenHistory(path);
  ASSERT_TRUE(h->Record("k", "a", 10s, Time::FromUnix(1'800'000'000)));
  // The long kind makes the whole line too long, since the kind is written into it.
  auto big = h->Record(std::string(70000, 'k'), "a", 5s, Time::FromUnix(1'800'000'050));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  // The refused duration must not stay in memory either, or this history would answer differently
  // from one reopened from the file.
  EXPECT_FALSE(h->Expect(std::string(70000, 'k'), "a"));
  ASSERT_TRUE(h->Record("k", "a", 30s, Time::FromUnix(1'800'000'100)));
  // Both good records are read back, the one before the refusal and the one after it, giving the
  // mean of 10 and 30.
  EXPECT_EQ(OpenHistory(path)->Expect("k", "a"), std::optional<base::Duration>(20s));
}

// The file is appended to and never cut: past any fixed size it is still
// read, and the durations at its end still count.
TEST(History, AFileLargerThanAnyWholeReadStillLoads) {
  testutil::TempDir dir("runs-history-");
  const std::string path = dir.path() + "/history.jsonl";
  std::string filler;
  // 60,000 characters stay under the length that ends the reading, so these lines are skipped one
  // by one. Each ends in a line break, so the record appended later starts on a line of its own.
  // It takes 1,119 of them to pass 64 MiB.
  const std::string junk = std::string(60000, 'x') + "\n";
  while (filler.size() <= (size_t{64} << 20)) filler += junk;
  ASSERT_TRUE(base::WriteFileAtomic(path, filler));
  ASSERT_TRUE(base::AppendLine(path, "{\"kind\":\"k\",\"step\":\"a\",\"sec\":12}"));
  // Just one good record exists, at the very end, so 12 s can be found if the whole file has been
  // read through.
  EXPECT_EQ(OpenHistory(path)->Expect("k", "a"), std::optional<base::Duration>(12s));
}

// Builds an active run with no id and no times. The cursor counts from 0, while headlines count
// steps from 1.
Run runOf(std::vector<Step> steps, int64_t cursor = 0) {
  runs::Run r;
  r.title = "Ship";
  r.kind = "k";
  r.status = "active";
  r.cursor = cursor;
  r.steps = std::move(steps);
  return r;
}

// Leaves progress at its default of -1, nothing reported, and the start time at zero, not started.
// Tests set these when a case needs them.
Step stepOf(std::string id, std::string status, int64_t estimate = 0) {
  Step s;
  s.spec.id = std::move(id);
  s.spec.estimateSec = estimate;
  s.status = std::move(status);
  return s;
}

TEST(Forecast, TimeLeftOfTheCurrentStep) {
  const Time now = Time::FromUnix(1'800'000'000);
  struct Case {
    std::string what;
    Step current;
    int64_t remaining;
    bool known;
    bool overdue;
  };
  // Starts the step `ago` before the fixed `now`; `p` of -1 means no progress was reported and an
  // estimate of 0 means there is none.
  auto started = [&](base::Duration ago, double p, int64_t estimate) {
    Step s = stepOf("a", "waiting", estimate);
    s.startedAt = now.Add(-ago);
    s.progress = p;
    return s;
  };
  Step reported = started(10min, -1, 0);
  // The handler said 90 s were left, 30 s ago, so 60 remain. The copy below moves that report to
  // 100 s ago: the remainder would be -10 and is held at 0, still known.
  reported.leftSec = 90;
  reported.leftAt = now.Add(-30s);
  Step reported_long_ago = reported;
  reported_long_ago.leftAt = now.Add(-100s);
  // With progress 0.5 after 10 of 60 minutes, the pace so far decides: another 10 minutes, 600 s.
  // After 5 minutes, less than a tenth of the hour, the pace isn't used yet and half the estimate
  // is left, 1800 s. Without progress the estimate counts down, 3600 - 1200 = 2400, and once 70
  // minutes have passed the step is overdue and the time left unknown.
  const Case cases[] = {
      {"not started: the expectation", stepOf("a", "pending", 120), 120, true, false},
      {"the handler's own estimate", reported, 60, true, false},
      {"the handler's estimate, used up", reported_long_ago, 0, true, false},
      {"progress after a tenth", started(10min, 0.5, 3600), 600, true, false},
      {"progress before a tenth", started(5min, 0.5, 3600), 1800, true, false},
      {"no progress past the expectation", started(70min, -1, 3600), 0, false, true},
      {"no progress within the expectation", started(20min, -1, 3600), 2400, true, false},
      {"nothing known", started(1min, -1, 0), 0, false, false},
  };
  for (const auto& c : cases) {
    // No history is given, so an expectation can come from the step's own estimate alone.
    Forecast f = ForecastOf(runOf({c.current}), nullptr, now);
    EXPECT_EQ(f.remainingSec, c.remaining) << c.what;
    EXPECT_EQ(f.known, c.known) << c.what;
    EXPECT_EQ(f.overdue, c.overdue) << c.what;
    // A finish time goes with a known forecast and is missing otherwise, so readers may test
    // either.
    EXPECT_EQ(f.finish.has_value(), c.known) << c.what;
  }
  Forecast past = ForecastOf(runOf({started(70min, -1, 3600)}), nullptr, now);
  EXPECT_EQ(Headline(past, runOf({started(70min, -1, 3600)})), "Ship: step 1 of 1 «a», running past its estimate");
}

// Seconds past what nanoseconds hold, in a spec's estimate or a handler's
// report, forecast the longest time rather than wrapping into a negative one.
TEST(Forecast, SecondsPastTheDurationRangeHoldAtItsEnd) {
  const Time now = Time::FromUnix(1'800'000'000);
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // The most whole seconds that fit in a signed 64-bit count of nanoseconds: 9,223,372,036, about
  // 292 years.
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  Step told = stepOf("a", "waiting");
  told.startedAt = now.Add(-1min);
  told.leftSec = kHuge;
  told.leftAt = now.Add(-30s);
  // The second huge step matters: each step's time may be held at the limit by itself, yet adding
  // two of them would still overflow, so the sum has to be held as well.
  const std::vector<Step> cases[] = {
      {stepOf("a", "pending", kHuge), stepOf("b", "pending", kHuge)},
      {told, stepOf("b", "pending", kHuge)},
  };
  for (const auto& steps : cases) {
    Forecast f = ForecastOf(runOf(steps), nullptr, now);
    EXPECT_EQ(f.remainingSec, kLongest) << steps[0].leftSec;
    EXPECT_TRUE(f.known);
    ASSERT_TRUE(f.finish.has_value());
    // A finish before `now` would mean that adding the longest time to the clock had wrapped.
    EXPECT_TRUE(f.finish->After(now));
  }
}

TEST(Forecast, HeadlinesAndLines) {
  const Time now = Time::FromUnix(1'800'000'000);
  History h;
  // Gives "build" an expectation of 5 minutes from history; the other steps in this test have none
  // there.
  ASSERT_TRUE(h.Record("k", "build", 300s, now));
  Step deploy = stepOf("deploy", "gated");
  deploy.spec.title = "Deploy";
  deploy.spec.gate = "consent";
  runs::Run r = runOf({stepOf("build", "ok"), deploy, stepOf("check", "pending")}, 1);
  Forecast f = ForecastOf(r, &h, now);
  EXPECT_EQ(f.step, 2);
  // The total holds just the 300 s of "build", since neither "deploy" nor "check" has an
  // expectation. With the time of those steps missing, the forecast isn't known.
  EXPECT_EQ(f.totalSec, 300);
  EXPECT_FALSE(f.known);
  EXPECT_EQ(Headline(f, r), "Ship: step 2 of 3 «Deploy» waits for you (consent)");
  // Only the first step has an expectation: "at least".
  runs::Run first = runOf({stepOf("build", "pending"), stepOf("x", "pending"), stepOf("y", "pending")});
  EXPECT_EQ(Headline(ForecastOf(first, &h, now), first), "Ship: step 1 of 3 «build», at least 5 min left");
  runs::Run est = runOf({stepOf("build", "pending", 120)});
  // History says 300 s for this step but its own estimate says 120, and the headline shows 2 min:
  // the estimate in the spec comes first.
  EXPECT_EQ(Headline(ForecastOf(est, &h, now), est), "Ship: step 1 of 1 «build», about 2 min left");

  Step build = stepOf("build", "ok");
  build.spec.title = "Build";
  Step failed = stepOf("deploy", "failed");
  failed.spec.title = "Deploy";
  failed.reason = "timeout";
  runs::Run ended = runOf({build, failed}, 1);
  ended.status = "failed";
  ended.reason = "step \"deploy\" failed after 1 attempt(s): timeout";
  // The reason is added to the line of the failed step; the step that ended well shows its status
  // and nothing more.
  EXPECT_EQ(Lines(ended), "1. «Build» [ok]\n2. «Deploy» [failed]: timeout");
  Forecast fe = ForecastOf(ended, &h, now);
  // Step 0 means no current step: the run is over, although its cursor still points at "deploy".
  EXPECT_EQ(fe.step, 0);
  EXPECT_FALSE(fe.known);
  EXPECT_EQ(Headline(fe, ended), "Ship: failed, step \"deploy\" failed after 1 attempt(s): timeout");
  ended.status = "ok";
  EXPECT_TRUE(ForecastOf(ended, &h, now).known);
  // `fe` was made while the run was still failed. The headline says "done" all the same, so for an
  // ended run it goes by the run's status and not by the forecast.
  EXPECT_EQ(Headline(fe, ended), "Ship: done");
}

TEST(Records, TheRunFileKeepsKeysInOrderAndLeavesEmptyOnesOut) {
  runs::Run r = runOf({stepOf("a", "pending")});
  r.id = "r0123456789abcdef";
  // Half a second is added to see that the fraction of a second survives the file.
  r.created = Time::FromUnix(1'800'000'000, 500'000'000);
  r.updated = r.created;
  const std::string text = base::Marshal(ToJSON(r));
  EXPECT_TRUE(text.starts_with("{\"id\":\"r0123456789abcdef\",\"kind\":\"k\",\"title\":\"Ship\",\"status\":\"active\","))
      << text;
  // This is the smallest form of a step: the keys written whatever they hold, among them an empty
  // `use`, an empty `retry` and the -1 of progress. Keys that were empty must not show up.
  EXPECT_NE(text.find("\"steps\":[{\"id\":\"a\",\"use\":\"\",\"retry\":{},\"status\":\"pending\",\"progress\":-1}]"),
            std::string::npos)
      << text;
  runs::Run back;
  ASSERT_TRUE(FromJSON(*base::Unmarshal(text), back));
  EXPECT_EQ(back.created, r.created);
  EXPECT_EQ(back.created.Nanosecond(), 500'000'000);
  // Comparing texts checks the order of keys as well as the values, and shows that saving a loaded
  // run changes nothing.
  EXPECT_EQ(base::Marshal(ToJSON(back)), text);
}

TEST(Records, AStepWithEveryMemberSetReadsBackTheSame) {
  const Time at = Time::FromUnix(1'800'000'000);
  Step s;
  // Each member gets a value other than its default, because a default would be left out of the
  // text and its reading would go untested.
  s.spec = StepSpec{.id = "deploy",
                    .title = "Deploy",
                    .use = "shell",
                    .args = Json{{"cmd", "make ship"}},
                    .estimateSec = 90,
                    .retry = Retry{.max = 2, .backoffSec = 5, .factor = 1.5},
                    .gate = "consent"};
  s.status = "waiting";
  s.attempt = 3;
  s.approved = true;
  s.gateTicket = "t-1";
  s.startedAt = at;
  // The four times differ by a second each, so a reader that mixed up two of them would produce
  // another text.
  s.endedAt = at.Add(1s);
  s.wakeAt = at.Add(2s);
  s.progress = 0.25;
  s.token = "tok";
  s.leftSec = 40;
  s.leftAt = at.Add(3s);
  s.note = "waiting for the build";
  s.reason = "exit 2";
  s.out = Json{{"url", "http://x"}};
  const std::string text = base::Marshal(ToJSON(s));
  // The comparison of texts below can't notice a key the writer forgets, since both texts would
  // lack it, so each optional key is looked for by name. The closing quote keeps "gate" from
  // matching "gateTicket". A new optional member belongs in this list too.
  for (std::string_view key : {"\"title\"", "\"args\"", "\"estimateSec\"", "\"gate\"", "\"attempt\"", "\"approved\"",
                               "\"gateTicket\"", "\"startedAt\"", "\"endedAt\"", "\"wakeAt\"", "\"token\"",
                               "\"leftSec\"", "\"leftAt\"", "\"note\"", "\"reason\"", "\"out\""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  Step back;
  ASSERT_TRUE(FromJSON(*base::Unmarshal(text), back));
  EXPECT_EQ(base::Marshal(ToJSON(back)), text);
  StepSpec spec_back;
  // The request has its own reader and writer apart from the stored step's, so it makes the round
  // trip alone as well.
  ASSERT_TRUE(FromJSON(*base::Unmarshal(base::Marshal(ToJSON(s.spec))), spec_back));
  EXPECT_EQ(base::Marshal(ToJSON(spec_back)), base::Marshal(ToJSON(s.spec)));
}

// Runs the stored fuzz inputs through the fuzz entry point as an ordinary test, so inputs kept in
// the corpus are tried again without a fuzzing build.
TEST(Records, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/runs_records", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::runs
