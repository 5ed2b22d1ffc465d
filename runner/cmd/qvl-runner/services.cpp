// The one list of the local runner's build steps, in their fixed order.
// Every service that is built is handed to the `Server` through its own
// option right here; a service whose library is not part of this build is
// off, the way the server treats an absent service, and its step stays in
// its place so that the library plugs in here when it lands.
#include "features/memory/brainhost/brainhost.hpp"
#include "runner/cmd/qvl-runner/services.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/version.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/core/selfupdate/selfupdate.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/server/usage/usage.hpp"
#include "runner/internal/capacity/accounts/runaccount.hpp"
#include "runner/internal/capacity/roomclient/roomclient.hpp"
#include "runner/internal/capacity/accounts/snapshots.hpp"
#include "runner/internal/capacity/broker/planner.hpp"
#include "runner/internal/capacity/broker/reserve.hpp"
#include "runner/internal/service/docker/client.hpp"
#include "runner/internal/service/docker/socket.hpp"
#include "runner/internal/service/relay/relay.hpp"
#include "runner/internal/machine/manage/manage.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/models/localai/room.hpp"
#include "runner/internal/memory/embed/embed.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/service/stats/machine.hpp"
#include "runner/internal/service/wake/keeper.hpp"
#include "runner/internal/models/localtasks/service.hpp"
#include "runner/internal/models/localmodels/localmodels.hpp"
#include "runner/internal/runs/runsteps/ci.hpp"
#include "runner/internal/runs/runsteps/models.hpp"
#include "runner/internal/runs/runsteps/printer.hpp"
#include "runner/internal/pulse/pulse.hpp"
#include "runner/internal/capacity/pulseroute/pulseroute.hpp"
#include "runner/internal/remote/remote/remote.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/clones/clones.hpp"
#include "runner/internal/night/nightshift/clock.hpp"
#include "runner/internal/workspaces/backlog/backlog.hpp"
#include "runner/internal/workspaces/worlds/worlds.hpp"
#include "core/lane/lane.hpp"
#include "runner/internal/flows/execlanes/queue.hpp"
#include "runner/internal/flows/lanecfg/lanecfg.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/flows/effects/effects.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "runner/internal/memory/worklog/worklog.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/server/searchwire/searchwire.hpp"
#include "runner/internal/memory/askroutes/askroutes.hpp"
#include "runner/internal/memory/knowledge/firecrawl/firecrawl.hpp"
#include "runner/internal/memory/knowledge/knowledge.hpp"
#include "runner/internal/memory/media/media.hpp"
#include "runner/internal/memory/memledger/memledger.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "platform/redis/redis.hpp"
#include "runner/internal/runs/runs/engine.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"
#include "runner/internal/runs/runs/gate.hpp"
#include "runner/internal/delegate/conductor.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/runs/runs/steps.hpp"
#include "runner/internal/usage/transcripts/transcripts.hpp"
#include "runner/internal/workspaces/claudemode/claudemode.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::runner {

namespace {

// The range of a count setting the runner keeps in an int: one outside it
// is refused at start rather than wrapped into another count (inside it,
// what each setting makes of zero and below is its own rule).
constexpr int64_t kMinInt = std::numeric_limits<int>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int>::max();

// The keeper as the stay-awake routes see it.
class AwakeDoor : public server::AwakeKeeper {
 public:
  explicit AwakeDoor(std::shared_ptr<wake::Keeper> keeper) : keeper_(std::move(keeper)) {}
  server::AwakeStatus Status() override { return fromKeeper(keeper_->Status()); }
  Result<server::AwakeStatus> Set(const server::AwakePolicy& p) override {
    return fromKeeper(keeper_->Set({.Enabled = p.enabled,
                                    .OnBatteryToo = p.onBatteryToo,
                                    .LidGuard = p.lidGuard,
                                    .LanServe = p.lanServe}));
  }

 private:
  static server::AwakeStatus fromKeeper(const wake::Status& s) {
    return {.policy = {.enabled = s.Policy.Enabled,
                       .onBatteryToo = s.Policy.OnBatteryToo,
                       .lidGuard = s.Policy.LidGuard,
                       .lanServe = s.Policy.LanServe},
            .holding = s.Holding,
            .onAC = s.OnAC,
            .supported = s.Supported,
            .lidGuardInstalled = s.LidGuardInstalled,
            .lidGuardArmed = s.LidGuardArmed,
            .lidGuardCommand = s.LidGuardCommand,
            .busy = s.Busy,
            .lowBattery = s.LowBattery,
            .lidNote = s.LidNote};
  }
  std::shared_ptr<wake::Keeper> keeper_;
};

// The control plane's model facade as the loop's authoring model; receipts
// name the model the facade was asked for.
class FacadeAuthor : public blockloop::Expensive {
 public:
  explicit FacadeAuthor(llm::Client client) : client_(std::move(client)) {}
  Result<std::string> Complete(const Context& ctx, std::string_view system, std::string_view user,
                               int max_tokens) override {
    return client_.Complete(ctx, system, user, max_tokens);
  }
  std::string Model() const override { return client_.Model(); }

