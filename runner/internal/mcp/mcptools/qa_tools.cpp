/*
 * Builds the project's QA tools as named handlers, and gets most results by starting a child
 * process and reading the JSON digest at the end of its output. For a run, usesPlaywright picks
 * the engine, qaArgs or scenarioArgs builds the command line, qaCommandRunner executes it and
 * qaDigest finds the answer in the text. Proving a recorded scenario takes another path:
 * proveScenario brings the app up and calls the proof engine directly, without a child qvl.
 * Recording needs two calls on one browser session, start and then stop, and the scenario file is
 * written by the stop. The command runner, browser maker and app starter are process-wide
 * functions that can be replaced, so a replacement affects every later call.
 */
#include "runner/internal/mcp/mcptools/qa_tools.hpp"

#include <time.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <sstream>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/portable_name.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// Given by qa_run and qa_prove when the project has neither the Playwright script nor a QA
// configuration, before any engine is chosen.
constexpr std::string_view kNoQa =
    "this project has no QA yet: call qa_init with the address where the app runs, then record a scenario "
    "(qa_record_start / qa_record_stop or the QA panel)";
constexpr std::string_view kNeedSession =
    "session_id is required: ten agents share this machine, and a call without it would drive somebody else's "
    "browser.";
// Relative to the project root. The same text is the file hasQaLayer looks for, the script
// argument handed to node, and the piece provePlaywright replaces when it words the replay
// command, so all three change together.
constexpr std::string_view kLayer = "qa/bin/qa.ts";
// The most of a command's output kept: the digest comes at its end.
constexpr size_t kMaxCommandOutput = size_t{8} << 20;
// How long a command ended at its deadline has between SIGTERM and SIGKILL.
constexpr base::Duration kKillGrace = std::chrono::seconds(10);

mcplocal::Annotations readSet() { return mcplocal::readOnlyHints(); }
mcplocal::Annotations localSet() { return mcplocal::writeHints(); }
// For qa_run and qa_prove, which drive a running app and may reach an address outside this
// machine, such as the prod env.
mcplocal::Annotations outwardSet() { return mcplocal::withOpenWorld(mcplocal::writeHints()); }

// The three values are the ones usesPlaywright accepts; a value added here without a branch there
// would be offered by the schema and then refused by the call.
Json engineProp(std::string_view description) {
  return mcplocal::EnumProp({"auto", "scenarios", "playwright"}, description);
}

// A session id as the browser pool hands them out; anything else could
// turn the bearer-carrying request into another route.
bool sessionIDOK(std::string_view id) {
  // The names "." and ".." need their own test because a dot is an allowed byte: as a path
  // segment, ".." would turn /browser/sessions/../tape into a different route.
  if (id.empty() || id == "." || id == ".." || id.size() > 128) return false;
  return base::AllPortableNameBytes(id);
}

// The date is the machine's local day, not UTC, so a scenario saved shortly after midnight carries
// the new local date.
std::string today() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  // The format gives ten characters for a four-digit year, such as 2031-04-09, plus the
  // terminating zero, so 16 bytes are enough.
  char buf[16];
  (void)::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The answer of a command's digest, as every caller gives it.
Answer digestAnswer(const CommandOutput& out) {
  // Success depends on the digest alone, not on the exit code. A command that exits non-zero but
  // printed a readable digest still gives a normal answer, and the failures are told inside that
  // object. The exit reason is added only when there is no usable digest, where it may be the best
  // clue left.
  Digest d = qaDigest(out.Text);
  if (d.Ok) return Answer{d.Text};
  if (out.Err) d.Text += "\n(exit: " + out.Err->Message() + ")";
  return Failed(d.Text);
}

