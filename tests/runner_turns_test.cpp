// Headless turns of a Claude Code conversation through the built runner,
// with the stand-in agent as Claude Code: the run's arguments and input,
// one turn at a time, and the refusals of a conversation open elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "turns-token";
// The mix of upper and lower case is useful: arguments, messages and the lock's name are compared
// with this exact spelling, so folding the case on the way would show.
constexpr std::string_view kSid = "0f1E2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// The start stamp of `pid` as ps prints it in UTC.
std::string psStartUTC(int pid) {
  // The fixed zone and locale make the stamp independent of the machine's settings, and the "="
  // after lstart suppresses the header line. If the process is gone, ps exits with an error and
  // the result is empty.
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)},
                                     .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC", "LC_ALL=C"},
                                     .timeout = 10s});
  return out && out->exit_code == 0 ? base::TrimSpace(out->out) : "";
}

// The members are initialised in the order they are declared, and the later ones build on the
// earlier: ws needs home and repo needs ws. Each test holds its runner in a local variable, so the
// runner is gone before home is destroyed.
struct Turns : ::testing::Test {
  testutil::TempDir home{"turns-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::string calls = home.sub("calls");
  std::string sid = std::string(kSid);

  void SetUp() override {
    // The subfolder is made as well because the conversation is recorded there, which lets a test
    // tell the recorded folder from the project's root.
    ASSERT_TRUE(base::MkdirAll(base::Join(repo, "sub"), 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    conversation(sid, base::Join(repo, "sub"));
  }
  // A Claude Code conversation recorded in `folder`.
  void conversation(const std::string& id, const std::string& folder) {
    // The directory name is the same whatever the folder is, so only the recorded line says where
    // the conversation took place.
    const std::string dir = base::Join(home.path(), ".claude", "projects", "-proj");
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, id + ".jsonl"), e2e::ClaudeUserLine(id, folder, "hello"), 0644));
  }
  // Writes the two lines the agent will play back, an init and a result, and returns the
  // environment entry pointing to them. A session other than the one asked for imitates an agent
  // that went on under a new id. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  std::string replay(std::string_view session) {
    const std::string p = home.sub("replay");
    EXPECT_TRUE(base::WriteFileAtomic(
        p,
        "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"" + std::string(session) +
            "\"}\n{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"" + std::string(session) + "\"}\n",
        0644));
    return "FAKE_AGENT_REPLAY=" + p;
  }
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}) {
    auto env =
        e2e::RunnerEnv(ws, {"CLAUDE_BIN=" + claude, "FAKE_AGENT_LOG=" + calls, "SHELL=/bin/sh"}, std::move(extra));
    return e2e::StartRunnerIn(home, kToken, std::move(env));
  }
  net::ClientResponse turn(const e2e::RunnerProcess& r, const std::string& id, const std::string& body) {
    return e2e::Call(r, kToken, "POST", "/workspaces/proj/sessions/" + id + "/turn", body, 120s);
  }
  // Polls the run until its status is something other than queued or running. If that takes more
  // than 60 seconds the test is marked as failed, but the last state seen is still returned and
  // the caller goes on with it.
  Json waitRun(const e2e::RunnerProcess& r, const std::string& run_id) {
    Json run;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          run = e2e::BodyJson(e2e::Call(r, kToken, "GET", "/runs/" + run_id))["run"];
          // An empty status means the reply held no usable run yet, so it counts as not finished.
          const std::string s = run["status"].as_string();
          return !s.empty() && s != "queued" && s != "running";
        },
        60s));
    return run;
  }
  // The agent's starts for turns, without the runner's probes.
  std::vector<fakeagent::Call> turnCalls() const {
    // Turns are told apart by their first argument, "-p". Calls are moved out of the list, which
    // is a temporary that lives until the loop ends.
    std::vector<fakeagent::Call> out;
    for (auto& c : fakeagent::Calls(calls)) {
      if (!c.args.empty() && c.args[0] == "-p") out.push_back(std::move(c));
    }
    return out;
  }
  // Covers the fixture's own conversation only; a test that uses another session id has to build
  // the path itself.
  std::string lockFile() const { return base::Join(home.path(), ".quorvel", "turns", sid + ".lock"); }
};

