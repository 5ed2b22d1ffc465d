#include "runner/internal/runs/runs/steps.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/runs/runs/engine.hpp"

namespace qvl::runs {
namespace {

using namespace std::chrono_literals;
using base::Time;

const Time kNow = Time::FromUnix(1'800'000'000);

Call callWith(Json args, std::string token = "") {
  return Call{.Run = "r1", .Step = "s", .Args = args, .Raw = args, .Attempt = 1, .Token = std::move(token),
              .Started = kNow};
}

TEST(SleepStep, TargetsAndTokens) {
  Sleep sleep([] { return kNow; });
  // seconds from the first turn: the target travels in the token.
  StepResult first = sleep.Step(Context::Background(), callWith(Json{{"seconds", 30}}));
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.WaitUntil, kNow.Add(30s));
  EXPECT_EQ(first.Left, 30s);
  EXPECT_EQ(first.Note, "until 2027-01-15T08:00:30Z");
  Sleep later([] { return kNow.Add(10s); });
  StepResult again = later.Step(Context::Background(), callWith(Json{{"seconds", 30}}, first.Token));
  EXPECT_EQ(again.WaitUntil, kNow.Add(30s)) << "not 30 s more";
  EXPECT_DOUBLE_EQ(again.Progress, 10.0 / 30.0);
  Sleep after([] { return kNow.Add(31s); });
  StepResult done = after.Step(Context::Background(), callWith(Json{{"seconds", 30}}, first.Token));
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(done.Progress, 1);

  struct Case {
    Json args;
    std::string err;                 // "" when it waits or is done
    std::optional<Time> until = {};  // the target when it waits
  };
  const Case cases[] = {
      {Json{{"until", "2027-01-15T09:00:00Z"}, {"seconds", 5}}, "", kNow.Add(1h)},
      {Json{{"seconds", "90"}}, "", kNow.Add(90s)},
      {Json{{"seconds", 1.5}}, "", kNow.Add(1500ms)},
      {Json{{"seconds", " 90"}}, "sleep needs seconds or until"},
      {Json{{"seconds", 0}}, "sleep needs seconds or until"},
      {Json::object(), "sleep needs seconds or until"},
      {Json{{"until", "tomorrow"}}, "until must be RFC3339"},
  };
  for (const auto& c : cases) {
    StepResult r = sleep.Step(Context::Background(), callWith(c.args));
    if (!c.err.empty()) {
      ASSERT_TRUE(r.Err) << c.err;
      EXPECT_EQ(r.Err->Message(), c.err);
      EXPECT_TRUE(r.Permanent);
      continue;
    }
    EXPECT_FALSE(r.Err) << base::Marshal(c.args);
    EXPECT_EQ(r.WaitUntil, *c.until) << base::Marshal(c.args);
  }
  StepResult past = sleep.Step(Context::Background(), callWith(Json{{"until", "2020-01-01T00:00:00Z"}}));
  EXPECT_TRUE(past.Done);
}

TEST(PollStep, DoneFailedWaitingAndErrors) {
  // A JSON address that answers what the test sets and keeps the headers.
  testutil::RecordingServer remote;
  Poll poll([] { return kNow; });
  Json args{{"url", remote.URL("/state")},
            {"field", "status.state"},
            {"equals", "done"},
            {"fail", Json::array({"broken"})},
            {"progress", "status.pct"},
            {"every", 7}};
  struct Case {
    int status;
    std::string body;
    std::string err;
    bool permanent = false;
    bool done = false;
    double progress = -1;
    std::string note = "";
  };
  const Case cases[] = {
      {200, R"({"status":{"state":"working","pct":40}})", "", false, false, 0.4, "status.state is working"},
      {200, R"({"status":{"state":"working","pct":0.4}})", "", false, false, 0.4},
      {200, R"({"status":{"state":"working","pct":1}})", "", false, false, 1},
      {200, R"({"status":{"state":"working","pct":"x"}})", "", false, false, -1},
      {200, R"({"other":1})", "", false, false, -1, "status.state is <nil>"},
      {200, R"({"status":{"state":"done"}})", "", false, true},
      {200, R"({"status":{"state":"broken"}})", "status.state became \"broken\"", true},
      {404, "{}", "status 404", true},
      {429, "{}", "status 429", false},
      {503, "{}", "status 503", false},
      {200, "<html>", "answer is not JSON", false},
  };
  for (const auto& c : cases) {
    remote.Answer(c.status, c.body);
    StepResult r = poll.Step(Context::Background(), callWith(args));
    if (!c.err.empty()) {
      ASSERT_TRUE(r.Err) << c.body;
      EXPECT_EQ(r.Err->Message(), c.err);
      EXPECT_EQ(r.Permanent, c.permanent) << c.err;
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Done, c.done) << c.body;
    if (c.done) {
      EXPECT_EQ(r.Out, (Json{{"status.state", "done"}}));
      continue;
    }
    EXPECT_DOUBLE_EQ(r.Progress, c.progress) << c.body;
    EXPECT_EQ(r.WaitUntil, kNow.Add(7s));
    EXPECT_EQ(r.Token, "polling");
    if (!c.note.empty()) EXPECT_EQ(r.Note, c.note);
  }
  StepResult missing = poll.Step(Context::Background(), callWith(Json{{"url", remote.URL("/state")}}));
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->Message(), "poll needs url, field and equals");
  EXPECT_TRUE(missing.Permanent);
}

TEST(PollStep, HeadersCarryOnlyTheVariablesARunMayRead) {
  testutil::RecordingServer remote;
  remote.Answer(200, R"({"s":"done"})");
  ASSERT_EQ(::setenv("QVL_RUNS_ENV", " RUNS_TEST_KEY , OTHER", 1), 0);
  ASSERT_EQ(::setenv("RUNS_TEST_KEY", "k-123", 1), 0);
  ASSERT_EQ(::setenv("TERMINAL_TOKEN", "runner-secret", 1), 0);
  Poll poll([] { return kNow; });
  Json ok{{"url", remote.URL("/state")},
          {"field", "s"},
          {"equals", "done"},
          {"headers", Json{{"authorization", "Bearer $RUNS_TEST_KEY"}, {"x-count", 3}}}};
  StepResult r = poll.Step(Context::Background(), callWith(ok));
  ASSERT_TRUE(r.Done) << (r.Err ? r.Err->Message() : "");
  {
    const auto seen = remote.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /state");
    EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer k-123");
    EXPECT_EQ(seen[0].header.Get("X-Count"), "") << "only text values are sent";
  }
  Json leak = ok;
  leak["headers"] = Json{{"Authorization", "Bearer ${TERMINAL_TOKEN}"}};
  StepResult refused = poll.Step(Context::Background(), callWith(leak));
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(refused.Permanent);
  EXPECT_EQ(refused.Err->Message(),
            "a header names $TERMINAL_TOKEN, which a run may not read: list it in QVL_RUNS_ENV on this machine (the "
            "runner's own credentials never)");
  EXPECT_EQ(remote.Requests().size(), 1u) << "a refused header sends nothing";
  ::unsetenv("TERMINAL_TOKEN");
  ::unsetenv("QVL_RUNS_ENV");
}

// Turns of a shell step until it is no longer waiting, as the engine would
// call it; gives the last answer.
StepResult shellUntilOver(Shell& shell, Call c) {
  StepResult r;
  EXPECT_TRUE(testutil::Eventually([&] {
    r = shell.Step(Context::Background(), c);
    if (r.Done || r.Err) return true;
    c.Token = r.Token;
    return false;
  }, 30s));
  return r;
}

TEST(ShellStep, RunsDetachedAndEndsWithItsTail) {
  testutil::TempDir dir("runs-shell-");
  Shell shell;
  Call c = callWith(Json{{"cmd", "for i in 1 2 3 4 5 6 7; do echo line $i; done; echo to-stderr >&2"}});
  c.Dir = dir.path() + "/r1/s";
  StepResult first = shell.Step(Context::Background(), c);
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_EQ(first.Token, c.Dir + "/1");
  EXPECT_TRUE(first.Note.starts_with("started pid "));
  c.Token = first.Token;
  StepResult r = shellUntilOver(shell, c);
  ASSERT_TRUE(r.Done) << (r.Err ? r.Err->Message() : "");
  EXPECT_EQ(r.Out["tail"], "line 4\nline 5\nline 6\nline 7\nto-stderr");
  EXPECT_EQ(r.Out["log"], c.Dir + "/1/out.log");
  auto pid = base::ReadFile(c.Dir + "/1/pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->find('\n'), std::string::npos);
}

// The engine asks the same attempt again without its token when the
// step's outcome was not saved or the runner restarted while it ran: the
// command already started is watched to its end, not started again.
TEST(ShellStep, TheSameAttemptAskedAgainStartsNothingNew) {
  testutil::TempDir dir("runs-shell-");
  Shell shell;
  const std::string count = dir.sub("count");
  Call c = callWith(Json{{"cmd", "echo ran >> " + base::ShellQuote(count) + "; sleep 1"}, {"every", 0.05}});
  c.Dir = dir.path() + "/r1/s";
  StepResult first = shell.Step(Context::Background(), c);
  ASSERT_FALSE(first.Err) << first.Err->Message();
  StepResult again = shell.Step(Context::Background(), c);  // no token: as after a restart
  ASSERT_FALSE(again.Err) << again.Err->Message();
  EXPECT_EQ(again.Token, first.Token);
  EXPECT_FALSE(again.Note.starts_with("started pid ")) << again.Note;
  StepResult r = shellUntilOver(shell, c);
  ASSERT_TRUE(r.Done) << (r.Err ? r.Err->Message() : "");
  EXPECT_EQ(base::ReadFile(count).value_or(""), "ran\n");
  // Once it has ended, the same attempt reads its end again.
  StepResult after = shell.Step(Context::Background(), c);
  EXPECT_TRUE(after.Done);
  EXPECT_EQ(base::ReadFile(count).value_or(""), "ran\n");
  // The next attempt is a command of its own.
  c.Attempt = 2;
  ASSERT_TRUE(shellUntilOver(shell, c).Done);
  EXPECT_EQ(base::ReadFile(count).value_or(""), "ran\nran\n");
}

TEST(ShellStep, ExitStatusProgressAndAGoneProcess) {
  testutil::TempDir dir("runs-shell-");
  Shell shell;
  Call failing = callWith(Json{{"cmd", "echo one; echo two; exit 3"}});
  failing.Dir = dir.path() + "/a";
  StepResult r = shellUntilOver(shell, failing);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Permanent);
  EXPECT_EQ(r.Err->Message(), "exit 3: one\ntwo");

  // The command reports its progress through the file it is told of.
  Call busy = callWith(Json{{"cmd", "echo 40 compiling > \"$QVL_RUN_PROGRESS\"; sleep 30"}, {"every", 0.05}});
  busy.Dir = dir.path() + "/b";
  StepResult started = shell.Step(Context::Background(), busy);
  ASSERT_FALSE(started.Err);
  busy.Token = started.Token;
  StepResult seen;
  ASSERT_TRUE(testutil::Eventually([&] {
    seen = shell.Step(Context::Background(), busy);
    return seen.Note == "compiling";
  }));
  EXPECT_DOUBLE_EQ(seen.Progress, 0.4);
  const std::string folder = started.Token;
  auto pid = base::ParseInt(base::TrimSpace(*base::ReadFile(folder + "/pid")), 10, 64);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/progress", "0.5", 0600));
  EXPECT_EQ(shell.Step(Context::Background(), busy).Note, "running");
  // A pid file of another boot: that process is gone, whatever the pid
  // names now.
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/boot", "another-boot", 0600));
  StepResult gone = shell.Step(Context::Background(), busy);
  ASSERT_TRUE(gone.Err);
  EXPECT_EQ(gone.Err->Message(),
            "process " + std::to_string(*pid) + " is gone without an exit code (machine restarted?)");
  EXPECT_FALSE(gone.Permanent);
  (void)::kill(-static_cast<pid_t>(*pid), SIGKILL);  // the command's whole session
  ASSERT_TRUE(testutil::Eventually([&] { return !proc::Running(static_cast<pid_t>(*pid)); }));
}

// The command is wrapped in a script of the step's own; whatever its last
// line holds, the wrapper's redirections and exit status still apply.
TEST(ShellStep, ACommandsLastLineCannotSwallowTheWrapper) {
  testutil::TempDir dir("runs-shell-");
  Shell shell;
  const struct {
    std::string name;
    std::string cmd;
    std::string tail;
  } cases[] = {
      {"comment", "echo built # the quick way", "built"},
      {"heredoc", "cat <<EOF\nfrom a here-document\nEOF", "from a here-document"},
      {"comment after a failure", "echo no; exit 4 # give up", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Call c = callWith(Json{{"cmd", tc.cmd}});
    c.Dir = dir.path() + "/" + std::to_string(&tc - cases);
    StepResult r = shellUntilOver(shell, c);
    if (tc.tail.empty()) {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->Message(), "exit 4: no");
      continue;
    }
    ASSERT_TRUE(r.Done) << (r.Err ? r.Err->Message() : "");
    EXPECT_EQ(r.Out["tail"], tc.tail);
  }
}

TEST(ShellStep, EarlierOutputsReachTheCommandAsDataNotAsShellText) {
  testutil::TempDir dir("runs-shell-");
  Shell shell;
  const std::string hostile = "x\"; touch " + dir.path() + "/pwned; echo \"";
  const std::map<std::string, Json> prev = {{"build", Json{{"url", hostile}}}};
  Json raw{{"cmd", "printf '%s' {{ build.url }}"}};
  Call c = callWith(Expand(raw, prev));
  c.Raw = raw;
  c.Prev = prev;
  c.Dir = dir.path() + "/bound";
  StepResult r = shellUntilOver(shell, c);
  ASSERT_TRUE(r.Done) << (r.Err ? r.Err->Message() : "");
  EXPECT_EQ(r.Out["tail"], hostile);
  EXPECT_FALSE(base::Exists(dir.path() + "/pwned"));

  // rawSubst runs the filled-in text as it stands (opt-in).
  Json raw_subst{{"cmd", "echo {{ build.url }}"}, {"rawSubst", true}};
  const std::map<std::string, Json> plain = {{"build", Json{{"url", "a;echo b"}}}};
  Call rs = callWith(Expand(raw_subst, plain));
  rs.Raw = raw_subst;
  rs.Prev = plain;
  rs.Dir = dir.path() + "/raw";
  StepResult rr = shellUntilOver(shell, rs);
  ASSERT_TRUE(rr.Done);
  EXPECT_EQ(rr.Out["tail"], "a\nb");
}

TEST(ShellStep, LastLinesLooksOnlyAtTheLogsEnd) {
  testutil::TempDir dir("runs-tail-");
  const std::string log = dir.path() + "/out.log";
  // Only the last 64 KiB count: the line before them is not reached, and
  // the long line is cut where they begin.
  const std::string end = "\nlast\n\n";
  ASSERT_TRUE(base::WriteFileAtomic(log, "first\n" + std::string(70'000, 'x') + end, 0644));
  EXPECT_EQ(LastLines(log, 5), std::string((64 << 10) - end.size(), 'x') + "\nlast");
  EXPECT_EQ(LastLines(log, 1), "last");
  ASSERT_TRUE(base::WriteFileAtomic(log, "a\nb\nc", 0644));
  EXPECT_EQ(LastLines(log, 2), "b\nc");
  EXPECT_EQ(LastLines(log, 9), "a\nb\nc");
  EXPECT_EQ(LastLines(dir.path() + "/none.log", 3), "");
  EXPECT_EQ(LastLines(dir.path(), 3), "") << "a folder is not a log";
}

TEST(ShellStep, BindShellAndEnvNames) {
  EXPECT_EQ(EnvName("build", "url"), "QVL_IN_BUILD_URL");
  EXPECT_EQ(EnvName("a-b", "k"), "QVL_IN_A_B_K");
  EXPECT_EQ(EnvName("é", "k"), "QVL_IN____K") << "one _ per byte of É";
  const std::map<std::string, Json> prev = {{"a-b", Json{{"k", std::string("one\0x", 5)}}},
                                            {"a_b", Json{{"k", "two"}, {"k_2", "three"}}},
                                            {"n", Json{{"v", 3}}}};
  // Outputs whose names fold together keep their own values; one output
  // named twice is one variable.
  auto [cmd, bindings] = BindShell("run {{a-b.k}} {{ a_b.k }} {{n.v}} {{x.y}} {{ a-b.k }} {{a_b.k_2}}", prev);
  EXPECT_EQ(cmd, "run \"$QVL_IN_A_B_K\" \"$QVL_IN_A_B_K_2\" \"$QVL_IN_N_V\" {{x.y}} \"$QVL_IN_A_B_K\" "
                 "\"$QVL_IN_A_B_K_2_2\"");
  EXPECT_EQ(bindings, (std::vector<std::string>{"QVL_IN_A_B_K=onex", "QVL_IN_A_B_K_2=two", "QVL_IN_N_V=3",
                                                "QVL_IN_A_B_K_2_2=three"}));
}

TEST(StepArgs, ReadersAndPaths) {
  Json args{{"n", 2}, {"t", "1.5"}, {"b", " 1"}, {"l", Json::array({"a", 2, true})}, {"s", "one"}};
  EXPECT_EQ(ToFloat(args.find("n")), std::optional<double>(2));
  EXPECT_EQ(ToFloat(args.find("t")), std::optional<double>(1.5));
  EXPECT_FALSE(ToFloat(args.find("b")));
  EXPECT_FALSE(ToFloat(args.find("l")));
  EXPECT_EQ(Strs(args, "l"), (std::vector<std::string>{"a", "2", "true"}));
  EXPECT_EQ(Strs(args, "s"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(Strs(args, "n").empty());
  Json doc{{"a", Json{{"b", Json::array({10, Json{{"c", "deep"}}})}}}};
  EXPECT_EQ(*Dig(doc, "a.b.1.c"), Json("deep"));
  EXPECT_EQ(*Dig(doc, "a.b.0"), Json(10));
  EXPECT_EQ(Dig(doc, "a.b.2"), nullptr);
  EXPECT_EQ(Dig(doc, "a.b.x"), nullptr);
  EXPECT_EQ(Dig(doc, "a.b.0.c"), nullptr);
}

}  // namespace
}  // namespace qvl::runs
