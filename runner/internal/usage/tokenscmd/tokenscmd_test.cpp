/*
 * Tests the command from both ends: Run with bad arguments and with help, and Print on reports
 * built from events made in the test. The Run cases end before the journals or the index are
 * opened, so they do not depend on the machine. The Print tests fix the current time and the
 * prices, which keeps dates, shares and money the same on each run. The last one feeds control
 * characters through the names in a report.
 */
#include "runner/internal/usage/tokenscmd/tokenscmd.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/testutil/lines.hpp"
#include "runner/internal/usage/tokens/prices.hpp"

namespace qvl::tokenscmd {
namespace {

// Each case must give exit code 2, the exact message and nothing on standard output. They cover
// both ways to pass a value, `--top 0` and `--top=abc`, and a flag that ends the line without one.
TEST(Run, ArgumentErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--top", "0"}, "tokens: --top must be a positive number, not \"0\"\n"},
      {{"--top=abc"}, "tokens: --top must be a positive number, not \"abc\"\n"},
      {{"--by", "week"}, "tokens: --by must be day, project, session, model, agent or prompt, not \"week\"\n"},
      {{"--by"}, "tokens: --by needs a value (try --help)\n"},
      {{"--color=never"}, "tokens: unknown argument \"--color\" (try --help)\n"},
      {{"-v"}, "tokens: unknown argument \"-v\" (try --help)\n"},
      {{"--format", "xml"}, "tokens: --format must be text or json, not \"xml\"\n"},
  };
  for (const auto& [args, want] : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(tokenscmd::Run(args, out, err), 2) << args[0];
    EXPECT_EQ(err.str(), want) << args[0];
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  // The help word is honoured after a valid word, and the code is then 0.
  EXPECT_EQ(tokenscmd::Run({"sources", "--help"}, out, err), 0);
  // A form that would leave one blank before its help stands on its own line.
  EXPECT_NE(out.str().find("\n  qvl tokens --window 24h|30d|all\n" + std::string(34, ' ') + "a shorter or longer window\n"),
            std::string::npos)
      << out.str();
  // A short form shares the line with its text, padded to the same column 34.
  EXPECT_NE(out.str().find("\n  qvl tokens                      the last 7 days"), std::string::npos) << out.str();
}

TEST(Print, ReportAndLevers) {
  tokens::Table table;
  table.Version = "v9";
  table.Prices["m"] = tokens::Price{.Input = 3, .CacheWrite = 3.75, .CacheRead = 0.3, .Output = 15};
  const base::Time now = *base::ParseRFC3339("2026-12-10T12:00:00Z");
  std::vector<tokens::Event> events;
  // Three calls at one, two and three hours before `now`, together 27,000,000 cache reads and
  // 30,000 output tokens, all in one session.
  for (int i = 0; i < 3; ++i) {
    tokens::Event e;
    e.At = now.Add(-std::chrono::hours(1 + i));
    e.Agent = "claude-code";
    e.Payer = "subscription";
    e.Model = "m";
    e.Project = "app";
    e.Session = "s1";
    e.CacheRead = 9'000'000;
    e.Output = 10'000;
    events.push_back(e);
  }
  // This call has no session and a model without a price, so it adds 1,000 tokens and no money.
  // That triggers the floor line, where 1,000 of 27,031,000 rounds to 0.0%.
  tokens::Event odd;
  odd.At = now.Add(-std::chrono::hours(2));
  odd.Agent = "codex";
  odd.Payer = "api_key";
  odd.Model = "unknown-model";
  odd.Input = 1000;
  events.push_back(odd);
  auto r = tokens::Build(events, table, {}, {.Window = "7d", .Project = "", .Top = 5, .Now = now});
  ASSERT_TRUE(r) << r.error().Message();
  std::ostringstream out;
  Print(out, *r, "");
  const std::string text = out.str();
  EXPECT_TRUE(base::HasPrefix(text, "tokens, last 7d, this machine · prices v9\n\n")) << text;
  // Cache reads are 27,000,000 of 27,031,000, well over the 80% threshold and shown as 100%. The
  // session s1 holds all the priced cost, hence the second 100%.
  EXPECT_TRUE(testutil::HasAll(
      text, {"  a floor, not a figure: 1.0k of the volume (0.0%) ran on models with no price row — unknown-model\n",
             "  4 calls; api-equivalent is what this would have cost through the API,\n",
             "under a subscription (no per-token bill)",
             "\n  what moves this number\n    · 100% of the volume is re-reading",
             "one conversation is 100% of the window"}));

  // None of the events carries a prompt hash, so the slice prints its explanation in place of a
  // table.
  std::ostringstream prompts;
  Print(prompts, *r, "prompt");
  EXPECT_NE(prompts.str().find("by prompt\n  no turn in this window carried an instruction of ours"), std::string::npos) << prompts.str();

  auto empty = tokens::Build({}, table, {}, {.Window = "24h", .Project = "app", .Top = 5, .Now = now});
  ASSERT_TRUE(empty);
  std::ostringstream none;
  Print(none, *empty, "");
  // Compared whole: with no calls the tables and remarks are gone, while the sources heading
  // remains even for an empty list.
  EXPECT_EQ(none.str(), "tokens, last 24h, app · prices v9\n\n  no model call recorded in this window\n\n  sources\n");
}

TEST(Print, NamesFromTheJournalsAreShownNotObeyedByTheTerminal) {
  // A model, a folder and a session are what other programs wrote: their
  // escape sequences and controls are printed visibly, never sent.
  tokens::Table table;
  table.Version = "v9";
  const base::Time now = *base::ParseRFC3339("2026-12-10T12:00:00Z");
  tokens::Event e;
  e.At = now.Add(-std::chrono::hours(1));
  e.Agent = "codex";
  e.Payer = "api_key";
  // The model has no price row, so its name also reaches the floor line, which is printed for each
  // slice.
  e.Model = "m\x1b]0;owned\x07";
  e.Project = "app\x1b[2J";
  // The literal is split because a hex escape takes all the hex digits that follow: "\x9b1A" would
  // be read as one character. The bytes c2 9b are the UTF-8 form of the control U+009B, which can
  // start a sequence without an escape character.
  e.Session = "s\r\xc2\x9b" "1A";
  e.Input = 1000;
  auto r = tokens::Build({e}, table, {}, {.Window = "7d", .Project = "", .Top = 5, .Now = now});
  ASSERT_TRUE(r) << r.error().Message();
  // The overview and each slice print different names, so the raw bytes are looked for in all
  // four.
  for (std::string_view by : {"", "model", "project", "session"}) {
    std::ostringstream out;
    Print(out, *r, by);
    const std::string text = out.str();
    SCOPED_TRACE(std::string(by));
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
  std::ostringstream all;
  Print(all, *r, "");
  // The names must still be readable, with each control written out as a visible escape; dropping
  // them would pass the checks above but fail here.
  EXPECT_TRUE(testutil::HasAll(all.str(), {"app\\e[2J", "s\\r\\x9b1A"})) << all.str();
  std::ostringstream models;
  Print(models, *r, "model");
  EXPECT_NE(models.str().find("m\\e]0;owned\\x07"), std::string::npos) << models.str();
}

}  // namespace
}  // namespace qvl::tokenscmd