// Starts the command, drains its output to the end, then waits for it. Text is filled in even when
// Err is set, so the caller can still look for a digest in the output of a command that failed or
// ran out of time.
CommandOutput runCommand(const Context& ctx, base::Duration limit, const std::string& root,
                         const std::vector<std::string>& argv) {
  CommandOutput res;
  // The child runs under a context derived from the caller's, so it ends at the caller's
  // cancellation or at the limit, whichever comes first.
  auto [dctx, cancel] = WithTimeout(ctx, limit);
  proc::Command cmd;
  cmd.argv = argv;
  cmd.dir = root;
  // The child qvl is this program and needs the runner's token to reach
  // the pool; the project's own script gets the environment without the
  // runner's credentials.
  cmd.env = !argv.empty() && argv[0] == selfExecutable() ? proc::WholeEnvironment() : proc::ChildEnv();
  cmd.kill_grace = kKillGrace;
  proc::StartOptions so;
  // Both streams share one pipe, so an error message stays next to the output it belongs to and a
  // single read loop is enough.
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_to_stdout = true;
  so.end_group_on_exit = true;
  auto child = proc::Start(dctx, cmd, so);
  if (!child) {
    cancel();
    res.Err = child.error();
    return res;
  }
  // Reading comes before Wait: a child that fills the pipe blocks until somebody reads, so waiting
  // first could hang until the deadline. The loop stops when no further chunk comes, whether at
  // the end of the output or on a read error.
  for (;;) {
    auto chunk = child->ReadStdout();
    if (!chunk) break;
    res.Text += *chunk;
    // Cuts from the front, which keeps the digest at the end. With the cap at 8388608 bytes, a
    // text of 8388708 bytes loses its first 100. The size passes the cap by at most one chunk
    // before the cut.
    if (res.Text.size() > kMaxCommandOutput) res.Text.erase(0, res.Text.size() - kMaxCommandOutput);
  }
  auto status = child->Wait();
  // Must be worked out before cancel(), since cancelling ends dctx as well and a normal exit would
  // then look late. The check on ctx separates this limit from a caller that gave up: in that case
  // the plain exit status is reported instead.
  const bool late = dctx.Err().has_value() && !ctx.Err().has_value();
  cancel();
  // The order matters: a failed Wait leaves no status to read, and a command stopped at the
  // deadline would otherwise be reported only by the exit its SIGTERM caused.
  if (!status) {
    res.Err = status.error();
  } else if (late) {
    // Ended at the deadline, whatever it exited with after the SIGTERM.
    res.Err = Error("the time limit of " + base::FormatDuration(limit) + " passed (" + proc::ExitText(*status) + ")");
  } else if (status->exit_code != 0) {
    res.Err = Error(proc::ExitText(*status));
  }
  return res;
}

// Callers treat an empty result as an argument that was not given.
std::string argStr(const Json& args, std::string_view key) { return mcplocal::str(args, key); }

// ---- the five tools of the table ----

mcplocal::Tool qaReport(const std::string& root) {
  // With the Playwright layer present, its own report command answers; otherwise the saved report
  // is read directly and turned into the digest here. The layer wins even when the project also
  // has recorded scenarios.
  return mcplocal::MakeTool(
      "qa_report",
      "The last QA run as one object (the same shape qa_run returns) without running anything: ok, summary, env, "
      "command, failures with scenario file/line, screenshots, recordings. Read this first when a human says the "
      "panel is red.",
      mcplocal::ObjectSchema({}), readSet(), [root](const Context& ctx, const Json&) -> Answer {
        if (hasQaLayer(root)) {
          return digestAnswer(
              qaCommandRunner()(ctx, kQaReportLimit, root, {"node", std::string(kLayer), "report", "--agent"}));
        }
        auto rep = qarun::LoadReport(root);
        if (!rep) {
          // A report that does not exist yet is the normal state of a new project, so it gets a
          // hint about the next call instead of a file error.
          if (Is(rep.error(), ErrNotExist)) return Failed("nothing has run in this project yet: call qa_run");
          return Failed("cannot read the last report: " + rep.error().Message());
        }
        return Answer{indented(qarun::AgentDigest(root, *rep))};
      });
}