TEST_F(Turns, ATurnResumesTheConversationInPrintMode) {
  auto runner = start({replay(sid)});
  // The leading spaces and the final newline are deliberate input: they must reach the agent as
  // they are, although text of nothing but blanks is refused elsewhere.
  auto resp = turn(*runner, sid, R"({"text":"  go on, please\n","model":"sonnet"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const std::string run_id = e2e::BodyJson(resp)["runId"].as_string();
  ASSERT_FALSE(run_id.empty());
  const Json run = waitRun(*runner, run_id);
  EXPECT_EQ(run["status"], "succeeded") << base::Marshal(run);
  const auto turns = turnCalls();
  ASSERT_EQ(turns.size(), 1U);
  const fakeagent::Call& c = turns[0];
  // The whole list is compared, order included. The text is absent from it because it travels over
  // standard input, and "--model" is there because this request named one.
  EXPECT_EQ(c.args, (std::vector<std::string>{"-p", "--resume", sid, "--output-format", "stream-json", "--verbose",
                                              "--include-partial-messages", "--permission-mode", "acceptEdits",
                                              "--model", "sonnet"}));
  EXPECT_EQ(c.stdin_data, "  go on, please\n");  // the text unchanged
  // Both sides are resolved since the temporary directory may itself be reached through a link.
  // Only the agent's side falls back to its raw path, so an expected folder that cannot be
  // resolved fails the check.
  EXPECT_EQ(base::EvalSymlinks(c.cwd).value_or(c.cwd), base::EvalSymlinks(base::Join(repo, "sub")).value_or(""));
  // The watch removed the lock once the run was over.
  EXPECT_TRUE(testutil::Eventually([&] { return !base::Exists(lockFile()); }, 60s));

  // A second turn after the first ended is accepted.
  auto again = turn(*runner, sid, R"({"text":"more"})");
  // The wait for the lock matters here: the run's status and the removal of its lock are separate
  // steps, and a lock still in place would have this turn refused.
  ASSERT_EQ(again.status, 200) << again.body;
  (void)waitRun(*runner, e2e::BodyJson(again)["runId"].as_string());
}

TEST_F(Turns, ANewConversationStartsUnderItsSessionID) {
  const std::string fresh = "12345678-abcd-ef01-2345-6789abcdef01";
  auto runner = start({replay(fresh)});
  auto post = [&](const Json& body) {
    return e2e::Call(*runner, kToken, "POST", "/workspaces/proj/sessions", base::Marshal(body), 120s);
  };
  // The cwd is given relative to the project, so "sub" has to end up as the agent's working
  // folder, checked below.
  auto resp = post(Json{{"sid", fresh}, {"text", "begin"}, {"cwd", "sub"}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(e2e::BodyJson(resp)["sessionId"], fresh);
  const Json run = waitRun(*runner, e2e::BodyJson(resp)["runId"].as_string());
  EXPECT_EQ(run["status"], "succeeded") << base::Marshal(run);
  const auto turns = turnCalls();
  ASSERT_EQ(turns.size(), 1U);
  // A new conversation gets "--session-id" where a continued one gets "--resume", and without a
  // model in the request there is no "--model".
  EXPECT_EQ(turns[0].args, (std::vector<std::string>{"-p", "--session-id", fresh, "--output-format", "stream-json",
                                                     "--verbose", "--include-partial-messages", "--permission-mode",
                                                     "acceptEdits"}));
  EXPECT_EQ(turns[0].stdin_data, "begin");
  // The fallbacks differ, "" against "x", so two paths that both fail to resolve cannot pass as
  // equal.
  EXPECT_EQ(base::EvalSymlinks(turns[0].cwd).value_or(""), base::EvalSymlinks(base::Join(repo, "sub")).value_or("x"));

  // An existing conversation is continued with a turn, not started again;
  // a folder outside the workspace is refused.
  ASSERT_TRUE(base::MkdirAll(home.sub("outside"), 0755));
  // By its name "out" lies inside the project, but the link leads outside it; comparing the path's
  // text alone would let it through.
  ASSERT_EQ(::symlink(home.sub("outside").c_str(), base::Join(repo, "out").c_str()), 0);
  struct Case {
    Json body;
    int status;
    std::string message;
  };
  // The three bad folders each fail differently: "../.." climbs out, "out" is a link that leaves
  // the project, and "missing" does not exist. They share one message. Text holding a single space
  // counts as no text.
  const Case cases[] = {
      {Json{{"sid", sid}, {"text", "again"}}, 409, "this conversation already exists: continue it with a turn"},
      {Json{{"sid", fresh}, {"text", "x"}, {"cwd", "../.."}}, 400, "cwd must be an existing folder inside the project"},
      {Json{{"sid", fresh}, {"text", "x"}, {"cwd", "out"}}, 400, "cwd must be an existing folder inside the project"},
      {Json{{"sid", fresh}, {"text", "x"}, {"cwd", "missing"}}, 400, "cwd must be an existing folder inside the project"},
      {Json{{"sid", "nope"}, {"text", "x"}}, 400, "sid must be a session id"},
      {Json{{"sid", fresh}, {"text", " "}}, 400, "text is required"},
  };
  for (const auto& c : cases) {
    auto got = post(c.body);
    EXPECT_EQ(got.status, c.status) << base::Marshal(c.body) << ": " << got.body;
    EXPECT_EQ(e2e::BodyJson(got)["message"], c.message) << base::Marshal(c.body);
  }
}

TEST_F(Turns, ANewSessionIDFailsTheRunNamingBoth) {
  const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  // The request resumes sid while the agent reports the other id, which is the mismatch under
  // test.
  auto runner = start({replay(other)});
  auto resp = turn(*runner, sid, R"({"text":"hi"})");
  // The turn itself is accepted, because the agent's session id is known only after it has
  // started; the mismatch can therefore appear only in the run.
  ASSERT_EQ(resp.status, 200) << resp.body;
  const Json run = waitRun(*runner, e2e::BodyJson(resp)["runId"].as_string());
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["error"], "claude continued this conversation as a new session " + other + " instead of " + sid)
      << base::Marshal(run);
}

TEST_F(Turns, Refusals) {
  conversation("11111111-2222-3333-4444-555555555555", home.sub("elsewhere"));
  auto runner = start({replay(sid)});
  struct Case {
    std::string sid, body;
    int status;
    std::string code, message;
  };
  // Dropping the first character leaves an id of 35 characters instead of 36. An unknown
  // conversation and one recorded outside the workspace get the same 404, so the reply does not
  // tell that the second exists.
  const Case cases[] = {
      {sid.substr(1), R"({"text":"x"})", 400, "bad_request", "sid must be a session id"},
      {sid, "not json", 400, "bad_request", "invalid JSON body"},
      {sid, R"({"text":" \t\n"})", 400, "bad_request", "text is required"},
      {"99999999-2222-3333-4444-555555555555", R"({"text":"x"})", 404, "not_found", "session not found"},
      // A conversation whose folder lies outside the workspace.
      {"11111111-2222-3333-4444-555555555555", R"({"text":"x"})", 404, "not_found", "session not found"},
  };
  for (const auto& c : cases) {
    auto resp = turn(*runner, c.sid, c.body);
    EXPECT_EQ(resp.status, c.status) << c.sid << " " << c.body << ": " << resp.body;
    EXPECT_EQ(e2e::BodyJson(resp)["error"], c.code) << c.body;
    EXPECT_EQ(e2e::BodyJson(resp)["message"], c.message) << c.body;
  }
  // No refusal started the agent.
  EXPECT_TRUE(turnCalls().empty());
}

TEST_F(Turns, OneTurnAtATimeAndOpenConversationsRefuse) {
  // The first turn's agent stays a while, so its run is still running.
  auto runner = start({replay(sid), "FAKE_AGENT_SLEEP=120"});
  // Two turns at the same moment: one starts, the other is refused.
  net::ClientResponse a, b;
  {
    // Each thread writes its own response, and both join at the end of the block, so a and b are
    // complete before they are read.
    std::jthread ta([&] { a = turn(*runner, sid, R"({"text":"one"})"); });
    std::jthread tb([&] { b = turn(*runner, sid, R"({"text":"one too"})"); });
  }
  // Either request may win, so the sum is checked first: 200 + 409 = 609 in both orders. The lines
  // below then sort out which reply is which.
  ASSERT_EQ(a.status + b.status, 200 + 409) << a.body << " / " << b.body;
  const net::ClientResponse& first = a.status == 200 ? a : b;
  const net::ClientResponse& refused = a.status == 200 ? b : a;
  EXPECT_EQ(e2e::BodyJson(refused)["message"], "a turn is already running in this conversation");
  const std::string run_id = e2e::BodyJson(first)["runId"].as_string();
  EXPECT_TRUE(testutil::Eventually([&] { return base::Exists(lockFile()); }, 60s));
  auto lock = base::Unmarshal(base::ReadFile(lockFile()).value_or(""));
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["runId"], run_id);
  auto second = turn(*runner, sid, R"({"text":"two"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(e2e::BodyJson(second)["message"], "a turn is already running in this conversation");
  // Without the cancel the agent would sleep for up to 120 seconds. Dividing by 100 accepts every
  // 2xx status.
  ASSERT_EQ(e2e::Call(*runner, kToken, "POST", "/runs/" + run_id + "/cancel").status / 100, 2);
  (void)waitRun(*runner, run_id);
  // The runner's own lock has to be gone before the test writes one at the same path, or the two
  // would get mixed up.
  EXPECT_TRUE(testutil::Eventually([&] { return !base::Exists(lockFile()); }, 60s));

  // A live process that is not this runner holds a lock file.
  auto sleeper = proc::Start(Context::Background(), proc::Command{.argv = {"sleep", "300"}});
  ASSERT_TRUE(sleeper);
  // The sleeping process serves twice: as the holder of the lock here, and later as the recorded
  // Claude Code process.
  const int pid = sleeper->Pid();
  // Kept as text because the same stamp goes into the lock and must come back unchanged in the
  // refusal.
  const std::string at = base::FormatRFC3339(base::Time::Now().UTC());
  ASSERT_TRUE(base::MkdirAll(base::Dir(lockFile()), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      lockFile(), base::Marshal(Json{{"sid", sid}, {"runId", "run-x"}, {"pid", pid}, {"at", at}}), 0600));
  auto locked = turn(*runner, sid, R"({"text":"x"})");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(e2e::BodyJson(locked)["message"],
            "a turn is already running in this conversation by another runner process (pid " + std::to_string(pid) +
                " since " + at + ")");
  // With the lock removed, the next refusal can only come from the session record.
  ASSERT_TRUE(base::Remove(lockFile()));

  // A live Claude Code process recorded for the conversation, with its
  // real start time; the same record with another start time is a pid
  // that went to another program and does not count.
  const std::string sessions = base::Join(home.path(), ".claude", "sessions");
  ASSERT_TRUE(base::MkdirAll(sessions, 0755));
  const std::string started = psStartUTC(pid);
  ASSERT_FALSE(started.empty());
  // Each call replaces the same file, named after the pid, and only procStart changes, so a
  // different answer is due to the start time alone. An ASSERT that fails in here leaves the
  // lambda, not the test.
  auto record = [&](const std::string& start) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(sessions, std::to_string(pid) + ".json"),
                                      base::Marshal(Json{{"pid", pid},
                                                         {"sessionId", sid},
                                                         {"kind", "interactive"},
                                                         {"cwd", repo},
                                                         {"procStart", start}}),
                                      0644));
  };
  record(started);
  auto live = turn(*runner, sid, R"({"text":"x"})");
  EXPECT_EQ(live.status, 409) << live.body;
  // This code separates a conversation open elsewhere from one with a turn in progress, which is
  // also a 409.
  EXPECT_EQ(e2e::BodyJson(live)["error"], "session_live");
  EXPECT_EQ(e2e::BodyJson(live)["message"], "this conversation is open in a terminal: write there or close the tab");
  // A tab that would resume it beside that process is refused too.
  auto beside = e2e::Call(*runner, kToken, "POST", "/workspaces/proj/terms",
                          base::Marshal(Json{{"cmd", "claude"}, {"resume", sid}}));
  EXPECT_EQ(beside.status, 409) << beside.body;
  EXPECT_EQ(e2e::BodyJson(beside)["message"],
            "this conversation is open in a running claude outside Quorvel; continue it there or close it first");
  // The pid is still alive, but this stamp is not the sleeper's start time, so the record must no
  // longer block the turn.
  record("Mon Jan  1 00:00:00 2001");
  auto reused = turn(*runner, sid, R"({"text":"x"})");
  EXPECT_EQ(reused.status, 200) << reused.body;
  (void)e2e::Call(*runner, kToken, "POST", "/runs/" + e2e::BodyJson(reused)["runId"].as_string() + "/cancel");
  (void)waitRun(*runner, e2e::BodyJson(reused)["runId"].as_string());
  (void)sleeper->Signal(SIGKILL);
  (void)sleeper->Wait();
  // Cleared so that a refusal in the last part can be due to the terminal tab only.
  ASSERT_TRUE(base::Remove(base::Join(sessions, std::to_string(pid) + ".json")));

  // A terminal tab whose program names the conversation.
  auto tab = e2e::Call(*runner, kToken, "POST", "/workspaces/proj/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(tab.status, 201) << tab.body;
  const std::string tab_sid = e2e::BodyJson(tab)["sid"].as_string();
  // The "\r" acts as the Enter key. exec puts sh in the place of the tab's shell, and the argument
  // after the -c script becomes its $0: the script does not use it, but the id then stands in the
  // process's arguments.
  ASSERT_EQ(e2e::Call(*runner, kToken, "POST", "/workspaces/proj/terms/" + tab_sid + "/input",
                      base::Marshal(Json{{"input", "exec sh -c 'sleep 300' " + sid + "\r"}}))
                .status / 100,
            2);
  // The typed command takes effect some time after the input request returns, so the first
  // attempts may still be accepted and the check has to be repeated.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto resp = turn(*runner, sid, R"({"text":"x"})");
        // An accepted turn is cancelled and waited for, or its sleeping agent would keep the
        // conversation busy for the following attempts.
        if (resp.status == 200) {
          (void)e2e::Call(*runner, kToken, "POST", "/runs/" + e2e::BodyJson(resp)["runId"].as_string() + "/cancel");
          (void)waitRun(*runner, e2e::BodyJson(resp)["runId"].as_string());
        }
        // The status alone is not enough, since a turn still in progress also gives 409; the code
        // shows that the tab is the reason.
        return resp.status == 409 && e2e::BodyJson(resp)["error"] == "session_live";
      },
      60s));
  (void)e2e::Call(*runner, kToken, "DELETE", "/workspaces/proj/terms/" + tab_sid);
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

