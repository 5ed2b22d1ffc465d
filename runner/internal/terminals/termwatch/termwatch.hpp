// The terminal watch: what every terminal of this machine is doing and
// where the person is needed. It joins the live sessions with the
// transcript records on disk into one `Row` per session ("waiting",
// "working", "quiet" or "ended"), sorts waiting sessions first, counts
// them, renders the list as text, finds a session from an id or its
// beginning, and gives the masked last lines of one session.
//
//   termwatch::Watcher w{.Live = [&] { return reg.enrichedWith(""); }, .Store = store};
//   auto look = w.Look(/*closed=*/false, /*waiting=*/false, "", 0);
//   std::string text = termwatch::Render(look->rows, look->summary, look->silent, false);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"

namespace qvl::termwatch {

// One terminal session as the views show it.
struct Row {
  std::string SID{};
  std::string State{};
  std::string Cmd{};
  std::string Proc{};
  std::string Scope{};
  std::string Desk{};
  std::string Cwd{};
  std::string Thread{};
  base::Time Started{};
  base::Duration Quiet{0};
  int64_t Bytes = 0;
  int Pid = 0;
  double CPU = 0;
  int64_t RSSKb = 0;
  int Guests = 0;
  std::string Zone{};
  std::string Preview{};
  std::string Reason{};
  std::optional<int> Code{};
  std::optional<base::Time> Ended{};
  std::string Workspace{};
  bool Attached = false;
  base::Time LastOutput{};
  std::string ThreadAgent{};
  std::string Name{};
  std::string Machine{};
  std::string Agent{};
  base::Time Since{};
  std::string WaitingFor{};
  std::string LastLine{};
};
[[nodiscard]] base::Json ToJSON(const Row& r);

// What a row of an ended session takes from its stored record, for any
// list of sessions whose rows have these fields (the sessions command's too).
template <class R>
void FillFromRecord(R& r, const terminal::Record& rec) {
  r.SID = rec.SID;
  r.Cmd = rec.Cmd;
  r.Scope = rec.Scope;
  r.Cwd = rec.Cwd;
  r.Thread = rec.Thread;
  r.Started = rec.Started;
  if (!rec.Ended.IsZero()) r.Ended = rec.Ended;
  r.Reason = rec.Reason;
}

// The counts of one look.
struct Summary {
  int Waiting = 0;
  int Working = 0;
  int Quiet = 0;
  int Ended = 0;
};
[[nodiscard]] base::Json ToJSON(const Summary& s);

// One look: the rows, their counts, and whether the runner was silent.
struct Look {
  std::vector<Row> rows;
  Summary summary;
  bool silent = false;
};

// The last lines of one session.
struct TailOut {
  std::vector<std::string> Lines;
  std::string Zone;
  bool Secrets = false;
};

// One line of the process table.
struct ProcRow {
  int pid = 0;
  int ppid = 0;
  double cpu = 0;
  std::string comm;
};

// The kind of the refusal of a tail whose output may not leave the machine.
inline constexpr Sentinel ErrSealed{"sealed"};
// The kind of "no transcript for session <id>".
inline constexpr Sentinel ErrNoRecord{"no transcript"};
// The kind of "several sessions start with <prefix>: <ids>".
inline constexpr Sentinel ErrAmbiguous{"several sessions"};

// One change between two looks: "needs-you", "gone", "quiet", "resumed",
// "working" or "born", the row after it (the last row seen of a session
// that vanished) and the state it left.
struct Event {
  std::string Kind{};
  termwatch::Row Row{};
  std::string From{};
  // The change as a sentence for people.
  [[nodiscard]] std::string Line() const;
};
[[nodiscard]] base::Json ToJSON(const Event& e);

// The events from the rows of one look to those of the next: sessions
// that wait for the person first, then gone, quiet, resumed, working, born.
[[nodiscard]] std::vector<Event> Diff(const std::vector<Row>& prev, const std::vector<Row>& cur);

// The sources of one reader.
struct Watcher {
  // The live sessions.
  std::function<Result<std::vector<terminal::LiveInfo>>()> Live{};
  // The transcript store; may be null.
  std::shared_ptr<terminal::Store> Store{};
  // The privacy zone of a folder; may be absent.
  std::function<std::string(const std::string&)> Zone{};
  // A process table; may be absent.
  std::function<std::vector<ProcRow>()> Procs{};
  // The clock; the system clock when absent.
  std::function<base::Time()> Now{};
  // This machine's host name.
  std::string Machine{};

  // The rows: live sessions (of `scope` when given), with ended ones when
  // `closed` (at most `limit`, 10 when 0 or less), only waiting ones when
  // `waiting`. A runner that does not answer (runnerdoor::ErrSilent) makes
  // the look silent: every record on disk is shown as ended.
  [[nodiscard]] Result<termwatch::Look> Look(bool closed, bool waiting, std::string_view scope, int limit) const;
  // The live sessions of every scope as Look lists them, in its order, with
  // only what comes from the sessions themselves: the id, the state, how
  // long each has been quiet, the command unmasked, the folders and the
  // viewers; no zone, preview, program, name or last line, and no secret
  // masked. For a view that asks many times a second and shows little.
  [[nodiscard]] Result<std::vector<Row>> LiveRows() const;
  // How long the rows LiveRows gave at `at` stay what it would give over
  // the same sessions, as time alone goes on: until the first instant
  // after `at` at which a working row turns quiet (`terminal::kBusyFor`
  // after its output) or a quiet or waiting row's whole seconds of quiet,
  // which order the rows, count up. `at` itself when a row's time lies
  // after `at` (a clock set back): such rows are not trusted at all.
  [[nodiscard]] static base::Time LiveRowsHoldUntil(const std::vector<Row>& rows, base::Time at);
  // The session named by `id` or by the only id that begins with it;
  // ErrNoRecord or ErrAmbiguous otherwise.
  [[nodiscard]] Result<Row> Resolve(std::string_view id) const;
  // The masked last lines of a session (40 when `lines` is below 1); with
  // `leaving`, refused for a folder whose recordings may not leave.
  [[nodiscard]] Result<TailOut> Tail(std::string_view sid, std::string_view scope, int lines, bool leaving) const;

 private:
  // Look; with `prefix`, only the sessions whose id begins with it, and
  // every such ended one whatever `limit` says.
  [[nodiscard]] Result<termwatch::Look> lookAt(bool closed, bool waiting, std::string_view scope, int limit,
                                               std::optional<std::string_view> prefix) const;
};

// The watcher of `qvl`: the live sessions from the runner's /stats, the
// transcripts in ~/.quorvel/terminal (none without a home folder), the
// zones file, `ps`, the system clock and this machine's host name.
[[nodiscard]] Watcher New();

// One session of the runner's /stats answer.
[[nodiscard]] terminal::LiveInfo liveFromJSON(const base::Json& j);

// The process table from `ps -axo pid=,ppid=,pcpu=,comm=`.
[[nodiscard]] std::vector<ProcRow> parsePS(std::string_view out);
// Runs `ps` once; empty when it fails.
[[nodiscard]] std::vector<ProcRow> takePS();
// The name of the busiest program below `pid`.
[[nodiscard]] std::string busiestUnder(const std::vector<ProcRow>& procs, int pid);
// A folder as a short place: its last two parts.
[[nodiscard]] std::string shortPath(std::string_view path);

// The list as text.
[[nodiscard]] std::string Render(const std::vector<Row>& rows, const Summary& s, bool silent, bool waiting_only);
// The tail of one session as text.
[[nodiscard]] std::string RenderTail(const TailOut& tail, const Row& row);

}  // namespace qvl::termwatch
