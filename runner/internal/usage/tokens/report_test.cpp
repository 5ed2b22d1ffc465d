/*
 * Feeds small hand-made event lists to `Build` and checks the report, partly by field and partly
 * as exact JSON text. The helpers fix the price table, the shape of an event and the end of the
 * window, so results do not depend on the clock. Day rows follow the process time zone, so the
 * tests that name days set TZ and call `tzset` before building. Token counts are chosen so that
 * ranks and sums can be worked out by hand.
 */
#include "runner/internal/usage/tokens/report.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::tokens {
namespace {

// `s` must be valid RFC 3339 text, as the parse result is dereferenced without a check.
base::Time At(std::string_view s) { return *base::ParseRFC3339(s); }

// Prices that make costs easy to read: "m" costs $1 per million of each kind.
Table Prices() {
  Table t;
  t.Version = "test-1";
  t.Prices["m"] = Price{.Input = 1, .CacheWrite = 1, .CacheRead = 1, .Output = 1};
  // Only "m" and "dear" have a price; tests that need an unpriced model use some other name.
  t.Prices["dear"] = Price{.Input = 10, .CacheWrite = 20, .CacheRead = 1, .Output = 50};
  return t;
}

// The cache counts and the prompt keep their defaults, and tests that need them set them on the
// event afterwards. The payer matters: with "subscription" a model without a price makes the event
// unpriced, which "nobody" would not.
Event Ev(std::string_view at, std::string agent, std::string model, std::string project, std::string session,
         int64_t input, int64_t output = 0) {
  Event e;
  e.At = At(at);
  e.Agent = std::move(agent);
  e.Payer = "subscription";
  e.Model = std::move(model);
  e.Project = std::move(project);
  e.Session = std::move(session);
  e.Input = input;
  e.Output = output;
  return e;
}

std::vector<std::string> Keys(const std::vector<Bucket>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.Key);
  return out;
}

const base::Time kNow = At("2026-03-10T12:00:00Z");

TEST(Build, UnknownWindowsFailBeforeAnything) {
  // Window names are compared as whole strings, so a capital letter or a leading space is enough
  // to be refused.
  for (const char* w : {"1h", "7D", "week", " 7d"}) {
    auto r = Build({}, Prices(), {}, {.Window = w, .Now = kNow});
    ASSERT_FALSE(r) << w;
    EXPECT_EQ(r.error().Message(), "window must be 24h, 7d, 30d or all") << w;
  }
}

TEST(Build, NoEventsGivesAnEmptyReport) {
  std::vector<Health> health = {{.Name = "claude-code", .Root = "/h/.claude/projects", .State = "missing"}};
  auto r = Build({}, Prices(), health, {.Now = kNow});
  ASSERT_TRUE(r);
  // The exact text pins the order of the members and which ones are left out when empty: project,
  // prompts, unpriced and unpricedTokens. "daysBy" is still written, with three empty lists,
  // because `Build` sets it even without events. The four kinds all cost zero, so the stable sort
  // keeps their starting order, and their share is 0 instead of a division by zero.
  EXPECT_EQ(base::Marshal(ToJSON(*r)),
            R"x({"window":"7d","from":"2026-03-03T12:00:00Z","to":"2026-03-10T12:00:00Z","priceVersion":"test-1",)x"
            R"x("totals":{"key":"total","calls":0,"input":0,"cacheWrite":0,"cacheRead":0,"output":0,"costUsd":0,"priced":true},)x"
            R"x("kinds":[{"name":"cache read","tokens":0,"share":0,"costUsd":0},{"name":"cache write","tokens":0,"share":0,"costUsd":0},)x"
            R"x({"name":"output","tokens":0,"share":0,"costUsd":0},{"name":"fresh input","tokens":0,"share":0,"costUsd":0}],)x"
            R"x("days":[],"daysBy":{"models":[],"projects":[],"agents":[]},"projects":[],"sessions":[],"models":[],)x"
            R"x("agents":[],"payers":[],"sources":[{"name":"claude-code","root":"/h/.claude/projects","files":0,"state":"missing"}]})x");
  auto all = Build({}, Prices(), {}, {.Window = "all", .Now = kNow});
  ASSERT_TRUE(all);
  // For "all" `Build` leaves `From` at the zero time, which prints as the first day of year 1.
  EXPECT_EQ(base::FormatRFC3339Nano(all->From), "0001-01-01T00:00:00Z");
}

