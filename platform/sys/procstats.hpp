// Process snapshots of the machine: every process with its parent, resident
// memory and CPU share, read from `ps`, and the children relation between
// them. One snapshot is shared by the whole program and handed out again for
// 2 s after it was taken, so callers that look at many process trees in a
// row run `ps` once; then it is let go of, so that a process at rest keeps
// no table of the machine's processes.
//
//   auto snap = qvl::sys::procstats::Take(ctx);
//   if (!snap) return qvl::Fail(snap.error());
//   for (int pid : (*snap)->Subtree(agent_pid)) ...   // the pid, then its descendants
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::sys::procstats {

// One process of a snapshot.
struct Proc {
  int Pid = 0;
  int PPid = 0;
  int64_t RSSKb = 0;  // resident memory in KiB
  double CPU = 0;     // CPU percentage as `ps` reports it
  std::string Name;   // the command name
};

// What one process and all its descendants cost together.
struct Tree {
  int64_t RSSKb = 0;
  double CPU = 0;
  int Procs = 0;  // how many processes were counted
};
[[nodiscard]] base::Json ToJSON(const Tree& t);

// One entry of the machine's top list.
struct TopProc {
  int Pid = 0;
  std::string Name;
  int64_t RSSKb = 0;
  double CPU = 0;
  bool Ours = false;  // the caller named this pid as one of its own
};
[[nodiscard]] base::Json ToJSON(const TopProc& p);

// The processes of the machine at one moment.
struct Snapshot {
  // Every process by process id.
  std::map<int, Proc> Procs;
  // The children of each process that has any, by parent process id, in
  // ascending pid order.
  std::map<int, std::vector<int>> Children;

  // `pid` and every process below it, depth first (a parent before its
  // children, children in ascending pid order), each pid once; empty when
  // `pid` is not in the snapshot.
  [[nodiscard]] std::vector<int> Subtree(int pid) const;
  // The sum over `pid` and its descendants, each counted once; zeros when
  // `pid` is not in the snapshot.
  [[nodiscard]] Tree TreeOf(int pid) const;
  // The `n` processes using the most memory and the `n` using the most
  // CPU (ties by pid), pid 0 and 1 never among them; `ours` marks the
  // caller's own. Two empty lists for `n` of 0 or less.
  [[nodiscard]] std::pair<std::vector<TopProc>, std::vector<TopProc>> Top(int n, const std::set<int>& ours) const;
};

// How long a snapshot is handed out again after it was taken.
inline constexpr base::Duration kReuse = std::chrono::seconds(2);

// The shared snapshot of the machine's processes: `ps -axo
// pid=,ppid=,rss=,pcpu=,comm=` (5 s limit; lines that do not parse are
// skipped), reused while it is less than 2 s old. Fails when `ps` cannot
// run or ends with an error.
[[nodiscard]] Result<std::shared_ptr<const Snapshot>> Take(const Context& ctx);

// Runs `ps` now and makes the result the shared snapshot: for the rare
// callers that must not act on a table up to 2 s old.
[[nodiscard]] Result<std::shared_ptr<const Snapshot>> TakeFresh(const Context& ctx);

// Builds a snapshot from the output of the `ps` command above.
[[nodiscard]] Snapshot Parse(std::string_view ps_output);

}  // namespace qvl::sys::procstats
