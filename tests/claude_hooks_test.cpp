// The hooks Claude Code runs, through the built qvl with the hook's JSON on
// standard input: the tool gate against a loopback runner and the real one,
// the paused screen, the status-line tap, the slice gate and the brief.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/mode/state.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// The tests hand this to qvl as TERMINAL_TOKEN and to the real runner as its own token. The gate
// test expects it back as "Bearer hooks-token", so both ends have to read this one constant.
constexpr std::string_view kToken = "hooks-token";

// Runs `qvl claude` with `args` to its end, with `input` as the hook's JSON on standard input. The
// variables of `env` are appended after the base ones rather than replacing them, and an empty
// `dir` means the command starts in the home.
proc::Output qvlRun(const std::string& home, std::vector<std::string> args, std::string input,
                    std::vector<std::string> env = {}, const std::string& dir = "") {
  proc::Command cmd;
  cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "claude"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  std::vector<std::string> all = e2e::BaseEnv(home);
  all.insert(all.end(), env.begin(), env.end());
  cmd.env = all;
  cmd.dir = dir.empty() ? home : dir;
  cmd.stdin_data = std::move(input);
  // Shorter than the 300-second sleeps the status-line test starts, so a borrowed command that was
  // not cut off would run into this limit instead of passing slowly.
  cmd.timeout = std::chrono::seconds(60);
  return e2e::RunOrFail(cmd);
}

// A runner played on loopback: it answers the gate and the screen with
// what the test sets and keeps what it was sent.
struct PlayedRunner {
  e2e::LoopbackHost host;
  std::mutex mu;
  // A test swaps this between runs of qvl, and the next request gets the new text. The default is
  // a live deny with an empty reason, which makes the hook supply a sentence of its own.
  std::string gate_answer = R"({"mode":"live","serious":true,"rule":"rail","final":"deny","reason":""})";
  std::string touch_answer = R"({"paused":false})";
  // Both routes add here and to `auths`, one entry each per request, so with one qvl running at a
  // time the same index in the two lists belongs to the same request.
  e2e::Recorded<std::string> bodies;
  e2e::Recorded<std::string> auths;

  PlayedRunner() {
    // Builds the handler for one route. `which` is a view of a string literal and so outlives the
    // handler; `this` is captured too, so the object has to stay where it was built.
    auto serve = [this](std::string_view which) {
      return [this, which](net::ResponseWriter& w, net::Request& r) {
        // Reads at most 1 << 20 bytes (1 MiB). A body that fails to read is still recorded, as an
        // empty string, so the number of entries stays the number of requests.
        auto body = r.ReadBody(1 << 20);
        bodies.Add(body ? *body : "");
        auths.Add(r.Header().Get("Authorization"));
        std::string answer;
        {
          // The lock covers picking and copying the answer; the response is written from the copy
          // after it is released.
          std::lock_guard lock(mu);
          answer = which == "gate" ? gate_answer : touch_answer;
        }
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(answer);
      };
    };
    (void)host.mux().Handle("POST /machine/tool-gate", serve("gate"));
    (void)host.mux().Handle("POST /screen/agents/touch", serve("touch"));
    // Both routes are registered before the host starts, so the first request already finds its
    // handler.
    host.Start();
  }
  // Leaves QUORVEL_DECIDE out on purpose of the first gate check: with these two variables alone
  // the gate is off, and a test that wants it on adds the variable itself.
  std::vector<std::string> env() { return {"QUORVEL_RUNNER_URL=" + host.url(), "TERMINAL_TOKEN=" + std::string(kToken)}; }
};