TEST(Build, WindowEdgeAndSourceStates) {
  testutil::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::vector<Event> events = {
      Ev("2026-03-09T12:00:00Z", "codex", "m", "p", "s", 10),        // exactly at the start of 24h
      Ev("2026-03-09T11:59:59Z", "codex", "m", "p", "s", 100),       // just before it
      Ev("2026-03-10T11:00:00Z", "lane", "m", "p", "s", 1),          // inside
      Ev("2026-03-11T00:00:00Z", "lane", "m", "p", "s", 1000),       // after the end: kept
  };
  const std::vector<Health> health = {
      {.Name = "claude-code", .State = "missing"},
      {.Name = "codex", .State = "silent", .Last = At("2026-03-09T12:00:00Z")},
      {.Name = "lane", .State = "silent", .Last = At("2026-03-11T00:00:00Z")},
      {.Name = "local", .State = "empty"},
      {.Name = "other", .State = "silent", .Last = At("2026-01-01T00:00:00Z")},
  };
  auto r = Build(events, Prices(), health, {.Window = "24h", .Now = kNow});
  ASSERT_TRUE(r);
  // The window starts at 2026-03-09T12:00:00Z and that instant belongs to it, so 10 + 1 + 1000 are
  // counted and the 100 from one second earlier is not. There is no upper bound: an event later
  // than `To` still counts.
  EXPECT_EQ(r->Totals.Input, 1011);
  EXPECT_EQ(r->Totals.Calls, 3);
  std::vector<std::string> states;
  for (const auto& h : r->Sources) states.push_back(h.Name + ":" + h.State);
  // A source is live only if its latest counted event is strictly after the start, so codex, whose
  // event lies exactly on it, is silent although its tokens are in the totals. Without such an
  // event, a source with a `Last` is silent and one without is empty; "missing" is passed through
  // untouched.
  EXPECT_EQ(states, (std::vector<std::string>{"claude-code:missing", "codex:silent", "lane:live", "local:empty",
                                               "other:silent"}));
  EXPECT_EQ(base::FormatRFC3339(*r->Sources[2].Last), "2026-03-11T00:00:00Z");
  auto whole = Build(events, Prices(), health, {.Window = "all", .Now = kNow});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Totals.Input, 1111);
  // With "all" there is no start to compare with, so one counted event is enough to make codex
  // live.
  EXPECT_EQ(whole->Sources[1].State, "live");
  EXPECT_EQ(Keys(whole->Days), (std::vector<std::string>{"2026-03-09", "2026-03-10", "2026-03-11"}));
}

TEST(Build, ProjectFilterIgnoresCaseButKeepsRowsApart) {
  const std::vector<Event> events = {
      Ev("2026-03-10T10:00:00Z", "codex", "m", "Quorvel", "a", 1),
      Ev("2026-03-10T10:00:00Z", "codex", "m", "quorvel", "b", 2),
      Ev("2026-03-10T10:00:00Z", "codex", "m", "other", "c", 4),
  };
  auto r = Build(events, Prices(), {}, {.Project = "QUORVEL", .Now = kNow});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Totals.Input, 3);
  // The filter folds case but the row keys do not, so both spellings keep a row. "quorvel" leads
  // because its 2 tokens cost more than the 1 of "Quorvel".
  EXPECT_EQ(Keys(r->Projects), (std::vector<std::string>{"quorvel", "Quorvel"}));
  // The report repeats the project as the caller typed it, not in lower case.
  EXPECT_NE(base::Marshal(ToJSON(*r)).find(R"x(,"project":"QUORVEL","priceVersion")x"), std::string::npos);
}

TEST(Build, TopCutsRankedListsOnly) {
  std::vector<Event> events;
  for (int i = 0; i < 10; ++i) {
    events.push_back(Ev("2026-03-10T10:00:00Z", "claude-code", "m", "p" + std::to_string(i), "s" + std::to_string(i),
                        100 + i));
    events.back().Prompt = "h" + std::to_string(i);
  }
  auto r = Build(events, Prices(), {}, {.Top = 3, .Now = kNow});
  ASSERT_TRUE(r);
  // Tokens rise with `i` and the price is the same for all, so the last three events rank highest.
  EXPECT_EQ(Keys(r->Sessions), (std::vector<std::string>{"claude-code \u00b7 s9 \u00b7 p9",
                                                          "claude-code \u00b7 s8 \u00b7 p8",
                                                          "claude-code \u00b7 s7 \u00b7 p7"}));
  EXPECT_EQ(r->Projects.size(), 3u);
  EXPECT_EQ(r->Prompts.size(), 3u);
  EXPECT_EQ(r->Totals.Calls, 10);
  ASSERT_EQ(r->Days.size(), 1u);
  // Rows are summed over all events before any list is cut, so totals, days, agents and payers
  // still show 10 calls when `Top` is 3.
  EXPECT_EQ(r->Days[0].Calls, 10);
  EXPECT_EQ(r->Agents[0].Calls, 10);
  EXPECT_EQ(r->Payers[0].Calls, 10);
  auto dflt = Build(events, Prices(), {}, {.Top = 0, .Now = kNow});
  EXPECT_EQ(dflt->Sessions.size(), 10u);
}

