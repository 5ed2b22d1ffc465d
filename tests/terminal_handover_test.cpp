// Shells that live in the runner itself (no shell holder) across an upgrade
// in place: the built qvl-runner execs into itself and the new image takes
// the terminals over; when the exec fails, the terminals come back to the
// image that stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"
#include "tests/holder_conn.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "handover-e2e-token";

struct Runner {
  testutil::TempDir home{"handover-e2e"};
  std::string workspaces = home.path() + "/ws";
  std::string log = home.path() + "/runner.log";
  std::vector<std::string> env;
  std::string exe;
  std::unique_ptr<e2e::RunnerProcess> proc;

  // The built runner, or the program `exe`; `more` settings after the
  // test's own (the self-swap watch is off unless they turn it on).
  explicit Runner(std::vector<std::string> more = {}, std::string program = {}) : exe(std::move(program)) {
    EXPECT_TRUE(base::MkdirAll(workspaces + "/w1", 0755));
    env = {"WORKSPACES_DIR=" + workspaces, "SHELL=/bin/sh", "QVL_WIPGUARD=0",
           "RUNNER_SELF_SWAP=off", "QVL_PTYD=0", "RUNNER_LOG_FILE=" + log};
    for (auto& e : more) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(std::move(e));
    }
    Start(0);
  }
  ~Runner() {
    proc.reset();
    // The holder this test's runners started, by the pid its lock line names.
    if (auto lock = base::ReadFile(HolderDir() + "/ptyd.lock"); lock && base::HasPrefix(*lock, "pid=")) {
      const int pid = std::stoi(lock->substr(4));
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  void Start(int port) {
    proc = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.exe = exe, .home = home.path(), .token = kToken, .env = env, .port = port,
                           .pipe_stderr = false});
  }
  // Ends the runner with `sig` and waits for it; its port.
  int Stop(int sig) {
    const int port = proc->port();
    (void)proc->child().Signal(sig);
    (void)proc->child().Wait();
    proc.reset();
    return port;
  }
  // Ends the runner with `sig` and starts it again on the same address.
  void Restart(int sig) { Start(Stop(sig)); }

  std::string HolderDir() const {
    for (const auto& e : env) {
      if (e.starts_with("QVL_PTYD_DIR=")) return e.substr(13);
    }
    return home.path() + "/.quorvel";
  }

  Result<net::ClientResponse> Do(const std::string& method, const std::string& path, std::string body = "") {
    return e2e::Send(*proc, kToken, method, path, std::move(body));
  }

  std::unique_ptr<net::WebSocket> Dial(const std::string& path_and_query) {
    std::string url = "ws://127.0.0.1:" + std::to_string(proc->port()) + path_and_query + "&token=" + kToken;
    auto ws = net::DialWebSocket(Context::Background(), url);
    return ws ? std::move(*ws) : nullptr;
  }

  std::string Log() {
    auto data = base::ReadFile(log);
    return data ? *data : std::string();
  }

  // Opens a shell tab in w1 and waits for its prompt; its sid.
  std::string OpenShell() {
    auto opened = Do("POST", "/workspaces/w1/terms", R"({"cmd":"shell"})");
    EXPECT_TRUE(opened && opened->status == 201) << (opened ? opened->body : opened.error().Message());
    if (!opened || opened->status != 201) return "";
    return (*base::Unmarshal(opened->body))["sid"].as_string();
  }

  Result<> Type(const std::string& sid, const std::string& text) {
    base::Json body = base::Json::object();
    body["input"] = text;
    auto typed = Do("POST", "/workspaces/w1/terms/" + sid + "/input", base::Marshal(body));
    if (!typed) return Fail(typed.error());
    if (typed->status != 200) return Failf("input: {} {}", typed->status, typed->body);
    return Ok();
  }

  // The backlog a fresh viewer of `sid` is sent; "" when it cannot attach.
  std::string Backlog(const std::string& sid) {
    auto ws = Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&take=0");
    if (!ws) return "";
    auto first = ws->Read();
    return first ? first->data : std::string();
  }

  // The shell tabs of w1 as listed.
  base::Json Tabs() {
    auto list = Do("GET", "/workspaces/w1/terms");
    if (!list || list->status != 200) return base::Json::array();
    auto j = base::Unmarshal(list->body);
    return j ? (*j)["sessions"] : base::Json::array();
  }
};

bool Eventually(const std::function<bool()>& pred, int tries = 400) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

