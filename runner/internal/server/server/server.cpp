/*
 * Builds the runner's HTTP server, puts its routes behind one shared guard and answers the health,
 * phone page and voice requests itself. NewServer applies the options, fills in what they left out
 * and then ties the journals to their sources; Register comes next and hands those members to the
 * route groups in a fixed order. A request then passes the origin check, token check, usage count
 * and stop switch before its method's handler runs. Background work hangs on one life context,
 * which Close ends before it waits for that work.
 */
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/lan_door.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"
#include "runner/internal/codemap/importer/service.hpp"
#include "runner/internal/server/server/local_routes.hpp"
#include "runner/internal/server/server/flows.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"

#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/office/crosswork/crosswork.hpp"
#include "runner/internal/memory/askroutes/askroutes.hpp"
#include "runner/internal/models/piper/piper.hpp"
#include "runner/internal/runs/runsroutes/runsroutes.hpp"
#include "runner/internal/service/relay/relay.hpp"
#include "runner/internal/workspaces/backlog/backlog.hpp"
#include "runner/internal/workspaces/runroutes/runroutes.hpp"
#include "runner/internal/workspaces/wsgroups/groups.hpp"
#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"
#include "runner/internal/workspaces/cursor/cursor.hpp"
#include "runner/internal/workspaces/kitroutes/kitroutes.hpp"
#include "runner/internal/workspaces/maproutes/maproutes.hpp"
#include "runner/internal/context/probes/probes.hpp"
#include "runner/internal/workspaces/worlds/routes.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"

namespace qvl::embedded {
extern const std::string_view phone_html;
}  // namespace qvl::embedded

namespace qvl::server {

namespace {

// The hand-shell mark travels in the request's context under a value of a
// type that only this file can make, so nothing but the guard can set it.
struct HandShellMark {};
constexpr std::string_view kHandShellKey = "workspace.handShell";

// A browser sends a page's cross-origin request only if its preflight answer names the headers
// used, so a page that sends the bearer token depends on Authorization being listed here.
constexpr std::string_view kAllowHeaders = "Authorization, Content-Type, If-None-Match, Last-Event-ID";
constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

}  // namespace

// Returns nothing, so that a void handler can refuse and leave in one statement, as in "return
// writeErr(...)".
void writeErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  (void)runnerkit::WriteErr(w, status, code, message);
}

// The mark has no content: finding one under this key and type is the whole answer. serveGuarded
// puts it there when the stop verdict says so.
bool isHandShellRequest(const net::Request& r) { return r.Context().Value<HandShellMark>(kHandShellKey) != nullptr; }

std::string_view buildString() { return base::BuildID(); }

// ---- construction and options ----

Server::Server(Manager m, std::string token, AgentBinaries bins, Dispatcher* disp)
    : m_(std::move(m)), token_(std::move(token)), bins_(std::move(bins)), disp_(disp), serial_([] {
        // Numbers start at 1 because the per-thread caches below start with serial 0, which must
        // never match a real server. Relaxed order is enough, as the numbers only have to differ.
        // The caches compare this number because several servers can live in one process and share
        // a thread.
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()) {}

// A server that was never closed ends its round tables here, before the
// services they use go.
Server::~Server() { Close(); }

std::unique_ptr<Server> NewServer(Manager m, std::string token, AgentBinaries bins, Dispatcher* disp,
                                  std::vector<ServerOption> options) {
  std::unique_ptr<Server> s(new Server(std::move(m), std::move(token), std::move(bins), disp));
  // One context spans the server's life; Close cancels it through endLife_.
  auto [life, end] = WithCancel(Context::Background());
  s->life_ = life;
  s->endLife_ = end;
  s->haltState_ = std::make_shared<stopswitch::HaltState>();
  // The default verdict is set before the options run, so that WithStopSwitch can replace it.
  s->halt_ = NewStopVerdict(s->haltState_);
  s->tables_ = std::make_unique<safego::Group>();
  s->stopWatch_ = std::make_unique<safego::Group>();
  s->crossMemo_ = std::make_shared<crosswork::Memo>(std::chrono::seconds(600));
  // Options run in the order given, so the later of two that set the same member wins. A null
  // option is skipped.
  for (auto& o : options) {
    if (o) o(*s);
  }
  // Made after the options, so that a cache start-up gives is the only one.
  if (!s->agents_) s->agents_ = std::make_shared<agentprobe::Cache>();
  // The context engine's live service: language probes over a pool of
  // language servers that close after five idle minutes.
  if (!s->importer_) s->importer_ = probes::NewLiveService();
  // The journal and the things that report to it arrive through separate options in whatever order
  // the caller chose, so they can only be joined after the loop.
  bindApprovalJournal(s->approvals_, s->journal_);
  bindEffectsJournal(s->effects_, s->journal_);
  return s;
}

// Each use replaces the whole list. An empty list is not the same as leaving the option out:
// without the option originAllowed lets any origin through, while an empty set refuses a non-empty
// origin unless the LAN door vouches for it.
ServerOption WithAllowedOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](Server& s) {
    std::set<std::string, std::less<>> set;
    for (const auto& o : origins) {
      // White space first, then one trailing "/": " https://a.example/ "
      // must come out as "https://a.example".
      std::string v = base::TrimSpace(o);
      // serveGuarded strips one trailing slash from the request's origin as well, so both sides
      // are compared in the same form.
      if (!v.empty() && v.back() == '/') v.pop_back();
      if (!v.empty()) set.insert(std::move(v));
    }
    s.allowedOrigins_ = std::move(set);
  };
}