mcplocal::Tool qaScenarios(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_scenarios",
      "List QA scenarios recorded from real work (.quorvel/qa/scenarios/*.json): title, environments, action ids and "
      "how many expectations each carries. A scenario with zero expectations only proves the path does not crash. "
      "Run them with qa_run suite=recorded.",
      mcplocal::ObjectSchema({}), readSet(), [root](const Context&, const Json&) -> Answer {
        auto [scenarios, problems] = qarun::LoadScenarios(root);
        Json rows = Json::array();
        for (const qarun::Scenario& s : scenarios) {
          Json envs = Json::array();
          // A scenario that names no environment is listed under "local", the same default the run
          // and proof calls use when env is empty.
          if (s.Envs.empty()) envs.push_back("local");
          for (const std::string& e : s.Envs) envs.push_back(e);
          int64_t expects = 0;
          Json actions = Json::array();
          for (const qarun::Step& st : s.Steps) {
            // Counts steps, not single expectations. Three steps, a click with none, a click with
            // two expectations and a check, give steps 3, expects 2 and two action labels, because
            // a check is not an action.
            if (st.IsCheck() || !st.Expect.empty()) ++expects;
            if (!st.IsCheck()) actions.push_back(st.Label());
          }
          Json row = Json::object();
          row["file"] = base::Base(s.File);
          row["title"] = s.Title;
          row["envs"] = std::move(envs);
          row["steps"] = static_cast<int64_t>(s.Steps.size());
          row["expects"] = expects;
          row["actions"] = std::move(actions);
          rows.push_back(std::move(row));
        }
        // A file that could not be read becomes a row with the same keys as the others, so it
        // stays visible and is part of count; only the title tells it apart.
        for (const Error& p : problems) {
          Json row = Json::object();
          row["file"] = "";
          row["title"] = "(unreadable: " + p.Message() + ")";
          row["envs"] = Json::array();
          row["steps"] = 0;
          row["expects"] = 0;
          row["actions"] = Json::array();
          rows.push_back(std::move(row));
        }
        Json out = Json::object();
        // The count is taken before rows is moved on the next line; the other way round it would
        // be read from a moved-from value.
        out["count"] = static_cast<int64_t>(rows.size());
        out["scenarios"] = std::move(rows);
        return Answer{indented(out)};
      });
}

mcplocal::Tool qaInit(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_init",
      "Set up QA for this project: write .quorvel/qa.yaml with the address where the app runs (and optionally the "
      "command that starts it, and a read-only production address). After this, scenarios can be recorded and "
      "replayed. Refuses to overwrite an existing config unless force is set.",
      mcplocal::ObjectSchema(
          {{"url", mcplocal::StringProp("where the app runs locally, e.g. http://localhost:3000")},
           {"start", mcplocal::StringProp("command that starts it when the address is not answering, e.g. pnpm dev")},
           {"prod", mcplocal::StringProp("production address; added as a read-only env")},
           {"force", mcplocal::BoolProp("replace an existing .quorvel/qa.yaml")}},
          {"url"}),
      localSet(), [root](const Context&, const Json& args) -> Answer {
        const std::string url = argStr(args, "url");
        // A configuration without an address is refused by every later load.
        if (url.empty()) return Failed("qa_init needs url: the address where the app runs, e.g. http://localhost:3000");
        std::map<std::string, qarun::Env> envs;
        envs["local"] = qarun::Env{.URL = url, .Start = argStr(args, "start"), .Readonly = false};
        // The prod entry exists only when an address was given. It is marked read-only and has no
        // start command, unlike local, which takes the caller's.
        if (std::string prod = argStr(args, "prod"); !prod.empty()) {
          envs["prod"] = qarun::Env{.URL = prod, .Start = "", .Readonly = true};
        }
        // force is only passed on here; whether an existing file stops the call is decided by
        // WriteConfig, and its error becomes the answer.
        if (auto w = qarun::WriteConfig(root, envs, mcplocal::boolArg(args, "force")); !w) {
          return Failed(w.error().Message());
        }
        return Answer{
            "wrote .quorvel/qa.yaml. Next: open the app with browser_open + browser_act, call qa_record_start on that "
            "session, walk the path a customer would, then qa_record_stop with a title."};
      });
}

// The tape route of one session, or the refusal of the id.
Result<std::string> tapePath(std::string_view id) {
  // Both recording tools build their route here, so an empty id and a malformed one are refused
  // before any request goes to the runner.
  if (id.empty()) return Failf("{}", kNeedSession);
  if (!sessionIDOK(id)) {
    return Failf("session_id {} is not a browser session id (letters, digits, '.', '_' and '-'; from browser_open)",
                 base::Quote(id));
  }
  return "/browser/sessions/" + mcplocal::PathEscape(id) + "/tape";
}

// Starts with a space because it is appended straight after the last sentence of a tool
// description.
constexpr std::string_view kSessionDesc =
    " session_id is required: ten agents share this machine, and a call without it would drive somebody else's "
    "browser.";