TEST(ClaudeHooks, TheGateAsksTheRunnerAboutASeriousCallWithTheToken) {
  testutil::TempDir home("hooks");
  PlayedRunner runner;
  // `content` is in the input so that the test can see it missing from what reaches the runner.
  // The home path is pasted into the JSON unescaped, so it must hold no quote or backslash.
  const std::string write = R"({"tool_name":"Write","tool_input":{"file_path":"/etc/hosts","content":"x"},)"
                            R"("cwd":")" + home.path() + R"(","permission_mode":"default","session_id":"s1"})";
  // Off: nothing is asked.
  auto off = qvlRun(home.path(), {"gate", "--hook"}, write, runner.env());
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.out, "");
  // Empty output would also fit a runner that was asked and then ignored; the empty record is what
  // shows that no request was made.
  EXPECT_TRUE(runner.bodies.All().empty());

  std::vector<std::string> env = runner.env();
  env.push_back("QUORVEL_DECIDE=live");
  auto denied = qvlRun(home.path(), {"gate", "--hook"}, write, env);
  EXPECT_EQ(denied.exit_code, 0) << denied.err;
  // The refusal travels in the JSON while the exit code stays 0. The runner's reason was "", so
  // the hook's own sentence stands after the "Quorvel: " prefix.
  EXPECT_EQ(denied.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Quorvel: the decision could not be made, so a person decides"}})" "\n");
  const auto bodies = runner.bodies.All();
  // One entry for two runs: the live one asked once and the run with the gate off added nothing.
  // It also guards the index 0 reads below.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(runner.auths.All()[0], "Bearer " + std::string(kToken));
  auto sent = base::Unmarshal(bodies[0]);
  ASSERT_TRUE(sent) << bodies[0];
  // The path is passed on and the text to be written is not: `content` was "x" in the hook's input
  // and is gone here.
  EXPECT_EQ(base::Marshal((*sent)["tool_input"]), R"({"file_path":"/etc/hosts"})");

  // Live, the rail allowing: left to Claude Code; a person's answer: said.
  runner.gate_answer = R"({"mode":"live","rule":"rail","final":"allow","reason":"ok"})";
  EXPECT_EQ(qvlRun(home.path(), {"gate", "--hook"}, write, env).out, "");
  runner.gate_answer = R"({"mode":"shadow","rule":"answer.once","final":"allow","reason":"you said yes"})";
  // The answer is printed although its mode is shadow, because the rule says a person gave it. The
  // rail's live allow just before, also "allow", printed nothing.
  EXPECT_EQ(qvlRun(home.path(), {"gate", "--hook"}, write, env).out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"Quorvel: you said yes"}})" "\n");
  // The hook's own failures land in this ledger, as the next test shows. The runner answered each
  // request here, so the file was not even created.
  EXPECT_FALSE(base::Exists(home.path() + "/.quorvel/decide.jsonl"));
}

