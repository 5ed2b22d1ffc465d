// The runner's door to its terminal tabs: opening a tab (over the viewer
// WebSocket or with POST), re-attaching, listing, typing into, guests and
// closing, over the live registry. The terminal feature's routes call these
// handlers; the door holds what they need of the runner.
//
//   termdoor::Door door({.Registry = reg, .WorkspacesRoot = root, .Agents = bins, ...});
//   door.handleTerm(w, r);      // GET /workspaces/{id}/term (WebSocket)
//   door.handleTermsOpen(w, r); // POST /workspaces/{id}/terms
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/browser/cdpgate/cdpgate.hpp"
#include "runner/internal/service/health/pressure.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/qorchats/qorchats.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"
#include "runner/internal/terminals/termwatch/termwatch.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

namespace qvl::net {
class ResponseWriter;
class Request;
}  // namespace qvl::net

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::stopswitch {
class HaltState;
}  // namespace qvl::stopswitch

namespace qvl::workspace {
class Dispatcher;
}  // namespace qvl::workspace

namespace qvl::termdoor {

// The agent programs that tabs run.
struct AgentPaths {
  std::string Claude;
  std::string Codex;
  std::string Grok;
  std::string Cursor;
};

// What a tab opening asks for.
struct termWish {
  std::string SID{};
  std::string Cmd{};
  std::string Cwd{};
  std::string Desk{};
  std::string Thread{};
  std::string Resume{};
  std::string Model{};
  std::string Approvals{};
  std::string Access{};
  std::string Read{};
  std::string Account{};
  std::string First{};
  bool Marks = false;
  std::string Grantee{};
  bool relayed = false;
};

// A refusal of an opening: the status and the error reply's code and message.
struct termFail {
  int status = 0;
  std::string code;
  std::string msg;
};

// What the door needs of the runner. Every function may be absent: the
// door then does without (no stop-switch marks, no transcripts, no home
// workspace).
struct DoorOptions {
  // The live registry; required.
  terminal::Registry* Registry = nullptr;
  // The workspaces root.
  std::string WorkspacesRoot{};
  // The product home (~/.quorvel), for the relay grants; "" when unknown.
  std::string ProductHome{};
  // The agent programs.
  AgentPaths Agents{};
  // The model a claude tab gets when none is asked; "" when none is known.
  std::string DefaultClaudeModel{};
  // Whether the route guard let the request through as the person's own
  // shell during a stop, and the mark the stop switch keeps for it.
  std::function<bool(const net::Request&)> IsHandShell{};
  std::function<void(const std::string& sid, int pid)> MarkHand{};
  // The terminal transcripts; absent: the runner keeps none.
  std::shared_ptr<terminal::Store> Transcripts{};
  // The home workspace: (id, folder); a bad input is answered 400, a
  // missing folder 404, anything else 500 "home_failed".
  std::function<Result<std::pair<std::string, std::string>>()> OpenHome{};
  // Runs `program` with `args` in `folder` with `env` on a terminal (the
  // shell holder when there is one); absent: in this process.
  std::function<Result<std::unique_ptr<terminal::PtySession>>(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::string& folder,
                                                              const std::vector<std::string>& env)>
      Spawn{};
  // The runner's own environment, as tabs start from it; absent: this
  // process's environment.
  std::function<std::vector<std::string>()> Environ{};
  // A log line.
  std::function<void(std::string_view)> Log{};
  // Where other agent programs keep their conversations; absent: under the
  // person's home folder.
  std::function<Result<journal::SessionRoots>()> SessionRoots{};
  // The runner's live stop state; absent: never stopped.
  stopswitch::HaltState* Halt = nullptr;
  // The machine's pressure; absent: `health::ReadPressure`.
  std::function<health::Pressure()> Pressure{};
  // The lane port of a workspace folder (0: none); absent: tabs get none.
  std::function<int(const std::string& folder)> LanePort{};
  // The dispatcher of background runs, for the turns of conversations;
  // absent: the turn route answers "fleet_disabled".
  workspace::Dispatcher* Dispatcher = nullptr;
  // Asks the unpushed-work guard to look at a workspace folder now, in the
  // background, after one of its terminals was closed; absent: no guard.
  std::function<void(const std::string& folder)> Kick{};
  // How often a transcript stream looks at its file and how long an idle
  // one waits before a keep-alive comment; zero: 250 ms and 15 s.
  base::Duration StreamPoll{};
  base::Duration StreamKeepAlive{};
  // The `qvl` program that answers Claude Code's status line ("" when none
  // does) and whether a program answers the slice gate; absent: claude tabs
  // open without either hook.
  std::function<std::string()> ClaudeTap{};
  std::function<bool(const std::string& program)> SliceGate{};
  // The per-tab DevTools doors: each new tab gets one as QUORVEL_CDP;
  // absent: tabs open without one.
  std::shared_ptr<cdpgate::Gate> Cdp{};
};

// A conversation found inside a workspace.
struct FoundThread {
  journal::SessionRoots Roots{};
  std::string Path{};
  // "claude" or "codex".
  std::string Agent{};
  // The folder the conversation records.
  std::string Project{};
};

// How long the why route waits for the machine's pressure.
inline constexpr base::Duration kPressureWait = std::chrono::milliseconds(1500);

// The door.
class Door {
 public:
  explicit Door(DoorOptions opts);
  // Waits for the door's short tasks.
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Checks the wish, builds the command line and environment, and asks the
  // registry for the session: (session, resumed) or the refusal.
  [[nodiscard]] std::variant<std::pair<std::shared_ptr<terminal::Live>, bool>, termFail> openTerm(
      const std::string& folder, const std::string& id, termWish wish);
  // openTerm for a route that answers JSON: the session, or null with the
  // refusal answered.
  [[nodiscard]] std::shared_ptr<terminal::Live> openOrRefuse(net::ResponseWriter& w, const std::string& folder,
                                                             const std::string& id, termWish wish);

