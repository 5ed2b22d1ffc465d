// Headless turns of Claude Code conversations: the pieces the turn route
// of the door is made of, each usable alone.
//
//   if (auto lock = termdoor::turnLockedElsewhere(dir, sid)) ...   // another runner's turn
//   (void)termdoor::holdTurnLock(dir, sid, run_id);                // <dir>/<sid>.lock
//   termdoor::claudeProcAlive(pid, "Fri Dec 18 05:42:57 2026");     // that pid, same start
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::termdoor {

// The turn lock file of a conversation: which run of which process holds it.
struct TurnLock {
  std::string Sid;
  std::string RunID;
  int Pid = 0;
  // When it was written, RFC 3339 in UTC.
  std::string At;
};

// The valid lock of `sid` in `dir` when it names another process than this
// one. A file that does not decode, names another conversation, a pid of 0
// or less, is over two hours old or names a process that is gone is not
// valid, and is removed as it is read.
[[nodiscard]] std::optional<TurnLock> turnLockedElsewhere(const std::string& dir, std::string_view sid);
// Writes <dir>/<sid>.lock for this process and `run_id` through a temporary
// file (mode 0600) renamed into place; `dir` is made with mode 0700.
[[nodiscard]] Result<> holdTurnLock(const std::string& dir, std::string_view sid, std::string_view run_id);
// Removes the lock of `sid` unless it cannot be read, names another live
// process, or names this process with another run.
void releaseTurnLock(const std::string& dir, std::string_view sid, std::string_view run_id);

// Signal 0 reaches the process, or is refused only for lack of permission.
[[nodiscard]] bool pidAlive(int pid);
// `ps -o lstart= -p <pid>` with TZ=UTC and LC_ALL=C, trimmed; "" on failure.
[[nodiscard]] std::string psStart(int pid);
// Whether two start stamps of the form "Fri Dec 18 05:42:57 2026" name the
// same instant: the recorded one read as UTC or as local time; an empty or
// unreadable stamp counts as the same.
[[nodiscard]] bool sameProcStart(std::string_view recorded, std::string_view observed);
// `pidAlive` and then `sameProcStart` of the recorded and the observed start.
[[nodiscard]] bool claudeProcAlive(int pid, std::string_view recorded);
// The folder of a turn asked for as `cwd` (trimmed; relative to `folder`
// when not absolute; empty: `folder`), cleaned but with its links kept, when
// with links resolved it is an existing folder inside `folder` resolved the
// same way; nothing otherwise.
[[nodiscard]] std::optional<std::string> scopedDir(const std::string& folder, std::string_view cwd);
// Whether `path` is `folder` or lies below it (both cleaned, neither empty).
[[nodiscard]] bool insideDir(std::string_view folder, std::string_view path);

}  // namespace qvl::termdoor