mcplocal::Tool qaRecordStart() {
  return mcplocal::MakeTool(
      "qa_record_start",
      "Start recording a QA scenario in one of YOUR browser sessions (from browser_open). Every browser_act step from "
      "now on is written to a tape in human terms (role and accessible name, not coordinates), and expectations are "
      "captured automatically: a new path after a click, or new text on the page. Navigate to the starting page "
      "BEFORE calling this." +
          std::string(kSessionDesc),
      mcplocal::ObjectSchema({{"session_id", mcplocal::TypeProp("string")}}, {"session_id"}), localSet(),
      [](const Context& ctx, const Json& args) -> Answer {
        const std::string id = argStr(args, "session_id");
        auto path = tapePath(id);
        if (!path) return Failed(path.error().Message());
        // Start and stop post to the same route; only the value of "on" differs.
        const Json body{{"on", true}};
        mcplocal::RunnerReply r = mcplocal::defaultRunner().Do(ctx, "POST", *path, &body);
        if (r.Err) return Failed("cannot start recording: " + r.Err->Message());
        return Answer{"recording in session " + id +
                      ". Act with browser_act; finish with qa_record_stop {session_id, title}."};
      });
}

mcplocal::Tool qaRecordStop(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_record_stop",
      "Stop recording and save the tape as a scenario file in .quorvel/qa/scenarios of this project. The title says "
      "what the scenario proves. Returns the file path and the recorded steps; replay it with qa_run {scenario}." +
          std::string(kSessionDesc),
      mcplocal::ObjectSchema(
          {{"session_id", mcplocal::TypeProp("string")},
           {"title", mcplocal::StringProp("what this scenario proves, e.g. 'An order goes through'")}},
          {"session_id", "title"}),
      localSet(), [root](const Context& ctx, const Json& args) -> Answer {
        // The tape is switched off first, then its steps are decoded and saved. If decoding or
        // saving fails, the recording has already been stopped, and the error says which part went
        // wrong.
        auto path = tapePath(argStr(args, "session_id"));
        if (!path) return Failed(path.error().Message());
        const Json body{{"on", false}};
        mcplocal::RunnerReply r = mcplocal::defaultRunner().Do(ctx, "POST", *path, &body);
        if (r.Err) return Failed("cannot stop recording: " + r.Err->Message());
        std::vector<qarun::Step> steps;
        // Missing or null steps count as an empty tape, and SaveScenario receives an empty list.
        // Any other value that is not an array is refused with its type name.
        if (const Json* st = std::as_const(r.Body).find("steps"); st != nullptr && !st->is_null()) {
          if (!st->is_array()) {
            return Failed(std::string("the tape came back unreadable: json: cannot unmarshal ") + st->type_name() +
                          " into the steps");
          }
          auto again = base::Unmarshal(base::Marshal(*st));
          if (!again) return Failed("the tape came back unreadable: " + again.error().Message());
          // Wraps the bare list in an object with just "steps", so the tape goes through the same
          // parser as a scenario and follows the same step rules.
          auto s = qarun::ScenarioFromJSON(Json{{"steps", *again}});
          if (!s) return Failed("the tape came back unreadable: " + s.error().Message());
          steps = std::move(s->Steps);
        }
        auto saved = qarun::SaveScenario(root, argStr(args, "title"), steps, today());
        if (!saved) return Failed(saved.error().Message());
        // Lists the decoded steps rather than the runner's raw reply, so the caller sees what was
        // handed to SaveScenario.
        Json list = Json::array();
        for (const qarun::Step& s : steps) list.push_back(qarun::ToJSON(s));
        Json out = Json::object();
        out["path"] = *saved;
        out["steps"] = std::move(list);
        return Answer{indented(out)};
      });
}

// ---- runs and proofs ----

constexpr std::string_view kNoLayer = "this repository has no Playwright layer (qa/bin/qa.ts)";