TEST(Build, DaySplitsFoldThePastFiveIntoOther) {
  testutil::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  std::vector<Event> events;
  // Seven models over two days; model k has k+1 tokens a day, "g" the most.
  const std::string names = "abcdefg";
  for (size_t k = 0; k < names.size(); ++k) {
    events.push_back(Ev("2026-03-09T10:00:00Z", "codex", std::string(1, names[k]), "p", "s",
                        static_cast<int64_t>(k + 1)));
    events.push_back(Ev("2026-03-10T10:00:00Z", "codex", std::string(1, names[k]), "p", "s",
                        static_cast<int64_t>(10 * (k + 1))));
  }
  auto r = Build(events, Prices(), {}, {.Now = kNow});
  ASSERT_TRUE(r && r->DaysBy);
  // Series are ranked by tokens, not cost, so these models without a price still get an order.
  // Past the first five, "a" and "b" are added up day by day: 1 + 2 = 3 and 10 + 20 = 30.
  EXPECT_EQ(base::Marshal(ToJSON(*r->DaysBy)["models"]),
            R"x([{"key":"g","tokens":[7,70]},{"key":"f","tokens":[6,60]},{"key":"e","tokens":[5,50]},)x"
            R"x({"key":"d","tokens":[4,40]},{"key":"c","tokens":[3,30]},{"key":"(other)","tokens":[3,30]}])x");
  EXPECT_EQ(base::Marshal(ToJSON(*r->DaysBy)["agents"]), R"x([{"key":"codex","tokens":[28,280]}])x");
  // Each model added two events in a row, so the first ten are exactly "a" to "e". Five keys fit,
  // and no "(other)" entry may appear.
  events.resize(10);  // five models
  auto five = Build(events, Prices(), {}, {.Now = kNow});
  ASSERT_TRUE(five && five->DaysBy);
  EXPECT_EQ(five->DaysBy->Models.size(), 5u);
  EXPECT_EQ(base::Marshal(ToJSON(*five)).find("(other)"), std::string::npos);
}

TEST(Build, RankingKindsAndUnpriced) {
  std::vector<Event> events = {
      Ev("2026-03-10T10:00:00Z", "claude-code", "dear", "p", "s1", 1'000'000),         // $10
      Ev("2026-03-10T10:00:00Z", "local", "free-local", "(this machine)", "", 50'000'000),  // nobody: $0
      Ev("2026-03-10T10:00:00Z", "lane", "mystery", "p", "c", 7),                       // unpriced
      Ev("2026-03-10T10:00:00Z", "lane", "", "p", "c", 3),                              // no model
      Ev("2026-03-10T10:00:00Z", "codex", "m", "x", "t", 500),                          // equal cost and total
      Ev("2026-03-10T10:00:00Z", "codex", "m", "w", "t", 500),
  };
  events[1].Payer = "nobody";
  events[0].CacheRead = 2'000'000;  // $2 of cache read
  events[0].Output = 100'000;       // $5 of output
  auto r = Build(events, Prices(), {}, {.Now = kNow});
  ASSERT_TRUE(r);
  // Cost decides first, with $17 for claude-code. The two codex rows tie at $0.0005 and 500
  // tokens, so their keys decide and "w" precedes "x". The last two cost nothing and fall back to
  // tokens, 50 million against 10.
  EXPECT_EQ(Keys(r->Sessions),
            (std::vector<std::string>{"claude-code \u00b7 s1 \u00b7 p", "codex \u00b7 t \u00b7 w",
                                      "codex \u00b7 t \u00b7 x", "local \u00b7 (no session)", "lane \u00b7 c \u00b7 p"}));
  EXPECT_EQ(Keys(r->Models), (std::vector<std::string>{"dear", "m", "free-local", "mystery", ""}));
  EXPECT_TRUE(r->Models[2].Priced) << "a call paid by nobody is priced";
  EXPECT_FALSE(r->Totals.Priced);
  EXPECT_EQ(r->Unpriced, (std::vector<std::string>{"(no model recorded)", "mystery"}));
  EXPECT_EQ(r->UnpricedTokens, 10);
  EXPECT_DOUBLE_EQ(r->Totals.CostUSD, 10 + 2 + 5 + 0.001);
  std::vector<std::string> kinds;
  for (const auto& k : r->Kinds) kinds.push_back(k.Name);
  // Kinds are ordered by cost: $10.001 of input, $5 of output, $2 of cache read and nothing for
  // cache write. By tokens, output would come after cache read.
  EXPECT_EQ(kinds, (std::vector<std::string>{"fresh input", "output", "cache read", "cache write"}));
  EXPECT_DOUBLE_EQ(r->Kinds[0].CostUSD, 10.001);
  // Tokens are counted whether or not they cost anything: the 50 million paid by nobody are
  // included, and 1010 is 7 + 3 + 500 + 500.
  EXPECT_EQ(r->Kinds[0].Tokens, 1'000'000 + 50'000'000 + 1010);
  double share = 0;
  for (const auto& k : r->Kinds) share += k.Share;
  EXPECT_DOUBLE_EQ(share, 1);
  EXPECT_EQ(r->Kinds[3].CostUSD, 0);
  auto json = base::Marshal(ToJSON(*r));
  EXPECT_NE(json.find(R"x("unpriced":["(no model recorded)","mystery"],"unpricedTokens":10})x"), std::string::npos);
}

