// The live terminal registry: every live terminal session of the runner (a
// shell, an agent program, a container shell) as one `Live` record keyed by
// its session id, with its 256 KiB backlog ring, its pump, its viewers and
// the wheel (which viewer owns input and size), at most 32 sessions at once.
//
//   terminal::Registry reg(ctx, {terminal::WithOccupancy(terminal::ProcessOccupancy)});
//   auto [live, resumed] = *reg.EnsureWith("", "proj", "shell", folder, "", "", "",
//       [&]() -> Result<std::unique_ptr<terminal::PtySession>> { return terminal::Start(...); });
//   // viewers attach over WebSocket:
//   terminal::ServeLive(w, r, live, resumed);
//   reg.Close(live->ID, "proj");   // ends it with the reason "killed"
//   reg.Shutdown();                // runner stop: ends (or lets go) every session
//
// Lock order: the registry's lock before a session's lock, never the other
// way; sockets, child processes and callbacks run with neither held.
//
// Its routes, settings and limits, for the person who runs it: docs/terminals.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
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
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fifo.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/terminals/terminal/chunks.hpp"
#include "runner/internal/terminals/terminal/session.hpp"

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::sys::procstats {
struct Snapshot;
}  // namespace qvl::sys::procstats

namespace qvl::handover {
struct Handoff;
struct SessionState;
}  // namespace qvl::handover

namespace qvl::terminal {

// The backlog ring's capacity: 256 KiB.
inline constexpr size_t kRingCapacity = 262144;
// The least room a ring starts with when it is first written: an idle
// shell's backlog is its prompt, a few dozen bytes.
inline constexpr size_t kRingFirst = 32;
// The most live sessions at once.
inline constexpr int kMaxLive = 32;
// The largest first message.
inline constexpr size_t kMaxSeed = 8192;
// The kind of the refusal of a ninth guest.
inline constexpr Sentinel ErrTooManyGuests{"this session already has the maximum number of guests"};
// The refusal of a full registry.
inline constexpr std::string_view kTooManyMessage =
    "too many live terminals on this machine — close some sessions first";

// The backlog of a session's newest output, at most `kRingCapacity`. Its
// room grows with what it holds, so that an idle shell's backlog (a
// prompt) costs what it holds, not the whole capacity.
class Ring {
 public:
  Ring();
  // Appends `data`; the oldest bytes go when the ring is full.
  void write(std::string_view data);
  // The bytes held, oldest first.
  [[nodiscard]] std::string snapshot() const;
  // The newest `n` bytes held (all when fewer).
  [[nodiscard]] std::string tail(size_t n) const;
  // The number of bytes held.
  [[nodiscard]] size_t size() const { return size_; }

