/*
 * Starts real shell commands through a Registry and checks what followers, records and refusals
 * report, then checks what the runnables finder reads from small folder trees. The run tests share
 * a fixture whose start returns while the command may still be running, and whose follow blocks
 * until the run ends, so assertions on final status, exit code or output come after a follow. The
 * tree tests write files first, then compare the discovered commands; one of them also runs those
 * commands to prove how a shell splits them. The last tests feed the parsers broken input and
 * replay a fuzz corpus.
 */
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>


#include <algorithm>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/alive.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared by hand because the corpus replay at the end passes this entry point as a function; the
// test program must link its definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::scriptruns {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Member order matters: reg is destroyed first, which stops its runs and waits for them, and only
// then is SHELL restored and the folder removed. SHELL is pinned to /bin/sh so the commands don't
// depend on the login shell of whoever runs the tests.
struct Runs : ::testing::Test {
  testutil::TempDir tmp{"scriptruns"};
  testutil::ScopedEnv env{"SHELL", "/bin/sh"};
  Registry reg;

  // Takes the limit before the secrets and the sub-folder, unlike Registry::Start. A refusal fails
  // the test but doesn't end it: the caller gets an empty record.
  ScriptRun start(std::string cmd, int64_t limit = 0, Json secrets = Json::object(), std::string cwd = "") {
    auto r = reg.Start(tmp.path(), "", cmd, cwd, secrets, limit);
    // The streamed message is evaluated only when the check fails, so std::get doesn't throw for a
    // run that started.
    EXPECT_TRUE(std::holds_alternative<ScriptRun>(r)) << std::get<DoorError>(r).message;
    return std::holds_alternative<ScriptRun>(r) ? std::get<ScriptRun>(r) : ScriptRun{};
  }
  // Waits without a deadline, so a run with no limit must be stopped before it is followed here,
  // or the test hangs.
  std::pair<std::string, std::vector<std::string>> follow(const std::string& id) {
    std::vector<std::string> lines;
    auto [status, ok] = reg.Follow(Context::Background(), id, [&](const std::vector<std::string>& batch) {
      lines.insert(lines.end(), batch.begin(), batch.end());
    });
    EXPECT_TRUE(ok);
    return {status, lines};
  }
};

TEST_F(Runs, TheWorldOfTheFolderIsLaidOverTheEnvironment) {
  testutil::ScopedEnv world("QVL_SCRIPT_WORLD", "inherited");
  ASSERT_TRUE(base::MkdirAll(base::Join(tmp.path(), "sub"), 0755));
  std::string seen_folder;
  reg.SetWorldEnv([&](const std::string& folder, std::vector<std::string> env) {
    seen_folder = folder;
    // The inherited entry is removed before the new one is added: with two entries of one name,
    // the value the shell sees would be uncertain.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QVL_SCRIPT_WORLD="); });
    env.push_back("QVL_SCRIPT_WORLD=mine");
    return env;
  });
  ScriptRun r = start("echo $QVL_SCRIPT_WORLD $SECRET_A", 0, Json{{"SECRET_A", "s"}}, "sub");
  auto [status, lines] = follow(r.ID);
  EXPECT_EQ(status, "succeeded");
  EXPECT_EQ(lines, std::vector<std::string>{"mine s"});
  // The overlay is asked about the sub-folder the run works in, not the workspace folder given to
  // Start.
  EXPECT_EQ(seen_folder, base::Join(tmp.path(), "sub"));
}

