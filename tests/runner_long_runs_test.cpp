// Durable runs through the built qvl-runner: runs submitted over HTTP, kept
// in their files across restarts, shell steps held at their consent gate
// until the person allows them on the screen (zenity under an X server of
// the test's own, answered with xdotool), poll steps that read only the
// variables QVL_RUNS_ENV allows, and the control plane (a loopback server)
// asking the person and being told when runs end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/proc/xserver_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testutil::Eventually;

// Both the runners started here and the requests sent to them use this one token, so a runner
// restarted on the same home accepts the same calls.
constexpr const char* kToken = "long-runs-e2e-token";

// A body that does not parse as JSON comes back as a JSON string holding the raw text, so a failed
// assertion can still print it. The HTTP status is handed out through `status` and not checked
// here. The 120 s timeout matters for approve, whose request stays open while the dialog is being
// answered.
Json call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "",
          int* status = nullptr) {
  auto resp = e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body), 120s);
  if (status != nullptr) *status = resp.status;
  return base::Unmarshal(resp.body).value_or(Json(resp.body));
}

Json runOf(const e2e::RunnerProcess& r, const std::string& id) { return call(r, "GET", "/companion/runs/" + id); }

// Waits until the run's status is `want`; the run as last read.
Json waitStatus(const e2e::RunnerProcess& r, const std::string& id, std::string_view want,
                std::chrono::milliseconds limit = 60s) {
  return e2e::WaitRunStatus(r, kToken, id, want, limit, 120s);
}