 private:
  // Makes room for at least `need` bytes (at most kRingCapacity).
  void grow(size_t need);

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t size_ = 0;
};

// Why a session ended: "exit", "killed", "evicted" or "runner-shutdown",
// with the exit code when one is known.
struct Ending {
  std::string Reason;
  std::optional<int> Code;
};

// What a session's transcript starts from.
struct TranscriptStart {
  std::string SID;
  std::string Scope;
  std::string Cmd;
  std::string Cwd;
  std::string Thread;
  base::Time Started;
  // For a session taken back after a restart: the last output the previous
  // runner received (the holder's tail). What of it the log lacks is
  // written first, and a log that cannot be lined up with it gets the gap
  // marker, so that readers see where output was lost.
  std::optional<std::string> Delivered{};
};

// The transcript of one session, as the registry feeds it. Calls never
// block on the disk.
class Transcript {
 public:
  virtual ~Transcript() = default;
  // Queues output.
  virtual void Write(std::string_view data) = 0;
  // Queues a delivered chunk, which nobody changes any more: a transcript
  // may keep it as it is rather than copy it.
  virtual void WriteShared(const std::shared_ptr<const std::string>& chunk) { Write(*chunk); }
  // Notes a window size the terminal took.
  virtual void NoteSize(uint16_t rows, uint16_t cols) = 0;
  // Records the end; only the first call counts.
  virtual void Close(base::Time at, std::string_view reason, std::optional<int> code) = 0;
  // Lets go of the transcript without recording an end (the session lives
  // on in another process).
  virtual void Release() = 0;
  // Records the agent conversation that runs in the terminal.
  virtual void NoteThread(std::string_view /*thread*/, std::string_view /*agent*/) {}
};

// The transcript folder, as the registry uses it.
class TranscriptStore {
 public:
  virtual ~TranscriptStore() = default;
  // Opens the transcript of a new session; null when it cannot be opened.
  [[nodiscard]] virtual std::shared_ptr<Transcript> Open(const TranscriptStart& start) = 0;
  // Removes transcripts past their age and size limits.
  virtual void Prune(base::Time now) = 0;
  // The person's home folder, where agent conversations are found; "" when
  // unknown (then no terminal is linked to one).
  [[nodiscard]] virtual std::string Home() { return ""; }
  // Whether the record of `sid` says the session was ended on purpose (a
  // tab closed while its shell could not be told, which must not come
  // back); a record closed only because its runner was found gone says no.
  [[nodiscard]] virtual bool Closed(std::string_view /*sid*/) { return false; }
};

// One viewer's connection: a WebSocket, or a stand-in in tests.
class ViewerConn {
 public:
  virtual ~ViewerConn() = default;
  // Sends a close frame with `status` and `reason` after what was sent;
  // the connection ends a moment later whether the peer answers or not.
  virtual void Close(int status, std::string_view reason) = 0;
  // Sends one message: a text (JSON control) message or binary output.
  // `done` is called once when it went out or failed, never inside Send.
  virtual void Send(bool text, std::shared_ptr<const std::string> data, std::function<void(Result<>)> done) = 0;
  // Sends a keep-alive ping.
  virtual void Ping() = 0;
  // Drops the connection without a handshake; a send in progress fails.
  virtual void Drop() = 0;
  // As Drop, and what the system still holds for the peer is discarded (a
  // peer that stopped reading keeps nothing of the runner's).
  virtual void Reset() { Drop(); }
  // Milliseconds since the epoch of the last pong; 0 = none yet.
  [[nodiscard]] virtual int64_t LastPongMs() { return 0; }
  // Milliseconds since the epoch since when the peer has taken nothing of
  // what the system holds for it; 0 while nothing waits or it moves.
  [[nodiscard]] virtual int64_t StalledSinceMs() { return 0; }
};

// The JSON view of one live terminal (`ToJSON` writes the system's keys).
struct LiveInfo {
  std::string SID;
  std::string Cmd;
  base::Time Started;
  bool Attached = false;
  int Guests = 0;
  base::Time LastOutput;
  bool Busy = false;
  int64_t Bytes = 0;
  std::string Thread;
  std::string ThreadAgent;
  int Pid = 0;
  int64_t RSSKb = 0;
  double CPU = 0;
  int Procs = 0;
  std::string Scope;
  bool Waiting = false;
  std::string Cwd;
  std::string Desk;
  std::string CwdNow;
  std::string Branch;
  std::string GitRoot;
  std::string Proc;
  std::string Preview;
};
[[nodiscard]] base::Json ToJSON(const LiveInfo& info);

// Where a terminal's foreground program is now, as the whereabouts probe
// answers for one session.
struct Whereabouts {
  std::string Cwd;
  std::string Branch;
  std::string GitRoot;
  std::string Proc;
};
// One session the whereabouts probe is asked about.
struct WhereAsk {
  std::string SID;
  int Pid = 0;
  base::Time EnterAt;
};
// The whereabouts probe: sid to the answer, for all sessions at once.
using WhereProbe = std::function<std::map<std::string, Whereabouts>(const std::vector<WhereAsk>&)>;
// The branch lookup of a start folder: (branch, git root).
using BranchOf = std::function<std::pair<std::string, std::string>(const std::string& folder)>;
// The waiting detection over the newest output of a session.
using WaitingDetector = std::function<bool(std::string_view tail)>;
// The occupancy probe.
using Occupancy = std::function<std::optional<std::set<int>>(const std::vector<int>&)>;
// Starts a session's program.
using StartFunc = std::function<Result<std::unique_ptr<PtySession>>()>;

// How long after its last output a terminal still counts as working.
inline constexpr base::Duration kWorkingWindow = std::chrono::minutes(15);
// How long after its last output a listed session is busy (`LiveInfo::Busy`).
inline constexpr base::Duration kBusyFor = std::chrono::seconds(5);

class Registry;
class Viewer;
class Pumps;
struct ClaudeWatch;

// The access of a guest viewer.
inline constexpr std::string_view kWatch = "watch";
inline constexpr std::string_view kDrive = "drive";

// One live terminal session, owned by the registry.
class Live : public std::enable_shared_from_this<Live> {
 public:
  Live(Registry* reg, std::string id, std::string scope, std::string cmd, std::string cwd, std::string desk,
       std::string thread, std::string seed, std::unique_ptr<PtySession> sess, base::Time started);
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // When the wheel holder last typed, Unix nanoseconds; 0 = never.
  std::atomic<int64_t> typedAt{0};
  // When input holding CR or LF was last written, Unix nanoseconds; 0 = never.
  std::atomic<int64_t> enterAt{0};