  void handleTerm(net::ResponseWriter& w, net::Request& r);
  void handlePlainTerm(net::ResponseWriter& w, net::Request& r);
  void handleTermsOpen(net::ResponseWriter& w, net::Request& r);
  // POST /workspaces/{id}/dispatch: one piece of work in a new tab: a shell
  // (kind "shell" or "build") with the command typed into it, or an agent
  // program (kind "agent") with the command as its first message.
  void handleDispatch(net::ResponseWriter& w, net::Request& r);
  void handleTermList(net::ResponseWriter& w, net::Request& r);
  void handleTermClose(net::ResponseWriter& w, net::Request& r);
  void handleTermInput(net::ResponseWriter& w, net::Request& r);
  void handleTermGuest(net::ResponseWriter& w, net::Request& r);
  void handleTermLog(net::ResponseWriter& w, net::Request& r);
  void handleTermRecord(net::ResponseWriter& w, net::Request& r);
  void handleTermRecords(net::ResponseWriter& w, net::Request& r);
  void handleTermsWatch(net::ResponseWriter& w, net::Request& r);
  void handleTermsTail(net::ResponseWriter& w, net::Request& r);
  void handleQvlcodeRecords(net::ResponseWriter& w, net::Request& r);
  void handleTermImage(net::ResponseWriter& w, net::Request& r);
  // GET /workspaces/{id}/term/why: why the terminal socket would be refused
  // now, with the machine's pressure and the runner's age.
  void handleTermWhy(net::ResponseWriter& w, net::Request& r);
  // POST /workspaces/{id}/sessions/{sid}/turn: the person's text sent to the
  // Claude Code conversation as one background run.
  void handleSessionTurn(net::ResponseWriter& w, net::Request& r);
  // POST /workspaces/{id}/sessions: a new Claude Code conversation under
  // the body's session id, begun as a turn in the body's `cwd`.
  void handleSessionStart(net::ResponseWriter& w, net::Request& r);
  // GET /workspaces/{id}/sessions: the workspace's tabs, records of ended
  // tabs and agent conversations, newest first.
  void handleSessions(net::ResponseWriter& w, net::Request& r);
  // GET /sessions: the same for every open workspace, each entry with its
  // workspace; a nested workspace keeps its own conversations.
  void handleAllSessions(net::ResponseWriter& w, net::Request& r);
  // GET /workspaces/{id}/sessions/{sid}/transcript: one page after `after`.
  void handleSessionTranscript(net::ResponseWriter& w, net::Request& r);
  // POST /workspaces/{id}/sessions/{sid}/adopt: the whole conversation
  // kept once as the stored chat "sess-<sid>" of the workspace (adopt.cpp).
  void handleSessionAdopt(net::ResponseWriter& w, net::Request& r);
  // GET /workspaces/{id}/sessions/{sid}/transcript/stream: pages as
  // server-sent events while the conversation file grows, and a page
  // without items when it turns live or busy or stops being so.
  void handleSessionTranscriptStream(net::ResponseWriter& w, net::Request& r);

