// The watch of the stop state file that the stop routes keep for the
// runner's life: a stop another program records there engages as one
// posted to the routes does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/git/gitwatch/fswatch.hpp"

namespace qvl::server {

// One pass of the watch, once it has looked at the file: the folder it
// watches now (the file's own, or the nearest above it that exists; empty
// when none does) and the events that woke it (none on the first pass).
// Called on the watch's thread.
using StopWatchPass = std::function<void(std::string_view watched, const std::vector<gitwatch::FsEvent>& events)>;

// Makes the watcher of the file's folders (`gitwatch::FsWatcher::New`).
using StopWatcherMaker = std::function<Result<std::unique_ptr<gitwatch::FsWatcher>>()>;

// Watches the stop state file at `path` until `ctx` ends and hands every
// write of it to `halt`; `pass`, when set, hears every pass. While no
// watcher can be had (the system's notification instances are used up),
// the file is looked at every second, and a watcher asked for again.
[[nodiscard]] Result<> watchStopFile(const Context& ctx, const std::shared_ptr<stopswitch::HaltState>& halt,
                                     const std::string& path, const StopWatchPass& pass = nullptr,
                                     const StopWatcherMaker& make = nullptr);

}  // namespace qvl::server