// A shell loop that prints L1 ... L<n>, then `done` (which starts with
// "DO"; the command spells it DO''NE, so that the shell's echo of the
// command does not show it). The lines come 5 ms apart, so that they run
// straight through whatever the test does meanwhile, until the file `go`
// exists: the rest then come at once, and the test need not wait out the
// whole sequence.
std::string NumberedLoop(int n, const std::string& go, const std::string& done) {
  return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do i=$((i+1)); echo L$i; [ -e '" + go +
         "' ] || sleep 0.005; done; echo " + done.substr(0, 2) + "''" + done.substr(2) + "\r";
}

// Whether the process `pid` has ended: gone, or a zombie its parent has
// not reaped yet.
bool Ended(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Creates the empty file `path`.
void Touch(const std::string& path) { ASSERT_TRUE(base::WriteFileAtomic(path, "", 0600)); }

// Whether the shell has shown its first prompt ("$ ", or "# " for root).
bool Prompted(std::string_view out) { return base::Contains(out, "$ ") || base::Contains(out, "# "); }

// The numbers of the lines "L<k>" in `out`, in order.
std::vector<int> Numbered(std::string_view out) { return testutil::Numbered(out, 'L'); }
using testutil::OneTo;

// The holder's shells: {hid, label}.
std::vector<std::pair<std::string, base::Json>> HolderShells(const std::string& dir) {
  HolderConn c(dir + "/ptyd.sock");
  c.Send('C', R"({"op":"list"})");
  std::vector<std::pair<std::string, base::Json>> out;
  auto listed = c.Control();
  if (const auto* sessions = listed.find("sessions"); sessions != nullptr) {
    for (const auto& h : sessions->as_array()) {
      const auto* label = h.find("label");
      auto l = label != nullptr ? base::Unmarshal(label->as_string()) : Result<base::Json>(base::Json());
      out.emplace_back(h["hid"].as_string(), l ? *l : base::Json());
    }
  }
  return out;
}

// The terminal masters process `pid` holds open: for each, whether it is
// close-on-exec.
std::vector<bool> PtyMasters(int pid) {
  std::vector<bool> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (lec || !base::HasSuffix(target, "ptmx")) continue;
    auto info = base::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    unsigned flags = 0;
    for (const auto& line : base::Split(info.value_or(""), "\n")) {
      if (!base::HasPrefix(line, "flags:")) continue;
      const std::string v(base::TrimSpace(line.substr(6)));
      std::from_chars(v.data(), v.data() + v.size(), flags, 8);
    }
    out.push_back((flags & 02000000U) != 0);
  }
  return out;
}

// A shell holder of `r`'s home, started before any runner starts one.
Result<proc::Child> StartHolder(const Runner& r) {
  return proc::Start(Context::Background(),
                     proc::Command{.argv = {e2e::BuiltRunner(), "ptyd"},
                                   .env = std::vector<std::string>{"HOME=" + r.home.path(), "PATH=/usr/bin:/bin"}});
}

// Opens a shell in `r` and waits for its prompt: its sid, or "" with the
// test failed.
std::string OpenPromptedShell(Runner& r) {
  const std::string sid = r.OpenShell();
  if (sid.empty()) return "";
  if (!Eventually([&] { return Prompted(r.Backlog(sid)); })) {
    ADD_FAILURE() << "the shell never prompted: " << r.Log();
    return "";
  }
  return sid;
}

// After the runner changed under it: the one tab is still `sid` (its shell
// still `pid`, when given), its backlog still holds `kept`, and `line`
// typed into it comes back with `echoed`.
void ExpectTheShellGoesOn(Runner& r, const std::string& sid, std::string_view kept, const std::string& line,
                          std::string_view echoed, std::optional<int64_t> pid = std::nullopt) {
  auto tabs = r.Tabs();
  ASSERT_EQ(tabs.size(), 1u) << base::Marshal(tabs);
  EXPECT_EQ(tabs[0]["sid"].as_string(), sid);
  if (pid) EXPECT_EQ(tabs[0]["pid"].as_int(), *pid);
  EXPECT_TRUE(base::Contains(r.Backlog(sid), kept));
  ASSERT_TRUE(r.Type(sid, line));
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), echoed); })) << r.Backlog(sid);
}

