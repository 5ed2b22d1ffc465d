#include "platform/sys/netns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::sys::netns {
namespace {

bool haveBwrap() { return proc::LookPath("bwrap").has_value(); }

// A sandbox with a network of its own (and, for a user other than root, a
// user namespace of its own): a listener made inside with ListenIn takes a
// connection made inside, while the same port on this process's loopback
// has nobody. "" when that holds, else what went wrong.
std::string listenInsideASandbox() {
  int info[2];
  int ready[2];
  int go[2];
  if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return "pipes";
  // Ours to close on every way out, so the sandbox ends with the test.
  base::Fd ready_r(ready[0]);
  base::Fd go_w(go[1]);
  // A port nobody holds on this machine's loopback.
  int port = 0;
  {
    base::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return "no port";
    }
    port = ntohs(sa.sin_port);
  }
  proc::Command cmd;
  // The command says it runs (the sandbox is set up whole by then: a user
  // without privileges gets a second user namespace at its end) and
  // connects once told to.
  cmd.argv = {"bwrap", "--unshare-all", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--info-fd", "3",
              "--", "/bin/bash", "-c",
              "echo ready >&4 && exec 4>&- && read -r _ <&5 && exec 6<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                  " && echo inside >&6"};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  proc::StartOptions opts;
  opts.extra_fds = {info[1], ready[1], go[0]};
  opts.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Start(Context::Background(), cmd, opts);
  ::close(info[1]);
  ::close(ready[1]);
  ::close(go[0]);
  if (!child) return "bwrap: " + child.error().Message();
  std::string said;
  int pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    pollfd p{.fd = info[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(info[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
    if (auto doc = base::DecodeFirst(said, 4096); doc && doc->is_object() && (*doc)["child-pid"].is_integer()) {
      pid = static_cast<int>((*doc)["child-pid"].as_int());
    }
  }
  ::close(info[0]);
  if (pid <= 0) return "bubblewrap named no sandbox: " + said;
  {
    pollfd p{.fd = ready_r.get(), .events = POLLIN, .revents = 0};
    char buf[16];
    if (::poll(&p, 1, 20000) != 1 || ::read(ready_r.get(), buf, sizeof buf) <= 0) return "the sandbox's command did not start";
  }
  auto ln = ListenIn(pid, port);
  if (!ln) return "ListenIn: " + ln.error().Message();
  // Outside the sandbox nobody listens there.
  {
    base::Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return "reachable from outside";
  }
  if (::write(go_w.get(), "\n", 1) != 1) return "go";
  go_w.Reset();
  pollfd p{.fd = ln->get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 20000) != 1) return "nobody came from inside";
  base::Fd conn(::accept4(ln->get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(conn.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  auto ended = child->Wait();
  if (!ended || ended->exit_code != 0) return "the sandbox failed";
  return got == "inside\n" ? "" : "read " + got;
}

TEST(Netns, AListenerInsideASandboxTakesOnlyItsConnections) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  EXPECT_EQ(listenInsideASandbox(), "");
}

// The same for a user without privileges, whose sandbox has a user
// namespace of its own that the helper joins first.
TEST(Netns, AnUnprivilegedUserJoinsItsSandboxsUserNamespaceFirst) {
  if (!haveBwrap()) GTEST_SKIP() << "bubblewrap is installed by scripts/setup.sh";
  if (::geteuid() != 0) {
    EXPECT_EQ(listenInsideASandbox(), "");
    return;
  }
  // Root plays such a user in a child of its own.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string why = "could not become another user";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) why = listenInsideASandbox();
    (void)!::write(report[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (why.starts_with("bwrap") || why.find("No permissions to create new namespace") != std::string::npos) {
    GTEST_SKIP() << "this machine gives users no namespaces of their own: " << why;
  }
  EXPECT_EQ(why, "");
}

TEST(Netns, NoProcessNoListener) { EXPECT_FALSE(ListenIn(0, 1)); }

}  // namespace
}  // namespace qvl::sys::netns
