// The runner's one HTTP `Server`: it owns the runner's services for the life
// of the process, registers the server's own route groups on the request
// router, and puts every route behind the route guard.
//
//   workspace::Manager manager{.Root = root};
//   auto srv = workspace::NewServer(manager, token, {}, nullptr,
//                                   {workspace::WithAllowedOrigins(origins),
//                                    workspace::WithStopSignal(root_ctx)});
//   net::Mux mux;
//   if (auto r = srv->Register(mux); !r) return r;   // a duplicate pattern fails here
//   ... serve mux.AsHandler() ...
//   srv->Close();
//
// The guard, for one request, in this order: the origin check (403
// "origin_forbidden"); the CORS headers; an OPTIONS preflight answered 204;
// the token check unless the route is open (401 "unauthorized"); `Hit` of
// the use tally; the stop verdict (423 "stopped"); the method table (405
// "method_not_allowed").
//
// The use tally and the stop switch reach the guard through two small
// interfaces (`UseTally`, `StopSwitch`) that the `Server` holds; while one is
// absent, nothing is counted and nothing is ever stopped.
//
// Its routes, settings and limits, for the person who runs it: docs/security.md.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/core/selfupdate/selfupdate.hpp"
#include "runner/internal/memory/workview/workview.hpp"
#include "runner/internal/memory/worklog/worklog.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"

namespace qvl::decide {
struct ToolGateRoute;
}  // namespace qvl::decide
namespace qvl::pocketrun {
struct Service;
}  // namespace qvl::pocketrun
namespace qvl::importer {
class Service;
}  // namespace qvl::importer
namespace qvl::blockloop {
struct BlockLoopDeps;
struct Loop;
}  // namespace qvl::blockloop

namespace qvl::net {
class Mux;
}  // namespace qvl::net

namespace qvl::journal {
class Mirrored;
}  // namespace qvl::journal

namespace qvl::delegate {
class Conductor;
}  // namespace qvl::delegate

namespace qvl::pulse {
class Service;
}  // namespace qvl::pulse
namespace qvl::cursor {
class Opener;
}  // namespace qvl::cursor
namespace qvl::clones {
class Registry;
}  // namespace qvl::clones
namespace qvl::nightshift {
class Service;
struct Seed;
}  // namespace qvl::nightshift

namespace qvl::lanecfg {
class Registry;
}  // namespace qvl::lanecfg
namespace qvl::effects {
class Book;
}  // namespace qvl::effects

namespace qvl::execlanes {
class Queue;
}  // namespace qvl::execlanes

namespace qvl::roomclient {
class Client;
}  // namespace qvl::roomclient

namespace qvl::stopswitch {
class HaltState;
}  // namespace qvl::stopswitch

namespace qvl::wsgroups {
class Groups;
}

namespace qvl::workspace {
class Dispatcher;
struct Run;
}  // namespace qvl::workspace

namespace qvl::ctxpack {
class Engine;
}  // namespace qvl::ctxpack

namespace qvl::flowfile {
struct Pair;
}  // namespace qvl::flowfile

namespace qvl::flowrun {
class Lane;
}  // namespace qvl::flowrun

namespace qvl::flowlanes {
struct AgentCall;
struct AgentReply;
}  // namespace qvl::flowlanes

namespace qvl::backlog {
class Backlog;
}  // namespace qvl::backlog

namespace qvl::worlds {
class Worlds;
}  // namespace qvl::worlds

namespace qvl::recall {
class Service;
}  // namespace qvl::recall

namespace qvl::memory {
class Service;
}  // namespace qvl::memory

namespace qvl::media {
struct Indexer;
}  // namespace qvl::media

namespace qvl::rag {
struct Loop;
}  // namespace qvl::rag

namespace qvl::memledger {
class MemoryStore;
}  // namespace qvl::memledger

namespace qvl::runs {
class Engine;
}  // namespace qvl::runs

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::crosswork {
class Memo;
}  // namespace qvl::crosswork

namespace qvl::importer {
class Service;
}  // namespace qvl::importer

namespace qvl::maproutes {
class Routes;
}  // namespace qvl::maproutes

namespace qvl::guests {
class Turns;
}  // namespace qvl::guests