  const std::string ID;
  const std::string Scope;
  const std::string Cmd;
  const base::Time Started;
  const std::string Cwd;
  const std::string Desk;
  // A number no other session of this process has: tells two sessions
  // apart where a name or an address could be used again.
  const uint64_t Serial;

  // The linked agent conversation and its agent.
  [[nodiscard]] std::string Thread() const;
  [[nodiscard]] std::string ThreadAgent() const;
  void SetThread(std::string thread, std::string agent);
  // Links the session to conversation `thread` of `agent` and tells its
  // transcript; nothing when either is empty or the link stands already.
  void noteThread(const std::string& thread, const std::string& agent);
  // Whether the session was created with a first message.
  [[nodiscard]] bool HasSeed() const { return !seed_.empty(); }
  // The first message.
  [[nodiscard]] const std::string& Seed() const { return seed_; }
  // The session's program's process id.
  [[nodiscard]] int Pid() { return sess_->Pid(); }
  // The session's terminal.
  [[nodiscard]] PtySession& session() { return *sess_; }
  // The backlog, oldest first.
  [[nodiscard]] std::string Backlog();
  // Whether the pump saw the output end.
  [[nodiscard]] bool Exited();
  // The window size last applied: (rows, cols).
  [[nodiscard]] std::pair<uint16_t, uint16_t> Size();

  // ---- output ----
  // Feeds output to the transcript, the ring and every viewer.
  void deliver(std::string_view data);
  // Records why the session ends; the first reason declared wins.
  void declareEnding(std::string_view reason, std::optional<int> code = std::nullopt);
  // Whether the session was handed to another process.
  [[nodiscard]] bool handedOver();
  // Marks the session as handed to another process: its pump then touches
  // nothing.
  void markHanded();

  // ---- viewers ----
  // Attaches a viewer: writes the hello (when asked) and the backlog, joins
  // the viewer list, takes the wheel when `take`. Fails with "session
  // already ended" for an ended session.
  // Viewers attached now, guests included.
  [[nodiscard]] size_t ViewerCount();
  [[nodiscard]] Result<> AttachWith(const Context& ctx, std::shared_ptr<ViewerConn> conn, bool resumed, bool hello,
                                    bool take, bool wheel);
  // Passes the wheel to the viewer on `conn`; false when it is no viewer.
  bool Take(const ViewerConn* conn);
  // Keystrokes of the viewer on `conn`: written when it holds the wheel (or
  // takes the free wheel). (written, the write's error).
  [[nodiscard]] Result<bool> InputFrom(const ViewerConn* conn, std::string_view data);
  // Keystrokes of the viewer on `conn` typed at once, when it holds the
  // wheel and the terminal takes them without waiting: how many bytes went
  // (0 when none; the rest is for InputFrom).
  [[nodiscard]] size_t TypeNow(const ViewerConn* conn, std::string_view data);
  // A window size asked by the viewer on `conn`; applied when it holds the
  // wheel. Sizes below 16 columns or 4 rows are ignored.
  [[nodiscard]] Result<bool> ResizeFrom(const ViewerConn* conn, uint16_t rows, uint16_t cols);
  // The viewer on `conn` leaves.
  void Detach(const ViewerConn* conn);
  // Types into the terminal without a wheel check.
  [[nodiscard]] Result<size_t> Write(std::string_view data);
  // Sets the terminal size directly.
  [[nodiscard]] Result<> Resize(uint16_t rows, uint16_t cols);
  // Attaches a guest with `access` "watch" or "drive".
  [[nodiscard]] Result<std::shared_ptr<Viewer>> AttachGuest(const Context& ctx, std::shared_ptr<ViewerConn> conn,
                                                            std::string_view access);
  // The guest leaves.
  void DetachGuest(const std::shared_ptr<Viewer>& v);
  // Runs `job` on the session's typist after the jobs before it: what the
  // viewers type and the sizes they ask for wait there on a program that
  // does not read, never in the event loop that serves every viewer. The
  // typist ends after a few idle seconds. Nothing runs once the session
  // ended or was handed over.
  void typeLater(std::function<void()> job);