mcplocal::Tool qaRun(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_run",
      "Test THIS project inside Quorvel and get the outcome as one object. Works in any repository: scenarios "
      "recorded into .quorvel/qa/scenarios are replayed by the runner in a Quorvel browser session (visible as a tab "
      "in the agents row), no Playwright in the project required; pass scenario to run one. If the project also has a "
      "Playwright layer (qa/bin/qa.ts), suite/grep/record/in_app go to it. The object: ok, summary, failures with "
      "scenario file and line, error, screenshot paths, recording links. Narrow with suite and grep; env picks local "
      "(builds served on this machine), dev or prod (read-only). in_app runs inside a Quorvel browser session on the "
      "runner: when called from an agent terminal in Quorvel the run shows up as a tab under that agent, so the human "
      "can watch. record makes a video as proof (needs suite or grep, not with in_app). Takes seconds to minutes; use "
      "qa_report for the last result without rerunning.",
      mcplocal::ObjectSchema(
          {{"env", mcplocal::StringProp("which environment from .quorvel/qa.yaml (or local/dev/prod for the Playwright "
                                        "layer); default local")},
           {"scenario", mcplocal::StringProp("run only recorded scenarios whose title or file matches; replayed by the "
                                             "runner, no Playwright needed")},
           {"engine", engineProp("who runs it: the project's recorded scenarios (runner) or its Playwright layer; auto "
                               "picks by the other arguments")},
           {"suite", mcplocal::StringProp("one suite: smoke, ide, work, store, mobile, landing, agents, recorded")},
           {"surface", mcplocal::StringProp("comma-separated surfaces: app, mobile, landing, docs")},
           {"grep", mcplocal::StringProp("run only scenarios whose title matches")},
           {"in_app", mcplocal::BoolProp("run in a Quorvel browser session (visible as an agent tab)")},
           {"record", mcplocal::BoolProp("record a video of the pass as proof; needs suite or grep")},
           {"keep", mcplocal::BoolProp("with in_app: leave the browser session open after the run")}}),
      outwardSet(), [root](const Context& ctx, const Json& args) -> Answer {
        // One of the two is enough to go on. This check comes first so that a project with no QA
        // is told how to begin instead of getting an error about engines or arguments.
        if (!hasQaLayer(root) && !hasOwnScenarios(root)) return Failed(std::string(kNoQa));
        auto pw = usesPlaywright(root, args);
        if (!pw) return Failed(pw.error().Message());
        std::vector<std::string> argv;
        // Only the Playwright command line can be refused, for an unknown env or for record
        // together with in_app. scenarioArgs has no failing case and passes the env name through
        // unchecked.
        if (*pw) {
          auto a = qaArgs(args);
          if (!a) return Failed(a.error().Message());
          argv = std::move(*a);
        } else {
          argv = scenarioArgs(args);
        }
        return digestAnswer(qaCommandRunner()(ctx, kQaRunLimit, root, argv));
      });
}

// Runs the chosen Playwright cases with a recording, then makes the proof from the report the run
// left on disk. A readable digest is enough to continue, even if it tells of failures, since the
// proof is built from the report and not from the exit code.
Result<qarun::Proof> provePlaywright(const Context& ctx, const std::string& root, const Json& args) {
  if (argStr(args, "suite").empty() && argStr(args, "grep").empty()) {
    return Failf("the Playwright layer needs suite or grep to know which case to prove (a recording of everything "
                 "is not a proof of anything)");
  }
  // Copies just the three selecting arguments into a fresh object. Passing the caller's arguments
  // whole would let in_app through, which qaArgs refuses together with record.
  Json call = Json::object();
  for (const char* k : {"env", "suite", "grep"}) {
    if (const Json* v = args.find(k)) call[k] = *v;
  }
  call["record"] = true;
  auto argv = qaArgs(call);
  if (!argv) return Fail(argv.error());
  CommandOutput out = qaCommandRunner()(ctx, kQaRunLimit, root, *argv);
  Digest d = qaDigest(out.Text);
  if (!d.Ok) return Fail(Error(d.Text));
  auto rep = qarun::LoadReport(root);
  if (!rep) return Fail(Wrap(rep.error(), "the run left no report to prove from"));
  // Drops the leading "node" and the trailing "--agent", relying on qaArgs to put them there. For
  // suite smoke, the list "node qa/bin/qa.ts run --env local --suite smoke --record --agent"
  // becomes "pnpm qa run --env local --suite smoke --record".
  std::vector<std::string> shown(argv->begin() + 1, argv->end() - 1);
  std::string command = "pnpm " + base::Join(shown, " ");
  if (const size_t at = command.find(kLayer); at != std::string::npos) command.replace(at, kLayer.size(), "qa");
  return qarun::ProofFromReport(root, argStr(args, "title"), command, [] { return base::Time::Now().UnixMilli(); },
                                *rep);
}