// The capture is copied into the server, not moved, so the option stays whole after it has run;
// servers given the same option share one tally. The shared pointers in the options below work the
// same way.
ServerOption WithUsage(std::shared_ptr<UseTally> usage) {
  return [usage = std::move(usage)](Server& s) { s.usage_ = usage; };
}

// Replaces the default verdict from NewServer. serveGuarded asks for a verdict only when halt_ is
// set, so a null switch leaves that step out.
ServerOption WithStopSwitch(std::shared_ptr<StopSwitch> stop) {
  return [stop = std::move(stop)](Server& s) { s.halt_ = stop; };
}

// With a door set here, openLanDoor builds none of its own.
ServerOption WithLanDoor(std::shared_ptr<LanDoor> door) {
  return [door = std::move(door)](Server& s) { s.lan_ = door; };
}

ServerOption WithStopSignal(Context stop) {
  return [stop = std::move(stop)](Server& s) {
    s.stop_ = stop;
    s.stop_given_ = true;
  };
}

ServerOption WithUpgrade(selfupdate::Upgrader upgrade) {
  return [upgrade = std::move(upgrade)](Server& s) { s.upgrade_ = upgrade; };
}

ServerOption WithRuns(std::shared_ptr<runs::Engine> engine) {
  return [engine = std::move(engine)](Server& s) { s.runs_ = engine; };
}

ServerOption WithRunsConfirm(std::function<Result<bool>(const Context&, std::string_view, std::string_view)> confirm) {
  return [confirm = std::move(confirm)](Server& s) { s.runsConfirm_ = confirm; };
}

ServerOption WithBacklog(std::shared_ptr<backlog::Backlog> backlog) {
  return [backlog = std::move(backlog)](Server& s) { s.backlog_ = backlog; };
}

ServerOption WithWorlds(std::shared_ptr<worlds::Worlds> worlds) {
  return [worlds = std::move(worlds)](Server& s) { s.worlds_ = worlds; };
}

std::vector<std::string> Server::withWorldEnv(std::string_view folder, std::vector<std::string> env) const {
  return worlds::WithWorldEnv(worlds_.get(), folder, std::move(env));
}

ServerOption WithSelfUpdate(selfupdate::SelfUpdate settings) {
  return [settings = std::move(settings)](Server& s) { s.selfUpdate_ = settings; };
}

// NewServer makes a cache only if agents_ is still null after the options, so the one given here
// is kept and can be shared with the code that fills it.
ServerOption WithAgentCache(std::shared_ptr<agentprobe::Cache> cache) {
  return [cache = std::move(cache)](Server& s) { s.agents_ = cache; };
}

ServerOption WithJournal(std::shared_ptr<journal::Mirrored> journal) {
  return [journal = std::move(journal)](Server& s) { s.journal_ = journal; };
}

ServerOption WithEffects(std::shared_ptr<effects::Book> book) {
  return [book = std::move(book)](Server& s) { s.effects_ = book; };
}

ServerOption WithLanes(std::shared_ptr<const lanecfg::Registry> lanes) {
  return [lanes = std::move(lanes)](Server& s) { s.lanes_ = lanes; };
}

ServerOption WithApprovals(std::map<std::string, std::shared_ptr<execlanes::Queue>> queues) {
  return [queues = std::move(queues)](Server& s) { s.approvals_ = queues; };
}

ServerOption WithJournalPath(std::string path) {
  return [path = std::move(path)](Server& s) { s.journalPath_ = path; };
}

ServerOption WithWorklog(worklog::Sources sources) {
  return [sources = std::move(sources)](Server& s) { s.worklog_ = sources; };
}

ServerOption WithBlockLoop(std::shared_ptr<const blockloop::BlockLoopDeps> deps) {
  return [deps = std::move(deps)](Server& s) { s.blockLoop_ = deps; };
}

ServerOption WithDecideLedger(std::string path) {
  return [path = std::move(path)](Server& s) { s.decideLedgerPath_ = path; };
}

ServerOption WithRecall(std::shared_ptr<recall::Service> recall) {
  return [recall = std::move(recall)](Server& s) { s.recall_ = recall; };
}

ServerOption WithRecallKick(std::function<void()> kick) {
  return [kick = std::move(kick)](Server& s) { s.recallKick_ = kick; };
}

ServerOption WithMedia(std::shared_ptr<media::Indexer> indexer, std::string dir) {
  return [indexer = std::move(indexer), dir = std::move(dir)](Server& s) {
    s.media_ = indexer;
    s.mediaDir_ = dir;
  };
}

