#include "platform/sys/peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fd.hpp"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

namespace qvl::sys::peer {

#if defined(__linux__)

namespace {

// One address as sock_diag names it: four 32-bit words in network order
// (an IPv4 address in the first), and the port in network order.
struct Ends {
  int family = 0;
  uint32_t addr[4]{};
  uint16_t port = 0;
};

Result<Ends> ends(const sockaddr_storage& ss) {
  Ends e;
  e.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(&e.addr[0], &a->sin_addr, sizeof a->sin_addr);
    e.port = a->sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.addr, &a->sin6_addr, sizeof a->sin6_addr);
    e.port = a->sin6_port;
    return e;
  }
  return Fail(Error("not a TCP/IP socket"));
}

}  // namespace

Result<uid_t> TCPPeerUid(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return Fail(ErrnoError("getsockname", errno));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) return Fail(ErrnoError("getpeername", errno));
  auto ours = ends(local);
  if (!ours) return Fail(ours.error());
  auto theirs = ends(remote);
  if (!theirs) return Fail(theirs.error());

  base::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Fail(ErrnoError("socket(NETLINK_SOCK_DIAG)", errno));
  // The kernel answers at once; the limit only keeps a broken netlink from
  // holding the caller.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } ask{};
  ask.nh.nlmsg_len = sizeof ask;
  ask.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nh.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its addresses
  ask.nh.nlmsg_seq = 1;
  ask.req.sdiag_family = static_cast<uint8_t>(ours->family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The other end's socket: its own address is our peer's, its peer ours.
  ask.req.id.idiag_sport = theirs->port;
  ask.req.id.idiag_dport = ours->port;
  std::memcpy(ask.req.id.idiag_src, theirs->addr, sizeof theirs->addr);
  std::memcpy(ask.req.id.idiag_dst, ours->addr, sizeof ours->addr);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(ErrnoError("sock_diag request", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("sock_diag answer", errno));
    // The messages one after another, each aligned to four bytes.
    for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > static_cast<size_t>(n)) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return Fail(Error("sock_diag: a short error answer"));
        if (e->error == -ENOENT) return Fail(Error("the other end of the connection is not on this machine"));
        return Fail(ErrnoError("sock_diag", -e->error));
      }
      if (h->nlmsg_type == NLMSG_DONE) return Fail(Error("the other end of the connection is not on this machine"));
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

#else

Result<uid_t> TCPPeerUid(int) { return Fail(Error("the owner of a connection's other end: not available on this system")); }

#endif

}  // namespace qvl::sys::peer