mcplocal::Tool qaProve(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_prove",
      "Prove that a path works, not just say it: replay ONE scenario in a Quorvel browser session (a tab in the "
      "agents row), keeping a frame per step, a filmstrip (flow.gif) and a replay page in .quorvel/qa/proofs/<id>/. "
      "Returns verdict, replay link (kind file: this machine; kind cloud: a url anyone can open), screenshots, replay "
      "command. Works in any project with .quorvel/qa.yaml (recorded scenarios, no Playwright). With a Playwright "
      "layer, suite/grep run there with --record, so the proof carries a video. attach_to hands the proof to a task "
      "in the same call. Call this after a task, before saying done. A frame you captured yourself goes to qa_shot, "
      "not /tmp.",
      mcplocal::ObjectSchema(
          {{"scenario", mcplocal::StringProp("title or file of ONE recorded scenario (substring); required unless "
                                             "suite/grep name a Playwright case")},
           {"title", mcplocal::StringProp("what this proves; default: the scenario title")},
           {"env", mcplocal::StringProp("env from .quorvel/qa.yaml (local/dev/prod for Playwright); default local")},
           {"engine", engineProp("who plays it; auto picks by the other arguments")},
           {"suite", mcplocal::StringProp("Playwright layer: one suite (smoke, ide, work, recorded…)")},
           {"grep", mcplocal::StringProp("Playwright layer: only cases whose title matches")},
           {"attach_to", mcplocal::StringProp(kAttachTargets)},
           {"from_feedback", mcplocal::StringProp("feedback note id: replay its recorded steps (instead of scenario)")},
           {"keep", mcplocal::BoolProp("leave the browser open after the proof for the human")}}),
      outwardSet(),
      mcplocal::lined(
          [root](const Context& ctx, const Json& args_in) -> Answer {
            if (!hasQaLayer(root) && !hasOwnScenarios(root)) return Failed(std::string(kNoQa));
            // A copy, because a feedback note rewrites scenario and engine below while args_in
            // keeps what the caller really passed.
            Json args = args_in;
            std::optional<Json> from_feedback;
            if (const std::string note = argStr(args_in, "from_feedback"); !note.empty()) {
              // Checked against args_in before the note is read, so a contradictory call neither
              // contacts the runner nor writes a scenario file.
              for (const char* k : {"scenario", "suite", "grep"}) {
                if (!argStr(args_in, k).empty()) {
                  return Failed("pass either from_feedback or scenario/suite/grep: one proof replays one path");
                }
              }
              // Runs on the caller's context, before the deadline below is set, so the time spent
              // reading the note does not count against the proof's 15 minutes.
              auto file = scenarioFromFeedback(ctx, mcplocal::defaultRunner(), root, note);
              if (!file) return Failed(file.error().Message());
              args["scenario"] = file->Path;
              // Overrides whatever engine the caller gave: the note has just become a recorded
              // scenario file, which only that engine can replay.
              args["engine"] = "scenarios";
              from_feedback = Json::object();
              (*from_feedback)["note"] = note;
              (*from_feedback)["scenario"] = file->Path;
              (*from_feedback)["notes"] = notesJSON(file->Notes);
            }
            Json extra = Json::object();
            if (from_feedback) extra["fromFeedback"] = *from_feedback;
            auto pw = usesPlaywright(root, args);
            if (!pw) return Failed(pw.error().Message());
            // One deadline covers both the replay and the attachment after it, so a slow replay
            // leaves less time to attach. Every way out below calls cancel.
            auto [dctx, cancel] = WithTimeout(ctx, kQaRunLimit);
            auto proof = *pw ? provePlaywright(dctx, root, args) : proveScenario(dctx, root, args);
            if (!proof) {
              cancel();
              return Failed(proof.error().Message());
            }
            if (const std::string to = argStr(args, "attach_to"); !to.empty()) {
              // On success this replaces *proof with the saved record, so the digest made
              // afterwards already includes the attachment.
              auto a = attachProof(dctx, mcplocal::defaultRunner(), root, *proof, to);
              // The proof itself exists by now, so a failure here still returns its digest, with
              // the reason under attachError. With SaveErr set, the target has already been
              // changed and only the local record of it was not saved; attaching again would
              // therefore act on the target a second time.
              if (!a || a->SaveErr) {
                extra["attachError"] = a ? a->SaveErr->Message() : a.error().Message();
                cancel();
                return Failed(indented(withSortedKeys(qarun::ProofDigest(root, *proof), extra)));
              }
            }
            cancel();
            return Answer{indented(withSortedKeys(qarun::ProofDigest(root, *proof), extra))};
          },
          "qa_proof", "qa_prove"));
}

}  // namespace

// ---- shared pieces ----

