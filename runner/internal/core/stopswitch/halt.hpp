// The runner's live stop state, `HaltState`: one per runner process, owned
// by the server. It engages the stop, freezes the process trees of the live
// terminal sessions (SIGSTOP) except the person's own shells, repeats that
// pass every 3 s while the stop is on, and carries out the person's choice:
// hold, finish (close the frozen sessions, SIGTERM then SIGCONT their
// processes, refuse every waiting approval) or resume (SIGCONT every frozen
// and every live tree).
//
// The neighbours it acts on reach it through three small ports, each set by
// the part that owns the service; while one is absent there is nothing of
// that kind to freeze, close, show or hold:
//   - `Terminals`: the terminal registry (list the live sessions, close one)
//     and its watcher's look for the read view;
//   - `ApprovalQueue`s by lane: list the waiting requests, answer one;
//   - `ScreenAgents`: hold or release the agents that watch the screen;
//   - the work the runner does apart from the terminals (script runs,
//     background agent runs, flow runs), each kind with the one call that
//     ends all of it: that work has no terminal to freeze, so the stop ends
//     it when engaged and again on every re-freeze pass.
//
//   auto halt = std::make_shared<stopswitch::HaltState>();
//   halt->SetPath(stopswitch::Path(home));
//   halt->SetTerminals(registry);
//   halt->started();                         // at registration: re-freeze a stored stop
//   halt->engage("hotkey");                  // POST /stop
//   halt->takeFileStop();                    // the file changed: another program's stop?
//   auto [stopped, watch_dead] = halt->haltView();
//   halt->resume();                          // POST /stop/choose {"choice":"resume"}
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"

namespace qvl::stopswitch {

// One live terminal session as the registry lists it.
struct LiveSession {
  std::string SID{};
  std::string Scope{};        // the workspace id of the session
  std::string Cmd{};          // the session's command
  std::string ThreadAgent{};  // the agent of the session's conversation thread, empty when none
  int Pid = 0;              // the session's shell process, 0 when unknown
};

// One row of the terminal watcher's look.
struct TermRow {
  std::string SID{};
  std::string Name{};     // the process name
  std::string Cmd{};      // the command
  std::string Cwd{};      // the working folder
  std::string Preview{};  // the last screen text
  std::string State{};    // "waiting", "working", "quiet" or "ended"
  int Guests = 0;
};

// The terminal registry as the stop switch uses it.
class Terminals {
 public:
  virtual ~Terminals() = default;
  // Every live session with its process facts, in no fixed order.
  [[nodiscard]] virtual std::vector<LiveSession> AllSessionsWith() = 0;
  // Forgets the live session `sid` of `scope`, records its end as
  // "killed" and closes its terminal; false when there is no such session.
  virtual bool Close(std::string_view sid, std::string_view scope) = 0;
  // The watcher's look over every scope: not waiting-only, without closed
  // sessions, no limit.
  [[nodiscard]] virtual Result<std::vector<TermRow>> Look() = 0;
  // Look(), with `stamp` set to the look's number: 0 when the look cannot
  // tell whether a later one would give the same rows.
  [[nodiscard]] virtual Result<std::vector<TermRow>> LookStamped(uint64_t& stamp) {
    stamp = 0;
    return Look();
  }
  // The number of the last look (as LookStamped sets it) whose rows a look
  // made now would give again, the same rows in the same order; 0 when
  // there is none or the terminals cannot tell, and the read view then
  // looks again.
  [[nodiscard]] virtual uint64_t LookStamp() { return 0; }
};

// One waiting approval request.
struct ApprovalRequest {
  std::string ID{};
  std::string Lane{};
  std::string Who{};
  std::string Subject{};
};

// The approval queue of one lane.
class ApprovalQueue {
 public:
  virtual ~ApprovalQueue() = default;
  // The requests that wait: orphans of a restart first, then in arrival order.
  [[nodiscard]] virtual std::vector<ApprovalRequest> Pending() = 0;
  // Delivers the decision on request `id`.
  [[nodiscard]] virtual Result<> Answer(std::string_view id, bool approved, std::string_view changes) = 0;
  // A number that changes whenever Pending may give other requests, so
  // that a view written from them is kept until then; 0 when the queue
  // cannot tell (the view is then written again for every look).
  [[nodiscard]] virtual uint64_t Stamp() { return 0; }
};

// The approval queues by lane name.
using ApprovalBook = std::map<std::string, std::shared_ptr<ApprovalQueue>>;

// One agent that watches the screen.
struct ScreenAgent {
  std::string session{};
  std::string agent{};
  std::string project{};
  std::string tool{};
  std::string doing{};
  base::Time at{};
};
[[nodiscard]] base::Json ToJSON(const ScreenAgent& a);

// The screen agents as the stop switch uses them.
class ScreenAgents {
 public:
  virtual ~ScreenAgents() = default;
  // Sets or clears the held flag: while held every agent is told to pause.
  virtual void hold(bool held) = 0;
  // The agents whose last touch lies within `window`, newest first.
  [[nodiscard]] virtual std::vector<ScreenAgent> recent(base::Duration window) = 0;
  // A number that changes whenever recent() could list other agents for
  // another reason than time passing on the wall clock (an agent touched);
  // 0 when the agents cannot tell, and the read view then asks again.
  // Read on every GET /stop: it takes no lock.
  [[nodiscard]] virtual uint64_t Stamp() { return 0; }
};

// One live session a freezing pass considers.
struct StopTarget {
  std::string SID{};
  std::string Scope{};
  std::string Cmd{};
  int Pid = 0;
};

// The text refused approvals are answered with when the person finishes.
inline constexpr std::string_view kFinishAnswer = "Стоп: человек завершил работу агентов на этой машине";
// How often the re-freeze loop runs a pass while the stop is on.
inline constexpr base::Duration kRefreezeEvery = std::chrono::seconds(3);

// The live stop state of the runner.
class HaltState {
 public:
  using PidOp = std::function<std::vector<int>(const std::vector<int>&)>;

