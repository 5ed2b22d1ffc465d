/*
 * Runs the debugger tools against a fake runner that answers canned HTTP replies, then checks the
 * text each tool returns and the requests it sent. The shared fixture serves a workspace list
 * naming a temporary directory, so a tool call finds its workspace, reads the session list, picks
 * a session and then posts or fetches. Replies registered later replace earlier ones for the same
 * route, and the request log keeps growing within a test, so counts are running totals. Frame and
 * timeline formatting is also tested directly on built JSON, without a runner.
 */
#include "runner/internal/mcp/mcptools/debug_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/mcp/mcptools/fuzz/replies_entry.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;
using namespace mcplocal::testing;

constexpr std::string_view kB = "/workspaces/w%201/debug/sessions";

// A fake runner that holds the working copy as workspace "w 1".
struct Debugger {
  // Order matters: the constructor builds the tools from the runner's client and the root's path,
  // so both have to exist first. Destruction runs in reverse, so the tools go before the runner
  // they talk to.
  testutil::TempDir root;
  FakeRunner runner;
  std::vector<mcplocal::Tool> tools;
  std::string B = "/workspaces/w 1/debug/sessions";  // as the fake sees it, decoded
  Debugger() {
    // The listed path ends in a slash while DebugTools gets it without one, so the tests also hold
    // the lookup to ignoring that difference. If the two did not match, calls would stop at the
    // sentence that the working copy is not open. The space in the id makes the tools escape it in
    // request paths.
    runner.Answer("GET /workspaces", 200, base::Marshal(Json{{"items", Json::array({Json{{"id", "w 1"}, {"path", root.path() + "/"}}})}}));
    tools = DebugTools(runner.Client(), root.path());
  }
  // Sets what the next fetches of the session list return. The list is the tools' only source for
  // a session's state and newest stop, so changing it between calls is how a test moves a session
  // along.
  void Sessions(std::string list) { runner.Answer("GET " + B, 200, std::move(list)); }
  mcplocal::Answer Run(std::string_view name, std::string_view args) {
    return mcplocal::testing::CallNamed(tools, name, args);
  }
  size_t Count(std::string_view method, const std::string& path) { return runner.RequestsTo(method, path).size(); }
};

TEST(DebugTools, ListedInOrderWithTheSharedSentences) {
  Debugger d;
  std::vector<std::string> names;
  for (const auto& t : d.tools) names.push_back(t.Name);
  // The order is part of the contract here, and the checks below rely on it: they address tools by
  // position, so 4 is debug_frame, 5 is debug_eval and 6 is debug_timeline.
  EXPECT_EQ(names, (std::vector<std::string>{"debug_start", "debug_break", "debug_continue", "debug_step",
                                             "debug_frame", "debug_eval", "debug_timeline"}));
  EXPECT_TRUE(base::HasPrefix(d.tools[0].Description, "Run a program under the debugger and stop where you asked. Use this INSTEAD"));
  EXPECT_TRUE(base::HasSuffix(d.tools[5].Description, "decided by the agent you are running inside, not here."));
  EXPECT_TRUE(base::HasSuffix(d.tools[6].Description, "it replays the session's log and runs nothing."));
  // Reading a frame is declared read-only and repeatable, while setting breakpoints is declared
  // destructive. The exact JSON also pins that idempotentHint is left out for debug_break instead
  // of being sent as false.
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(d.tools[4].Annotations)),
            R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(d.tools[1].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})");
  // Only the line is mandatory for debug_start, because a breakpoint without a path falls back to
  // the program being started.
  EXPECT_EQ(d.tools[0].InputSchema["properties"]["breakpoints"]["items"]["required"], Json::array({"line"}));
}

