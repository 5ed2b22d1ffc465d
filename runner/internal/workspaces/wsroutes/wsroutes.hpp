// The workspace routes this runner serves: the workspace list and ensure,
// the files API (read, write, delete, folders, rename), backup and restore,
// the worktree list and removal, the worktree prune, and the checkpoint
// transfer between runners.
//
//   wsroutes::Host host{.guard = ..., .wsDir = ..., .manager = manager};
//   if (auto r = wsroutes::Register(mux, host); !r) return r;
//
// Every path a request names passes the manager's path rules (no control
// byte, no ".." and no link out of the workspace or into .git, checked on
// the path as resolved) and the places never served (credentials, the
// runner's own state, start-up files for a relayed write); the file routes
// then work through descriptors opened beneath the workspace folder, never
// block on a FIFO or device, and stream what they read. Routes that write
// into a working copy count a tree write afterwards so the git status cache
// reads it afresh.
//
// Its routes, settings and limits, for the person who runs it: docs/workspaces.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::wsroutes {

// One live terminal of a workspace, as the checkpoint export looks at it.
struct LiveTerminal {
  // "shell" for a plain shell tab.
  std::string Cmd{};
  // The processes of its tree; 0 when they could not be read.
  int Procs = 0;
  // It printed within its busy window.
  bool Busy = false;
};

// What the routes need of the server.
struct Host {
  // Wraps a method table in the server's route guard.
  runnerkit::Guard guard;
  // Resolves the request's `{id}` to the workspace's physical folder, or
  // answers 400/404 itself and gives nothing.
  runnerkit::WorkspaceDir wsDir;
  workspace::Manager manager;
  // The server's busy meter: a clone counts as work in progress while it
  // runs (may be null).
  runnerkit::busyMeter* busy = nullptr;
  // The person's group of a workspace id, shown in the list (may be null).
  std::function<std::string(std::string_view)> groupOf = nullptr;
  // The live terminals of a workspace id with their process figures; null
  // without a terminal registry.
  std::function<std::vector<LiveTerminal>(std::string_view)> liveTerminals = nullptr;
  // Tells the search index that the workspaces' files changed (may be null).
  std::function<void()> kick = nullptr;
};

// The patterns this package registers, in order.
[[nodiscard]] const std::vector<std::string_view>& Patterns();

// Registers the routes on `mux`, the checkpoint routes included.
[[nodiscard]] Result<> Register(net::Mux& mux, const Host& host);

// The checkpoint routes, which move a workspace to another runner: export
// on the source, receive on the destination, chunks read from the one and
// written to the other by offset, restore on the destination. Their state
// lives in ".checkpoints" under the workspaces root; all their work is
// serialised behind one lock of the process. Register calls it.
[[nodiscard]] Result<> RegisterCheckpoints(net::Mux& mux, const Host& host);

// The content type of a file read, by its extension.
[[nodiscard]] std::string fileContentType(std::string_view path);

}  // namespace qvl::wsroutes
