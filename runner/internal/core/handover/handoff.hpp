// The hand-over record: what a runner image leaves for the image it execs
// into (the listening socket's descriptor and the live shells), kept in a
// small 0600 JSON file whose path travels in QVL_HANDOVER_STATE.
//
//   // old image
//   Handoff h;                                   // Version 1
//   h.ListenFd = dup_without_cloexec; h.Addr = "127.0.0.1:7681";
//   if (auto r = h.Save(path); !r) return r;
//   // new image, first thing
//   auto h = TakeHandoff([](std::string_view k) { return proc::LookupEnv(k); });
//   if (!h && !Is(h.error(), ErrNoHandoff)) log("handover: ignoring unusable state — " + msg);
//
// The file is created exclusively (O_EXCL, never through a symbolic link)
// and is read only when it is a regular file owned by this user with mode
// 0600; anything else is set aside as "<path>.bad".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::handover {

// The environment variable that carries the hand-over file's path to the
// new image.
inline constexpr std::string_view kStateEnv = "QVL_HANDOVER_STATE";
// The file's name.
inline constexpr std::string_view kFileName = "runner-handover.json";
// The record version this build writes and reads.
inline constexpr int kVersion = 1;

// TakeHandoff: there is nothing to take (no variable, or no file).
inline constexpr Sentinel ErrNoHandoff{"no handover state"};

// One live shell handed to the new image.
struct SessionState {
  std::string SID;          // JSON "sid"
  std::string Scope;        // JSON "scope"
  std::string Cmd;          // JSON "cmd"
  std::string Cwd;          // JSON "cwd", left out when empty
  std::string Desk;         // JSON "desk", left out when empty
  base::Time Started;       // JSON "started" (RFC 3339)
  base::Time LastOutput;    // JSON "lastOutput", left out when zero
  int64_t OutBytes = 0;     // JSON "outBytes", left out when 0
  int Pid = 0;              // JSON "pid"
  int Fd = -1;              // JSON "fd": the pseudo-terminal, open in the new image
  std::string Tail;         // JSON "tail" (base64), left out when empty: last output bytes
};

// A shell that could not be handed over; kept in memory only.
struct DroppedSession {
  std::string SID;
  std::string Cmd;
  std::string Reason;
};

// The hand-over record.
struct Handoff {
  int Version = kVersion;               // JSON "version"
  std::string Addr;                     // JSON "addr", left out when empty
  int ListenFd = 0;                     // JSON "listenFd", left out when 0
  std::vector<SessionState> Sessions;   // JSON "sessions"
  std::vector<DroppedSession> Dropped;  // never written

  // Writes the record as compact JSON to `path` with mode 0600. The file is
  // created exclusively (a file already at `path` is removed first; a
  // symbolic link is never followed).
  [[nodiscard]] Result<> Save(const std::string& path) const;

  // The process ids of the handed-over shells.
  [[nodiscard]] std::set<int> Pids() const;
};

[[nodiscard]] base::Json ToJSON(const SessionState& s);
[[nodiscard]] base::Json ToJSON(const Handoff& h);
[[nodiscard]] Result<Handoff> HandoffFromJSON(const base::Json& j);

// Looks an environment variable up; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads the file named by QVL_HANDOVER_STATE and removes it. ErrNoHandoff
// when the variable is empty or the file is missing. A file that cannot be
// read, does not decode, is not this user's 0600 regular file, or has a
// version other than 1 ("handover state v2, this build speaks v1") is
// renamed to "<path>.bad" (removed when that fails) and an error returned.
[[nodiscard]] Result<Handoff> TakeHandoff(const EnvLookup& lookup);

// Clears close-on-exec on `fd` so that it survives an exec.
[[nodiscard]] Result<> ClearCloexec(int fd);

}  // namespace qvl::handover