ServerOption WithRag(std::shared_ptr<const rag::Loop> loop, std::shared_ptr<memory::Service> memory) {
  return [loop = std::move(loop), memory = std::move(memory)](Server& s) {
    s.rag_ = loop;
    s.memory_ = memory;
  };
}

// The source is called with nodeMu_ held, at most once a second for a server. It must not call
// nodeID() itself, which would come back to the same lock and the same stale reading.
ServerOption WithNodeID(std::function<std::string()> node_id) {
  return [node_id = std::move(node_id)](Server& s) { s.nodeIdSource_ = node_id; };
}

// Adds up the work that is not a shell; a source that was never set adds nothing. With 2 jobs, 1
// active script, 1 active run and 3 queued backlog items the sum is 7.
int64_t Server::workBesideShells() const {
  int64_t busy = jobs_.value();
  if (scriptsActive_) busy += scriptsActive_();
  if (disp_) busy += disp_->activeRuns();
  if (backlog_) busy += backlog_->queuedCount();
  return busy;
}

// Counts shells by workingCount_ where busyCount uses LiveCount. If the other work is 7,
// workingCount_ gives 1 and LiveCount gives 4, this returns 8 and busyCount returns 11.
int Server::AwakeBusy() const {
  return static_cast<int>(workBesideShells() + (workingCount_ ? workingCount_() : 0));
}

int64_t Server::busyCount() const { return workBesideShells() + LiveCount(); }

// openLanDoor needs the keeper and builds a door only if none was given, so a keeper with a null
// door lets the server make its own.
ServerOption WithAwake(std::shared_ptr<AwakeKeeper> keeper, std::shared_ptr<PhoneDoor> door) {
  return [keeper = std::move(keeper), door = std::move(door)](Server& s) {
    s.awake_ = keeper;
    s.phoneDoor_ = door;
  };
}

void Server::Close() {
  // Both an explicit call and the destructor come through here. The steps run once, and a caller
  // that arrives meanwhile waits for them to finish.
  std::call_once(closed_, [this] {
    if (lanServer_) lanServer_->stopLan();
    if (flowRuns_) flowRuns_->closeAll();
    if (importer_) importer_->Close();
    // The life must end before the two waits below: work that runs until its context is cancelled
    // would otherwise keep Close from returning.
    if (endLife_) endLife_();
    // The tables' seats end with the server's life; what they were saying
    // is lost, the room keeps what was posted.
    if (tables_) (void)tables_->Wait();
    if (stopWatch_) (void)stopWatch_->Wait();
  });
}

// Makes the map routes on first use and keeps them, so that the import and map groups work on one
// object. The host takes a raw importer pointer and a copy of the life context, so both must be in
// place before the first call, and the importer must not be replaced later. Nothing locks the
// creation, so first calls must not overlap.
maproutes::Routes& Server::mapRoutes() {
  if (!mapRoutes_) {
    mapRoutes_ = std::make_unique<maproutes::Routes>(maproutes::Host{
        .guard = [this](Methods m) { return guard(std::move(m)); },
        .wsDir = [this](net::ResponseWriter& w, net::Request& r) { return wsDir(w, r); },
        .importer = importer_.get(),
        .claude = bins_.Claude,
        .busy = &jobs_,
        .life = life_,
    });
  }
  return *mapRoutes_;
}

// ---- the guard ----

bool Server::originAllowed(std::string_view origin) const {
  // Programs other than browsers usually send no Origin; they pass here, and guarded routes still
  // ask them for the token.
  if (origin.empty()) return true;
  // No list was ever given, which is different from an empty list.
  if (!allowedOrigins_) return true;
  if (allowedOrigins_->contains(origin)) return true;
  // The door is asked anew for each request, so its answer can change while the server runs.
  return lan_ != nullptr && lan_->lanOriginAllowed(origin);
}

bool Server::authorized(const net::Request& r) const {
  // An unset token refuses everyone. Without this line a header of just "Bearer " would carry an
  // empty credential and equal the empty token.
  if (token_.empty()) return false;
  const std::string query = r.Query("token");
  // A token in the query decides alone: a wrong one is refused even if the Authorization header
  // holds the right one. The comparison takes constant time, so its duration does not tell how
  // much of a guess was right.
  if (!query.empty()) return base::ConstantTimeEqual(query, token_);
  // The field is read in place: every guarded request passes here.
  const std::string* field = r.Header().Find("Authorization");
  const std::string_view auth = field != nullptr ? std::string_view(*field) : std::string_view();
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched exactly, capital letter and single space included, so "bearer abc" is
  // refused.
  if (auth.size() < kScheme.size() || auth.substr(0, kScheme.size()) != kScheme) return false;
  return base::ConstantTimeEqual(auth.substr(kScheme.size()), token_);
}

net::Handler Server::guard(Methods methods) { return wrap(std::move(methods), false); }

// Leaves out the token check and nothing else; the origin check, the usage count and the stop
// switch still apply to an open route.
net::Handler Server::open(Methods methods) { return wrap(std::move(methods), true); }