TEST(DebugTools, WithoutTheWorkingCopyOpenEveryToolSaysSo) {
  FakeRunner runner;
  // The list is valid but holds another directory, so this covers a runner that answers without
  // having the working copy open. The sentence has to be the same as for one that does not answer.
  runner.Answer("GET /workspaces", 200, R"({"items":[{"id":"w9","path":"/elsewhere"}]})");
  testutil::TempDir root;
  for (const auto& t : DebugTools(runner.Client(), root.path())) {
    // One argument object serves every tool: program for debug_start, expression for debug_eval,
    // path for debug_break. With these present, no tool stops at a missing argument before it
    // looks for the workspace.
    auto a = Call(t, R"({"program":"app.py","expression":"x","path":"a"})");
    EXPECT_TRUE(a.IsError) << t.Name;
    EXPECT_EQ(a.Text, "the Quorvel runner at " + runner.Base() +
                          " is not answering, or does not have this working copy open; the debugger lives in the "
                          "runner on purpose, so that the human sees the same timeline you do")
        << t.Name;
  }
}

TEST(DebugTools, PicksTheSessionAnAgentMeans) {
  Debugger d;
  // Only frame 3 of py-2 has a reply, so the first case passes only if the tool picked py-2 and
  // took the frame number from the session list, as the arguments name neither.
  d.runner.Answer("GET " + d.B + "/py-2/frames/3", 200, R"({"n":3,"reason":"step","stack":[]})");
  struct Case {
    std::string list, args, want;
    bool error;
  };
  // The live session sits between two finished ones, so picking the first or the last entry would
  // fail. Finished sessions do not make the choice ambiguous while exactly one is live.
  const std::string one_live =
      R"([{"id":"py-1","lang":"python","state":"exited"},{"id":"py-2","lang":"python","state":"stopped","frame":3},)"
      R"({"id":"py-3","lang":"python","state":"exited"}])";
  // With nothing live and several finished, the tool must ask instead of guessing. A single
  // finished session is still picked without being named, which the timeline test at the end
  // depends on.
  const std::string three_done =
      R"([{"id":"a","lang":"python","state":"exited"},{"id":"b","lang":"node","state":"exited"},{"id":"c","lang":"go","state":"exited"}])";
  for (const Case& c : std::vector<Case>{
           {one_live, "{}", "frame 3, reason step, no stack", false},
           {one_live, R"({"session":"py-9"})",
            "no debug session \"py-9\" here; open sessions: py-1 (python, exited), py-2 (python, stopped), py-3 (python, "
            "exited)",
            true},
           {three_done, "{}",
            "no debug session is running and several have finished: pass session; open sessions: a (python, exited), b "
            "(node, exited), c (go, exited)",
            true},
           {R"([{"id":"a","lang":"go","state":"running"},{"id":"b","lang":"go","state":"starting"}])", "{}",
            "several debug sessions are open: pass session; open sessions: a (go, running), b (go, starting)", true},
           {"[]", "{}", "no debug session in this working copy: start one with debug_start {lang, program, breakpoints:[{line}]}",
            true},
       }) {
    d.Sessions(c.list);
    auto a = d.Run("debug_frame", c.args);
    EXPECT_EQ(a.Text, c.want) << c.list << c.args;
    EXPECT_EQ(a.IsError, c.error) << c.list << c.args;
  }
  // A finished session takes breakpoints but no commands.
  d.Sessions(three_done);
  d.runner.Answer("POST " + d.B + "/b/breakpoints", 204, "");
  // An empty breakpoint list is a valid request that clears the file, not a missing argument.
  EXPECT_EQ(d.Run("debug_break", R"({"session":"b","path":"cart.js","breakpoints":[]})").Text,
            "session b: cart.js has no breakpoints now.");
  for (std::string_view tool : {"debug_continue", "debug_step"}) {
    auto a = d.Run(tool, R"({"session":"b"})");
    EXPECT_TRUE(a.IsError);
    EXPECT_EQ(a.Text, "session b has finished: nothing left to run. The frames it stopped at are still readable with "
                      "debug_frame, and debug_start runs it again.");
  }
  // The refusal is decided from the listed state, so no command reaches the runner for a finished
  // session.
  EXPECT_EQ(d.Count("POST", d.B + "/b/cmd"), 0u);
}

