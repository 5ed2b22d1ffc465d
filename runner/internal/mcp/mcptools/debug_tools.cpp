/*
 * Lets an agent drive the debugger that lives in the runner, by turning tool calls into HTTP
 * requests on the runner's debug routes and the JSON replies into short text. A call first
 * resolves the working copy to a route, then picks a session from the runner's current list, then
 * sends its request; no session state is kept here between calls. Actions that make the process
 * run note the number of the last stop before they post, then poll the list until a higher number
 * or the end of the process shows up. Helpers report trouble as a failed Result, and the tool
 * handlers turn that into an answer with the error flag. Reading a frame or the timeline fetches
 * what the runner recorded and sends no command to the process.
 */
#include "runner/internal/mcp/mcptools/debug_tools.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// Milliseconds, like the maximum below. Both numbers are also written out in the description of
// wait_ms in DebugTools, so they have to be changed together.
constexpr int64_t kDefaultWait = 20000;
constexpr int64_t kMaxWait = 120000;
// The pause between two readings of the session list. A full default wait of 20000 ms therefore
// makes up to about 200 requests to the runner.
constexpr auto kPoll = std::chrono::milliseconds(100);

// Goes into the description of each tool, between its opening and its closing words.
const char* kS1 =
    "Use this INSTEAD of adding console.log, print or fmt.Println to look at a value: a stopped frame answers \"what "
    "is the value here\" without editing the file, and an edit made only to look at a value is the one everybody "
    "forgets to take out.";
// This text and the next are added just for tools that act on the process or its breakpoints; on a
// reading tool they would contradict its read-only hint.
const char* kS2 =
    "Every call lands on the same timeline the human watches in the Debug panel, marked as an agent step "
    "(debug_timeline shows it).";
const char* kS3 =
    "Effect, not a read: this runs code in a real process, so the annotation says readOnlyHint false; whether you are "
    "asked first is decided by the agent you are running inside, not here.";

// Joins the pieces with single spaces, so the opening and closing texts are passed without spaces
// at their ends.
std::string describe(std::string_view opening, std::string_view closing, bool acts) {
  std::string d = std::string(opening) + " " + kS1 + " " + std::string(closing);
  if (acts) d += std::string(" ") + kS2 + " " + kS3;
  return d;
}

// Reads one session from the runner's JSON. A field of the wrong type becomes "" or 0 and is not
// an error, so one odd entry does not make the whole list unreadable. A frame of 0 means that the
// session has not stopped yet.
DebugInfo infoOf(const Json& j) {
  DebugInfo i;
  i.id = j["id"].is_string() ? j["id"].as_string() : "";
  i.lang = j["lang"].is_string() ? j["lang"].as_string() : "";
  i.program = j["program"].is_string() ? j["program"].as_string() : "";
  i.state = j["state"].is_string() ? j["state"].as_string() : "";
  i.frame = j["frame"].is_number() ? j["frame"].as_int() : 0;
  return i;
}

// The result converts to a failed Result of whatever type the calling function returns. Do not
// confuse it with Failed, which builds a tool's answer.
std::unexpected<Error> failure(std::string text) { return Fail(Error(std::move(text))); }

// Lenient readers for the runner's replies: a value of another type gives "" here and 0 in `num`,
// so a formatted line may have a gap but the answer still goes out.
std::string text(const Json& v) { return v.is_string() ? v.as_string() : ""; }
int64_t num(const Json& v) { return v.is_number() ? v.as_int() : 0; }

// The waiting time of an action: wait_ms when given (0 when it is not a
// number), else the default; held within 0 and the maximum.
int64_t waitOf(const Json& args) {
  // So {} waits 20000 ms, 500000 is cut to 120000, and -5 or a word becomes 0, which reads the
  // state once and returns.
  if (!args.contains("wait_ms")) return kDefaultWait;
  return std::clamp<int64_t>(mcplocal::intArg(args, "wait_ms"), 0, kMaxWait);
}

// `base` is the route that debugBase gives. The id is escaped because it becomes one path segment,
// and a "/" inside it would otherwise address another route.
std::string sessionPath(const std::string& base, std::string_view id) {
  return base + "/" + mcplocal::PathEscape(id);
}

// The session `args` names under the runner's debug routes of `root`.
struct PickedSession {
  // The path of the sessions route, without the runner's address.
  std::string base;
  // The session as it was when picked. It is not refreshed, so its frame serves as the mark that a
  // later stop is compared with.
  DebugInfo info;
};
Result<PickedSession> pickSession(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                                  const Json& args) {
  // The route comes first because the session list is read from it. A missing runner is thus
  // reported as such and not as a missing session.
  auto base = debugBase(ctx, rc, root);
  if (!base) return Fail(base.error());
  auto s = debugPick(ctx, rc, *base, mcplocal::str(args, "session"));
  if (!s) return Fail(s.error());
  return PickedSession{.base = std::move(*base), .info = std::move(*s)};
}

