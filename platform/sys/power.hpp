// The machine's power events: going to sleep and waking up.
//
// Node mode watches them for the life of the process to tell the control
// plane when the machine goes to sleep.
//
//   std::jthread watch([&] {
//     sys::power::WatchPower(ctx, [] { /* going to sleep */ }, [] { /* awake */ });
//   });
//
// This system has no power log to follow, so `WatchPower` reports nothing
// and returns at once.
#pragma once

#include <functional>

#include "platform/base/context.hpp"

namespace qvl::sys::power {

// Called on the watcher's own thread for each power event.
using Callback = std::function<void()>;

// A power watcher: blocks until `ctx` ends or the power events end, calling
// `on_sleep` / `on_wake` (each may be empty) for every event.
using WatchFunc = std::function<void(const Context& ctx, Callback on_sleep, Callback on_wake)>;

// The watcher of this system. Linux offers no power log that it follows: it
// calls neither callback and returns at once.
void WatchPower(const Context& ctx, Callback on_sleep, Callback on_wake);

}  // namespace qvl::sys::power
