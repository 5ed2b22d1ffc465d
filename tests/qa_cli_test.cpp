// `qvl qa` through the built qvl, against the built runner whose pool
// drives Debian's Chromium and a loopback web app served by the test.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/image/image.hpp"
#include "platform/image/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The runner is started with this token and each command gets it as TERMINAL_TOKEN, so both sides
// agree until a test swaps one of them.
constexpr std::string_view kToken = "qa-test-token";

// The user's app: late text, an error page, a sign-in route for the test
// person "buyer" whose link names another host.
struct App {
  LoopbackHost host;
  App() {
    const auto page = [](int status, std::string body) { return HtmlPage(std::move(body), status); };
    EXPECT_TRUE(host.mux().Handle("/", page(200, "<html><body><h1>Shop home</h1></body></html>")));
    // The page first says "loading" and changes to "Ready now" after 1.5 s. A check that looked
    // once at load would fail both ways: the awaited text is not there yet, and the text that must
    // be gone still is.
    EXPECT_TRUE(host.mux().Handle(
        "/late", page(200, "<html><body><p id=m>loading</p><script>setTimeout(function(){"
                           "document.getElementById('m').textContent='Ready now'},1500)</script></body></html>")));
    // The body lacks "Order placed", so the scenario that looks for those words fails on the check
    // and not on the move to the page.
    EXPECT_TRUE(host.mux().Handle("/broken", page(500, "<html><body>Something broke</body></html>")));
    // The name on the page comes from the query, so "Signed in as buyer" shows only if the command
    // kept `?who=buyer` when it opened the sign-in link.
    EXPECT_TRUE(host.mux().Handle("/welcome", [](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write("<html><body>Signed in as " + r.Query("who") + "</body></html>");
    }));
    // The token must be the one the test sets in QA_USER_BUYER_TOKEN. Any other gets 401 and an
    // empty object, which carries no link. The link's host is under `.invalid`, a name that never
    // resolves, so the sign-in works only when the path and query are opened on the app's own
    // address.
    EXPECT_TRUE(host.mux().Handle("POST /api/auth/machine/signin", [](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      if (r.Header().Get("Authorization") != "Bearer tok-buyer") {
        w.WriteHeader(401);
        (void)w.Write("{}");
        return;
      }
      w.WriteHeader(200);
      (void)w.Write(R"({"url":"http://elsewhere.invalid:1/welcome?who=buyer"})");
    }));
    host.Start();
  }
};

// One project folder with a home of its own, and the environment its commands run in. Two objects
// share no files, so a test that needs another runner address makes a second one.
struct Qvl {
  testutil::TempDir home;
  testutil::TempDir work;
  std::vector<std::string> env;
  explicit Qvl(std::string runner_url) {
    env = BaseEnv(home.path());
    // A check that is to fail fails after 4 s, not the usual 8; the late
    // page's text comes 1.5 s after it loads, well inside that.
    env.push_back("QVL_QA_CHECK_WAIT=4s");
    // The slash at the end is deliberate: the error expected from a silent runner names the
    // address without it, so the command has to cope with both forms.
    env.push_back("QUORVEL_RUNNER_URL=" + runner_url + "/");
    env.push_back("TERMINAL_TOKEN=" + std::string(kToken));
  }
  // Waits until the command ends, so calls made through here run one after another. A test that
  // needs several commands at the same time has to start them itself.
  proc::Output Run(std::vector<std::string> words) {
    proc::Command cmd;
    cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "qa"};
    cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
    cmd.dir = work.path();
    cmd.env = env;
    cmd.timeout = 10min;
    return e2e::RunOrFail(cmd);
  }
  // The path is relative to the project folder and missing parent folders are made first. A failed
  // ASSERT here leaves only this helper: the test goes on, with the failure recorded.
  void Put(const std::string& rel, std::string_view body) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(work.path(), rel))));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(work.path(), rel), body));
  }
  // A file that is missing or unreadable reads as "", the same as an empty one. Callers that need
  // the file to be there must check that the text is not empty or that it parses.
  std::string Read(const std::string& rel) {
    auto d = base::ReadFile(base::Join(work.path(), rel));
    return d ? *d : "";
  }
  // A qa command that is refused: its words, its exit code and what it
  // says on its standard error.
  struct Refusal {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Runs each refused command and checks its exit code and its error: the
  // whole of it, or only how it begins when `err_begins` is set.
  void ExpectRefused(const std::vector<Refusal>& cases, bool err_begins = false) {
    for (const auto& c : cases) {
      auto r = Run(c.words);
      EXPECT_EQ(r.exit_code, c.code) << base::Join(c.words, " ");
      if (err_begins) {
        EXPECT_TRUE(base::HasPrefix(r.err, c.err)) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err) << base::Join(c.words, " ");
      }
    }
  }
};