TEST(ClaudeHooks, TheGateLeavesTheCallAloneWhenTheRunnerIsSilent) {
  testutil::TempDir home("hooks");
  // A free port has no listener, so the request fails at the connection. Shadow mode turns the
  // gate on, otherwise nothing would be asked and no failure recorded.
  auto out = qvlRun(home.path(), {"gate", "--hook"}, R"({"tool_name":"Bash","tool_input":{"command":"git push"}})",
                    {"QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort()),
                     "QUORVEL_DECIDE=shadow"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  auto ledger = base::ReadFile(home.path() + "/.quorvel/decide.jsonl");
  ASSERT_TRUE(ledger);
  const auto lines = base::Split(base::TrimSpace(*ledger), "\n");
  // The ledger holds one JSON object per line, so the trailing newline is trimmed first; left in,
  // it would count as a second, empty line.
  ASSERT_EQ(lines.size(), 1u);
  auto line = base::Unmarshal(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["contract"].as_string(), "tool-gate");
  // Standard output said nothing, and the ledger records that outcome as "ask": the call went back
  // to the usual permission question.
  EXPECT_EQ((*line)["finalAction"].as_string(), "ask");
  EXPECT_EQ((*line)["failure"].as_string(), "transport");
}

TEST(ClaudeHooks, TheGateReachesTheRealRunnersRoute) {
  testutil::TempDir home("hooks");
  e2e::RunnerProcess runner(
      e2e::RunnerOptions{.home = home.path(),
                         .token = std::string(kToken),
                         .env = e2e::RunnerEnv(home.sub("ws"), {"QUORVEL_DECIDE_LOCAL_MODEL=off"}),
                         .dir = home.path()});
  // Without this wait qvl could come before the runner listens, and the refused connection would
  // be written as the transport failure this test rules out.
  ASSERT_TRUE(runner.WaitHealthy());
  auto out = qvlRun(home.path(), {"gate", "--hook"}, R"({"tool_name":"Bash","tool_input":{"command":"git push"}})",
                    {"QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(runner.port()),
                     "TERMINAL_TOKEN=" + std::string(kToken), "QUORVEL_DECIDE=shadow"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The runner (its own rail off) answered, so the hook says nothing and
  // writes no failure of its own.
  EXPECT_EQ(out.out, "");
  // The brief sees the runner answer.
  ASSERT_TRUE(base::MkdirAll(home.sub("repo/.git")));
  // An empty .git directory is enough for the brief to take the folder as project "repo". The call
  // passes the runner's URL without the token, and the brief still has to count the runner as
  // answering.
  auto brief = qvlRun(home.path(), {"brief", "--dir", home.sub("repo")}, "",
                      {"QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(runner.port())});
  EXPECT_EQ(brief.exit_code, 0);
  EXPECT_TRUE(base::Contains(brief.out, "project repo")) << brief.out;
  EXPECT_FALSE(base::Contains(brief.out, "runner does not answer")) << brief.out;
  // The runner shares this home, so the file being there proves nothing about the hook. The check
  // is just that no line in it carries the transport failure.
  auto ledger = base::ReadFile(home.path() + "/.quorvel/decide.jsonl");
  if (ledger) {
    EXPECT_FALSE(base::Contains(*ledger, "\"transport\"")) << *ledger;
  }
}

TEST(ClaudeHooks, TheScreenHookRefusesOnlyWhileTheScreenIsPaused) {
  testutil::TempDir home("hooks");
  PlayedRunner runner;
  // A transcript of one assistant line. The hook is given its path and takes from it the words
  // that say what the session is doing on the screen.
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub("t.jsonl"),
      std::string(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Clicking **Save**"}]}})") +
          "\n"));
  const std::string hook = R"({"session_id":"s1","transcript_path":")" + home.sub("t.jsonl") +
                           R"(","tool_name":"computer","cwd":"/w"})";
  auto free = qvlRun(home.path(), {"screen", "--hook"}, hook, runner.env());
  EXPECT_EQ(free.exit_code, 0);
  const auto bodies = runner.bodies.All();
  ASSERT_EQ(bodies.size(), 1u);
  auto touched = base::Unmarshal(bodies[0]);
  ASSERT_TRUE(touched);
  // The two asterisks at the end of "Clicking **Save**" are cut and the pair in the middle stays,
  // so the text is trimmed at its edge rather than rendered as markup.
  EXPECT_EQ((*touched)["doing"].as_string(), "Clicking **Save");
  runner.touch_answer = R"({"paused":true,"reason":"later"})";
  auto paused = qvlRun(home.path(), {"screen", "--hook"}, hook, runner.env());
  // Exit code 2 is how a Claude Code hook blocks a call, and standard error is what the model then
  // gets to read, so the explanation is checked there.
  EXPECT_EQ(paused.exit_code, 2);
  EXPECT_TRUE(paused.err.starts_with("Человек за этой машиной попросил не мешать экрану.")) << paused.err;
  auto silent = qvlRun(home.path(), {"screen", "--hook"}, hook,
                       {"QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort())});
  // A runner that cannot be reached does not count as a paused screen: the call goes through.
  EXPECT_EQ(silent.exit_code, 0);
}

TEST(ClaudeHooks, TheStatusLineTapsTheQuotaAndBorrowsThePersonsOwnLine) {
  testutil::TempDir home("hooks");
  const std::string proj = home.sub("proj");
  ASSERT_TRUE(base::MkdirAll(proj + "/.claude"));
  // The borrowed command prints the two things the tap gives it: the QVL_STATUSLINE_TAP variable
  // and the directory it was started in.
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/.claude/settings.json",
                                    R"({"statusLine":{"type":"command","command":"echo \"mine $QVL_STATUSLINE_TAP\"; pwd"}})"));
  const std::string input = R"({"session_id":"s1","cwd":")" + proj +
                            R"(","rate_limits":{"five_hour":{"used_percentage":30,"resets_at":1766160000}}})";
  auto out = qvlRun(home.path(), {"statusline"}, input, {"QVL_GRANTEE=agent:night"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // qvl itself runs in the home here, so the project path on the second line shows that the
  // borrowed command was started in the `cwd` of the input.
  EXPECT_EQ(out.out, "mine 1\n" + proj + "\n");
  auto reading = base::ReadFile(home.path() + "/.qvl/quota/claude-default.json");
  ASSERT_TRUE(reading) << reading.error().Message();
  // Compared as text, space after the colon included, so this depends on the file's layout as well
  // as on the number 30 from the input.
  EXPECT_TRUE(base::Contains(*reading, "\"used_percentage\": 30")) << *reading;
  (void)qvlRun(home.path(), {"statusline"}, input, {"QVL_GRANTEE=agent:night"});
  auto marks = base::ReadFile(home.path() + "/.quorvel/claude-slices/sessions.jsonl");
  ASSERT_TRUE(marks);
  // The same session and grantee went through twice, and the second pass added no line.
  EXPECT_EQ(base::Split(base::TrimSpace(*marks), "\n").size(), 1u);

  // A borrowed line that overruns is ended with what it started, and what
  // it printed first is shown.
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/.claude/settings.json",
                                    R"({"statusLine":{"command":"echo early; sleep 300 & sleep 300"}})"));
  // The background sleep inherits the output pipe, so ending the shell alone would leave the pipe
  // open for up to 300 seconds. Both sleeps have to go for qvl to finish in time.
  auto slow = qvlRun(home.path(), {"statusline"}, input);
  EXPECT_EQ(slow.exit_code, 0);
  EXPECT_FALSE(slow.timed_out);
  EXPECT_EQ(slow.out, "early\n");

  EXPECT_EQ(qvlRun(home.path(), {"statusline", "--probe"}, "").out, "qvl-statusline-tap 1\n");
}

