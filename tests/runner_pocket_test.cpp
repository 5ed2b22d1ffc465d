// The built runner's pocket door and its phone door on the local network,
// with a loopback HTTP client playing the phone: an allowed phone says
// hello and learns the door's port and pass, a phone nobody allowed is
// refused, the door opens and closes with the stay-awake policy and lets
// only its routes through, with its own pass and never the runner's token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
constexpr std::string_view kToken = "pocket-token";
constexpr std::string_view kAllowed = "a11owed-phone-0123456789";
constexpr std::string_view kStranger = "stranger-phone-0123456789";

using Answer = e2e::JsonReply;

Answer call(e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
  return e2e::ReplyOf(e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body)));
}

// One request to the phone door on 127.0.0.1:`port`, as a phone sends it;
// nothing when no connection could be made (the door is shut).
std::optional<Answer> phone(int port, std::string method, std::string path, std::string pass, std::string body = "") {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(30);
  if (!pass.empty()) req.header.Set("Authorization", "Bearer " + pass);
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp) return std::nullopt;
  return e2e::ReplyOf(*resp);
}

// A port for the door, which binds every address: picked below the
// system's range of ephemeral ports, so that the outgoing connections of
// tests running beside this one cannot take it between the pick and the
// runner's start.
int freePort() {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> low(20000, 32000);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = low(pick);
    if (auto ln = net::Listen("0.0.0.0:" + std::to_string(port)); ln) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

std::string hello(std::string_view device) {
  return base::Marshal(Json::object({{"device", Json(device)}, {"name", Json("Test phone")}}));
}

struct Home {
  testutil::TempDir dir;
  int lan = freePort();
  std::string devices = dir.sub(".qvl/pocket/devices.json");

  explicit Home(bool serve) {
    EXPECT_TRUE(base::MkdirAll(base::Dir(devices), 0700));
    // The person allowed one phone before.
    EXPECT_TRUE(base::WriteFileAtomic(
        devices, R"([{"id":")" + std::string(kAllowed) + R"(","name":"Test phone","allowedAt":"2026-12-01T10:00:00Z"}])",
        0600));
    EXPECT_TRUE(base::WriteFileAtomic(dir.sub("awake.json"),
                                      serve ? R"({"lanServe":true})" : R"({"lanServe":false})", 0600));
  }
  e2e::RunnerOptions options() const {
    return {.home = dir.path(),
            .token = std::string(kToken),
            .env = {"STAY_AWAKE_PATH=" + dir.sub("awake.json"), "RUNNER_LAN_PORT=" + std::to_string(lan)}};
  }
};

TEST(RunnerPocket, AnAllowedPhoneSaysHelloAndReachesTheDoorWithItsPass) {
  Home home(true);
  e2e::RunnerProcess runner(home.options());
  ASSERT_TRUE(runner.WaitHealthy());

  Answer hi = call(runner, "POST", "/pocket/hello", hello(kAllowed));
  ASSERT_EQ(hi.status, 200) << hi.raw;
  EXPECT_TRUE(hi.body["machine"].is_string());
  ASSERT_TRUE(hi.body.contains("lan")) << hi.raw;
  EXPECT_EQ(hi.body["lan"]["port"].as_int(), home.lan);
  EXPECT_TRUE(hi.body["lan"]["addrs"].is_array());
  const std::string pass = hi.body["lan"]["token"].as_string();
  ASSERT_EQ(pass.size(), 48u);

  // The phone on the door: its own pass works, the runner's token does not.
  auto listed = phone(home.lan, "GET", "/workspaces", pass);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->raw;
  for (const std::string& wrong : {std::string(), std::string(kToken), pass.substr(1) + "0"}) {
    auto refused = phone(home.lan, "GET", "/workspaces", wrong);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << wrong;
    EXPECT_EQ(refused->body["error"].as_string(), "unauthorized");
  }
  // Only its routes: no health, no machine settings, even with the pass.
  for (const std::string path : {"/healthz", "/machine/profile", "/pocket/hello/x"}) {
    auto closed = phone(home.lan, "GET", path, pass);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 404) << path;
    EXPECT_EQ(closed->body["error"].as_string(), "not_on_lan") << path;
  }
  // An event stream sends no headers: its pass may ride in the query, and
  // the run routes answer behind the door (this run does not exist).
  auto stream = phone(home.lan, "GET", "/runs/abc/stream?token=" + pass, "");
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->status, 401) << stream->raw;
  EXPECT_NE(stream->body["error"].as_string(), "not_on_lan") << stream->raw;
  auto queried = phone(home.lan, "POST", "/runs?token=" + pass, "", R"({"driver":"opencode-local-chat","readOnly":true})");
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->status, 401) << queried->raw;
  auto page = phone(home.lan, "GET", "/phone", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->raw.find("qvl-lan-pass"), std::string::npos);

  // The pocket routes through the door: the allowed phone passes, the
  // job names a repository no workspace here holds.
  auto again = phone(home.lan, "POST", "/pocket/hello", pass, hello(kAllowed));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->raw;
  const std::string job = base::Marshal(Json::object(
      {{"device", Json(kAllowed)},
       {"job", Json::object({{"baseSha", Json("0123abcd")}, {"repo", Json("git@github.com:owner/elsewhere.git")}})}}));
  auto run = phone(home.lan, "POST", "/pocket/run", pass, job);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 422) << run->raw;
  EXPECT_EQ(run->body["error"].as_string(), "pocket_no_copy");

  // A "Do" run from the phone browser needs an allowed phone.
  const std::string doing = R"({"repoId":"none","driver":"opencode-local","readOnly":false,"scope":{"instruction":"x"}})";
  auto do_run = phone(home.lan, "POST", "/runs", pass, doing);
  ASSERT_TRUE(do_run);
  EXPECT_EQ(do_run->status, 403) << do_run->raw;
  EXPECT_EQ(do_run->body["error"].as_string(), "phone_not_allowed");

  // The person turns serving phones off: the door shuts, and the next
  // opening has a new pass.
  Answer off = call(runner, "PUT", "/companion/awake", R"({"lanServe":false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body["lanListening"], Json(false));
  EXPECT_FALSE(phone(home.lan, "GET", "/workspaces", pass)) << "nothing listens while the door is off";
  Answer closed_hello = call(runner, "POST", "/pocket/hello", hello(kAllowed));
  EXPECT_FALSE(closed_hello.body.contains("lan")) << closed_hello.raw;

  Answer on = call(runner, "PUT", "/companion/awake", R"({"lanServe":true})");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body["lanListening"], Json(true));
  auto stale = phone(home.lan, "GET", "/workspaces", pass);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
}