// The person's stop ends every run still going, a run without a time
// limit too, with a last line that says why; what a run prints once the
// stop reached it is not kept, and runs that had ended stay as they were.
TEST_F(Runs, TheStopEndsEveryRunStillGoing) {
  // Ended before the stop, so it must neither be counted by StopAll nor lose its "succeeded".
  ScriptRun done = start("echo done");
  EXPECT_EQ(follow(done.ID).first, "succeeded");
  ScriptRun limited = start("sleep 30");
  // The trap prints and exits 0 on SIGTERM, so a stop that trusted the shell would record
  // "after-stop" and a success. The sleeps are short because a shell runs its trap only once the
  // foreground command has returned.
  ScriptRun unbounded = start("trap 'echo after-stop; exit 0' TERM; echo begun; while :; do sleep 0.1; done", -1);
  // The stop comes once the run's first line is kept, not merely written:
  // a line the run printed but the runner had not yet read is one the stop
  // rightly drops.
  {
    auto [seen, seen_all] = WithTimeout(Context::Background(), 10s);
    bool begun = false;
    (void)reg.Follow(seen, unbounded.ID, [&](const std::vector<std::string>& batch) {
      if (std::find(batch.begin(), batch.end(), "begun") == batch.end()) return;
      begun = true;
      // Ending the context makes Follow return while the run goes on; waiting for the run's end
      // here would never finish.
      seen_all();
    });
    ASSERT_TRUE(begun) << "the run's first line never came";
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(reg.StopAll("run: the person pressed stop, so the run was ended"), 2);
  auto [us, ul] = follow(unbounded.ID);
  auto [ls, ll] = follow(limited.ID);
  // Ten seconds is well under the 30 of the sleep, so a run that merely finished by itself can't
  // pass.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(us, "cancelled");
  EXPECT_EQ(ls, "cancelled");
  EXPECT_EQ(ul, (std::vector<std::string>{"begun", "run: the person pressed stop, so the run was ended"}));
  EXPECT_EQ(ll, std::vector<std::string>{"run: the person pressed stop, so the run was ended"});
  EXPECT_EQ(std::get<ScriptRun>(reg.Get(done.ID)).Status, "succeeded");
  EXPECT_EQ(reg.Running(), 0);
  EXPECT_EQ(reg.StopAll("again"), 0);  // nothing left to stop
}

TEST_F(Runs, EchoSucceedsAndLinesAreKeptAsWritten) {
  ScriptRun r = start("echo hi");
  // The record is a copy taken at the start: it keeps saying "running", and later state has to be
  // fetched with Get.
  EXPECT_EQ(r.Status, "running");
  // The fixture passes an empty name, and the command takes its place.
  EXPECT_EQ(r.Name, "echo hi");
  EXPECT_EQ(r.ID.size(), 4u + 18u);
  auto [status, lines] = follow(r.ID);
  EXPECT_EQ(status, "succeeded");
  EXPECT_EQ(lines, std::vector<std::string>{"hi"});
  auto got = std::get<ScriptRun>(reg.Get(r.ID));
  EXPECT_EQ(got.ExitCode, 0);
  EXPECT_GT(got.EndedAt, 0);

  // The carriage return goes with its line feed, the empty line counts, and the final "b" is kept
  // though no newline ends it.
  auto crlf = follow(start("printf 'a\\r\\n\\nb'").ID);
  EXPECT_EQ(crlf.second, (std::vector<std::string>{"a", "", "b"}));
  auto failed = start("echo out; echo err >&2; exit 3");
  auto [fs, fl] = follow(failed.ID);
  EXPECT_EQ(fs, "failed");
  EXPECT_EQ(std::get<ScriptRun>(reg.Get(failed.ID)).ExitCode, 3);
  // Only the count is checked, which shows that both output streams are kept without fixing their
  // order.
  EXPECT_EQ(fl.size(), 2u);
  EXPECT_EQ(reg.Running(), 0) << "succeeded and failed runs are not running";
}

TEST_F(Runs, SecretsAndOnlyThemReachTheShell) {
  testutil::ScopedEnv token("TERMINAL_TOKEN", "runner-secret");
  testutil::ScopedEnv orch("ORCHESTRATOR_TOKEN", "orch-secret");
  ScriptRun r = start("echo \"$API_KEY:${TERMINAL_TOKEN:-none}:${ORCHESTRATOR_TOKEN:-none}\"", 0,
                      Json{{"API_KEY", "k-1"}});
  EXPECT_EQ(follow(r.ID).second, std::vector<std::string>{"k-1:none:none"});
  auto bad = reg.Start(tmp.path(), "", "true", "", Json{{"1BAD", "x"}}, 0);
  ASSERT_TRUE(std::holds_alternative<DoorError>(bad));
  EXPECT_EQ(std::get<DoorError>(bad).message, "secret name \"1BAD\" is not a valid environment variable name");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("sub"), 0755));
  EXPECT_EQ(follow(start("pwd", 0, Json::object(), "sub").ID).second.at(0), tmp.sub("sub"));
  auto escape = reg.Start(tmp.path(), "", "true", "../", Json::object(), 0);
  ASSERT_TRUE(std::holds_alternative<DoorError>(escape));
  EXPECT_EQ(std::get<DoorError>(escape).status, 400);
  // The two are the echo and the pwd; the bad secret name and the "../" folder left no entry.
  EXPECT_EQ(reg.List().size(), 2u);  // refused starts register nothing
}