// Asks `r` to upgrade in place, which it takes on (202, with its one
// shell), and waits until its log says `done`.
void UpgradeWithOneShell(Runner& r, std::string_view done) {
  auto upgrade = r.Do("POST", "/runner/upgrade", "");
  ASSERT_TRUE(upgrade);
  ASSERT_EQ(upgrade->status, 202) << upgrade->body;
  EXPECT_EQ(upgrade->body, "{\"replacing\":true,\"shells\":1}\n");
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Log(), done); })) << r.Log();
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TerminalHandover, AHeldShellKeepsEveryLineOnceAcrossARunnerThatStopsOrIsKilled) {
  Runner r({"QVL_PTYD=1"});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(HolderShells(r.HolderDir()).size(), 1u) << "the shell is not in the holder: " << r.Log();
  const int64_t pid = r.Tabs()[0]["pid"].as_int();
  // The holder the runner started, and the shell, carry no runner token.
  auto lock = base::ReadFile(r.HolderDir() + "/ptyd.lock");
  ASSERT_TRUE(lock && base::HasPrefix(*lock, "pid="));
  // Its output goes to its private log, which it opens with its socket.
  const std::string holder_pid = lock->substr(4, lock->find(' ') - 4);
  auto holder_log = base::ReadFile(r.HolderDir() + "/ptyd.log");
  ASSERT_TRUE(holder_log);
  EXPECT_TRUE(base::Contains(*holder_log, "holding shells at " + r.HolderDir() + "/ptyd.sock (build 0.9.58, pid " +
                                              holder_pid + ")"))
      << *holder_log;
  struct stat st {};
  ASSERT_EQ(::stat((r.HolderDir() + "/ptyd.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& who : {holder_pid, std::to_string(pid)}) {
    auto environ = base::ReadFile("/proc/" + who + "/environ");
    ASSERT_TRUE(environ) << who;
    EXPECT_TRUE(base::Contains(*environ, "HOME=" + r.home.path())) << who;
    EXPECT_FALSE(base::Contains(*environ, "TERMINAL_TOKEN=")) << who;
  }
  int round = 0;
  for (int sig : {SIGTERM, SIGKILL}) {
    ++round;
    // A numbered sequence that runs straight through the stop and the new
    // start on the same address.
    const std::string done = "DONE" + std::to_string(round);
    const std::string go = r.home.path() + "/go" + std::to_string(round);
    ASSERT_TRUE(r.Type(sid, NumberedLoop(300, go, done)));
    ASSERT_TRUE(Eventually([&] { return Numbered(r.Backlog(sid)).size() > 20; }));
    r.Restart(sig);
    ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
    auto tabs = r.Tabs();
    ASSERT_EQ(tabs.size(), 1u) << "after signal " << sig << ": " << base::Marshal(tabs);
    EXPECT_EQ(tabs[0]["sid"].as_string(), sid);
    EXPECT_EQ(tabs[0]["pid"].as_int(), pid);
    Touch(go);
    std::string seen;
    ASSERT_TRUE(Eventually([&] {
      seen = r.Backlog(sid);
      return base::Contains(seen, done);
    })) << seen;
    const std::string lines = seen.substr(seen.rfind(std::string("DO''NE") + std::to_string(round)));
    EXPECT_EQ(Numbered(lines), OneTo(300)) << "after signal " << sig;
    ASSERT_TRUE(r.Type(sid, "echo again$((" + std::to_string(sig) + "+0))\r"));
    EXPECT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "again" + std::to_string(sig)); }));
  }
  EXPECT_TRUE(base::Contains(r.Log(), "terminal: 1 shell(s) outlived the runner in the holder and are back"));

  // Closing the tab ends the shell in the holder; the holder's report of
  // the end reaches the runner, and the holder forgets the shell.
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed && closed->status == 200);
  EXPECT_TRUE(Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  EXPECT_TRUE(Eventually([&] { return HolderShells(r.HolderDir()).empty(); }));
  std::string rec;
  EXPECT_TRUE(Eventually([&] {
    rec = base::ReadFile(r.home.path() + "/.quorvel/terminal/" + sid + ".json").value_or("");
    return base::Contains(rec, R"("reason":)");
  }));
  EXPECT_TRUE(base::Contains(rec, R"("reason":"killed")")) << rec;
  EXPECT_TRUE(r.proc->WaitHealthy());
}

TEST(TerminalHandover, AFailedExecGivesAHeldShellBackToTheRunnerThatStays) {
  // The holder runs already, so the broken build is never started as one.
  testutil::TempDir bin("handover-e2e-bin");
  const std::string broken = bin.path() + "/qvl-runner";
  ASSERT_TRUE(base::WriteFileAtomic(broken, "this is not a program\n", 0755));
  Runner r({"QVL_PTYD=1", "QUORVEL_RUNNER_EXE=" + broken});
  auto holder = StartHolder(r);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(Eventually([&] { return base::Exists(r.HolderDir() + "/ptyd.sock"); }));
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(HolderShells(r.HolderDir()).size(), 1u) << r.Log();
  ASSERT_TRUE(r.Type(sid, "echo before$((5+5))\r"));
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "before10"); }));

  ASSERT_NO_FATAL_FAILURE(UpgradeWithOneShell(r, "upgrade: 1 shell(s) are live again on this build"));
  ExpectTheShellGoesOn(r, sid, "before10", "echo after$((6+6))\r", "after12");
  (void)holder->Kill();
  (void)holder->Wait();
}

