// The records of a working copy's state as every client sees them: the
// status (`Status`, `GitChange`), the runner's own write under way (`GitOp`)
// and a leftover index lock (`LockInfo`), with their JSON forms.
//
//   gitrepo::Status st = ...;                 // as the status cache hands it out
//   writeJSON(w, 200, gitrepo::ToJSON(st));   // the form every client reads
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::gitrepo {

// The runner's own guarded write under way in a repository.
struct GitOp {
  // The caller's word for it: "checkout", "update", "pull", "merge", ...
  std::string Kind;
  // A sentence for people ("Switching to main"); left out of JSON when empty.
  std::string Label;
  // Unix seconds when the guard was taken.
  int64_t StartedAt = 0;
};
[[nodiscard]] base::Json ToJSON(const GitOp& op);

// An index.lock seen in a working copy.
struct LockInfo {
  // Relative to the working-copy folder, or absolute when outside it.
  std::string Path;
  // Whole seconds since the lock file was last modified.
  int64_t AgeSec = 0;
  bool GitProcessRunning = false;
  // Left out of JSON when false.
  bool ProcessCheckFailed = false;
};
[[nodiscard]] base::Json ToJSON(const LockInfo& l);

// One changed or untracked path.
struct GitChange {
  // Relative to the repository's top; the new path of a rename.
  std::string Path;
  // "M", "A", "D", "R", "C" (in conflict) or "U" (untracked).
  std::string Status;
  bool Staged = false;
  int64_t Add = 0;
  int64_t Del = 0;
};
[[nodiscard]] base::Json ToJSON(const GitChange& c);

// A working copy's status.
struct Status {
  std::string Branch;
  // The origin URL, or "local".
  std::string Upstream;
  std::string UpstreamRef;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<GitChange> Changes;
  // "rebase", "cherry-pick", "revert", "merge" or "clean".
  std::string State;
  std::vector<std::string> Conflicts;
  // The first 8 characters of HEAD's commit; empty before the first commit.
  std::string Head;
  bool Detached = false;
  std::optional<LockInfo> Lock;
  std::optional<GitOp> Op;
  // The revision text by which a client tells whether anything changed.
  std::string Rev;
  // True only for the last record, served while a guarded write runs.
  bool Stale = false;
};
[[nodiscard]] base::Json ToJSON(const Status& s);

// A status computation under way, which concurrent callers wait for.
struct statusFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const Status> status;
  Error err{"status failed"};
  bool failed = true;
  // What the computation began under: the guarded writes begun, the
  // tree-write generation and the change key. A caller that has seen any
  // of them move since cannot take its answer as its own.
  int64_t writes = 0;
  int64_t gen = 0;
  std::string key;
};

}  // namespace qvl::gitrepo