// A runner with a browser folder of its own in a temporary HOME.
struct BrowserRunner {
  // Declared before the runner because members are destroyed in reverse order: the process goes
  // first, then the folder it works in.
  testutil::TempDir home;
  std::unique_ptr<RunnerProcess> runner;
  BrowserRunner() {
    runner = std::make_unique<RunnerProcess>(
        RunnerOptions{.home = home.path(),
                      .token = std::string(kToken),
                      .env = {"PLAYWRIGHT_BROWSERS_PATH=" + home.path() + "/browsers"}});
    // An ASSERT returns from its function, which a constructor does not allow, so a runner that
    // fails to come up is only recorded here. Tests that cannot go on without it ask again with
    // ASSERT.
    EXPECT_TRUE(runner->WaitHealthy());
  }
  // Installs the runner's browser.
  void Install() {
    ASSERT_TRUE(runner->WaitHealthy());
    auto inst = Call(*runner, kToken, "POST", "/browser/install", R"({"confirm":true})", 120s);
    ASSERT_EQ(inst.status, 200) << inst.body;
  }
};

// The app and a runner with its browser installed; skipped where Chromium
// is missing.
class QACommandInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before `br` is filled, so a skipped test starts no runner process. A skip in
    // SetUp also keeps the test body from running.
    if (!proc::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    // The ASSERTs inside Install() end only Install(). This wrapper turns their failure into the
    // end of SetUp, so no test body runs without a browser.
    ASSERT_NO_FATAL_FAILURE(br.emplace().Install());
  }
  // Valid only once SetUp has filled `br`; before that there is nothing to dereference.
  RunnerProcess& runner() { return *br->runner; }
  App app;
  std::optional<BrowserRunner> br;
};

