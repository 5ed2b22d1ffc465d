// The machine's power facilities: its power events (going to sleep, waking
// up), the command that holds idle sleep off, putting the machine to sleep,
// and the lid guard (staying awake with the lid closed).
//
// Node mode watches the events for the life of the process to tell the
// control plane when the machine goes to sleep:
//
//   sys::power::WatchPower(ctx, [] { /* going to sleep */ }, [] { /* awake */ });
//
// The stay-awake keeper starts the inhibitor that `InhibitorCommand` names
// and kills it to let sleep happen again:
//
//   std::vector<std::string> argv = sys::power::InhibitorCommand(getpid());
//   if (argv.empty()) { /* this system has nothing that holds sleep off */ }
//
// Only what this system offers is carried out: on Linux the inhibitor is
// `systemd-inhibit` (when it is on the search path); there is no power log
// to follow, no sleep command and no lid guard, and those calls say so.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::sys::power {

// Called on the watcher's own thread for each power event.
using Callback = std::function<void()>;

// A power watcher: blocks until `ctx` ends or the power events end, calling
// `on_sleep` / `on_wake` (each may be empty) for every event.
using WatchFunc = std::function<void(const Context& ctx, Callback on_sleep, Callback on_wake)>;

// The watcher of this system. Linux offers no power log that it follows: it
// calls neither callback and returns at once.
void WatchPower(const Context& ctx, Callback on_sleep, Callback on_wake);

// The argument vector of the program that keeps this system from idle
// sleep for as long as the process `pid` lives (and for as long as the
// program itself is not ended), or empty when the system has none. On Linux:
// `systemd-inhibit` blocking sleep and idle around a `tail` that waits for
// `pid` to end.
[[nodiscard]] std::vector<std::string> InhibitorCommand(pid_t pid);

// The error text of a system without a sleep command.
inline constexpr std::string_view kNoSleepCommand = "this machine has no sleep command we can call";

// Puts the machine to sleep shortly after returning, so that an answer
// sent right after it still leaves. Fails with `kNoSleepCommand` where the
// system has no sleep command we can call (Linux).
[[nodiscard]] Result<> SleepNow();

// The error text of a system without a lid guard.
inline constexpr std::string_view kNoLidGuard = "the lid guard is not available on this system";

// Whether the person's rule that lets the lid guard be switched without a
// password is in place; false where the system has no lid guard.
[[nodiscard]] bool LidGuardInstalled();
// Arms (`on`) or disarms the lid guard; fails with `kNoLidGuard` where the
// system has none.
[[nodiscard]] Result<> SetLidGuard(bool on);

}  // namespace qvl::sys::power