  HaltState();
  // Stops the re-freeze loop (waiting for a pass in progress).
  ~HaltState();
  HaltState(const HaltState&) = delete;
  HaltState& operator=(const HaltState&) = delete;

  // Settings, made before serving. An empty path keeps the state in memory.
  void SetPath(std::string path);
  void SetClock(std::function<base::Time()> now);
  void SetWatchLimits(WatchLimits limits);
  void SetSignals(PidOp freeze, PidOp thaw, PidOp kill);
  void SetTrees(std::function<std::vector<int>(int)> trees);
  void SetTerminals(std::shared_ptr<Terminals> terms);
  void SetApprovals(ApprovalBook approvals);
  void SetScreen(std::shared_ptr<ScreenAgents> screen);
  // Adds a kind of work the stop ends: `end` is called, without any of the
  // state's locks, when the stop is engaged and on every pass of the
  // re-freeze loop while the stop is on and not finished, so that what was
  // queued or started meanwhile ends too. It ends whatever of its kind
  // still runs and is cheap when nothing does. Made before serving.
  void AddWork(std::function<void()> end);
  // Where the state's lines go (a failed save, the save that follows it);
  // the process's standard logger by default.
  void SetLog(std::function<void(std::string_view)> log);

  // At registration of the stop routes: loads the state; when it is
  // stopped, holds the screen agents and starts the re-freeze loop (whose
  // first tick freezes, unless the stop is finished).
  void started();

  // (stopped, watch dead) now. A finished stop still counts as stopped.
  [[nodiscard]] std::pair<bool, bool> haltView();
  // Loads the state from its file if nothing has yet (as the first
  // haltView does); after that it takes no lock.
  void ensureLoaded();
  // Whole seconds since the state was first used (the runner started
  // serving), by the state's clock; loads the state first.
  [[nodiscard]] int64_t upSeconds();
  // The state's hand session ids.
  [[nodiscard]] std::set<std::string> handSet();
  // The live sessions with a pid that are not the person's shells.
  [[nodiscard]] std::vector<StopTarget> sessionsToFreeze();
  // One freezing pass over `targets`; records what it froze unless the stop
  // was lifted or finished meanwhile.
  void freezeNow(const std::vector<StopTarget>& targets);
  // Engages the stop (or presses it again), then freezes.
  void engage(std::string_view by);
  // Takes a stop that another program wrote into the state file while the
  // runner runs (`qvl-stop`, when the runner did not answer its press in
  // time): when the file holds a write other than the one last read or
  // made here and that write says stopped (a damaged file does, by
  // "unreadable"), engages as `engage` does, by the file's `by` (by what a
  // press without a body gives when it names none). A file that says not
  // stopped changes nothing. Whether it engaged.
  bool takeFileStop();
  // The state file ("" while the state lives in memory only).
  [[nodiscard]] std::string path();
  // Keeps the stop on by the person's choice.
  void hold();
  // Ends the agents' work; the stop stays on.
  void finish();
  // Lifts the stop and continues every frozen and every live tree.
  void resume();
  // Starts the re-freeze loop, at most once. Besides freezing while the
  // stop is on, each of its passes writes the state again while the last
  // write failed, so a stop engaged on a full disk reaches the file (and
  // survives a restart) once the disk takes it.
  void startRefreeze();
  // `pid` and its descendants, shallowest first (ties by pid); the pid
  // alone when no snapshot can be taken or it is not in it.
  [[nodiscard]] std::vector<int> treeOf(int pid);
  // Whether `sid` is one of the person's own shells.
  [[nodiscard]] bool isHand(std::string_view sid);
  // Records `sid` as the person's own shell (only while stopped), drops its
  // frozen record and continues its process tree from `pid`.
  void markHand(std::string_view sid, int pid);
  // Takes a heartbeat (its `At` is set here); returns whether stopped.
  [[nodiscard]] bool watch(Beat beat);
  // The read view of GET /stop.
  [[nodiscard]] base::Json view();
  // The view's compact JSON text, byte for byte Marshal(view()), written
  // straight as text: the route that answers many times a second builds
  // no document for it.
  [[nodiscard]] std::string viewText();
  // viewText() followed by a newline, as GET /stop answers it. The text is
  // the calling thread's own and stays valid until its next call. It is
  // written again only when something it shows may have changed: the
  // state, the last beat, the settings, the terminals' rows, the screen
  // agents, or the watch's judgement as time passes; otherwise the call
  // takes no lock and allocates nothing.
  [[nodiscard]] std::string_view viewLine();
  // A copy of the state.
  [[nodiscard]] State snapshot();
  // How many writes of the state in a row have failed; 0 when the file
  // holds the state in memory.
  [[nodiscard]] int failedSaves();

