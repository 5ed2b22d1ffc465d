/*
 * Checks the parts of the runs client that need no runner: retry delays, parsing and writing a
 * spec, finding the current step, and the text made from a run. Runs are written as JSON and
 * wrapped by view(), and the present time is passed in through at(), so each expected text follows
 * from its input alone.
 */
#include "runner/internal/mcp/runsclient/runs.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"

namespace qvl::runsclient {
namespace {

// The text has to be valid JSON: a failed EXPECT only records the error, and the value is taken
// right after it.
View view(std::string_view json) {
  auto j = base::Unmarshal(json);
  EXPECT_TRUE(j) << json;
  return View{*j};
}

base::Time at(std::string_view s) { return *base::ParseRFC3339(s); }

TEST(Runs, RetryDelay) {
  using std::chrono::seconds;
  // The first attempt waits the plain backoff and each later one multiplies it by the factor: 30,
  // 30 * 2 = 60, 60 * 2 = 120 seconds.
  Retry r{.max = 5, .backoffSec = 30, .factor = 2};
  EXPECT_EQ(r.Delay(1), seconds(30));
  EXPECT_EQ(r.Delay(2), seconds(60));
  EXPECT_EQ(r.Delay(3), seconds(120));
  // A factor below one does not shorten the wait: 30 * 0.5 * 0.5 would be 7.5 seconds, but the
  // delay stays at 30.
  EXPECT_EQ((Retry{.backoffSec = 30, .factor = 0.5}).Delay(3), seconds(30));
  EXPECT_EQ((Retry{}).Delay(1), seconds(10));
  // The delay has a ceiling of six hours: 3600 * 10 * 10 * 10 is 3,600,000 seconds and comes back
  // as 21,600.
  EXPECT_EQ((Retry{.backoffSec = 3600, .factor = 10}).Delay(4), seconds(21600));
}

TEST(Runs, ParseSpecRefusesUnknownKeysAtEveryLevel) {
  EXPECT_EQ(ParseSpec(R"({"title":"t","steps":[],"extra":1})").error().Message(), R"(run spec: json: unknown field "extra")");
  EXPECT_EQ(ParseSpec(R"({"title":"t","steps":[{"id":"a","use":"sleep","retry":{"tries":2}}]})").error().Message(),
            R"(run spec: json: unknown field "tries")");
  EXPECT_TRUE(base::HasPrefix(ParseSpec("[").error().Message(), "run spec: "));
  // Reading and writing again gives the same text, so fields that were not set, such as the retry,
  // must be left out rather than written as defaults.
  auto s = ParseSpec(R"({"kind":"k","title":"t","steps":[{"id":"a","use":"sleep","estimateSec":5,"gate":"consent"}]})");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->steps.size(), 1u);
  EXPECT_EQ(s->steps[0].estimateSec, 5);
  EXPECT_EQ(base::Marshal(ToJSON(*s)),
            R"({"kind":"k","title":"t","steps":[{"id":"a","use":"sleep","estimateSec":5,"gate":"consent"}]})");
}

TEST(Runs, TheCurrentStepIsTheOneAtTheCursor) {
  const std::string steps = R"("steps":[{"id":"a","use":"sleep"},{"id":"b","use":"sleep"}])";
  // The cursor counts from zero, so 1 is step "b". A cursor of 2 is one past the end, and like a
  // negative cursor or a run without steps it gives no step.
  EXPECT_EQ((*view(R"({"cursor":1,)" + steps + "}").Current())["id"], "b");
  EXPECT_FALSE(view(R"({"cursor":2,)" + steps + "}").Current());
  EXPECT_FALSE(view(R"({"cursor":-1,)" + steps + "}").Current());
  EXPECT_FALSE(view(R"({"cursor":0})").Current());
}

TEST(Runs, BriefAndDescribe) {
  EXPECT_EQ(Brief(view(R"({"id":"run-1","status":"ok","headline":"done in 3m"})")), "run-1  ok        done in 3m");
  // This run has ended, so its time comes from its own stamps and not from the hour-later `now`:
  // created to updated is 2m5s, and the step's start to end is 7s. The cursor is on step 0, but an
  // ended run gets no ">" mark.
  const View over = view(R"({"id":"run-2","title":"t","status":"failed","cursor":0,"created":"2026-01-01T10:00:00Z",
      "updated":"2026-01-01T10:02:05Z","reason":"step a failed","resumed":2,"headline":"failed at a",
      "steps":[{"id":"a","use":"shell","status":"failed","attempt":3,"gate":"consent","reason":"exit 1","note":"n",
                "progress":1,"startedAt":"2026-01-01T10:00:00Z","endedAt":"2026-01-01T10:00:07Z"}]})");
  EXPECT_EQ(Describe(at("2026-01-01T11:00:00Z"), over),
            "run run-2: t\nstatus: failed\nnow: failed at a\ntook: 2m5s\nreason: step a failed\n"
            "resumed after a runner restart: 2 time(s)\nsteps:\n  1. «a» shell [failed] gate consent attempt 3 7s: exit 1");
  // A step without an end is measured up to `now`, here 42 seconds. Nothing remaining and nothing
  // known reads as an unknown eta, and progress as small as 0.005 is not printed.
  const View open = view(R"({"id":"run-3","title":"t","kind":"","status":"running","cursor":0,"headline":"h",
      "forecast":{"remainingSec":0,"known":false},
      "steps":[{"id":"a","use":"sleep","status":"running","note":"quiet","progress":0.005,"startedAt":"2026-01-01T10:00:00Z"}]})");
  EXPECT_EQ(Describe(at("2026-01-01T10:00:42Z"), open),
            "run run-3: t\nstatus: running\nnow: h\neta: unknown (no estimate yet)\nsteps:\n> 1. «a» sleep [running] 42s");
  // Here the forecast is partial: 60 seconds are counted but not everything is known, so the text
  // says "at least". The cursor of 5 is past the only step, which therefore has no mark.
  const View partial = view(R"({"id":"r","title":"t","status":"running","cursor":5,"headline":"h",
      "forecast":{"remainingSec":60,"known":false,"finish":"2026-01-01T10:00:00Z","overdue":true},
      "steps":[{"id":"a","use":"x","status":"ok","out":{"text":")" + std::string(1000, 'x') + R"("}}]})");
  const std::string text = Describe(at("2026-01-01T10:00:00Z"), partial);
  EXPECT_TRUE(base::Contains(text, "eta: at least 1m0s left, running past its estimate\n")) << text;
  EXPECT_TRUE(base::Contains(text, "  1. «a» x [ok]\n     out: {\"text\":\"xxx")) << text;
  EXPECT_TRUE(base::HasSuffix(text, "…"));
  // The limit is 400 bytes of the output's JSON, and the ellipsis comes on top of it.
  EXPECT_EQ(base::Split(text, "\n").back().size(), std::string("     out: ").size() + 400 + std::string("…").size());
  // The cut ends on a whole letter: `{"text":"` is nine bytes, so the 400th
  // byte falls inside one.
  std::string russian;
  // Each of these letters takes two bytes in UTF-8, so the text is 1000 bytes long, well over the
  // limit.
  for (int i = 0; i < 500; ++i) russian += "\u0436";
  const View cyrillic = view(R"({"id":"r","title":"t","status":"running","cursor":5,"headline":"h",
      "steps":[{"id":"a","use":"x","status":"ok","out":{"text":")" + russian + R"("}}]})");
  const std::string line = base::Split(Describe(at("2026-01-01T10:00:00Z"), cyrillic), "\n").back();
  // Nine bytes of prefix leave 391 for letters, which is 195 whole ones or 390 bytes. The odd byte
  // would be half a letter and is dropped.
  EXPECT_EQ(line, "     out: {\"text\":\"" + russian.substr(0, 390) + "…");
}

}  // namespace
}  // namespace qvl::runsclient