TEST(TerminalHandover, ARunnerNamedByARelativePathStillStartsItsHolder) {
  // The runner and this test share a working folder; the holder starts in
  // the home folder, where the relative name leads nowhere.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  const std::string rel = std::filesystem::relative(e2e::BuiltRunner(), here).string();
  ASSERT_NE(rel.front(), '/');
  ASSERT_NE(rel.find('/'), std::string::npos) << rel;
  Runner r({"QVL_PTYD=1", "QUORVEL_RUNNER_EXE=" + rel});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  ASSERT_FALSE(r.OpenShell().empty());
  EXPECT_EQ(HolderShells(r.HolderDir()).size(), 1u) << r.Log();
  EXPECT_FALSE(base::Contains(r.Log(), "shell holder unavailable")) << r.Log();
}

TEST(TerminalHandover, RunnersSharingAHolderEachTakeBackOnlyTheirOwnShells) {
  testutil::TempDir shared("handover-e2e-shared");
  const std::string dir = shared.path() + "/holder";
  Runner a({"QVL_PTYD=1", "QVL_PTYD_DIR=" + dir});
  Runner b({"QVL_PTYD=1", "QVL_PTYD_DIR=" + dir});
  ASSERT_TRUE(a.proc->WaitHealthy() && b.proc->WaitHealthy());
  const std::string sa = a.OpenShell();
  const std::string sb = b.OpenShell();
  ASSERT_FALSE(sa.empty() || sb.empty());
  ASSERT_TRUE(Eventually([&] { return HolderShells(dir).size() == 2; }));
  // Each label names the runner's own address.
  for (const auto& [hid, label] : HolderShells(dir)) {
    const auto& r = label["sid"].as_string() == sa ? a : b;
    EXPECT_EQ(label["addr"].as_string(), "127.0.0.1:" + std::to_string(r.proc->port())) << base::Marshal(label);
  }
  a.Restart(SIGTERM);
  b.Restart(SIGKILL);
  ASSERT_TRUE(a.proc->WaitHealthy() && b.proc->WaitHealthy());
  for (auto [r, mine] : {std::pair{&a, sa}, std::pair{&b, sb}}) {
    auto tabs = r->Tabs();
    ASSERT_EQ(tabs.size(), 1u) << base::Marshal(tabs);
    EXPECT_EQ(tabs[0]["sid"].as_string(), mine);
  }
}

TEST(TerminalHandover, TwoRunnersOfOneHomeNeverEndEachOthersLiveShells) {
  // One home: one holder and one transcript folder for both.
  Runner a({"QVL_PTYD=1"});
  Runner b({"QVL_PTYD=1", "HOME=" + a.home.path()});
  ASSERT_TRUE(a.proc->WaitHealthy() && b.proc->WaitHealthy()) << a.Log() << b.Log();
  const std::string sa = a.OpenShell();
  const std::string sb = b.OpenShell();
  ASSERT_FALSE(sa.empty() || sb.empty());
  ASSERT_TRUE(Eventually([&] { return HolderShells(a.HolderDir()).size() == 2; }));
  const int64_t pa = a.Tabs()[0]["pid"].as_int();
  const int64_t pb = b.Tabs()[0]["pid"].as_int();
  // Each starts again, in turn, a few times, by a stop or a kill; each time
  // the other one is up, and every shell lives on with its own runner.
  const std::vector<std::pair<Runner*, int>> restarts = {
      {&a, SIGTERM}, {&b, SIGTERM}, {&a, SIGTERM}, {&b, SIGKILL}, {&a, SIGKILL}, {&b, SIGTERM}};
  for (const auto& [r, sig] : restarts) {
    const std::string which = r == &a ? "a" : "b";
    r->Restart(sig);
    ASSERT_TRUE(r->proc->WaitHealthy()) << r->Log();
    for (auto [runner, mine, pid] : {std::tuple{&a, sa, pa}, std::tuple{&b, sb, pb}}) {
      auto tabs = runner->Tabs();
      ASSERT_EQ(tabs.size(), 1u) << "after " << which << " got signal " << sig << ": " << base::Marshal(tabs);
      EXPECT_EQ(tabs[0]["sid"].as_string(), mine);
      EXPECT_EQ(tabs[0]["pid"].as_int(), pid);
      EXPECT_FALSE(Ended(pid)) << "after " << which << " got signal " << sig;
    }
  }
  // Both still type into their own shells.
  for (auto [runner, mine] : {std::pair{&a, sa}, std::pair{&b, sb}}) {
    ASSERT_TRUE(runner->Type(mine, "echo still$((40+2))\r"));
    EXPECT_TRUE(Eventually([&] { return base::Contains(runner->Backlog(mine), "still42"); }));
  }
  EXPECT_EQ(HolderShells(a.HolderDir()).size(), 2u);
}