// A tool handler that works on the session `args` names: `fn` runs with it
// once it is found, and the pick's failure is the tool's answer otherwise.
using SessionFn = std::function<Answer(const Context&, const std::string& base, const DebugInfo& s, const Json& args)>;
mcplocal::Handler onSession(std::shared_ptr<const mcplocal::runnerClient> rc, std::string root, SessionFn fn) {
  // The handler outlives this call, so it owns its root and function and shares the client. The
  // session is picked anew on each call, since it may have stopped or finished since the last one.
  return [rc = std::move(rc), root = std::move(root), fn = std::move(fn)](const Context& ctx, const Json& args) {
    auto picked = pickSession(ctx, *rc, root, args);
    if (!picked) return Failed(picked.error().Message());
    return fn(ctx, picked->base, picked->info, args);
  };
}

// The handler of debug_continue and debug_step.
Answer debugCommand(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root, const Json& args,
                    std::string command) {
  auto picked = pickSession(ctx, rc, root, args);
  if (!picked) return Failed(picked.error().Message());
  const std::string& base = picked->base;
  const DebugInfo& s = picked->info;
  // The pick can return a finished session, either by its id or because it is the single one left,
  // so this has to be checked before a command is sent to it.
  if (s.state == "exited") {
    return Failed("session " + s.id +
                  " has finished: nothing left to run. The frames it stopped at are still readable with debug_frame, "
                  "and debug_start runs it again.");
  }
  // Taken from the state read before the command is posted. Read afterwards, it could already
  // count a quick new stop, and the wait below would then sit until its deadline for a stop that
  // had happened.
  const int64_t previous = s.frame;
  // The actor marks the step as the agent's on the timeline shared with the human.
  const Json body = Json::object({{"command", std::move(command)}, {"actor", "agent"}});
  if (auto r = debugCall(ctx, rc, "POST", sessionPath(base, s.id) + "/cmd", &body, nullptr); !r) {
    return Failed(r.error().Message());
  }
  return Answer{debugAfterAction(ctx, rc, base, s, previous, waitOf(args))};
}

// The wire form of the breakpoints. Empty texts are left out instead of being sent as empty
// conditions, and the names differ from those of the tool's arguments: hit_condition is read
// there, hitCondition is sent here.
Json breakpointsJSON(const std::vector<DebugBreakpoint>& bps) {
  Json out = Json::array();
  for (const auto& b : bps) {
    Json j = Json::object({{"path", b.path}, {"line", b.line}});
    if (!b.condition.empty()) j.as_object().emplace_back("condition", Json(b.condition));
    if (!b.hitCondition.empty()) j.as_object().emplace_back("hitCondition", Json(b.hitCondition));
    if (!b.logMessage.empty()) j.as_object().emplace_back("logMessage", Json(b.logMessage));
    out.push_back(std::move(j));
  }
  return out;
}

// Writes the variables of one level and goes into their children, two spaces deeper per level.
// `budget` is shared by reference over the levels and the scopes, so it bounds the whole answer.
// With 2 left, an object with three children gives its own line, its first child, and then the cut
// mark. `vars` must be an array; both callers check that first.
void writeVars(std::string& out, const Json& vars, int depth, int& budget) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const Json& v : vars.as_array()) {
    if (budget <= 0) {
      out += indent + "… (cut at the answer's line limit)\n";
      return;
    }
    // Counts one line per variable, before its children are written, so a parent is charged ahead
    // of what it holds.
    --budget;
    out += indent + text(v["name"]) + " = " + text(v["value"]);
    if (std::string type = text(v["type"]); !type.empty()) out += " (" + type + ")";
    if (v["truncated"].as_bool()) out += " [more inside]";
    out += "\n";
    if (v["children"].is_array()) writeVars(out, v["children"], depth + 1, budget);
  }
}

std::string clockOf(const Json& at) {
  auto t = base::ParseRFC3339(text(at));
  if (!t) return "--:--:--";
  return base::Format(*t, "15:04:05");
}

}  // namespace

Result<std::string> debugBase(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root) {
  // An empty id covers two cases that cannot be told apart here, a silent runner and a working
  // copy it has not opened, so the message names both.
  const std::string id = mcplocal::workspaceOf(ctx, rc, root);
  if (id.empty()) {
    return failure("the Quorvel runner at " + rc.base +
                 " is not answering, or does not have this working copy open; the debugger lives in the runner on "
                 "purpose, so that the human sees the same timeline you do");
  }
  return "/workspaces/" + mcplocal::PathEscape(id) + "/debug/sessions";
}

