// Sending a whole buffer on a blocking socket.
//
//   if (!base::SendAll(sock, frame)) ...  // the peer is gone or the socket failed
#pragma once

#include <string_view>

namespace qvl::base {

// Sends every byte of `data` on the blocking socket `fd`, going on after
// short writes and interrupted calls. False once the socket fails or the
// peer has gone; a gone peer never raises SIGPIPE.
bool SendAll(int fd, std::string_view data);

}  // namespace qvl::base
