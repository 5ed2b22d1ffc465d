/*
 * Carries TCP connections from inside a bubblewrap sandbox to the same port on this machine's
 * loopback. One task reads the sandbox's report for its process id, opens a listener inside its
 * network, and only then writes the byte that lets the sandbox go on. Each accepted connection is
 * paired with a new one on the host's side and copied by a task of its own. Close stops them
 * through an event descriptor that is never read, so it stays readable for every poll, and by
 * shutting down the sockets in open_.
 */
#include "runner/internal/sharing/guests/cage.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/log.hpp"
#include "platform/base/sendall.hpp"
#include "platform/sys/netns.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::guests {

namespace {

// How long bubblewrap may take to name its sandbox.
constexpr int kInfoLimitMs = 10000;
// The most of bubblewrap's report that is read.
constexpr size_t kMaxInfo = 4096;

// A connection to the door on this machine's loopback.
base::Fd dialDoor(uint16_t port) {
  // An empty descriptor is returned on failure, which the caller tests with get() < 0.
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = 0;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return base::Fd();
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// The descriptors can only be moved, so shared pointers hold them to keep the task's function
// copyable. serve takes them out and owns them from then on.
CageDoor::CageDoor(const Context& ctx, base::Fd info, base::Fd block, uint16_t port)
    : port_(port), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  auto in = std::make_shared<base::Fd>(std::move(info));
  auto out = std::make_shared<base::Fd>(std::move(block));
  tasks_.Go(ctx, "guests/cage-door",
            [this, in, out](const Context& c) { return serve(c, std::move(*in), std::move(*out)); });
}

CageDoor::~CageDoor() { Close(); }

void CageDoor::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the same lock as the walk over open_: a socket is either in the set now or meets
    // closed_ in track.
    closed_ = true;
    for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  }
  const uint64_t one = 1;
  // Done after mu_ is released, because the carriers need it in track before they can finish and
  // Wait can return.
  if (stop_.get() >= 0) (void)!::write(stop_.get(), &one, sizeof one);
  (void)tasks_.Wait();
}

void CageDoor::track(int fd, bool add) {
  std::lock_guard lock(mu_);
  if (add) {
    open_.insert(fd);
    if (closed_) (void)::shutdown(fd, SHUT_RDWR);
  } else {
    // carry removes its sockets before they are closed, so a shutdown never hits a reused
    // descriptor number.
    open_.erase(fd);
  }
}

Result<> CageDoor::serve(const Context& ctx, base::Fd info, base::Fd block) {
  // What bubblewrap says about its sandbox, until it is one whole report.
  std::string said;
  Result<int> pid = Fail(Error("bubblewrap said nothing"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInfoLimitMs);
  while (!ctx.Done() && said.size() < kMaxInfo) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{.fd = info.get(), .events = POLLIN, .revents = 0},
                   {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    // At most 200 ms at a time, so that an ended context is noticed: with 6000 ms left it waits
    // 200, with 50 left it waits 50.
    const int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN) != 0) break;
    if (n == 0) continue;
    char buf[512];
    const ssize_t got = ::read(info.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    said.append(buf, static_cast<size_t>(got));
    // The report may come in pieces, so all the text so far is parsed again after each read.
    pid = cageChildPid(said);
    if (pid) break;
  }
  info.Reset();
  base::Fd ln;
  if (port_ == 0) {
    // No door to lend: the cage goes on with no network at all.
    if (::write(block.get(), "1", 1) != 1) base::Logf("guest cage: the cage did not take its start");
    return Ok();
  }
  if (pid) {
    auto made = sys::netns::ListenIn(*pid, port_);
    if (made) {
      ln = std::move(*made);
    } else {
      base::Logf("guest cage: no door inside: {}", made.error().Message());
    }
  } else {
    base::Logf("guest cage: no door inside: {}", pid.error().Message());
  }
  // Let the cage go on; without a door its agent reaches nothing.
  if (ln.get() >= 0) {
    // The listener already exists here, so the guest's first connection finds it.
    opened_ = true;
    if (::write(block.get(), "1", 1) != 1) base::Logf("guest cage: the cage did not take its start");
  }
  block.Reset();
  if (ln.get() < 0) return Ok();

  safego::Group carriers(kCageDoorConnections);
  for (;;) {
    pollfd p[2] = {{.fd = ln.get(), .events = POLLIN, .revents = 0},
                   {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(p, 2, 200);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN) != 0 || ctx.Done()) break;
    if (n == 0 || (p[0].revents & POLLIN) == 0) continue;
    base::Fd inside(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (inside.get() < 0) continue;
    base::Fd outside = dialDoor(port_);
    // The accepted side closes as well on this path, so the guest sees its connection end.
    if (outside.get() < 0) continue;
    auto a = std::make_shared<base::Fd>(std::move(inside));
    auto b = std::make_shared<base::Fd>(std::move(outside));
    carriers.Go(ctx, "guests/cage-door-conn", [this, a, b](const Context&) -> Result<> {
      carry(a->get(), b->get());
      return Ok();
    });
  }
  ln.Reset();
  {
    std::lock_guard lock(mu_);
    // Needed when the context ends without Close: the carriers wait without a time limit on their
    // sockets and stop_, not on the context.
    for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  }
  (void)carriers.Wait();
  return Ok();
}

void CageDoor::carry(int inside, int outside) {
  track(inside, true);
  track(outside, true);
  // Each way until its reader ends; the end of one way is passed on as a
  // half-close, so a request and its answer both arrive whole.
  bool in_open = true;
  bool out_open = true;
  char buf[32 * 1024];
  while (in_open || out_open) {
    // poll skips a descriptor of -1. A side that has ended would otherwise stay readable and make
    // this loop spin.
    pollfd p[3] = {{.fd = in_open ? inside : -1, .events = POLLIN, .revents = 0},
                   {.fd = out_open ? outside : -1, .events = POLLIN, .revents = 0},
                   {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    const int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[2].revents & POLLIN) != 0) break;
    for (int k = 0; k < 2; ++k) {
      // A hang-up or an error counts too: the read then returns 0 or fails, which ends that
      // direction.
      if (p[k].revents == 0) continue;
      const int from = k == 0 ? inside : outside;
      const int to = k == 0 ? outside : inside;
      const ssize_t got = ::read(from, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !base::SendAll(to, std::string_view(buf, static_cast<size_t>(got)))) {
        (k == 0 ? in_open : out_open) = false;
        (void)::shutdown(to, SHUT_WR);
      }
    }
  }
  track(inside, false);
  track(outside, false);
}

}  // namespace qvl::guests