namespace qvl::server {

class FlowRuns;
struct FlowEntry;
struct FlowLaneFact;

using workspace::Dispatcher;
using workspace::Manager;

using runnerkit::Methods;

// Counts route use: the guard calls `Hit` with the matched route pattern of
// every request that passed the origin and token checks (preflights are not
// counted; requests the stop switch refuses are).
class UseTally {
 public:
  virtual ~UseTally() = default;
  // Counts one use of `pattern` (the pattern as registered).
  virtual void Hit(std::string_view pattern) = 0;
};

// The stop switch's verdict on one request.
struct StopVerdict {
  // Refuse the request with 423 "stopped".
  bool refuse = false;
  // The refusal's message and reason (the reply's `message` and `reason`).
  std::string message;
  std::string reason;
  // Mark the request as the person's own shell (only when not refused).
  bool hand_shell = false;
};

// The stop switch as the guard asks it.
class StopSwitch {
 public:
  virtual ~StopSwitch() = default;
  // The verdict on `r`; called for every counted request.
  [[nodiscard]] virtual StopVerdict stopVerdict(const net::Request& r) = 0;
};

// The LAN phone door as the origin check asks it.
class LanDoor {
 public:
  virtual ~LanDoor() = default;
  // Whether the door admits `origin` right now.
  [[nodiscard]] virtual bool lanOriginAllowed(std::string_view origin) = 0;
};

// The stay-awake keeper's policy: the four switches the person sets.
struct AwakePolicy {
  bool enabled = false;
  bool onBatteryToo = false;
  bool lidGuard = false;
  bool lanServe = false;
};

// The keeper's status: its policy and what it holds now.
struct AwakeStatus {
  AwakePolicy policy{};
  bool holding = false;
  bool onAC = false;
  bool supported = false;
  bool lidGuardInstalled = false;
  bool lidGuardArmed = false;
  std::string lidGuardCommand{};  // left out when empty
  int64_t busy = 0;
  bool lowBattery = false;
  std::string lidNote{};  // left out when empty
};

// The stay-awake keeper as the awake handlers see it.
class AwakeKeeper {
 public:
  virtual ~AwakeKeeper() = default;
  [[nodiscard]] virtual AwakeStatus Status() = 0;
  // Stores and applies `policy`; the status after it.
  [[nodiscard]] virtual Result<AwakeStatus> Set(const AwakePolicy& policy) = 0;
};

// The phone door on the local network as the awake handlers see it.
class PhoneDoor {
 public:
  virtual ~PhoneDoor() = default;
  [[nodiscard]] virtual bool Listening() = 0;
  // The phone page's addresses on the local network, each with the door's
  // access token.
  [[nodiscard]] virtual std::vector<std::string> URLs() = 0;
  // Opens the door when `serve`, closes it otherwise.
  virtual void Follow(bool serve) = 0;
};

// The night shift as the night handlers see it; its shared state lives in
// Redis, so every operation but Status, Touch and Life can fail on it.
class NightShift {
 public:
  virtual ~NightShift() = default;
  // The night shift's status; never fails (Redis errors become its reason).
  [[nodiscard]] virtual base::Json Status(const Context& ctx) = 0;
  // Every recorded shift, as a list of shift views.
  [[nodiscard]] virtual Result<base::Json> Shifts(const Context& ctx) = 0;
  // Queues one seed made from a line of the person's.
  [[nodiscard]] virtual Result<> SeedLine(const Context& ctx, const std::string& text) = 0;
  // Queues the seeds that have an id and a goal, in order, until the
  // first failure; how many were queued.
  [[nodiscard]] virtual Result<int> Seeds(const Context& ctx, const std::vector<nightshift::Seed>& seeds) = 0;
  [[nodiscard]] virtual Result<> Pause(const Context& ctx, bool on) = 0;
  [[nodiscard]] virtual Result<> SleepNow(const Context& ctx) = 0;
  // Records that the person is present now.
  virtual void Touch() = 0;
  // The life state now: "awake", "drowsy" or "asleep".
  [[nodiscard]] virtual std::string Life() = 0;
};
// The night handlers' view of the night shift service.
[[nodiscard]] std::shared_ptr<NightShift> NightShiftOf(std::shared_ptr<nightshift::Service> service);

// Paths of the agent programs.
using AgentBinaries = agentprobe::AgentBinaries;

// A refusal of one of the server's operations that callers answer as the
// flat error reply {"error": code, "message": message} with `status`.
using runnerkit::DoorError;

class Server;
class LanServer;

// Sets one service or setting on a `Server` before it serves.
using ServerOption = std::function<void(Server&)>;

// The allowed browser origins: for each entry, the white space around it is
// trimmed, then one trailing "/" removed; entries that end up empty are
// dropped. The set exists even when no entry survives (then only requests
// without an Origin pass, and those the LAN door admits).
[[nodiscard]] ServerOption WithAllowedOrigins(std::vector<std::string> origins);
// The use tally the guard counts routes in.
[[nodiscard]] ServerOption WithUsage(std::shared_ptr<UseTally> usage);
// The stop switch whose verdict the guard asks for.
[[nodiscard]] ServerOption WithStopSwitch(std::shared_ptr<StopSwitch> stop);
// The stop state file (`stopswitch::Path` of the person's home folder);
// without it the stop state lives in memory only.
[[nodiscard]] ServerOption WithStopFile(std::string path);
// The guard's stop switch over the live stop state `halt` (what a server
// installs for itself unless `WithStopSwitch` gives another).
[[nodiscard]] std::shared_ptr<StopSwitch> NewStopVerdict(std::shared_ptr<stopswitch::HaltState> halt);
// The LAN phone door the origin check consults.
[[nodiscard]] ServerOption WithLanDoor(std::shared_ptr<LanDoor> door);
// How a phone not yet allowed is asked about (the phone's cleaned name to
// allowed, or why nobody could answer); unset: the screen's own dialog.
using PocketAsker = std::function<Result<bool>(const Context&, std::string_view)>;
[[nodiscard]] ServerOption WithPocketAsker(PocketAsker ask);
// This computer's label for a phone: the host name without a trailing
// ".local", or "this computer" when nothing is left.
[[nodiscard]] std::string machineLabel(std::string_view host);
[[nodiscard]] std::string machineLabel();
// The stop signal: a context that ends when the process is told to end.
[[nodiscard]] ServerOption WithStopSignal(Context stop);
// The hooks of the upgrade in place (POST /runner/upgrade, and the
// self-update's exec in place).
[[nodiscard]] ServerOption WithUpgrade(selfupdate::Upgrader upgrade);
// The node's self-update settings; without them POST /runner/self-update
// answers 409 "not_a_node".
[[nodiscard]] ServerOption WithSelfUpdate(selfupdate::SelfUpdate settings);
// The backlog of background tasks; without it the backlog routes answer
// 503 "backlog_unavailable".
[[nodiscard]] ServerOption WithBacklog(std::shared_ptr<backlog::Backlog> backlog);
// The task worlds service; without it the world routes answer 503
// "worlds_unavailable" and `withWorldEnv` changes nothing.
[[nodiscard]] ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> worlds);
// The agent programs' probe cache (start-up warms it before the server is
// built); without it the server keeps a cache of its own, first filled on
// the first read.
[[nodiscard]] ServerOption WithAgentCache(std::shared_ptr<agentprobe::Cache> cache);
// Where `/healthz` reads this machine's node id (the relay's stored
// credentials by default); an empty answer means not a node.
[[nodiscard]] ServerOption WithNodeID(std::function<std::string()> node_id);
// The runner's journal (its store and, when there is one, its mirror) and
// the path of its file; without them the journal routes have no journal.
[[nodiscard]] ServerOption WithJournal(std::shared_ptr<journal::Mirrored> journal);
[[nodiscard]] ServerOption WithJournalPath(std::string path);
// The decide ledger file (`decide.jsonl` in the product home); without it
// POST /decide/ledger answers 503 "ledger_disabled".
[[nodiscard]] ServerOption WithDecideLedger(std::string path);
// The work log's sources (the journal file, the decide ledger and the
// conversation folders), set when the journal opens; without them GET
// /worklog answers 503 "worklog_disabled".
[[nodiscard]] ServerOption WithWorklog(worklog::Sources sources);
// The room client (only with the service token) and the runner's author id
// in rooms; without a client the merge route answers "room_unconfigured".
[[nodiscard]] ServerOption WithRoom(std::shared_ptr<const roomclient::Client> room);
[[nodiscard]] ServerOption WithRoomAuthor(std::string author);
// The machine-wide recall index, and the function that asks it to rebuild
// soon (never blocking); without them the runner has no recall.
[[nodiscard]] ServerOption WithRecall(std::shared_ptr<recall::Service> recall);
[[nodiscard]] ServerOption WithRecallKick(std::function<void()> kick);
// The media indexer and its folder; without them the runner indexes no
// media.
[[nodiscard]] ServerOption WithMedia(std::shared_ptr<media::Indexer> indexer, std::string dir);
// The answering loop and the memory service, which reach the server
// together with recall; without a loop /ask and /ask/rlm answer 503
// "rag_disabled", and without the memory service the runner has no memory.
[[nodiscard]] ServerOption WithRag(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> memory);