TEST(DebugTools, WaitsWithinItsLimitAndTreatsAVanishedSessionAsFinished) {
  Debugger d;
  d.runner.Answer("POST " + d.B + "/s/cmd", 204, "");
  // The session is already stopped at frame 1 and stays there. A wait therefore cannot go by the
  // state "stopped" alone: it needs a frame number above the one seen before the command, or this
  // old stop would be reported as the new one.
  d.Sessions(R"([{"id":"s","lang":"python","program":"app.py","state":"stopped","frame":1}])");
  // Asked not to wait: one fetch after the command (the other was the pick).
  auto now = d.Run("debug_continue", R"({"wait_ms":0})");
  EXPECT_EQ(now.Text, "session s is stopped; asked not to wait.");
  EXPECT_EQ(d.Count("GET", d.B), 2u);
  // The last request being a GET shows that the state is read after the command was posted, so the
  // answer does not describe the session as it was before.
  EXPECT_EQ(d.runner.Requests().back().method, "GET");
  // A number sent as text counts as 0, so "5000" means no wait, not five seconds. The kind is
  // matched without regard to case, and "into" goes out as the command stepIn.
  auto text_wait = d.Run("debug_step", R"({"wait_ms":"5000","kind":"INTO"})");
  EXPECT_EQ(text_wait.Text, "session s is stopped; asked not to wait.");
  // Two more fetches, 2 + 2 = 4: one for the pick and one after the command. A real wait of five
  // seconds would have polled more often.
  EXPECT_EQ(d.Count("GET", d.B), 4u);
  EXPECT_EQ(d.Count("POST", d.B + "/s/cmd"), 2u);
  bool into = false;
  for (const auto& s : d.runner.Requests()) into = into || s.body == R"({"command":"stepIn","actor":"agent"})";
  EXPECT_TRUE(into);
  // A negative wait is treated like 0 instead of being refused.
  auto negative = d.Run("debug_continue", R"({"wait_ms":-40})");
  EXPECT_EQ(negative.Text, "session s is stopped; asked not to wait.");

  // Still running at the end of a short wait.
  auto waited = d.Run("debug_continue", R"({"wait_ms":300})");
  EXPECT_FALSE(waited.IsError);
  EXPECT_EQ(waited.Text,
            "session s is still stopped after 300ms: nothing hit a breakpoint. Add one with debug_break, or wait longer "
            "with wait_ms.");

  // The session leaves the list while the tool waits.
  std::atomic<int> fetches{0};
  d.runner.On("GET " + d.B, [&](const Seen&) {
    // The pick and the first look of the wait see a running session; the third fetch finds an
    // empty list. The tool must return then, long before its 60000 ms are over, and count the
    // missing session as finished, not as an error.
    if (fetches++ < 2) return Reply{200, R"([{"id":"s","lang":"python","state":"running","frame":1}])"};
    return Reply{200, "[]"};
  });
  auto gone = d.Run("debug_continue", R"({"wait_ms":60000})");
  EXPECT_FALSE(gone.IsError);
  EXPECT_EQ(gone.Text, "session s: the process finished. The timeline keeps every stop and the output (debug_timeline "
                       "{\"session\":\"s\"}).");

  // A new stop whose frame cannot be read, and a wait that fails.
  d.Sessions(R"([{"id":"s","lang":"python","state":"stopped","frame":2}])");
  d.runner.On("GET " + d.B, [&](const Seen&) {
    // Even fetches show frame 2 and odd ones frame 3. The pick takes number 0 and remembers frame
    // 2, then the wait takes number 1 and sees 3 > 2, a new stop.
    return Reply{200, fetches++ % 2 == 0 ? R"([{"id":"s","state":"stopped","frame":2}])"
                                         : R"([{"id":"s","state":"stopped","frame":3}])"};
  });
  // The counter still holds the fetches of the previous step. Starting from an odd count, the pick
  // would see frame 3 first and the following frame 2 would not be newer.
  fetches = 0;
  auto ready = d.Run("debug_continue", "{}");
  // No reply is registered for frame 3, so its stop line cannot be built. The tool still reports
  // the stop and points to debug_frame instead of failing.
  EXPECT_EQ(ready.Text, "session s stopped.\nframe 3 is ready; read it with debug_frame {\"session\":\"s\"}");
  fetches = 0;
  d.runner.On("GET " + d.B, [&](const Seen&) {
    if (fetches++ == 0) return Reply{200, R"([{"id":"s","state":"stopped","frame":2}])"};
    return Reply{500, "the session list\ncould not be read\n\n"};
  });
  auto failed = d.Run("debug_continue", "{}");
  // Reporting an error here could lead the agent to send the command again, although the program
  // has already been told to go on. The failed wait is therefore given as plain text.
  EXPECT_FALSE(failed.IsError) << "the command itself reached the runner";
  EXPECT_EQ(failed.Text, "session s: the session list\ncould not be read");
}