 private:
  llm::Client client_;
};

// Service switches are on unless the value is exactly "off".
bool switchOn(std::string_view key) { return proc::Getenv(key) != "off"; }

std::string noHome() { return "$HOME is not defined"; }

// The local model service over the model store and the engines folder,
// with its health tick every 10 s; when the root context ends the tick
// task stops every engine. A llama port that is not a port stops start-up.
void localModels(ServiceBuild& b) {
  localmodels::Config cfg;
  cfg.Dir = base::TrimSpace(proc::Getenv("QVL_MODELS_DIR"));
  if (cfg.Dir.empty()) cfg.Dir = homedir::Dir(b.home, "models");
  cfg.EnginesDir = base::TrimSpace(proc::Getenv("QVL_ENGINES_DIR"));
  if (cfg.EnginesDir.empty()) cfg.EnginesDir = base::Join(homedir::Root(b.home), "engines");
  if (auto exe = handover::RunnerExe("")) cfg.ExeDir = base::Dir(*exe);
  cfg.LlamaPort = static_cast<int>(b.svc.EnvInt("QVL_LLAMA_PORT", localmodels::kDefaultLlamaPort, 1, 65535));
  cfg.GPU = proc::Getenv("QVL_LLAMA_GPU") == "1";
  // The hub's address is a setting: a mirror, or a test's loopback hub.
  cfg.Hub = base::TrimSpace(proc::Getenv("QVL_MODELS_HUB"));
  chassis::Service* svc = &b.svc;
  cfg.Log = [svc](std::string_view line) { svc->LogLine(line); };
  auto models = std::make_shared<localmodels::Service>(std::move(cfg));
  goUntilCleanup(b.root, b.cleanups, "models/tick", [models](const Context& ctx) -> Result<> {
    while (!ctx.WaitFor(std::chrono::seconds(10))) models->Tick(ctx);
    (void)models->Stop("");
    return Ok();
  });
  b.svc.Logf("local models: on ({}, engines in {}, llama port {})", models->Settings().Dir,
             models->Settings().EnginesDir, models->Settings().LlamaPort);
  b.models = std::move(models);
}

// The search index's embedder: Ollama always, with the room check that
// unloads a model the machine has no room for; the qvl-embed sidecar when
// its program is found, given the first installed embedding model that is
// not of the flat layout; an OpenAI-style endpoint when RECALL_EMBED_URL is
// set, which index texts reach only while code of the strictest zone in use
// may leave the machine.
std::shared_ptr<recall::Embedder> recallEmbedder(ServiceBuild& b) {
  embed::AssembleConfig cfg;
  cfg.getenv = [](std::string_view k) { return proc::Getenv(k); };
  chassis::Service* svc = &b.svc;
  cfg.room = [check = localai::NewRoomCheck(
                  b.home, [](const Context& c) { return stats::MachineInfo(c); },
                  [svc](std::string_view model, const Error& e) {
                    svc->Logf("recall: unload {}: {}", model, e.Message());
                  })](const Context& c, std::string_view base, std::string_view model) -> Result<> {
    const localai::RoomVerdict v = check(c, base, model);
    if (v.ok) return Ok();
    return Fail(Error(v.reason));
  };
  cfg.may_leave = [](std::string_view) {
    return egress::Judge(egress::kCode, zones::Strictest(), zones::Mode()) == egress::kAllow;
  };
  std::string exe_dir;
  if (auto exe = handover::RunnerExe("")) exe_dir = base::Dir(*exe);
  std::vector<std::string> engines;
  if (!b.home.empty()) engines.push_back(base::Join(homedir::Root(b.home), "engines"));
  cfg.sidecar_bin = embed::FindSidecar(cfg.getenv, exe_dir, engines);
  if (!cfg.sidecar_bin.empty()) {
    std::string dir = base::TrimSpace(proc::Getenv("QVL_MODELS_DIR"));
    if (dir.empty() && !b.home.empty()) dir = homedir::Dir(b.home, "models");
    if (!dir.empty()) {
      for (const auto& m : modelstore::Store(dir).List()) {
        if (m.Kind == "embed" && !m.Legacy) {
          cfg.sidecar_model = m.Path;
          break;
        }
      }
    }
  }
  return embed::Assemble(cfg);
}

// The durable runs engine over the runs folder of the product home, with
// all six step kinds (sleep, poll, shell, ci, printer, generate); its questions and end notices go
// through the control plane when the machine has its token.
void longRuns(ServiceBuild& b, const std::shared_ptr<journal::Mirrored>& journal_store) {
  runs::Config cfg;
  cfg.Dir = base::Join(homedir::ProductHome(b.home), "runs");
  cfg.Handlers["sleep"] = std::make_shared<runs::Sleep>();
  cfg.Handlers["poll"] = std::make_shared<runs::Poll>();
  cfg.Handlers["shell"] = std::make_shared<runs::Shell>();
  // The GitHub REST base of CI steps that name none: the forge code's
  // setting, so that one variable points every GitHub call elsewhere.
  cfg.Handlers["ci"] = std::make_shared<runsteps::CI>(nullptr, proc::Getenv("QUORVEL_GITHUB_API_URL"));
  // Printers show certificates of their own: the first one of each printer
  // is pinned in the product home.
  cfg.Handlers["printer"] = std::make_shared<runsteps::Printer>(
      nullptr, base::Join(homedir::ProductHome(b.home), "printer-pins.json"));
  // Generate steps ask the control plane's model facade (with the service
  // token) or the machine's local model server; the route function only
  // looks up which is there.
  cfg.Handlers["generate"] = std::make_shared<runsteps::Generate>(
      nullptr, runsteps::runsRoutes({.local = b.localAI, .facade = b.facade}), std::chrono::seconds(600));
  cfg.History = runs::OpenHistory(base::Join(cfg.Dir, "history.jsonl"));
  cfg.Journal = journal_store;
  std::string node = base::TrimSpace(proc::Getenv("QUORVEL_NODE_NAME"));
  if (node.empty()) node = base::HostName();
  if (auto gate = runs::NewCloudGate(qvlauth::ControlURL(), proc::Getenv("QUORVEL_M2M_TOKEN"), node)) {
    cfg.Gate = gate;
    cfg.Notify = [gate](const Context& ctx, const runs::Run& run) { return gate->Notify(ctx, run); };
  }
  auto engine = runs::Engine::New(cfg);
  if (!engine) {
    b.svc.Logf("long runs disabled: {}", engine.error().Message());
    return;
  }
  auto eng = *engine;
  goUntilCleanup(b.root, b.cleanups, "long runs", [eng](const Context& ctx) -> Result<> {
    eng->Start(ctx);
    return Ok();
  });
  b.options.push_back(server::WithRuns(eng));
  b.svc.Logf("long runs: on ({}, {} on disk)", eng->Dir(), eng->List().size());
  for (const auto& broken : eng->Broken()) b.svc.Logf("long runs: unreadable {}", broken);
}

// Where the pulse's model runs when this machine has no room for it:
// another of the person's machines, found through the control plane and
// asked through its node proxy with the service token. Nothing leaves the
// machine unless the zone of the workspaces root lets code facts leave.
std::pair<pulse::ModelPick, std::string> pulseElsewhere(const Context& ctx, const pulse::ModelPick& pick,
                                                        const std::string& workspaces) {
  auto token = remote::Token();
  if (!token || token->empty()) return {pulse::ModelPick{}, std::string(pulseroute::kNoToken)};
  const zones::State z = zones::Load();
  pulseroute::Finder finder{.PlaneBase = remote::ControlBase(),
                            .ServiceToken = *token,
                            .SelfID = relay::SelfDeviceID(),
                            .FolderZone = zones::For(workspaces),
                            .ZonesMode = z.usable ? z.mode : std::string(zones::kStrict),
                            .HTTPDoer = nullptr,
                            .Lister = nullptr};
  const pulseroute::Found found = finder.Find(ctx, pick.Model);
  if (!found.Reason.empty()) return {pulse::ModelPick{}, found.Reason};
  std::string base = finder.PlaneBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {pulse::ModelPick{.Base = base + "/api/nodes/" + net::PathEscape(found.DeviceID) + "/proxy/local-llm",
                           .Model = found.Model,
                           .Reason = "",
                           .Token = *token,
                           .Where = found.DeviceName},
          ""};
}

// The assistant's pulse over the workspaces root, the work log and the
// local model runtime; its task starts with the root context and ends at
// clean-up. Before each look the model's room in memory is checked (and
// the model unloaded when memory is tight); a look without room here asks
// another of the person's machines, or is skipped saying why.
void assistantPulse(ServiceBuild& b, const std::string& journal_path) {
  pulse::Config cfg;
  cfg.Interval = b.svc.EnvDuration("QUORVEL_PULSE_INTERVAL", std::chrono::minutes(15));
  cfg.DailyCeiling = b.svc.EnvInt("QUORVEL_PULSE_DAILY", 24);
  const nightshift::WindowSettings window = nightshift::WindowFromSettings();
  cfg.Quiet = {.Start = window.start, .End = window.end};
  cfg.TZ = window.zone == "Local" ? "" : window.zone;
  cfg.StatePath = base::Join(homedir::ProductHome(b.home), "pulse.json");
  cfg.Roots = {b.workspaces};
  cfg.Worklog.JournalPath = journal_path;
  cfg.Worklog.DecidePath = base::Join(homedir::ProductHome(b.home), "decide.jsonl");
  if (auto roots = journal::DefaultSessionRoots()) cfg.Worklog.Sessions = *roots;
  cfg.Pick = pulse::LocalModelPick(b.localAI);
  chassis::Service* svc = &b.svc;
  cfg.Logf = [svc](std::string_view line) { svc->LogLine(line); };
  cfg.Room = [check = localai::NewRoomCheck(
                  b.home, [](const Context& c) { return stats::MachineInfo(c); },
                  [svc](std::string_view model, const Error& e) {
                    svc->Logf("pulse: unload {}: {}", model, e.Message());
                  })](const Context& c, const pulse::ModelPick& pick) {
    const localai::RoomVerdict v = check(c, pick.Base, pick.Model);
    return std::pair<bool, std::string>{v.ok, v.reason};
  };
  cfg.Elsewhere = [workspaces = b.workspaces](const Context& c, const pulse::ModelPick& pick) {
    return pulseElsewhere(c, pick, workspaces);
  };

  // The clones registry: each clone's pulse is a copy of this one's
  // settings, narrowed to the clone's repository and kinds, with its own
  // state file and ceiling. It is built only with the pulse.
  const std::string product = homedir::ProductHome(b.home);
  auto [ctx, stop] = WithCancel(b.root);
  const pulse::Config base_cfg = cfg;
  clones::Factory factory = [base_cfg, product, svc](const clones::Clone& c) {
    pulse::Config cc = base_cfg;
    cc.StatePath = base::Join(product, "pulse-" + c.ID + ".json");
    cc.FocusRepo = c.Repo;
    cc.Kinds = c.Kinds;
    cc.DailyCeiling = svc->EnvInt("QUORVEL_PULSE_CLONE_DAILY", 8);
    const std::string prefix = "clone " + c.Name + ": ";
    cc.Logf = [svc, prefix](std::string_view line) { svc->LogLine(prefix + std::string(line)); };
    return std::make_shared<pulse::Service>(std::move(cc));
  };
  auto registry = std::make_shared<clones::Registry>(ctx, base::Join(product, "clones.json"), std::move(factory),
                                                     cfg.Logf, nullptr);
  cfg.CloneExists = [registry](std::string_view repo) { return registry->HasRepo(repo); };
  cfg.OnCloneAccepted = [registry](std::string_view repo) -> Result<std::string> {
    auto c = registry->Create("", "qor", repo, {}, "pulse");
    if (!c) return Fail(c.error());
    return c->Name;
  };
  auto service = std::make_shared<pulse::Service>(std::move(cfg));
  b.options.push_back(server::WithPulse(service));
  b.options.push_back(server::WithClones(registry));
  const pulse::Config& c = service->config();
  b.svc.Logf("pulse: on (every {}, ceiling {} calls a day, quiet {} to {})", base::FormatDuration(c.Interval),
             c.DailyCeiling, c.Quiet.Start, c.Quiet.End);
  auto tasks = std::make_shared<safego::Group>();
  tasks->Go(ctx, "pulse", [service](const Context& c2) -> Result<> {
    service->Start(c2);
    return Ok();
  });
  // Holding the registry here keeps the clones' pulses running until
  // clean-up, which ends them and waits for their tasks.
  auto held = std::make_shared<std::shared_ptr<clones::Registry>>(registry);
  b.cleanups.push_back([stop, tasks, service, held] {
    stop();
    (void)tasks->Wait();
    held->reset();
  });
}

// The delegate conductor's questions to the person: the control plane's
// plain-text ask, with the secrets of the quoted turn masked (the words
// leave the machine).
class GateAsker : public delegate::Asker {
 public:
  explicit GateAsker(std::shared_ptr<runs::CloudGate> gate) : gate_(std::move(gate)) {}
  Result<std::string> Ask(const Context& ctx, std::string_view subject, std::string_view body) override {
    return gate_->AskText(ctx, secretmask::Mask(subject).text, secretmask::Mask(body).text);
  }
  Result<delegate::Answer> Check(const Context& ctx, std::string_view id) override {
    auto v = gate_->Check(ctx, id);
    if (!v) return Fail(v.error());
    return delegate::Answer{v->Answered, v->Approved, v->Answer};
  }