 private:
  friend class Registry;
  friend class Viewer;
  struct Pass;

  // Session lock held.
  Pass passWheelLocked(const std::shared_ptr<Viewer>& v);
  void applyPass(Pass pass);
  void tell(const std::shared_ptr<Viewer>& v, bool forced);
  void tellAll(bool forced);
  // Removes `v` (session lock held); whether it held the wheel.
  bool removeLocked(const std::shared_ptr<Viewer>& v);
  std::shared_ptr<Viewer> findLocked(const ViewerConn* conn);
  void dropViewer(const std::shared_ptr<Viewer>& v, int status, std::string_view reason);
  bool hasNonGuestLocked() const;
  void noteEnter(std::string_view data);
  // Waits awake, briefly, for the echo of a keystroke just typed.
  void awaitEcho();
  // A held shell: marks it handed over, disconnects it from the holder
  // (the shell lives on there) and releases its transcript; false for any
  // other kind of session.
  bool letGo();
  // The first message: waits for the agent, types it, checks it on screen.
  void seedFirst(const Context& ctx);
  bool awaitFirstBreath(const Context& ctx);
  bool echoed(std::string_view flat);
  void notice(std::string_view text, std::string_view msg);

  // The linked conversation and its agent, made when a session is first
  // linked: most terminals never are, and a live session is held once per
  // shell.
  struct Link {
    std::string thread;
    std::string agent;
  };
  // The link's conversation and agent ("" without one), tmu_ held.
  [[nodiscard]] const std::string& threadLocked() const;
  [[nodiscard]] const std::string& agentLocked() const;
  void linkLocked(std::string thread, std::string agent);

  Registry* reg_;
  mutable std::mutex tmu_;  // link_
  std::unique_ptr<Link> link_;
  const std::string seed_;
  std::unique_ptr<PtySession> sess_;
  std::shared_ptr<Transcript> tr_;

  std::mutex mu_;
  Ring ring_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  std::shared_ptr<Viewer> holder_;
  // The small fields sit together: a live session is held once per shell,
  // and padding between them would take it into the allocator's next size.
  uint16_t rows_ = 0, cols_ = 0;
  bool exited_ = false;
  base::Time detachedAt_;
  base::Time lastOutput_;
  int64_t outBytes_ = 0;
  int64_t waitSeen_ = -1;
  bool waitAsks_ = false;
  bool handed_ = false;
  // Set once the pump's read loop has ended; a hand-over waits for it so
  // that the last chunk read is in the ring before the ring is copied.
  bool pumpDone_ = false;
  // Whether the typist runs, under mu_.
  bool typist_ = false;
  // Told of the pump's end (pumpDone_) and of the typist's jobs (typing_),
  // both under mu_: one condition for the two, each waiter checking its
  // own, so it is always told to all.
  std::condition_variable cv_;
  // Made when the ending is declared.
  std::unique_ptr<Ending> ending_;
  // The typist's jobs, under mu_.
  base::Fifo<std::function<void()>> typing_;
  // Keystrokes in a row whose echo did not come within the wait, and
  // keystrokes typed since a wait was last tried after such misses.
  std::atomic<int> echoMisses_{0};
  std::atomic<int> echoSkips_{0};
};

// Options of `Registry`.
using Option = std::function<void(Registry&)>;
// The transcript store.
[[nodiscard]] Option WithTranscripts(std::shared_ptr<TranscriptStore> store);
// The occupancy probe.
[[nodiscard]] Option WithOccupancy(Occupancy probe);
// The callback told when a session leaves the registry (may be repeated).
[[nodiscard]] Option WithOnGone(std::function<void(const std::string& sid)> gone);
// The whereabouts probe and the start folder's branch lookup.
[[nodiscard]] Option WithWhereabouts(WhereProbe probe, BranchOf branch);
// The waiting detection.
[[nodiscard]] Option WithWaiting(WaitingDetector detect);
// The clock (tests).
[[nodiscard]] Option WithClock(std::function<base::Time()> now);

// The live sessions of the runner.
class Registry {
 public:
  // Builds the registry, applies `options`, and starts its background loops,
  // which end when `ctx` ends or the registry goes.
  Registry(const Context& ctx, std::vector<Option> options = {});
  // Shuts every session down and waits for the registry's tasks.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The live session `sid` of `scope` (resumed = true), else a new session
  // from `start` (resumed = false). A full registry evicts idle sessions
  // or fails with `kTooManyMessage`; a failing `start` is returned as is.
  [[nodiscard]] Result<std::pair<std::shared_ptr<Live>, bool>> EnsureWith(
      std::string_view sid, std::string_view scope, std::string_view cmd, std::string_view cwd,
      std::string_view desk, std::string_view thread, std::string_view seed, const StartFunc& start);
  // The live session `sid` of `scope`, or null.
  [[nodiscard]] std::shared_ptr<Live> Attach(std::string_view sid, std::string_view scope);
  // Ends the live session `sid` of `scope` with the reason "killed"; false
  // when there is none.
  bool Close(std::string_view sid, std::string_view scope);
  // Ends every session, or lets go of those whose shell outlives the runner.
  void Shutdown();