TEST(DebugTools, StartReadsItsArgumentsAndAnswersTheStopLine) {
  Debugger d;
  struct Case {
    std::string args, lang, cwd;
  };
  // Every case gets the same reply, so the answer says "go p" whatever was asked: its language and
  // program come from the runner. What the tool worked out itself is checked on the request body.
  d.runner.Answer("POST " + d.B, 200, R"({"id":"x-1","lang":"go","program":"p","state":"starting"})");
  // The language comes from the extension, or is go for a path under cmd/, where the program's own
  // directory also becomes the working directory. Given values are trimmed, the language is
  // lowercased, and one outside the three known names is passed on for the runner to judge.
  for (const Case& c : std::vector<Case>{{R"({"program":"app.mjs"})", "node", "."},
                                         {R"({"program":"cmd/server"})", "go", "cmd/server"},
                                         {R"({"program":"server.go"})", "go", "."},
                                         {R"({"program":"src/app.py","cwd":" src/x "})", "python", "src/x"},
                                         {R"({"program":"tool.rb","lang":" RUBY "})", "ruby", "."}}) {
    auto a = d.Run("debug_start", c.args);
    EXPECT_FALSE(a.IsError) << a.Text;
    EXPECT_EQ(a.Text, "session x-1 started (go p), no breakpoint set: it runs to the end. Set one with debug_break, "
                      "then debug_start again.");
    // Taking the last request as the start request works only because nothing is fetched after it:
    // without breakpoints there is no stop to wait for.
    auto sent = base::Unmarshal(d.runner.Requests().back().body);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["lang"], c.lang) << c.args;
    EXPECT_EQ((*sent)["cwd"], c.cwd) << c.args;
    EXPECT_EQ((*sent)["breakpoints"], Json::array());
    EXPECT_EQ((*sent)["actor"], "agent");
  }
  const size_t sent_before = d.runner.Requests().size();
  struct Refusal {
    std::string args, want;
  };
  // These are refused before anything is started. A leading "./" keeps cmd/server from being
  // recognised as go, a line given as text counts as 0, and one bad entry rejects the whole list
  // even when the entry before it is valid.
  for (const Refusal& r : std::vector<Refusal>{
           {R"({"program":"  "})", "program is required: the repo-relative file to run"},
           {R"({"program":"./cmd/server"})", "say lang (node, go or python): the program's name does not tell which"},
           {R"({"program":"tool.rb"})", "say lang (node, go or python): the program's name does not tell which"},
           {R"({"program":"a.py","breakpoints":[{"line":0}]})",
            "a breakpoint needs line above zero (lines start at 1, as in the editor)"},
           {R"({"program":"a.py","breakpoints":[{"line":-3}]})",
            "a breakpoint needs line above zero (lines start at 1, as in the editor)"},
           {R"({"program":"a.py","breakpoints":[{"line":"4"}]})",
            "a breakpoint needs line above zero (lines start at 1, as in the editor)"},
           {R"({"program":"a.py","breakpoints":[{"line":4},5]})",
            R"(each breakpoint is an object: {"line": 5} or {"path": "src/cart.js", "line": 5})"},
       }) {
    auto a = d.Run("debug_start", r.args);
    EXPECT_TRUE(a.IsError) << r.args;
    EXPECT_EQ(a.Text, r.want) << r.args;
  }
  // Only the workspace list was asked for after a refusal.
  for (size_t i = sent_before; i < d.runner.Requests().size(); ++i) EXPECT_EQ(d.runner.Requests()[i].path, "/workspaces");

  // With breakpoints it waits for the first stop and names it.
  d.runner.Answer("POST " + d.B, 200, R"({"id":"py-1","lang":"python","program":"a.py","state":"starting"})");
  // The started session carries no frame, so it counts from 0 and the stop at frame 1 is already
  // new.
  d.Sessions(R"([{"id":"py-1","lang":"python","program":"a.py","state":"stopped","frame":1}])");
  d.runner.Answer("GET " + d.B + "/py-1/frames/1", 200,
                  R"({"n":1,"reason":"breakpoint","stack":[{"id":7,"name":"add","path":"a.py","line":4}]})");
  auto a = d.Run("debug_start", R"({"program":"a.py","args":[" x ",""],"breakpoints":[{"line":4.9,"hit_condition":">2"},{"path":"b.py","line":1,"log_message":"v={v}"}]})");
  EXPECT_EQ(a.Text, "session py-1 stopped.\nframe 1: a.py:4 in add (breakpoint)\nRead the values with debug_frame "
                    "{\"session\":\"py-1\"}; step on with debug_step.");
  bool seen = false;
  for (const auto& s : d.runner.Requests()) {
    if (s.method == "POST" && s.path == d.B) {
      // Assigned, not combined with the earlier value: the cases above also posted to this path,
      // and only the last start counts. The body is compared as raw text, so key order, the
      // omitted empty fields and the escaped ">" all matter.
      seen = s.body == R"({"lang":"python","program":"a.py","args":["x"],"cwd":".","breakpoints":[{"path":"a.py","line":4,"hitCondition":"\u003e2"},{"path":"b.py","line":1,"logMessage":"v={v}"}],"actor":"agent"})";
    }
  }
  EXPECT_TRUE(seen) << d.runner.Requests().back().body;

  // The runner's refusal of several lines comes back whole, trimmed; an empty one as the status line.
  d.runner.Answer("POST " + d.B, 422, "\nno debugger for ruby:\n  install rdbg first\n\n");
  EXPECT_EQ(d.Run("debug_start", R"({"program":"a.rb","lang":"ruby"})").Text, "no debugger for ruby:\n  install rdbg first");
  d.runner.Answer("POST " + d.B, 502, "");
  EXPECT_EQ(d.Run("debug_start", R"({"program":"a.rb","lang":"ruby"})").Text, "502 Bad Gateway");
}