net::Handler Server::wrap(Methods methods, bool open_route) {
  // The table is shared and constant, so copies of the handler refer to one table and no request
  // can change it. The handler also keeps this, so the server must outlive the mux's use of it.
  auto table = std::make_shared<const Methods>(std::move(methods));
  return [this, table, open_route](net::ResponseWriter& w, net::Request& r) {
    serveGuarded(*table, open_route, w, r);
  };
}

// The order of the steps matters: the origin is judged before any header is set, a preflight is
// answered before the token is asked for, and the stop verdict is given only to requests that
// passed the token check.
void Server::serveGuarded(const Methods& methods, bool open_route, net::ResponseWriter& w, net::Request& r) {
  const std::string* origin_field = r.Header().Find("Origin");
  std::string_view origin = origin_field != nullptr ? std::string_view(*origin_field) : std::string_view();
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  if (!originAllowed(origin)) {
    writeErr(w, 403, "origin_forbidden", "browser origin is not allowed");
    return;
  }

  net::Header& h = w.Header();
  // Browsers do not accept "*" together with credentials, so once a list exists the origin itself
  // is sent back. Vary tells caches that the answer depends on it, and Add keeps Vary values that
  // are already there.
  if (!origin.empty() && allowedOrigins_) {
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Add("Vary", "Origin");
  } else {
    h.Set("Access-Control-Allow-Origin", "*");
  }
  h.Set("Access-Control-Allow-Headers", kAllowHeaders);
  h.Set("Access-Control-Allow-Methods", kAllowMethods);

  // Browsers send a preflight without the Authorization header, so asking for the token first
  // would block their real request. The method table is not consulted either: OPTIONS gets 204 on
  // each wrapped route.
  if (r.Method() == "OPTIONS") {
    h.Set("Access-Control-Allow-Private-Network", "true");
    w.WriteHeader(204);
    return;
  }

  if (!open_route && !authorized(r)) {
    writeErr(w, 401, "unauthorized", "missing or invalid token");
    return;
  }

  // Requests refused for origin or token are not counted, but those refused below with 423 or 405
  // are. The tally goes by route pattern, not by the path asked for.
  if (usage_) usage_->Hit(r.Pattern());

  if (halt_) {
    StopVerdict v = halt_->stopVerdict(r);
    if (v.refuse) {
      runnerkit::Json body = runnerkit::Json::object();
      body["error"] = "stopped";
      body["message"] = v.message;
      body["reason"] = v.reason;
      (void)runnerkit::WriteJSONValue(w, 423, body);
      return;
    }
    // The mark is put into the request's context before the handler runs, which is where
    // isHandShellRequest finds it.
    if (v.hand_shell) r.SetContext(WithValue(r.Context(), std::string(kHandShellKey), HandShellMark{}));
  }

  // The method has to match exactly: a route that lists only GET answers HEAD with 405.
  auto it = methods.find(r.Method());
  if (it == methods.end()) {
    writeErr(w, 405, "method_not_allowed", r.Method() + " is not supported on this route");
    return;
  }
  it->second(w, r);
}

// ---- registration ----