  // ---- restart in place (handoff.cpp) ----
  // Prepares the exec into a new build: lets go of the held shells, and
  // passes on every in-runner terminal as a descriptor that survives exec,
  // with its newest output, after its pump has stopped (so that no byte is
  // read twice or lost). The terminals that cannot go are in `Dropped`,
  // their ending declared "runner-shutdown". Never fails; `Addr` and
  // `ListenFd` are left empty.
  [[nodiscard]] handover::Handoff Handover();
  // Adopts the terminals a previous build of the runner handed over (those
  // with a sid and a descriptor above 0), each detached and with its
  // output tail in its ring, its transcript reopened; how many.
  int AdoptHandoff(const std::vector<handover::SessionState>& sessions);
  // Takes back what `Handover` gave away when the exec did not happen:
  // the handed-over terminals are adopted again from their descriptors
  // (their viewers are dropped so that they reconnect, as after an exec),
  // the held shells are attached again from the holder, and the dropped
  // ones simply go on. How many came back.
  int TakeBack(const handover::Handoff& h);
  // Adds a session adopted from another process (no limit is checked) and
  // starts its pump; its ring starts with `backlog`.
  // Shows the door hint in a new session's folder, once per folder.
  void offerTheDoor(Live& l);

  std::shared_ptr<Live> Adopt(std::string sid, std::string scope, std::string cmd, std::string cwd, std::string desk,
                              std::string thread, base::Time started, std::unique_ptr<PtySession> sess,
                              std::string_view backlog);

  // Whether the transcript record of `sid` says it was ended on purpose.
  [[nodiscard]] bool recordClosed(std::string_view sid);

  [[nodiscard]] int LiveCount();
  [[nodiscard]] int HeldCount();
  // The live sessions that printed within `within` (by default the 15
  // minutes after which a terminal counts as silent).
  [[nodiscard]] int WorkingCount(base::Duration within = kWorkingWindow);
  // The sessions of `scope` (all when empty) as `LiveInfo`; `snapshot` is a
  // process snapshot the caller already holds, or null.
  [[nodiscard]] std::vector<LiveInfo> enrichedWith(std::string_view scope,
                                                   const sys::procstats::Snapshot* snapshot = nullptr);
  // The sessions of `scope` (all when empty) as enrichedWith gives them but
  // without what costs a look at the machine for each call: no process
  // snapshot (RSS, CPU and process count stay zero) and no probe of each
  // shell's present folder and branch. For views asked many times a second
  // that show neither.
  [[nodiscard]] std::vector<LiveInfo> listed(std::string_view scope);
  // Replaces `key` by a text of what `listed("")` reads from each live
  // session (which session it is, its thread, process, output count and
  // time, its viewers, what its output was last found asking), copying no
  // names: two equal keys mean that listed("") answers the same at the
  // same moment, so a view built from it need not be built again while
  // the key stays. (Busy still turns false `kBusyFor` after the output.)
  void ListedKey(std::string& key);
  // Every live session, in no fixed order.
  [[nodiscard]] std::vector<std::shared_ptr<Live>> All();

  // ---- conversation links ----
  // The live session whose conversation is `thread`, or null.
  [[nodiscard]] std::shared_ptr<Live> LiveForThread(std::string_view thread);
  // The conversation that runs in terminal `sid` of `scope` now and its
  // agent: a running Claude Code in its process tree first, else the stored
  // link (agent: the stored one, else the session's command); ("", "") for
  // no session or no link.
  [[nodiscard]] std::pair<std::string, std::string> ThreadNow(std::string_view sid, std::string_view scope);
  // Links live sessions (those without a link, or all when `force`) to the
  // running Claude Code conversation in their process tree.
  void linkLiveThreads(bool force);
  // One look at Claude Code's process registry: when it changed since the
  // last look and holds a session, relinks every session and answers true.
  bool watchClaudeRegistry(ClaudeWatch& watch);
  // The home folder of the transcript store; "" without one.
  [[nodiscard]] std::string home();