Result<> debugCall(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view method,
                   std::string_view path, const Json* body, Json* out) {
  // The reply is capped at kMaxDebugReply bytes; going over it comes back as ErrTooLarge, handled
  // below.
  net::ClientRequest req = mcplocal::RunnerRequest(rc, method, path, kMaxDebugReply);
  // A null `body` sends none, as the GET calls do.
  if (body != nullptr) {
    auto b = base::MarshalChecked(*body);
    if (!b) return Fail(b.error());
    req.body = std::move(*b);
  }
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    // Has to be told apart from other failures: the runner did answer, and saying that it is not
    // answering would send the reader looking in the wrong place.
    if (qvl::Is(resp.error(), ErrTooLarge)) {
      return Failf("the runner's answer to {} is larger than {} bytes", path, kMaxDebugReply);
    }
    return failure(rc.NotAnswering());
  }
  // The runner's own words are the most useful error text, so the status text is used just when
  // the body is blank.
  if (resp->status >= 400) {
    std::string said = base::TrimSpace(resp->body);
    return failure(said.empty() ? resp->status_text : said);
  }
  // A blank reply leaves `*out` untouched. That is why callers set it to an empty array or object
  // beforehand: they then go on with that value. With a null `out` the reply of a successful call
  // is not parsed at all.
  if (out != nullptr && !base::TrimSpace(resp->body).empty()) {
    auto j = base::Unmarshal(resp->body);
    if (!j) return Fail(j.error());
    *out = std::move(*j);
  }
  return {};
}

Result<std::vector<DebugInfo>> debugSessions(const Context& ctx, const mcplocal::runnerClient& rc,
                                             const std::string& base) {
  Json list = Json::array();
  if (auto r = debugCall(ctx, rc, "GET", base, nullptr, &list); !r) return Fail(r.error());
  // Null counts as an empty list. Another shape is refused, because taking it as empty would be
  // reported as "no debug session" and hide the real trouble.
  if (!list.is_array() && !list.is_null()) return failure("the runner's session list is not a list");
  std::vector<DebugInfo> out;
  if (list.is_array()) {
    for (const Json& j : list.as_array()) out.push_back(infoOf(j));
  }
  return out;
}

// Ends the error texts of debugPick with the ids to choose from, so the next call can name one
// without asking for a list first.
std::string debugWhichOnes(const std::vector<DebugInfo>& sessions) {
  if (sessions.empty()) return "no session is open (debug_start opens one)";
  std::vector<std::string> parts;
  for (const auto& s : sessions) parts.push_back(s.id + " (" + s.lang + ", " + s.state + ")");
  return "open sessions: " + base::Join(parts, ", ");
}

Result<DebugInfo> debugPick(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& base,
                            std::string_view session) {
  auto all = debugSessions(ctx, rc, base);
  if (!all) return Fail(all.error());
  // A session that is named must match exactly, finished or not. There is no fallback to another
  // one, since an action could then hit the wrong process.
  if (!session.empty()) {
    for (const auto& s : *all) {
      if (s.id == session) return s;
    }
    return failure("no debug session " + base::Quote(session) + " here; " + debugWhichOnes(*all));
  }
  // Without a name, sessions still alive come before finished ones. One live session among three
  // finished is picked; two live ones are refused, and just those two are listed.
  std::vector<DebugInfo> live;
  for (const auto& s : *all) {
    if (s.state != "exited") live.push_back(s);
  }
  if (live.size() == 1) return live[0];
  if (live.size() > 1) return failure("several debug sessions are open: pass session; " + debugWhichOnes(live));
  // A lone finished session is still useful, because its frames and timeline can be read.
  if (all->size() == 1) return (*all)[0];
  if (all->size() > 1) {
    return failure("no debug session is running and several have finished: pass session; " + debugWhichOnes(*all));
  }
  return failure("no debug session in this working copy: start one with debug_start {lang, program, breakpoints:[{line}]}");
}

// Polls until the session's stop number exceeds `previous`, the process ends, the time is up or
// the context breaks the pause. The last two return the latest state as a success, so the caller
// has to compare the frame itself to learn whether there was a stop. Stops are told by number and
// not by state: a process that was standing at stop 3 and runs on to stop 4 may look "stopped" in
// both readings.
Result<DebugInfo> debugWait(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& base,
                            const std::string& id, int64_t previous, int64_t wait_ms) {
  // The steady clock is used because a change of the system time must not stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // The list is read before the deadline is looked at, so a wait of 0 still gets one fresh
    // reading.
    auto all = debugSessions(ctx, rc, base);
    if (!all) return Fail(all.error());
    auto it = std::find_if(all->begin(), all->end(), [&](const DebugInfo& s) { return s.id == id; });
    // A session that has gone is treated as finished.
    if (it == all->end()) {
      DebugInfo gone;
      gone.id = id;
      gone.state = "exited";
      return gone;
    }
    if (it->frame > previous || it->state == "exited") return *it;
    if (std::chrono::steady_clock::now() >= deadline) return *it;
    // WaitFor returning true ends the loop early with the state already in hand.
    if (ctx.WaitFor(kPoll)) return *it;
  }
}