Result<> Server::Register(net::Mux& mux) {
  // The mux is kept by address, here and in the LAN door's router, so it must outlive the server's
  // use of it.
  mux_ = &mux;
  if (auto r = registerRunner(mux); !r) return r;
  // These names are the groups a program may attach its own routes to, and their order is the
  // order of registration. A new group needs its name here, or the loop below never reaches it.
  static constexpr std::string_view kGroups[] = {
      "registerCompanion", "registerRuns",      "registerDelegate", "registerJournal",
      "registerThoughts",  "registerKnowledge", "registerWorlds",   "registerCursor",  "registerRooms",
      "registerLocalAI",   "registerModels",    "registerBlockLoop", "registerWorkspaces", "registerHub",
      "registerTerms",     "registerMap",       "registerFlows",    "registerStop",    "registerPocket",
      "registerPprof",
  };
  // Checked before any group is registered: routes under a misspelled group would otherwise match
  // nothing in the loop and be missing without a word.
  for (const auto& served : served_) {
    if (served.group == "registerMachine") continue;  // the machine group serves its own after the delegate group
    if (std::find(std::begin(kGroups), std::end(kGroups), served.group) == std::end(kGroups)) {
      return Fail(Errorf("serve {}: no route group {}", served.pattern, served.group));
    }
  }
  // The server's own routes of a group, in this order, after the ones the
  // program added to it; a group may go on below with routes of its parts.
  using Own = Result<> (Server::*)(net::Mux&);
  // A name may stand here more than once, and its entries then run from top to bottom:
  // registerDelegate is followed by registerMachine.
  static constexpr std::pair<std::string_view, Own> kOwn[] = {
      {"registerStop", &Server::registerStop},           {"registerJournal", &Server::registerJournal},
      {"registerHub", &Server::registerHub},             {"registerDelegate", &Server::registerDelegate},
      {"registerDelegate", &Server::registerMachine},    {"registerThoughts", &Server::registerThoughts},
      {"registerRooms", &Server::registerRooms},         {"registerPocket", &Server::registerPocket},
      {"registerBlockLoop", &Server::registerBlockLoop}, {"registerMap", &Server::registerBlockShelf},
      {"registerCompanion", &Server::registerCompanionMemory},
  };
  // For registerCompanion, for instance, the program's routes come first, then the memory routes
  // from the table, then the backlog routes. The first failure ends the registration, and routes
  // already on the mux stay there.
  for (std::string_view group : kGroups) {
    if (auto r = registerServed(mux, group); !r) return r;
    for (const auto& [name, own] : kOwn) {
      if (name != group) continue;
      if (auto r = (this->*own)(mux); !r) return r;
    }
    if (group == "registerCompanion") {
      auto guard_of = [this](Methods m) { return guard(std::move(m)); };
      if (auto r = backlog::RegisterRoutes(mux, guard_of, backlog_); !r) return r;
    }
    if (group == "registerCursor") {
      // Kept on the server so that registering again uses the same opener.
      if (!cursorOpener_) cursorOpener_ = std::make_shared<cursor::Opener>();
      cursor::Host host{.guard = [this](Methods m) { return guard(std::move(m)); },
                        .wsDir = [this](net::ResponseWriter& w, net::Request& r) { return wsDir(w, r); },
                        .bins = bins_,
                        .opener = cursorOpener_};
      if (auto r = cursor::Register(mux, host); !r) return r;
    }
    if (group == "registerWorkspaces") {
      // The routes get the address of the server's job counter, so what they add to it shows up in
      // workBesideShells().
      wsroutes::Host host{.guard = [this](Methods m) { return guard(std::move(m)); },
                          .wsDir = [this](net::ResponseWriter& w, net::Request& r) { return wsDir(w, r); },
                          .manager = m_,
                          .busy = &jobs_,
                          .groupOf = [g = groups()](std::string_view id) { return g->Of(id); },
                          .liveTerminals = liveTerminals_,
                          .kick = [this] { kickRecall(); }};
      if (auto r = wsroutes::Register(mux, host); !r) return r;
      // Without a dispatcher runs is an empty function, so no call can reach through the null
      // pointer.
      kitroutes::Host kit{.guard = [this](Methods m) { return guard(std::move(m)); },
                          .wsDir = [this](net::ResponseWriter& w, net::Request& r) { return wsDir(w, r); },
                          .kick = [this] { kickRecall(); },
                          .home = nullptr,
                          // Read at each request: the program hands the
                          // terminal registry over after the routes exist.
                          .threadNow = [this](std::string_view sid, std::string_view scope) {
                            // Until a terminal registry is handed over, the answer is a pair of
                            // empty strings.
                            if (!delegateTerms_.ThreadNow) return std::pair<std::string, std::string>{};
                            return delegateTerms_.ThreadNow(sid, scope);
                          },
                          .runs = disp_ == nullptr ? std::function<std::vector<workspace::Run>()>(nullptr)
                                                   : [this] { return disp_->reg().list(); },
                          .sessionRoots = nullptr};
      if (auto r = kitroutes::Register(mux, kit); !r) return r;
      if (auto r = wsgroups::RegisterBrowseRoute(mux, [this](Methods m) { return guard(std::move(m)); }); !r) return r;
      if (auto r = registerLocalWorkspaces(
              mux, [this](Methods m) { return guard(std::move(m)); }, m_, [this] { kickRecall(); });
          !r)
        return r;
      // This group comes before registerMap in the list, so the shared map routes object is
      // normally created here.
      if (auto r = mapRoutes().RegisterImport(mux); !r) return r;
    }
    if (group == "registerMap") {
      if (auto r = mapRoutes().RegisterMap(mux); !r) return r;
    }
    if (group == "registerKnowledge") {
      askroutes::Host host{.guard = [this](Methods m) { return guard(std::move(m)); },
                           .loop = rag_,
                           .memory = memory_,
                           .media = media_,
                           .mediaDir = mediaDir_,
                           .root = m_.Root,
                           .busy = &jobs_};
      if (auto r = askroutes::Register(mux, host); !r) return r;
    }
    if (group == "registerWorlds") {
      auto guard_of = [this](Methods m) { return guard(std::move(m)); };
      if (auto r = worlds::RegisterRoutes(mux, guard_of, worlds_); !r) return r;
    }
    if (group == "registerFlows") {
      auto guard_of = [this](Methods m) { return guard(std::move(m)); };
      if (auto r = registerFlows(mux); !r) return r;
      if (auto r = runroutes::Register(mux, guard_of, disp_); !r) return r;
    }
    if (group == "registerRuns") {
      runsroutes::Host host{.guard = [this](Methods m) { return guard(std::move(m)); },
                            .engine = runs_,
                            .confirm = runsConfirm_};
      if (auto r = runsroutes::Register(mux, host); !r) return r;
    }
  }
  // The LAN phone door follows its policy here once the stay-awake keeper
  // exists; without one the door stays shut.
  openLanDoor(mux);
  return Ok();
}