// Rows are by the key they show: parts that read the same make one session
// row, sessions without a name one row per agent, and instants of one day
// one day row.
TEST(Build, KeysThatReadTheSameShareARow) {
  testutil::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // The first two events split their text differently between session and project but both read
  // "codex · x · y · p". The last two differ in project and by half a second, yet have no session
  // name and fall on the same day.
  std::vector<Event> events = {
      Ev("2026-03-10T10:00:00Z", "codex", "m", "p", "x \u00b7 y", 1),
      Ev("2026-03-10T10:30:00Z", "codex", "m", "y \u00b7 p", "x", 2),
      Ev("2026-03-10T11:00:00Z", "lane", "m", "p1", "", 4),
      Ev("2026-03-10T11:00:00.5Z", "lane", "m", "p2", "", 8),
  };
  auto r = Build(events, Prices(), {}, {.Now = kNow});
  ASSERT_TRUE(r);
  ASSERT_EQ(Keys(r->Sessions), (std::vector<std::string>{"lane \u00b7 (no session)", "codex \u00b7 x \u00b7 y \u00b7 p"}));
  EXPECT_EQ(r->Sessions[0].Input, 12);
  EXPECT_EQ(r->Sessions[0].Calls, 2);
  EXPECT_EQ(r->Sessions[1].Input, 3);
  ASSERT_EQ(r->Days.size(), 1u);
  EXPECT_EQ(r->Days[0].Input, 15);
  EXPECT_EQ(r->Days[0].Calls, 4);
  // Projects stay apart where sessions merged, because a project's key is its own name and not a
  // joined text.
  EXPECT_EQ(base::Marshal(ToJSON(*r->DaysBy)["projects"]),
            "[{\"key\":\"p2\",\"tokens\":[8]},{\"key\":\"p1\",\"tokens\":[4]},{\"key\":\"y \u00b7 p\",\"tokens\":[2]},"
            "{\"key\":\"p\",\"tokens\":[1]}]");
}

TEST(Build, DaysAreLocalCalendarDays) {
  const std::vector<Event> events = {
      Ev("2026-03-09T23:30:00Z", "codex", "m", "p", "s", 1),
      Ev("2026-03-10T00:30:00Z", "codex", "m", "p", "s", 2),
  };
  // `tz` lives only as long as one call, so each zone is set, read by `tzset` and used for a
  // complete build before the next one.
  auto days_in = [&](const char* zone) {
    testutil::ScopedEnv tz("TZ", zone);
    ::tzset();
    auto r = Build(events, Prices(), {}, {.Now = kNow});
    std::vector<std::string> out;
    for (const auto& d : r->Days) out.push_back(d.Key + "=" + std::to_string(d.Input));
    return out;
  };
  EXPECT_EQ(days_in("UTC"), (std::vector<std::string>{"2026-03-09=1", "2026-03-10=2"}));
  // Tokyo is nine hours ahead, so the events fall at 08:30 and 09:30 on the 10th. New York is four
  // hours behind on these dates, which puts them at 19:30 and 20:30 on the 9th. Either way both
  // share one row of 3 tokens.
  EXPECT_EQ(days_in("Asia/Tokyo"), (std::vector<std::string>{"2026-03-10=3"}));
  EXPECT_EQ(days_in("America/New_York"), (std::vector<std::string>{"2026-03-09=3"}));
  ::tzset();
}

}  // namespace
}  // namespace qvl::tokens