TEST(TerminalHandover, AShellWhoseRunnerWasKilledIsTakenByTheNextRunnerOfItsHomeOnAnotherAddress) {
  // The grace a gone runner has to come back for its shells, shortened.
  Runner r({"QVL_PTYD=1", "QVL_ORPHAN_SHELL_GRACE=1s"});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  const int64_t pid = r.Tabs()[0]["pid"].as_int();
  // A child of the shell that would run on unseen.
  ASSERT_TRUE(r.Type(sid, "sleep 300 & echo child=$!\r"));
  // The pid as the shell printed it (its echo of the command shows "$!").
  int64_t child = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string seen = r.Backlog(sid);
    for (size_t at = seen.find("child="); at != std::string::npos; at = seen.find("child=", at + 1)) {
      const size_t from = at + 6;
      const size_t to = seen.find_first_not_of("0123456789", from);
      if (to != std::string::npos && to > from) {
        child = std::stoll(seen.substr(from, to - from));
        return true;
      }
    }
    return false;
  }));
  ASSERT_FALSE(Ended(child));
  const int old_port = r.Stop(SIGKILL);
  // Started again on another address: once the grace has passed, the
  // shell and its child are its own.
  r.Start(0);
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  ASSERT_NE(r.proc->port(), old_port);
  ASSERT_TRUE(Eventually([&] { return r.Tabs().size() == 1; })) << r.Log();
  auto tabs = r.Tabs();
  ASSERT_EQ(tabs.size(), 1u) << base::Marshal(tabs);
  EXPECT_EQ(tabs[0]["sid"].as_string(), sid);
  EXPECT_EQ(tabs[0]["pid"].as_int(), pid);
  // The holder keeps it under the new runner's name now.
  auto held = HolderShells(r.HolderDir());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].second["addr"].as_string(), "127.0.0.1:" + std::to_string(r.proc->port()));
  ASSERT_TRUE(r.Type(sid, "echo back$((6*7))\r"));
  EXPECT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "back42"); }));
  // A clean stop and a start on that address: it is held again.
  r.Restart(SIGTERM);
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  tabs = r.Tabs();
  ASSERT_EQ(tabs.size(), 1u) << base::Marshal(tabs);
  EXPECT_EQ(tabs[0]["sid"].as_string(), sid);
  EXPECT_FALSE(Ended(child));
  // Closing the tab ends the shell, and the holder forgets it.
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed && closed->status == 200);
  EXPECT_TRUE(Eventually([&] { return Ended(pid); }));
  EXPECT_TRUE(Eventually([&] { return HolderShells(r.HolderDir()).empty(); }));
  ::kill(static_cast<pid_t>(child), SIGKILL);
}

TEST(TerminalHandover, ALabelWithoutAnAddressBelongsOnlyToTheDefaultAddress) {
  Runner r({"QVL_PTYD=1"});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  auto holder = StartHolder(r);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(Eventually([&] { return base::Exists(r.HolderDir() + "/ptyd.sock"); }));
  // Two shells labelled as a runner labels them: one without an address,
  // one with this runner's.
  const std::string mine = "0123456789abcdef0123456789abcdef";
  const std::string nobodys = "fedcba9876543210fedcba9876543210";
  auto label = [&](const std::string& sid, const std::string& addr) {
    base::Json l = base::Json::object();
    l["sid"] = sid;
    l["scope"] = "w1";
    l["cmd"] = "shell";
    l["started"] = "2026-01-02T03:04:05Z";
    if (!addr.empty()) l["addr"] = addr;
    return base::Marshal(l);
  };
  for (const auto& [sid, addr] : {std::pair{nobodys, std::string()},
                                  std::pair{mine, "127.0.0.1:" + std::to_string(r.proc->port())}}) {
    base::Json open = base::Json::object();
    open["op"] = "open";
    open["argv"] = base::Json::array();
    open["argv"].push_back("/bin/sh");
    open["label"] = label(sid, addr);
    HolderConn c(r.HolderDir() + "/ptyd.sock");
    c.Send('C', base::Marshal(open));
    ASSERT_EQ(c.Control()["op"].as_string(), "attached");
  }
  r.Restart(SIGTERM);
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  auto tabs = r.Tabs();
  ASSERT_EQ(tabs.size(), 1u) << base::Marshal(tabs);
  EXPECT_EQ(tabs[0]["sid"].as_string(), mine);
  EXPECT_EQ(HolderShells(r.HolderDir()).size(), 2u);
  (void)holder->Kill();
  (void)holder->Wait();
}