// Turns tables of member function pointers into guarded handlers bound to this server. The group
// name is used only to label an error.
Result<> Server::memberRoutes(net::Mux& mux, std::string_view group, const std::vector<MemberRoute>& routes) {
  std::vector<std::pair<std::string_view, Methods>> bound;
  for (const auto& route : routes) {
    Methods methods;
    for (const auto& [method, h] : route.methods) {
      methods[std::string(method)] = [this, h](net::ResponseWriter& w, net::Request& r) { (this->*h)(w, r); };
    }
    bound.emplace_back(route.pattern, std::move(methods));
  }
  if (auto r = guardedRoutes(mux, std::move(bound)); !r) return Fail(Wrapf(r.error(), "{}", group));
  return Ok();
}

Result<> Server::guardedRoutes(net::Mux& mux, std::vector<std::pair<std::string_view, Methods>> routes) {
  for (auto& [pattern, methods] : routes) {
    // Each method table is moved into its handler, so the list is used up by the call. Routes
    // added before a failure stay on the mux.
    if (auto r = mux.Handle(pattern, guard(std::move(methods))); !r) return r;
  }
  return Ok();
}

Result<> Server::registerServed(net::Mux& mux, std::string_view group) {
  for (const auto& served : served_) {
    if (served.group != group) continue;
    // The methods are copied here, not moved, so served_ stays complete for another registration.
    // The wrapped error names the group whose pattern the mux refused.
    if (auto r = mux.Handle(served.pattern, guard(served.methods)); !r) return Fail(Wrapf(r.error(), "{}", group));
  }
  return Ok();
}

Result<> Server::registerRunner(net::Mux& mux) {
  auto healthz = [this](net::ResponseWriter& w, net::Request& r) { handleHealthz(w, r); };
  auto phone = [this](net::ResponseWriter& w, net::Request& r) { handlePhone(w, r); };
  // The health and phone routes are the open ones here: they answer without a token. The upgrade
  // doors that follow are guarded.
  if (auto r = mux.Handle("/healthz", open({{"GET", healthz}})); !r) return r;
  if (auto r = mux.Handle("/phone", open({{"GET", phone}})); !r) return r;
  if (auto r = mux.Handle("/phone/", open({{"GET", phone}})); !r) return r;
  return registerUpgradeDoors(mux);
}

Result<> Server::registerUpgradeDoors(net::Mux& mux) {
  // One door for the server's life: handlers already on a router point at it.
  if (!doors_) {
    // The options are copied when the door is made, so they must be set before the first
    // registration, while the shell count is taken anew at each call.
    doors_ = std::make_unique<selfupdate::Door>(selfupdate::Door::Options{
        .self_update = selfUpdate_,
        .upgrade = upgrade_,
        .live_count = [this] { return LiveCount(); }});
  }
  if (auto r = mux.Handle("/runner/upgrade", guard({{"POST", doors_->UpgradeHandler()}})); !r) return r;
  return mux.Handle("/runner/self-update", guard({{"POST", doors_->SelfUpdateHandler()}}));
}

// ---- the runner's own handlers ----

std::pair<agentprobe::ProbeMap, int64_t> Server::agentsView(const net::Request& r) {
  // Only the exact value "1" asks for a fresh view; "true" counts as no.
  return agentprobe::agentsView(*agents_, bins_, r.Context(), r.Query("fresh") == "1");
}

// The reference points into this thread's cache and holds until the next call on the same thread.
// A caller that needs the id for longer must copy it.
const std::string& Server::nodeID() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Milliseconds from a clock that setting the time does not move, so the cache's age cannot jump.
  // The added 1 keeps the value above 0, which stands for "never read": 12 s and 345,678,901 ns
  // give 12000 + 345 + 1 = 12346.
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000 + 1;
  // Each thread keeps the id it last saw until the shared read it came from
  // is a second old, so probes on many threads do not queue on the lock;
  // the id is still read at most once a second in all.
  struct Seen {
    uint64_t serial = 0;
    int64_t read_at = 0;
    std::string id;
  };
  thread_local Seen seen;
  // The serial keeps one server from returning the id that this thread last saw on another.
  if (seen.serial == serial_ && now - seen.read_at < 1000) return seen.id;
  std::lock_guard lock(nodeMu_);
  // Checked again under the lock, since another thread may have read the id while this one waited.
  // If that reading is later than now, the difference is negative and the stored id is used.
  if (nodeReadAt_ == 0 || now - nodeReadAt_ >= 1000) {
    nodeId_ = nodeIdSource_ ? nodeIdSource_() : relay::SelfDeviceID();
    nodeReadAt_ = now;
  }
  seen.serial = serial_;
  // Takes the time of the shared read, not of this copy, so the two grow old together: an id read
  // at 5000 and copied at 5900 is checked again from 6000 on, not from 6900.
  seen.read_at = nodeReadAt_;
  seen.id = nodeId_;
  return seen.id;
}

