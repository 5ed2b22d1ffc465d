// The stop switch: the person at the machine stops every agent at once.
//
// This header is the part that the runner and `qvl-stop` both link; it holds
// no live state of its own:
//   - the stop state `State` and its file `state.json` (`Path`, `Load`,
//     `Save`): the one place where a stop survives a restart of the runner,
//     and where `qvl-stop` records a stop itself when the runner does not
//     answer;
//   - the signal operations `Freeze`, `Thaw` and `Kill` on lists of pids;
//   - `WatchHealth`, the judgement of the hotkey watch from its heartbeats;
//   - `Blocks`, the fixed route tables that say which requests are refused
//     while the stop is on ("stop_on") or the watch is silent ("watch_dead");
//   - `HandShell`, which lets the person open their own shell meanwhile.
//
//   stopswitch::State st;
//   const std::string path = stopswitch::Path(home);
//   (void)stopswitch::Load(path, st);      // a damaged file reads as stopped
//   st.Stopped = true;
//   st.Since = base::Time::Now().UTC();
//   st.By = "hotkey";
//   if (auto r = stopswitch::Save(path, st, stopswitch::kStopperTemp); !r) ...
//
// The live stop state of the runner is `HaltState` (halt.hpp).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::stopswitch {

// One frozen terminal session.
struct Frozen {
  std::string SID{};        // "sid": the terminal session id
  std::string Scope{};      // "scope", when not empty: the workspace of the session
  std::string Cmd{};        // "cmd", when not empty: the agent, else the session's command
  std::vector<int> Pids{};  // "pids", when not empty: the session's process and its descendants
};

// The shared stop state, as kept in `state.json`.
struct State {
  bool Stopped = false;            // "stopped", always
  base::Time Since{};                // "since", always (the zero time when unset)
  std::string By{};                  // "by", when not empty
  bool Held = false;               // "held", when true
  bool Finished = false;           // "finished", when true
  std::vector<stopswitch::Frozen> Frozen{};  // "frozen", when not empty
  std::vector<std::string> Hand{};   // "hand", when not empty: the person's own shells
  base::Time WatchSeen{};            // "watchSeen", always: first heartbeat on this machine
};

// One heartbeat of the hotkey watch.
struct Beat {
  base::Time At{};         // "at": when the runner received it (set by the runner)
  std::string Hotkey{};    // "hotkey": "ok" or "failed"
  std::string Detail{};    // "detail", when not empty
  int64_t Pid = 0;       // "pid", when not 0
  std::string Platform{};  // "platform", when not empty
  std::string Version{};   // "version", when not empty
};

// The judgement of the hotkey watch.
struct Health {
  bool Expected = false;  // "expected": a watch has been heard on this machine
  bool Alive = false;     // "alive"
  std::string Hotkey{};     // "hotkey", when not empty
  base::Time Last{};        // "last": the last heartbeat (zero when none since start)
  bool Red = false;       // "red": needs the person's attention
  std::string Reason{};     // "reason", when not empty
};

// JSON forms. Times are RFC 3339 with the fraction trimmed.
[[nodiscard]] base::Json ToJSON(const Frozen& f);
[[nodiscard]] base::Json ToJSON(const State& s);
[[nodiscard]] base::Json ToJSON(const Beat& b);
[[nodiscard]] base::Json ToJSON(const Health& h);
// Reads a state; absent keys keep their empty values, unknown keys are
// ignored; a value of the wrong type is an error.
[[nodiscard]] Result<> FromJSON(const base::Json& j, State& out);
// Reads a heartbeat as posted; `at` is read too (the runner overwrites it).
[[nodiscard]] Result<> FromJSON(const base::Json& j, Beat& out);
// Reads one frozen session into `out` (null leaves it as it was).
[[nodiscard]] Result<> FromJSON(const base::Json& j, Frozen& out);

// Who may engage a stop, as the state records it.
inline constexpr std::string_view kByUnreadable = "unreadable";

// The reasons of a refusal and their messages.
inline constexpr std::string_view kReasonStopOn = "stop_on";
inline constexpr std::string_view kReasonWatchDead = "watch_dead";
inline constexpr std::string_view kMessageStopOn =
    "Человек за этой машиной нажал «Стоп»: агентам не мешать экрану и ничего не делать, пока он сам не вернёт "
    "работу.";
inline constexpr std::string_view kMessageWatchDead =
    "Сторож «Стоп» на этой машине не отвечает, поэтому агентам не мешать экрану и не действовать на машине: "
    "работа вслепую запрещена. Попроси человека открыть Quorvel.";

// The temporary-file patterns of the two writers of the state file: each
// writer has its own, so a write of the runner and one of `qvl-stop` can
// never share a temporary file; the rename over `state.json` stays.
inline constexpr std::string_view kRunnerTemp = "state.json.tmp-runner-*";
inline constexpr std::string_view kStopperTemp = "state.json.tmp-stopper-*";