 private:
  std::shared_ptr<runs::CloudGate> gate_;
};

// Delegated answering over the folder "delegate" of the product home; its
// 10 s tick is a background task ended at clean-up.
void agentDispatch(ServiceBuild& b) {
  std::string node = base::TrimSpace(proc::Getenv("QUORVEL_NODE_NAME"));
  if (node.empty()) node = base::HostName();
  std::shared_ptr<delegate::Asker> asker;
  if (auto gate = runs::NewCloudGate(qvlauth::ControlURL(), proc::Getenv("QUORVEL_M2M_TOKEN"), node)) {
    asker = std::make_shared<GateAsker>(gate);
  }
  const std::string dir = base::Join(homedir::ProductHome(b.home), "delegate");
  auto opened = delegate::Conductor::Open(dir, asker);
  if (!opened) {
    b.svc.Logf("agent dispatch disabled: {}", opened.error().Message());
    return;
  }
  auto conductor = *opened;
  // How often it reads the followed sessions' last turns.
  conductor->SetTick(b.svc.EnvDuration("QUORVEL_DELEGATE_TICK", delegate::kTick));
  goUntilCleanup(b.root, b.cleanups, "delegate", [conductor](const Context& ctx) -> Result<> {
    conductor->Start(ctx);
    return Ok();
  });
  b.options.push_back(server::WithDelegate(conductor));
  b.svc.Logf("agent dispatch: on ({}, asks {})", dir, asker ? "true" : "false");
}

// ---- machine, models, journal and companion ----
void machineModelsJournalCompanion(ServiceBuild& b) {
  const bool home = !b.home.empty();
  // 1. Task worlds (home folder only): WithWorlds, rooted at the product home.
  if (home) b.options.push_back(server::WithWorlds(worlds::NewManager(homedir::ProductHome(b.home))));
  // 2. Docker client over SocketPath, with a 10 s limit on short calls: the
  //    Docker panel's engine. Without a socket there is none.
  if (std::string sock = docker::SocketPath(); !sock.empty()) {
    b.docker = std::make_shared<docker::Client>(std::move(sock), std::chrono::seconds(10));
  }
  // 3. Knowledge-base containers (Docker socket and ZERRIN_HOST_POSTGRES):
  //    WithBrains. The brains container manager fills it.
  if (!proc::Getenv("ZERRIN_HOST_POSTGRES").empty()) {
    if (!b.docker) {
      b.svc.Logf("brains: off, no container engine socket on this machine");
    } else {
      namespace brainhost = features::memory::brainhost;
      b.brains = std::make_shared<brainhost::Manager>(
          brainhost::ConfigFromEnv([](std::string_view name) { return proc::Getenv(std::string(name)); }),
          brainhost::EngineOf(b.docker));
    }
  }
  // 4. Local AI runtime and service (home folder only): WithLocalAI. The
  //    runtime is made here and its routes served by the program; it runs
  //    its container through the engine client of step 2, and starts it
  //    again when the person left it running.
  if (home) {
    b.localAI = localai::NewRuntime(localai::RunnerConfig(homedir::ProductHome(b.home)),
                                    localai::EnginePort(b.docker));
    b.localAI->Restore();
    // The task service keeps its records in "runs" beside runtime.json and
    // runs commands through the same engine client.
    b.localTasks = localtasks::NewService(
        localtasks::RuntimeSource(b.localAI), localtasks::EngineCommands(b.docker),
        {.RunsDir = base::Join(base::Dir(b.localAI->Config().StatePath), "runs"),
         .MaxSteps = static_cast<int>(b.svc.EnvInt("LOCAL_AI_MAX_STEPS", 16, kMinInt, kMaxInt)),
         .NewChat = nullptr,
         .Pool = nullptr,
         .Images = localtasks::DefaultImages()});
    b.cleanups.push_back([tasks = b.localTasks] { tasks->Close(); });
  }
  // 5. Local model service with its 10 s tick (home folder only): WithModels.
  if (home) localModels(b);
  // 6. Usage ledger (USAGE_LEDGER_PATH, else usage.jsonl): the Dispatcher's
  //    usage ledger. Without one, runs are not recorded there.
  {
    std::string path = proc::Getenv("USAGE_LEDGER_PATH");
    Result<std::unique_ptr<broker::FileLedger>> ledger = Fail(Error(""));
    if (path.empty()) {
      auto def = broker::DefaultLedgerPath();
      if (def) path = std::move(*def);
      ledger = def ? broker::OpenFileLedger(path) : Fail(def.error());
    } else {
      ledger = broker::OpenFileLedger(path);
    }
    if (!ledger) {
      b.svc.Logf("usage ledger disabled: {}", ledger.error().Message());
    } else {
      b.broker.ledger = std::move(*ledger);
    }
  }
  // 7. Memory ledger (MEMORY_LEDGER_PATH, else memory.jsonl): WithMemory.
  {
    std::string path = proc::Getenv("MEMORY_LEDGER_PATH");
    if (path.empty() && home) {
      if (auto def = memledger::DefaultMemoryPath()) path = std::move(*def);
    }
    if (!path.empty()) {
      if (auto store = memledger::OpenFileMemory(path); !store) {
        b.svc.Logf("local memory disabled: {}", store.error().Message());
      } else {
        b.options.push_back(server::WithMemory(*store));
      }
    }
  }
  // 8. Journal with its mirror: WithJournal, WithJournalPath; the mirror's
  //    Close is a clean-up. The work log joins it when its service exists.
  std::shared_ptr<journal::Mirrored> journal_store;
  if (auto path = journal::DefaultPath(); !path) {
    b.svc.Logf("journal disabled: {}", path.error().Message());
  } else if (auto store = journal::Open(*path); !store) {
    b.svc.Logf("journal disabled ({}): {}", *path, store.error().Message());
  } else {
    const std::string control = qvlauth::ControlURL();
    journal::MirrorOptions mopts;
    mopts.logger = [&svc = b.svc](std::string_view line) { svc.LogLine(line); };
    auto mirror = journal::NewMirror(control, proc::Getenv("QUORVEL_M2M_TOKEN"), proc::Getenv("QUORVEL_NODE_NAME"),
                                     std::move(mopts));
    if (mirror) {
      b.cleanups.push_back([mirror] { mirror->Close(); });
      // The address may carry a login; its password stays out of the log.
      b.svc.Logf("journal mirrors into shared memory at {}", secretmask::Mask(control).text);
    }
    journal_store = std::make_shared<journal::Mirrored>(std::move(*store), mirror);
    b.journal = journal_store;
    b.options.push_back(server::WithJournal(journal_store));
    b.options.push_back(server::WithJournalPath(*path));
    worklog::Sources sources;
    sources.JournalPath = *path;
    if (auto ledger = decide::LedgerPath()) sources.DecidePath = *ledger;
    if (auto roots = journal::DefaultSessionRoots()) sources.Sessions = *roots;
    b.options.push_back(server::WithWorklog(std::move(sources)));
  }
  // The decide ledger that clients of the runner append to (home folder
  // only): WithDecideLedger.
  if (home) {
    if (auto ledger = decide::LedgerPath()) b.options.push_back(server::WithDecideLedger(*ledger));
  }
  // 9. Pulse and clones (open journal, home folder, QUORVEL_PULSE not
  //    "off"): WithClones, WithPulse. Off while the journal is off; the
  //    life doors then answer that they are off.
  if (journal_store && home && switchOn("QUORVEL_PULSE")) {
    auto path = journal::DefaultPath();
    assistantPulse(b, path ? *path : "");
  }
  // 10. Facade client (QUORVEL_M2M_TOKEN, QUORVEL_CONTROL_URL,
  //     QUORVEL_LLM_MODEL): no option of its own; the steps that ask the
  //     facade share it.
  b.facade = llm::Client::New(qvlauth::ControlURL(), proc::Getenv("QUORVEL_M2M_TOKEN"),
                              proc::Getenv("QUORVEL_LLM_MODEL"), "", "", {}, nullptr);
  if (b.facade.Ready()) b.svc.Logf("llm: answering and planning through the facade, model {}", b.facade.Model());
  // 11. Long runs (home folder, QUORVEL_RUNS not "off"): WithRuns; its
  //     loop is a background task ended at clean-up.
  if (home && switchOn("QUORVEL_RUNS")) longRuns(b, journal_store);
  // 12. Agent dispatch (home folder, QUORVEL_DELEGATE not "off"): WithDelegate.
  if (home && switchOn("QUORVEL_DELEGATE")) agentDispatch(b);
  // 13. Room client (QUORVEL_M2M_TOKEN): WithRoom, WithRoomAuthor.
  if (auto room = roomclient::New(qvlauth::ControlURL(), proc::Getenv("QUORVEL_M2M_TOKEN"))) {
    std::string node = base::TrimSpace(proc::Getenv("QUORVEL_NODE_NAME"));
    if (node.empty()) node = base::HostName();
    b.options.push_back(server::WithRoom(std::move(room)));
    b.options.push_back(server::WithRoomAuthor("runner/" + node));
  }
}

// The unpushed-work guard over the Manager's workspaces, the policy file
// read anew at every use and the folders of recent agent sessions; its
// loop runs until the root context ends and then makes its last pass.
void buildWipguard(ServiceBuild& b) {
  auto guard = std::make_shared<wipguard::Guard>();
  // The first pass waits for the start-up's own work to settle.
  guard->First = b.svc.EnvDuration("QVL_WIPGUARD_FIRST", guard->First);
  const std::string home = b.home;
  const workspace::Manager manager = b.disp.manager();
  chassis::Service* svc = &b.svc;
  // A policy file that cannot be read is said once, not at every use.
  struct PolicyNote {
    std::mutex mu;
    std::string said;
  };
  auto note = std::make_shared<PolicyNote>();
  auto config = [home, svc, note]() -> wipguard::Config {
    if (home.empty()) return {};
    const std::string path = wipguard::DefaultConfigPath(home);
    std::string problem;
    wipguard::Config cfg = wipguard::LoadConfig(path, &problem);
    std::lock_guard lock(note->mu);
    if (!problem.empty() && problem != note->said) {
      svc->Logf("wipguard: {}: {}; the empty policy applies", path, problem);
    }
    note->said = problem;
    return cfg;
  };
  guard->Roots = [manager](const Context& ctx) {
    std::vector<std::string> out;
    auto list = manager.List(ctx);
    if (!list) return out;
    for (const auto& ws : *list) out.push_back(ws.Path.empty() ? base::Join(manager.Root, ws.ID) : ws.Path);
    return out;
  };
  guard->Extra = [home, config](const Context&) {
    if (home.empty()) return std::vector<std::string>{};
    return wipguard::SessionDirs(home, config().SessionDays, base::Time::Now());
  };
  guard->Config = config;
  guard->StatePath = wipguard::DefaultStatePath(home);
  guard->Logf = [svc](std::string_view line) { svc->LogLine(line); };
  // After a pass the guard hands the backup machine to the transcript
  // mirror, which shares its state file with `qvl sessions mirror`.
  guard->Transcripts = [home, svc](const Context& ctx, const wipguard::Backup& backup) {
    if (home.empty()) return;
    auto logf = [svc](std::string_view line) { svc->LogLine(line); };
    auto [res, fail] = transcripts::MirrorFor(ctx, home, backup.Host, backup.Dir, logf);
    if (fail) {
      svc->Logf("transcripts: {}", fail->Message());
    } else if (res.Files > 0) {
      svc->Logf("transcripts: {} files, {} bytes to {}, {} waiting", res.Files, res.Bytes, backup.Host, res.Pending);
    }
  };

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto done = std::make_shared<Done>();
  auto tasks = std::make_shared<safego::Group>();
  tasks->Go(b.root, "wipguard", [guard, done](const Context& ctx) -> Result<> {
    guard->Run(ctx, std::chrono::minutes(15));
    {
      std::lock_guard lock(done->mu);
      done->fired = true;
    }
    done->cv.notify_all();
    return Ok();
  });
  b.wipguardDone = [done](base::Duration limit) {
    std::unique_lock lock(done->mu);
    return done->cv.wait_for(lock, limit, [&] { return done->fired; });
  };
  b.cleanups.push_back([tasks, guard] {
    (void)tasks->Wait();
    guard->Close();
  });
  b.wipguard = std::move(guard);
}

void buildEffectsBook(ServiceBuild& b) {
  const std::string path = base::Join(homedir::ProductHome(b.home), "approvals-effects.json");
  auto book = effects::Book::Open(path);
  if (!book) {
    b.svc.Logf("approvals book: {}; answers stay in memory", book.error().Message());
    book = effects::Book::Open("");
  }
  b.options.push_back(server::WithEffects(*book));
}

// ---- approvals, work safety, capacity and terminals ----
void approvalsSafetyCapacityTerminals(ServiceBuild& b) {
  const bool home = !b.home.empty();
  // 1. Lanes and approval queues (never without the "you" queue): WithLanes,
  //    WithApprovals. Lanes that fail to load or build leave the runner
  //    serving without them, saying why.
  {
    auto failure = [&svc = b.svc](const Error& e) { svc.Logf("approval queue state: {}", e.Message()); };
    auto in_memory = [&svc = b.svc](const Error& e) { svc.Logf("approvals stay in memory: {}", e.Message()); };
    std::map<std::string, std::shared_ptr<execlanes::Queue>> queues;
    if (auto reg = lanecfg::LoadRegistry(nullptr, failure, in_memory); !reg) {
      b.svc.Logf("lane table disabled: {}", reg.error().Message());
    } else if (!*reg) {
      b.svc.LogLine("no lanes configured — /lanes answers 503 until LANES_FILE or LOCAL_LLM_*/CLOUD_LLM_* are set");
    } else {
      std::vector<std::string> ids;
      for (const lane::Offer& o : (*reg)->Offers()) ids.push_back(o.id);
      b.svc.Logf("lanes: {} configured ({})", ids.size(), base::Join(ids, ", "));
      queues = (*reg)->Queues();
      b.options.push_back(server::WithLanes(*reg));
    }
    if (queues.empty()) {
      if (auto path = execlanes::DefaultQueuePath("you"); !path) {
        in_memory(path.error());
        queues["you"] = std::make_shared<execlanes::Queue>();
      } else {
        queues["you"] = execlanes::NewPersistentQueue(std::make_shared<execlanes::FileQueueStore>(*path), failure);
      }
    }
    for (const auto& [name, q] : queues) {
      size_t orphans = 0;
      for (const execlanes::Request& r : q->Pending()) orphans += r.orphaned ? 1 : 0;
      if (orphans > 0) b.svc.Logf("approvals: queue {} holds {} orphaned from before the restart", name, orphans);
    }
    b.options.push_back(server::WithApprovals(std::move(queues)));
  }
  // 2. Effects book (approvals-effects.json): WithEffects. A file that
  //    cannot be read leaves a book whose answers stay in memory; the
  //    server writes its lines to the journal.
  if (home) buildEffectsBook(b);
  // 3. Unpushed-work guard: handed to the git feature's unpushed-work port
  //    and the terminals' close; its done signal is what serving waits for
  //    after the HTTP server stopped. Off, there is nothing to wait for.
  if (proc::Getenv("QVL_WIPGUARD") == "0") {
    b.svc.LogLine("wipguard: off (QVL_WIPGUARD=0): unpushed work on this machine is not saved to wip/ branches");
    b.wipguardDone = nullptr;
  } else {
    buildWipguard(b);
  }
  // 4. Room-worktree sweep: a background task over the Manager (hourly),
  //    removing the clean room worktrees idle for a day.
  goUntilCleanup(b.root, b.cleanups, "room-worktree sweep",
                 [m = b.disp.manager(), &svc = b.svc](const Context& ctx) -> Result<> {
                   constexpr auto kAge = std::chrono::hours(24);
                   while (!ctx.WaitFor(std::chrono::hours(1))) {
                     auto n = m.SweepAllRoomWorktrees(ctx, kAge);
                     if (!n) {
                       svc.Logf("room worktree sweep: {}", n.error().Message());
                     } else if (*n > 0) {
                       svc.Logf("room worktrees swept: {} idle for over {}", *n, base::FormatDuration(kAge));
                     }
                   }
                   return Ok();
                 });
  // 5. Capacity tracker: the Dispatcher's breakers.
  b.broker.capacity = std::make_shared<broker::Capacity>();
  // 6. Savers registry: WithSavers.
  if (!home) {
    b.svc.Logf("savers registry disabled: {}", noHome());
  } else if (auto reg = savers::DefaultRegistry(); !reg) {
    b.svc.Logf("savers registry disabled: {}", reg.error().Message());
  } else {
    b.savers = std::move(*reg);
  }
  // 7. Provider router: the Dispatcher's router and snapshot function (the
  //    agent probe cache, the stored accounts and the breakers), with the
  //    window reserve and this computer's id for account-bound runs.
  b.broker.router = std::make_shared<broker::Router>();
  {
    // Claude readings come from the status-line tap: with a `qvl` that
    // answers it, a missing reading means no session has run yet.
    b.quotas = std::make_shared<accounts::QuotaCache>(accounts::quotaReaders(
        [] { return !claudemode::DefaultProbes().claudeStatuslineTap().empty(); }));
    b.accountProbes = std::make_shared<accounts::AccountProbes>();
    accounts::SnapshotSource source(b.agentCache, b.bins, b.broker.capacity, b.accountProbes, b.quotas);
    b.broker.snapshots = [source](const Context& ctx) { return source(ctx); };
  }
  b.disp.SetBroker(b.broker);
  b.reserve = broker::NewWindowReserve(b.home);
  b.disp.SetReserve(b.reserve);
  b.disp.SetAccountMachineID(accounts::newRunAccountMachineID(relay::RecentSelfDeviceID));
  // 8. Home folder only: capacity planner (WithPlanner; its Close is a
  //    clean-up), economy files (WithEconomy), shell holder (UseHolder,
  //    HolderOwner unless QVL_PTYD is "0"), terminal transcripts
  //    (WithTerminalTranscripts).
  if (home) {
    // A second runner on the same home finds the journal taken and serves
    // the planning view read-only.
    auto planner = broker::OpenPlanner(base::Join(homedir::ProductHome(b.home), "reservations.json"));
    if (planner) {
      b.planner = std::shared_ptr<broker::Planner>(std::move(*planner));
      b.cleanups.push_back([p = b.planner] { p->Close(); });
    } else {
      b.svc.Logf("capacity planner unavailable: {}", planner.error().Message());
    }
    b.economyPath = proc::Getenv("ECONOMY_CONFIG_PATH");
    if (b.economyPath.empty()) b.economyPath = base::Join(homedir::ProductHome(b.home), "economy.json");
    b.pricesPath = proc::Getenv("PRICE_TABLE_PATH");
    if (b.pricesPath.empty()) b.pricesPath = base::Join(homedir::ProductHome(b.home), "prices.json");
  }
  // 9. Stay-awake keeper: STAY_AWAKE_PATH, else awake.json in the product
  //    home; started here, handed to the server, stopped as a clean-up
  //    (after the server has closed, so no request changes it after).
  {
    std::string path = proc::Getenv("STAY_AWAKE_PATH");
    if (path.empty()) path = wake::DefaultPolicyPath();
    b.keeper = wake::NewKeeper(std::move(path));
    b.keeper->Start();
    b.cleanups.push_back([k = b.keeper] { k->Stop(); });
    b.options.push_back(server::WithAwake(std::make_shared<AwakeDoor>(b.keeper), nullptr));
    if (const wake::Status st = b.keeper->Status(); st.Policy.Enabled) {
      b.svc.Logf("stay awake: on (holding={}, on AC={}, battery too={})", st.Holding, st.OnAC, st.Policy.OnBatteryToo);
    }
  }
}

// The node's self-update settings: this build's version and platform, the
// download base, the runner executable and what starts the node again.
selfupdate::SelfUpdate selfUpdate(ServiceBuild& b) {
  const handover::EnvLookup env = [](std::string_view k) { return proc::LookupEnv(k); };
  std::string supervisor = selfupdate::NodeSupervisor(env, b.home);
  if (supervisor.empty()) {
    b.svc.LogLine(
        "self-update: no supervisor found, the door will refuse (set QUORVEL_NODE_SUPERVISOR to name one)");
  }
  std::string download_base = base::TrimSpace(proc::Getenv("QUORVEL_NODE_BASE_URL"));
  if (download_base.empty()) download_base = std::string(kNodeDownloadBase);
  chassis::Service* svc = &b.svc;
  selfupdate::SelfUpdate s{
      .Version = std::string(base::RunnerVersion()),
      .ArtifactBase = std::move(download_base),
      .OS = std::string(kBuildOS),
      .Arch = std::string(kBuildArch),
      .BinaryPath = [] { return handover::RunnerExe(""); },
      .Supervisor = supervisor,
      .SupervisorRestarts = selfupdate::NodeSupervisorRestarts(env, supervisor),
      .Exit =
          [svc, supervisor] {
            svc->Logf("self-update: the new binary is in place, leaving so {} starts it", supervisor);
            stopRunner();
          },
      .Client = nullptr,
  };
  return s;
}

// ---- night shift ----
// The night shift over the shared Redis: without QUORVEL_REDIS_URL it is
// off, and so is it when the window, the zone or the URL is refused. The
// URL goes into no line with its password.
void nightShift(ServiceBuild& b, const std::shared_ptr<memory::Service>& mem) {
  nightshift::Config cfg;
  cfg.RedisURL = proc::Getenv("QUORVEL_REDIS_URL");
  cfg.Repo = proc::Getenv("QUORVEL_NIGHT_REPO");
  if (cfg.Repo.empty()) cfg.Repo = b.workspaces;
  cfg.ClaudeBin = b.bins.Claude.empty() ? "claude" : b.bins.Claude;
  cfg.CodexBin = b.bins.Codex.empty() ? "codex" : b.bins.Codex;
  // Read as the local runtime reads it: OLLAMA_HOST often names only
  // "host:port", and a request goes out to a full address only.
  cfg.OllamaBase = localai::OllamaHostBase();
  cfg.OllamaModel = proc::Getenv("QUORVEL_NIGHT_LOCAL_MODEL");
  if (cfg.OllamaModel.empty()) {
    if (auto classes = localai::Classes(); !classes.empty()) cfg.OllamaModel = classes.back().Light.Tag;
  }
  if (auto reg = ai::Models(); reg) {
    if (auto it = reg->Defaults.Tiers.find("anthropic"); it != reg->Defaults.Tiers.end()) {
      const std::string& m = it->second.Balanced;
      size_t slash = m.find('/');
      cfg.ClaudeModel = slash == std::string::npos ? m : m.substr(slash + 1);
    }
  }
  cfg.Budget = {.Rounds = 4, .Seeds = 5, .Wall = std::chrono::hours(6), .CPUPerWorker = std::chrono::hours(1)};
  // How often it looks at the clock and the shared sleep flag.
  cfg.Tick = b.svc.EnvDuration("QUORVEL_NIGHT_TICK", std::chrono::minutes(1));
  chassis::Service* log = &b.svc;
  auto made = nightshift::Service::New(mem, [log](std::string_view line) { log->LogLine(line); }, cfg);
  if (!made) {
    b.svc.LogLine("night shift: off (" + made.error().Message() + ")");
    return;
  }
  if (*made == nullptr) {
    b.svc.LogLine("night shift: off (QUORVEL_REDIS_URL is not set)");
    return;
  }
  std::shared_ptr<nightshift::Service> night = *made;
  b.svc.LogLine("night shift: on (redis " + redis::Redact(base::TrimSpace(cfg.RedisURL)) + ", repo " + cfg.Repo + ")");
  goUntilCleanup(b.root, b.cleanups, "nightshift", [night](const Context& ctx) -> Result<> {
    night->Start(ctx);
    return Ok();
  });
  b.options.push_back(server::WithNight(server::NightShiftOf(night)));
  b.night = std::move(night);
}

// ---- load, backlog, knowledge, browsers, upgrades and delivery ----
void loadBacklogKnowledgeBrowsersUpgradesDelivery(ServiceBuild& b) {
  const bool home = !b.home.empty();
  // 1. Management limits: the machine's ceilings from limits.json, with
  //    QUORVEL_BROWSER_SESSIONS (default 10) and BACKLOG_PARALLEL
  //    (default 1) for what the file does not set.
  b.limitsPath = manage::DefaultManageLimitsPath();
  const manage::Limits limits = manage::LoadManageLimits(
      b.limitsPath, {.browserSessions = static_cast<int>(b.svc.EnvInt("QUORVEL_BROWSER_SESSIONS", 10, kMinInt, kMaxInt)),
                     .agentsParallel = static_cast<int>(b.svc.EnvInt("BACKLOG_PARALLEL", 1, kMinInt, kMaxInt))});
  b.browserSessions = limits.browserSessions < 1 ? 10 : limits.browserSessions;
  // 2. Load history with its sampler: started beside the /stats routes it
  //    feeds (serve.cpp).
  // 3. Backlog over the Dispatcher, swept every 15 s: WithBacklog, as many
  //    at once as the ceiling says; BACKLOG_RESERVE slots stay free.
  {
    auto bl = std::make_shared<backlog::Backlog>(&b.disp, std::max(1, limits.agentsParallel),
                                                 static_cast<int>(b.svc.EnvInt("BACKLOG_RESERVE", 1, kMinInt, kMaxInt)));
    b.backlog = bl;
    goUntilCleanup(b.root, b.cleanups, "backlog", [bl](const Context& ctx) -> Result<> {
      bl->Sweep(ctx);
      return Ok();
    });
    b.options.push_back(server::WithBacklog(bl));
  }
  // 4. Media indexer: WithMedia, over <workspaces>/.quorvel/media; ffmpeg
  //    probes and samples, the whisper.cpp program transcribes, and no
  //    describer is configured, so nothing is sent to a model.
  const std::string media_dir = base::Join(b.workspaces, ".quorvel", "media");
  const auto env = [](std::string_view k) { return proc::Getenv(k); };
  {
    auto ff = std::make_shared<media::FFmpeg>(media::NewFFmpeg());
    auto ix = std::make_shared<media::Indexer>();
    ix->Prober = ff;
    ix->Framer = ff;
    ix->Transcriber = std::make_shared<media::Whisper>(
        media::NewWhisper(searchwire::WhisperModelHints({.home = b.home, .env = env})));
    ix->Dir = media_dir;
    b.options.push_back(server::WithMedia(std::move(ix), media_dir));
  }
  // 5. Block loop: WithBlockLoop. The sandbox runs NODE_BIN (empty: node
  //    on the search path) with its default time limit; with the service
  //    token the control plane's model facade authors missing blocks.
  {
    auto deps = std::make_shared<blockloop::BlockLoopDeps>();
    deps->Node.Bin = proc::Getenv("NODE_BIN");
    if (b.facade.Ready()) deps->Expensive = std::make_shared<FacadeAuthor>(b.facade);
    b.options.push_back(server::WithBlockLoop(std::move(deps)));
  }
  // 6. Memory service (memory.jsonl): no option of its own; it reaches the
  //    server with recall (step 10). With the service token, old episodes
  //    are folded into summaries by the control plane's model.
  std::shared_ptr<memory::Service> mem;
  if (auto path = memory::DefaultMemoryPath(b.home); path) {
    if (auto store = memory::OpenFile(*path); !store) {
      b.svc.Logf("memory: {}", store.error().Message());
    } else {
      memory::Service::Config cfg{.Store = *store, .Summarizer = nullptr, .Now = nullptr};
      if (b.facade.Ready()) {
        cfg.Summarizer = std::make_shared<memory::ModelSummarizer>(std::make_shared<memory::CloudCompleter>(b.facade));
      }
      mem = std::make_shared<memory::Service>(std::move(cfg));
    }
  }
  // 7. Night shift (QUORVEL_REDIS_URL): its tick runs for the life of the
  //    process; the service waits for a shift it started when it stops.
  nightShift(b, mem);
  // 8. Knowledge: KNOWLEDGE_DIR, else "knowledge" in the second home root;
  //    pages in its folder "web", fetched by the Firecrawl client at
  //    FIRECRAWL_URL; its archive is the recall source "web".
  std::shared_ptr<knowledge::Service> know;
  {
    std::string dir = proc::Getenv("KNOWLEDGE_DIR");
    if (dir.empty() && home) dir = homedir::Dir(b.home, "knowledge");
    if (!dir.empty()) {
      std::string base = proc::Getenv("FIRECRAWL_URL");
      if (base.empty()) base = "http://127.0.0.1:3002";
      auto client = std::make_shared<firecrawl::Client>(base, proc::Getenv("FIRECRAWL_API_KEY"));
      know = std::make_shared<knowledge::Service>(client, std::make_shared<knowledge::Archive>(base::Join(dir, "web")));
      b.knowledge = know;
    }
  }
  // 9. Recall with its kicker: WithRecall, WithRecallKick; a first pass
  //    loads the saved index and rebuilds it once.
  searchwire::RecallConfig rcfg{.workspaces = b.workspaces,
                                .home = b.home,
                                .media = media_dir,
                                .memory = mem ? mem->store() : nullptr,
                                .web = know ? know->archive() : nullptr,
                                .env = env,
                                .embedder = recallEmbedder(b)};
  if (auto idx = searchwire::BuildRecall(rcfg)) {
    b.options.push_back(server::WithRecall(idx));
    chassis::Service* log = &b.svc;
    auto kicker = std::make_shared<searchwire::Kicker>(
        [idx](const Context& ctx) { return idx->Reindex(ctx); },
        [log](std::string_view line) { log->LogLine(line); });
    auto [recall_ctx, stop_recall] = WithCancel(b.root);
    auto tasks = std::make_shared<safego::Group>();
    tasks->Go(recall_ctx, "recall/kicker", [kicker](const Context& ctx) -> Result<> {
      kicker->Run(ctx);
      return Ok();
    });
    b.options.push_back(server::WithRecallKick([kicker] { kicker->Kick(); }));
    // 10. Answer loop with the memory service: WithRag. Its retriever reads
    //     the index; its planner and answerer ask the control plane's
    //     completion only with the service token; its memory text is what
    //     the memory service remembers.
    std::shared_ptr<memory::ModelClient> model;
    if (b.facade.Ready()) model = std::make_shared<memory::CloudCompleter>(b.facade);
    b.options.push_back(server::WithRag(askroutes::NewLoop(idx, model, searchwire::MemoryBlock(mem)), mem));
    // The knowledge harvester: GitHub searches for the configured
    //     queries, one pass at once and one per KNOWLEDGE_REFRESH.
    if (auto queries = knowledge::HarvestQueries(proc::Getenv("KNOWLEDGE_GITHUB_QUERIES")); know && !queries.empty()) {
      const int64_t limit = b.svc.EnvInt("KNOWLEDGE_GITHUB_LIMIT", 10);
      // Six hours unless set; a refresh under 15 minutes is taken as 15.
      const base::Duration interval = std::max<base::Duration>(
          b.svc.EnvDuration("KNOWLEDGE_REFRESH", std::chrono::hours(6)), std::chrono::minutes(15));
      tasks->Go(recall_ctx, "knowledge/harvest",
                [know, queries, limit, interval, kicker, log](const Context& ctx) -> Result<> {
                  do {
                    if (knowledge::HarvestPass(ctx, *know, queries, limit, [log](std::string_view l) { log->LogLine(l); })) {
                      kicker->Kick();
                    }
                  } while (!ctx.WaitFor(interval));
                  return Ok();
                });
    }
    tasks->Go(recall_ctx, "recall/first-pass", [idx, log](const Context& ctx) -> Result<> {
      if (auto r = idx->Load(); !r) log->Logf("recall: index did not load: {}", r.error().Message());
      // A pass cut short by the runner's stop is redone at the next start:
      // no failure to report.
      if (auto r = idx->Reindex(ctx); !r && !ctx.Done()) {
        log->Logf("recall: first pass failed: {}", r.error().Message());
      }
      return Ok();
    });
    b.cleanups.push_back([stop_recall, tasks] {
      stop_recall();
      (void)tasks->Wait();
    });
  }
  // 11. GitHub accounts and 12. the browser pool are made where the
  //     features are mounted, beside the ports that read them.
  // 13. Upgrade in place: WithUpgrade with an Upgrader over the upgrade in
  //     place; Ready reports a missing runner executable. The live shells
  //     come from the terminal registry's Handover, and come back to it
  //     when the exec fails.
  chassis::Service* svc = &b.svc;
  const auto log_line = [svc](std::string_view line) { svc->LogLine(line); };
  if (!b.handoverPath.empty()) {
    auto up = selfupdate::InPlaceUpgrader(b.handoverPath, b.listener, b.shells, log_line);
    if (b.keepShells) up.Replace = [replace = up.Replace, keep = b.keepShells] { return keep(replace); };
    b.options.push_back(server::WithUpgrade(std::move(up)));
  }
  // 14. Self-update (QUORVEL_NODE_MODE exactly "1"): WithSelfUpdate, whose
  //     Exit is stopRunner.
  if (proc::Getenv("QUORVEL_NODE_MODE") == "1") b.options.push_back(server::WithSelfUpdate(selfUpdate(b)));
  // 15. The delivery adapter and 16. the CI board (FORGEJO_REPOSITORY) are
  //     made where the features are mounted, beside the lanes that read them.
  // 17. Stop file (home folder only): WithStopFile with state.json in the
  //     folder "stop" of the second home root.
  if (home) b.options.push_back(server::WithStopFile(stopswitch::Path(b.home)));
  // 18. Use tally: counts every guarded route and sends finished days as
  //     the named task "usage".
  b.options.push_back(server::WithUsage(usage::Start(
      b.root, usage::Options{.Version = std::string(base::RunnerVersion()),
                             .Every = {},
                             .Resolve = usage::ResolveControlPlane,
                             .Logf = [svc](std::string_view line) { svc->LogLine(line); }})));
}

}  // namespace

void goUntilCleanup(const Context& root, std::vector<std::function<void()>>& cleanups, std::string name,
                    std::function<Result<>(const Context&)> step) {
  auto [ctx, stop] = WithCancel(root);
  auto tasks = std::make_shared<safego::Group>();
  tasks->Go(ctx, std::move(name), std::move(step));
  cleanups.push_back([stop, tasks] {
    stop();
    (void)tasks->Wait();
  });
}

void buildServices(ServiceBuild& b) {
  machineModelsJournalCompanion(b);
  approvalsSafetyCapacityTerminals(b);
  loadBacklogKnowledgeBrowsersUpgradesDelivery(b);
}

}  // namespace qvl::runner
