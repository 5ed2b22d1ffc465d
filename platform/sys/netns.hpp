// Listening inside another process's network namespace: a TCP socket made
// there, in a short-lived helper that joins that process's user namespace
// (when it has one of its own) and its network namespace, and handed back.
// The caller keeps serving it from outside: connections made inside that
// namespace arrive here, and nothing outside it can reach the socket.
//
//   auto ln = sys::netns::ListenIn(cage_pid, 8080);   // 0.0.0.0:8080 in there
//   if (!ln) return Fail(ln.error());
//   int conn = ::accept4(ln->get(), nullptr, nullptr, SOCK_CLOEXEC);
//
// Linux only; elsewhere every call fails ("not available on this system").
// Joining a user
// namespace needs the right the kernel gives its creator's user (the helper
// is a fork of this process and single-threaded), a network namespace owned
// by another user namespace needs the right in that one.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::sys::netns {

// A listening TCP socket (close-on-exec) bound to every address of the
// network namespace of process `pid` (which holds only what was made there,
// a loopback device at least) on `port`.
[[nodiscard]] Result<base::Fd> ListenIn(pid_t pid, uint16_t port);

}  // namespace qvl::sys::netns