namespace {

// The /healthz members after "agents", as a map reply writes them: keys in
// ascending order, compact. `agents` is the agents member's JSON text.
struct HealthzMembers {
  // Stays at -1 in the reply when the cache has no sweep time yet.
  int64_t agentsAgeMs = -1;
  int64_t busy = 0;
  int heldShells = 0;
  int liveShells = 0;
  // A view, not a copy: the id it points to must stay unchanged until the reply is written.
  std::string_view node;         // "" when not a node
  const std::string* machine = nullptr;  // null without a dispatcher
};

// Account runs are offered only where the dispatcher knows this machine's
// id; otherwise the reply says version 0 and offers nothing.
runnerkit::Json runAccounts(const std::string& machine) {
  runnerkit::Json::Object accounts;
  accounts.emplace_back("version", machine.empty() ? 0 : 1);
  accounts.emplace_back("machineId", machine);
  accounts.emplace_back("providers",
                        machine.empty() ? runnerkit::Json::array() : runnerkit::Json::array({"claude", "codex"}));
  return runnerkit::Json(std::move(accounts));
}

// The members are added in key order by hand, and handleHealthz writes the same members as text on
// its usual path. A member added, renamed or moved here must be changed there too, or the two
// replies drift apart.
runnerkit::Json::Object healthzObject(runnerkit::Json agents, const HealthzMembers& h, bool with_agents) {
  runnerkit::Json::Object m;
  m.reserve(15);
  if (with_agents) m.emplace_back("agents", std::move(agents));
  m.emplace_back("agentsAgeMs", h.agentsAgeMs);
  m.emplace_back("build", buildString());
  m.emplace_back("busy", h.busy);
  m.emplace_back("checkpoint", runnerkit::Json{{"stoppedOnly", true}, {"version", 1}});
  m.emplace_back("companion", true);
  m.emplace_back("heldShells", h.heldShells);
  m.emplace_back("liveShells", h.liveShells);
  if (!h.node.empty()) m.emplace_back("node", runnerkit::Json{{"id", h.node}});
  m.emplace_back("ok", true);
  // The process never forks to serve, so its pid is read once.
  static const int64_t pid = static_cast<int64_t>(::getpid());
  m.emplace_back("pid", pid);
  if (h.machine != nullptr) m.emplace_back("runAccounts", runAccounts(*h.machine));
  m.emplace_back("workspaces", true);
  return m;
}

// The encoded text of one member's value, kept per thread and made again
// only when what it encodes changes (the node id, the machine id).
struct EncodedMember {
  // Compared together with the source, because two servers served by one thread would otherwise
  // share an entry. Zero means that nothing has been encoded yet.
  uint64_t serial = 0;
  std::string source;
  std::string text;
};

}  // namespace

void Server::handleHealthz(net::ResponseWriter& w, net::Request& r) {
  HealthzMembers h;
  // Declared out here because the members hold its address until the reply is written.
  std::string machine;
  h.liveShells = LiveCount();
  h.heldShells = HeldCount();
  // Uses the shell count read above instead of calling busyCount(), so that busy and liveShells
  // within one reply come from the same reading.
  h.busy = workBesideShells() + h.liveShells;
  if (disp_) {
    machine = disp_->accountMachineID();
    h.machine = &machine;
  }
  // A caller that asks for a fresh view gets the plain map reply, without the prepared texts used
  // further down.
  if (r.Query("fresh") == "1") {
    auto [map, fresh_age] = agentsView(r);
    h.agentsAgeMs = fresh_age;
    const std::string& id = nodeID();
    h.node = id;
    (void)runnerkit::WriteJSONValue(w, 200, runnerkit::Json(healthzObject(agentprobe::ToJSON(map), h, true)));
    return;
  }
  // Probes call this route many times a second, so the reply is written
  // straight as text, byte for byte what the map reply above would write:
  // the agents view is the cache's text, encoded once per sweep; the
  // members that change rarely are encoded when they change; the numbers
  // are written as they are.
  auto [agents_text, at] = agents_->agentsSnapshotText(bins_);
  if (!at.IsZero()) {
    // The wall clock without the local zone, which only a lock in the C
    // library can give: the age needs none.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const base::Time now = base::Time::FromUnix(ts.tv_sec, ts.tv_nsec);
    // The wall clock can be set back after a sweep. If the sweep was at 10.000 s and the clock now
    // shows 9.500 s, the age would be -500 ms, and it is reported as 0.
    h.agentsAgeMs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(at)).count(), 0);
  }
  const std::string& id = nodeID();
  h.node = id;

  // The build string and the pid stay the same while the process runs, so they are worked out on
  // the first request and shared by all threads.
  static const std::string kBuild = base::Marshal(runnerkit::Json(buildString()));
  static const int64_t pid = static_cast<int64_t>(::getpid());
  thread_local EncodedMember node;
  // Encoded again only when the server or the id differs from last time on this thread. An empty
  // id gives an empty text, which leaves the whole "node" member out further down.
  if (node.serial != serial_ || node.source != id) {
    node.serial = serial_;
    node.source = id;
    node.text = id.empty() ? std::string() : base::Marshal(runnerkit::Json{{"id", id}});
  }
  thread_local EncodedMember accounts;
  // Without a dispatcher the entry is left as it was; its text is not written in that case, so an
  // old value cannot get into the reply.
  if (h.machine != nullptr && (accounts.serial != serial_ || accounts.source != *h.machine)) {
    accounts.text = base::Marshal(runAccounts(*h.machine));
    accounts.serial = serial_;
    accounts.source = *h.machine;
  }

  // The buffer belongs to the thread and keeps its memory between requests, so it has to be
  // emptied first. Being thread-local, it can be used by the two helpers below without a capture.
  thread_local std::string body;
  body.clear();
  // Text goes in as views: their lengths are known where they are written.
  const auto add = [](std::string_view text) { body.append(text.data(), text.size()); };
  const auto number = [](int64_t v) {
    // The longest 64-bit number, -9223372036854775808, has 20 characters, so the conversion always
    // fits and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    body.append(buf, r.ptr);
  };
  add("{\"agents\":");
  // Without an agents text an empty object is written, which keeps the reply valid JSON with the
  // member present.
  add(agents_text != nullptr ? std::string_view(*agents_text) : std::string_view("{}"));
  add(",\"agentsAgeMs\":");
  number(h.agentsAgeMs);
  add(",\"build\":");
  add(kBuild);
  add(",\"busy\":");
  number(h.busy);
  add(",\"checkpoint\":{\"stoppedOnly\":true,\"version\":1},\"companion\":true,\"heldShells\":");
  number(h.heldShells);
  add(",\"liveShells\":");
  number(h.liveShells);
  if (!node.text.empty()) {
    add(",\"node\":");
    add(node.text);
  }
  add(",\"ok\":true,\"pid\":");
  number(pid);
  if (h.machine != nullptr) {
    add(",\"runAccounts\":");
    add(accounts.text);
  }
  add(",\"workspaces\":true}\n");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
  // clear() keeps the memory, so one very large reply would stay with the thread for good. Above
  // 64 KiB, that is 65,536 bytes, the buffer is swapped for an empty one and its memory is freed.
  if (body.capacity() > (64 << 10)) std::string().swap(body);
}

