/*
 * Runs the terminal and capacity tools against a fake runner that replies by method and path and
 * records the requests it receives. The tests therefore check both ends: the text an agent gets
 * back, and the query or body that went to the runner. Tools are picked by position in the
 * terminal tests and mostly by name in the capacity tests. Other cases cover refusals made before
 * any request is sent, error replies from the runner, and a runner that does not answer at all.
 */
#include "runner/internal/mcp/mcptools/runner_tools.hpp"

#include <gtest/gtest.h>

#include "platform/net/server.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::Answer;
using namespace mcplocal::testing;

TEST(TerminalTools, ListAsksTheRunnerAndPassesItsText) {
  FakeRunner fake;
  fake.Answer("GET /terms", 200, R"({"text":"  2 sessions, 1 waiting\n  a1 claude  waiting 3m  \n"})");
  const auto tools = TerminalTools(fake.Client());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "terminals_list");
  EXPECT_EQ(tools[1].Name, "terminals_tail");

  Answer a = Call(tools[0], "{}");
  EXPECT_FALSE(a.IsError);
  // The blanks around the whole reply are trimmed but the indent of the second row stays, since
  // the trim works on the text and not on each line. The hint follows after one empty line.
  EXPECT_EQ(a.Text, "2 sessions, 1 waiting\n  a1 claude  waiting 3m\n\nterminals_tail with a sid says what is on the screen there.");
  (void)Call(tools[0], R"({"waiting_only":true,"closed":true})");
  (void)Call(tools[0], R"({"scope":" my ws ","waiting_only":"yes"})");
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/terms");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  // The query has closed before waiting although the arguments came the other way round, so its
  // order does not depend on the caller.
  EXPECT_EQ(seen[1].query, "closed=1&waiting=1");
  // The string "yes" is not a boolean, so waiting_only adds nothing. The scope is trimmed first
  // and its inner space is then encoded as a plus.
  EXPECT_EQ(seen[2].query, "scope=my+ws");

  // Setting the same route again replaces its earlier reply. A text of blanks only counts as no
  // sessions, and the hint is left out.
  fake.Answer("GET /terms", 200, R"({"text":"  "})");
  EXPECT_EQ(Call(tools[0], "{}").Text, "no terminal sessions on this machine");
}

TEST(TerminalTools, TailOfADotSegmentSidAsksNothing) {
  // "/terms/../tail" would be the runner's "/tail", "/terms/./tail" its
  // "/terms/tail": neither is the screen of a session.
  FakeRunner fake;
  const auto tools = TerminalTools(fake.Client());
  for (std::string_view sid : {"..", "."}) {
    Answer a = Call(tools[1], R"({"sid":")" + std::string(sid) + R"("})");
    EXPECT_TRUE(a.IsError) << sid;
    EXPECT_TRUE(a.Text.find("has a . or .. segment") != std::string::npos) << a.Text;
  }
  // The streamed path is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(fake.Requests().empty()) << fake.Requests().front().path;
}