TEST(TerminalHandover, AHeldShellGrabbedByAnotherClientIsTakenBackFiveTimesAndNoMore) {
  Runner r({"QVL_PTYD=1"});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  auto shells = HolderShells(r.HolderDir());
  ASSERT_EQ(shells.size(), 1u);
  const std::string hid = shells[0].first;
  // Only the runner's own process id gets past the holder's owner check.
  const std::string grab =
      R"({"op":"attach","hid":")" + hid + R"(","pid":)" + std::to_string(r.proc->child().Pid()) + "}";
  const std::string took = "terminal: shell " + hid + " was taken by another client, took it back";
  // The runner types into the shell's terminal itself, through a copy of
  // the master that no program it starts inherits.
  const int runner_pid = r.proc->child().Pid();
  EXPECT_EQ(PtyMasters(runner_pid), std::vector<bool>{true});
  for (size_t k = 1; k <= 5; ++k) {
    HolderConn thief(r.HolderDir() + "/ptyd.sock");
    thief.Send('C', grab);
    ASSERT_EQ(thief.Control()["op"].as_string(), "attached");
    EXPECT_TRUE(thief.Closes());
    ASSERT_TRUE(Eventually([&] { return Count(r.Log(), took) == k; })) << r.Log();
    ASSERT_TRUE(r.Type(sid, "echo back$((" + std::to_string(k) + "*11))\r"));
    EXPECT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "back" + std::to_string(k * 11)); }));
  }
  // The sixth time the shell stays with the other client, and the runner
  // lists it no more.
  HolderConn thief(r.HolderDir() + "/ptyd.sock");
  thief.Send('C', grab);
  ASSERT_EQ(thief.Control()["op"].as_string(), "attached");
  EXPECT_TRUE(Eventually([&] { return r.Tabs().size() == 0; })) << base::Marshal(r.Tabs());
  EXPECT_EQ(Count(r.Log(), took), 5u);
  // Each taking back swapped the copy; the shell it lost is not typed
  // into, nor its terminal kept open, from the runner any more.
  EXPECT_TRUE(Eventually([&] { return PtyMasters(runner_pid).empty(); }));
  thief.Send('I', "echo kept$((7*6))\r");
  std::string out;
  for (int i = 0; i < 200 && !base::Contains(out, "kept42"); ++i) {
    auto [k, p] = thief.Next();
    if (k == 0) break;
    if (k == 'D') out += p;
  }
  EXPECT_TRUE(base::Contains(out, "kept42")) << out;
}

TEST(TerminalHandover, AHeldShellThatEndedWhileNoRunnerWasThereEndsWithItsStatus) {
  Runner r({"QVL_PTYD=1"});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  const int64_t pid = r.Tabs()[0]["pid"].as_int();
  // The shell ends once the runner is gone: it waits for a file the test
  // makes then, and the next runner starts only after it has ended.
  const std::string gone = r.home.path() + "/runner-gone";
  ASSERT_TRUE(r.Type(sid, "while [ ! -e '" + gone + "' ]; do sleep 0.01; done; echo last$((3*3)); exit 7\r"));
  const int port = r.Stop(SIGTERM);
  Touch(gone);
  ASSERT_TRUE(Eventually([&] { return Ended(pid); }));
  r.Start(port);
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  // Adopted, it replays its last output and ends at once with its status.
  const std::string record = r.home.path() + "/.quorvel/terminal/" + sid + ".json";
  base::Json rec;
  ASSERT_TRUE(Eventually([&] {
    auto data = base::ReadFile(record);
    if (!data) return false;
    auto j = base::Unmarshal(*data);
    if (!j || j->find("reason") == nullptr) return false;
    rec = *j;
    return true;
  })) << r.Log() << base::ReadFile(record).value_or("no record");
  // The runner lived through the holder closing the shell's connection.
  EXPECT_TRUE(r.proc->WaitHealthy());
  EXPECT_EQ(rec["reason"].as_string(), "exit") << base::Marshal(rec);
  EXPECT_EQ(rec["code"].as_int(), 7) << base::Marshal(rec);
  EXPECT_TRUE(Eventually([&] { return r.Tabs().size() == 0; }));
  auto logged = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log");
  ASSERT_TRUE(logged);
  EXPECT_TRUE(base::Contains(logged->body, "last9")) << logged->body;
  EXPECT_TRUE(HolderShells(r.HolderDir()).empty());
}