TEST(ClaudeHooks, TheSliceGateBlocksAStoppedGrantee) {
  testutil::TempDir home("hooks");
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel/claude-slices"));
  // Written by hand in the place where the runner keeps its verdicts, so the gate can be tested
  // with no runner. `stops` is keyed by the grantee's name.
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/claude-slices/verdicts.json",
                                    R"({"on":true,"stops":{"agent:night":{"sentence":"the slice is used up"}}})"));
  auto blocked = qvlRun(home.path(), {"slice-gate"}, "{}", {"QVL_GRANTEE=agent:night"});
  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_EQ(blocked.out, R"({"decision":"block","reason":"the slice is used up"})" "\n");
  // The verdicts are on but hold no stop for this grantee, and silence lets the prompt through.
  EXPECT_EQ(qvlRun(home.path(), {"slice-gate"}, "{}", {"QVL_GRANTEE=agent:day"}).out, "");
  EXPECT_EQ(qvlRun(home.path(), {"slice-gate", "--probe"}, "").out, "qvl-slice-gate 1\n");
}

TEST(ClaudeHooks, TheBriefTellsTheSessionWhereItRuns) {
  testutil::TempDir home("hooks");
  const std::string repo = home.sub("shop");
  ASSERT_TRUE(base::MkdirAll(repo));
  proc::Command git;
  // The repository has no commit, so the brief must name the branch from a HEAD that points at
  // nothing yet. The "qvl-42" inside the branch name is what leads to the notes folder QVL-42.
  git.argv = {"git", "init", "-q", "-b", "feature/qvl-42-cart", repo};
  auto made = proc::Run(Context::Background(), git);
  ASSERT_TRUE(made && made->exit_code == 0);
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel/notes/QVL-42"));
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/notes/QVL-42/plan.md", "# plan\n"));
  const std::string silent = "QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort());
  auto hook = qvlRun(home.path(), {"brief", "--hook"}, R"({"session_id":"abcd1234ef","cwd":")" + repo + "\"}",
                     {silent});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  auto v = base::Unmarshal(hook.out);
  ASSERT_TRUE(v) << hook.out;
  // A reference into `v`, which has to live as long as `o` is read.
  const base::Json& o = (*v)["hookSpecificOutput"];
  EXPECT_EQ(o["hookEventName"].as_string(), "SessionStart");
  const std::string text = o["additionalContext"].as_string();
  EXPECT_TRUE(base::Contains(text, "shop")) << text;
  EXPECT_TRUE(base::Contains(text, "feature/qvl-42-cart")) << text;
  EXPECT_TRUE(base::Contains(text, "notes for QVL-42 in Quorvel, outside git: plan.")) << text;
  // The room is named after the first eight characters of the session id: "abcd1234ef" gives
  // cc-abcd1234.
  EXPECT_TRUE(base::Contains(text, "room of sessions is cc-abcd1234")) << text;
  EXPECT_TRUE(base::Contains(text, "runner does not answer")) << text;
  // Outside a repository the plain brief is printed.
  auto plain = qvlRun(home.path(), {"brief"}, "", {silent}, home.path());
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_FALSE(plain.out.empty());
  // Without --hook the output is text for a person, so it must not start like the JSON object of
  // the hook form.
  EXPECT_FALSE(base::HasPrefix(plain.out, "{"));
  // Without --hook the gate word is the person's command, which works per
  // project and reads no hook input.
  auto rest = qvlRun(home.path(), {"gate", "install"}, R"({"tool_name":"Bash"})", {}, home.path());
  EXPECT_EQ(rest.exit_code, 1);
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.err, "claude gate: this folder is not inside a git repository; the hook is installed per project\n");
}