 private:
  void loadLocked();
  // The state change of `engage`, with mu_ held, and the work after it,
  // without.
  void engageLocked(std::string_view by);
  void engaged();
  // Writes the state; a failure is logged once per kind and left for the
  // re-freeze loop to retry (the state in memory stays authoritative).
  void saveLocked();
  // Takes the frozen records out of the stored state, which `next` then
  // makes into the state that follows, marked changed and saved; called
  // with the signalling lock held.
  std::vector<Frozen> takeFrozen(const std::function<void(State&)>& next);
  void logLine(std::string_view line);
  base::Time clock();
  // The clock for comparisons only: the wall clock without the local zone
  // (which the C library gives under a lock) when no clock is set.
  base::Time judgeClock();
  // Marks a change of anything the read view shows; called under mu_ (or
  // by a setting, made before serving).
  void changed() { gen_.fetch_add(1, std::memory_order_release); }
  struct ViewCache;
  // Writes the view into `c`, and whether and on what it may be kept.
  void buildView(ViewCache& c);
  // Whether `c`, written for this state, is still what a view now shows.
  bool stillShown(const ViewCache& c);
  // The pids of `rec` that are still alive under the session's current tree
  // (`live`: sid -> tree); none when the session is no longer live.
  static std::vector<int> stillOurs(const Frozen& rec, const std::map<std::string, std::set<int>>& live);
  std::map<std::string, std::set<int>> liveTrees();
  void refreezeLoop(std::stop_token st);
  // Calls every end of AddWork.
  void endWork();

  std::mutex mu_;
  std::string path_;
  State state_;
  // The write of the state file last read or made here: a file that still
  // holds it holds nothing new.
  Sighting seen_;
  bool ready_ = false;
  // ready_, readable without the lock once it is set.
  std::atomic<bool> loaded_{false};
  Beat beat_;
  base::Time boot_;
  std::function<base::Time()> now_;
  WatchLimits limits_;
  PidOp freeze_, thaw_, kill_;
  std::function<std::vector<int>(int)> trees_;
  std::shared_ptr<Terminals> terms_;
  ApprovalBook approvals_;
  std::shared_ptr<ScreenAgents> screen_;
  std::vector<std::function<void()>> work_;
  std::function<void(std::string_view)> log_;
  // The file is behind the state in memory since the last failed write.
  bool unsaved_ = false;
  // The kind of failure last logged, so retries that fail alike stay quiet.
  std::string unsavedKind_;
  int failedSaves_ = 0;
  // The sessions part of viewText as last written: kept while the
  // terminals' stamp says their look would give the same rows and the
  // frozen ids are the same.
  struct SessionsText {
    uint64_t stamp = 0;
    std::vector<std::string> frozen;
    std::string text;
    int64_t guests = 0;
  };
  std::mutex sessions_mu_;
  SessionsText sessions_;
  // Counts the changes of what the read view shows (see changed()).
  std::atomic<uint64_t> gen_{1};
  // This state among every one the process made, so that a thread's kept
  // view is never taken for another's that reuses its address.
  const uint64_t id_;
  std::once_flag loop_;
  std::mutex sig_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread refreeze_;
};

// "Ctrl+Alt+Shift+Esc" when the beat's platform (taken as "darwin" when
// empty) begins with "windows", else "⌃⌥⌘Esc".
[[nodiscard]] std::string stopHotkey(const Beat& beat);

// Who may engage a stop: `by` when it is one of the known words, else "api".
[[nodiscard]] std::string stopBy(std::string_view by);

}  // namespace qvl::stopswitch