// While the person's stop is on a durable run stays where it stands; once
// they resume it goes on to its end.
TEST(LongRuns, TheStopHoldsARunUntilThePersonResumes) {
  // Declared before the runner, so it is destroyed after the process that works in it. The other
  // tests keep the same order.
  testutil::TempDir home("long-runs-stop-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = kToken});
  ASSERT_TRUE(runner.WaitHealthy());
  int status = 0;
  // Made just before the stop: the stop refuses new runs.
  Json made = call(runner, "POST", "/companion/runs",
                   R"({"kind":"nap","title":"Nap","steps":[{"id":"a","use":"sleep","args":{"seconds":1}},)"
                   R"({"id":"b","use":"sleep","args":{"seconds":1}}]})",
                   &status);
  ASSERT_EQ(status, 201) << base::Marshal(made);
  const std::string id = made["id"].as_string();
  // The stop has to arrive while the two naps, about 2 s together, are still under way. A run that
  // had already ended would leave nothing to hold.
  Json stop = call(runner, "POST", "/stop", R"({"by":"hotkey"})", &status);
  ASSERT_EQ(status, 200) << base::Marshal(stop);
  // Two one-second naps would be over by now.
  std::this_thread::sleep_for(3s);
  // A held run keeps the status "active"; the stop gives it no status of its own. The first step
  // may or may not have ended when the stop came, so the second one is what shows that the run did
  // not go on.
  Json held = runOf(runner, id);
  EXPECT_EQ(held["status"], "active") << base::Marshal(held);
  EXPECT_NE(held["steps"][1]["status"], "ok") << base::Marshal(held);
  ASSERT_EQ(call(runner, "POST", "/stop/choose", R"({"choice":"resume"})", &status)["stopped"], false);
  Json done = waitStatus(runner, id, "ok", 30s);
  EXPECT_EQ(done["headline"], "Nap: done");
}

TEST(LongRuns, ASleepRunEndsOkWithItsFileHistoryAndJournalAndIsListedUnchangedAfterARestart) {
  testutil::TempDir home("long-runs-e2e-");
  // The id and the list outlive the inner block. The block's end destroys the first runner, so the
  // files are read, and the second runner started, once the first is gone.
  std::string id;
  Json listed;
  {
    e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = kToken});
    ASSERT_TRUE(runner.WaitHealthy());
    int status = 0;
    // Each check of a request, as the runner answers it.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"title":"  ","steps":[]})", "title is required: invalid run spec"},
        {R"({"title":"T","steps":[]})", "a run needs at least one step: invalid run spec"},
        {R"({"title":"T","steps":[{"id":"a","use":"sleep"},{"id":" ","use":"sleep"}]})",
         "step 2: id is required: invalid run spec"},
        {R"({"title":"T","steps":[{"id":"a","use":"sleep"},{"id":" a ","use":"sleep"}]})",
         "step \"a\": id repeats: invalid run spec"},
        {R"({"title":"T","steps":[{"id":"a","use":"fax"}]})", "step \"a\": unknown use \"fax\": invalid run spec"},
        {R"({"title":"T","steps":[{"id":"a","use":"sleep","gate":"Consent"}]})",
         "step \"a\": unknown gate \"Consent\": invalid run spec"},
        {R"({"title":"T","steps":[{"id":"a","use":"sleep","retry":{"max":-1}}]})",
         "step \"a\": negative retry or estimate: invalid run spec"},
        {R"({"title":"T","steps":[{"id":"../a","use":"sleep"}]})",
         "step \"../a\": id must be a plain folder name: invalid run spec"},
    };
    // Some bodies pin down more than their message says. The first has both a blank title and no
    // steps, and the title is reported. A blank id is named by its position, "step 2", and " a "
    // counts as a repeat of "a", so ids are compared trimmed. Gate names are case-sensitive. The
    // comparison takes in the whole answer, so an extra field would fail it too.
    for (const auto& [body, message] : refusals) {
      Json refused = call(runner, "POST", "/companion/runs", body, &status);
      EXPECT_EQ(status, 400) << body;
      EXPECT_EQ(refused, (Json{{"error", "invalid"}, {"message", message}}));
    }
    // A body that is not JSON gets its own error code, apart from the "invalid" of a readable spec
    // that breaks a rule.
    Json not_json = call(runner, "POST", "/companion/runs", "{", &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(not_json["error"], "bad_json");

    // A long sleep: the handler's own estimate makes the forecast known.
    Json long_nap = call(runner, "POST", "/companion/runs",
                         R"({"kind":"nap","title":"Long","steps":[{"id":"z","use":"sleep","args":{"seconds":3500}},)"
                         R"({"id":"after","use":"sleep","args":{"seconds":1},"estimateSec":120}]})");
    const std::string long_id = long_nap["id"].as_string();
    Json waiting;
    ASSERT_TRUE(Eventually([&] {
      waiting = runOf(runner, long_id);
      return waiting["steps"][0]["status"] == "waiting";
    })) << base::Marshal(waiting);
    EXPECT_EQ(waiting["forecast"]["known"], true) << base::Marshal(waiting);
    // The total equals the second step's estimateSec of 120; the 3500 s of the sleep under way are
    // not in it. The headline does reflect them: 3500 + 120 = 3620 s, about 1 h.
    EXPECT_EQ(waiting["forecast"]["totalSec"], 120);
    EXPECT_EQ(waiting["headline"], "Long: step 1 of 2 «z», about 1 h left");
    // The finish time depends on the clock, so its type is checked and not its value.
    EXPECT_TRUE(waiting["forecast"]["finish"].is_string());
    // The reason is sent with spaces around it and comes back trimmed. Cancelling also settles
    // this run, so it can no longer change between the two listings compared below.
    Json cancelled = call(runner, "POST", "/companion/runs/" + long_id + "/cancel", R"({"why":" later "})", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(cancelled["headline"], "Long: cancelled");
    EXPECT_EQ(cancelled["reason"], "later");

    Json made = call(runner, "POST", "/companion/runs",
                     R"({"kind":"nap","title":"Nap","steps":[{"id":"doze","use":"sleep","args":{"seconds":1}}]})",
                     &status);
    ASSERT_EQ(status, 201) << base::Marshal(made);
    id = made["id"].as_string();
    Json done = waitStatus(runner, id, "ok");
    EXPECT_EQ(done["headline"], "Nap: done");
    EXPECT_EQ(done["forecast"]["known"], true);
    // Listed once both runs have ended. Taken any earlier, the list could differ from the one
    // after the restart for reasons that have nothing to do with the restart.
    listed = call(runner, "GET", "/companion/runs");
  }
  const std::string dir = home.path() + "/.quorvel/runs";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = base::ReadFile(dir + "/" + id + ".json");
  ASSERT_TRUE(file);
  // This fixes the layout as well as the content: two-space indentation, with id first and kind
  // second. Reordering the fields breaks it.
  EXPECT_TRUE(file->starts_with("{\n  \"id\": \"" + id + "\",\n  \"kind\": \"nap\",")) << *file;
  auto history = base::ReadFile(dir + "/history.jsonl");
  ASSERT_TRUE(history) << "a step that ended well leaves its duration";
  // The file has to begin with "doze". The step "z" was cancelled earlier, so a line written for
  // it would have come first.
  EXPECT_TRUE(history->starts_with("{\"kind\":\"nap\",\"step\":\"doze\",\"sec\":")) << *history;
  auto journal = base::ReadFile(home.path() + "/.quorvel/journal.jsonl");
  ASSERT_TRUE(journal);
  EXPECT_NE(journal->find("\"id\":\"run:" + id + "\""), std::string::npos);
  EXPECT_NE(journal->find("\"source\":\"runs\",\"kind\":\"run\""), std::string::npos) << *journal;
  EXPECT_NE(journal->find("\"title\":\"Nap: done\""), std::string::npos);

  e2e::RunnerProcess again(e2e::RunnerOptions{.home = home.path(), .token = kToken});
  ASSERT_TRUE(again.WaitHealthy());
  Json relisted = call(again, "GET", "/companion/runs");
  // The cancelled run and the finished one. None of the refused specs above left a run behind.
  ASSERT_EQ(relisted["runs"].as_array().size(), 2u);
  // The run itself is as it was; only the forecast's clock moved.
  Json before = listed["runs"][0];
  Json after = relisted["runs"][0];
  EXPECT_EQ(after["id"], id) << "newest first";
  (void)before.erase("forecast");
  (void)after.erase("forecast");
  EXPECT_EQ(base::Marshal(after), base::Marshal(before));
}