Result<qarun::Proof> proveScenario(const Context& ctx, const std::string& root, const Json& args) {
  // The config, the env and the scenarios are checked before the app is started, so a wrong name
  // costs nothing and leaves nothing running.
  auto cfg = qarun::LoadConfig(root);
  if (!cfg) return Fail(cfg.error());
  std::string env = argStr(args, "env");
  if (env.empty()) env = "local";
  auto e = cfg->Envs.find(env);
  if (e == cfg->Envs.end()) {
    return Failf("no env {} in {} (have: {})", base::Quote(env), qarun::kConfigFile, base::Join(cfg->EnvNames(), ", "));
  }
  auto [scenarios, problems] = qarun::LoadScenarios(root);
  if (scenarios.empty()) {
    // Unreadable files matter only when no scenario could be read at all; then the first problem
    // is reported, as it explains the empty list better than advice to record one.
    if (!problems.empty()) return Failf("no readable scenarios: {}", problems.front().Message());
    return Failf("no scenarios in {} yet: record one with qa_record_start / qa_record_stop or the QA panel",
                 qarun::kScenarioDir);
  }
  // The result holds a function that undoes the start. From here until it is called there must be
  // no early return, or an app started for this proof would keep running.
  auto stop = qaEnsureUp()(ctx, root, e->second);
  if (!stop) return Fail(stop.error());
  std::unique_ptr<qarun::Browser> browser = qaBrowser()();
  qarun::Options o;
  o.Root = root;
  o.Env = env;
  o.Scenario = argStr(args, "scenario");
  o.Keep = mcplocal::boolArg(args, "keep");
  o.Now = [] { return base::Time::Now().UnixMilli(); };
  auto proof = qarun::Prove(ctx, *browser, *cfg, scenarios, o, argStr(args, "title"));
  // Runs whether or not the proof succeeded. The function may be empty, and calling an empty
  // std::function throws, hence the test.
  if (*stop) (*stop)();
  return proof;
}