// The local memory store of the companion's memory routes; without it they
// answer 503 "memory_unavailable".
[[nodiscard]] ServerOption WithMemory(std::shared_ptr<memledger::MemoryStore> store);

// The runner's lane registry (its lane view and class router); without it
// the runner has no lanes.
[[nodiscard]] ServerOption WithLanes(std::shared_ptr<const lanecfg::Registry> lanes);
// The effects approvals book; without it questions about effects are not
// remembered.
[[nodiscard]] ServerOption WithEffects(std::shared_ptr<effects::Book> book);
// The runner's approval queues by name: the human lanes' queues, or the one
// queue "you" when no human lane is configured.
[[nodiscard]] ServerOption WithApprovals(std::map<std::string, std::shared_ptr<execlanes::Queue>> queues);
// The stay-awake keeper and the phone door it steers; without a keeper the
// awake handlers answer 503 "awake_unavailable".
[[nodiscard]] ServerOption WithAwake(std::shared_ptr<AwakeKeeper> keeper, std::shared_ptr<PhoneDoor> door);
// The durable runs engine; without it the /companion/runs routes answer
// 503 "runs_off".
[[nodiscard]] ServerOption WithRuns(std::shared_ptr<runs::Engine> engine);
// What the approval of a gated run step asks on the screen first:
// (cancellation, title, message) to allowed, or an error when nobody could
// be asked. Unset: the screen's own dialog.
[[nodiscard]] ServerOption WithRunsConfirm(
    std::function<Result<bool>(const Context&, std::string_view, std::string_view)> confirm);
// The delegate conductor; without it the delegate routes answer 503
// "delegate_off".
[[nodiscard]] ServerOption WithDelegate(std::shared_ptr<delegate::Conductor> conductor);
// The assistant's pulse, the clone registry and the night shift that the
// life doors drive; without one, its doors answer 503 with a sentence.
[[nodiscard]] ServerOption WithPulse(std::shared_ptr<pulse::Service> pulse);
[[nodiscard]] ServerOption WithClones(std::shared_ptr<clones::Registry> clones);
[[nodiscard]] ServerOption WithNight(std::shared_ptr<NightShift> night);
// What the verified-blocks loop needs; without it the loop routes answer
// 503 "block_loop_unavailable" (the shelf reads work either way).
[[nodiscard]] ServerOption WithBlockLoop(std::shared_ptr<const blockloop::BlockLoopDeps> deps);

// What delegated answering needs of the terminal registry, which the
// program makes after the server.
struct DelegateTerminals {
  // Whether `sid` is a live terminal of workspace `scope`.
  std::function<bool(std::string_view sid, std::string_view scope)> Live;
  // Writes into the live terminal; an error of kind ErrNotExist when it is not live.
  std::function<Result<>(std::string_view sid, std::string_view scope, std::string_view text)> Type;
  // When the person's viewer last typed into it; zero when never or not live.
  std::function<base::Time(std::string_view sid, std::string_view scope)> TypedAt;
  // The conversation the terminal runs now and its agent; empty for none.
  std::function<std::pair<std::string, std::string>(std::string_view sid, std::string_view scope)> ThreadNow;
  // Whether the agent is still writing conversation `thread` of `agent`
  // kept in `path`; unset: never.
  std::function<bool(const std::string& thread, const std::string& agent, const std::string& path)> Busy;
};