using proc::testing::XServer;

// Presses `keys` in the dialog titled "Quorvel long run" once it shows.
bool answerDialog(const std::string& display, std::vector<std::string> keys) {
  return proc::testing::PressIn(display, "Quorvel long run", keys);
}

TEST(LongRuns, AShellStepWaitsForTheScreenAndItsCommandOutlivesARestart) {
  if (!proc::LookPath("zenity") || !proc::LookPath("xdotool")) {
    GTEST_SKIP() << "zenity or xdotool is not installed (bash scripts/setup.sh)";
  }
  XServer x;
  if (!x.Up()) GTEST_SKIP() << "Xvfb is not installed (bash scripts/setup.sh)";
  testutil::TempDir home("long-runs-shell-");
  const std::string work = home.path() + "/work";
  ASSERT_TRUE(base::MkdirAll(work, 0700));
  const std::vector<std::string> env = {"DISPLAY=" + x.Display()};
  // The command is steered through two files. It creates `started` to show that it runs, then
  // looks for `go` every 0.1 s, at most 900 times, so it ends by itself after about 90 s even if
  // the test fails early. Marshal turns the command and the directory into quoted JSON strings,
  // which keeps the quotes inside the command intact.
  const std::string spec = R"({"title":"Build","steps":[{"id":"make","title":"Make","use":"shell","args":{"cmd":)" +
                           base::Marshal(Json("echo started > started; for i in $(seq 900); do [ -e go ] && break; sleep 0.1; done; "
                                              "echo \"token=[$TERMINAL_TOKEN]\"; echo finished")) +
                           R"(,"dir":)" + base::Marshal(Json(work)) + R"(,"every":0.2}}]})";
  std::string id;
  {
    e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = kToken, .env = env});
    ASSERT_TRUE(runner.WaitHealthy());
    Json made = call(runner, "POST", "/companion/runs", spec);
    id = made["id"].as_string();
    // The spec names no gate; a shell step gets "consent" by itself.
    EXPECT_EQ(made["steps"][0]["gate"], "consent");
    Json gated = waitStatus(runner, id, "gated");
    EXPECT_EQ(gated["headline"], "Build: step 1 of 1 «Make» waits for you (consent)");
    EXPECT_EQ(gated["steps"][0]["note"], "waiting for a person: consent");
    EXPECT_FALSE(base::Exists(work + "/started")) << "a gated command does not run";

    // Deny on the screen: the step stays gated.
    std::optional<Json> denied;
    int denied_status = 0;
    {
      // The approve request does not return until the dialog is answered, so it runs on a second
      // thread while this one presses the keys. The jthread joins at the end of the block, which
      // makes `denied` and `denied_status` complete before they are read below.
      std::jthread approving([&] { denied = call(runner, "POST", "/companion/runs/" + id + "/approve", "", &denied_status); });
      EXPECT_TRUE(answerDialog(x.Display(), {"Return"}));
    }
    EXPECT_EQ(denied_status, 403);
    EXPECT_EQ((*denied)["error"], "denied_on_screen");
    // A denial does not end the run, which is why the same step can be approved next.
    EXPECT_EQ(runOf(runner, id)["status"], "gated");
    EXPECT_FALSE(base::Exists(work + "/started"));

    int status = 0;
    std::optional<Json> approved;
    {
      std::jthread approving([&] { approved = call(runner, "POST", "/companion/runs/" + id + "/approve", "", &status); });
      // Return alone denied the step above; Tab first moves the focus to the button that allows
      // it.
      EXPECT_TRUE(answerDialog(x.Display(), {"Tab", "Return"}));
    }
    ASSERT_EQ(status, 200) << base::Marshal(*approved);
    EXPECT_EQ((*approved)["steps"][0]["approved"], true);
    // The command must be seen running before the block ends and takes the runner down. Otherwise
    // the restart would not show that a running command survives it.
    ASSERT_TRUE(Eventually([&] { return base::Exists(work + "/started"); }, 60s));
  }
  // The runner is gone; the command is not.
  ASSERT_TRUE(base::WriteFileAtomic(work + "/go", "", 0600));
  // `go` was written before this runner starts, so the command may end while no runner is up. Its
  // output must still be found afterwards.
  e2e::RunnerProcess again(e2e::RunnerOptions{.home = home.path(), .token = kToken, .env = env});
  ASSERT_TRUE(again.WaitHealthy());
  Json done = waitStatus(again, id, "ok");
  EXPECT_EQ(done["steps"][0]["out"]["tail"], "token=[]\nfinished") << "the runner's token never reaches a step";
  // Still the first attempt: the new runner took up the command already begun and did not start it
  // again.
  EXPECT_EQ(done["steps"][0]["attempt"], 1);
}