TEST_F(Runs, LimitAndCancelEndTheWholeGroup) {
  for (bool by_limit : {true, false}) {
    // The shell prints the process id of a background child and waits for it. Killing the shell
    // alone would leave that sleep alive, so its death shows that the signal reached the group.
    ScriptRun r = start("sleep 30 & echo $!; wait", by_limit ? 2000 : -1);
    std::string child;
    // Each short Follow starts again from the first kept line, so a line printed between two
    // attempts isn't missed. 300 attempts of 50 ms give the shell up to about 15 seconds.
    for (int i = 0; i < 300 && child.empty(); ++i) {
      reg.Follow(WithTimeout(Context::Background(), 50ms).first, r.ID,
                 [&](const std::vector<std::string>& l) { child = l.front(); });
    }
    ASSERT_FALSE(child.empty());
    // Counted as running while it runs, as the list says, and no more once
    // it ended, however it ended.
    EXPECT_EQ(reg.Running(), 1);
    EXPECT_EQ(reg.List().front().Status, "running");
    if (!by_limit) {
      // Still running (its sleep has 30 s to go): it cannot be removed yet.
      auto busy = reg.Remove(r.ID);
      ASSERT_TRUE(busy);
      EXPECT_EQ(busy->status, 409);
      EXPECT_EQ(busy->message, "cancel the run before removing it");
      auto c = std::get<ScriptRun>(reg.Cancel(r.ID));
      EXPECT_EQ(c.Status, "cancelled");
    }
    // Cancel already answers "cancelled" before the run has necessarily ended; this follow waits
    // for the end, which the count and Remove below rely on.
    auto [status, lines] = follow(r.ID);
    EXPECT_EQ(status, by_limit ? "failed" : "cancelled");
    EXPECT_EQ(reg.Running(), 0);
    // The limit says so on the run's output before its end; a cancel does not.
    ASSERT_FALSE(lines.empty());
    if (by_limit) {
      EXPECT_EQ(lines.back(), "run: stopped at its time limit of 2s");
    } else {
      EXPECT_EQ(lines.back(), child);
    }
    const int pid = std::stoi(child);
    // Polled, since the child may vanish slightly later than the run's record is closed.
    EXPECT_TRUE(testutil::Eventually([&] { return !testutil::Alive(pid); })) << (by_limit ? "limit" : "cancel");
    EXPECT_FALSE(reg.Remove(r.ID));
  }
  EXPECT_EQ(std::get<DoorError>(reg.Get("run-none")).code, "not_found");
}

TEST_F(Runs, OnlyTheNewestLinesAreKept) {
  ScriptRun r = start("i=0; while [ $i -lt 6000 ]; do echo $i; i=$((i+1)); done");
  auto [status, lines] = follow(r.ID);
  EXPECT_EQ(status, "succeeded");
  // Counts every line printed, not just the 5000 kept.
  EXPECT_EQ(std::get<ScriptRun>(reg.Get(r.ID)).Lines, 6000);
  // A follower that starts after the end is told what was dropped, then
  // sees the kept window.
  auto [s2, again] = follow(r.ID);
  // One more than the window for the notice: 6000 lines numbered from 0, less 5000 kept, drops 0
  // to 999, so the first kept is "1000".
  ASSERT_EQ(again.size(), kKeptLines + 1);
  EXPECT_EQ(again.front(), "[1000 earlier lines are no longer kept]");
  EXPECT_EQ(again[1], "1000");
  EXPECT_EQ(again.back(), "5999");
}