Result<Json> debugFrameAt(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& base,
                          const std::string& id, int64_t n) {
  // Starts as an object so that a blank reply passes the check below; a list or a plain value is
  // refused, because the formatting code looks up its fields by name.
  Json frame = Json::object();
  if (auto r = debugCall(ctx, rc, "GET", sessionPath(base, id) + "/frames/" + std::to_string(n), nullptr, &frame); !r) {
    return Fail(r.error());
  }
  if (!frame.is_object()) return failure("the runner's frame is not an object");
  return frame;
}

namespace {

// Stop `n` of a session and the frame read there.
struct StoppedFrame {
  // Counted from 1; 0 stands for no stop.
  int64_t n = 0;
  Json frame;
};

// Stop `asked` (the newest when it is not above 0) of session `s`; a
// session that has not stopped yet is refused with `not_stopped`.
Result<StoppedFrame> stoppedFrame(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& base,
                                  const DebugInfo& s, int64_t asked, std::string not_stopped) {
  // With s.frame at 4, asking for 2 reads stop 2, while 0, a negative number or no number at all
  // reads stop 4.
  const int64_t n = asked > 0 ? asked : s.frame;
  // Reached just when no stop was asked for and there is none. A number given by the caller is not
  // compared with s.frame; if it is too high, the runner's reply decides.
  if (n <= 0) return failure(std::move(not_stopped));
  auto f = debugFrameAt(ctx, rc, base, s.id, n);
  if (!f) return Fail(f.error());
  return StoppedFrame{.n = n, .frame = std::move(*f)};
}

}  // namespace

// One line naming the stop, for example "frame 3: src/cart.js:12 in total (breakpoint)". The first
// stack entry is the function that stopped. A frame without a stack still gets its number and
// reason.
std::string debugStopLine(const Json& frame) {
  const Json& stack = frame["stack"];
  if (stack.is_array() && !stack.empty()) {
    const Json& top = stack[0];
    return fmt::format("frame {}: {}:{} in {} ({})", num(frame["n"]), text(top["path"]), num(top["line"]),
                       text(top["name"]), text(frame["reason"]));
  }
  return fmt::format("frame {}, reason {}, no stack", num(frame["n"]), text(frame["reason"]));
}

std::string debugAfterAction(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& base,
                             const DebugInfo& session, int64_t previous, int64_t wait_ms) {
  auto w = debugWait(ctx, rc, base, session.id, previous, wait_ms);
  // The action itself has already been accepted by now, so a failed wait becomes plain text in a
  // normal answer and does not mark the action as failed.
  if (!w) return "session " + session.id + ": " + w.error().Message();
  const std::string q = base::Quote(session.id);
  // Looked at before the end of the process: if both happened within one poll, the stop is
  // reported, and its frame can still be read.
  if (w->frame > previous) {
    std::string out = "session " + session.id + " stopped.\n";
    auto f = debugFrameAt(ctx, rc, base, session.id, w->frame);
    // If the frame cannot be fetched, the stop is still announced, with the call that reads it.
    // `q` carries its own quotes, which makes the hint valid JSON.
    if (!f) return out + fmt::format("frame {} is ready; read it with debug_frame {{\"session\":{}}}", w->frame, q);
    return out + debugStopLine(*f) + "\nRead the values with debug_frame {\"session\":" + q + "}; step on with debug_step.";
  }
  if (w->state == "exited") {
    return "session " + session.id +
           ": the process finished. The timeline keeps every stop and the output (debug_timeline {\"session\":" + q +
           "}).";
  }
  // Still running. The two texts differ because "nothing hit a breakpoint" would be misleading
  // when the caller asked for no wait.
  if (wait_ms > 0) {
    return fmt::format(
        "session {} is still {} after {}ms: nothing hit a breakpoint. Add one with debug_break, or wait longer with "
        "wait_ms.",
        session.id, w->state, wait_ms);
  }
  return "session " + session.id + " is " + w->state + "; asked not to wait.";
}

// Settles the language: the one given, in lower case and not checked against the known three, else
// a guess from the name. "src/cart.js" gives node and "cmd/server" gives go, as a path without a
// dot is taken for a package folder. "./cmd/server" has a dot and no known ending, so it gives "",
// and debug_start then asks for lang.
std::string debugLang(const Json& args, std::string_view program) {
  if (std::string lang = base::ToLower(mcplocal::str(args, "lang")); !lang.empty()) return lang;
  for (std::string_view ext : {".js", ".mjs", ".cjs", ".ts"}) {
    if (base::HasSuffix(program, ext)) return "node";
  }
  if (base::HasSuffix(program, ".py")) return "python";
  if (base::HasSuffix(program, ".go") || program.find('.') == std::string_view::npos) return "go";
  return "";
}

