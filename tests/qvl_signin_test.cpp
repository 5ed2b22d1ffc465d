// The built qvl signing in, onboarding and drafting navigator marks, with
// the control plane, a runner and a web site played by loopback servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Resolved once, before any test runs; the Qvl helper and the onboard lambda further down both
// start this binary.
const std::string kQvl = base::BuiltPath("QVL_BIN_DIR") + "/qvl";

// Runs qvl to its end, or for at most 60 seconds, with the caller's entries placed after the base
// environment for that home. A command that could not be run is recorded as a test failure and
// comes back as a default Output, so the caller carries on to its own checks instead of
// dereferencing an error.
proc::Output Qvl(const std::string& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {kQvl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = e2e::BaseEnv(home);
  e.insert(e.end(), env.begin(), env.end());
  auto out = proc::Run(Context::Background(), proc::Command{.argv = argv, .env = e, .timeout = 60s});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : proc::Output{};
}

TEST(QvlSignIn, LoginThenWhoami) {
  // The redeem handler holds references to mu and polls. Both are declared ahead of plane, so the
  // server is destroyed first and no handler can outlive what it refers to.
  std::mutex mu;
  int polls = 0;
  e2e::LoopbackHost plane;
  (void)plane.mux().Handle("POST /api/auth/handoff/start", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(R"({"deviceCode":"dc","userCode":"WXYZ-1234","expiresAt":99999999999999,"pollAfterSeconds":1,
                     "kind":"cli","approveUrl":"https://app.example/approve"})");
  });
  (void)plane.mux().Handle("GET /api/auth/handoff/qr", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(R"({"url":"u","rows":["1"]})");
  });
  (void)plane.mux().Handle("POST /api/auth/handoff/redeem", [&](net::ResponseWriter& w, net::Request&) {
    // The count moves under the lock. The first redeem makes it 1 and is answered pending, the
    // second makes it 2 and is answered ready with the token, so login has to poll again to
    // succeed.
    std::lock_guard lock(mu);
    w.WriteHeader(200);
    (void)w.Write(++polls < 2 ? R"({"status":"pending"})" : R"({"status":"ready","kind":"cli","token":"sess-1"})");
  });
  (void)plane.mux().Handle("GET /api/me", [](net::ResponseWriter& w, net::Request& r) {
    // Only the token handed out by redeem is accepted here, so an email in the output of either
    // command shows that the command really sent sess-1.
    if (r.Header().Get("Authorization") != "Bearer sess-1") {
      w.WriteHeader(401);
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(R"({"email":"ann@example.com","device":{"id":"d1","name":"studio"}})");
  });
  plane.Start();
  testutil::TempDir home("qvl-signin");
  const std::vector<std::string> env = {"QUORVEL_CONTROL_URL=" + plane.url()};
  // The name given here, box, differs on purpose from the device name studio in the /api/me reply:
  // login must print the first and whoami the second.
  proc::Output in = Qvl(home.path(), {"login", "--no-color", "--name", "box"}, env);
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_NE(in.out.find("  Sign in to Quorvel on box\n"), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("\n  The code it asks for:\n\n      WXYZ-1234\n"), std::string::npos);
  EXPECT_TRUE(in.out.ends_with("\n  Signed in as ann@example.com. This machine is \"box\" in your Device Console.\n\n"));
  // The session outlives the login process as one line in the home, the token and a newline.
  EXPECT_EQ(*base::ReadFile(home.path() + "/.quorvel/session.token"), "sess-1\n");
  // No token is passed in the environment. The same home has to be used, since the session file
  // there is what links this run to the login before it.
  proc::Output who = Qvl(home.path(), {"whoami"}, env);
  EXPECT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.out, "ann@example.com on studio\n");
}

TEST(QvlSignIn, OnboardAgainstARunner) {
  e2e::LoopbackHost runner;
  (void)runner.mux().Handle("GET /healthz", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(R"({"ok":true,"build":"0.9.58","pid":77,"liveShells":0,"agents":{}})");
  });
  (void)runner.mux().Handle("POST /workspaces/open-local", [](net::ResponseWriter& w, net::Request&) {
    // With fresh false the command must report the workspace as already on the shelf, under the id
    // ws-9 given here.
    w.WriteHeader(200);
    (void)w.Write(R"({"id":"ws-9","path":"/p","branch":"main","fresh":false})");
  });
  runner.Start();
  testutil::TempDir home("qvl-onboard");
  const std::string port = runner.url().substr(runner.url().rfind(':') + 1);
  proc::Output o = Qvl(home.path(), {"onboard", "--no-open", "--no-mcp", "--port", port, "--dir", home.path()});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // Compared whole, so an added or reordered line fails. Build, pid and live shells come from the
  // /healthz reply, the id and branch from open-local, and the empty agents object gives the line
  // about claude not being probed yet.
  EXPECT_EQ(o.out, "engine     alive at http://127.0.0.1:" + port + " (build 0.9.58, pid 77, 0 live shells)\n"
                   "workspace  " + home.path() + " already on the shelf as ws-9 (branch main)\n"
                   "claude     the engine has not probed for it yet — the desktop window will show it\n"
                   "\nDone. Same command, any project, any time — it only reports after the first run.\n");
  // 99999 lies above 65535, the highest TCP port, and counts as a usage error: status 2, not 1.
  proc::Output bad = Qvl(home.path(), {"onboard", "--port", "99999"});
  EXPECT_EQ(bad.exit_code, 2);
}

