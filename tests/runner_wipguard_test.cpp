// The unpushed-work guard through the built runner: a fresh home with a
// policy file, registered workspaces and agent-session folders, real git
// remotes, a fake ssh that plays the backup machine (and Debian's sshd on
// loopback for the backup over real ssh), the git feature's
// unpushed-work routes, a terminal's close and the runner's shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/wipguard/fixture_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using wipguard::testing::Clone;
using wipguard::testing::FakeSSH;
using wipguard::testing::Git;
using wipguard::testing::Write;

constexpr std::string_view kToken = "wip-token";

// The snapshot branch of `branch` on the bare repository `bare`: its commit,
// "" when there is none.
std::string snapshotOf(const std::string& bare, const std::string& branch) {
  const std::string refs = Git(bare, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/wip/snap/"});
  for (const auto& line : base::Split(refs, "\n")) {
    auto f = base::Fields(line);
    if (f.size() == 2 && f[0].ends_with("/" + branch)) return f[1];
  }
  return "";
}

const base::Json* copyOf(const base::Json& report, const std::string& path) {
  const base::Json* copies = report.find("copies");
  if (copies == nullptr || !copies->is_array()) return nullptr;
  for (const auto& c : copies->as_array()) {
    const base::Json* p = c.find("path");
    if (p != nullptr && p->is_string() && p->as_string() == path) return &c;
  }
  return nullptr;
}

std::string str(const base::Json* c, std::string_view key) {
  if (c == nullptr) return "";
  const base::Json* v = c->find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// The answer of a pass on request, its body as it came and its report.
struct Pushed {
  std::string body;
  base::Json report;
};

// A pass on request over every copy (POST /unpushed/push with "{}"), which
// must answer 200 with a report.
void PushAll(const e2e::RunnerProcess& runner, Pushed& out) {
  auto pass = e2e::Call(runner, kToken, "POST", "/unpushed/push", "{}", 120s);
  ASSERT_EQ(pass.status, 200) << pass.body;
  auto rep = base::Unmarshal(pass.body);
  ASSERT_TRUE(rep) << pass.body;
  out.body = pass.body;
  out.report = std::move(*rep);
}

// A clone placed as a workspace under `root` (moved there with its remote
// kept where it is).
std::string placeWorkspace(const Clone& c, const std::string& root, const std::string& id) {
  const std::string dest = base::Join(root, id);
  EXPECT_TRUE(base::MkdirAll(root, 0755));
  EXPECT_TRUE(base::Rename(c.work, dest));
  return dest;
}

// The clone `c` placed as the workspace "shop" under `root`, with a.txt
// changed for the guard to keep.
std::string placeChangedShop(const Clone& c, const std::string& root) {
  const std::string shop = placeWorkspace(c, root, "shop");
  Write(shop + "/a.txt", "changed\n");
  return shop;
}

// A copy with no remote under `root`: one commit, and a new file in it.
std::string placeLoneCopy(const std::string& root) {
  const std::string lone = base::Join(root, "lone");
  EXPECT_TRUE(base::MkdirAll(lone, 0755));
  Git(lone, {"init", "-q", "-b", "main"});
  Git(lone, {"commit", "-q", "--allow-empty", "-m", "start"});
  Write(lone + "/notes.txt", "mine only\n");
  return lone;
}

TEST(RunnerWipguard, SnapshotsReportsPushesAndHoldsThroughTheRunner) {
  testutil::TempDir home("wipguard-home-");
  FakeSSH ssh;
  const std::string root = home.sub("ws");
  Clone shopC, heldC, sessC, sess2C;
  const std::string shop = placeWorkspace(shopC, root, "shop");
  const std::string held = placeWorkspace(heldC, root, "held");
  const std::string lone = placeLoneCopy(root);
  // Work in each: an edit, a changed secret file, a key in a new file.
  Write(shop + "/a.txt", "changed\n");
  Write(shop + "/.env", "TOKEN=new\n");
  Write(shop + "/keys/deploy.txt", "-----BEGIN EC PRIVATE KEY-----\nabc\n");
  Write(held + "/a.txt", "changed\n");
  Write(sessC.work + "/a.txt", "changed\n");
  Write(sess2C.work + "/a.txt", "changed\n");
  // The agents' transcripts name the session folders.
  auto json = [](const std::string& s) { return base::Marshal(base::Json(s)); };
  Write(home.sub(".claude/projects/p/s.jsonl"), "{\"type\":\"user\",\"cwd\":" + json(sessC.work) + "}\n");
  Write(home.sub(".codex/sessions/2026/12/19/r.jsonl"), "{\"payload\":{\"cwd\":" + json(sess2C.work) + "}}\n");
  Write(home.sub(".quorvel/guard.json"), "{\"holdRemotes\":[" + json(heldC.remote) + "],\"pushRemotes\":[" +
                                             json(sess2C.remote) + "],\"backup\":{\"host\":\"backup\"}}");
  const std::string shop_state = Git(shop, {"rev-parse", "HEAD"}) + Git(shop, {"ls-files", "-s", "--debug"}) +
                                 Git(shop, {"status", "--porcelain", "-uall"});

  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = std::string(kToken),
      .env = {"WORKSPACES_DIR=" + root, "PATH=" + ssh.bin + ":/usr/bin:/bin", "SHELL=/bin/sh",
              "RUNNER_SELF_SWAP=off"},
      .pipe_stderr = true});
  ASSERT_TRUE(runner.WaitHealthy());

  // The report before any pass: discovery gave the lone copy its backup
  // remote, and the held and session copies are listed with their reasons.
  auto first = e2e::Call(runner, kToken, "GET", "/unpushed");
  ASSERT_EQ(first.status, 200) << first.body;
  auto rep = base::Unmarshal(first.body);
  ASSERT_TRUE(rep) << first.body;
  EXPECT_NE(copyOf(*rep, shop), nullptr) << first.body;
  EXPECT_EQ(str(copyOf(*rep, held), "reason"),
            "remote " + base::ToLower(heldC.remote.substr(0, heldC.remote.size() - 4)) +
                " is in holdRemotes of ~/.quorvel/guard.json: kept on this machine");
  EXPECT_TRUE(base::HasPrefix(str(copyOf(*rep, sessC.work), "reason"), "remote ")) << first.body;
  EXPECT_TRUE(base::Contains(str(copyOf(*rep, sessC.work), "reason"), "is not in pushRemotes")) << first.body;
  ASSERT_NE(copyOf(*rep, sess2C.work), nullptr) << first.body;
  EXPECT_EQ(copyOf(*rep, sess2C.work)->find("held"), nullptr) << "its remote is in pushRemotes";
  const std::string backup_url = Git(lone, {"config", "--get", "remote.qvl-backup.url"});
  EXPECT_TRUE(base::HasPrefix(backup_url, "backup:qvl-backup/")) << backup_url;
  // The same report within 20 s, a new one when asked.
  auto cached = e2e::Call(runner, kToken, "GET", "/unpushed");
  EXPECT_EQ(cached.body, first.body);
  auto fresh = e2e::Call(runner, kToken, "GET", "/unpushed?fresh=1");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_NE(base::Unmarshal(fresh.body)->find("at")->as_string(), rep->find("at")->as_string());

  // A pass on request.
  Pushed passed;
  ASSERT_NO_FATAL_FAILURE(PushAll(runner, passed));
  const std::string shop_wip = snapshotOf(shopC.remote, "main");
  ASSERT_FALSE(shop_wip.empty()) << passed.body;
  EXPECT_EQ(str(copyOf(passed.report, shop), "wipSha"), shop_wip);
  EXPECT_EQ(Git(shopC.remote, {"show", shop_wip + ":a.txt"}), "changed");
  EXPECT_EQ(Git(shopC.remote, {"show", shop_wip + ":.env"}), "TOKEN=old");
  EXPECT_EQ(Git(shopC.remote, {"ls-tree", "-r", "--name-only", shop_wip}).find("keys/"), std::string::npos);
  EXPECT_EQ(Git(shopC.remote, {"log", "-1", "--format=%an|%P", shop_wip}), "Quorvel runner|" + Git(shop, {"rev-parse", "HEAD"}));
  const std::string excluded = base::Marshal(*copyOf(passed.report, shop)->find("excluded"));
  EXPECT_TRUE(base::Contains(excluded, "{\"path\":\".env\",\"reason\":\"имя файла похоже на секрет\"}")) << excluded;
  EXPECT_TRUE(base::Contains(excluded, "{\"path\":\"keys/deploy.txt\",\"reason\":\"в тексте форма ключа\"}"))
      << excluded;
  EXPECT_TRUE(base::HasPrefix(str(copyOf(passed.report, shop), "wipNote"), "gitleaks на машине нет"));
  EXPECT_EQ(Git(shop, {"rev-parse", "HEAD"}) + Git(shop, {"ls-files", "-s", "--debug"}) +
                Git(shop, {"status", "--porcelain", "-uall"}),
            shop_state);
  EXPECT_FALSE(snapshotOf(sess2C.remote, "main").empty());
  EXPECT_EQ(snapshotOf(heldC.remote, "main"), "");
  EXPECT_EQ(snapshotOf(sessC.remote, "main"), "");
  const std::string lone_bare = ssh.root + "/backup/" + backup_url.substr(std::string("backup:").size());
  EXPECT_FALSE(snapshotOf(lone_bare, "main").empty()) << lone_bare;
  EXPECT_EQ(str(copyOf(passed.report, lone), "remote"), "qvl-backup");

  // The report file: owner-only, in an owner-only folder.
  struct stat st {};
  ASSERT_EQ(::stat(home.sub(".qvl/unpushed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.sub(".qvl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = base::ReadFile(home.sub(".qvl/unpushed.json"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(base::HasPrefix(*file, "{\n  \"at\": ")) << *file;

  // Pushing one copy: unknown ones are refused, a known one answers it.
  auto unknown = e2e::Call(runner, kToken, "POST", "/unpushed/push", R"({"path":"/nowhere"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"not_found\",\"message\":\"this is not a working copy the runner knows\"}\n");
  auto refused = e2e::Call(runner, kToken, "POST", "/unpushed/push", R"({"path":)" + json(held) + "}");
  EXPECT_EQ(refused.status, 404) << "a held copy is not pushed on request";
  auto bad = e2e::Call(runner, kToken, "POST", "/unpushed/push", "[1]");
  EXPECT_EQ(bad.status, 400);
  auto one = e2e::Call(runner, kToken, "POST", "/unpushed/push", R"({"path":)" + json(shop) + "}", 120s);
  ASSERT_EQ(one.status, 200) << one.body;
  auto pushed = base::Unmarshal(one.body);
  ASSERT_TRUE(pushed && pushed->find("copy") != nullptr) << one.body;
  EXPECT_EQ(str(pushed->find("copy"), "path"), shop);
  EXPECT_EQ(snapshotOf(shopC.remote, "main"), str(pushed->find("copy"), "wipSha"));
  auto ws = e2e::Call(runner, kToken, "GET", "/workspaces/shop/unpushed");
  ASSERT_EQ(ws.status, 200) << ws.body;
  auto ws_rep = base::Unmarshal(ws.body);
  ASSERT_TRUE(ws_rep);
  EXPECT_EQ(ws_rep->find("copies")->as_array().size(), 1u) << ws.body;

  // Closing a terminal of the workspace saves what it left.
  Write(shop + "/a.txt", "from the terminal\n");
  auto opened = e2e::Call(runner, kToken, "POST", "/workspaces/shop/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string sid = base::Unmarshal(opened.body)->find("sid")->as_string();
  auto closed = e2e::Call(runner, kToken, "DELETE", "/workspaces/shop/terms/" + sid);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        const std::string sha = snapshotOf(shopC.remote, "main");
        return !sha.empty() && Git(shopC.remote, {"show", sha + ":a.txt"}) == "from the terminal";
      },
      60s));

  // At shutdown the last pass takes the newest work.
  Write(shop + "/a.txt", "at the end\n");
  ASSERT_TRUE(runner.child().Signal(SIGTERM));
  auto status = runner.child().Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  const std::string log = runner.DrainStderr();
  EXPECT_EQ(Git(shopC.remote, {"show", snapshotOf(shopC.remote, "main") + ":a.txt"}), "at the end") << log;
  EXPECT_EQ(log.find("did not finish in time"), std::string::npos) << log;
  EXPECT_NE(log.find("wipguard: " + lone + " has no remote, backup remote " + backup_url), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(kToken)), std::string::npos);
}

// A runner over the workspaces in `root` whose ssh is the one in `bin`,
// its standard error kept.
e2e::RunnerOptions OverSsh(const testutil::TempDir& home, const std::string& root, const std::string& bin) {
  return {.home = home.path(),
          .token = std::string(kToken),
          .env = {"WORKSPACES_DIR=" + root, "PATH=" + bin + ":/usr/bin:/bin", "RUNNER_SELF_SWAP=off"},
          .pipe_stderr = true};
}

TEST(RunnerWipguard, AMalformedPolicyIsSaidOnceAndAnUnreachableBackupStaysUnprotected) {
  testutil::TempDir home("wipguard-home-");
  FakeSSH ssh;
  const std::string root = home.sub("ws");
  const std::string lone = placeLoneCopy(root);
  Clone refusingC;
  const std::string refusing = placeWorkspace(refusingC, root, "refusing");
  Write(refusingC.remote + "/hooks/pre-receive", "#!/bin/sh\necho 'not here' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((refusingC.remote + "/hooks/pre-receive").c_str(), 0755), 0);
  Write(refusing + "/a.txt", "changed\n");
  Write(home.sub(".quorvel/guard.json"), "{\"backup\": {\"host\": \"unreachable\"}}");
  e2e::RunnerProcess runner(OverSsh(home, root, ssh.bin));
  ASSERT_TRUE(runner.WaitHealthy());
  Pushed passed;
  ASSERT_NO_FATAL_FAILURE(PushAll(runner, passed));
  const base::Json* c = copyOf(passed.report, lone);
  ASSERT_NE(c, nullptr) << passed.body;
  EXPECT_FALSE(c->find("protected")->as_bool());
  EXPECT_EQ(passed.report.find("unprotected")->as_int(), 2);
  EXPECT_EQ(Git(lone, {"remote"}), "");
  // A push the remote refuses answers 502 with the copy and its reason.
  auto failed = e2e::Call(runner, kToken, "POST", "/unpushed/push",
                          "{\"path\":" + base::Marshal(base::Json(refusing)) + "}", 120s);
  EXPECT_EQ(failed.status, 502) << failed.body;
  auto f = base::Unmarshal(failed.body);
  ASSERT_TRUE(f) << failed.body;
  EXPECT_EQ(str(&*f, "error"), "push_failed");
  EXPECT_TRUE(base::HasPrefix(str(&*f, "message"), "push на origin не прошёл: ")) << failed.body;
  EXPECT_EQ(str(f->find("copy"), "path"), refusing);

  Write(home.sub(".quorvel/guard.json"), "{\"backup\": ");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(e2e::Call(runner, kToken, "GET", "/unpushed?fresh=1").status, 200);
  ASSERT_TRUE(runner.child().Signal(SIGTERM));
  (void)runner.child().Wait();
  const std::string log = runner.DrainStderr();
  EXPECT_NE(log.find("wipguard: backup for " + lone + ": create unreachable:qvl-backup/"), std::string::npos)
      << log;
  size_t said = 0;
  for (size_t at = log.find("guard.json: "); at != std::string::npos; at = log.find("guard.json: ", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_NE(log.find("the empty policy applies"), std::string::npos) << log;
}

TEST(RunnerWipguard, OffMeansNoGuardAndNoRoutes) {
  testutil::TempDir home("wipguard-home-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = std::string(kToken), .env = {"QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off"}});
  ASSERT_TRUE(runner.WaitHealthy());
  for (auto [method, path] : {std::pair{"GET", "/unpushed"}, std::pair{"POST", "/unpushed/push"},
                              std::pair{"GET", "/workspaces/x/unpushed"}}) {
    auto r = e2e::Call(runner, kToken, method, path, "{}");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "{\"error\":\"unpushed_off\",\"message\":\"this runner does not watch unpushed work\"}\n");
  }
  EXPECT_FALSE(base::Exists(home.sub(".qvl/unpushed.json")));
}

// The loop's first pass comes on its own, once its delay after the start
// is over (a minute unless QVL_WIPGUARD_FIRST says otherwise), and not before.
TEST(RunnerWipguard, TheFirstPassComesAfterItsDelay) {
  testutil::TempDir home("wipguard-home-");
  const std::string root = home.sub("ws");
  Clone c;
  placeChangedShop(c, root);
  const auto started = std::chrono::steady_clock::now();
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(),
                                               .token = std::string(kToken),
                                               .env = {"WORKSPACES_DIR=" + root, "RUNNER_SELF_SWAP=off",
                                                       "QVL_WIPGUARD_FIRST=4s"}});
  ASSERT_TRUE(runner.WaitHealthy());
  ASSERT_TRUE(testutil::Eventually([&] { return !snapshotOf(c.remote, "main").empty(); }, 180s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(testutil::Eventually([&] { return base::Exists(home.sub(".qvl/unpushed.json")); }, 60s));
}

// The backup machine behind real ssh: Debian's sshd on a loopback port of
// its own, with a host key, a client key and a forced command that runs
// what the client asks in the machine's folder; the client is the real ssh,
// handed the test's configuration by a wrapper first on PATH.
class LoopbackSSH {
 public:
  LoopbackSSH() {
    if (!base::Exists("/usr/sbin/sshd") || !proc::LookPath("ssh-keygen")) return;
    if (::geteuid() == 0 && !base::Exists("/run/sshd")) (void)base::MkdirAll("/run/sshd", 0755);
    EXPECT_TRUE(base::MkdirAll(bin, 0755));
    EXPECT_TRUE(base::MkdirAll(machine, 0755));
    for (const char* key : {"host_key", "client_key"}) {
      auto made = proc::Run(Context::Background(),
                            proc::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.sub(key)},
                                          .timeout = 30s});
      if (!made || made->exit_code != 0) return;
    }
    auto pub = base::ReadFile(dir.sub("client_key.pub"));
    if (!pub) return;
    EXPECT_TRUE(base::WriteFileAtomic(dir.sub("authorized_keys"), *pub, 0600));
    const int port = e2e::FreePort();
    const std::string user = userName();
    Write(dir.sub("sshd_config"),
          "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir.sub("host_key") +
              "\nPidFile " + dir.sub("sshd.pid") + "\nAuthorizedKeysFile " + dir.sub("authorized_keys") +
              "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
              "PermitRootLogin prohibit-password\nForceCommand cd '" + machine +
              "' && exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    Write(dir.sub("ssh_config"), "Host backup\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n  User " +
                                     user + "\n  IdentityFile " + dir.sub("client_key") +
                                     "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                                     "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  BatchMode yes\n");
    EXPECT_TRUE(base::WriteFileAtomic(bin + "/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + dir.sub("ssh_config") +
                                                        "' \"$@\"\n", 0755));
    auto child = proc::Start(Context::Background(),
                             proc::Command{.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir.sub("sshd_config")}});
    if (!child) return;
    sshd_.emplace(std::move(*child));
    // Up once a command goes through it.
    up_ = testutil::Eventually(
        [&] {
          auto out =
              proc::Run(Context::Background(), proc::Command{.argv = {bin + "/ssh", "backup", "pwd"}, .timeout = 20s});
          return out && out->exit_code == 0 && base::TrimSpace(out->out) == machine;
        },
        30s);
  }
  ~LoopbackSSH() {
    if (sshd_) {
      (void)sshd_->Signal(SIGTERM);
      (void)sshd_->Wait();
    }
  }
  [[nodiscard]] bool Up() const { return up_; }

  testutil::TempDir dir{"wipguard-sshd-"};
  std::string bin = dir.sub("bin");
  std::string machine = dir.sub("machine");

 private:
  static std::string userName() {
    auto out = proc::Run(Context::Background(), proc::Command{.argv = {"id", "-un"}, .timeout = 10s});
    return out ? std::string(base::TrimSpace(out->out)) : "root";
  }
  std::optional<proc::Child> sshd_;
  bool up_ = false;
};

TEST(RunnerWipguard, ACopyWithoutARemoteIsBackedUpOverRealSsh) {
  LoopbackSSH ssh;
  if (!ssh.Up()) GTEST_SKIP() << "sshd is not installed (bash scripts/setup.sh)";
  testutil::TempDir home("wipguard-home-");
  const std::string root = home.sub("ws");
  const std::string lone = placeLoneCopy(root);
  Write(home.sub(".quorvel/guard.json"), "{\"backup\":{\"host\":\"backup\"}}");
  e2e::RunnerProcess runner(OverSsh(home, root, ssh.bin));
  ASSERT_TRUE(runner.WaitHealthy());
  Pushed passed;
  ASSERT_NO_FATAL_FAILURE(PushAll(runner, passed));
  EXPECT_EQ(str(copyOf(passed.report, lone), "remote"), "qvl-backup") << passed.body;
  const std::string url = Git(lone, {"config", "--get", "remote.qvl-backup.url"});
  ASSERT_TRUE(base::HasPrefix(url, "backup:qvl-backup/")) << url;
  // The bare repository was made on the machine, and the snapshot went there.
  const std::string bare = ssh.machine + "/" + url.substr(std::string("backup:").size());
  const std::string wip = snapshotOf(bare, "main");
  ASSERT_FALSE(wip.empty()) << bare << "\n" << runner.DrainStderr();
  EXPECT_EQ(Git(bare, {"show", wip + ":notes.txt"}), "mine only");
  EXPECT_EQ(Git(lone, {"remote"}), "qvl-backup");
}

// The guard's git runs through the runner's one git runner: its fixed
// environment holds under a person's own locale (git's words in a reason
// stay git's English ones), and a file whose name reads as a pattern is
// that one file, never every file it would match.
TEST(RunnerWipguard, ItsGitRunsWithTheOneRunnersEnvironmentAndLiteralPaths) {
  testutil::TempDir home("wipguard-env-");
  const std::string root = home.sub("ws");
  Clone shopC;
  const std::string shop = placeChangedShop(shopC, root);
  // Left out for its size, and named like a pattern that matches the small
  // new file beside it.
  Write(shop + "/big*.bin", std::string(6 << 20, 'x'));
  Write(shop + "/big-small.bin", "small\n");
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = std::string(kToken),
      .env = {"WORKSPACES_DIR=" + root, "RUNNER_SELF_SWAP=off", "LANG=C.UTF-8", "LANGUAGE=de"}});
  ASSERT_TRUE(runner.WaitHealthy());
  Pushed passed;
  ASSERT_NO_FATAL_FAILURE(PushAll(runner, passed));
  const std::string wip = snapshotOf(shopC.remote, "main");
  ASSERT_FALSE(wip.empty()) << passed.body;
  // The big file is left out alone; the file its name would match as a
  // pattern is in the snapshot.
  EXPECT_EQ(Git(shopC.remote, {"show", wip + ":a.txt"}), "changed");
  EXPECT_EQ(Git(shopC.remote, {"show", wip + ":big-small.bin"}), "small");
  EXPECT_EQ(Git(shopC.remote, {"ls-tree", "--name-only", wip}).find("big*"), std::string::npos);
  // A remote that refuses: the reason carries git's own first line.
  ASSERT_TRUE(base::RemoveAll(shopC.remote));
  Write(shop + "/a.txt", "changed again\n");
  Pushed failed;
  ASSERT_NO_FATAL_FAILURE(PushAll(runner, failed));
  const std::string reason = str(copyOf(failed.report, shop), "reason");
  EXPECT_TRUE(base::HasPrefix(reason, "push на origin не прошёл: fatal: ")) << reason;
  EXPECT_FALSE(base::Contains(reason, "Schwerwiegend")) << reason;
}

}  // namespace
}  // namespace qvl