  // The conversation `sid` when its file exists and records a folder
  // inside `folder`; writes the 404 and returns nothing otherwise.
  [[nodiscard]] std::optional<FoundThread> findThread(net::ResponseWriter& w, const std::string& folder,
                                                      const std::string& sid);

  // The turn guard: one turn at a time per conversation in this runner.
  // A claim is pending until `settleTurn` gives it its run (an empty run id
  // drops it); it is busy while that run is queued or running.
  [[nodiscard]] bool claimTurn(const std::string& sid);
  void settleTurn(const std::string& sid, const std::string& run_id);
  // Busy here, or held by another runner process's lock file.
  [[nodiscard]] bool turnBusy(const std::string& sid);
  // Once the run `run_id` of the conversation is over, drops its claim and,
  // with `locked`, releases the turn's lock file.
  void watchTurn(const std::string& sid, const std::string& run_id, bool locked);
  // How many conversations the guard holds now.
  [[nodiscard]] size_t turnClaims();
  // Whether the conversation is open elsewhere: a live Claude Code process
  // holds it, or a live terminal is linked to it or names it.
  // `alive` decides whether a recorded Claude Code process still runs
  // (given its pid and recorded start); absent: `claudeProcAlive`.
  [[nodiscard]] bool sessionOpen(const journal::SessionRoots& roots, const std::string& sid,
                                 const std::function<bool(int, const std::string&)>& alive = nullptr);

  // The workspace of the request's `{id}`: (folder, id); writes 400 or 404
  // itself and returns nothing then.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> wsDir(net::ResponseWriter& w, net::Request& r);
  // `wsDir` for a session route, once the request may reach conversations
  // from where it came and the fleet runs: answers 403, 503, 400 or 404
  // itself, in that order, and returns nothing then.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> sessionDir(net::ResponseWriter& w,
                                                                              net::Request& r);

  [[nodiscard]] const DoorOptions& options() const { return o_; }
  // The terminal watch over this runner's registry and transcripts, made
  // afresh for every request.
  [[nodiscard]] termwatch::Watcher termsWatcher() const;

 private:
  void log(std::string_view line) const;
  [[nodiscard]] bool capRelayedAccess(termWish& wish) const;
  [[nodiscard]] terminal::GoneRecord goneRecord(const std::string& sid, const std::string& scope) const;
  // The picture pasted under the query's `n` into the tab's Claude Code
  // conversation `thread`.
  void servePasted(net::ResponseWriter& w, net::Request& r, const std::string& folder, const std::string& thread);

  // The guard around one turn's run: the lock of another runner, the
  // claim, the run, the lock file and its watch; writes the answer.
  void guardedTurn(net::ResponseWriter& w, net::Request& r, const std::string& ws_id,
                   const drivers::ResumeTurn& turn, const std::string& text, const std::string& model);
  [[nodiscard]] std::string turnLockDir() const;
  [[nodiscard]] bool runActive(const std::string& run_id) const;
  // The remote check, the workspace, the id and the conversation of a
  // transcript request: (id, conversation), or nothing once refused.
  [[nodiscard]] std::optional<std::pair<std::string, FoundThread>> threadOf(net::ResponseWriter& w,
                                                                            net::Request& r);
  // (live, busy) of a conversation now.
  [[nodiscard]] std::pair<bool, bool> threadFlags(const FoundThread& t, const std::string& sid,
                                                  const std::function<bool(int, const std::string&)>& alive);