TEST(RunnerPocket, APhoneNobodyAllowedIsRefusedAndNotRemembered) {
  Home home(false);
  e2e::RunnerProcess runner(home.options());
  ASSERT_TRUE(runner.WaitHealthy());
  // Off by policy: nothing listens on the door's port.
  EXPECT_FALSE(phone(home.lan, "GET", "/phone", ""));

  auto before = base::ReadFile(home.devices);
  ASSERT_TRUE(before);
  // Nobody can be asked on this machine's screen (no display here).
  Answer stranger = call(runner, "POST", "/pocket/hello", hello(kStranger));
  EXPECT_EQ(stranger.status, 403) << stranger.raw;
  EXPECT_EQ(stranger.body["error"].as_string(), "pocket_not_confirmed");
  EXPECT_TRUE(stranger.body["message"].as_string().starts_with("the computer could not show the question: "))
      << stranger.raw;
  Answer short_id = call(runner, "POST", "/pocket/run", R"({"device":"short","job":{}})");
  EXPECT_EQ(short_id.status, 403);
  EXPECT_EQ(short_id.body["message"].as_string(), "the phone did not say who it is");
  auto after = base::ReadFile(home.devices);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);

  Answer allowed = call(runner, "POST", "/pocket/hello", hello(kAllowed));
  ASSERT_EQ(allowed.status, 200) << allowed.raw;
  EXPECT_FALSE(allowed.body.contains("lan"));
  // The guard is the ordinary one: no token, no hello.
  EXPECT_EQ(e2e::Call(runner, "", "POST", "/pocket/hello", hello(kAllowed)).status, 401);
}


// A stand-in for the worker tool, lent by the working copy's packages: it
// serves the entry's text and prints a line that holds a secret.
constexpr std::string_view kFakeWrangler = R"(#!/usr/bin/env python3
import http.server, sys
args = sys.argv[1:]
if args and args[0] == "types":
    sys.exit(0)