  // One sweep pass at `now`: ends idle, unoccupied sessions (tests call it).
  void sweep(base::Time now);
  // The write watchdog: drops viewers whose write has taken over 10 s.
  void watchWrites();

  // Starts a named background task of the registry; false when no thread
  // could be had for it.
  bool go(std::string name, std::function<Result<>(const Context&)> fn);
  [[nodiscard]] base::Time now() const;

 private:
  friend class Live;
  friend Option WithTranscripts(std::shared_ptr<TranscriptStore> store);
  friend Option WithOccupancy(Occupancy probe);
  friend Option WithOnGone(std::function<void(const std::string& sid)> gone);
  friend Option WithWhereabouts(WhereProbe probe, BranchOf branch);
  friend Option WithWaiting(WaitingDetector detect);
  friend Option WithClock(std::function<base::Time()> now);

  // enrichedWith and listed: `look_around` adds the whereabouts and the
  // process figures.
  std::vector<LiveInfo> enriched(std::string_view scope, const sys::procstats::Snapshot* snapshot, bool look_around);
  std::vector<std::shared_ptr<Live>> overflowLocked(const std::optional<std::set<int>>& occupied);
  // Reads `l`'s output on a thread of its own until it ends, then ends it.
  void pump(const std::shared_ptr<Live>& l);
  // Reads `l`'s output in the output loop, or on a thread of its own when
  // it has no descriptor to wait on.
  void startPump(const std::shared_ptr<Live>& l);
  bool pumpOnThread(const std::shared_ptr<Live>& l);
  // Ends `l`'s terminal; its output is read to the end on a thread, since
  // the end may take a moment to come.
  void closeSession(const std::shared_ptr<Live>& l);
  void callGone(const std::string& sid);
  bool idleLocked(Live& l, base::Time now);
  // Enters `l` under its id (lock held), in place of a session of that id
  // before it; the key is a view of `l`'s id, so never of the one it
  // replaces.
  void putLocked(const std::shared_ptr<Live>& l);

  // The live sessions, keyed by a view of each session's own id, which
  // lives as long as its entry: an id held once, not copied again for the
  // map. Changed under `mu_` only, like a map; it also keeps how many
  // entries there are and how many of them run in the shell holder, which
  // LiveCount and HeldCount read without `mu_`: /healthz asks them on
  // every probe, and a lock taken by every loop thread in turn is a cache
  // line moved between cores each time.
  class LiveMap {
   public:
    using Map = std::map<std::string_view, std::shared_ptr<Live>, std::less<>>;
    using iterator = Map::iterator;
    [[nodiscard]] iterator begin() { return map_.begin(); }
    [[nodiscard]] iterator end() { return map_.end(); }
    [[nodiscard]] iterator find(std::string_view sid) { return map_.find(sid); }
    [[nodiscard]] bool contains(std::string_view sid) const { return map_.contains(sid); }
    [[nodiscard]] size_t size() const { return map_.size(); }
    void emplace(std::string_view sid, std::shared_ptr<Live> l);
    iterator erase(iterator it);
    void erase(std::string_view sid);
    void clear();
    [[nodiscard]] int live() const { return live_.load(std::memory_order_acquire); }
    [[nodiscard]] int held() const { return held_.load(std::memory_order_acquire); }

   private:
    void counted(int live, int held);
    Map map_;
    std::atomic<int> live_{0};
    std::atomic<int> held_{0};
  };

  // 1 when `l`'s shell runs in the shell holder, else 0 (a session's kind
  // is fixed for its life).
  static int heldBy(const Live& l);

  std::mutex mu_;
  LiveMap live_;
  std::set<std::string> noticed_;
  std::shared_ptr<TranscriptStore> store_;
  std::function<void(const std::string&)> gone_;
  Occupancy occupied_;
  WhereProbe where_;
  BranchOf branch_;
  WaitingDetector waiting_;
  std::function<base::Time()> now_;
  // The buffers of the chunks every session delivers.
  ChunkPool chunks_;

  Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<Pumps> pumps_;
  std::unique_ptr<safego::Group> tasks_;
  std::unique_ptr<safego::Group> loops_;
};

// A new session id: 32 lowercase hexadecimal digits from the system's
// random source (from the clock when that fails).
[[nodiscard]] std::string newSID();

}  // namespace qvl::terminal