// The state file of `home`: `state.json` in the folder `stop` of the second
// home root (~/.qvl/stop/state.json, or under the legacy ~/.qx when only
// that root exists).
[[nodiscard]] std::string Path(std::string_view home);

// One write of the state file as a reader or its writer met it: whether the
// file was there and could be read, which file it was, and its bytes. Every
// writer replaces the file by a rename, so each write is a file of its own
// (device and inode) and two sightings alike are of one write; the bytes
// tell apart the rare write that took over the inode of an earlier one.
struct Sighting {
  enum class Kind { kMissing, kRead, kUnreadable };
  Kind kind = Kind::kMissing;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string text{};
  bool operator==(const Sighting&) const = default;
};

// Reads the state at `path` into `dest`, which is always filled: a missing
// file gives the empty state and no error; a file that cannot be read or
// does not decode gives a stopped state by "unreadable" and the error.
// With `seen`, what was read is left there.
[[nodiscard]] Result<> Load(const std::string& path, State& dest, Sighting* seen = nullptr);

// Writes `st` to `path`: the folder made with mode 0700 when missing, the
// JSON indented by two spaces without a final newline, mode 0600, through a
// temporary file named by `temp_pattern` in the same folder and a rename.
// Returns the first failure; the earlier file then stays as it was. With
// `written`, a successful write leaves there the file it made.
[[nodiscard]] Result<> Save(const std::string& path, const State& st, std::string_view temp_pattern = kRunnerTemp,
                            Sighting* written = nullptr);

// The encoding `Save` writes.
[[nodiscard]] std::string Encode(const State& st);

// Sends SIGSTOP to each pid in order, skipping pids of 1 or less, this
// program's own and its parent's; returns the pids reached, in input order.
[[nodiscard]] std::vector<int> Freeze(const std::vector<int>& pids);
// As Freeze with SIGCONT.
[[nodiscard]] std::vector<int> Thaw(const std::vector<int>& pids);
// SIGTERM to each pid, then SIGCONT to each, so a frozen process wakes up
// and receives the termination; returns the pids the SIGTERM reached.
// Never sends SIGKILL.
[[nodiscard]] std::vector<int> Kill(const std::vector<int>& pids);

// How long a heartbeat keeps the watch alive.
inline constexpr base::Duration kBeatFresh = std::chrono::seconds(15);
// The grace after the runner's start during which a silent watch that was
// heard before still counts as alive.
inline constexpr base::Duration kBootGrace = std::chrono::seconds(20);

// The two times the watch is judged by. Only the end-to-end tests give
// others, so that a silent watch goes dead without a 20 s wait.
struct WatchLimits {
  base::Duration Fresh = kBeatFresh;  // how long a heartbeat keeps the watch alive
  base::Duration Grace = kBootGrace;  // the grace after the runner's start
};

// Judges the hotkey watch from the first-heard time `seen`, the last heart
// beat `beat`, the runner's start `boot` and `now`, by `limits`.
[[nodiscard]] Health WatchHealth(base::Time seen, const Beat& beat, base::Time boot, base::Time now,
                                 const WatchLimits& limits = {});

// True when the watch counts as dead for the route tables.
[[nodiscard]] inline bool WatchDead(const Health& h) { return h.Expected && !h.Alive; }

// The verdict of the route tables.
struct Block {
  bool blocked = false;
  std::string_view message;  // empty when not blocked
  std::string_view reason;   // empty when not blocked
};

// Whether a request with `method` to the route `pattern` (as registered,
// optionally with a method in front) is refused while `stopped` / while the
// watch is dead. Routes under /stop are never refused.
[[nodiscard]] Block Blocks(std::string_view method, std::string_view pattern, bool stopped, bool watch_dead);

// True when `Blocks` refuses a request with `method` to `pattern` in no
// state at all (a read of a route that neither captures the screen nor
// reaches the machine, say). Such a request needs no look at the stop state.
[[nodiscard]] bool NeverBlocked(std::string_view method, std::string_view pattern);

// What `HandShell` is told about one request.
struct HandAsk {
  std::string Method{};
  std::string Pattern{};
  bool Loopback = false;  // the peer is a loopback address
  bool Relayed = false;   // the request came through the relay
  std::string Cmd{};
  std::string SID{};
  std::string Resume{};
  std::string Thread{};
  std::string First{};
  std::string Boot{};
  bool Known = false;  // SID is one of the state's hand sessions
};

// Whether the request is the person opening (or re-attaching) a plain shell
// of their own on this machine.
[[nodiscard]] bool HandShell(const HandAsk& ask);

// Whether `addr` ("ip:port", "[ip]:port" or a bare ip) is a loopback
// address (127.0.0.0/8, ::1, IPv4 loopback in IPv6 form). Host names are not.
[[nodiscard]] bool fromLoopback(std::string_view addr);

// The text cut to `limit` characters as screens show it: runs of white
// space become one blank and the ends are trimmed; a longer text keeps its
// first limit-1 characters, trimmed at the end, followed by "…".
[[nodiscard]] std::string screenClip(std::string_view text, size_t limit);

}  // namespace qvl::stopswitch