TEST(DebugTools, StepKindIsCheckedBeforeAnyRequest) {
  Debugger d;
  auto a = d.Run("debug_step", R"({"kind":"Back"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "kind \"back\" is not a step: over, into or out");
  // Not even the workspace list is fetched, unlike for the refusals of debug_start.
  EXPECT_TRUE(d.runner.Requests().empty());
}

Json frameWith(int stack, int vars_per_scope, int scopes) {
  Json st = Json::array();
  for (int i = 0; i < stack; ++i) {
    // The id is one more than the position in the stack, so a test can tell whether a tool sent
    // the frame's id or merely the depth.
    st.push_back(Json{{"id", i + 1}, {"name", "f" + std::to_string(i)}, {"path", "a.py"}, {"line", i + 10}});
  }
  Json sc = Json::array();
  for (int s = 0; s < scopes; ++s) {
    Json vars = Json::array();
    for (int v = 0; v < vars_per_scope; ++v) {
      // One child per variable makes each variable cost two lines of the frame text, which the
      // line counts in the bounded-text test build on.
      Json child = Json::array({Json{{"name", "c"}, {"value", "1"}}});
      vars.push_back(Json{{"name", "v" + std::to_string(v)}, {"value", std::to_string(v)}, {"type", "int"},
                          {"children", child}, {"truncated", v == 0}});
    }
    sc.push_back(Json{{"name", "scope" + std::to_string(s)}, {"vars", vars}});
  }
  // An empty Globals scope always comes last, and both flags below are always set, so any text
  // made from this frame should end with the note on globals and the two closing remarks.
  sc.push_back(Json{{"name", "Globals"}, {"vars", Json::array()}});
  return Json{{"n", 2}, {"reason", "step"}, {"stack", st}, {"scopes", sc}, {"truncated", true}, {"masked", true}};
}