TEST(TerminalHandover, UpgradeKeepsAShellOfTheRunnerWithEveryLineOnce) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  auto tabs = r.Tabs();
  ASSERT_EQ(tabs.size(), 1u);
  const int64_t pid = tabs[0]["pid"].as_int();

  // A numbered sequence that runs straight through the upgrade.
  const std::string go = r.home.path() + "/go";
  ASSERT_TRUE(r.Type(sid, NumberedLoop(400, go, "DONE")));
  ASSERT_TRUE(Eventually([&] { return Numbered(r.Backlog(sid)).size() > 20; }));
  ASSERT_NO_FATAL_FAILURE(UpgradeWithOneShell(r, "handover: 1 shell(s) are alive under the new build"));
  EXPECT_TRUE(base::Contains(r.Log(), "handover: took over 1 live shell(s) and the socket from the previous build"));
  ASSERT_TRUE(r.proc->WaitHealthy());
  Touch(go);

  // The same terminal, the same shell, every line once and in order.
  tabs = r.Tabs();
  ASSERT_EQ(tabs.size(), 1u) << base::Marshal(tabs);
  EXPECT_EQ(tabs[0]["sid"].as_string(), sid);
  EXPECT_EQ(tabs[0]["pid"].as_int(), pid);
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    seen = r.Backlog(sid);
    return base::Contains(seen, "DONE");
  })) << seen;
  EXPECT_EQ(Numbered(seen), OneTo(400));
  // The transcript too: what the old image queued reached the disk before
  // the exec, and the new image appends to the same log.
  std::string logged;
  ASSERT_TRUE(Eventually([&] {
    auto got = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log");
    if (!got || got->status != 200) return false;
    logged = got->body;
    return base::Contains(logged, "DONE");
  })) << logged;
  EXPECT_EQ(Numbered(logged), OneTo(400));

  // It still takes input, through the input route and through a viewer.
  ASSERT_TRUE(r.Type(sid, "echo routed$((20+22))\r"));
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "routed42"); }));
  auto ws = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write("echo typed$((3*3))\r", true));
  std::string out;
  for (int i = 0; i < 200 && !base::Contains(out, "typed9"); ++i) {
    auto m = ws->Read();
    if (!m) break;
    if (m->binary) out += m->data;
  }
  EXPECT_TRUE(base::Contains(out, "typed9")) << out;

  // The hand-over file lived in the private folder and is gone.
  const std::string dir = r.home.path() + "/.quorvel";
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(base::Exists(dir + "/runner-handover.json"));
  EXPECT_FALSE(base::Exists(r.home.path() + "/runner-handover.json"));
}

// The path of the hand-over file is for the new image alone: what that
// image starts (a shell opened after the upgrade, a command run) is not
// told it, so none of it takes the runner's hand-over for its own.
TEST(TerminalHandover, WhatTheNewImageStartsIsNotToldOfItsHandoverFile) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  ASSERT_FALSE(OpenPromptedShell(r).empty());
  ASSERT_NO_FATAL_FAILURE(UpgradeWithOneShell(r, "handover: 1 shell(s) are alive under the new build"));
  ASSERT_TRUE(r.proc->WaitHealthy());
  // The new image was started with it.
  auto own = base::ReadFile("/proc/" + std::to_string(r.proc->child().Pid()) + "/environ");
  ASSERT_TRUE(own);
  ASSERT_TRUE(base::Contains(*own, "QVL_HANDOVER_STATE=")) << "the runner was not exec'd in place";

  const std::string probe = "echo \"state=${QVL_HANDOVER_STATE-unset}\"";
  base::Json body = base::Json::object();
  body["cmd"] = probe;
  auto ran = r.Do("POST", "/workspaces/w1/exec", base::Marshal(body));
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_EQ(ran->status, 200) << ran->body;
  EXPECT_TRUE(base::Contains(ran->body, "state=unset\n")) << "a command run: " << ran->body;

  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  const std::string dump = r.home.path() + "/shell-state.txt";
  ASSERT_TRUE(r.Type(sid, probe + " > '" + dump + ".part' && mv '" + dump + ".part' '" + dump + "'\r"));
  ASSERT_TRUE(Eventually([&] { return base::Exists(dump); })) << r.Backlog(sid);
  EXPECT_EQ(base::ReadFile(dump).value_or(""), "state=unset\n") << "a shell opened after the upgrade";
}

