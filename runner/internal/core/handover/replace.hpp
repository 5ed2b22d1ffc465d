// Upgrade in place: the running runner execs into the executable on disk,
// handing the listening socket and the live shells to the new image, which
// takes them over first thing when it starts serving.
//
//   // old image (the upgrade door, the self-swap watch)
//   // `path`: runner-handover.json in a private folder of this user
//   auto err = handover::ReplaceInPlace("", path, handover::RefOf(listener), registry_handover);
//   // returns only on failure: the process is still this build
//
//   // new image, first thing when serving
//   auto taken = handover::TakeOver("127.0.0.1:7681", logger);
//   if (!taken) return Fail(taken.error());     // could not listen
//   leftover::ReapLeftovers(logger, taken->handoff.Pids());
//   net::Listener listener = std::move(taken->listener);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/net/server.hpp"
#include "runner/internal/core/handover/handoff.hpp"

namespace qvl::handover {

// Writes one line of the runner logger.
using LineLogger = std::function<void(std::string_view line)>;

// Collects the live shells to hand over (the terminal registry's Handover):
// each handed-over session's descriptor already survives exec.
using HandoverFunc = std::function<Result<Handoff>()>;

// The listening socket to hand over: its descriptor and address. Take it
// from the listener before the listener moves into the server.
struct ListenerRef {
  int fd = -1;       // -1: no listener to hand over
  std::string addr;  // as the listener reports it, "127.0.0.1:7681"
};
[[nodiscard]] inline ListenerRef RefOf(const net::Listener& ln) { return ListenerRef{ln.Fd(), ln.Addr()}; }

// Execs into the runner executable (RunnerExe of `exe_path`) with this
// process's arguments and environment plus QVL_HANDOVER_STATE=`state_path`,
// after collecting the shells with `sessions` (absent: none), duplicating
// `listener`'s socket without close-on-exec (fd -1: none) and saving
// the record at `state_path`. Returns only when the upgrade failed:
//   no runner binary to exec into: ...
//   hand over sessions: ...
//   hand over the socket: ...
//   save handover state: ...
//   exec <path>: ...            (the state file is removed again)
// Each shell that could not be handed over is reported on standard error
// as "upgrade: session <sid> (<cmd>) did not survive the handover — <why>".
[[nodiscard]] Error ReplaceInPlace(std::string_view exe_path, const std::string& state_path,
                                   const ListenerRef& listener, const HandoverFunc& sessions);

// The listener of `h.ListenFd` when it is above 0 and a listening socket;
// otherwise (the inherited descriptor is closed) a new listener on `addr`.
[[nodiscard]] Result<net::Listener> InheritedOrNewListener(const Handoff& h, const std::string& addr);

// What the new image took over from the previous one.
struct TakenOver {
  Handoff handoff;        // empty (no sessions, no socket) when starting fresh
  net::Listener listener; // inherited, or listening anew on the address
  bool inherited = false; // the listener is the previous image's socket
};

// The take-over that serving makes first thing: TakeHandoff from the
// process environment (an unusable file is logged "handover: ignoring
// unusable state — <why>" and set aside), then InheritedOrNewListener of
// `addr`; logs "handover: took over <n> live shell(s) and the socket from
// the previous build" when shells came along. Fails only when listening
// anew fails.
[[nodiscard]] Result<TakenOver> TakeOver(const std::string& addr, const LineLogger& log);

}  // namespace qvl::handover