TEST(DebugTools, TheFrameTextIsBounded) {
  const std::string text = debugFrameText(frameWith(14, 100, 3));
  const auto lines = base::Split(text, "\n");
  EXPECT_TRUE(testutil::LinesAre(lines, {{0, "frame 2: a.py:10 in f0 (step)"},
                                         {1, "stack:"},
                                         {2, "  #0 f0 a.py:10"},
                                         {11, "  #9 f9 a.py:19"},
                                         {12, "  … 4 more frames"},
                                         {13, "scope0:"},
                                         {14, "  v0 = 0 (int) [more inside]"},
                                         {15, "    c = 1"}}));
  size_t var_lines = 0, cuts = 0;
  for (const auto& l : lines) {
    // Matches variables and their children alike, since both print as "name = value". Headings,
    // stack entries and cut marks do not contain " = ".
    if (base::Contains(l, " = ")) ++var_lines;
    if (base::Contains(l, "… (cut at the answer's line limit)")) ++cuts;
  }
  // Each scope has 100 variables with one child, 200 lines, so the first alone exceeds the limit:
  // v0 to v79 with their children give 80 * 2 = 160.
  EXPECT_EQ(var_lines, 160u);
  // The budget runs out inside scope1 (80 variables of two lines each fill
  // scope0): one cut at the child depth, one at scope1, one under scope2.
  EXPECT_EQ(cuts, 3u) << text;
  // Headings are still printed once the limit is used up, so the reader learns which scopes exist.
  EXPECT_TRUE(base::Contains(text, "scope2:\n  … (cut at the answer's line limit)\nGlobals:\n  (not read: thousands of "
                                   "names live here; ask debug_eval for one)\n"))
      << text;
  EXPECT_TRUE(base::HasSuffix(text, "(snapshot truncated at its size limit; debug_eval reads deeper while the process "
                                    "stands)\n(a value that looked like a secret is hidden)"));
}

TEST(DebugTools, EvalChecksTheDepthAndNamesTheFrame) {
  Debugger d;
  d.Sessions(R"([{"id":"s","lang":"python","state":"stopped","frame":2}])");
  d.runner.Answer("GET " + d.B + "/s/frames/2", 200, base::Marshal(frameWith(3, 1, 1)));
  d.runner.Answer("POST " + d.B + "/s/evaluate", 200, R"({"result":"21","type":"int"})");
  struct Case {
    std::string args, want;
    bool error;
  };
  // With three frames the valid depths are 0 to 2, so 3 is the first one refused. Depth defaults
  // to 0, the top frame f0. The value 21 is the canned reply; nothing is computed here.
  for (const Case& c : std::vector<Case>{
           {R"({"expression":"  "})", "expression is required", true},
           {R"({"expression":"a","depth":3})", "depth 3 is outside this stack of 3 frames", true},
           {R"({"expression":"a","depth":-1})", "depth -1 is outside this stack of 3 frames", true},
           {R"({"expression":" a + b * 10 "})", "a + b * 10 = 21 (int)\nin f0 at frame 2", false},
           {R"({"expression":"a","depth":2})", "a = 21 (int)\nin f2 at frame 2", false},
       }) {
    auto a = d.Run("debug_eval", c.args);
    EXPECT_EQ(a.Text, c.want) << c.args;
    EXPECT_EQ(a.IsError, c.error) << c.args;
  }
  // Depth 2 is sent as frameId 3, the id found in that stack entry, so the frame has to be read
  // before the expression can be posted.
  EXPECT_EQ(d.runner.Requests().back().body, R"({"expression":"a","frameId":3,"actor":"agent"})");
  // Only the two accepted cases posted; the blank expression and both bad depths were stopped
  // earlier.
  EXPECT_EQ(d.Count("POST", d.B + "/s/evaluate"), 2u);
  // Without a frame field the session counts as never having stopped, so both tools explain that
  // instead of asking for a frame. For debug_frame this comes before any complaint about n being
  // -2.
  d.Sessions(R"([{"id":"s","lang":"python","state":"running"}])");
  EXPECT_EQ(d.Run("debug_eval", R"({"expression":"a"})").Text,
            "session s has not stopped (running): an expression needs a frame to be read in. Set a breakpoint with "
            "debug_break first.");
  EXPECT_EQ(d.Run("debug_frame", R"({"n":-2})").Text,
            "session s has not stopped yet (running): nothing to read. Set a breakpoint with debug_break, then "
            "debug_continue.");
}