TEST(TerminalHandover, AFailedExecGivesTheShellsBackToTheRunnerThatStays) {
  // The new build on disk cannot be executed: the exec fails after the
  // terminals were handed over.
  testutil::TempDir bin("handover-e2e-bin");
  const std::string broken = bin.path() + "/qvl-runner";
  ASSERT_TRUE(base::WriteFileAtomic(broken, "this is not a program\n", 0755));
  Runner r({"QUORVEL_RUNNER_EXE=" + broken});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(r.Type(sid, "echo before$((5+5))\r"));
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "before10"); }));
  const int64_t pid = r.Tabs()[0]["pid"].as_int();
  // A viewer that is attached across the attempt loses its connection, as
  // it would at a real exec, and can reconnect.
  auto viewer = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1");
  ASSERT_TRUE(viewer);

  ASSERT_NO_FATAL_FAILURE(UpgradeWithOneShell(r, "upgrade: 1 shell(s) are live again on this build"));
  EXPECT_TRUE(base::Contains(r.Log(), "upgrade: staying on this build — exec " + broken)) << r.Log();
  bool lost = false;
  for (int i = 0; i < 200 && !lost; ++i) lost = !viewer->Read();
  EXPECT_TRUE(lost);

  ASSERT_NO_FATAL_FAILURE(ExpectTheShellGoesOn(r, sid, "before10", "echo after$((6+6))\r", "after12", pid));
  EXPECT_FALSE(base::Exists(r.home.path() + "/.quorvel/runner-handover.json"));
  // Closing the tab still ends the shell.
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed && closed->status == 200);
  EXPECT_TRUE(Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
}

TEST(TerminalHandover, SelfSwapOntoANewBuildKeepsTheShell) {
  // A copy of the runner that the test can replace, as a new build lands:
  // without its debugging sections when objcopy can do that, since the
  // copy is written twice and read and hashed by the runner.
  testutil::TempDir bin("handover-e2e-swap");
  const std::string exe = bin.path() + "/qvl-runner";
  auto stripped =
      proc::Run(Context::Background(),
                proc::Command{.argv = {"objcopy", "--strip-debug", e2e::BuiltRunner(), exe}, .timeout = 60s});
  if (!stripped || stripped->exit_code != 0) {
    auto whole = base::ReadFile(e2e::BuiltRunner());
    ASSERT_TRUE(whole);
    ASSERT_TRUE(base::WriteFileAtomic(exe, *whole, 0755));
  }
  auto bytes = base::ReadFile(exe);
  ASSERT_TRUE(bytes && !bytes->empty());
  ASSERT_TRUE(base::Chmod(exe, 0755));
  // A terminal counts as working for a while after it printed, and the
  // watch waits for quiet: here that while is short.
  Runner r({"RUNNER_SELF_SWAP=on", "RUNNER_SELF_SWAP_EVERY=50ms", "RUNNER_TERMINAL_WORKING_FOR=300ms"}, exe);
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  const std::string sid = OpenPromptedShell(r);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(r.Type(sid, "echo old$((1+2))\r"));
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Backlog(sid), "old3"); }));

  // The same program with a few bytes after its image: a new build.
  ASSERT_TRUE(base::WriteFileAtomic(exe, *bytes + "\n#another build\n", 0755));
  ASSERT_TRUE(Eventually([&] { return base::Contains(r.Log(), "handover: 1 shell(s) are alive under the new build"); },
                         1200))
      << r.Log().substr(r.Log().size() > 6000 ? r.Log().size() - 6000 : 0);
  ASSERT_TRUE(r.proc->WaitHealthy());
  ExpectTheShellGoesOn(r, sid, "old3", "echo new$((2+2))\r", "new4");
}

TEST(TerminalHandover, NoPrivateFolderMeansNoUpgradeInPlace) {
  // The holder's folder is a symbolic link: not a private folder, and the
  // hand-over file goes nowhere else.
  testutil::TempDir elsewhere("handover-e2e-elsewhere");
  testutil::TempDir links("handover-e2e-links");
  const std::string link = links.path() + "/holder";
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
  Runner r({"QVL_PTYD_DIR=" + link});
  ASSERT_TRUE(r.proc->WaitHealthy()) << r.Log();
  EXPECT_TRUE(base::Contains(r.Log(), "upgrade in place: off, no safe place for the hand-over file")) << r.Log();
  auto upgrade = r.Do("POST", "/runner/upgrade", "");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->status, 501) << upgrade->body;
}

}  // namespace
}  // namespace qvl
