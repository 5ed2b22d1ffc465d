// Links from terminals to the agent conversations that run in them. Claude
// Code and Codex keep each conversation in a file named by its id under the
// person's home folder; a terminal is linked to one (its thread) so that the
// app can show it beside the terminal and bring the live terminal up rather
// than start a second program on an open conversation.
//
// Live terminals are linked from Claude Code's registry of running
// processes matched against each terminal's process tree (the registry's
// linking task, `Registry::linkLiveThreads`, `Registry::ThreadNow`);
// recorded ones from their output and from the conversation files that
// started with them (the transcript store, through the functions below).
//
//   auto [thread, agent] = terminal::ThreadFromTail(tail);   // "claude --resume <id>"
//   if (thread.empty()) thread = terminal::ThreadByStart(home, "claude", cwd, started);
//
// Every file here is another program's and only read; a failure of any
// kind means no link.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/time.hpp"

namespace qvl::terminal {

// Whether the first 36 bytes of `s` form a conversation id: "-" at 8, 13,
// 18 and 23, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool threadID(std::string_view s);

// The agent named by the last word of `before` ("claude" or "codex", also
// as the last element of a path); "" for any other word.
[[nodiscard]] std::string agentBefore(std::string_view before);

// The conversation a terminal's output resumed: the id after the last
// "--resume " that is followed by one, else after the last "resume " that
// is, with the agent named just before it. ("", "") when none.
[[nodiscard]] std::pair<std::string, std::string> ThreadFromTail(std::string_view raw);

// The most ids `ThreadsNamedIn` collects before it stops (it returns one
// more).
inline constexpr size_t kMaxNamedThreads = 256;

// The distinct conversation ids named anywhere in `raw`, in order of first
// appearance; at most 257.
[[nodiscard]] std::vector<std::string> ThreadsNamedIn(std::string_view raw);

// Claude Code's folder name for a working folder: ".", "/" and "_" become
// "-".
[[nodiscard]] std::string claudeProjectSlug(std::string_view cwd);

// Whether `t` is set and lies from 5 s before to 45 s after `start`.
[[nodiscard]] bool nearStart(base::Time t, base::Time start);

// The first `timestamp` of a Claude Code conversation file (among its first
// 40 lines of at most 1 MiB each); the zero time when none.
[[nodiscard]] base::Time firstStamp(const std::string& path);

// The working folder a Codex conversation file names (`cwd`, else
// `payload.cwd`, among its first 10 lines); "" when none.
[[nodiscard]] std::string codexCwd(const std::string& path);

// The Claude Code conversations of folder `cwd` that started near `start`.
[[nodiscard]] std::vector<std::string> claudeThreadsNear(const std::string& home, const std::string& cwd,
                                                         base::Time start);

// The Codex conversations of exactly folder `cwd` stamped near `start`,
// looked up in the local date folders of the day before, the day and the
// day after.
[[nodiscard]] std::vector<std::string> codexThreadsNear(const std::string& home, const std::string& cwd,
                                                        base::Time start);

// The one conversation of `cmd` ("claude" or "codex") that started with a
// terminal in `cwd` at `start`; "" when there is none or more than one.
[[nodiscard]] std::string ThreadByStart(const std::string& home, std::string_view cmd, const std::string& cwd,
                                        base::Time start);

// The process table as child to parent, from `ps -axo pid=,ppid=` output:
// every line whose first two fields are integers.
[[nodiscard]] std::map<int, int> parseParents(std::string_view ps_output);

// The machine's process table now; none when `ps` fails.
[[nodiscard]] std::optional<std::map<int, int>> psParents();

// `pid` and every process below it in `parents`.
[[nodiscard]] std::set<int> descendantsOf(const std::map<int, int>& parents, int pid);

// A fingerprint of Claude Code's registry of running processes
// (~/.claude/sessions): name, size and modification time of each ".json"
// file, sorted; "" when `home` is empty or the folder cannot be read.
[[nodiscard]] std::string claudeRegistryPrint(const std::string& home);

// What the registry's watch of Claude Code's process registry remembers.
struct ClaudeWatch {
  std::string print;
  bool taken = false;
};

}  // namespace qvl::terminal