// The control plane's ask and notification desks, and a JSON address to
// poll, on one loopback server.
struct ControlPlane {
  // Guards the maps and `polled`, which the server's handlers write while the test reads them.
  std::mutex mu;
  std::map<std::string, int> asks;    // by run title
  std::map<std::string, int> checks;  // by ticket
  std::map<std::string, int> told;    // by notification title
  std::vector<net::Header> polled;
  // Declared last, so it is destroyed first, while the mutex and the maps its handlers use still
  // exist.
  e2e::LoopbackHost host;

  ControlPlane() {
    (void)host.mux().Handle("POST /api/ask", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = base::Unmarshal(r.ReadBody(1 << 20).value_or(""));
      const std::string subject = body && (*body)["subject"].is_string() ? (*body)["subject"].as_string() : "";
      // The title is what stands before the first colon, so "Allowed: x" gives "Allowed"; without
      // a colon the whole subject is taken. The ticket is built from it, "q-Allowed", which lets
      // the next handler decide by the ticket alone.
      const std::string title = subject.substr(0, subject.find(':'));
      std::lock_guard l(mu);
      asks[title]++;
      (void)w.Write(base::Marshal(Json{{"id", "q-" + title}}));
    });
    (void)host.mux().Handle("GET /api/ask/{id}", [this](net::ResponseWriter& w, net::Request& r) {
      const std::string ticket = r.PathValue("id");
      std::lock_guard l(mu);
      checks[ticket]++;
      // The ask counts as answered at the first check, and every ticket but this one is approved.
      // The spaces around the answer are there to be trimmed from the run's reason.
      const bool decline = ticket == "q-Declined";
      (void)w.Write(base::Marshal(
          Json{{"ask", Json{{"status", "answered"}, {"approved", !decline}, {"answer", decline ? " no thanks " : ""}}}}));
    });
    (void)host.mux().Handle("POST /api/notifications", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = base::Unmarshal(r.ReadBody(1 << 20).value_or(""));
      std::lock_guard l(mu);
      // Counted before the refusal is sent, so a repeated notice would show as 2. A body that does
      // not parse is counted under an empty title.
      told[body ? (*body)["title"].as_string() : ""]++;
      w.WriteHeader(404);  // refused for good: never sent again
      (void)w.Write("no such person");
    });
    (void)host.mux().Handle("GET /state", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard l(mu);
      polled.push_back(r.Header());
      (void)w.Write(R"({"build":{"state":"done"}})");
    });
    host.Start();
  }
  // Takes the mutex itself, so it must not be called by a thread that already holds it. Asking for
  // a title not yet told also adds it to the map with 0, which counts towards the map's size.
  int Told(const std::string& title) {
    std::lock_guard l(mu);
    return told[title];
  }
};