base::Json Server::VoiceStatus() const {
  const piper::Piper p = piper::Find();
  const std::vector<piper::Voice> voices = piper::Voices(p);
  runnerkit::Json list = runnerkit::Json::array();
  for (const piper::Voice& v : voices) list.push_back(piper::ToJSON(v));
  runnerkit::Json::Object m;
  // Ready takes both the program and at least one voice; installed takes the program alone. A
  // machine with the program but no voices reports installed true and ready false.
  m.emplace_back("ready", !p.Bin.empty() && !voices.empty());
  m.emplace_back("installed", !p.Bin.empty());
  m.emplace_back("bin", p.Bin);
  m.emplace_back("voiceDir", p.VoiceDir);
  m.emplace_back("voices", std::move(list));
  return runnerkit::Json(std::move(m));
}

// Returns the audio as a string, or an error that already carries the HTTP status, code and
// message for the caller to send.
std::expected<std::string, DoorError> Server::VoiceSay(const Context& ctx, std::string_view text,
                                                       std::string_view voice, std::string_view lang) const {
  const piper::Piper p = piper::Find();
  // The same condition as "ready" in VoiceStatus, so a machine that reports itself not ready gets
  // 503 here without an attempt to speak.
  if (p.Bin.empty() || piper::Voices(p).empty()) {
    return std::unexpected(DoorError{
        503, "voice_absent", "neural voice is not installed on this machine: run scripts/dev/piper-install.sh"});
  }
  auto wav = piper::Say(ctx, p, text, voice, lang);
  // A failure of the speech program itself is told apart from a missing installation by 502 in
  // place of 503.
  if (!wav) return std::unexpected(DoorError{502, "voice_failed", wav.error().Message()});
  return std::move(*wav);
}

void Server::handlePhone(net::ResponseWriter& w, net::Request&) {
  const std::string_view page = embedded::phone_html;
  // The page is built into the program, so an empty text means there is nothing to serve; the
  // answer is a 500 and not a blank page.
  if (page.empty()) {
    writeErr(w, 500, "phone_missing", "open phone.html: file does not exist");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Keeps the browser from storing the page, so a phone loads the one that the running program
  // carries.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(page);
}

// ---- path resolvers ----

std::optional<std::tuple<std::string, std::string>> Server::wsDir(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  auto folder = workspace::routePhysicalDir(w, m_, id);
  // The resolver was handed the writer for its refusal, so nothing is written here; a caller that
  // gets no value should just return.
  if (!folder) return std::nullopt;
  return std::tuple{std::move(*folder), id};
}

std::optional<std::tuple<std::string, std::string>> Server::wildcardPath(net::ResponseWriter& w, net::Request& r,
                                                                         std::string_view folder) {
  const std::string rel = r.PathValue("path");
  // The path from the URL is checked against the folder before anyone uses it, and a refusal is
  // answered with 400 here, so the caller must not write another reply.
  auto path = workspace::checkedPath(folder, rel);
  if (!path) {
    writeErr(w, 400, "bad_request", path.error().Message());
    return std::nullopt;
  }
  // The first value is the checked path, meant for file access; the second is the text exactly as
  // the request gave it and must not be opened in its place.
  return std::tuple{*path, rel};
}

}  // namespace qvl::server
