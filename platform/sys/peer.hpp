// Who holds the other end of a TCP connection on this machine. A loopback
// port is open to every user of the machine, so a program that waits there
// for a helper of its own to dial in checks that the caller is of its own
// user before it trusts what it says, as a Unix socket's peer credentials
// would tell. The kernel is asked about the one connection by its four
// addresses (sock_diag), so the answer never depends on how many other
// sockets the machine has open.
//
//   auto uid = sys::peer::TCPPeerUid(accepted.get());
//   if (!uid || *uid != ::geteuid()) /* refuse the connection */;
#pragma once

#include <sys/types.h>

#include "platform/base/error.hpp"

namespace qvl::sys::peer {

// The user owning the socket at the other end of the connected TCP socket
// `fd`, when that end is on this machine (in this network namespace). An
// error when `fd` is not a connected TCP socket, when the other end is not
// a socket of this machine, or where the system cannot tell.
[[nodiscard]] Result<uid_t> TCPPeerUid(int fd);

}  // namespace qvl::sys::peer