TEST_F(Runs, LongLinesAreKeptWithinTheByteBudget) {
  // 64 lines of 256 KiB: 16 MiB, four times the budget, far fewer lines
  // than the line count allows.
  ScriptRun r = start("i=0; while [ $i -lt 64 ]; do head -c 262144 /dev/zero | tr '\\0' x; echo \" $i\"; "
                      "i=$((i+1)); done");
  auto [status, lines] = follow(r.ID);
  EXPECT_EQ(status, "succeeded");
  EXPECT_EQ(std::get<ScriptRun>(reg.Get(r.ID)).Lines, 64);
  auto [s2, again] = follow(r.ID);
  ASSERT_GE(again.size(), 2u);
  size_t kept = 0;
  // Starts at 1 to leave out the notice, which isn't output of the run.
  for (size_t i = 1; i < again.size(); ++i) kept += again[i].size();
  EXPECT_LE(kept, kKeptBytes);
  // Guards against dropping too much. Each line is 262144 bytes plus its number, so 16 would just
  // exceed 4 MiB: between 8 and 15 lines may remain, and with 15 the notice says 49.
  EXPECT_GE(kept, kKeptBytes / 2);
  EXPECT_EQ(again.front(), fmt::format("[{} earlier lines are no longer kept]", 64 - (again.size() - 1)));
  EXPECT_TRUE(again.back().ends_with(" 63")) << again.back().substr(again.back().size() - 10);
}

TEST_F(Runs, ALongLineIsCutAndSaysSo) {
  ScriptRun r = start("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo after");
  auto [status, lines] = follow(r.ID);
  EXPECT_EQ(status, "succeeded");
  ASSERT_EQ(lines.size(), 2u);
  // The note is appended to the cut line itself, beyond kMaxLine: 3000000 - 1048576 leaves 1951424
  // bytes reported.
  EXPECT_EQ(lines[0], std::string(kMaxLine, 'x') + fmt::format(" [{} more bytes of this line are not kept]",
                                                               3000000 - kMaxLine));
  EXPECT_EQ(lines[1], "after");
}

struct Tree : ::testing::Test {
  testutil::TempDir tmp{"runnables"};
  // An ASSERT here only returns from put; the calling test goes on with the file absent.
  void put(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(tmp.sub(rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub(rel), data, 0644));
  }
};

TEST_F(Tree, FindsTheKindsInFolderOrder) {
  // "n" and "o" have values that aren't strings, so they give no runnable.
  put("package.json", R"({"name":"x","scripts":{"dev":"vite","test":"vitest","n":1,"o":{}}})");
  put("pnpm-lock.yaml", "");
  // Has no lock file of its own and still gets pnpm, from the root's.
  put("web/package.json", R"({"scripts":{"build":"tsc"}})");
  // Only build and test count: the assignment, .PHONY, the repeated build and the indented line
  // add nothing.
  put("Makefile", "build:\ntest: deps\nVAR := 1\n.PHONY: build\nbuild:\n  indented:\n");
  put("a/b/go.mod", "module x\n");
  // Three levels down, one beyond the search depth, so it must not show up.
  put("a/b/c/go.mod", "module deep\n");
  put("py/pyproject.toml", "[tool.uv]\n");
  put("node_modules/p/package.json", R"({"scripts":{"no":"x"}})");
  put(".hidden/Makefile", "no:\n");
  std::vector<std::string> got;
  for (const auto& r : discoverRunnables(tmp.path())) got.push_back(r.Name + "|" + r.Cmd + "|" + r.Cwd + "|" + r.From);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "dev|pnpm run dev||pnpm",
                     "test|pnpm run test||pnpm",
                     "make build|make build||make",
                     "make test|make test||make",
                     "a/b: go test|go test ./...|a/b|go",
                     "a/b: go build|go build ./...|a/b|go",
                     "py: pytest|uv run pytest|py|py",
                     "web: build|pnpm run build|web|pnpm",
                 }));
  // The empty folder of a root entry is left out of the JSON.
  EXPECT_EQ(ToJSON(discoverRunnables(tmp.path())[0]), (Json{{"name", "dev"}, {"cmd", "pnpm run dev"}, {"from", "pnpm"}}));
  EXPECT_TRUE(discoverRunnables(tmp.sub("missing")).empty());
}