  DoorOptions o_;
  std::mutex turnMu_;
  std::map<std::string, std::string> turnClaims_;
  Context life_;
  std::function<void()> endLife_;
  std::unique_ptr<safego::Group> tasks_;
};

// The messages a stored chat keeps of the conversation file `path` of
// `agent`, read page by page: user and assistant items as they are, system
// items as assistant service notices, tool items left out. Fails with
// ErrAdoptTooLarge once the texts with 48 bytes each pass 8 MiB, or with the
// transcript's read error.
inline constexpr Sentinel ErrAdoptTooLarge{
    "this conversation is too large to keep as a chat: read it in the terminal or the thread view"};
[[nodiscard]] Result<std::vector<qorchats::Message>> adoptMessages(const std::string& path, const std::string& agent);

// Answers 403 "threads_remote_off" for a relayed request while the runner
// keeps conversations off the relay; whether it did.
[[nodiscard]] bool threadsClosedRemotely(net::ResponseWriter& w, const net::Request& r);

// The JSON records of a coding-agent transcript after its first `after`
// lines, at most `limit`; `next` is the number of whole lines counted. A
// last line without its newline is left for a later call; a line over
// 8 MiB is counted and skipped.
struct RecordsPage {
  std::vector<base::Json> records;
  int64_t next = 0;
};
[[nodiscard]] Result<RecordsPage> readQvlcodeRecords(int fd, int64_t after, int limit);

// The media type of picture bytes by their first bytes; "" for none.
[[nodiscard]] std::string sniffImage(std::string_view bytes);
// Whether a path lies in a place that holds secrets (key folders, the
// product's own folders under the home folder).
[[nodiscard]] bool secretPlace(std::string_view path);
// A refusal of a picture: status, code, message.
struct ImageRefusal {
  int status = 0;
  std::string code{};
  std::string said{};
};
// A picture read from its file.
struct Picture {
  std::string Bytes{};
  std::string Type{};  // the media type its first bytes show
  std::string Path{};  // the file's path with links resolved
};
// A picture file by its absolute path, which must lie in `folder` (links
// are not followed out of it): the picture or the refusal.
[[nodiscard]] std::variant<Picture, ImageRefusal> readWorkspacePicture(std::string_view folder,
                                                                       std::string_view path);

// The wish from a request's query.
[[nodiscard]] termWish wishFromQuery(const net::Request& r);
// The wish from a JSON body (keys matched without regard to case).
[[nodiscard]] Result<termWish> wishFromJSON(std::string_view body);

// "QUORVEL=1", then QUORVEL_AGENT, QUORVEL_WORKSPACE, QUORVEL_DESK and
// QUORVEL_THREAD when their trimmed values are not empty, then
// "QUORVEL_MARKS=1" when `marks`.
[[nodiscard]] std::vector<std::string> identEnv(std::string_view agent, std::string_view workspace,
                                                std::string_view desk, std::string_view thread, bool marks);
// The tab's environment: `base` followed by `ident`, the debugging endpoint
// and the lane port, then `world` laid over it.
[[nodiscard]] std::vector<std::string> terminalEnv(const std::vector<std::string>& base,
                                                   std::vector<std::string> ident, std::string_view cdp,
                                                   int lane_port,
                                                   const std::vector<std::pair<std::string, std::string>>& world);
// `env` with every entry named in `vars` replaced by the variables, in
// ascending name order, at the end.
[[nodiscard]] std::vector<std::string> overrideEnv(std::vector<std::string> env,
                                                   std::vector<std::pair<std::string, std::string>> vars);
// Only ASCII letters, digits and "-_.:" of `desk`, at most 64 bytes.
[[nodiscard]] std::string deskLabel(std::string_view desk);
// The zone of the first of `folders` whose recordings may not leave the
// machine, and true; ("", false) when every one may.
[[nodiscard]] std::pair<std::string, bool> recordingSealed(const std::vector<std::string>& folders);
// `path` (relative to `folder` when not absolute), cleaned, when it lies in
// `folder` (links not resolved); nothing otherwise.
[[nodiscard]] std::optional<std::string> insideWorkspace(std::string_view folder, std::string_view path);

}  // namespace qvl::termdoor