TEST_F(Turns, AStartHoldsItsPrivateLockOnlyWhileItsRunLasts) {
  // An id with no recorded conversation, so that it can be started anew, as often as the test
  // needs.
  const std::string fresh = "22222222-abcd-ef01-2345-6789abcdef01";
  auto runner = start({replay(fresh), "FAKE_AGENT_SLEEP=120"});
  const std::string lock = base::Join(home.path(), ".quorvel", "turns", fresh + ".lock");
  auto post = [&](std::string_view text) {
    return e2e::Call(*runner, kToken, "POST", "/workspaces/proj/sessions",
                     base::Marshal(Json{{"sid", fresh}, {"text", text}}), 120s);
  };
  auto write_lock = [&](const Json& body) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(lock), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(lock, base::Marshal(body), 0600));
  };
  const std::string at = base::FormatRFC3339(base::Time::Now().UTC());

  auto sleeper = proc::Start(Context::Background(), proc::Command{.argv = {"sleep", "300"}});
  ASSERT_TRUE(sleeper);
  const int pid = sleeper->Pid();
  auto dead = proc::Start(Context::Background(), proc::Command{.argv = {"true"}});
  ASSERT_TRUE(dead);
  // The pid is taken before Wait collects the ended process; after that the number no longer
  // stands for a running child.
  const int dead_pid = dead->Pid();
  (void)dead->Wait();
  // Three hours back lies beyond the two hours a lock counts for.
  const std::string old = base::FormatRFC3339(base::Time::Now().Add(-3h).UTC());
  // A lock of a process that is gone, one whose inside names another
  // conversation, one past its two hours and one that does not decode do
  // not count: each start runs (and is cancelled again).
  for (const std::string& stale : {base::Marshal(Json{{"sid", fresh}, {"pid", dead_pid}, {"at", at}}),
                                   base::Marshal(Json{{"sid", sid}, {"pid", pid}, {"at", at}}),
                                   base::Marshal(Json{{"sid", fresh}, {"pid", pid}, {"at", old}}),
                                   std::string("{not json")}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(lock), 0700));
    // Each text is wrong in one respect: the entries with the other conversation and the old time
    // carry the live pid, so a dead process cannot be why they are ignored. It is written raw
    // because the last one is not JSON, which write_lock could not express.
    ASSERT_TRUE(base::WriteFileAtomic(lock, stale, 0600));
    auto ran = post("begin");
    ASSERT_EQ(ran.status, 200) << stale << ": " << ran.body;
    const std::string id = e2e::BodyJson(ran)["runId"].as_string();
    auto cancelled = e2e::Call(*runner, kToken, "POST", "/runs/" + id + "/cancel");
    ASSERT_EQ(cancelled.status / 100, 2) << stale << ": " << cancelled.status << " " << cancelled.body
                                         << "; the run then: " << e2e::Call(*runner, kToken, "GET", "/runs/" + id).body;
    (void)waitRun(*runner, id);
    // The next round writes to the same path, so this run's lock must be gone first.
    EXPECT_TRUE(testutil::Eventually([&] { return !base::Exists(lock); }, 60s)) << stale;
  }

  // A live runner process's lock turns the start away with its pid and time.
  write_lock(Json{{"sid", fresh}, {"runId", "run-y"}, {"pid", pid}, {"at", at}});
  auto busy = post("begin");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(e2e::BodyJson(busy)["error"], "session_busy");
  EXPECT_EQ(e2e::BodyJson(busy)["message"],
            "a turn is already running in this conversation by another runner process (pid " + std::to_string(pid) +
                " since " + at + ")");
  // The same lock naming a process that is gone is deleted and the start
  // runs, holding a lock of its own: mode 0600, this runner's pid and run.
  write_lock(Json{{"sid", fresh}, {"runId", "run-y"}, {"pid", dead_pid}, {"at", at}});
  auto started = post("begin");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run_id = e2e::BodyJson(started)["runId"].as_string();
  EXPECT_EQ(e2e::BodyJson(started)["sessionId"], fresh);
  // Read at once, with no waiting: the lock must already carry the run's id when the start has
  // been answered.
  auto held = base::Unmarshal(base::ReadFile(lock).value_or(""));
  ASSERT_TRUE(held && held->is_object());
  EXPECT_EQ((*held)["sid"], fresh);
  EXPECT_EQ((*held)["runId"], run_id);
  // The lock names the runner process, not the agent it started.
  EXPECT_EQ((*held)["pid"], runner->child().Pid());
  auto info = base::Lstat(lock);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600);
  EXPECT_EQ(base::Lstat(base::Dir(lock))->mode & 0777, 0700);
  // A second start while the first runs is refused by this runner's claim.
  auto twice = post("again");
  EXPECT_EQ(twice.status, 409);
  // No pid or time here, unlike the refusal for a lock held by another process.
  EXPECT_EQ(e2e::BodyJson(twice)["message"], "a turn is already running in this conversation");
  // The lock goes when the run ends.
  ASSERT_EQ(e2e::Call(*runner, kToken, "POST", "/runs/" + run_id + "/cancel").status / 100, 2);
  (void)waitRun(*runner, run_id);
  EXPECT_TRUE(testutil::Eventually([&] { return !base::Exists(lock); }, 60s));
  (void)sleeper->Signal(SIGKILL);
  (void)sleeper->Wait();
}

}  // namespace
}  // namespace qvl