// A script name comes from a file of the workspace, which a cloned
// repository brings along: started as a script run, it is one argument of
// the package manager, never shell text of its own.
TEST_F(Tree, AScriptNameIsOneWordOfTheCommand) {
  const std::string marker = tmp.sub("pwned");
  // Covers a separator, both forms of command substitution, a newline, and a quote that would end
  // naive single quoting.
  const std::vector<std::string> hostile = {
      "x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`", "x\ntouch " + marker, "it's"};
  Json scripts = Json::object();
  for (const auto& name : hostile) scripts[name] = "true";
  // Added last because the final check takes it from the back of the list, which follows file
  // order.
  scripts["build:prod"] = "true";
  put("package.json", base::Marshal(Json{{"scripts", scripts}}));
  testutil::ScopedEnv shell("SHELL", "/bin/sh");
  auto found = discoverRunnables(tmp.path());
  ASSERT_EQ(found.size(), hostile.size() + 1);
  Registry reg;
  const auto run = [&](const std::string& cmd) {
    auto started = reg.Start(tmp.path(), "", cmd, "", Json::object(), 0);
    EXPECT_TRUE(std::holds_alternative<ScriptRun>(started));
    std::vector<std::string> lines;
    if (!std::holds_alternative<ScriptRun>(started)) return lines;
    auto [status, ok] = reg.Follow(Context::Background(), std::get<ScriptRun>(started).ID,
                                   [&](const std::vector<std::string>& batch) {
                                     lines.insert(lines.end(), batch.begin(), batch.end());
                                   });
    EXPECT_TRUE(ok);
    return lines;
  };
  for (const Runnable& r : found) {
    SCOPED_TRACE(r.Name);
    ASSERT_TRUE(r.Cmd.starts_with("npm run "));
    // Started as the client starts it, whether or not a package manager is
    // installed here: nothing but the manager runs.
    (void)run(r.Cmd);
    EXPECT_FALSE(base::Exists(marker));
    // What follows "npm run " is exactly one word, the name.
    const std::vector<std::string> words = run("printf '[%s]\\n' " + r.Cmd.substr(8));
    // Joined again because the name holding a newline comes back as two output lines.
    EXPECT_EQ(base::Join(words, "\n"), "[" + r.Name + "]");
  }
  // A plain name stays as a person would type it.
  EXPECT_EQ(found.back().Cmd, "npm run build:prod");
}

TEST(PackageScripts, Cases) {
  EXPECT_TRUE(packageScripts("[1]").empty());
  // The nested object is skipped and a second "scripts" is ignored.
  EXPECT_EQ(packageScripts(R"({"a":{"b":[1,{"c":"d"}]},"scripts":{"x":"1","y":"2"},"scripts":{"z":"3"}})"),
            (std::vector<std::string>{"x", "y"}));
  // Input that breaks off keeps the names whose values were complete; y has none.
  EXPECT_EQ(packageScripts(R"({"scripts":{"x":"1","y":)"), std::vector<std::string>{"x"});
  EXPECT_TRUE(packageScripts(R"({"bad" "scripts":{"x":"1"}})").empty());
  // Nesting this deep must yield an empty list, not exhaust the stack.
  EXPECT_TRUE(packageScripts(std::string(100000, '[')).empty());
}

TEST(Runnables, AtMostTwoHundred) {
  testutil::TempDir tmp("runnables");
  std::string mk;
  // A bare rule line is enough to be a target; 250 of them exceed the default cap.
  for (int i = 0; i < 250; ++i) mk += "t" + std::to_string(i) + ":\n";
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("Makefile"), mk, 0644));
  EXPECT_EQ(discoverRunnables(tmp.path()).size(), 200u);
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/runnables", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::scriptruns