TEST(DebugTools, TheTimelineReadsOnFromWhereTheAgentLeft) {
  Json events = Json::array();
  for (int i = 1; i <= 100; ++i) {
    // The offset is there to pin the clock: the text must show 10:00:00 as written, not a time
    // converted to UTC.
    Json e{{"at", "2026-12-19T10:00:00+02:00"}, {"kind", i == 99 ? "debug.agent" : "debug.output"}, {"session", "s"},
           {"summary", "line " + std::to_string(i)}};
    if (i == 100) e.as_object().emplace_back("ref", Json("frame/3"));
    events.push_back(std::move(e));
  }
  const DebugInfo s{.id = "s", .lang = "python", .program = "a.py", .state = "exited", .frame = 3};
  std::string all = debugTimelineText(s, events, 40, 0);
  auto lines = base::Split(all, "\n");
  // Fatal on purpose, as the checks after it go by line position. One heading and 40 entries make
  // 41.
  ASSERT_EQ(lines.size(), 41u);
  // The limit keeps the newest entries: 100 - 40 + 1 = 61 is the first one shown. The heading
  // names 100 as the next since, so an agent can read on without repeats.
  EXPECT_TRUE(testutil::LinesAre(
      lines, {{0, "session s (python a.py, exited), 100 lines, lines 61..100 shown; since=100 reads only what comes next"},
              {1, "    10:00:00 debug.output line 61"},
              {39, "@ 10:00:00 debug.agent line 99"},
              {40, "    10:00:00 debug.output line 100  [frame/3]"}}));
  EXPECT_EQ(debugTimelineText(s, events, 40, 100), "session s (exited): nothing new on its timeline (100 lines).");
  // A since beyond the end is answered like one exactly at it, not as an error.
  EXPECT_EQ(debugTimelineText(s, events, 40, 150), "session s (exited): nothing new on its timeline (100 lines).");
  auto since = base::Split(debugTimelineText(s, events, 40, 90), "\n");
  // Entries 91 to 100 and the heading make 11 lines; the limit of 40 is not reached.
  ASSERT_EQ(since.size(), 11u);
  EXPECT_EQ(since[0], "session s (python a.py, exited), 100 lines, lines 91..100 shown; since=100 reads only what comes next");

  Debugger d;
  d.Sessions(R"([{"id":"s","lang":"python","program":"a.py","state":"exited","frame":3}])");
  d.runner.Answer("GET " + d.B + "/s/timeline", 200, base::Marshal(events));
  auto a = d.Run("debug_timeline", R"({"limit":500,"since":"3"})");
  // Had "3" been read as a number, entries 4 to 100 and the heading would give 98 lines.
  EXPECT_EQ(base::Split(a.Text, "\n").size(), 101u) << "a limit above 200 shows all of 100, since as text reads 0";
}

// Every input of the replies' fuzz corpus (the seeds and every input that
// ever failed) still formats without a fault.
TEST(DebugTools, RepliesFuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/replies", fuzzReplies);
}

}  // namespace
}  // namespace qvl::mcptools