TEST(ClaudeHooks, TheModeStateFindsTheBuiltQvlReadyForTheHooks) {
  testutil::TempDir home("hooks");
  // The mode code below runs inside the test process, not in a child, so HOME, PATH and the rest
  // have to be set on the process itself.
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Set("QUORVEL_RUNNER_URL", "http://127.0.0.1:" + std::to_string(e2e::FreePort()));
  env.Set("PATH", base::BuiltPath("QVL_BIN_DIR") + ":/usr/bin:/bin");
  // Gives the path of the `qvl` found on PATH and whether that program can serve the hooks.
  auto [path, ready] = mode::Live().DoorOnPath();
  EXPECT_EQ(path, base::BuiltPath("QVL_BIN_DIR") + "/qvl");
  EXPECT_TRUE(ready);

  // The whole state through the live operations: a stand-in claude beside
  // the built qvl, the mod's files where QUORVEL_MODE_SOURCE says.
  const std::string bin = home.sub("bin");
  ASSERT_TRUE(base::MkdirAll(bin));
  // With a single argument "$1 $2" becomes "--version " with a space at its end, hence the star in
  // the pattern. Just the first two words are matched, so `plugin list` may carry more flags;
  // other calls exit with 3.
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/claude",
                                    "#!/bin/sh\ncase \"$1 $2\" in\n  --version*) echo '2.1.290 (Claude Code)' ;;\n"
                                    "  'plugin list') echo '[{\"id\":\"quorvel@quorvel\",\"version\":\"1.2.0\","
                                    "\"enabled\":true}]' ;;\n  *) exit 3 ;;\nesac\n",
                                    0755));
  ASSERT_TRUE(base::MkdirAll(home.sub("mod/.claude-plugin")));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("mod/.claude-plugin/marketplace.json"),
                                    R"({"plugins":[{"name":"quorvel","version":"1.10.0"}]})"));
  env.Set("QUORVEL_MODE_SOURCE", home.sub("mod"));
  env.Set("PATH", bin + ":" + base::BuiltPath("QVL_BIN_DIR") + ":/usr/bin:/bin");
  auto st = mode::Read(mode::Live());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->ClaudeVersion, "2.1.290");
  EXPECT_EQ(st->Source, home.sub("mod"));
  EXPECT_EQ(st->SourceVersion, "1.10.0");
  EXPECT_EQ(st->SourceRung, "env");
  EXPECT_TRUE(st->IsDoorReady);
  EXPECT_EQ(st->TraceHome.Where, "nowhere");
  const auto lines = mode::Lines(*st);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Quorvel mode is installed (1.2.0) · Claude Code 2.1.290");
  // The versions are compared by number: 1.10.0 is newer than 1.2.0 because 10 is more than 2,
  // though as text it would sort before it.
  EXPECT_EQ(lines[1], "Next: qvl claude mode install updates it to 1.10.0");

  // A qvl on PATH that cannot answer the brief is found and called too old.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("qvl"), "#!/bin/sh\necho old\n", 0755));
  env.Set("PATH", home.path() + ":/usr/bin:/bin");
  auto [old_path, old_ready] = mode::Live().DoorOnPath();
  EXPECT_EQ(old_path, home.sub("qvl"));
  // The stub prints "old" and exits with 0 whatever it is asked, so a clean exit is not enough to
  // count as ready; the answer itself has to fit.
  EXPECT_FALSE(old_ready);
}

}  // namespace
}  // namespace qvl