// Ends the runner that onboarding started detached, by the pid it wrote,
// when the test ends however it ends.
struct StartedRunner {
  std::string pid_file;
  ~StartedRunner() {
    auto data = base::ReadFile(pid_file);
    // No pid file means no runner got as far as writing one, and there is nothing to end.
    if (!data) return;
    const pid_t pid = static_cast<pid_t>(std::atoi(data->c_str()));
    // atoi gives 0 for text that is no number, and kill with 0 or a negative pid signals whole
    // groups of processes, this test's own among them. Pid 1 is init. All of these are refused
    // before the signal is sent.
    if (pid <= 1 || ::kill(pid, SIGTERM) != 0) return;
    // Signal 0 only asks whether the process still exists. 200 rounds of 50 ms wait up to 10
    // seconds for it to go, so that it is not still using the home while that is removed.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  }
};

TEST(QvlSignIn, OnboardFromAnEmptyHomeStartsTheRunnerItThenTalksTo) {
  // A fresh machine: an empty home, nothing on the port, qvl-runner on PATH.
  testutil::TempDir home("qvl-onboard-fresh");
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::MkdirAll(project, 0755));
  e2e::Git(project, {"init", "-q", "-b", "main"});
  e2e::Git(project, {"commit", "-q", "--allow-empty", "-m", "first"});
  // Declared after home, so it is destroyed first, while the pid file can still be read. It also
  // stands before the first onboarding, so a failed ASSERT that leaves the test early still ends
  // the runner.
  StartedRunner started{home.path() + "/.qx/runner.pid"};
  const std::string port = std::to_string(e2e::FreePort());
  // The whole environment, without the base entries the other tests use: the built directory comes
  // first on PATH, which is where qvl-runner is to be found.
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=" + base::BuiltPath("QVL_BIN_DIR") + ":/usr/bin:/bin",
                                        "TMPDIR=/tmp", "QVL_PTYD=0", "SHELL=/bin/sh"};
  // Both runs must share port, home and project, or the second would not meet the runner the first
  // one started.
  auto onboard = [&] {
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = {kQvl, "onboard", "--no-open", "--no-mcp", "--port", port, "--dir", project},
                                       .env = env,
                                       .timeout = 90s});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : proc::Output{};
  };
  proc::Output first = onboard();
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  // The prefix stops at the build, whose value comes from the real runner and is not fixed by this
  // test.
  EXPECT_TRUE(first.out.starts_with("engine     starting via qvl-runner from PATH…\n"
                                    "engine     alive at http://127.0.0.1:" + port + " (build "))
      << first.out;
  EXPECT_NE(first.out.find("\nworkspace  " + project + " registered as "), std::string::npos) << first.out;
  EXPECT_EQ(first.err, "");
  auto token = base::ReadFile(home.path() + "/.qx/runner-token");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 65u);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the token.
  EXPECT_EQ(base::Stat(home.path() + "/.qx/runner-token")->mode & 0777, 0600u);
  // The second run finds the same runner and only reports.
  proc::Output again = onboard();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  // Starting with the alive line also proves that no line about starting a runner came before it.
  EXPECT_TRUE(again.out.starts_with("engine     alive at http://127.0.0.1:" + port)) << again.out;
  EXPECT_NE(again.out.find("\nworkspace  " + project + " already on the shelf as "), std::string::npos) << again.out;
}

// The pages of a site: each one's pattern and its HTML.
using Pages = std::vector<std::pair<std::string, std::string>>;

TEST(QvlSignIn, NavigatorCrawl) {
  e2e::HtmlSite site(Pages{{"GET /", "<title>Shop</title><nav id=main><a href=/a>A</a></nav><h2>Pricing</h2>"}});
  testutil::TempDir home("qvl-nav");
  // With - as the output path the marks go to standard output, so the document and the closing
  // summary are both looked for in o.out.
  proc::Output o = Qvl(home.path(), {"navigator", "crawl", site.URL("/"), "--out", "-"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.out.find("page: " + site.URL("/") + "\ntitle: \"Shop\"\nmarks:\n  - id: main\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("navigator: 2 marks from 1 page(s) → -\n"), std::string::npos) << o.out;
}

// An output path that names a pipe is written as no file: the pipe stays
// where it was, and the crawl says it wrote nothing.
TEST(QvlSignIn, NavigatorCrawlLeavesAPipeAtTheOutputPathInPlace) {
  e2e::HtmlSite site(Pages{{"GET /", "<title>Shop</title><h2>Pricing</h2>"}});
  testutil::TempDir home("qvl-nav");
  const std::string pipe = home.path() + "/marks.yaml";
  // Opening a pipe for writing blocks until a reader comes, and none ever does here. A crawl that
  // simply opened the path would hang until the time limit of Qvl.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  proc::Output o = Qvl(home.path(), {"navigator", "crawl", site.URL("/"), "--out", pipe});
  EXPECT_EQ(o.exit_code, 1) << o.out;
  EXPECT_EQ(o.err, "navigator: write " + pipe + ": not a regular file\n");
  EXPECT_EQ(o.out, "");
  struct stat st {};
  // lstat looks at the entry itself, so a regular file or a link renamed over the pipe would be
  // noticed.
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace qvl
