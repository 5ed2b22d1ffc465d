// Debug sessions: one program under one debug adapter, kept by the runner
// so that the person and the agents see the same sessions and timeline.
//
// `Manager::Start` starts the adapter, greets it (initialize, launch, the
// breakpoints once it says "initialized", configurationDone), and from
// then on the session records every stop as a numbered snapshot, follows
// child sessions the adapter asks for (startDebugging, TCP adapters only),
// forwards commands, breakpoints and evaluations to the connection that
// stopped last, and writes its timeline (in Russian) to events.jsonl in a
// folder of its own under the manager's root. The eight most recent
// finished sessions stay readable.
//
//   debug::Manager m(root);
//   auto s = m.Start(ctx, {.lang = "python", .program = "/ws/app.py", .cwd = "/ws", .root = "/ws"});
//   if (!s) return s.error();              // "no debugger for \"ruby\" yet (soon: QVL-640)"
//   (void)(*s)->Command(ctx, "continue");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/marked.hpp"
#include "runner/internal/workspaces/debug/adapters.hpp"
#include "runner/internal/workspaces/debug/dap.hpp"
#include "runner/internal/workspaces/debug/snapshot.hpp"

namespace qvl::proc {
class Child;
}

namespace qvl::debug {

struct Breakpoint {
  std::string path{};
  int64_t line = 0;
  std::string condition{}, hitCondition{}, logMessage{};
};
[[nodiscard]] base::Json ToJSON(const Breakpoint& b);
[[nodiscard]] Breakpoint BreakpointFromJSON(const base::Json& j);

// A session's summary.
struct Info {
  std::string id{}, lang{}, program{}, state{};
  int64_t frame = 0;  // left out while 0
};
[[nodiscard]] base::Json ToJSON(const Info& i);

// What a start asks for.
struct StartRequest {
  std::string lang{}, program{};
  std::vector<std::string> args{};
  std::string cwd{};
  std::vector<Breakpoint> breakpoints{};
  std::string root{};  // the workspace folder
  std::string actor{};
};

// The deadlines of a session, shortened by tests.
struct Timing {
  std::chrono::milliseconds snapshot{10000};
  std::chrono::milliseconds child_greeting{30000};
  std::chrono::milliseconds teardown{2000};
  std::chrono::milliseconds listen{20000};
};

class Manager;

// A subscription's queue of timeline entries (room for 64).
class Subscription {
 public:
  // The next entry, or none when `ctx` ends.
  [[nodiscard]] std::optional<Event> Next(const Context& ctx);

 private:
  friend class Session;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Replaces the file's breakpoints and sends them on the active connection.
  [[nodiscard]] Result<> SetBreakpoints(const Context& ctx, const std::string& path, std::vector<Breakpoint> bps);
  // "next", "stepIn", "stepOut", "continue", "pause" or "terminate".
  [[nodiscard]] Result<> Command(const Context& ctx, std::string_view command);
  // The adapter's raw answer to an "evaluate" in the REPL context.
  [[nodiscard]] Result<base::Json> Evaluate(const Context& ctx, std::string_view expression, int64_t frame_id);
  // The snapshot of stop `n` (1-based).
  [[nodiscard]] std::optional<Frame> FrameAt(int64_t n);
  // Ends the session (once).
  void Terminate();
  [[nodiscard]] Info GetInfo();
  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] const std::string& Id() const { return id_; }
  [[nodiscard]] const Log& TimelineLog() const { return log_; }
  // Writes a "debug.agent" entry when `actor` is "agent".
  void NoteAgent(std::string_view actor, std::string_view action, std::string_view detail);
  // A queue of every later entry, and what ends it.
  [[nodiscard]] std::pair<std::shared_ptr<Subscription>, std::function<void()>> Subscribe();
  // Whether the teardown has run.
  [[nodiscard]] bool Finished();

 private:
  friend class Manager;
  Session(std::string id, std::string lang, std::string program, std::string root, std::string log_path,
          Timing timing);

