// What a Chromium that ended without cleaning up leaves of its singleton.
//
// A browser running on a user-data folder keeps three links in it:
// "SingletonLock" naming "host-pid", "SingletonCookie" naming a random
// number, and "SingletonSocket" naming "<tmp>/org.chromium.Chromium.XXXXXX/
// SingletonSocket", a socket in a private folder of the temporary folder
// (TMPDIR, else /tmp) that holds the socket and a copy of the cookie link.
// A browser that exits removes all of it; one that is killed cannot, and
// each such launch would leave one more folder in the temporary folder.
//
//   // the browser the driver started on `folder` has ended and was reaped
//   auto cleared = ClearSingleton(folder, {.ended = child.Pid()});
//   if (!cleared) log(cleared.error().Message());   // refused: left untouched
//
// The temporary folder is removed only when it has exactly the shape a
// browser makes: the profile's link names it plainly, it is a real folder
// (not a link) of ours, open to nobody else, directly in a temporary
// folder, and it holds nothing but the socket and the cookie link. Links
// are read, never followed. Anything else is refused and left as it is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::browserpool {

// The profile's singleton is held: its lock names a running process of
// this machine, or a process of another machine, which cannot be checked.
inline constexpr Sentinel ErrSingletonHeld{"browser profile is held by a running browser"};
// Something in the singleton is not what a browser makes (a link that
// points elsewhere, a folder with other files in it, another user's
// folder, a file where a folder belongs): nothing is removed.
inline constexpr Sentinel ErrSingletonShape{"not a browser's singleton"};

// The temporary folders a browser may put its singleton folder in:
// TMPDIR when it is set to an absolute path, and /tmp.
[[nodiscard]] std::vector<std::string> SingletonTempDirs();

struct ClearOptions {
  // The process of the browser that ran on the profile and is known to
  // have ended (reaped): a lock naming it is stale even if its number has
  // been given to another process since. 0 when no such browser is known.
  pid_t ended = 0;
  // Where a singleton folder may lie; empty: SingletonTempDirs().
  std::vector<std::string> temp_dirs{};
};

// What ClearSingleton removed.
struct ClearedSingleton {
  // The singleton folder removed from the temporary folder, "" when there
  // was none to remove.
  std::string folder{};
  // How many of the profile's own singleton links went.
  int links = 0;
};

// Clears what a browser that is no longer running left in the user-data
// folder `profile`: its singleton folder in the temporary folder, then the
// links "SingletonSocket", "SingletonCookie" and last "SingletonLock" of
// the profile. Nothing is done while the lock names a live process of this
// machine (see ClearOptions::ended) or any process of another
// (ErrSingletonHeld), nor when any part is not of the shape a browser
// makes (ErrSingletonShape). A profile without a singleton, or a missing
// profile folder, clears nothing and is no error.
//
// The caller makes sure that no browser is being started on `profile`
// meanwhile: a browser takes the lock before it makes the rest.
[[nodiscard]] Result<ClearedSingleton> ClearSingleton(const std::string& profile, const ClearOptions& opts = {});

// Whether the lock of the user-data folder `profile` names a live process
// of this machine, or a process of another machine. A folder without a
// lock, or with one that names no process, is not held.
[[nodiscard]] bool SingletonHeld(const std::string& profile);

}  // namespace qvl::browserpool