// A folder that is given wins. A Go program without an extension is itself the package folder, so
// "cmd/app" runs in "cmd/app"; a file such as "cmd/app/main.go" runs in the folder that holds it.
std::string debugCwd(std::string_view cwd, std::string_view lang, std::string_view program) {
  if (!cwd.empty()) return std::string(cwd);
  if (lang == "go" && base::Ext(program).empty()) return std::string(program);
  return base::Dir(program);
}

// Reads the breakpoints argument. The first bad entry refuses the whole list, and both callers
// read it before they post, so no half of a list reaches the runner. A breakpoint without a path
// gets `default_path`: the program for debug_start, the named file for debug_break.
Result<std::vector<DebugBreakpoint>> debugBreakpointsOf(const Json& args, std::string_view default_path) {
  std::vector<DebugBreakpoint> out;
  const Json& list = args["breakpoints"];
  // A value that is no list counts as an empty one, which means something different to each
  // caller: debug_start runs without waiting for a stop, and debug_break clears the file.
  if (!list.is_array()) return out;
  for (const Json& b : list.as_array()) {
    if (!b.is_object()) {
      return failure(R"(each breakpoint is an object: {"line": 5} or {"path": "src/cart.js", "line": 5})");
    }
    const int64_t line = mcplocal::intArg(b, "line");
    // Also catches an entry without a line, as a missing number is read as 0.
    if (line <= 0) return failure("a breakpoint needs line above zero (lines start at 1, as in the editor)");
    DebugBreakpoint bp;
    bp.path = mcplocal::str(b, "path");
    if (bp.path.empty()) bp.path = std::string(default_path);
    bp.line = line;
    bp.condition = mcplocal::str(b, "condition");
    bp.hitCondition = mcplocal::str(b, "hit_condition");
    bp.logMessage = mcplocal::str(b, "log_message");
    out.push_back(std::move(bp));
  }
  return out;
}