port = int(args[args.index("--port") + 1])
entry = args[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        print("[wrangler:info] GET " + self.path + " password=hunter2", flush=True)
        data = open(entry, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
srv = http.server.HTTPServer(("127.0.0.1", port), H)
print("Ready on http://127.0.0.1:%d" % port, flush=True)
srv.serve_forever()
)";

// A worker project in the workspaces folder, committed, with a remote and
// the stand-in worker tool among its (uncommitted) packages.
struct Worker {
  std::string app;
  std::string head;
  explicit Worker(Home& home) : app(home.dir.sub("ws/app")) {
    EXPECT_TRUE(base::MkdirAll(app + "/src", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(app + "/src/index.ts", "export default 1;\n", 0644));
    EXPECT_TRUE(base::WriteFileAtomic(app + "/wrangler.toml", "name = \"app\"\nmain = \"src/index.ts\"\n", 0644));
    e2e::Git(app, {"init", "-q", "-b", "main"});
    e2e::Git(app, {"add", "-A"});
    e2e::Git(app, {"commit", "-q", "-m", "worker"});
    e2e::Git(app, {"remote", "add", "origin", "git@github.com:owner/app.git"});
    head = e2e::Git(app, {"rev-parse", "HEAD"});
    // The packages stay out of git, as installed packages do.
    EXPECT_TRUE(base::MkdirAll(app + "/node_modules/.bin", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(app + "/node_modules/.bin/wrangler", kFakeWrangler, 0755));
  }
  std::string job(const std::string& patch) const {
    return base::Marshal(Json::object({{"device", Json(kAllowed)},
                                       {"name", Json("Test phone")},
                                       {"job", Json::object({{"baseSha", Json(head)},
                                                             {"repo", Json("https://github.com/owner/app")},
                                                             {"patch", Json(patch)},
                                                             {"entry", Json("src/index.ts")},
                                                             {"request", Json::object({{"url", Json("/hi?x=1")}})}})}}));
  }
};

TEST(RunnerPocket, AJobRunsThePatchedWorkerInACopyAndLeavesTheWorkingCopyAlone) {
  Home home(false);
  Worker worker(home);
  const std::string& app = worker.app;

  e2e::RunnerOptions opts = home.options();
  opts.env.push_back("WORKSPACES_DIR=" + home.dir.sub("ws"));
  e2e::RunnerProcess runner(opts);
  ASSERT_TRUE(runner.WaitHealthy());

  auto run = [&](const std::string& patch) { return call(runner, "POST", "/pocket/run", worker.job(patch)); };
  Answer ran = run("diff --git a/src/index.ts b/src/index.ts\n--- a/src/index.ts\n+++ b/src/index.ts\n"
                   "@@ -1 +1 @@\n-export default 1;\n+export default 2;\n");
  ASSERT_EQ(ran.status, 200) << ran.raw;
  EXPECT_FALSE(ran.body.contains("error")) << ran.raw;
  EXPECT_EQ(ran.body["placement"].as_string(), "computer");
  EXPECT_EQ(ran.body["response"]["status"].as_int(), 200) << ran.raw;
  EXPECT_EQ(ran.body["response"]["body"].as_string(), "export default 2;\n");
  ASSERT_EQ(ran.body["logs"].size(), 1u) << ran.raw;
  EXPECT_EQ(ran.body["logs"][0]["message"].as_string(), "[wrangler:info] GET /hi?x=1 password=«hidden»");
  EXPECT_EQ(ran.body["typecheck"]["skipped"].as_string(), "no TypeScript on this computer");
  EXPECT_TRUE(ran.body["machine"].is_string());
  // The person's copy: its file as it was, no copy left registered.
  EXPECT_EQ(base::ReadFile(app + "/src/index.ts").value_or(""), "export default 1;\n");
  EXPECT_EQ(e2e::Git(app, {"worktree", "list"}).find('\n'), std::string::npos);

  Answer refused = run("diff --git a/node_modules/x.js b/node_modules/x.js\nnew file mode 100644\n--- /dev/null\n"
                       "+++ b/node_modules/x.js\n@@ -0,0 +1 @@\n+x\n");
  EXPECT_EQ(refused.status, 422) << refused.raw;
  EXPECT_EQ(refused.body["error"].as_string(), "pocket_patch");
  EXPECT_EQ(refused.body["message"].as_string(),
            "the patch writes node_modules/x.js: installed packages and wrangler's own files come from the computer, "
            "not from the phone");
  EXPECT_EQ(e2e::Git(app, {"worktree", "list"}).find('\n'), std::string::npos);
}

// The copy of the person's repository and the phone's patch go into a
// scratch folder of the runner's own: one that another user made first, or
// that anyone may write into, or a link, is refused and receives nothing.
TEST(RunnerPocket, AJobNeverGoesIntoAScratchFolderOthersCanReach) {
  Home home(false);
  Worker worker(home);
  const std::string tmp = home.dir.sub("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp, 0700));
  const std::string scratch = base::Join(tmp, "qvl-pocket");
  const std::string elsewhere = home.dir.sub("elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0700));

  e2e::RunnerOptions opts = home.options();
  opts.env.push_back("WORKSPACES_DIR=" + home.dir.sub("ws"));
  opts.env.push_back("TMPDIR=" + tmp);
  e2e::RunnerProcess runner(opts);
  ASSERT_TRUE(runner.WaitHealthy());
  const std::string patch = "diff --git a/src/index.ts b/src/index.ts\n--- a/src/index.ts\n+++ b/src/index.ts\n"
                            "@@ -1 +1 @@\n-export default 1;\n+export default 2;\n";

  struct Case {
    std::string name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"open to everyone",
       [&] {
         ASSERT_TRUE(base::MkdirAll(scratch, 0700));
         ASSERT_EQ(::chmod(scratch.c_str(), 0777), 0);
       }},
      {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), scratch.c_str()), 0); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"made first by another user", [&] {
                       ASSERT_TRUE(base::MkdirAll(scratch, 0700));
                       ASSERT_EQ(::chmod(scratch.c_str(), 0777), 0);
                       ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    c.make();
    Answer refused = call(runner, "POST", "/pocket/run", worker.job(patch));
    EXPECT_EQ(refused.status, 500) << c.name << ": " << refused.raw;
    EXPECT_EQ(refused.body["error"].as_string(), "pocket_failed") << c.name;
    auto inside = base::ReadDir(scratch);
    ASSERT_TRUE(inside) << c.name;
    EXPECT_TRUE(inside->empty()) << c.name << ": " << inside->front().name << " was put there";
    EXPECT_EQ(e2e::Git(worker.app, {"worktree", "list"}).find('\n'), std::string::npos) << c.name;
    ASSERT_TRUE(base::RemoveAll(scratch));
  }

  // With nothing in the way the runner makes the folder private itself.
  Answer ran = call(runner, "POST", "/pocket/run", worker.job(patch));
  ASSERT_EQ(ran.status, 200) << ran.raw;
  EXPECT_EQ(ran.body["response"]["body"].as_string(), "export default 2;\n") << ran.raw;
  struct stat st {};
  ASSERT_EQ(::lstat(scratch.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The door judges a run's body as the run route reads it and refuses one
// that names a checked member twice: no letter case or repeat lets a phone
// start a cloud agent, or a writable run without the phone's owner.
TEST(RunnerPocket, TheDoorJudgesARunAsTheRunRouteReadsIt) {
  Home home(true);
  const std::string repo = home.dir.sub("ws/proj");
  e2e::CommitFirst(repo, {{"README", "hi\n"}});
  e2e::RunnerOptions opts = home.options();
  opts.env.push_back("WORKSPACES_DIR=" + home.dir.sub("ws"));
  // Were a cloud agent started, it would be this stand-in, which notes
  // every start (the runner also asks it for its version at start).
  const std::string starts = home.dir.sub("cloud-agent-starts");
  const std::string claude = home.dir.sub("bin/claude");
  ASSERT_TRUE(base::MkdirAll(home.dir.sub("bin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(claude, "#!/bin/sh\necho \"$*\" >> '" + starts + "'\n", 0755));
  opts.env.push_back("CLAUDE_BIN=" + claude);
  e2e::RunnerProcess runner(opts);
  ASSERT_TRUE(runner.WaitHealthy());
  Answer hi = call(runner, "POST", "/pocket/hello", hello(kAllowed));
  ASSERT_EQ(hi.status, 200) << hi.raw;
  const std::string pass = hi.body["lan"]["token"].as_string();

  const std::string rest = R"("repoId":"proj","isolation":"inplace","scope":{"instruction":"hi"})";
  struct Case {
    std::string name, members;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a cloud agent with edit rights beside a read-only chat",
       R"("driver":"opencode-local-chat","readOnly":true,"Driver":"claude-cli","ReadOnly":false)", 400, "bad_request"},
      {"a cloud agent alone", R"("Driver":"claude-cli","readOnly":true)", 403, "driver_not_on_lan"},
      {"a writable local run without the owner", R"("driver":"opencode-local-chat","READONLY":false)", 403,
       "phone_not_allowed"},
      {"a member written twice", R"("driver":"opencode-local-chat","readOnly":true,"driver":"claude-cli")", 400,
       "bad_request"},
  };
  for (const auto& c : cases) {
    auto refused = phone(home.lan, "POST", "/runs", pass, "{" + c.members + "," + rest + "}");
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->status, c.status) << c.name << ": " << refused->raw;
    EXPECT_EQ(refused->body["error"].as_string(), c.error) << c.name;
  }
  Answer runs = call(runner, "GET", "/runs");
  EXPECT_EQ(runs.body, Json::array()) << "a refused body started a run: " << runs.raw;

  // What passes runs as judged: a read-only local chat, even in capitals.
  auto chat = phone(home.lan, "POST", "/runs", pass, R"({"DRIVER":"opencode-local-chat","ReadOnly":true,)" + rest + "}");
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->raw;
  EXPECT_EQ(chat->body["driver"].as_string(), "opencode-local-chat") << chat->raw;
  runs = call(runner, "GET", "/runs");
  ASSERT_EQ(runs.body.size(), 1u) << runs.raw;
  EXPECT_EQ(runs.body[0]["driver"].as_string(), "opencode-local-chat");
  // Let the run end before looking for the stand-in's mark.
  auto ended = phone(home.lan, "GET", "/runs/" + chat->body["id"].as_string() + "/stream?token=" + pass, "");
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->raw.find("event: done"), std::string::npos) << ended->raw;
  const std::string noted = base::ReadFile(starts).value_or("");
  EXPECT_EQ(noted.find("-p"), std::string::npos) << "a cloud agent ran a turn: " << noted;
}

// Connections to the door stop at its own cap, and one that carried no
// pass is closed: however many a client on the network opens, the loopback
// listener keeps answering, even in a runner with few descriptors.
TEST(RunnerPocket, ConnectionsToTheDoorNeverStarveTheLoopbackListener) {
  Home home(true);
  // The built runner with 600 descriptors at most.
  const std::string wrapper = home.dir.sub("few-files-runner");
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, "#!/bin/sh\nulimit -n 600 || exit 97\nexec '" + e2e::BuiltRunner() + "'\n",
                                    0755));
  e2e::RunnerOptions opts = home.options();
  opts.exe = wrapper;
  e2e::RunnerProcess runner(opts);
  ASSERT_TRUE(runner.WaitHealthy());
  Answer hi = call(runner, "POST", "/pocket/hello", hello(kAllowed));
  ASSERT_EQ(hi.status, 200) << hi.raw;
  const std::string pass = hi.body["lan"]["token"].as_string();

  auto dial = [](int port) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(net::testing::ConnectLoopback(fd.get(), port)) << port;
    return fd;
  };
  auto still_open = [](const std::vector<base::Fd>& fds) {
    size_t open = 0;
    for (const auto& fd : fds) {
      pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  };
  // The runner's own clients on loopback, kept alive between requests.
  std::vector<base::Fd> clients;
  const std::string probe = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    clients.push_back(dial(runner.port()));
    ASSERT_EQ(::send(clients.back().get(), probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));
    char buf[1024];
    pollfd p{.fd = clients.back().get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_GT(::read(clients.back().get(), buf, sizeof buf), 0);
  }
  // More idle connections to the door than the runner has descriptors,
  // none with a pass.
  std::vector<base::Fd> idle;
  for (int i = 0; i < 700; ++i) idle.push_back(dial(home.lan));
  // The door keeps no more than its cap: each new one pushes the
  // longest-waiting out at once.
  EXPECT_TRUE(testutil::Eventually([&] { return still_open(idle) <= 64; }, std::chrono::seconds(3)))
      << still_open(idle) << " idle connections stay open";
  net::ClientRequest health;
  health.url = runner.Base() + "/healthz";
  health.timeout = std::chrono::seconds(5);
  auto healthy = net::Client().Do(Context::Background(), health);
  ASSERT_TRUE(healthy) << "the loopback listener did not answer: " << healthy.error().Message();
  EXPECT_EQ(healthy->status, 200);
  Answer listed = call(runner, "GET", "/workspaces");
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(still_open(clients), clients.size()) << "the runner's own clients lost their connections";
  // The phone with its pass still gets in: an idle stranger makes room.
  auto with_pass = phone(home.lan, "GET", "/workspaces", pass);
  ASSERT_TRUE(with_pass);
  EXPECT_EQ(with_pass->status, 200) << with_pass->raw;
  // Connections that never send a request go after a few seconds.
  EXPECT_TRUE(testutil::Eventually([&] { return still_open(idle) == 0; }, std::chrono::seconds(8)))
      << still_open(idle) << " silent connections are still open";
  idle.clear();

  // An answer to a request without the pass closes its connection.
  base::Fd fd = dial(home.lan);
  const std::string ask = "GET /workspaces HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the door kept the connection open after refusing it: " << answer;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
}

}  // namespace
}  // namespace qvl