// None of these commands needs a runner, so the address is a port nobody was listening on. The
// exit codes follow one rule: 2 for words the command does not accept, 1 for a well-formed call
// that cannot be carried out.
TEST(QACommand, HelpWordsFlagsInitAndList) {
  Qvl q("http://127.0.0.1:" + std::to_string(FreePort()));
  auto help = q.Run({});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(base::HasPrefix(help.out, "qvl qa — test YOUR product inside Quorvel\n\n"));
  EXPECT_TRUE(base::HasSuffix(help.out, "  qvl qa list\n        envs and scenarios of this project\n"));
  EXPECT_EQ(q.Run({"--help"}).out, help.out);
  // The same help text goes to standard error here, after the error line, while asking for help
  // puts it on standard output with exit code 0.
  auto bad = q.Run({"frobnicate"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "qa: unknown command \"frobnicate\"\n\n" + help.out);
  q.ExpectRefused({
      {{"init"}, 2, "qa init: --url is required: the address where your app runs, e.g. http://localhost:3000\n"},
      {{"init", "oops"}, 2, "qa init: unexpected argument \"oops\"\n"},
      {{"run", "--env"}, 2, "qa run: --env needs a value\n"},
      {{"run", "word"}, 2, "qa run: unexpected argument \"word\"\n"},
      {{"list"}, 1,
       "qa: this project has no .quorvel/qa.yaml yet: run `qvl qa init --url <address of your app>`\n"},
  });
  auto init = q.Run({"init", "--url", "http://localhost:3000", "--start", "npm run dev", "--prod", "https://shop.example"});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "wrote .quorvel/qa.yaml\nnext: record a scenario in the QA panel, or write one into "
                      ".quorvel/qa/scenarios\n");
  const std::string yaml = q.Read(".quorvel/qa.yaml");
  EXPECT_TRUE(base::HasPrefix(yaml, "# Quorvel QA: where this project runs. Scenarios live in .quorvel/qa/scenarios.\n"));
  // A second init without --force must leave the file as it was, which is why the text read before
  // is compared with the text read after.
  auto again = q.Run({"init", "--url", "http://other"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "qa init: .quorvel/qa.yaml already exists (use --force to replace it)\n");
  EXPECT_EQ(q.Read(".quorvel/qa.yaml"), yaml);
  // This replaces the file with one that has no start command. The env lines in the list below
  // come from this second version.
  EXPECT_EQ(q.Run({"init", "--force", "--url", "http://localhost:3000", "--prod", "https://shop.example"}).exit_code, 0);

  // The three files cover the cases of the list. The first names no envs and is shown as [local];
  // of its two steps only `see` counts as a check, hence "2 steps, 1 checks". The second names two
  // envs and has no steps. The third is not valid JSON.
  q.Put(".quorvel/qa/scenarios/a.json", R"({"version":2,"title":"Cart opens","steps":[{"goto":"/cart"},{"see":"Cart"}]})");
  q.Put(".quorvel/qa/scenarios/b.json", R"({"title":"Prod check","envs":["prod","beta"],"steps":[]})");
  q.Put(".quorvel/qa/scenarios/c.json", "{nope");
  // The extra word is accepted here, unlike in `init` and `run`. The broken third file gets a line
  // on standard error, is left out of the count of 2, and does not change the exit code.
  auto list = q.Run({"list", "ignored"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out,
            "local  http://localhost:3000\n"
            "prod   https://shop.example  (read-only)\n"
            "\n2 scenarios\n"
            "  Cart opens  [local] 2 steps, 1 checks — .quorvel/qa/scenarios/a.json\n"
            "  Prod check  [prod,beta] 0 steps, 0 checks — .quorvel/qa/scenarios/b.json\n");
  EXPECT_TRUE(base::HasPrefix(list.err, "qa: .quorvel/qa/scenarios/c.json: ")) << list.err;
  auto staging = q.Run({"run", "--env", "staging"});
  EXPECT_EQ(staging.exit_code, 1);
  EXPECT_EQ(staging.err, "qa: no env \"staging\" in .quorvel/qa.yaml (have: local, prod)\n");
  auto shot = q.Run({"shot"});
  EXPECT_EQ(shot.exit_code, 1) << "no frame is a failed call, not a wrong one";
  EXPECT_EQ(shot.err, "qa shot: give session_id (a frame of your browser session) or file (an image you captured)\n");
}

// Only the size varies between shots; the other two arguments are the same for each picture.
std::string ShotPNG(int w, int h) { return image::testing::RampPNG(w, h, 5, 40); }

TEST(QACommand, ShotMovesFilesAndShellsAtOnceShareOneProof) {
  mcplocal::testing::FakeRunner runner;
  runner.Answer("POST /qa/announce", 200, R"({"events":[]})");
  Qvl q(runner.Base());
  q.ExpectRefused({
      {{"shot", "--label", "x", "--file"}, 2, "qa shot: --file needs a value\n"},
      {{"shot", "--file=a.png"}, 2, "qa shot: unexpected argument \"--file=a.png\"\n\nqvl qa shot (--session <id>"},
      {{"shot", "a.png"}, 2, "qa shot: unexpected argument \"a.png\"\n\n"},
      {{"shot", "--file", "a.png", "--session", "s-1"}, 1,
       "qa shot: give session_id OR file, not both: one call is one frame\n"},
  }, /*err_begins=*/true);

  // A relative file is found from the shell's folder and moved.
  q.Put("cap/home.png", ShotPNG(40, 30));
  // This first shot creates the manual proof. Its title gives the end of the folder's name, "Home
  // works" becoming "-home-works", and the later shots give no title and join the same folder.
  auto first = q.Run({"shot", "--file", "cap/home.png", "--label", "home page", "--title", "Home works"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_FALSE(base::Exists(base::Join(q.work.path(), "cap/home.png")));
  EXPECT_TRUE(base::HasPrefix(first.out, "[qa] passed · shots · 1/1 steps passed · step 1 \"home page\" → " +
                                             q.work.path() + "/.quorvel/qa/proofs/"))
      << first.out;
  EXPECT_TRUE(base::HasSuffix(first.out, "-home-works/index.html\n")) << first.out;

  // Several shells add frames to that proof at once: every frame is a step
  // of its own.
  constexpr int kShells = 6;
  // The children are all started before any is waited for, so that their writes to the same record
  // can overlap. Going through Run() would put them in a queue and test nothing about sharing.
  std::vector<proc::Child> shells;
  for (int i = 0; i < kShells; ++i) {
    const std::string rel = "cap/f" + std::to_string(i) + ".png";
    // Each shell gets a file of its own, written before it starts, because a shot moves its file
    // away. The widths run from 20 to 25, so no two pictures are the same size.
    q.Put(rel, ShotPNG(20 + i, 20));
    proc::Command cmd;
    cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "qa", "shot", "--file", rel, "--label", "f" + std::to_string(i),
                "--json"};
    cmd.dir = q.work.path();
    cmd.env = q.env;
    auto child = proc::Start(Context::Background(), cmd, proc::StartOptions{});
    ASSERT_TRUE(child) << child.error().Message();
    shells.push_back(std::move(*child));
  }
  // The record is complete only when every shell has ended, so all of them are waited for before
  // it is read.
  for (proc::Child& c : shells) {
    auto status = c.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 0);
  }
  auto proofs = base::ReadDir(base::Join(q.work.path(), ".quorvel/qa/proofs"));
  ASSERT_TRUE(proofs);
  ASSERT_EQ(proofs->size(), 1u) << "latest keeps adding to the one manual proof";
  auto record = base::Unmarshal(q.Read(".quorvel/qa/proofs/" + (*proofs)[0].name + "/proof.json"));
  ASSERT_TRUE(record);
  const Json& steps = (*record)["steps"];
  ASSERT_EQ(steps.size(), size_t{1 + kShells});
  // A set drops duplicates: if two shells had taken the same number it would hold fewer than 7
  // entries. With numbering from 1, a greatest number of 7 also shows that none was left out.
  std::set<int64_t> numbers;
  for (const Json& s : steps.as_array()) {
    numbers.insert(s["n"].as_int());
    // The record holds the picture's path relative to the proof folder. Text that is not empty
    // shows that the file really was put there.
    EXPECT_FALSE(q.Read(".quorvel/qa/proofs/" + (*proofs)[0].name + "/" + s["shot"].as_string()).empty());
  }
  EXPECT_EQ(numbers.size(), size_t{1 + kShells});
  EXPECT_EQ(*numbers.rbegin(), int64_t{1 + kShells});
  // One announcement for the first shot and six for the shells make 7. The four refused commands
  // at the top must have sent nothing, or the count would be higher.
  EXPECT_EQ(runner.Requests().size(), size_t{1 + kShells}) << "each frame was announced";

  // Even with --json a failure is told in plain words on standard error and standard output stays
  // empty, so a program reading the JSON never meets half an answer.
  auto json = q.Run({"shot", "--file", "missing.png", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(base::HasPrefix(json.err, "qa shot: no image at " + q.work.path() + "/missing.png: ")) << json.err;
  EXPECT_EQ(json.out, "");
}

TEST(QACommand, AppStartedFromStartIsStoppedEvenWhenItIgnoresTerm) {
  if (!proc::LookPath("python3")) GTEST_SKIP() << "the test's app is python3's http.server";
  // No runner is needed: every scenario is skipped, so no session opens.
  Qvl q("http://127.0.0.1:" + std::to_string(FreePort()));
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // An ignored signal stays ignored across `exec`, so the Python server does not react to TERM and
  // only a harder stop ends it. `exec` also keeps the process id, so the number the shell writes
  // to app.pid is the server's own.
  const std::string start = "trap '' TERM; echo $$ > app.pid; exec python3 -m http.server " + std::to_string(port) +
                            " --bind 127.0.0.1";
  ASSERT_EQ(q.Run({"init", "--url", url, "--start", start}).exit_code, 0);
  // The scenario is for prod only while the run is local. The app is still started before the
  // scenario is skipped, which gives the command something to stop, and a run with nothing but
  // skips ends with 0.
  q.Put(".quorvel/qa/scenarios/p.json", R"({"title":"Only prod","envs":["prod"],"steps":[{"see":"x"}]})");
  auto run = q.Run({"run", "--agent"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(base::Contains(run.out, "[qa] " + url + " is not up — starting: " + start + "\n")) << run.out;
  EXPECT_TRUE(base::Contains(run.out, "[qa] – Only prod skipped: scenario is for prod, this is local\n"));
  EXPECT_TRUE(base::Contains(run.out, "[qa] local: 0 passed · 1 skipped · 0.0s → .quorvel/qa/last.json\n"));
  EXPECT_FALSE(base::Contains(run.out, "[qa] browser:"));
  // The app is gone with the command.
  auto pid = base::Atoi(base::TrimSpace(q.Read("app.pid")));
  ASSERT_TRUE(pid) << q.Read("app.pid");
  // Signal 0 is not delivered; it only asks whether the process exists. A process that was killed
  // but not yet reaped would still count as existing.
  EXPECT_NE(::kill(*pid, 0), 0);
  net::ClientRequest req;
  req.url = url;
  req.timeout = 3s;
  // The request has to fail: a server that had outlived the command under another process id would
  // still answer on this port.
  EXPECT_FALSE(net::Client().Do(Context::Background(), req));
}

TEST(QACommand, RunnerSilentOrWithoutBrowsersGivesItsMessage) {
  App app;
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  Qvl q(dead);
  ASSERT_EQ(q.Run({"init", "--url", app.host.url()}).exit_code, 0);
  q.Put(".quorvel/qa/scenarios/a.json", R"({"title":"Home","steps":[{"see":"Shop home"}]})");
  auto silent = q.Run({"run"});
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.err, "qa: browser: the Quorvel runner is not answering at " + dead +
                            ": start Quorvel on this machine, then try again\n");
  // A run that gets no browser session stops before its first scenario, so it leaves no results
  // file that could be taken for a real run.
  EXPECT_FALSE(base::Exists(base::Join(q.work.path(), ".quorvel/qa/last.json")));

  // Install() is left out on purpose: this runner answers, but its browser folder is its own and
  // nothing was installed into it.
  BrowserRunner br;
  RunnerProcess& runner = *br.runner;
  ASSERT_TRUE(runner.WaitHealthy());
  // The runner's address is put into the environment when the object is made, so the live runner
  // needs a second project.
  Qvl q2(runner.Base());
  ASSERT_EQ(q2.Run({"init", "--url", app.host.url()}).exit_code, 0);
  q2.Put(".quorvel/qa/scenarios/a.json", R"({"title":"Home","steps":[{"see":"Shop home"}]})");
  auto missing = q2.Run({"run"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "qa: browser: the browser pool did not return a session id\n");
  // A wrong token: the runner's own refusal, unchanged.
  q2.env.back() = "TERMINAL_TOKEN=wrong";
  auto refused = q2.Run({"run"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(base::HasPrefix(refused.err, "qa: browser: ")) << refused.err;
}

TEST_F(QACommandInBrowser, RunReplaysInOneSessionSignsInAndReports) {
  Qvl q(runner().Base());
  // Added last on purpose: further down the test changes this entry through `env.back()`, so
  // nothing may be pushed after it.
  q.env.push_back("QA_USER_BUYER_TOKEN=tok-buyer");
  ASSERT_EQ(q.Run({"init", "--url", app.host.url() + "/"}).exit_code, 0);
  // The numbers in the file names give the order of the cases, which the checks on `cases[1]` and
  // `cases[3]` below rely on. "READY NOW" is written in capitals although the page says "Ready
  // now", so `see` must ignore case.
  q.Put(".quorvel/qa/scenarios/01-late.json",
        R"({"title":"Late text shows","steps":[{"goto":"/late"},{"see":"READY NOW"},{"gone":"loading"}]})");
  q.Put(".quorvel/qa/scenarios/02-signin.json",
        R"({"title":"Buyer signs in","steps":[{"signin":"buyer"},{"url":"/welcome"},{"see":"Signed in as buyer"}]})");
  q.Put(".quorvel/qa/scenarios/03-broken.json",
        R"({"title":"Order is placed","steps":[{"goto":"/broken"},{"see":"Order placed"}]})");
  q.Put(".quorvel/qa/scenarios/04-prod.json", R"({"title":"Prod only","envs":["prod"],"steps":[]})");
  auto run = q.Run({"run", "--agent", "--owner", "agent:t1"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const std::string& out = run.out;
  EXPECT_TRUE(base::HasPrefix(out, "[qa] local: " + app.host.url() + "/\n[qa] browser: session s1 in the agents row\n"))
      << out;
  EXPECT_TRUE(base::Contains(out, "[qa] ▶ Late text shows\n[qa]   1. goto /late\n[qa]   2. see «READY NOW»\n"
                                  "[qa]   3. gone «loading»\n[qa] ✓ Late text shows\n"))
      << out;
  EXPECT_TRUE(base::Contains(out, "[qa] ✓ Buyer signs in\n")) << out;
  // The 4 s in the message come from QVL_QA_CHECK_WAIT, set for each command of this helper.
  EXPECT_TRUE(base::Contains(out, "[qa] ✗ site@local — Order is placed: step 2 (see «Order placed»): the page does "
                                  "not show «Order placed» (waited 4s)\n"))
      << out;
  EXPECT_TRUE(base::Contains(out, "[qa] – Prod only skipped: scenario is for prod, this is local\n"));
  EXPECT_TRUE(base::Contains(out, "\n[qa] local: 2 passed · 1 failed · 1 skipped · "));
  // Splitting gives one piece more than there are matches, so 2 pieces mean that the browser line
  // was printed once for three scenarios that ran.
  EXPECT_EQ(base::Split(out, "[qa] browser:").size(), 2u) << "one session for the whole run";

  const size_t marker = out.find("\n[qa:agent]\n");
  ASSERT_NE(marker, std::string::npos) << out;
  // The marker is 12 characters long: ten for `[qa:agent]` and one line break on each side. What
  // follows must be JSON up to the end of the output.
  auto digest = base::Unmarshal(out.substr(marker + 12));
  ASSERT_TRUE(digest) << out.substr(marker);
  EXPECT_EQ((*digest)["ok"], false);
  EXPECT_EQ((*digest)["command"], "qvl qa run --agent --owner agent:t1");
  ASSERT_EQ((*digest)["failures"].size(), 1u);
  const std::string shot = (*digest)["failures"][0]["screenshot"].as_string();
  // The picture is named after the scenario's title in lower case with dashes, and the digest
  // gives its full path so that it can be opened from any folder.
  EXPECT_EQ(shot, base::Join(q.work.path(), ".quorvel/qa/shots/order-is-placed.jpg"));
  auto img = base::ReadFile(shot);
  ASSERT_TRUE(img);
  // FF D8 are the two bytes every JPEG starts with.
  EXPECT_TRUE(base::HasPrefix(*img, "\xff\xd8"));

  auto last = base::Unmarshal(q.Read(".quorvel/qa/last.json"));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["totals"]["total"], 4);
  EXPECT_EQ((*last)["cases"][1]["status"], "passed");
  EXPECT_EQ((*last)["cases"][3]["skipReason"], "scenario is for prod, this is local");
  EXPECT_EQ(base::Split(base::TrimSpace(q.Read(".quorvel/qa/history.jsonl")), "\n").size(), 1u);
  // The session was closed at the end.
  auto sessions = Call(runner(), kToken, "GET", "/browser/sessions", "", 60s);
  // The runner is asked itself, since the command's own output would not show a session that was
  // left open.
  EXPECT_EQ(base::Unmarshal(sessions.body)->operator[]("sessions").size(), 0u) << sessions.body;

  // A sign-in the app refuses, and a scenario query that matches nothing.
  q.env.back() = "QA_USER_BUYER_TOKEN=wrong";
  // The query is part of a title in other letter case: "SIGNS IN" finds "Buyer signs in". With the
  // wrong token the app answers 401 and `{}`, so the first step fails.
  auto refused = q.Run({"run", "--scenario", "SIGNS IN"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(base::Contains(refused.out, "step 1 (signin as buyer): signin as buyer: the app answered 401 without a "
                                          "sign-in link\n"))
      << refused.out;
  auto nothing = q.Run({"run", "--scenario", "no such thing", "--agent"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_TRUE(base::Contains(nothing.out, "nothing ran: check --scenario and the scenario envs"));
  // One line is added for each run: the full one, the refused sign-in, and the one that matched no
  // scenario.
  EXPECT_EQ(base::Split(base::TrimSpace(q.Read(".quorvel/qa/history.jsonl")), "\n").size(), 3u);
}

TEST(QACommand, ProveNamesOneScenarioAndSavesASkippedProofWithoutASession) {
  // No runner answers: nothing here may open a session.
  Qvl q("http://127.0.0.1:" + std::to_string(FreePort()));
  App app;
  ASSERT_EQ(q.Run({"init", "--url", app.host.url(), "--prod", app.host.url() + "/prod"}).exit_code, 0);
  q.Put(".quorvel/qa/scenarios/a.json", R"({"title":"Login works","steps":[{"goto":"/"}]})");
  q.Put(".quorvel/qa/scenarios/b.json", R"({"title":"Login fails","steps":[{"goto":"/"}]})");
  q.Put(".quorvel/qa/scenarios/c.json", R"({"title":"Prod only","envs":["prod"],"steps":[{"see":"x"}]})");
  // A proof needs exactly one scenario, so no query, two matches and no match are all refused. In
  // the last case "x" matches no title either, yet the error names the env, which shows that the
  // env is checked first.
  q.ExpectRefused({
      {{"prove"}, 1, "qa: say which scenario to prove: a proof is about one path (have 3 scenarios)\n"},
      {{"prove", "--scenario", "login"}, 1,
       "qa: \"login\" matches 2 scenarios (Login works; Login fails): narrow it to one\n"},
      {{"prove", "--scenario", "checkout"}, 1,
       "qa: no scenario matches \"checkout\": check qa_scenarios for the titles\n"},
      {{"prove", "--scenario"}, 2, "qa prove: --scenario needs a value\n"},
      {{"prove", "--env", "staging", "--scenario", "x"}, 1,
       "qa: no env \"staging\" in .quorvel/qa.yaml (have: local, prod)\n"},
  });
  // None of the refusals may leave a folder behind; the skipped proof below is the first to create
  // one.
  EXPECT_FALSE(base::Exists(base::Join(q.work.path(), ".quorvel/qa/proofs")));

  // A skipped proof ends with 1 although nothing went wrong and standard error is empty, because
  // nothing was proved. A plain `run` whose scenarios are all skipped ends with 0.
  auto skipped = q.Run({"prove", "--scenario", "prod only", "--title", "Prod <check>", "--agent"});
  EXPECT_EQ(skipped.exit_code, 1) << skipped.out << skipped.err;
  EXPECT_EQ(skipped.err, "");
  EXPECT_TRUE(base::Contains(skipped.out, "[qa] skipped Prod only: scenario is for prod, this is local\n"));
  EXPECT_FALSE(base::Contains(skipped.out, "[qa] browser:"));
  const size_t marker = skipped.out.find("\n[qa:agent]\n");
  ASSERT_NE(marker, std::string::npos) << skipped.out;
  auto digest = base::Unmarshal(skipped.out.substr(marker + 12));
  ASSERT_TRUE(digest) << skipped.out;
  EXPECT_EQ((*digest)["verdict"], "skipped");
  EXPECT_EQ((*digest)["ok"], false);
  const std::string dir = (*digest)["dir"].as_string();
  EXPECT_TRUE(base::HasPrefix(dir, base::Join(q.work.path(), ".quorvel/qa/proofs/"))) << dir;
  // The folder is named after the given title, not the scenario's: "Prod <check>" loses its angle
  // brackets and ends up as "-prod-check".
  EXPECT_TRUE(base::HasSuffix(dir, "-prod-check")) << dir;
  EXPECT_TRUE(base::Contains(skipped.out, "[qa] proof: skipped · local · 0/0 steps passed · scenario is for prod, "
                                          "this is local → " + dir + "/index.html\n"));
  auto record = base::Unmarshal(base::ReadFile(dir + "/proof.json").value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["url"], app.host.url());
  // The record holds a command that can be repeated as it stands: the default env is written out,
  // and the typed query "prod only" is replaced by the full title in quotes.
  EXPECT_EQ((*record)["command"], "qvl qa prove --env local --scenario 'Prod only'");
  const std::string page = base::ReadFile(dir + "/index.html").value_or("");
  // The title goes into the page as text, so its angle brackets must be escaped or the browser
  // would read them as a tag.
  EXPECT_TRUE(base::Contains(page, "<h1>Prod &lt;check&gt;</h1>"));
  EXPECT_TRUE(base::Contains(page, "No frames were captured for this proof."));
  EXPECT_EQ(base::Unmarshal(q.Read(".quorvel/qa/last.json"))->operator[]("cases")[0]["status"], "skipped");
}

TEST_F(QACommandInBrowser, ProveLeavesAFolderWithRecordPagePicturesAndFilm) {
  Qvl q(runner().Base());
  ASSERT_EQ(q.Run({"init", "--url", app.host.url() + "/"}).exit_code, 0);
  q.Put(".quorvel/qa/scenarios/01-late.json",
        R"({"title":"Late text shows","steps":[{"goto":"/late"},{"see":"READY NOW"},{"gone":"loading"}]})");
  // The third step is there to show that a proof stops at its first failure: only two steps may
  // reach the record.
  q.Put(".quorvel/qa/scenarios/02-broken.json",
        R"({"title":"Order is placed","steps":[{"goto":"/broken"},{"see":"Order placed"},{"see":"never"}]})");
  auto run = q.Run({"prove", "--scenario", "late", "--agent"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(base::Contains(run.out, "[qa] ▶ Late text shows\n[qa]   1. goto /late\n")) << run.out;
  EXPECT_TRUE(base::Contains(run.out, "[qa] ✓ Late text shows\n")) << run.out;
  const size_t marker = run.out.find("\n[qa:agent]\n");
  ASSERT_NE(marker, std::string::npos) << run.out;
  auto digest = base::Unmarshal(run.out.substr(marker + 12));
  ASSERT_TRUE(digest) << run.out.substr(marker);
  EXPECT_EQ((*digest)["ok"], true);
  EXPECT_EQ((*digest)["summary"], "passed · local · 3/3 steps passed");
  const std::string dir = (*digest)["dir"].as_string();
  EXPECT_TRUE(base::Contains(run.out, "[qa] proof: passed · local · 3/3 steps passed → " + dir + "/index.html\n"));
  ASSERT_EQ((*digest)["screenshots"].size(), 3u);
  // Each of the three steps has its own picture. Decoding them shows that they are whole images
  // and not merely files with the right name.
  for (const Json& shot : (*digest)["screenshots"].as_array()) {
    auto img = image::Decode(base::ReadFile(shot.as_string()).value_or(""));
    ASSERT_TRUE(img) << shot.as_string();
    EXPECT_GT(img->width, 100);
  }
  auto film = image::DecodeGIF(base::ReadFile(dir + "/flow.gif").value_or(""));
  ASSERT_TRUE(film) << film.error().Message();
  ASSERT_EQ(film->frames.size(), 3u);
  EXPECT_LE(film->width, 960);
  EXPECT_EQ(film->loop_count, 0);
  // GIF delays are counted in hundredths of a second, so a frame stays for 1.5 s and the last one
  // for 3 s.
  EXPECT_EQ(film->frames[0].delay_cs, 150);
  EXPECT_EQ(film->frames[2].delay_cs, 300);
  EXPECT_TRUE(base::Contains(base::ReadFile(dir + "/index.html").value_or(""), "src=\"flow.gif\""));
  auto last = base::Unmarshal(q.Read(".quorvel/qa/last.json"));
  ASSERT_TRUE(last);
  // Cutting off the project folder and the slash after it leaves the path relative to the project,
  // the form used both in last.json and in the app link.
  EXPECT_EQ((*last)["cases"][0]["proof"], dir.substr(q.work.path().size() + 1));
  EXPECT_EQ((*digest)["link"]["app"], "quorvel://file/" + dir.substr(q.work.path().size() + 1) + "/index.html");

  // A failing step is recorded with its picture and ends the proof.
  auto failed = q.Run({"prove", "--scenario", "order"});
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_TRUE(base::Contains(failed.out, "[qa] ✗ Order is placed: step 2 (see «Order placed»): the page does not show "
                                         "«Order placed» (waited 4s)\n"))
      << failed.out;
  auto list = base::ReadDir(base::Join(q.work.path(), ".quorvel/qa/proofs"));
  ASSERT_TRUE(list);
  // Each `prove` makes a folder of its own, unlike shots, which keep adding to the latest manual
  // proof.
  ASSERT_EQ(list->size(), 2u);
  std::string order_dir;
  for (const auto& e : *list) {
    // Only the end of the folder's name follows from the title, so the folder is searched for. If
    // none matches, the path stays empty and the ASSERT on the record below stops the test.
    if (base::HasSuffix(e.name, "-order-is-placed")) order_dir = base::Join(q.work.path(), ".quorvel/qa/proofs", e.name);
  }
  auto record = base::Unmarshal(base::ReadFile(order_dir + "/proof.json").value_or(""));
  ASSERT_TRUE(record) << order_dir;
  EXPECT_EQ((*record)["verdict"], "failed");
  ASSERT_EQ((*record)["steps"].size(), 2u);
  EXPECT_EQ((*record)["steps"][1]["status"], "failed");
  // Pictures are numbered by step with two digits, so the failed second step has 02.jpg.
  EXPECT_EQ((*record)["steps"][1]["shot"], "steps/02.jpg");
  EXPECT_TRUE(base::Exists(order_dir + "/steps/02.jpg"));
  // Every session was closed.
  auto sessions = Call(runner(), kToken, "GET", "/browser/sessions", "", 60s);
  EXPECT_EQ(base::Unmarshal(sessions.body)->operator[]("sessions").size(), 0u) << sessions.body;
}

}  // namespace
}  // namespace qvl::e2e