TEST(TerminalTools, EveryTextTheyGiveIsMaskedAndFreeOfTerminalSequences) {
  // A runner that hands over what a tab holds as it is: the list's doing
  // column with the typed token, and a tail whose token wrapped.
  FakeRunner fake;
  fake.Answer("GET /terms", 200,
              R"({"text":"1 terminal\n  WORKING a1 shell repo 3s export GH_TOKEN=ghp_0123456789abcdefABCDEF0123\u001b]0;title\u0007\n"})");
  // The blank and carriage return inside the token are a line editor's wrap. Both halves must be
  // joined before masking, or the mask would see two fragments instead of one token.
  fake.Answer("GET /terms/a1/tail", 200,
              R"({"text":"\u001b[31m$ export GH_TOKEN=ghp_0123456789 \rabcdefABCDEF0123\u001b[0m\r\nok\u0007\r\n"})");
  const auto tools = TerminalTools(fake.Client());
  const Answer list = Call(tools[0], "{}");
  const Answer tail = Call(tools[1], R"({"sid":"a1"})");
  for (const Answer* a : {&list, &tail}) {
    EXPECT_FALSE(a->IsError);
    // The digits and letters of the token are looked for separately, so an answer that hides just
    // one half of it fails too.
    for (const char* leak : {"0123456789", "abcdefABCDEF", "\x1b", "\x07", "\r", "title"})
      EXPECT_EQ(a->Text.find(leak), std::string::npos) << leak << " in\n" << a->Text;
  }
  // The bytes C2 AB and C2 BB are the UTF-8 guillemets around the mask's word. The tail's last
  // line end is trimmed as well.
  EXPECT_EQ(tail.Text, "$ export GH_TOKEN=\xC2\xABhidden\xC2\xBB\nok");
}

TEST(ScreenText, StripsSequencesAndControlsUndoesWrapsAndMasks) {
  // A carriage return after a blank is a wrap and joins the two parts, while a lone one, as in
  // "b\rc", becomes a line end. The first case keeps its final newline, so trimming is the tools'
  // work and not screenText's. The title literal is split before "done" because \x07d would be
  // read as one hex escape.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"plain\nlines\n", "plain\nlines\n"},
      {"\x1b[1;32mgreen\x1b[0m \x1b]0;tab title\x07" "done", "green done"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"key=ghp_0123456789abcd \refABCDEF0123", "key=\xC2\xABhidden\xC2\xBB"},
      {"bell\x07 and nul\x01.", "bell and nul."},
  };
  for (const auto& c : cases) EXPECT_EQ(screenText(c.raw), c.want) << c.raw;
}

