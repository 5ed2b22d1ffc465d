// Finding and ending the processes that one piece of work started, also
// after the process that started them is gone: by an environment entry
// that every descendant inherits, and by a process group recorded with the
// boot it belongs to.
//
//   std::string mark = "QVL_RUN_ID=" + id;        // put into the child's environment
//   auto group = proc::MarkGroup(child.Pid());     // saved with the work's record
//   ...                                            // later, even in a new process:
//   proc::EndRecordedGroup(*group, mark);
//   proc::EndMarked(mark);
//
// Only processes of the calling user are looked at or signalled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"

namespace qvl::proc {

// A process group as recorded when its leader started: the group id, the
// leader's start time (clock ticks after boot) and the boot it ran in, so a
// group id reused after a reboot or by a later program is never taken for it.
struct GroupMark {
  pid_t pgid = 0;
  uint64_t start_ticks = 0;
  std::string boot_id;
};

// A process as recorded while it ran: its id, its start time (clock ticks
// after boot) and the boot, so a reused id is never taken for it.
struct ProcessMark {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
  std::string boot_id;
};

// The record of the running process `pid`; nothing when it is gone.
[[nodiscard]] std::optional<ProcessMark> MarkProcess(pid_t pid);
// Whether the recorded process still runs: the same boot, a live process
// (not a zombie) of that id and start time.
[[nodiscard]] bool StillRunning(const ProcessMark& mark);

// A process record as one word, "<pid>:<start ticks>:<boot id>", for an
// environment entry or a container label that names the process owning
// what carries it. ParseMark reads it back; any other text is nothing.
[[nodiscard]] std::string FormatMark(const ProcessMark& mark);
[[nodiscard]] std::optional<ProcessMark> ParseMark(std::string_view text);

// Whether the recorded owner is a live process other than this one, so
// that what it marked is in its hands and no leftover. This process never
// is: what it marked is its own to end, and what an earlier program of it
// marked (before an exec, which keeps the id and the start time) has
// nobody else left to end it.
[[nodiscard]] bool HeldByAnother(const ProcessMark& owner);

// The current boot's id ("" when the system does not say).
[[nodiscard]] std::string BootID();

// The record of the group that `leader` leads; nothing when it is gone.
[[nodiscard]] std::optional<GroupMark> MarkGroup(pid_t leader);

// Sends SIGKILL to every process of this user whose starting environment
// holds `entry` exactly ("NAME=value"), again until none is left (a process
// may fork while it is being ended), then reaps the orphans among them.
// Returns how many processes were signalled.
int EndMarked(std::string_view entry);
// EndMarked for several entries in one walk of the processes: how many
// processes were signalled for each entry, in their order (a process that
// holds two of them counts for the first).
[[nodiscard]] std::vector<int> EndMarkedEach(const std::vector<std::string>& entries);

// EndMarked for what several processes share a mark of: a process that
// carries `entry` ends unless its environment also names, in its
// `owner_name` entry (FormatMark), an owner HeldByAnother says is alive.
// A marked process without that entry (started before owners were named),
// or naming this process, an owner that ended, or one whose id a later
// process took, ends. Returns how many processes were signalled, each once.
int EndMarkedUnowned(std::string_view entry, std::string_view owner_name);
// A mark that several processes' work shares, and the variable beside it
// that names the owner of each (as EndMarkedUnowned takes them).
struct OwnedMark {
  std::string entry;
  std::string owner_name;
  // How long a process carrying it has, after SIGTERM, to end on its own
  // before it gets SIGKILL (git removes its lock files on SIGTERM, and a
  // kill mid-write would leave them behind); zero kills at once.
  base::Duration term_grace{0};
};
// EndMarkedUnowned for several marks in one walk of the processes: how
// many processes were signalled for each, in their order (a process that
// holds two of them counts for the first, and that one's owner variable
// decides whether it is spared). An empty entry matches nothing.
[[nodiscard]] std::vector<int> EndMarkedUnownedEach(const std::vector<OwnedMark>& marks);

// Ends the session that `leader` leads: hang-up, then kill, to every
// process of this user whose session id is `leader`, whatever its process
// group (a shell's background jobs have groups of their own), looking
// again until a look finds none not yet signalled (a process may fork
// while it is being ended), then reaps the orphans among them. The caller
// makes sure the id still names that session: `leader` is its child not
// yet reaped, or was seen leading the session just now. Never this
// process's own session. Returns how many processes were signalled.
int EndSession(pid_t leader);

// Ends the recorded group when it is still the same one: the same boot, and
// its leader alive with the recorded start time, or a member carrying
// `entry`. Returns how many processes were signalled.
int EndRecordedGroup(const GroupMark& group, std::string_view entry);

}  // namespace qvl::proc