// The full text of one stop: the stop line, the top of the stack, then the variables by scope. The
// stack and the variables have separate limits, so a deep recursion cannot crowd out the values.
std::string debugFrameText(const Json& frame) {
  std::string out = debugStopLine(frame) + "\n";
  const Json& stack = frame["stack"];
  if (stack.is_array() && !stack.empty()) {
    out += "stack:\n";
    const auto& entries = stack.as_array();
    for (size_t i = 0; i < entries.size(); ++i) {
      // The entry at this index is the first one not shown, so it belongs to the count: with a
      // limit of 20 and 25 entries, i is 20 and the line says 5 more.
      if (i == static_cast<size_t>(kFrameStackLines)) {
        out += fmt::format("  … {} more frames\n", entries.size() - i);
        break;
      }
      const Json& e = entries[i];
      out += fmt::format("  #{} {} {}:{}\n", i, text(e["name"]), text(e["path"]), num(e["line"]));
    }
  }
  // One budget for the scopes together. A large first scope leaves less for those after it, whose
  // names are still printed.
  int budget = kFrameVarLines;
  const Json& scopes = frame["scopes"];
  if (scopes.is_array()) {
    for (const Json& s : scopes.as_array()) {
      out += text(s["name"]) + ":\n";
      // An empty scope and one whose variables were not sent look the same here and get the same
      // note.
      if (s["vars"].is_array() && !s["vars"].empty()) {
        writeVars(out, s["vars"], 1, budget);
      } else {
        out += "  (not read: thousands of names live here; ask debug_eval for one)\n";
      }
    }
  }
  if (frame["truncated"].as_bool()) out += "(snapshot truncated at its size limit; debug_eval reads deeper while the process stands)\n";
  if (frame["masked"].as_bool()) out += "(a value that looked like a secret is hidden)\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Writes the events after the first `since`, or the last `limit` of those when there are more.
// `events` must be an array. The header gives the total, which the reader passes back as `since`
// to get just the new lines.
std::string debugTimelineText(const DebugInfo& s, const Json& events, int64_t limit, int64_t since) {
  const auto& list = events.as_array();
  const int64_t total = static_cast<int64_t>(list.size());
  int64_t start = since;
  // A count outside the list is taken as its end and gives "nothing new"; without this the index
  // below could fall outside the list.
  if (start < 0 || start > total) start = total;
  if (start == total) {
    return fmt::format("session {} ({}): nothing new on its timeline ({} lines).", s.id, s.state, total);
  }
  const int64_t rest = total - start;
  const int64_t skipped = limit < rest ? rest - limit : 0;
  std::string out = fmt::format("session {} ({} {}, {}), {} lines", s.id, s.lang, s.program, s.state, total);
  if (start > 0 || skipped > 0) out += fmt::format(", lines {}..{} shown", start + skipped + 1, total);
  out += fmt::format("; since={} reads only what comes next\n", total);
  for (int64_t i = start + skipped; i < total; ++i) {
    const Json& e = list[static_cast<size_t>(i)];
    const std::string kind = text(e["kind"]);
    // An "@" marks a step that an agent took; other lines are padded instead.
    out += (kind == "debug.agent" ? "@" : "   ") + std::string(" ") + clockOf(e["at"]) + " " + kind + " " +
           text(e["summary"]);
    if (std::string ref = text(e["ref"]); !ref.empty()) out += "  [" + ref + "]";
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<mcplocal::Tool> DebugTools(std::optional<mcplocal::runnerClient> given, const std::string& root) {
  // Settled once and shared by the handlers, so they all talk to the same runner. The handlers
  // also copy `root`, which is a reference to the caller's string.
  auto rc = std::make_shared<const mcplocal::runnerClient>(mcplocal::runnerOr(std::move(given)));
  const Json session = mcplocal::StringProp(
      "session id from debug_start; may be left out while this working copy has exactly one session");
  const Json wait_ms = mcplocal::IntProp(
      "how long to wait for the next stop, in milliseconds (default 20000, max 120000; 0 returns at once)");
  // Shared by debug_start and debug_break. Just the line is required; debugBreakpointsOf reads
  // these same names, so a renamed property has to be changed there too.
  const Json breakpoints = mcplocal::ListOf(mcplocal::ObjectSchema(
      {{"path", mcplocal::StringProp("repo-relative file; the program itself when left out")},
       {"line", mcplocal::IntProp("line number, starting at 1")},
       {"condition", mcplocal::StringProp("stop only when this expression is true")},
       {"hit_condition", mcplocal::StringProp("stop only on this hit count, e.g. >3")},
       {"log_message",
        mcplocal::StringProp("print this and do NOT stop (a logpoint): the closest honest replacement for a "
                             "console.log, and it leaves no edit behind")}},
      {"line"}));
  // Three kinds of hints: acting for start, continue and step; destructive for break, which
  // replaces breakpoints that are already there, and for eval, whose expression may change the
  // program; reading for frame and timeline.
  const mcplocal::Annotations acting = mcplocal::withOpenWorld(mcplocal::writeHints());
  const mcplocal::Annotations destructive = mcplocal::withOpenWorld(mcplocal::destructiveHints());
  const mcplocal::Annotations reading = mcplocal::idempotent(mcplocal::readOnlyHints());

  std::vector<mcplocal::Tool> tools;
  tools.push_back(mcplocal::MakeTool(
      "debug_start",
      describe(
          "Run a program under the debugger and stop where you asked.",
          "Give the repo-relative program, the breakpoints and nothing else: the runner picks the adapter (node, go, "
          "python) and answers with the session id and where it stopped, then debug_frame reads the values there. An "
          "adapter that is missing comes back as the command that installs it.",
          true),
      mcplocal::ObjectSchema(
          {{"lang", mcplocal::EnumProp({"node", "go", "python"}, "left out: taken from the program's extension")},
           {"program", mcplocal::StringProp("repo-relative file to run (a Go package directory for go)")},
           {"args", mcplocal::StringsProp("arguments for the program")},
           {"cwd", mcplocal::StringProp("repo-relative working directory (the program's folder by default)")},
           {"breakpoints", breakpoints},
           {"wait_ms", wait_ms}},
          {"program"}),
      acting, [rc, root](const Context& ctx, const Json& args) {
        // The runner is looked up before the arguments are checked, so when both are wrong the
        // answer is about the runner.
        auto base = debugBase(ctx, *rc, root);
        if (!base) return Failed(base.error().Message());
        const std::string program = mcplocal::str(args, "program");
        if (program.empty()) return Failed("program is required: the repo-relative file to run");
        const std::string lang = debugLang(args, program);
        if (lang.empty()) return Failed("say lang (node, go or python): the program's name does not tell which");
        // Done before the request is built, so a bad breakpoint starts no process.
        auto bps = debugBreakpointsOf(args, program);
        if (!bps) return Failed(bps.error().Message());
        const std::vector<std::string> argv = mcplocal::strs(args, "args");
        const std::string cwd = debugCwd(mcplocal::str(args, "cwd"), lang, program);
        Json req = Json::object({{"lang", lang}, {"program", program}});
        // Optional fields are left out when empty, while the breakpoints go along even as an empty
        // list.
        if (!argv.empty()) req.as_object().emplace_back("args", Json(argv));
        if (!cwd.empty()) req.as_object().emplace_back("cwd", Json(cwd));
        req.as_object().emplace_back("breakpoints", breakpointsJSON(*bps));
        req.as_object().emplace_back("actor", Json("agent"));
        Json reply = Json::object();
        if (auto r = debugCall(ctx, *rc, "POST", *base, &req, &reply); !r) return Failed(r.error().Message());
        const DebugInfo s = infoOf(reply);
        // A new session has made no stop, so the mark is 0 and stop 1 already ends the wait, even
        // if it came before the first poll. Without breakpoints the answer returns at once and
        // wait_ms is not read.
        if (!bps->empty()) return Answer{debugAfterAction(ctx, *rc, *base, s, 0, waitOf(args))};
        return Answer{"session " + s.id + " started (" + s.lang + " " + s.program +
                      "), no breakpoint set: it runs to the end. Set one with debug_break, then debug_start again."};
      }));
  tools.push_back(mcplocal::MakeTool(
      "debug_break",
      describe(
          "Set the breakpoints of ONE file in a live session, replacing what that file had (an empty list clears "
          "them).",
          "A breakpoint can be conditional, counted, or a logpoint that prints and does not stop. Breakpoints the "
          "human "
          "placed in that same file are replaced too, so name the lines you want, not only the one you are adding.",
          true),
      mcplocal::ObjectSchema({{"session", session},
                              {"path", mcplocal::StringProp("repo-relative file the lines belong to")},
                              {"breakpoints", breakpoints}},
                             {"path", "breakpoints"}),
      destructive, onSession(rc, root, [rc](const Context& ctx, const auto& base, const auto& s, const Json& args) {
        // The path is checked after the session has been found, because onSession runs the pick
        // first.
        const std::string path = mcplocal::str(args, "path");
        if (path.empty()) return Failed("path is required: breakpoints belong to a file");
        auto bps = debugBreakpointsOf(args, path);
        if (!bps) return Failed(bps.error().Message());
        const Json body = Json::object({{"path", path}, {"breakpoints", breakpointsJSON(*bps)}, {"actor", "agent"}});
        if (auto r = debugCall(ctx, *rc, "POST", sessionPath(base, s.id) + "/breakpoints", &body, nullptr); !r) {
          return Failed(r.error().Message());
        }
        if (bps->empty()) return Answer{"session " + s.id + ": " + path + " has no breakpoints now."};
        std::vector<std::string> lines;
        for (const auto& b : *bps) lines.push_back(std::to_string(b.line));
        return Answer{"session " + s.id + ": " + path + " stops at line " + base::Join(lines, ", ") +
                      ". debug_continue runs to the next one."};
      })));
  tools.push_back(mcplocal::MakeTool(
      "debug_continue",
      describe(
          "Let the process run on until the next breakpoint, and answer with where it stopped.",
          "Call it between frames to compare the same line on two passes: the first iteration and the one that goes "
          "wrong, without a counter printed into the file. When nothing stops it, the process finishes and the "
          "timeline "
          "keeps its output.",
          true),
      mcplocal::ObjectSchema({{"session", session}, {"wait_ms", wait_ms}}), acting,
      [rc, root](const Context& ctx, const Json& args) { return debugCommand(ctx, *rc, root, args, "continue"); }));
  tools.push_back(mcplocal::MakeTool(
      "debug_step",
      describe("Advance one line and answer with where it stopped: over the call (default), into it, or out of this "
               "function.",
               "Stepping is how you find the line that turns a good value into a bad one, which is what a printed "
               "value never "
               "tells you.",
               true),
      mcplocal::ObjectSchema(
          {{"session", session},
           {"kind", mcplocal::EnumProp({"over", "into", "out"}, "default over")},
           {"wait_ms", wait_ms}}),
      acting, [rc, root](const Context& ctx, const Json& args) {
        // The kind is checked before the session is looked up, so a wrong word costs no request.
        // The words for the agent differ from the commands sent to the runner: over becomes next,
        // into stepIn, out stepOut.
        const std::string kind = base::ToLower(mcplocal::str(args, "kind"));
        std::string command;
        if (kind.empty() || kind == "over")
          command = "next";
        else if (kind == "into")
          command = "stepIn";
        else if (kind == "out")
          command = "stepOut";
        else
          return Failed("kind " + base::Quote(kind) + " is not a step: over, into or out");
        return debugCommand(ctx, *rc, root, args, std::move(command));
      }));
  tools.push_back(mcplocal::MakeTool(
      "debug_frame",
      describe(
          "The values at one stop: the call stack and the variables by scope, objects expanded.",
          "This is the answer to \"what is the value here\", and it is read-only: the snapshot was taken when the "
          "process "
          "stopped, so reading it runs nothing and an old frame still answers after the process has finished. Leave n "
          "out for the newest stop.",
          false),
      mcplocal::ObjectSchema(
          {{"session", session}, {"n", mcplocal::IntProp("which stop, 1 is the first; the newest by default")}}),
      reading, onSession(rc, root, [rc](const Context& ctx, const auto& base, const auto& s, const Json& args) {
        // A finished session is allowed here, unlike in debugCommand, because its frames stay
        // readable.
        auto f = stoppedFrame(ctx, *rc, base, s, mcplocal::intArg(args, "n"),
                              "session " + s.id + " has not stopped yet (" + s.state +
                                  "): nothing to read. Set a breakpoint with debug_break, then debug_continue.");
        if (!f) return Failed(f.error().Message());
        return Answer{debugFrameText(f->frame)};
      })));
  tools.push_back(mcplocal::MakeTool(
      "debug_eval",
      describe(
          "Evaluate an expression in a stopped frame, the way the panel's console does.",
          "Ask it for the thing a snapshot cut off (deep in an object, the length of a list, a comparison you want "
          "checked) instead of printing it from the file. It runs real code in the process, so an expression with a "
          "side effect changes the run you are debugging.",
          true),
      mcplocal::ObjectSchema({{"session", session},
                              {"expression", mcplocal::StringProp("expression in the language of the program")},
                              {"n", mcplocal::IntProp("which stop to evaluate in; the newest by default")},
                              {"depth", mcplocal::IntProp("how far up the call stack, 0 is the stopped function")}},
                             {"expression"}),
      destructive, onSession(rc, root, [rc](const Context& ctx, const auto& base, const auto& s, const Json& args) {
        const std::string expression = mcplocal::str(args, "expression");
        if (expression.empty()) return Failed("expression is required");
        // The frame is fetched first because the evaluate request needs the id of a stack entry,
        // which the session list does not carry.
        auto f = stoppedFrame(ctx, *rc, base, s, mcplocal::intArg(args, "n"),
                              "session " + s.id + " has not stopped (" + s.state +
                                  "): an expression needs a frame to be read in. Set a breakpoint with debug_break "
                                  "first.");
        if (!f) return Failed(f.error().Message());
        const Json& stack = std::as_const(f->frame)["stack"];
        const int64_t frames = stack.is_array() ? static_cast<int64_t>(stack.size()) : 0;
        const int64_t depth = mcplocal::intArg(args, "depth");
        // Guards the index below. A frame without a stack has 0 entries, so even the default depth
        // of 0 is refused; with 3 entries, 0 to 2 are accepted.
        if (depth < 0 || depth >= frames) {
          return Failed(fmt::format("depth {} is outside this stack of {} frames", depth, frames));
        }
        const Json& at = stack[static_cast<size_t>(depth)];
        // The id belongs to the chosen stack entry and is not the stop number `n`, which appears
        // just in the answer's text.
        const Json body = Json::object({{"expression", expression}, {"frameId", num(at["id"])}, {"actor", "agent"}});
        Json reply = Json::object();
        if (auto r = debugCall(ctx, *rc, "POST", sessionPath(base, s.id) + "/evaluate", &body, &reply); !r) {
          return Failed(r.error().Message());
        }
        std::string out = expression + " = " + text(reply["result"]);
        if (std::string type = text(reply["type"]); !type.empty()) out += " (" + type + ")";
        out += fmt::format("\nin {} at frame {}", text(at["name"]), f->n);
        return Answer{std::move(out)};
      })));
  tools.push_back(mcplocal::MakeTool(
      "debug_timeline",
      describe(
          "The timeline of a debug session as the human sees it in the Debug panel: every stop, every line of output, "
          "the exit code, and which steps an agent took.",
          "Read it to see what the run did between your steps, and to check that your own steps are on the record the "
          "human reads. Read-only: it replays the session's log and runs nothing.",
          false),
      mcplocal::ObjectSchema(
          {{"session", session},
           {"limit", mcplocal::IntProp("last N lines (default 40, max 200)")},
           {"since", mcplocal::IntProp("skip the first N lines: pass the count the previous answer gave, to read only "
                                       "what is new")}}),
      reading, onSession(rc, root, [rc](const Context& ctx, const auto& base, const auto& s, const Json& args) {
        // 40 lines when no limit is given, and 200 at the most, as the schema above tells the
        // agent.
        const int64_t limit = mcplocal::limitArg(args, "limit", 40, 200);
        Json events = Json::array();
        if (auto r = debugCall(ctx, *rc, "GET", sessionPath(base, s.id) + "/timeline", nullptr, &events); !r) {
          return Failed(r.error().Message());
        }
        // debugTimelineText needs an array, so another shape is shown as an empty timeline.
        if (!events.is_array()) events = Json::array();
        return Answer{debugTimelineText(s, events, limit, mcplocal::intArg(args, "since"))};
      })));
  // The family is wrapped as a whole, so a new tool has to be added above this line to be treated
  // like the others.
  return Shielded(std::move(tools));
}

}  // namespace qvl::mcptools