TEST(LongRuns, TheControlPlaneAsksOnceAndHearsOfEachEndOnce) {
  ControlPlane cp;
  testutil::TempDir home("long-runs-cloud-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = kToken,
      .env = {"QUORVEL_CONTROL_URL=" + cp.host.url(), "QUORVEL_M2M_TOKEN=m2m-e2e", "QUORVEL_NODE_NAME=e2e-mac",
              "QVL_RUNS_ENV=RUNS_E2E_KEY", "RUNS_E2E_KEY=k-42"}});
  ASSERT_TRUE(runner.WaitHealthy());
  // Submits a run with one poll step and returns its id. `field` is a dotted path into the JSON
  // answer, and /state meets the condition at the first request. The runs made with it differ in
  // title and authorization header.
  auto poll = [&](const std::string& title, const std::string& auth) {
    Json spec{{"title", title},
              {"steps", Json::array({Json{{"id", "wait"},
                                          {"use", "poll"},
                                          {"args", Json{{"url", cp.host.url() + "/state"},
                                                        {"field", "build.state"},
                                                        {"equals", "done"},
                                                        {"headers", Json{{"authorization", auth}}}}}}})}};
    Json made = call(runner, "POST", "/companion/runs", base::Marshal(spec));
    return made["id"].as_string();
  };
  const std::string allowed = poll("Allowed", "Bearer $RUNS_E2E_KEY");
  // TERMINAL_TOKEN is not listed in QVL_RUNS_ENV. This run is asked about and approved like the
  // first, and fails afterwards over its header.
  const std::string refused = poll("Refused", "Bearer $TERMINAL_TOKEN");
  const std::string declined = poll("Declined", "Bearer $RUNS_E2E_KEY");
  // Asked at the first look, checked 20 s later.
  Json asked = waitStatus(runner, allowed, "gated", 30s);
  ASSERT_TRUE(Eventually([&] { return runOf(runner, allowed)["steps"][0]["note"] == "asked you in QOR (consent)"; }, 30s));

  Json ok = waitStatus(runner, allowed, "ok", 90s);
  // The value is stored under the dotted path as one flat key, not as nested objects.
  EXPECT_EQ(ok["steps"][0]["out"], (Json{{"build.state", "done"}}));
  Json bad = waitStatus(runner, refused, "failed", 90s);
  EXPECT_EQ(bad["steps"][0]["reason"],
            "a header names $TERMINAL_TOKEN, which a run may not read: list it in QVL_RUNS_ENV on this machine (the "
            "runner's own credentials never)");
  Json no = waitStatus(runner, declined, "failed", 90s);
  // The run's reason puts the step's name before the step's own reason, which stands without it in
  // the check above.
  EXPECT_EQ(no["reason"], "step \"wait\": declined in QOR: no thanks");
  {
    // The block releases the mutex before Told takes it again below.
    std::lock_guard l(cp.mu);
    ASSERT_EQ(cp.polled.size(), 1u) << "only the allowed run asked the address";
    // The variable's name in the header was replaced by its value from the runner's environment.
    EXPECT_EQ(cp.polled[0].Get("Authorization"), "Bearer k-42");
    EXPECT_EQ(cp.asks, (std::map<std::string, int>{{"Allowed", 1}, {"Declined", 1}, {"Refused", 1}}));
    EXPECT_EQ(cp.checks["q-Allowed"], 1);
  }
  ASSERT_TRUE(Eventually([&] { return cp.Told("Allowed: done") == 1; }, 30s));
  // A later run's end is told too, after the loop went round several more
  // times: the refused notices were not sent again.
  Json nap = call(runner, "POST", "/companion/runs",
                  R"({"title":"Nap","steps":[{"id":"z","use":"sleep","args":{"seconds":0.2}}]})");
  waitStatus(runner, nap["id"].as_string(), "ok");
  ASSERT_TRUE(Eventually([&] { return cp.Told("Nap: done") == 1; }, 30s));
  // Held to the end of the test, so the map is read directly here; calling Told would lock the
  // same mutex twice.
  std::lock_guard l(cp.mu);
  EXPECT_EQ(cp.told["Allowed: done"], 1);
  EXPECT_EQ(cp.told["Declined: failed, step \"wait\": declined in QOR: no thanks"], 1);
  // Allowed, Refused, Declined and Nap. The two titles looked up through Told were really sent, so
  // those lookups add no extra entry.
  EXPECT_EQ(cp.told.size(), 4u) << "ok and failed runs, each once";
}

}  // namespace
}  // namespace qvl