TEST(TerminalTools, TailQueryAndRefusals) {
  FakeRunner fake;
  fake.Answer("GET /terms/ab12/tail", 200, R"({"terminal":"ab12cd","lines":3,"secrets":1,"zone":"personal","text":"$ make\nok\n"})");
  fake.Answer("GET /terms/empty/tail", 200, R"({"text":""})");
  fake.Answer("GET /terms/w1/tail", 403,
              R"js({"error":"zone_sealed","message":"session w1 runs in the work zone: its output does not leave this machine (qvl machine mode)"})js");
  fake.Answer("GET /terms/a/tail", 404, R"({"error":"not_found","message":"2 sessions start with a: give more of the sid"})");
  const auto tools = TerminalTools(fake.Client());
  const auto& tail = tools[1];

  Answer a = Call(tail, R"({"sid":" "})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "which session? call terminals_list first");
  // A sid of blanks is refused locally, before any request goes out.
  EXPECT_TRUE(fake.Requests().empty());

  struct Case {
    std::string args, query;
  };
  // A line count is sent only when it is a number above zero: 0, -3 and the string "5" leave it
  // out, and 12.7 is cut to 12. The leaving=1 part goes along in each case.
  const Case cases[] = {
      {R"({"sid":"ab12"})", "leaving=1"},
      {R"({"sid":"ab12","lines":0})", "leaving=1"},
      {R"({"sid":"ab12","lines":-3})", "leaving=1"},
      {R"({"sid":"ab12","lines":"5"})", "leaving=1"},
      {R"({"sid":"ab12","lines":12.7})", "leaving=1&lines=12"},
  };
  for (const auto& c : cases) {
    a = Call(tail, c.args);
    EXPECT_FALSE(a.IsError) << c.args;
    // Only the text field reaches the agent; the counts and the zone in the reply are not shown.
    EXPECT_EQ(a.Text, "$ make\nok");
    EXPECT_EQ(fake.Requests().back().query, c.query) << c.args;
  }
  EXPECT_EQ(Call(tail, R"({"sid":"empty"})").Text, "nothing has been printed in session empty yet");
  a = Call(tail, R"({"sid":"w1"})");
  EXPECT_TRUE(a.IsError);
  // For an error status the runner's message becomes the answer as it stands, without the error
  // code beside it.
  EXPECT_EQ(a.Text, "session w1 runs in the work zone: its output does not leave this machine (qvl machine mode)");
  a = Call(tail, R"({"sid":"a"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "2 sessions start with a: give more of the sid");
}

TEST(TerminalTools, RunnerDown) {
  // Port 0 lets the system choose a free port. Closing the listener again leaves an address where
  // nothing answers, which stands for a stopped runner.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string base = "http://127.0.0.1:" + std::to_string(ln->Port());
  ln->Close();
  const auto tools = TerminalTools(mcplocal::runnerClient{.base = base, .token = ""});
  Answer a = Call(tools[0], "{}");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "the Quorvel runner is not answering at " + base + " (start it, then try again)");
}

TEST(PlanningTools, PassThroughTheRunner) {
  FakeRunner fake;
  fake.Answer("GET /companion/planning", 200, R"({"windows":[],"models":{"b":1,"a":2}})");
  // This route echoes the body it was sent, so the answer text shows what the tool passed on.
  fake.On("POST /companion/planning", [](const mcplocal::testing::Seen& s) {
    return mcplocal::testing::Reply{200, R"({"echo":)" + s.body + R"(,"fits":true})"};
  });
  fake.Answer("POST /companion/reservations", 409, R"({"error":"quota_exhausted","message":"the 5h window has 3% left"})");
  fake.On("POST /companion/reservations/finish", [](const mcplocal::testing::Seen& s) {
    return mcplocal::testing::Reply{200, s.body};
  });
  const auto tools = PlanningTools(fake.Client());
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[2].Name, "capacity_reserve");
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(tools[2].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");

  Answer a = Call(ToolNamed(tools, "capacity_read"), R"({"ignored":true})");
  EXPECT_FALSE(a.IsError);
  // The reply is parsed and written again with sorted keys: models comes before windows, and a
  // before b.
  EXPECT_EQ(a.Text, R"({"models":{"a":2,"b":1},"windows":[]})");
  // Reading is a GET without a body, so the caller's argument is dropped and not forwarded.
  EXPECT_EQ(fake.Requests().back().body, "");

  a = Call(ToolNamed(tools, "capacity_estimate"),
           R"({"connectionId":"c1","model":"m","scenario":{"inputPerTurn":1000,"outputPerTurn":200,"turns":3}})");
  EXPECT_EQ(a.Text, R"({"echo":{"connectionId":"c1","model":"m","scenario":{"inputPerTurn":1000,"outputPerTurn":200,"turns":3}},"fits":true})");
  EXPECT_EQ(fake.Requests().back().body,
            R"({"connectionId":"c1","model":"m","scenario":{"inputPerTurn":1000,"outputPerTurn":200,"turns":3}})");

  a = Call(ToolNamed(tools, "capacity_reserve"), R"({"requestId":"r1"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "the 5h window has 3% left");

  // The caller says "settled" but the release tool sets its own state over it. Both finishing
  // tools post to the same route, so the state field is what tells them apart.
  a = Call(ToolNamed(tools, "capacity_release"), R"({"requestId":"r1","taskId":"t","state":"settled"})");
  EXPECT_EQ(a.Text, R"({"requestId":"r1","state":"released","taskId":"t"})");
  a = Call(ToolNamed(tools, "capacity_settle"), R"({"requestId":"r1","taskId":"t","actualTokens":5000})");
  EXPECT_EQ(a.Text, R"({"actualTokens":5000,"requestId":"r1","state":"settled","taskId":"t"})");
  // Only settling offers a token count in its schema.
  EXPECT_TRUE(ToolNamed(tools, "capacity_settle").InputSchema["properties"].contains("actualTokens"));
  EXPECT_FALSE(ToolNamed(tools, "capacity_release").InputSchema["properties"].contains("actualTokens"));
}

}  // namespace
}  // namespace qvl::mcptools