  // Starts the adapter with `mark` (when not empty) in its environment.
  Result<> spawn(const Context& ctx, const Adapter& a, const std::string& cwd, const std::vector<std::string>& marks);
  Result<> begin(const Context& ctx, const std::shared_ptr<DAP>& conn, std::string_view request,
                 base::Json arguments);
  void pump(std::shared_ptr<DAP> conn);
  void onEvent(const std::shared_ptr<DAP>& conn, const DAPEvent& ev);
  Result<base::Json> reverse(const std::string& command, const base::Json& args);
  // Opens a child session's connection to `addr` and greets it with
  // `request` on a task of its own.
  Result<> startChild(const std::string& addr, const std::string& request, const base::Json& configuration);
  Result<> sendBreakpoints(const Context& ctx, const std::shared_ptr<DAP>& conn, const std::string& path);
  std::shared_ptr<DAP> conn();
  void teardown();
  void reapIfStarted();
  void setState(std::string_view s);
  void emit(std::string_view kind, std::string summary, std::string ref = "", base::Json data = base::Json());
  // `summary` as the timeline keeps it: whole when its entry fits a line
  // the reader takes, else its start and a note of how much was cut.
  [[nodiscard]] std::string fitSummary(std::string_view kind, std::string summary, const std::string& ref,
                                       const base::Json& data) const;
  void go(std::string name, std::function<void()> fn);
  std::string outputTail();
  struct InitSignal;
  std::shared_ptr<InitSignal> initSignal(const std::shared_ptr<DAP>& conn);

  const std::string id_, lang_, program_, root_;
  Log log_;
  const Timing timing_;
  std::unique_ptr<proc::Child> process_;
  std::shared_ptr<DAP> top_;
  std::string adapter_addr_;

  std::mutex mu_;
  std::shared_ptr<DAP> active_;
  std::vector<std::shared_ptr<DAP>> children_;
  std::map<const DAP*, std::shared_ptr<InitSignal>> inits_;
  std::map<std::string, std::vector<Breakpoint>> bps_;
  std::string state_ = "starting";
  std::vector<Frame> frames_;
  std::set<std::shared_ptr<Subscription>> subs_;
  std::deque<std::string> tail_;
  std::once_flag teardown_once_;
  bool started_ = false, done_ = false, closing_ = false;
  // When the program was first seen ended, which orders the finished
  // sessions: a teardown that takes long must not make it a later one.
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::function<void(std::chrono::steady_clock::time_point)> on_done_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

// How many finished sessions the runner keeps, the earliest ended dropped
// first.
inline constexpr size_t kKeptFinished = 8;

// The environment entry every adapter that a Manager over `root` starts
// carries, and with it whatever the adapter starts in turn (the program,
// its children), also once they have left the adapter's process group:
// "QVL_DEBUG_ADAPTER=<root>".
[[nodiscard]] std::string AdapterMark(std::string_view root);
// The variable beside the mark that names the runner process that started
// the adapter (proc::FormatMark): several runners may share one home, and
// so one root, and each ends only what no other live one holds.
inline constexpr std::string_view kAdapterOwner = "QVL_DEBUG_ADAPTER_OWNER";
// Ends every process of this user that carries the mark of `root` and is
// not held by another runner that still runs (proc::EndMarkedUnowned): at
// the runner's start, what an earlier runner over the same root left
// running when it crashed or was killed (nothing else would ever end it),
// and what an older build left, which names no owner; at its end, what is
// left of its own sessions. Nothing for an empty root. Returns how many
// processes were signalled.
int EndAdapters(std::string_view root);
// The mark of `root` and its owner variable, for a sweep that ends them
// beside other marks in one walk of the processes
// (proc::EndMarkedUnownedEach), as EndAdapters does alone; the entry is
// empty, and matches nothing, for an empty root.
[[nodiscard]] proc::OwnedMark LeftAdapters(std::string_view root);

// Finds the adapter of a language (AdapterFor; tests give their own).
using AdapterLookup = std::function<std::optional<Adapter>(std::string_view lang)>;

class Manager {
 public:
  explicit Manager(std::string root, Timing timing = {}, AdapterLookup lookup = AdapterFor,
                   size_t kept_finished = kKeptFinished);
  // Ends every session, then whatever their adapters started that still
  // runs (EndAdapters of the root).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a session; `ctx` bounds the greeting only.
  [[nodiscard]] Result<std::shared_ptr<Session>> Start(const Context& ctx, StartRequest start);
  [[nodiscard]] std::shared_ptr<Session> Get(const std::string& id);
  // The sessions of workspace `root` (all when empty).
  [[nodiscard]] std::vector<Info> List(const std::string& root);
  [[nodiscard]] const std::string& Root() const { return root_; }

 private:
  // Counts session `id`, whose program ended at `ended_at`, among the
  // finished ones, and drops those that ended earliest past `kept_`.
  void retire(const std::string& id, std::chrono::steady_clock::time_point ended_at);

  const std::string root_;
  const Timing timing_;
  const AdapterLookup lookup_;
  const size_t kept_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int64_t n_ = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> finished_;  // by end
};

}  // namespace qvl::debug