std::string indented(const Json& v) {
  std::string s = base::MarshalIndent(v);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Returns a reference to the one function in use, so a test swaps it by assigning to the result.
// The replacement stays until another is assigned; a test that shares the process with others must
// put the old one back.
CommandRunner& qaCommandRunner() {
  static CommandRunner r = runCommand;
  return r;
}

BrowserMaker& qaBrowser() {
  // Makes a new browser object on each call, owned by the caller, so nothing of it carries over
  // from one proof to the next.
  static BrowserMaker b = [] { return std::unique_ptr<qarun::Browser>(new qarun::HTTPBrowser(qarun::DefaultBrowser())); };
  return b;
}

EnsureUpFn& qaEnsureUp() {
  // Whatever EnsureUp writes while bringing the app up goes into a stream that is thrown away; the
  // caller gets only the stop function or the error.
  static EnsureUpFn f = [](const Context& ctx, const std::string& root, const qarun::Env& env) {
    std::ostringstream discard;
    return qarun::EnsureUp(ctx, root, env, discard);
  };
  return f;
}

// Looks for the last marker, so an earlier one echoed by a test or a log line does not win. For
// output ending in "[qa:agent]", a newline and {"ok":true}, the text is {"ok":true} and Ok is
// true.
Digest qaDigest(std::string_view output) {
  constexpr std::string_view kMarker = "[qa:agent]";
  const size_t at = output.rfind(kMarker);
  if (at == std::string_view::npos) {
    std::vector<std::string> lines = base::Split(base::TrimSpace(output), "\n");
    // Keeps the last 60 lines: of 75, the first 15 go. Errors tend to stand at the end, and the
    // whole output may be megabytes.
    if (lines.size() > 60) lines.erase(lines.begin(), lines.end() - 60);
    return Digest{"qa did not produce a report; the tail of its output:\n" + base::Join(lines, "\n"), false};
  }
  std::string rest = base::TrimSpace(output.substr(at + kMarker.size()));
  auto j = base::Unmarshal(rest);
  // The text is returned as it was printed, not written out again from the parsed value; parsing
  // only proves that it is an object. An array or a bare number is refused even though it is valid
  // JSON.
  if (j && j->is_object()) return Digest{std::move(rest), true};
  return Digest{"qa printed a report the tool could not parse:\n" + rest, false};
}

bool hasOwnScenarios(const std::string& root) {
  // Tests for the configuration file, not for scenarios: right after qa_init this is true although
  // nothing has been recorded. Any error from Lstat counts as absent.
  return base::Lstat(base::Join(root, qarun::kConfigFile)).has_value();
}

bool hasQaLayer(const std::string& root) { return base::Lstat(base::Join(root, kLayer)).has_value(); }

// In auto mode the first argument that decides wins, and scenario comes first: with both scenario
// and grep set, the call goes to the recorded scenarios. With no deciding argument, a project that
// has both kinds also uses its recorded scenarios.
Result<bool> usesPlaywright(const std::string& root, const Json& args) {
  const std::string engine = argStr(args, "engine");
  if (engine.empty() || engine == "auto") {
    if (!argStr(args, "scenario").empty()) return false;
    for (const char* k : {"suite", "surface", "grep"}) {
      // These arguments, like record and in_app below, lean towards Playwright but do not demand
      // it: without the layer, auto falls back to the recorded scenarios. Only engine "playwright"
      // turns a missing layer into an error.
      if (!argStr(args, k).empty()) return hasQaLayer(root);
    }
    if (mcplocal::boolArg(args, "record") || mcplocal::boolArg(args, "in_app")) return hasQaLayer(root);
    return hasQaLayer(root) && !hasOwnScenarios(root);
  }
  if (engine == "scenarios") return false;
  if (engine == "playwright") {
    if (hasQaLayer(root)) return true;
    return Failf("{}", kNoLayer);
  }
  return Failf("engine must be auto, scenarios or playwright");
}

// Builds the words in a fixed frame, "node" first and "--agent" last. provePlaywright cuts off
// both ends by position, so a flag added after "--agent" would break the command it shows.
Result<std::vector<std::string>> qaArgs(const Json& args) {
  std::string env = argStr(args, "env");
  if (env.empty()) env = "local";
  if (env != "local" && env != "dev" && env != "prod") return Failf("env must be local, dev or prod, not {}", base::Quote(env));
  std::vector<std::string> argv{"node", std::string(kLayer), "run", "--env", env};
  for (const char* k : {"suite", "surface", "grep"}) {
    if (std::string v = argStr(args, k); !v.empty()) {
      // The argument names double as flag names, so suite "smoke" gives "--suite" and "smoke".
      // Flag and value are separate elements, so a title with spaces stays one argument.
      argv.push_back(std::string("--") + k);
      argv.push_back(std::move(v));
    }
  }
  const bool record = mcplocal::boolArg(args, "record"), in_app = mcplocal::boolArg(args, "in_app");
  if (record && in_app) {
    return Failf("record and in_app exclude each other: a recording needs Playwright's own browser, in_app is for "
                 "watching live");
  }
  if (record) argv.push_back("--record");
  if (in_app) argv.push_back("--in-app");
  if (mcplocal::boolArg(args, "keep")) argv.push_back("--keep");
  argv.push_back("--agent");
  return argv;
}

std::vector<std::string> scenarioArgs(const Json& args) {
  std::string env = argStr(args, "env");
  if (env.empty()) env = "local";
  // The first word has to be exactly what selfExecutable returns: runCommand compares against it
  // to decide that the child gets the whole environment, including the token it needs.
  std::vector<std::string> argv{selfExecutable(), "qa", "run", "--env", env};
  if (std::string s = argStr(args, "scenario"); !s.empty()) {
    argv.push_back("--scenario");
    argv.push_back(std::move(s));
  }
  // Of the optional arguments, only scenario and keep have a flag here; suite, surface, grep,
  // record and in_app are not passed on.
  if (mcplocal::boolArg(args, "keep")) argv.push_back("--keep");
  argv.push_back("--agent");
  return argv;
}

std::string selfExecutable() {
  // Read once and kept for the life of the process, so scenarioArgs and the comparison in
  // runCommand always see the same string.
  static const std::string path = [] {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // error or an empty result falls back to the bare name, which is then looked up on the search
    // path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string("qvl");
    return std::string(buf, static_cast<size_t>(n));
  }();
  return path;
}

// Every tool has to be added to this list before the return, because Shielded wraps the list as a
// whole; a tool handed out any other way would answer unmasked. qaRecordStart takes no root, as it
// only talks to the runner and touches no project file.
std::vector<mcplocal::Tool> QaTools(const std::string& root) {
  std::vector<mcplocal::Tool> out;
  out.push_back(qaRun(root));
  out.push_back(qaReport(root));
  out.push_back(qaScenarios(root));
  out.push_back(qaInit(root));
  out.push_back(qaRecordStart());
  out.push_back(qaRecordStop(root));
  out.push_back(qaProve(root));
  out.push_back(qaFromFeedback(root));
  out.push_back(qaAttach(root));
  out.push_back(qaShot(root));
  // The answers carry what the project's tests and the qa command printed
  // and what scenario files and the runner hold: every one of them reaches
  // the agent masked and made visible.
  return Shielded(std::move(out));
}

}  // namespace qvl::mcptools
