#include "platform/sys/netns.hpp"

#include "platform/sys/fdpass.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

namespace qvl::sys::netns {

#if defined(__linux__)

namespace {

// How long the helper may take before it is given up and killed.
constexpr int kHelperLimitMs = 5000;

// What the helper reports when it fails before sending the socket: the
// step and its errno, as two bytes.
enum Step : unsigned char { kJoinUser = 1, kJoinNet, kSocket, kBind, kListen, kSend };

const char* stepText(unsigned char step) {
  switch (step) {
    case kJoinUser:
      return "join the user namespace";
    case kJoinNet:
      return "join the network namespace";
    case kSocket:
      return "make the socket";
    case kBind:
      return "bind";
    case kListen:
      return "listen";
    default:
      return "send the socket";
  }
}

// In the helper: only calls that are safe after a fork of a threaded
// process. Ends the helper.
[[noreturn]] void helper(int user_fd, int net_fd, int out, uint16_t port) {
  auto fail = [out](unsigned char step) {
    const unsigned char msg[2] = {step, static_cast<unsigned char>(errno & 0xFF)};
    (void)::write(out, msg, sizeof msg);
    ::_exit(1);
  };
  if (user_fd >= 0 && ::setns(user_fd, CLONE_NEWUSER) != 0) fail(kJoinUser);
  if (::setns(net_fd, CLONE_NEWNET) != 0) fail(kJoinNet);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail(kSocket);
  const int one = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fail(kBind);
  if (::listen(s, 64) != 0) fail(kListen);
  char byte = 0;
  FdMessage msg(&byte, 1);
  msg.Attach(s);
  if (::sendmsg(out, msg.Header(), MSG_NOSIGNAL) != 1) fail(kSend);
  ::_exit(0);
}

bool sameNamespace(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<base::Fd> ListenIn(pid_t pid, uint16_t port) {
  if (pid <= 0) return Fail(Error("netns: no such process", ErrInvalid));
  const std::string dir = "/proc/" + std::to_string(pid) + "/ns/";
  base::Fd net(::open((dir + "net").c_str(), O_RDONLY | O_CLOEXEC));
  if (net.get() < 0) return Fail(ErrnoError("open", dir + "net", errno));
  // The rights over a network namespace are those of the user namespace
  // that owns it, which need not be the process's own: a sandbox for a user
  // without privileges may unshare a second user namespace, nested in the
  // one that made its network, once it is set up.
  base::Fd user(::ioctl(net.get(), NS_GET_USERNS));
  if (user.get() < 0) return Fail(ErrnoError("ioctl NS_GET_USERNS", dir + "net", errno));
  base::Fd own(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  if (own.get() < 0) return Fail(ErrnoError("open", "/proc/self/ns/user", errno));
  // Joining the user namespace one is already in is refused by the kernel,
  // and needless.
  const int user_fd = sameNamespace(user.get(), own.get()) ? -1 : user.get();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(ErrnoError("socketpair", errno));
  base::Fd here(sv[0]);
  base::Fd there(sv[1]);
  const pid_t child = ::fork();
  if (child < 0) return Fail(ErrnoError("fork", errno));
  if (child == 0) helper(user_fd, net.get(), there.get(), port);
  there.Reset();
  auto reap = [child](bool kill) {
    if (kill) (void)::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  };
  pollfd p{.fd = here.get(), .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, kHelperLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    reap(true);
    return Fail(Error("netns: the helper did not answer", ErrTimeout));
  }
  unsigned char data[2] = {0, 0};
  FdMessage msg(data, sizeof data);
  ssize_t n = 0;
  do {
    n = ::recvmsg(here.get(), msg.Header(), MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  reap(false);
  if (n < 0) return Fail(ErrnoError("recvmsg", err));
  if (const int fd = msg.Passed(); fd >= 0) return base::Fd(fd);
  if (n == 2) {
    return Fail(Error(std::string("netns: could not ") + stepText(data[0]) + ": " + std::strerror(data[1])));
  }
  return Fail(Error("netns: the helper ended without a socket"));
}

#else

Result<base::Fd> ListenIn(pid_t, uint16_t) { return Fail(Error("netns: not available on this system")); }

#endif

}  // namespace qvl::sys::netns