// The runner's one server.
class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Puts the server's route groups on `mux`, in their fixed order, every
  // route behind the guard. Fails when a pattern is malformed, a duplicate,
  // or ambiguous with one registered before. Called once, before serving.
  [[nodiscard]] Result<> Register(net::Mux& mux);

  // Ends the server's services. Called once, after the HTTP server stopped.
  void Close();

  // The route guard around `methods`, token required.
  [[nodiscard]] net::Handler guard(Methods methods);
  // The route guard around `methods`, without the token check.
  [[nodiscard]] net::Handler open(Methods methods);
  // The common constructor of both.
  [[nodiscard]] net::Handler wrap(Methods methods, bool open_route);

  // The origin check (the origin already stripped of one trailing "/").
  [[nodiscard]] bool originAllowed(std::string_view origin) const;
  // The token check: the `token` query value when present and not empty,
  // else "Authorization: Bearer <token>"; compared in constant time. An
  // empty configured token authorises nothing.
  [[nodiscard]] bool authorized(const net::Request& r) const;

  // Resolves the request's path value `id` to the workspace folder (links
  // resolved); writes 400 "bad_request" or 404 "not_found" itself and
  // returns nothing then.
  [[nodiscard]] std::optional<std::tuple<std::string, std::string>> wsDir(net::ResponseWriter& w,
                                                                          net::Request& r);
  // Resolves the request's path value `path` inside `folder` through
  // `checkedPath`; writes 400 "bad_request" itself and returns nothing then.
  // On success: the joined path and the relative path.
  [[nodiscard]] std::optional<std::tuple<std::string, std::string>> wildcardPath(net::ResponseWriter& w,
                                                                                 net::Request& r,
                                                                                 std::string_view folder);

  // The workspace manager.
  [[nodiscard]] const Manager& manager() const { return m_; }
  // The server's lifetime context: ends at Close.
  [[nodiscard]] const Context& life() const { return life_; }
  // The live stop state (the terminal route marks the person's shells here).
  [[nodiscard]] stopswitch::HaltState& halt() { return *haltState_; }
  // The busy meter that long request handlers hold while they work.
  [[nodiscard]] runnerkit::busyMeter& jobs() { return jobs_; }
  // The long work besides the shells: the busy meter, the script runs not
  // finished, the fleet runs queued or running and the backlog's queued
  // items. Each part is read under its owner's lock, one after another.
  [[nodiscard]] int64_t workBesideShells() const;
  // What the stay-awake keeper and the self-swap watch wait on: the work
  // beside the shells plus the terminals that printed within 15 minutes.
  [[nodiscard]] int AwakeBusy() const;
  // What `/healthz` reports as "busy": the work beside the shells plus
  // every live terminal.
  [[nodiscard]] int64_t busyCount() const;
  // Where the script runs not finished and the working terminals are
  // counted (0 without them). Called once, before serving.
  void SetBusySources(std::function<int()> scripts, std::function<int()> working) {
    scriptsActive_ = std::move(scripts);
    workingCount_ = std::move(working);
  }
  // GET and PUT /companion/awake, reached through the life port.
  void handleAwakeStatus(net::ResponseWriter& w, net::Request& r);
  void handleAwakeSet(net::ResponseWriter& w, net::Request& r);
  // The life doors of the pulse, the clones and the night shift, reached
  // through the life port.
  void handlePulseStatus(net::ResponseWriter& w, net::Request& r);
  void handlePulseTick(net::ResponseWriter& w, net::Request& r);
  void handlePulseNow(net::ResponseWriter& w, net::Request& r);
  void handlePulseEnabled(net::ResponseWriter& w, net::Request& r);
  void handlePulseVerdict(net::ResponseWriter& w, net::Request& r);
  void handlePulseUnmute(net::ResponseWriter& w, net::Request& r);
  void handleClonesList(net::ResponseWriter& w, net::Request& r);
  void handleClonesCreate(net::ResponseWriter& w, net::Request& r);
  void handleClonesRetire(net::ResponseWriter& w, net::Request& r);
  void handleClonesEnabled(net::ResponseWriter& w, net::Request& r);
  void handleClonesTick(net::ResponseWriter& w, net::Request& r);
  void handleClonesVerdict(net::ResponseWriter& w, net::Request& r);
  void handleNightStatus(net::ResponseWriter& w, net::Request& r);
  void handleNightShifts(net::ResponseWriter& w, net::Request& r);
  void handleNightSeeds(net::ResponseWriter& w, net::Request& r);
  void handleNightPause(net::ResponseWriter& w, net::Request& r);
  void handleNightSleep(net::ResponseWriter& w, net::Request& r);
  void handleNightTouch(net::ResponseWriter& w, net::Request& r);
  // The live terminal sessions, and those of them whose shell runs in the
  // shell holder, as the terminal registry counts them (0 without one).
  [[nodiscard]] int LiveCount() const { return liveCount_ ? liveCount_() : 0; }
  [[nodiscard]] int HeldCount() const { return heldCount_ ? heldCount_() : 0; }
  // Where the two counts come from: the terminal registry, made after the
  // server. Called once, before serving.
  void SetTerminalCounts(std::function<int()> live, std::function<int()> held) {
    liveCount_ = std::move(live);
    heldCount_ = std::move(held);
  }
  // The commands of the live terminals of one workspace, as the terminal
  // registry lists them: what the hub's links count agents with. Called
  // once, before serving; without it no agent counts as running.
  void SetTerminalCommands(std::function<std::vector<std::string>(std::string_view)> commands) {
    terminalCommands_ = std::move(commands);
  }
  // The live terminals as the work view sees them, one snapshot per
  // request. Called once, before serving; without it the view counts no
  // terminals.
  void SetWorkTerminals(std::function<std::vector<workview::Terminal>()> terminals) {
    workTerminals_ = std::move(terminals);
  }
  // The live terminals of one workspace with their process figures, as the
  // terminal registry lists them: a checkpoint export refuses a workspace
  // whose terminals do more than wait. Called once, before Register;
  // without it no terminal stops an export.
  void SetLiveTerminals(std::function<std::vector<wsroutes::LiveTerminal>(std::string_view)> live) {
    liveTerminals_ = std::move(live);
  }
  // The terminals delegated answering reads and types into. Called once,
  // before Register; without it the conductor is never bound and sees no
  // workspace's terminal as live.
  void SetDelegateTerminals(DelegateTerminals terms) { delegateTerms_ = std::move(terms); }
  // Serves `pattern` with `methods`, behind the same guard, in the place of
  // route group `group` (such as "registerTerms") in the registration
  // order: for the routes whose services the program wires in after the
  // server is made (the load statistics, the shell shelf). Called before
  // Register, which fails for a group it does not know.
  void ServeRoute(std::string group, std::string pattern, Methods methods) {
    served_.push_back({std::move(group), std::move(pattern), std::move(methods)});
  }
  // The text-to-speech status for the calls feature: {"ready", "installed",
  // "bin", "voiceDir", "voices": [{"name", "lang"}] sorted by name}.
  [[nodiscard]] base::Json VoiceStatus() const;
  // `text` spoken with the voice picked by `voice` and `lang`, as WAV bytes;
  // 503 "voice_absent" without a program or a voice, 502 "voice_failed"
  // when speaking fails.
  [[nodiscard]] std::expected<std::string, DoorError> VoiceSay(const Context& ctx, std::string_view text,
                                                               std::string_view voice, std::string_view lang) const;
  // The environment for a child that runs in `folder`: `env` ("NAME=value"
  // entries; empty means the runner's child environment) with the
  // variables of the task world that holds the folder laid over it, or
  // `env` unchanged when the folder lies in no world.
  [[nodiscard]] std::vector<std::string> withWorldEnv(std::string_view folder, std::vector<std::string> env) const;
  // The lane registry, or null without lanes.
  [[nodiscard]] const std::shared_ptr<const lanecfg::Registry>& lanes() const { return lanes_; }
  // The effects approvals book, or null without one.
  [[nodiscard]] const std::shared_ptr<effects::Book>& effects() const { return effects_; }
  // The approval queues by name (never empty once start-up filled them).
  [[nodiscard]] const std::map<std::string, std::shared_ptr<execlanes::Queue>>& approvals() const {
    return approvals_;
  }
  // The runner's journal, or null when it is off.
  [[nodiscard]] const std::shared_ptr<journal::Mirrored>& journal() const { return journal_; }
  // The journal file's path, "" when the journal is off.
  [[nodiscard]] const std::string& journalPath() const { return journalPath_; }
  // The recall index, or null without recall.
  [[nodiscard]] const std::shared_ptr<recall::Service>& recall() const { return recall_; }
  // Asks the recall index to rebuild soon; does nothing without recall.
  void kickRecall() const {
    if (recallKick_) recallKick_();
  }
  // The media indexer, or null without one, and its folder.
  [[nodiscard]] const std::shared_ptr<media::Indexer>& mediaIndexer() const { return media_; }
  [[nodiscard]] const std::string& mediaDir() const { return mediaDir_; }
  // The memory service, or null without memory.
  [[nodiscard]] const std::shared_ptr<memory::Service>& memory() const { return memory_; }
  // The real folders of a workspace and of those grouped with it (missing
  // ones left out). Called after Register.
  [[nodiscard]] std::function<std::vector<std::string>(std::string_view)> groupRoots();
  // The answering loop, or null without one.
  [[nodiscard]] const std::shared_ptr<const rag::Loop>& rag() const { return rag_; }
  // The agent programs' capability view for `r`: with the query `fresh`
  // exactly "1" a fresh probe (age 0 when the cache then knows the server's
  // binaries, else -1); otherwise the cached view and its age in whole
  // milliseconds, -1 when nothing was probed for these binaries.
  [[nodiscard]] std::pair<agentprobe::ProbeMap, int64_t> agentsView(const net::Request& r);

 private:
  friend std::unique_ptr<Server> NewServer(Manager m, std::string token, AgentBinaries bins, Dispatcher* disp,
                                           std::vector<ServerOption> options);
  friend ServerOption WithAllowedOrigins(std::vector<std::string> origins);
  friend ServerOption WithUsage(std::shared_ptr<UseTally> usage);
  friend ServerOption WithStopSwitch(std::shared_ptr<StopSwitch> stop);
  friend ServerOption WithStopFile(std::string path);
  friend ServerOption WithLanDoor(std::shared_ptr<LanDoor> door);
  friend ServerOption WithPocketAsker(PocketAsker ask);
  friend ServerOption WithStopSignal(Context stop);
  friend ServerOption WithUpgrade(selfupdate::Upgrader upgrade);
  friend ServerOption WithSelfUpdate(selfupdate::SelfUpdate settings);
  friend ServerOption WithAgentCache(std::shared_ptr<agentprobe::Cache> cache);
  friend ServerOption WithBacklog(std::shared_ptr<backlog::Backlog> backlog);
  friend ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> worlds);
  friend ServerOption WithNodeID(std::function<std::string()> node_id);
  friend ServerOption WithJournal(std::shared_ptr<journal::Mirrored> journal);
  friend ServerOption WithJournalPath(std::string path);
  friend ServerOption WithDecideLedger(std::string path);
  friend ServerOption WithWorklog(worklog::Sources sources);
  friend ServerOption WithRoom(std::shared_ptr<const roomclient::Client> room);
  friend ServerOption WithRoomAuthor(std::string author);
  friend ServerOption WithRecall(std::shared_ptr<recall::Service> recall);
  friend ServerOption WithRecallKick(std::function<void()> kick);
  friend ServerOption WithRag(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> memory);
  friend ServerOption WithMedia(std::shared_ptr<media::Indexer> indexer, std::string dir);
  friend ServerOption WithMemory(std::shared_ptr<memledger::MemoryStore> store);
  friend ServerOption WithLanes(std::shared_ptr<const lanecfg::Registry> lanes);
  friend ServerOption WithEffects(std::shared_ptr<effects::Book> book);
  friend ServerOption WithApprovals(std::map<std::string, std::shared_ptr<execlanes::Queue>> queues);
  friend ServerOption WithRuns(std::shared_ptr<runs::Engine> engine);
  friend ServerOption WithAwake(std::shared_ptr<AwakeKeeper> keeper, std::shared_ptr<PhoneDoor> door);
  friend ServerOption WithRunsConfirm(
      std::function<Result<bool>(const Context&, std::string_view, std::string_view)> confirm);
  friend ServerOption WithDelegate(std::shared_ptr<delegate::Conductor> conductor);
  friend ServerOption WithPulse(std::shared_ptr<pulse::Service> pulse);
  friend ServerOption WithClones(std::shared_ptr<clones::Registry> clones);
  friend ServerOption WithNight(std::shared_ptr<NightShift> night);
  friend ServerOption WithBlockLoop(std::shared_ptr<const blockloop::BlockLoopDeps> deps);

  Server(Manager m, std::string token, AgentBinaries bins, Dispatcher* disp);

  // Route groups, in the order Register calls them.
  [[nodiscard]] Result<> registerRunner(net::Mux& mux);
  // The machine group's built routes (machine_routes.cpp), then its unbuilt ones.
  [[nodiscard]] Result<> registerMachine(net::Mux& mux);
  // The journal group: journal events, decisions, the work log and view,
  // the control-plane passes and the agent conversations (journal_routes.cpp).
  [[nodiscard]] Result<> registerJournal(net::Mux& mux);
  // The agent hub's rooms, seats, round tables and links (hub_routes.cpp).
  [[nodiscard]] Result<> registerHub(net::Mux& mux);
  // The delegate routes (hub_routes.cpp).
  [[nodiscard]] Result<> registerDelegate(net::Mux& mux);
  // What work the stop ends runs under, when it starts now: the server's
  // life, cut short by the next stop (a round table, a request that acts
  // for an agent).
  [[nodiscard]] Context stopLife();
  // The context of a handler that does an agent's work on the request's
  // own task (runs a block or a command): the request's, ended too by the
  // next stop, as the stop ends the background work.
  struct Acting {
    Context ctx;
    std::function<void()> end;
    Registration stop;
    Acting(const Context& request, const Context& stop_life);
    ~Acting();
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;
  };
  // Registers the routes the program serves in group `group` (ServeRoute).
  [[nodiscard]] Result<> registerServed(net::Mux& mux, std::string_view group);
  // GET and POST /companion/memory (memory_routes.cpp).
  [[nodiscard]] Result<> registerCompanionMemory(net::Mux& mux);
  // The stop routes (stop_routes.cpp).
  [[nodiscard]] Result<> registerStop(net::Mux& mux);
  // The room routes and the guest routes (rooms_routes.cpp).
  [[nodiscard]] Result<> registerRooms(net::Mux& mux);
  // A guest's caged turn (POST /guest/ask) and the revocation of a pass
  // (POST /guest/cancel), over the one registry of guest turns
  // (guest_routes.cpp).
  void handleGuestAsk(net::ResponseWriter& w, net::Request& r);
  void handleGuestCancel(net::ResponseWriter& w, net::Request& r);
  [[nodiscard]] guests::Turns& guestTurns();
  // Posts a line into the room; nothing without a room client.
  [[nodiscard]] Result<> roomSay(const Context& ctx, std::string_view topic, std::string_view kind,
                                 std::string_view text, const std::map<std::string, std::string>& ref) const;
  // The two upgrade doors: POST /runner/upgrade and POST /runner/self-update.
  [[nodiscard]] Result<> registerUpgradeDoors(net::Mux& mux);

  // The thought shelf of a workspace (thoughts_routes.cpp).
  [[nodiscard]] Result<> registerThoughts(net::Mux& mux);
  void handleThoughtsList(net::ResponseWriter& w, net::Request& r);
  void handleThoughtNote(net::ResponseWriter& w, net::Request& r);
  void handleThoughtConfirm(net::ResponseWriter& w, net::Request& r);
  void handleThoughtPromote(net::ResponseWriter& w, net::Request& r);

  // The flows group's built routes (flows_routes.cpp).
  [[nodiscard]] Result<> registerFlows(net::Mux& mux);
  void handleFlowList(net::ResponseWriter& w, net::Request& r);
  void handleFlowRead(net::ResponseWriter& w, net::Request& r);
  void handleFlowWrite(net::ResponseWriter& w, net::Request& r);
  void handleFlowValidate(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunStart(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunList(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunGet(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunApprove(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunAnswer(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunCancel(net::ResponseWriter& w, net::Request& r);
  void handleFlowRunStream(net::ResponseWriter& w, net::Request& r);
  void handleAgentShelf(net::ResponseWriter& w, net::Request& r);
  // A handler of the server's own: a member that answers one request.
  using Member = void (Server::*)(net::ResponseWriter&, net::Request&);
  // One route of the server's own handlers: its pattern and, by method, the
  // member that answers.
  struct MemberRoute {
    std::string_view pattern;
    std::vector<std::pair<std::string_view, Member>> methods;
  };
  // Registers `routes`, in order, behind the guard; a refusal of the mux is
  // wrapped with the name of `group`.
  [[nodiscard]] Result<> memberRoutes(net::Mux& mux, std::string_view group, const std::vector<MemberRoute>& routes);
  // Registers each pattern of `routes`, in order, with its methods behind
  // the guard; the first refusal of the mux.
  [[nodiscard]] Result<> guardedRoutes(net::Mux& mux, std::vector<std::pair<std::string_view, Methods>> routes);
  // The verified-blocks loop routes and the block shelf reads
  // (blocks_routes.cpp).
  [[nodiscard]] Result<> registerBlockLoop(net::Mux& mux);
  [[nodiscard]] Result<> registerBlockShelf(net::Mux& mux);
  // The workspace folder of a loop request, or the refusal written and
  // nothing: the workspace's own, or 503 on a runner started without the
  // loop.
  [[nodiscard]] std::optional<std::string> loopFolder(net::ResponseWriter& w, net::Request& r);
  // The loop for one request in its workspace folder, or the refusal of
  // `loopFolder` written and nothing.
  [[nodiscard]] std::optional<blockloop::Loop> loopFor(net::ResponseWriter& w, net::Request& r);
  void handleBlockLoopSolve(net::ResponseWriter& w, net::Request& r);
  void handleBlockLoopAuthor(net::ResponseWriter& w, net::Request& r);
  void handleBlockLoopVerify(net::ResponseWriter& w, net::Request& r);
  void handleBlockLoopRun(net::ResponseWriter& w, net::Request& r);
  void handleBlockVerified(net::ResponseWriter& w, net::Request& r);
  void handleBlockShelf(net::ResponseWriter& w, net::Request& r);
  void handleBlockWrap(net::ResponseWriter& w, net::Request& r);
  void handleBlockDrafts(net::ResponseWriter& w, net::Request& r);
  void handleBlockRun(net::ResponseWriter& w, net::Request& r);
  void handleBlocks(net::ResponseWriter& w, net::Request& r);
  // The graph and lanes routes (graph_routes.cpp).
  [[nodiscard]] Result<> registerGraph(net::Mux& mux);
  void handleGraphExecute(net::ResponseWriter& w, net::Request& r);
  void handleGraphInvoke(net::ResponseWriter& w, net::Request& r);
  void handleLanes(net::ResponseWriter& w, net::Request& r);
  void handlePrivacyMap(net::ResponseWriter& w, net::Request& r);
  // The approvals and effects routes (approvals_routes.cpp).
  [[nodiscard]] Result<> registerApprovals(net::Mux& mux);
  [[nodiscard]] bool requireApprovals(net::ResponseWriter& w) const;
  [[nodiscard]] bool requireBook(net::ResponseWriter& w) const;
  void handleApprovals(net::ResponseWriter& w, net::Request& r);
  void handleApprovalAnswer(net::ResponseWriter& w, net::Request& r);
  void handleApprovalRenew(net::ResponseWriter& w, net::Request& r);
  void handleApprovalAsk(net::ResponseWriter& w, net::Request& r);
  void handleEffect(net::ResponseWriter& w, net::Request& r);
  void handleEffectsList(net::ResponseWriter& w, net::Request& r);
  void handleEffectAnswer(net::ResponseWriter& w, net::Request& r);
  void handleEffectRenew(net::ResponseWriter& w, net::Request& r);
  void handleEffectForget(net::ResponseWriter& w, net::Request& r);
  // The awake view of `status` for `r` (phone addresses left out when
  // relayed).
  [[nodiscard]] base::Json awakeView(const AwakeStatus& status, const net::Request& r) const;
  void handleAgentCall(net::ResponseWriter& w, net::Request& r);
  // The live run of the path value `id`, or 404 written and null.
  [[nodiscard]] std::shared_ptr<FlowEntry> flowRun(net::ResponseWriter& w, net::Request& r);
  // The lanes of a run started in `root` for workspace `ws`, and their facts.
  [[nodiscard]] std::pair<std::map<std::string, std::shared_ptr<flowrun::Lane>>,
                          std::map<std::string, FlowLaneFact>>
  flowLanes(const std::string& root, const std::string& ws, const flowfile::Pair& pair);
  // An agent step as a fleet run of workspace `ws`, waited for.
  [[nodiscard]] Result<flowlanes::AgentReply> sendToFleet(const Context& ctx, const std::string& ws,
                                                          const flowlanes::AgentCall& call);
  // The fleet run `id` once it has ended; nothing when `ctx` ended first or
  // the run left the table.
  [[nodiscard]] std::optional<workspace::Run> awaitFleetRun(const Context& ctx, const std::string& id);

  void handleHealthz(net::ResponseWriter& w, net::Request& r);
  void handlePhone(net::ResponseWriter& w, net::Request& r);

  // The pocket door (pocket_routes.cpp): POST /pocket/hello and POST
  // /pocket/run, and the one phone-job service both share with the phone
  // door, made on first use.
  [[nodiscard]] Result<> registerPocket(net::Mux& mux);
  void handlePocketHello(net::ResponseWriter& w, net::Request& r);
  void handlePocketRun(net::ResponseWriter& w, net::Request& r);
  [[nodiscard]] pocketrun::Service& pocketService();
  // Upstream address to folder, for every workspace with an upstream.
  [[nodiscard]] Result<std::map<std::string, std::string>> pocketCopies(const Context& ctx) const;
  // The phone door's reach {port, token, addrs}, or nothing while it is shut.
  [[nodiscard]] std::optional<base::Json> pocketLAN();
  // Makes the phone door on the local network when a stay-awake keeper
  // steers it and no other door was given, and lets it follow the policy.
  void openLanDoor(net::Mux& mux);
  void syncLanFromPolicy();

  void serveGuarded(const Methods& methods, bool open_route, net::ResponseWriter& w, net::Request& r);

  std::shared_ptr<UseTally> usage_;
  Manager m_;
  std::string token_;
  AgentBinaries bins_;
  Dispatcher* disp_ = nullptr;
  net::Mux* mux_ = nullptr;
  std::optional<std::set<std::string, std::less<>>> allowedOrigins_;
  Context stop_;
  bool stop_given_ = false;
  runnerkit::busyMeter jobs_;
  std::function<int()> scriptsActive_;
  std::function<int()> workingCount_;
  std::shared_ptr<AwakeKeeper> awake_;
  std::shared_ptr<PhoneDoor> phoneDoor_;
  std::shared_ptr<pulse::Service> pulse_;
  std::shared_ptr<clones::Registry> clones_;
  std::shared_ptr<NightShift> night_;
  std::shared_ptr<const blockloop::BlockLoopDeps> blockLoop_;
  Context life_;
  std::function<void()> endLife_;
  std::shared_ptr<LanDoor> lan_;
  // The phone door the server made for itself, or null.
  std::shared_ptr<LanServer> lanServer_;
  PocketAsker pocketAsker_;
  std::shared_ptr<pocketrun::Service> pocket_;
  std::once_flag pocketOnce_;
  std::shared_ptr<StopSwitch> halt_;
  std::shared_ptr<stopswitch::HaltState> haltState_;
  // The tool-gate route's shared verdict cache, one for the runner's life.
  std::shared_ptr<decide::ToolGateRoute> toolGate_;
  selfupdate::Upgrader upgrade_;
  std::optional<selfupdate::SelfUpdate> selfUpdate_;
  // The doors share the one-update-at-a-time slot; made at Register.
  std::unique_ptr<selfupdate::Door> doors_;
  std::once_flag closed_;
  std::shared_ptr<agentprobe::Cache> agents_;
  // Starts the Cursor editor's launchers and reaps them; made at Register.
  std::shared_ptr<cursor::Opener> cursorOpener_;
  std::function<int()> liveCount_;
  std::function<int()> heldCount_;
  std::function<std::vector<std::string>(std::string_view)> terminalCommands_;
  std::function<std::vector<workview::Terminal>()> workTerminals_;
  std::function<std::vector<wsroutes::LiveTerminal>(std::string_view)> liveTerminals_;
  // The running round tables; Close ends them and waits for them.
  std::unique_ptr<safego::Group> tables_;
  // The watch of the stop state file for stops another program records
  // there; it ends with the server's life, and Close waits for it.
  std::unique_ptr<safego::Group> stopWatch_;
  std::once_flag stopWatchOnce_;
  // The context of the work the stop ends, a child of `life_`, and its
  // end, which the stop calls; the work started after it gets a fresh one.
  struct StopLife {
    std::mutex mu;
    Context ctx;
    std::function<void()> end;
    void End();
  };
  std::shared_ptr<StopLife> stopLife_ = std::make_shared<StopLife>();
  // The link judgements of the hub, shared across requests for ten minutes.
  std::shared_ptr<crosswork::Memo> crossMemo_;
  struct ServedRoute {
    std::string group;
    std::string pattern;
    Methods methods;
  };
  std::vector<ServedRoute> served_;
  std::shared_ptr<backlog::Backlog> backlog_;
  std::shared_ptr<const lanecfg::Registry> lanes_;
  std::shared_ptr<effects::Book> effects_;
  std::map<std::string, std::shared_ptr<execlanes::Queue>> approvals_;
  std::shared_ptr<worlds::Worlds> worlds_;
  // The person's workspace groups, beside the workspaces root.
  std::shared_ptr<wsgroups::Groups> groups_;
  [[nodiscard]] std::shared_ptr<wsgroups::Groups> groups();
  std::shared_ptr<journal::Mirrored> journal_;
  std::string journalPath_;
  std::string decideLedgerPath_;
  std::optional<worklog::Sources> worklog_;
  std::shared_ptr<const roomclient::Client> room_;
  std::string roomAuthor_;
  std::shared_ptr<recall::Service> recall_;
  std::function<void()> recallKick_;
  std::shared_ptr<memory::Service> memory_;
  std::shared_ptr<const rag::Loop> rag_;
  std::shared_ptr<memledger::MemoryStore> facts_;
  std::shared_ptr<runs::Engine> runs_;
  std::shared_ptr<delegate::Conductor> delegate_;
  DelegateTerminals delegateTerms_;
  // The live flow runs, and the context engine that packs their agent steps.
  std::shared_ptr<FlowRuns> flowRuns_;
  std::shared_ptr<ctxpack::Engine> packer_;
  std::function<Result<bool>(const Context&, std::string_view, std::string_view)> runsConfirm_;
  std::shared_ptr<media::Indexer> media_;
  std::string mediaDir_;
  std::function<std::string()> nodeIdSource_;
  // The node id, read again at most once a second: probes call /healthz
  // many times a second and the credentials change only when the machine
  // is linked.
  std::mutex nodeMu_;
  std::string nodeId_;
  int64_t nodeReadAt_ = 0;  // monotonic milliseconds; 0: never read
  // Tells this server's entries in per-thread caches from those of a server
  // that lived at the same address before.
  const uint64_t serial_;
  // The node id ("" when not a node); valid until this thread's next call.
  [[nodiscard]] const std::string& nodeID();
  // The one live import service of the process (its language servers),
  // closed by Close; and the code-map routes over it, whose index jobs run
  // under the server's life and are waited for when the server goes.
  std::shared_ptr<importer::Service> importer_;
  std::unique_ptr<maproutes::Routes> mapRoutes_;
  // The running guest turns and the recently revoked passes, made on first
  // use.
  std::shared_ptr<guests::Turns> guests_;
  std::once_flag guestsOnce_;
  [[nodiscard]] maproutes::Routes& mapRoutes();
};

// Builds the server with the manager, the shared token, the agent programs
// and the dispatcher (may be null), then applies `options` in order. Never
// fails.
[[nodiscard]] std::unique_ptr<Server> NewServer(Manager m, std::string token, AgentBinaries bins,
                                                Dispatcher* disp, std::vector<ServerOption> options = {});

// Journal lines of every request and verdict of the approval queues, and
// of every line of the effects book; nothing without a journal.
void bindApprovalJournal(const std::map<std::string, std::shared_ptr<execlanes::Queue>>& queues,
                         std::shared_ptr<journal::Mirrored> journal);
void bindEffectsJournal(const std::shared_ptr<effects::Book>& book, std::shared_ptr<journal::Mirrored> journal);

// The flat error reply {"error": code, "message": message}; the guard and
// the server's handlers write every refusal with it.
void writeErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// True when the guard marked `r` as the person's own shell.
[[nodiscard]] bool isHandShellRequest(const net::Request& r);


// The build string that `/healthz` reports.
[[nodiscard]] std::string_view buildString();

}  // namespace qvl::server
