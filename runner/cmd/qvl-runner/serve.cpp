// Serving the local runner: build every service once, hand each to the one
// `Server`, register the server's route groups on one router, serve until
// the root context ends, then clean up in reverse order.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/ghlend/ghlend.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/sys/launchd.hpp"
#include "platform/net/loopback.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "features/editor/runner/editor.hpp"
#include "features/experiments/runner/experiments.hpp"
#include "features/from-github/runner/github_port.hpp"
#include "features/git/runner/repo_port.hpp"
#include "features/git/runner/unpushed_port.hpp"
#include "runner/internal/forge/forge/pages.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/cmd/qvl-runner/ai_port.hpp"
#include "runner/cmd/qvl-runner/experiments_port.hpp"
#include "runner/cmd/qvl-runner/calls_port.hpp"
#include "runner/cmd/qvl-runner/life_port.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"
#include "features/delivery/runner/delivery.hpp"
#include "runner/cmd/qvl-runner/services.hpp"
#include "runner/internal/capacity/accounts/claude_auth.hpp"
#include "runner/internal/capacity/accounts/quota_cache.hpp"
#include "runner/internal/capacity/modelladder/route.hpp"
#include "runner/internal/models/bought/bought.hpp"
#include "runner/internal/capacity/agentlogin/agentlogin.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/workspaces/backlog/backlog.hpp"
#include "runner/internal/workspaces/debug/session.hpp"
#include "runner/internal/workspaces/editorport/editorport.hpp"
#include "runner/internal/workspaces/review/review.hpp"
#include "features/memory/runner/memory.hpp"
#include "features/atlas/runner/atlas.hpp"
#include "features/nodes/runner/nodes.hpp"
#include "features/terminal/runner/terminal.hpp"
#include "runner/internal/delivery/delivery/forgejo.hpp"
#include "runner/internal/delivery/lanegather/lanegather.hpp"
#include "runner/internal/capacity/claudemeter/claudemeter.hpp"
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/core/handover/handoff.hpp"
#include "runner/internal/core/handover/replace.hpp"
#include "runner/internal/core/leftover/leftover.hpp"
#include "runner/internal/service/node/auth.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/core/selfswap/selfswap.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/service/docker/client.hpp"
#include "runner/internal/service/docker/socket.hpp"
#include "runner/internal/memory/workview/workview.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/local.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/core/workmark/workmark.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/server/termdoor/door.hpp"
#include "runner/internal/workspaces/claudemode/claudemode.hpp"
#include "runner/internal/agent/mode/state.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/server/termdoor/conversations.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/server/termstats/termstats.hpp"
#include "runner/internal/machine/computes/computes.hpp"
#include "runner/internal/service/machinesetup/machinesetup.hpp"
#include "runner/internal/machine/manage/manage.hpp"
#include "runner/internal/service/ports/ports.hpp"
#include "runner/internal/models/engines/engines.hpp"
#include "runner/internal/models/localmodels/localmodels.hpp"
#include "runner/internal/service/envstate/collect.hpp"
#include "runner/internal/service/machinecheck/machinecheck.hpp"
#include "runner/internal/service/machineenv/machineenv.hpp"
#include "runner/internal/machine/profiler/profiler.hpp"
#include "runner/internal/models/localai/llmproxy.hpp"
#include "runner/internal/models/localai/routes.hpp"
#include "runner/internal/server/modelroutes/modelroutes.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/service/relay/relay.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/models/localtasks/routes.hpp"
#include "runner/internal/models/localtasks/service.hpp"
#include "runner/internal/service/wake/keeper.hpp"
#include "runner/internal/service/wake/routes.hpp"
#include "runner/internal/service/stats/history.hpp"
#include "runner/internal/terminals/shellwhere/shellwhere.hpp"
#include "features/browser/runner/browser.hpp"
#include "platform/browserpool/chromium.hpp"
#include "runner/internal/browser/cdpgate/cdpgate.hpp"
#include "platform/browserpool/profiles.hpp"
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"
#include "runner/internal/terminals/terminal/handoff.hpp"
#include "runner/internal/terminals/terminal/held.hpp"
#include "runner/internal/terminals/terminal/stop_terminals.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"
#include "runner/internal/core/runwatch/runwatch.hpp"
#include "runner/internal/workspaces/runroutes/runroutes.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"
#include "features/agents/runner/agents.hpp"
#include "chassis/chassis.hpp"
#include "platform/base/time.hpp"

namespace qvl::runner {

namespace {

// How long, by default, an upgrade in place lets the requests already
// taken finish before it execs (RUNNER_UPGRADE_DRAIN).
constexpr base::Duration kUpgradeDrain = std::chrono::seconds(10);

// The agents feature's account-bound runs: started on the fleet's
// dispatcher (which outlives the features) with the account rule on.
class AccountRuns final : public features::agents::AccountRunsPort {
 public:
  explicit AccountRuns(workspace::Dispatcher* disp) : disp_(disp) {}
  void CreateAccountRun(net::ResponseWriter& w, net::Request& r) override { runroutes::CreateAccountRun(disp_, w, r); }

 private:
  workspace::Dispatcher* disp_;
};

// Whether a local model server answers on its loopback port: any answer
// below 500 to its model list within 150 ms, whatever runtime started it.
bool ollamaReachable(const Context& ctx) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:11434/api/tags";
  req.timeout = std::chrono::milliseconds(150);
  auto resp = net::Client().Do(ctx, req);
  return resp && resp->status < 500;
}

// The model a Claude tab starts with when the person names none: the
// registry's flagship of the Anthropic tier (the tab's arguments drop its
// provider prefix).
std::string defaultClaudeModel() {
  auto reg = ai::Models();
  if (!reg) return "";
  auto tier = reg->Defaults.Tiers.find("anthropic");
  return tier == reg->Defaults.Tiers.end() ? std::string() : tier->second.Flagship;
}

using namespace std::chrono_literals;

// The runner's API grants shells and file access: it only ever listens on
// the machine's own loopback address.
Result<> requireLoopback(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("TERMINAL_ADDR must be host:port, not {}", base::Quote(addr));
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (net::IsLoopbackHost(host)) return Ok();
  return Failf("TERMINAL_ADDR must use a loopback address, not {}", base::Quote(addr));
}

// The live terminals' part of an upgrade in place. The registry is made
// after the upgrade hooks, so it is set here once it exists. One
// replacement runs at a time: what it handed over must be what it takes
// back when the exec fails, so that no terminal is left listed without
// input.
//
// Before the exec the server stops accepting and answers what it already
// took (see quiesce), and after a failed exec it serves as before.
class ShellHandover {
 public:
  // `drain`: how long the requests already taken may hold the exec; zero
  // execs at once, cutting them.
  ShellHandover(std::function<void(std::string_view)> log, const chassis::Service& svc, base::Duration drain)
      : log_(std::move(log)), svc_(svc), drain_(drain) {}

  void Use(terminal::Registry* reg) {
    std::lock_guard lock(mu_);
    reg_ = reg;
  }

  // The registry's Handover, remembered for a take-back.
  Result<handover::Handoff> Give() {
    std::lock_guard lock(mu_);
    if (reg_ == nullptr) return handover::Handoff{};
    given_ = reg_->Handover();
    return *given_;
  }

  // Runs `replace` (which returns only when the new image did not start)
  // and takes back whatever it handed over.
  Result<> Keep(const std::function<Result<>()>& replace) {
    std::lock_guard one(replacing_);
    quiesce();
    auto r = replace();
    if (drain_.count() > 0) svc_.ResumeServing();
    std::optional<handover::Handoff> given;
    terminal::Registry* reg = nullptr;
    {
      std::lock_guard lock(mu_);
      given.swap(given_);
      reg = reg_;
    }
    if (given && reg != nullptr) {
      const int back = reg->TakeBack(*given);
      if (back > 0) log_(fmt::format("upgrade: {} shell(s) are live again on this build", back));
    }
    return r;
  }

 private:
  // The exec closes every connection of this image, so a request taken
  // and not yet answered would be lost to its client. New clients wait in
  // the listener's backlog, which the new image inherits; kept-alive
  // connections between requests are closed, their clients come back on a
  // new one; event streams and terminal sockets are cut by the exec, and
  // their clients reconnect. One slow request holds the exec `drain_` at
  // most, and is cut then.
  void quiesce() {
    if (drain_.count() <= 0) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), drain_);
    if (auto r = svc_.PauseServing(ctx); !r) {
      log_(fmt::format("upgrade: requests still running after {} are cut by the exec", base::FormatDuration(drain_)));
    }
    cancel();
  }

  std::function<void(std::string_view)> log_;
  const chassis::Service& svc_;
  base::Duration drain_;
  std::mutex replacing_;
  std::mutex mu_;
  terminal::Registry* reg_ = nullptr;
  std::optional<handover::Handoff> given_;
};

// The desk screen host program, built beside the runner; empty when this
// process cannot tell where it runs from.
std::string deskHostProgram() {
  auto self = sys::launchd::Executable();
  if (!self) return "";
  return base::Join(base::Dir(*self), "qvl-desk-host");
}

// The hand-over file lives in the shell holder's private folder
// (QVL_PTYD_DIR, else ~/.quorvel), checked to be this user's own 0700
// folder; without one there is no safe place, never a shared folder.
Result<std::string> handoverFile() {
  auto dir = ptydwire::PrivateDir();
  if (!dir) return Fail(dir.error());
  return base::Join(*dir, handover::kFileName);
}

// The owner's Claude slices as the feature host keeps them: the meter
// measures and writes the verdicts the slice gate reads, and its keeper
// does so once a minute while sharing is configured.
class SlicesStore final : public featurehost::SlicesStore {
 public:
  Result<base::Json> Load(const std::string& home) override {
    auto loaded = claudeslices::Load(home);
    if (!loaded) return Fail(loaded.error());
    return claudeslices::ToJSON(loaded->first);
  }
  Result<base::Json> Refresh(const std::string& home, const base::Json&, base::Time now) override {
    auto [report, err] = claudemeter::Refresh(home, now);
    if (err) return Fail(*err);
    return claudemeter::ToJSON(report);
  }
  Result<> Save(const std::string& home, const base::Json& slices, double reserve_pct) override {
    auto config = claudeslices::ParseConfig(
        base::Marshal(base::Json::object({{"reservePct", reserve_pct}, {"slices", slices}})));
    if (!config) {
      return Fail(Error(std::string(claudeslices::ErrInvalidShares.message) + ": " +
                            std::string(featurehost::kSharesNotJSON),
                        claudeslices::ErrInvalidShares));
    }
    // The route answers with a fresh report, which rewrites the verdicts.
    return claudeslices::Save(home, *config);
  }
  const Sentinel& ErrShares() override { return claudeslices::ErrInvalidShares; }
  void Keep(const Context& ctx, const std::string& home, std::chrono::seconds period,
            const std::function<void(std::string_view)>& print) override {
    do {
      claudemeter::KeepPass(home, base::Time::Now(), print);
    } while (!ctx.WaitFor(period));
  }
};

// Runs the registered clean-ups, last registered first.
// The savers and token views: the build's savers registry, and a project
// key that names a workspace also counts under its folder's name.
companionviews::Options companionViews(const ServiceBuild& build, const server::Server& srv) {
  return {.savers = build.savers,
          .tokenHome = build.home,
          .indexPath = {},
          .pricesPath = {},
          .projectFolder = [m = srv.manager()](std::string_view id) -> std::optional<std::string> {
            auto folder = m.dir(id);
            if (!folder) return std::nullopt;
            auto info = base::Stat(*folder);
            if (!info || !info->is_dir) return std::nullopt;
            return workspace::physicalDir(*folder);
          }};
}

void runCleanups(std::vector<std::function<void()>>& cleanups) {
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
    if (*it) (*it)();
  }
  cleanups.clear();
}

}  // namespace

Result<> serveTerminal(const Context& root, chassis::Service& svc, const std::string& addr, const Agents& agents,
                       const std::string& workdir) {
  // Declared before the clean-ups so that both outlive them.
  std::unique_ptr<workspace::Dispatcher> disp;
  // The live terminals outlive the server and its features, which reach
  // them through the terminal door.
  std::unique_ptr<terminal::Registry> terms;
  std::unique_ptr<server::Server> server;
  std::vector<std::function<void()>> cleanups;
  base::OnExit run_on_exit{[&cleanups] { runCleanups(cleanups); }};

  // What git printed, and a remote's address or login, shown in any answer
  // goes through the secret mask: git repeats an address with its token,
  // a hook or a credential helper can echo one, a token can stand as the
  // login itself.
  gitrun::setShownTextMask([](std::string_view text) { return secretmask::Mask(text).text; });

  // 1. The previous build's hand-over (QVL_HANDOVER_STATE), then 2. the
  //    listener: the handed-over socket, else a new one on the address.
  if (auto r = requireLoopback(addr); !r) return r;
  const auto log_line = [&svc](std::string_view line) { svc.LogLine(line); };
  auto taken = handover::TakeOver(addr, log_line);
  if (!taken) return Fail(taken.error());
  net::Listener listener = std::move(taken->listener);
  // 3. The previous image's children that were not handed over as shells
  //    are ours now: reap them. The waiting for them is a background task
  //    that the last clean-up ends and waits for. 4. The handed-over shells
  //    are adopted by the terminal registry (step 21) once it exists.
  {
    auto [reap_ctx, stop_reaping] = WithCancel(root);
    auto reaping = std::make_shared<safego::Group>();
    leftover::ReapLeftovers(reap_ctx, *reaping, log_line, taken->handoff.Pids());
    cleanups.push_back([stop_reaping, reaping] {
      stop_reaping();
      (void)reaping->Wait();
    });
  }

  // What our children leave when they end (an agent's background work)
  // becomes ours instead of init's, so nothing the runner started runs on
  // out of its sight; those that end are reaped here. Fleet runs end them
  // by their mark before they commit (and at the next start after a crash).
  if (proc::BecomeSubreaper()) {
    goUntilCleanup(root, cleanups, "proc/orphans", [](const Context& c) -> Result<> {
      while (!c.WaitFor(std::chrono::seconds(5))) (void)proc::ReapOrphans();
      return Ok();
    });
  }

  // Debug adapters, and the programs they launched, that a runner which was
  // killed or crashed left running carry the debugger root's mark; what the
  // work of such a runner of this home started (a git run's hook, a script
  // run, a sign-in, a flow's shell step) carries the home's mark. None of
  // it is kept across a restart and nothing else would ever end it, so it
  // ends now, before any session or run of ours starts, in one look at the
  // processes; ours end the same way once everything else has stopped.
  // What another live runner holds stays its own.
  {
    const auto debug_root = editorport::debugRoot();
    const std::vector<proc::OwnedMark> left = {debug::LeftAdapters(debug_root.value_or("")),
                                               workmark::Left(base::UserHomeDir().value_or(""))};
    const std::vector<int> ended = proc::EndMarkedUnownedEach(left);
    if (ended[0] > 0) {
      log_line(fmt::format("start: ended {} debug adapter process(es) an earlier runner left running", ended[0]));
    }
    if (ended[1] > 0) {
      log_line(fmt::format("start: ended {} process(es) that the work of an earlier runner left running", ended[1]));
    }
    cleanups.push_back([left] { (void)proc::EndMarkedUnownedEach(left); });
  }

  // 5. The token; 6. the allowed origins.
  const std::string given_token = proc::Getenv("TERMINAL_TOKEN");
  if (base::TrimSpace(given_token).empty()) {
    svc.LogLine("auth: no TERMINAL_TOKEN given; a token is in force and authentication is on");
  }
  const std::string token_path = node::sharedTokenPath();
  auto minted = node::terminalAuth(given_token, node::sharedToken(token_path), node::randomLocalToken,
                                   [&token_path](const std::string& t) { node::rememberSharedToken(token_path, t); });
  if (!minted) return Fail(Wrap(minted.error(), "mint terminal token"));
  const std::string token = std::move(*minted);
  const std::vector<std::string> origins = node::allowedOrigins(svc.Env("RUNNER_ALLOWED_ORIGINS", ""));

  // 7. The one request router.
  net::Mux mux;

  // The routing contract may come from a file instead of the built-in
  // document (QVL_ROUTING_CONTRACT): a broken one stops the runner at its
  // first use, as a broken built-in one would.
  if (std::string contract = base::TrimSpace(svc.Env("QVL_ROUTING_CONTRACT", "")); !contract.empty()) {
    ai::UseRoutingFile(std::move(contract));
  }

  // 8. The workspaces root.
  const std::string home = base::UserHomeDir().value_or("");
  std::string root_dir = svc.Env("WORKSPACES_DIR", "");
  if (root_dir.empty()) {
    auto h = base::UserHomeDir();
    if (!h) svc.Fatal(Wrap(h.error(), "WORKSPACES_DIR unset and no home directory"));
    root_dir = homedir::Dir(*h, "workspaces");
  }

  // 9. The slots and the workspace manager.
  // Below 1 counts as 3; above an int it is refused rather than wrapped.
  int64_t slots = svc.EnvInt("FLEET_SLOTS", 3, std::numeric_limits<int64_t>::min(), std::numeric_limits<int>::max());
  if (slots < 1) slots = 3;
  workspace::Manager manager{.Root = root_dir};
  // The temporaries a file write killed half-way left in the working trees,
  // by the rule of the state folders; in the background, so a large tree
  // never holds up the listener, and bounded, so the last clean-up that
  // waits for it is short.
  {
    auto sweeping = std::make_shared<safego::Group>();
    sweeping->Go(root, "workspaces/temps", [root_dir, log_line](const Context&) -> Result<> {
      const int n = workspace::sweepWorkspaceTemps(root_dir, kStaleTempSeconds, kWorkspaceSweepEntries);
      if (n > 0) log_line(fmt::format("start: removed {} stale temporary file(s) of interrupted writes in workspaces", n));
      return Ok();
    });
    cleanups.push_back([sweeping] { (void)sweeping->Wait(); });
  }

  // 10. The remaining agent programs.
  server::AgentBinaries bins{
      .Claude = agents.claude,
      .Codex = agents.codex,
      .GoogleAI = agents.antigravity,
      .Gemini = agents.gemini,
      .Grok = agentprobe::ResolveAgentBin(proc::Getenv("GROK_BIN"), {"grok"}),
      .Cursor = agentprobe::ResolveCursorBin(proc::Getenv("CURSOR_BIN")),
      .CursorEditor = agentprobe::ResolveAgentBin(proc::Getenv("CURSOR_EDITOR_BIN"), {"cursor"}),
  };

  // 11. PATH gains the folders of the agent programs (not the editor's).
  const std::string path = sys::toolpath::WithDirsOf(
      proc::Getenv("PATH"), {bins.Claude, bins.Codex, bins.GoogleAI, bins.Gemini, bins.Grok, bins.Cursor});
  ::setenv("PATH", path.c_str(), 1);
  // 12. The agent programs' probe cache: its first sweep runs while the
  // server is being built.
  auto agent_cache = std::make_shared<agentprobe::Cache>();
  agent_cache->WarmAgents(bins);

  // 13. The orchestrator client is the dispatcher's result poster.
  auto orch = newOrchClient();
  // 14. The dispatcher and its run history.
  disp = workspace::NewDispatcher(manager, orch, bins.Claude, bins.Codex, static_cast<int>(slots),
                                       {bins.GoogleAI, bins.Gemini, bins.Grok, ""});
  if (auto r = disp->RestoreHistory(base::Join(root_dir, ".fleet-runs")); !r) {
    svc.Logf("fleet history: {}; archived work is blocked until the history is repaired", r.error().Message());
  }
  // What a run started goes the moment this runner dies, however it dies:
  // a small watch beside it, started from this very image at the first
  // run, ends the runs' groups and marked processes then.
  {
    std::string self = base::Exists("/proc/self/exe") ? std::string("/proc/self/exe") : std::string();
    if (self.empty()) {
      if (auto exe = handover::RunnerExe("")) self = *exe;
    }
    disp->SetRunWatch(std::make_shared<runwatch::Watch>(self));
  }

  // 15. The first options; 16. the services, each with its option.
  std::vector<server::ServerOption> options{server::WithAllowedOrigins(origins),
                                               server::WithStopSignal(root),
                                               server::WithAgentCache(agent_cache)};
  // The upgrade in place and the self-swap watch hand this listener over.
  const handover::ListenerRef listener_ref = handover::RefOf(listener);
  std::string handover_path;
  if (auto p = handoverFile(); !p) {
    // Without it neither the upgrade door nor the self-swap watch can hand
    // the listener over; both stay off.
    svc.Logf("upgrade in place: off, no safe place for the hand-over file — {}", p.error().Message());
  } else {
    handover_path = std::move(*p);
  }
  // How long an upgrade in place waits for the requests already taken to
  // be answered before it execs; "0" execs at once.
  const base::Duration upgrade_drain = svc.EnvDuration("RUNNER_UPGRADE_DRAIN", kUpgradeDrain);
  auto shell_handover = std::make_shared<ShellHandover>(log_line, svc, upgrade_drain);
  ServiceBuild build{.root = root,
                     .svc = svc,
                     .home = home,
                     .workspaces = root_dir,
                     .disp = *disp,
                     .agentCache = agent_cache,
                     .bins = bins,
                     .listener = listener_ref,
                     .handoverPath = handover_path,
                     .shells = [shell_handover] { return shell_handover->Give(); },
                     .keepShells = [shell_handover](const std::function<Result<>()>& replace) {
                       return shell_handover->Keep(replace);
                     },
                     .options = options,
                     .cleanups = cleanups,
                     .wipguardDone = nullptr,
                     .wipguard = nullptr,
                     .broker = {},
                     .knowledge = nullptr};
  buildServices(build);
  std::shared_ptr<knowledge::Service> knowledge = build.knowledge;
  // The agent programs' sign-ins: after each one ends, the account probes,
  // the quota readings and the agent probes are stale.
  auto sign_ins = std::make_shared<agentlogin::AgentManager>(
      bins, agentlogin::Options{.forget =
                                    [probes = build.accountProbes, quotas = build.quotas, agents = agent_cache] {
                                      if (probes) probes->forgetAccountProbes();
                                      if (quotas) quotas->forgetProviderQuotas();
                                      agents->forgetAgents();
                                    },
                                .forgetQuotas =
                                    [quotas = build.quotas] {
                                      if (quotas) quotas->forgetProviderQuotas();
                                    },
                                .terminal = "x-terminal-emulator"});

  // 17. The server, with the one terminal registry: the stop switch
  //     freezes and closes its sessions, and its Shutdown is a clean-up
  //     that runs after the server has closed.
  server = server::NewServer(manager, token, bins, disp.get(), std::move(options));
  // The local model runtime's status and model choice; without a runtime
  // (no home folder) both answer 503 "local_ai_unavailable".
  server->ServeRoute("registerLocalAI", "/local-ai/runtime", localai::RuntimeRoute(build.localAI));
  server->ServeRoute("registerLocalAI", "/local-ai/runtime/start",
                     localai::StartRoute(build.localAI, server->journal()));
  server->ServeRoute("registerLocalAI", "/local-ai/runtime/stop", localai::StopRoute(build.localAI, server->journal()));
  server->ServeRoute("registerLocalAI", "/local-ai/up", localai::UpRoute(build.localAI, server->journal()));
  // How Claude Code signs in here; the subscription-token routes are gone.
  server->ServeRoute("registerMachine", "/machine/claude-auth",
                     {{"GET", accounts::handleClaudeAuthGet},
                      {"PUT", accounts::handleClaudeAuthGone},
                      {"DELETE", accounts::handleClaudeAuthGone}});
  server->ServeRoute("registerMachine", "/claude/subscriptions",
                     {{"GET", accounts::handleClaudeAuthGone}, {"POST", accounts::handleClaudeAuthGone}});
  server->ServeRoute("registerMachine", "/claude/subscriptions/{label}", {{"DELETE", accounts::handleClaudeAuthGone}});
  server->ServeRoute("registerMachine", "/claude/subscriptions/{label}/activate",
                     {{"POST", accounts::handleClaudeAuthGone}});
  // Claude mode: the mod's state, installation and removal, each done by
  // Claude Code's own plugin commands.
  server->ServeRoute("registerMachine", "/claude/mode", claudemode::Routes(mode::Live));
  server->ServeRoute("registerLocalAI", "/local-ai/runtime/model", localai::ModelRoute(build.localAI));
  server->ServeRoute("registerLocalAI", "/local-ai/models/pull", localai::PullRoute(build.localAI));
  // The local AI tasks on workspaces; without the service (no home folder)
  // they answer 503 "local_ai_unavailable". A task's model drives its own
  // tool loop with no terminal to freeze: pressing stop cancels every one
  // still running (its proposal waits for the person anyway).
  if (build.localTasks) {
    server->halt().AddWork([tasks = build.localTasks] {
      for (const auto& t : tasks->List()) {
        if (t.state == "running") (void)tasks->Cancel(t.id);
      }
    });
  }
  // The night shift's brains are agents run with no terminal to freeze:
  // pressing stop ends the shift running now, and none starts while the
  // stop is on.
  if (build.night) {
    build.night->SetHeld([halt = &server->halt()] { return halt->haltView().first; });
    cleanups.push_back([night = build.night] { night->SetHeld(nullptr); });
    server->halt().AddWork([night = build.night] { night->EndShifts(); });
  }
  {
    const server::Server* srv = server.get();
    for (auto& [pattern, methods] : localtasks::Routes({.tasks = build.localTasks,
                                                        .journal = server->journal(),
                                                        .workspaceDir = [srv](std::string_view id) {
                                                          return srv->manager().dir(id);
                                                        },
                                                        .busy = &server->jobs(),
                                                        .recallKick = [srv] { srv->kickRecall(); },
                                                        .treeWritten = nullptr})) {
      server->ServeRoute("registerLocalAI", pattern, std::move(methods));
    }
  }
  // The door to the machine's Ollama, gated on the shared compute pool.
  server->ServeRoute("registerMachine", "/local-llm/", localai::LocalLlmRoute({.runtime = build.localAI}));
  // Whose login pays for the next turn here: the machine's facts at each
  // read, with the Claude login's cached quota (never read anew) and the
  // local runtime's situation (the empty word without a runtime).
  {
    modelladder::Facts facts = modelladder::MachineFacts();
    facts.claudePools = [quotas = build.quotas, claude = bins.Claude] {
      return quotas ? quotas->cachedProviderPools("claude", claude, "") : std::vector<broker::QuotaPool>{};
    };
    facts.localSituation = [runtime = build.localAI](const Context& ctx) {
      return runtime ? runtime->Status(ctx).situation : std::string();
    };
    server->ServeRoute("registerMachine", "/machine/model-ladder", modelladder::Routes(std::move(facts)));
  }
  // The local models: without the service (no home folder) every route
  // answers 503 "models_unavailable".
  for (auto& [pattern, methods] : modelroutes::Routes(modelroutes::Deps{
           .models = build.models,
           .pool = nullptr,
           .ollama = build.localAI,
           .recall = server->recall(),
           .relay = [] { return relay::ToJSON(relay::CurrentLink()); },
           .privacy = [] { return profile::Load(); },
           .home = "",
           .client = nullptr})) {
    server->ServeRoute("registerModels", pattern, std::move(methods));
  }
  // The transcripts: TERMINAL_TRANSCRIPT_DIR, else ~/.quorvel/terminal;
  //     without them the terminals run on, unrecorded. Records of sessions
  //     whose runner is gone are closed at once.
  // The shell holder, unless QVL_PTYD is "0": shells then outlive this
  //     runner in `qvl-runner ptyd`, and the next runner on this address
  //     takes them back.
  terminal::HolderLog(log_line);
  bool holder_on = false;
  if (proc::Getenv("QVL_PTYD") != "0") {
    if (auto exe = handover::RunnerExe(""); !exe) {
      svc.Logf("terminal: no binary for the shell holder, shells live in the runner: {}", exe.error().Message());
    } else {
      holder_on = true;
      terminal::UseHolder(*exe);
      terminal::HolderOwner(addr);
      svc.Logf("terminal: shells live in the holder ({} ptyd)", *exe);
    }
  }
  std::shared_ptr<terminal::Store> transcripts;
  {
    std::string dir = proc::Getenv("TERMINAL_TRANSCRIPT_DIR");
    if (dir.empty() && !home.empty()) dir = base::Join(home, ".quorvel", "terminal");
    if (auto st = terminal::NewStore(dir); !st) {
      svc.Logf("terminal: transcripts OFF — {}", st.error().Message());
    } else if (*st) {
      transcripts = *st;
      transcripts->WithBuild(base::RunnerVersion());
      svc.Logf("terminal: transcripts in {} (owner-only)", dir);
      if (int sealed = transcripts->SealOrphansExcept(base::Time::Now(), terminal::HeldSIDs()); sealed > 0) {
        svc.Logf("terminal: {} session(s) outlived their runner — closing their records now", sealed);
      }
    }
  }
  std::vector<terminal::Option> term_opts{terminal::WithOccupancy(terminal::ProcessOccupancy)};
  // Where each shell stands now, for the machine-wide listing: one ps and
  // one lsof for all shells, answers kept for 20 s.
  {
    auto probe = std::make_shared<shellwhere::Probe>(std::chrono::seconds(20));
    term_opts.push_back(terminal::WithWhereabouts(
        [probe](const std::vector<terminal::WhereAsk>& asks) {
          std::vector<shellwhere::Ask> a;
          for (const auto& x : asks) a.push_back({.Pid = x.Pid, .Since = x.EnterAt});
          auto w = probe->LookMany(a);
          std::map<std::string, terminal::Whereabouts> out;
          for (size_t i = 0; i < asks.size(); ++i) {
            out[asks[i].SID] = {.Cwd = w[i].Cwd, .Branch = w[i].Branch, .GitRoot = w[i].Root, .Proc = w[i].Proc};
          }
          return out;
        },
        [](const std::string& folder) { return shellwhere::BranchOf(folder); }));
  }
  if (transcripts) term_opts.push_back(terminal::WithTranscripts(transcripts));
  // Every tab's own DevTools door opens a pooled browser session for the
  // tab on its first request; the pool is made below, with the features.
  auto cdp_pool = std::make_shared<std::shared_ptr<browserpool::Pool>>();
  auto cdp = std::make_shared<cdpgate::Gate>(
      [cdp_pool](const std::string& key,
                 const std::string& desk) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
        const std::shared_ptr<browserpool::Pool> pool = *cdp_pool;
        if (!pool) return Fail(Error("this runner has no browser pool"));
        browserpool::OpenRequest req;
        req.Owner = "agent:" + key;
        req.Purpose = desk;
        auto session = pool->Open(Context::Background(), req);
        if (!session) return Fail(session.error());
        return pool->DevTools(session->ID);
      });
  // The doors are not behind the route guard: while the person has
  // stopped the agents they refuse, and pressing stop ends the sockets
  // through them. The hold goes before the server does.
  cdp->SetHeld([halt = &server->halt()] { return halt->haltView().first; });
  cleanups.push_back([cdp] { cdp->SetHeld(nullptr); });
  server->halt().AddWork([cdp] { cdp->EndSockets(); });
  // A tab's door goes with its session.
  term_opts.push_back(terminal::WithOnGone([cdp](const std::string& sid) { cdp->Close(sid); }));
  terms = std::make_unique<terminal::Registry>(Context::Background(), std::move(term_opts));

  {
    terminal::Registry* reg = terms.get();
    shell_handover->Use(reg);
    cleanups.push_back([shell_handover, reg] {
      shell_handover->Use(nullptr);
      reg->Shutdown();
    });
    // /healthz and the upgrade door count the registry's live shells.
    server->SetTerminalCounts([reg] { return reg->LiveCount(); }, [reg] { return reg->HeldCount(); });
    // The hub's links count the agents that run in a workspace's terminals.
    // The work view takes one snapshot of every live terminal per request.
    server->SetWorkTerminals([reg] {
      std::vector<workview::Terminal> out;
      for (const auto& live : reg->listed("")) {
        out.push_back(workview::Terminal{.Scope = live.Scope,
                                         .Cmd = live.Cmd,
                                         .Preview = live.Preview,
                                         .Thread = live.Thread,
                                         .Cwd = live.CwdNow.empty() ? live.Cwd : live.CwdNow,
                                         .Busy = live.Busy,
                                         .Waiting = live.Waiting,
                                         .LastOutput = live.LastOutput});
      }
      return out;
    });
    server->SetTerminalCommands([reg](std::string_view scope) {
      std::vector<std::string> cmds;
      if (scope.empty()) return cmds;  // an empty scope would list every workspace
      for (const auto& live : reg->listed(scope)) cmds.push_back(live.Cmd);
      return cmds;
    });
    // A checkpoint export looks at each terminal's process tree.
    server->SetLiveTerminals([reg](std::string_view scope) {
      std::vector<wsroutes::LiveTerminal> out;
      if (scope.empty()) return out;
      for (const auto& live : reg->enrichedWith(scope)) {
        out.push_back({.Cmd = live.Cmd, .Procs = live.Procs, .Busy = live.Busy});
      }
      return out;
    });
  }
  server::Server* srv_for_terms = server.get();
  auto door = std::make_shared<termdoor::Door>(termdoor::DoorOptions{
      .Registry = terms.get(),
      .WorkspacesRoot = root_dir,
      .ProductHome = home.empty() ? std::string() : base::Join(home, ".quorvel"),
      .Agents = {.Claude = bins.Claude, .Codex = bins.Codex, .Grok = bins.Grok, .Cursor = bins.Cursor},
      .DefaultClaudeModel = defaultClaudeModel(),
      .IsHandShell = [](const net::Request& r) { return server::isHandShellRequest(r); },
      .MarkHand = [srv_for_terms](const std::string& sid, int pid) { srv_for_terms->halt().markHand(sid, pid); },
      .Transcripts = transcripts,
      .OpenHome = [manager]() -> Result<std::pair<std::string, std::string>> {
        auto home = workspace::OpenHome(manager);
        if (!home) return Fail(home.error());
        return std::make_pair(home->ID, home->Dir);
      },
      .Spawn = [](const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                  const std::vector<std::string>& env) { return terminal::Spawn(program, args, folder, env); },
      .Environ = nullptr,
      .Log = log_line,
      .SessionRoots = nullptr,
      .Halt = &srv_for_terms->halt(),
      .Pressure = nullptr,
      .LanePort = [manager](const std::string& folder) { return manager.LanePort(folder); },
      .Dispatcher = disp.get(),
      .Kick = build.wipguard ? std::function<void(const std::string&)>(
                                   [g = build.wipguard](const std::string& folder) { g->Kick(folder); })
                             : nullptr,
      .StreamPoll = {},
      .StreamKeepAlive = {},
      .ClaudeTap = [] { return claudemode::DefaultProbes().claudeStatuslineTap(); },
      .SliceGate = [](const std::string& program) { return claudemode::DefaultProbes().answersSliceGateProbe(program); },
      .Cdp = cdp,
  });
  // Delegated answering reads and types only into a live terminal of the
  // dispatch's own workspace; its own typing leaves the person's
  // last-typed time alone.
  {
    terminal::Registry* reg = terms.get();
    server->SetDelegateTerminals(server::DelegateTerminals{
        .Live = [reg](std::string_view sid, std::string_view scope) { return reg->Attach(sid, scope) != nullptr; },
        .Type = [reg](std::string_view sid, std::string_view scope, std::string_view text) -> Result<> {
          auto live = reg->Attach(sid, scope);
          if (!live) return Fail(Error("no such terminal in this workspace", ErrNotExist));
          auto n = live->Write(text);
          if (!n) return Fail(n.error());
          return Ok();
        },
        .TypedAt = [reg](std::string_view sid, std::string_view scope) {
          auto live = reg->Attach(sid, scope);
          const int64_t ns = live ? live->typedAt.load() : 0;
          return ns > 0 ? base::Time::FromUnixNano(ns) : base::Time{};
        },
        .ThreadNow = [reg](std::string_view sid, std::string_view scope) { return reg->ThreadNow(sid, scope); },
        .Busy = [door](const std::string& thread, const std::string& agent, const std::string& path) {
          if (door->turnBusy(thread)) return true;
          if (agent != "claude") return false;
          auto roots = journal::DefaultSessionRoots();
          return roots && door->sessionOpen(*roots, thread) && termdoor::recentlyWritten(path, base::Time::Now());
        },
    });
  }
  // The load statistics beside the tabs: the machine, what each live
  // terminal costs, and a day of load samples (one a minute, kept across
  // restarts), taken by a sampler that writes its file a last time when
  // the runner stops.
  {
    auto history = std::make_shared<stats::History>(1440, stats::DefaultHistoryPath());
    if (auto r = history->Load(); !r) svc.Logf("load history: starting fresh ({})", r.error().Message());
    goUntilCleanup(root, cleanups, "stats/history", [history, log_line](const Context& ctx) -> Result<> {
      stats::GoroutineAlarm alarm;
      history->Run(ctx, std::chrono::seconds(60), [&alarm, &log_line](const Context& c) {
        stats::LoadSample sample = stats::MeasureLoad(c, stats::kDataVolume);
        if (sample.Goroutines) {
          if (std::string warn = alarm.Check(*sample.Goroutines); !warn.empty()) log_line(warn);
        }
        return sample;
      });
      return Ok();
    });
    terminal::Registry* reg = terms.get();
    termstats::Sources src{.Live = [reg] { return reg->enrichedWith(""); }, .History = history.get()};
    server->ServeRoute("registerTerms", "/stats",
                       {{"GET", [src, history](net::ResponseWriter& w, net::Request& r) {
                          termstats::handleStats(w, r, src);
                        }}});
    server->ServeRoute("registerTerms", "/stats/history",
                       {{"GET", [src, history](net::ResponseWriter& w, net::Request& r) {
                          termstats::handleStatsHistory(w, r, src);
                        }}});
    // The shell shelf of a workspace, or of the workspaces root.
    server->ServeRoute("registerFlows", "/shells", {{"GET", [root_dir](net::ResponseWriter& w, net::Request& r) {
                                                      termstats::handleShellShelf(w, r, root_dir);
                                                    }}});
  }
  // 18. RestoreDiscoveredKeys (provider key discovery) plugs in here.
  // 19. The upgrade's snapshot of live shells is the terminal registry's
  //     Handover (ShellHandover above).
  // The bought-access key store is chosen once, here: the keychain when its
  // program exists, else the private key files.
  (void)bought::Keys();
  // 20. The subscription tokens an older version stored are erased, once.
  if (const int erased = accounts::EraseClaudeTokenLabels(); erased > 0) {
    svc.Logf("claude: erased {} saved subscription token(s) of an older version; add the account in QOR instead",
             erased);
  }
  // 22. The stay-awake keeper counts the server's busy work; the power and
  //     wake routes of the machine group read it.
  if (build.keeper) {
    server::Server* srv = server.get();
    build.keeper->WithBusy([srv] { return static_cast<int64_t>(srv->AwakeBusy()); });
  }
  server->ServeRoute("registerMachine", "/wake", {{"POST", wake::HandleWake}});
  server->ServeRoute("registerMachine", "/power",
                     {{"GET", [keeper = build.keeper](net::ResponseWriter& w, net::Request& r) {
                        wake::HandlePower(w, r, keeper.get());
                      }}});
  server->ServeRoute("registerMachine", "/power/sleep", {{"POST", wake::HandlePowerSleep}});
  // 23. The self-swap watch, a background task until the root context ends;
  //     stopping it is a clean-up that runs after the server's Close.
  if (proc::Getenv("RUNNER_SELF_SWAP") == "off") {
    svc.LogLine("self-swap: off by RUNNER_SELF_SWAP");
  } else if (!handover_path.empty()) {
    server::Server* srv = server.get();
    auto watch = selfswap::NewSwapWatch(
        [srv] { return srv->AwakeBusy(); },
        [handover_path, listener_ref, shell_handover]() -> Result<> {
          return shell_handover->Keep([&]() -> Result<> {
            return Fail(handover::ReplaceInPlace("", handover_path, listener_ref,
                                                 [shell_handover] { return shell_handover->Give(); }));
          });
        },
        log_line);
    if (!watch) {
      svc.Logf("self-swap: off, cannot read the binary this runner started from: {}", watch.error().Message());
    } else {
      // How often the watch looks: once a minute; the end-to-end tests
      // shorten it.
      const base::Duration every = svc.EnvInterval("RUNNER_SELF_SWAP_EVERY", selfswap::kPeriod);
      goUntilCleanup(root, cleanups, "self-swap",
                     [w = std::move(*watch), every](const Context& ctx) mutable -> Result<> {
                       w.Run(ctx, every);
                       return Ok();
                     });
    }
  }
  // The features' background tasks are stopped after the server has
  // closed (clean-ups run last registered first), so no request starts
  // one anew.
  cleanups.push_back([] { featurehost::StopMountedTasks(); });
  // 24. Closing the server is a clean-up.
  server::Server* raw = server.get();
  cleanups.push_back([raw] { raw->Close(); });
  // The server's close begins by killing the sign-ins still running.
  cleanups.push_back([sign_ins] { sign_ins->Close(); });
  // The script runs live in the server's one registry; closing stops the
  // runs without a time limit (the others end by their limit).
  auto script_runs = std::make_shared<scriptruns::Registry>();
  script_runs->SetWorldEnv([raw](const std::string& folder, std::vector<std::string> env) {
    return raw->withWorldEnv(folder, std::move(env));
  });
  // A script run (an experiment's too) is no terminal the stop could
  // freeze: pressing stop ends every one still going, whatever its limit.
  server->halt().AddWork(
      [script_runs] { (void)script_runs->StopAll("run: the person pressed stop, so the run was ended"); });
  // The computes view: the runner's shells, script runs and agent runs
  // beside the machine's heaviest processes.
  {
    computes::Sources src{
        .Shells = [reg = terms.get()](const sys::procstats::Snapshot* snap) { return reg->enrichedWith("", snap); },
        .Scripts = [script_runs] { return script_runs->LiveProcs(); },
        .Runs = [d = disp.get()] { return d->Runs(); },
        .Build = std::string(server::buildString())};
    server->ServeRoute("registerMachine", "/computes", computes::ListRoute(src));
    server->ServeRoute("registerMachine", "/computes/stop", computes::StopRoute(std::move(src)));
  }
  // The machine setup: asked of the system afresh on every request.
  server->ServeRoute("registerMachine", "/setup",
                     machinesetup::Routes(std::make_shared<const machinesetup::System>(machinesetup::FromProcess())));
  // The machine's listening ports, and tunnels that reach one of them.
  {
    ports::Routes routes{.Log = [&svc](std::string line) { svc.LogLine(line); },
                         .Stopped = [srv = server.get()] { return srv->halt().haltView().first; }};
    server->ServeRoute("registerMachine", "/ports", routes.List());
    server->ServeRoute("registerMachine", "/ports/{port}/tunnel", routes.Tunnel());
  }
  // The machine as a place to work: its environment snapshot, a
  // workspace's manifest with the verdict and its exec, the readiness
  // check with the Command Line Tools installer, and the tunnel watch.
  {
    server::Server* srv = server.get();
    auto engine_list = std::make_shared<engines::Engines>();
    if (build.models) {
      const auto& cfg = build.models->Settings();
      engine_list->Dir = cfg.EnginesDir;
      engine_list->ExeDir = cfg.ExeDir;
      engine_list->ToolStore = cfg.ToolStore;
      engine_list->GitHub = cfg.GitHub;
      engine_list->LlamaSHA256 = cfg.LlamaSHA256;
      engine_list->Search = cfg.Search;
    }
    const bool has_models = build.models != nullptr;
    auto container_engine = envstate::EngineOf(build.docker);
    machineenv::Host host{
        .wsDir = [srv](net::ResponseWriter& w, net::Request& r) { return srv->wsDir(w, r); },
        .busy = &srv->jobs(),
        .worldEnv = [srv](const std::string& folder,
                          std::vector<std::string> env) { return srv->withWorldEnv(folder, std::move(env)); },
        .probes = [container_engine] { return envstate::Defaults(container_engine); },
        .engine = [engine_list, has_models] {
          if (!has_models) return machinecheck::EngineLookup{.name = "llama-server", .status = "absent"};
          const engines::Engine e = engine_list->Find("llama-server");
          return machinecheck::EngineLookup{
              .name = e.Name, .path = e.Bin, .found = e.Present, .status = e.Source, .detail = e.Install};
        },
        .checks = machinecheck::RealLookups([engine_list] { return engine_list->LlamaBuildPinned(); },
                                            [] { return localai::FindHostBinary(); }),
        .tunnelDir = nullptr,
        .now = nullptr,
        .stopped = [srv] { return srv->halt().haltView().first; }};
    host.checks.log = [&svc](std::string line) { svc.LogLine(line); };
    auto env_routes = std::make_shared<machineenv::Routes>(std::move(host));
    server->ServeRoute("registerMachine", "/machine/env", env_routes->MachineEnv());
    server->ServeRoute("registerMachine", "/machine/check", env_routes->Check());
    server->ServeRoute("registerMachine", "/machine/check/install-command-line-tools",
                       env_routes->InstallCommandLineTools());
    server->ServeRoute("registerMachine", "/machine/tunnel", env_routes->Tunnel());
    server->ServeRoute("registerMachine", "/machine/tunnel/heal", env_routes->TunnelHeal());
    server->ServeRoute("registerWorkspaces", "/workspaces/{id}/env", env_routes->WorkspaceEnv());
    server->ServeRoute("registerWorkspaces", "/workspaces/{id}/exec", env_routes->Exec());
  }
  // The runtime profiler, answering this machine only.
  server->ServeRoute("registerPprof", "/debug/pprof/", profiler::Route());
  // The manage panel: the open projects' build output, the runner's own
  // processes and the machine's ceilings. The browser pool is made later;
  // the panel reaches it through `manage_pool` once it exists.
  auto manage_pool = std::make_shared<std::shared_ptr<browserpool::Pool>>();
  {
    auto journal = server->journal();
    auto panel = std::make_shared<manage::Panel>(manage::Sources{
        .Roots = [&manager](const Context& ctx) -> Result<std::vector<std::string>> {
          auto listed = manager.List(ctx);
          if (!listed) return Fail(listed.error());
          std::vector<std::string> roots;
          for (const auto& w : *listed) {
            if (!w.Path.empty()) {
              roots.push_back(w.Path);
            } else if (auto dir = manager.dir(w.ID)) {
              roots.push_back(*dir);
            }
          }
          return roots;
        },
        .Journal = journal ? std::function<Result<>(const manage::Note&)>([journal](const manage::Note& n) {
          journal::Event ev;
          ev.ID = n.id;
          ev.At = n.at;
          ev.Source = "manage";
          ev.Kind = "action";
          ev.Title = n.title;
          ev.Body = n.body;
          return journal->Append(ev);
        })
                           : nullptr,
        .BrowserMax = [manage_pool] { return *manage_pool ? (*manage_pool)->Max() : 0; },
        .SetBrowserMax = [manage_pool](int n) {
          if (*manage_pool) (*manage_pool)->SetMax(n);
        },
        .AgentsParallel = [bl = build.backlog] { return bl ? bl->State().MaxParallel : 0; },
        .SetAgentsParallel = [bl = build.backlog](int n) {
          if (bl) bl->SetMaxParallel(n);
        },
        .LimitsPath = build.limitsPath});
    auto tables = manage::Panel::Routes(panel);
    server->ServeRoute("registerMachine", "/manage", std::move(tables.look));
    server->ServeRoute("registerMachine", "/manage/clean", std::move(tables.clean));
    server->ServeRoute("registerMachine", "/manage/limits", std::move(tables.limits));
    server->ServeRoute("registerMachine", "/manage/processes/{pid}/stop", std::move(tables.stop));
  }

  // The times the hotkey watch is judged by: 15 s and 20 s; the end-to-end
  // tests shorten them, since a test of a silent watch would wait 20 s.
  server->halt().SetWatchLimits({.Fresh = svc.EnvDuration("QVL_STOP_BEAT_FRESH", stopswitch::kBeatFresh),
                                 .Grace = svc.EnvDuration("QVL_STOP_BOOT_GRACE", stopswitch::kBootGrace)});

  // 25. The server's route groups, then the features (the feature host's
  //     Mount with Lifetime = root and Browser = the pool, on this router).
  // The stop switch freezes and closes the registry's sessions and shows
  // the watch's rows in its read view.
  //     The read view is asked on every GET /stop, so what does not change
  //     between requests is made once (the watcher with this machine's
  //     host name), the sessions are listed as rows without the process
  //     snapshot, the folder probe, the zone and the naming the view does
  //     not show, each session's command is masked once (it never changes),
  //     the busiest program under each shell is found in a process table
  //     taken at most every 2 s instead of running ps for every request
  //     (after the first, taken while the view goes on with the last
  //     one), and each shell's preview (read from its transcript on disk)
  //     is read again only after the shell has written more: at most once
  //     a second while it writes, and once more when it has been quiet a
  //     second, by when its transcript has what it wrote. Each look is
  //     numbered and marked with what its rows came from (the registry's
  //     key, the process table) and until when time alone leaves them as
  //     they are (a shell turning quiet, its quiet seconds counting up, a
  //     preview or a table due again): while the mark holds, the view
  //     keeps the text it wrote from that look instead of looking again.
  terminal::Registry* live_reg = terms.get();
  auto stop_watcher = std::make_shared<const termwatch::Watcher>([&door, live_reg] {
    termwatch::Watcher w = door->termsWatcher();
    w.Live = [live_reg]() -> Result<std::vector<terminal::LiveInfo>> { return live_reg->listed(""); };
    w.Store = nullptr;  // previews come from the cache below
    w.Zone = nullptr;   // the view shows no zone, and each costs two file reads
    w.Procs = nullptr;  // names come from the cache below
    return w;
  }());
  struct Preview {
    std::chrono::steady_clock::time_point read{};
    int64_t bytes = 0;     // the shell's output count when it was read
    bool settled = false;  // read when the shell had been quiet a second
    std::string text{};    // masked
    bool cmd_known = false;
    std::string cmd{};  // the session's command, and masked
    std::string masked_cmd{};
    uint64_t seen = 0;  // the last look that listed the shell
  };
  struct StopViewCache {
    std::mutex mu;
    std::shared_ptr<terminal::Store> transcripts;
    std::chrono::steady_clock::time_point procs_taken{};
    bool taking_procs = false;  // a look runs ps outside the lock
    std::vector<termwatch::ProcRow> procs;
    std::map<int, std::string> busiest;  // shell pid -> its busiest program, from `procs`
    std::map<std::string, Preview, std::less<>> previews;
    uint64_t looks = 0;
    uint64_t tables = 0;  // counts the process tables taken
    // The last look whose rows a look now would give again while the
    // registry's key stays, no other table was taken and the clocks lie
    // within its times: [from, until) on each.
    struct Mark {
      uint64_t look = 0;
      std::string key;
      uint64_t table = 0;
      base::Time wall_from, wall_until;
      std::chrono::steady_clock::time_point from, until;
    } mark;
  };
  auto cache = std::make_shared<StopViewCache>();
  cache->transcripts = door->termsWatcher().Store;
  // The registry's and the watcher's clocks are the wall's here (neither
  // is set), as the marks' times assume.
  auto stop_stamp = [live_reg, cache]() -> uint64_t {
    thread_local std::string key;
    live_reg->ListedKey(key);
    // Only compared: the wall clock without the local zone, which the C
    // library gives under a lock every request would queue on.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const base::Time wall = base::Time::FromUnix(ts.tv_sec, ts.tv_nsec);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(cache->mu);
    const auto& m = cache->mark;
    if (m.look == 0 || cache->taking_procs || m.table != cache->tables || key != m.key) return 0;
    if (wall < m.wall_from || !(wall < m.wall_until) || now < m.from || now >= m.until) return 0;
    return m.look;
  };
  auto stop_look = [live_reg, stop_watcher, cache](uint64_t& stamp) -> Result<std::vector<stopswitch::TermRow>> {
    stamp = 0;
    std::string key;
    live_reg->ListedKey(key);
    const base::Time began = base::Time::Now();
    auto live = stop_watcher->LiveRows();
    if (!live) {
      // A look now fails as well: no earlier rows stand for it.
      std::lock_guard lock(cache->mu);
      cache->mark = {};
      return Fail(live.error());
    }
    base::Time wall_until = termwatch::Watcher::LiveRowsHoldUntil(*live, began);
    const auto now = std::chrono::steady_clock::now();
    const base::Time wall = base::Time::Now();
    std::unique_lock lock(cache->mu);
    const bool stale = !live->empty() && !cache->taking_procs &&
                       (cache->procs_taken == std::chrono::steady_clock::time_point{} ||
                        now - cache->procs_taken >= std::chrono::seconds(2));
    if (stale && cache->procs_taken == std::chrono::steady_clock::time_point{}) {
      // No table yet: the first look waits for one.
      cache->procs = termwatch::takePS();
      cache->procs_taken = now;
      ++cache->tables;
      cache->busiest.clear();
    } else if (stale) {
      // Other looks go on with the last table while this one runs ps.
      cache->taking_procs = true;
      lock.unlock();
      std::vector<termwatch::ProcRow> procs;
      try {
        procs = termwatch::takePS();
      } catch (...) {
        lock.lock();
        cache->taking_procs = false;
        throw;
      }
      lock.lock();
      cache->taking_procs = false;
      cache->procs = std::move(procs);
      cache->procs_taken = now;
      ++cache->tables;
      cache->busiest.clear();
    }
    const uint64_t look = ++cache->looks;
    // The table is taken again 2 s after the last, by the first look
    // that finds none being taken.
    auto until = live->empty() ? now + std::chrono::hours(24) : cache->procs_taken + std::chrono::seconds(2);
    std::vector<stopswitch::TermRow> rows;
    rows.reserve(live->size());
    for (auto& r : *live) {
      auto name = cache->busiest.find(r.Pid);
      if (name == cache->busiest.end()) {
        name = cache->busiest.emplace(r.Pid, termwatch::busiestUnder(cache->procs, r.Pid)).first;
      }
      auto it = cache->previews.find(r.SID);
      const bool current = it != cache->previews.end() && it->second.bytes == r.Bytes && it->second.settled;
      if (it == cache->previews.end() || (!current && now - it->second.read >= std::chrono::seconds(1))) {
        Preview p{.read = now,
                  .bytes = r.Bytes,
                  .settled = r.LastOutput.IsZero() || wall.Sub(r.LastOutput) >= std::chrono::seconds(1)};
        // Typed text: a command line may carry a token.
        if (cache->transcripts) p.text = secretmask::Mask(cache->transcripts->PreviewOf(r.SID, r.Scope)).text;
        if (it != cache->previews.end()) {
          p.cmd_known = it->second.cmd_known;
          p.cmd = std::move(it->second.cmd);
          p.masked_cmd = std::move(it->second.masked_cmd);
        }
        it = cache->previews.insert_or_assign(r.SID, std::move(p)).first;
      }
      Preview& seen = it->second;
      seen.seen = look;
      if (!seen.cmd_known || seen.cmd != r.Cmd) {
        seen.masked_cmd = secretmask::Mask(r.Cmd).text;
        seen.cmd = r.Cmd;
        seen.cmd_known = true;
      }
      // A preview not yet current is read again a second after it was.
      if (!(seen.bytes == r.Bytes && seen.settled)) until = std::min(until, seen.read + std::chrono::seconds(1));
      rows.push_back({.SID = std::move(r.SID), .Name = name->second, .Cmd = seen.masked_cmd,
                      .Cwd = std::move(r.Cwd), .Preview = seen.text, .State = std::move(r.State),
                      .Guests = r.Guests});
    }
    // Only the shells still live keep their cache.
    std::erase_if(cache->previews, [look](const auto& kv) { return kv.second.seen != look; });
    if (cache->taking_procs) until = now;  // another table comes: trust none of these rows
    cache->mark = {.look = look,
                   .key = std::move(key),
                   .table = cache->tables,
                   .wall_from = wall,
                   .wall_until = wall_until,
                   .from = now,
                   .until = until};
    stamp = look;
    return rows;
  };
  server->halt().SetTerminals(terminal::StopTerminals(*terms, {.look = stop_look, .stamp = stop_stamp}));
  // 21. The terminals the previous build handed over, then the holder's.
  if (int alive = terms->AdoptHandoff(taken->handoff.Sessions); alive > 0) {
    svc.Logf("handover: {} shell(s) are alive under the new build", alive);
  }
  if (int back = terminal::AdoptHeld(*terms); back > 0) {
    svc.Logf("terminal: {} shell(s) outlived the runner in the holder and are back", back);
  }
  // The holder's shells whose runner of another address is gone and has
  // not come back for them are taken in here, so none runs on unseen. The
  // grace is QVL_ORPHAN_SHELL_GRACE (20s unless set; tests shorten it).
  if (holder_on) {
    const base::Duration grace = svc.EnvDuration("QVL_ORPHAN_SHELL_GRACE", terminal::kOrphanGrace);
    const base::Duration every = std::clamp<base::Duration>(grace / 4, 100ms, 5s);
    auto watching = std::make_shared<safego::Group>();
    watching->Go(root, "terminal/orphans", [reg = terms.get(), grace, every](const Context& ctx) -> Result<> {
      terminal::WatchOrphans(ctx, *reg, grace, every);
      return Ok();
    });
    cleanups.push_back([watching] { (void)watching->Wait(); });
  }
  // The agents at the screen: the stop switch holds them from the start.
  auto screen_agents = std::make_shared<screenagents::List>();
  server->halt().SetScreen(screen_agents);
  if (auto r = server->Register(mux); !r) return Fail(Wrap(r.error(), "register routes"));
  featurehost::Options features;
  features.Lifetime = root;
  features.Ports.Set(featurehost::kSlicesStorePort, std::make_shared<SlicesStore>());
  // The forge accounts: the credentials of the runner's network git
  // commands and the identity of its commits come from them.
  std::shared_ptr<forge::AccountStore> accounts;
  std::shared_ptr<ghlend::Lender> lender;
  {
    auto h = base::UserHomeDir();
    auto store = h ? forge::NewAccountStore(homedir::ProductHome(*h)) : Result<std::shared_ptr<forge::AccountStore>>(
                                                                          Fail(h.error()));
    if (!store) {
      svc.Logf("github accounts: profiles are off: {}", store.error().Message());
    } else {
      accounts = *store;
      forge::installCredentialStep();
      // GitHub repositories without an account of their own may borrow a
      // token from the control plane, where repository names may leave.
      lender = ghlend::New(featurehost::NewCloud(), [](std::string_view kind, std::string_view folder) {
        return featurehost::MayLeave(kind, folder);
      });
      forge::setTokenLender(forge::lenderOf(lender));
      forge::setGitCredentialResolver(forge::credentialResolverFor(accounts));
      gitrun::setGitIdentityResolver(gitops::identityResolverFor(forge::identityLookupFor(accounts)));
    }
  }
  // The forge hub: the accounts, browser sign-in, the Actions view of a
  // workspace's repository, the lending state of the same lender, and
  // repository creation behind the effects approvals book.
  features.Ports.Set(features::from_github::kGitHubPort,
                     features::from_github::NewGitHubPort(accounts, lender, raw->effects()));
  // Every git command gets the pinned GitHub host keys beside the person's
  // own known hosts (nothing while no keys are pinned).
  gitrun::setSSHKnownHostsEnv(forge::sshKnownHostsEnv);
  // The git feature's repository routes reach the runner's git handlers.
  {
    std::shared_ptr<featurehost::Server> ws = featurehost::ServerOf(*server);
    // The code reviews: checks as script runs of the server's registry,
    // the reviewer through the Claude Code program found at start.
    auto reviews = std::make_shared<review::Reviews>(
        review::Options{.runs = script_runs, .claudeBin = bins.Claude, .accounts = accounts});
    cleanups.push_back([reviews] { reviews->Close(); });
    features.Ports.Set(features::git::kGitRepoPort,
                       features::git::NewGitRepoPort(
                           [ws](net::ResponseWriter& w, net::Request& r) { return ws->WorkspaceDir(w, r); },
                           [raw, accounts, blame = svc.EnvDuration("QVL_GIT_BLAME_TIMEOUT", gitrun::kDefaultTimeout)](
                               githttp::Handlers& h) {
                             h.setJobs(&raw->jobs());
                             // A checkout, pull, merge or restore changes the
                             // working tree: the search index looks again.
                             h.setRecallKick([raw] { raw->kickRecall(); });
                             h.setBlameLimit(blame);
                             if (accounts) {
                               h.setAccounts(forge::identityLookupFor(accounts));
                               h.setAccountStore(accounts);
                             }
                           },
                           reviews));
  }
  // The git feature's unpushed-work routes reach the guard, when it runs.
  if (build.wipguard) features.Ports.Set(features::git::kUnpushedPort, features::git::NewUnpushedPort(build.wipguard));
  // The editor: search through git and the document tree, language
  // servers through the WebSocket bridge (the workspace server's port).
  // How many finished debug sessions stay listed, read once here.
  const int64_t kept_debug = svc.EnvInt("QVL_DEBUG_KEPT_SESSIONS", 8);
  features.Ports.Set(features::editor::kEditorPort,
                     kept_debug > 0 ? features::editor::NewEditorPort(static_cast<size_t>(kept_debug))
                                    : features::editor::NewEditorPort());
  // The experiments: each made as a new local workspace, run as a script
  // run of the server's registry, and approved through the effects book.
  features.Ports.Set(features::experiments::kExperimentsPort,
                     NewExperimentsPort({.manager = manager, .runs = nullptr, .book = raw->effects()}, script_runs));
  // The browser session pool, one for the runner's life: its throwaway
  // session folders and its named profiles live in the folder "browser"
  // of the product home, and every session closes at shutdown.
  if (auto h = base::UserHomeDir(); !h) {
    svc.Logf("browser sessions: off, no home directory: {}", h.error().Message());
  } else {
    const std::string product = homedir::ProductHome(*h);
    const std::string browser_root = base::Join(product, "browser");
    // Sessions never outlive a runner; the folders of those a killed one
    // left are removed now, before any new session is numbered.
    if (auto left = browserpool::SweepSessionFolders(browser_root); !left.empty()) {
      svc.Logf("browser sessions: removed {} folder(s) a stopped runner left: {}", left.size(), base::Join(left, ", "));
    }
    // The sessions' doors answer outside the route guard: while the
    // person has stopped the agents they refuse, and pressing stop ends
    // the sockets through them. The hold goes before the server does.
    auto driver = std::make_shared<browserpool::PlaywrightDriver>(browser_root);
    driver->SetHeld([halt = &server->halt()] { return halt->haltView().first; });
    cleanups.push_back([driver] { driver->SetHeld(nullptr); });
    server->halt().AddWork([driver] { driver->EndSockets(); });
    auto pool = std::make_shared<browserpool::Pool>(browserpool::PoolConfig{
        .driver = driver,
        .max = build.browserSessions,
        .profile = [browser_root](std::string_view id) { return base::Join(browser_root, id); },
        .profiles = std::make_shared<browserpool::Profiles>(browser_root),
        .now = nullptr,
        .life = root});
    features.Ports.Set(features::browser::kBrowserPort, pool);
    *manage_pool = pool;
    *cdp_pool = pool;
    cleanups.push_back([pool] { pool->CloseAll(Context::Background()); });
  }
  features.Ports.Set(qvl::features::terminal::kTerminalPort, qvl::features::terminal::NewDoorPort(door));
  // The memory feature's routes reach the server's memory, recall and
  // knowledge through one port.
  {
    auto h = base::UserHomeDir();
    features.Ports.Set(features::memory::kMemoryPort,
                       features::memory::NewServerPort({.knowledge = knowledge,
                                                        .recall = raw->recall(),
                                                        .memory = raw->memory(),
                                                        .kick = [raw] { raw->kickRecall(); },
                                                        .busy = &raw->jobs(),
                                                        .root = raw->manager().Root,
                                                        .groupRoots = raw->groupRoots(),
                                                        .home = h ? *h : std::string(),
                                                        .brains = build.brains,
                                                        .token = token}));
  }
  // The atlas feature builds the repository atlas of a workspace and reads
  // its estate and its inventory.
  features.Ports.Set(features::atlas::kAtlasPort, features::atlas::NewHostPort());
  // The calls feature serves the machine's own screen; remote input stops
  // while the person has stopped or paused the agents.
  features.Ports.Set(features::calls::kScreenAgentsPort,
                     NewScreenAgentsPort(screen_agents, [srv = server.get()] { return srv->halt().haltView(); }));
  features.Ports.Set(features::calls::kCallsPort,
                     NewCallsPort({.stopped =
                                       [srv = server.get(), screen_agents] {
                                         return screen_agents->paused() || srv->halt().haltView().first;
                                       },
                                   .note = ScreenNote(server->journal(), log_line),
                                   .log = log_line,
                                   .docker = build.docker,
                                   .home = home.empty() ? std::string() : homedir::ProductHome(home),
                                   .hostProgram = deskHostProgram()}));
  // The Docker panel reaches the engine client and the journal.
  features.Ports.Set(features::nodes::kDockerPort,
                     features::nodes::NewServerPort({.engine = build.docker,
                                                     .journal = raw->journal(),
                                                     .socket = [] { return docker::SocketPath(); },
                                                     .cli = [] { return !sys::toolpath::Find({"docker"}).empty(); }}));
  // The delivery lanes read the board and the feed with the task tools'
  // control-plane call. The self-hosted build server's board and
  // dispatcher, and the promotion to staging, come from the environment;
  // without them their routes answer "_unconfigured". Tokens are never
  // logged.
  std::shared_ptr<delivery::Promoter> promoter;
  if (auto words = base::Fields(svc.Env("DELIVERY_PROMOTE_TOKEN_COMMAND", "")); !words.empty()) {
    auto p = std::make_shared<delivery::GitHubPromoter>();
    p->TokenCommand = std::move(words);
    p->Repository = svc.Env("DELIVERY_GITHUB_REPOSITORY", "");
    promoter = std::move(p);
  }
  std::shared_ptr<delivery::Forgejo> forgejo;
  const std::string forgejo_token = svc.Env("FORGEJO_API_TOKEN", "");
  if (!forgejo_token.empty() || promoter) {
    forgejo = std::make_shared<delivery::Forgejo>();
    forgejo->BaseURL = svc.Env("FORGEJO_URL", "http://127.0.0.1:3000");
    forgejo->Token = forgejo_token;
    forgejo->Repository = svc.Env("FORGEJO_REPOSITORY", "");
    forgejo->Promote = promoter;
    log_line(fmt::format("delivery: self-hosted adapter enabled (forgejo {}, promote {})", !forgejo_token.empty(),
                         promoter != nullptr));
  }
  std::shared_ptr<delivery::Board> ci_board;
  if (const std::string repo = svc.Env("FORGEJO_REPOSITORY", ""); !repo.empty()) {
    ci_board = std::make_shared<delivery::Board>();
    ci_board->Repository = repo;
    ci_board->Container = svc.Env("FORGEJO_CONTAINER", "quorvel-forgejo-forgejo-1");
    ci_board->Database = svc.Env("FORGEJO_DB", "/data/gitea/gitea.db");
    ci_board->Public = svc.Env("QUORVEL_FORGEJO_PUBLIC", "");
    log_line(fmt::format("delivery: CI board enabled for {}", repo));
  }
  lanegather::setDefaultCloud(featurehost::laneCloud);
  features.Ports.Set(features::delivery::kDeliveryPort,
                     features::delivery::NewScriptPort(
                         script_runs, {.delivery = forgejo,
                                       .ciBoard = ci_board,
                                       .lanesCloud = nullptr,
                                       .logBoard = [log_line](const Error& e) {
                                         log_line(fmt::format("ci board: {}", e.Message()));
                                       }}));
  // The busy count: the script runs not finished and the terminals that
  // printed lately (within RUNNER_TERMINAL_WORKING_FOR, 15 minutes unless
  // set) count as work in progress.
  raw->SetBusySources(
      [script_runs] { return script_runs->Running(); },
      [reg = terms.get(), within = svc.EnvDuration("RUNNER_TERMINAL_WORKING_FOR", terminal::kWorkingWindow)] {
        return reg->WorkingCount(within);
      });
  // The ai feature's usage, capacity, route-decision and economy routes
  // read the broker the dispatcher was given.
  {
    const workspace::Broker& broker = disp->broker();
    features.Ports.Set(features::ai::kAIPort, NewAIPort({.ledger = broker.ledger,
                                                         .router = broker.router,
                                                         .snapshots = broker.snapshots,
                                                         .economyPath = build.economyPath,
                                                         .pricesPath = build.pricesPath,
                                                         .reserve = build.reserve,
                                                         .planner = build.planner},
                                                        {.agents = build.agentCache,
                                                         .bins = build.bins,
                                                         .probes = build.accountProbes,
                                                         .quotas = build.quotas,
                                                         .signIn = {.start =
                                                                        [sign_ins](const Context&,
                                                                                   const accounts::ProviderAccount& a) {
                                                                          return sign_ins->StartAccountLogin(a);
                                                                        },
                                                                    .state =
                                                                        [sign_ins](std::string_view id) {
                                                                          return sign_ins->AccountState(id);
                                                                        }},
                                                         .forgetAgents = [agents = build.agentCache] { agents->forgetAgents(); },
                                                         .manager = sign_ins,
                                                         .localAgent = ollamaReachable},
                                                        companionViews(build, *raw)));
    // The keys chosen in key discovery are granted again, beside the
    // server: a chosen shell key waits for the login shell's reading.
    auto regrant = std::make_shared<safego::Group>();
    regrant->Go(root, "discover/regrant", [](const Context& ctx) -> Result<> {
      accountroutes::RestoreDiscoveredKeys(ctx);
      return Ok();
    });
    cleanups.push_back([regrant] { (void)regrant->Wait(); });
  }
  // The qor feature's life doors and journal stream reach the server's
  // handlers and journal.
  features.Ports.Set(features::qor::kLifePort, NewLifePort(*raw));
  // Runs bound to an account and its computer go to the fleet's dispatcher.
  features.Ports.Set(features::agents::kAccountRunsPort, std::make_shared<AccountRuns>(disp.get()));
  features.Ports.Set(features::qor::kJournalStreamPort, NewJournalPort(*raw));
  cleanups.push_back([script_runs] { script_runs->StopUnbounded(); });
  if (auto r = featurehost::Mount(mux, *server, std::move(features)); !r) {
    return Fail(Wrap(r.error(), "mount features"));
  }
  // The fleet's runs end first on the way out, while what they use is
  // still there; each is left for the next start to find cut off, as a
  // crash or an upgrade leaves it.
  cleanups.push_back([d = disp.get()] { d->Shutdown(); });

  // 26. The pid file.
  auto pid_cleanup = leftover::WritePidFile(proc::Getenv("RUNNER_PID_FILE"));
  if (!pid_cleanup) {
    svc.Logf("pid file: {}", pid_cleanup.error().Message());
  } else {
    cleanups.push_back(std::move(*pid_cleanup));
  }

  // 27. The summary line.
  svc.Logf(
      "terminal mode; agents=(claude:{} codex:{} google:{} gemini:{} grok:{}) + workspaces + fleet({} slots) at "
      "http://{} (auth={}, workdir={}, workspaces={})",
      bins.Claude, bins.Codex, bins.GoogleAI, bins.Gemini, bins.Grok, disp->Slots(), addr, !token.empty(),
      base::Quote(workdir), base::Quote(root_dir));

  // Serve until the root context ends.
  auto served = svc.RunListener(root, std::move(listener), mux.AsHandler());

  // The unpushed-work guard's last pass, at most 14 s.
  if (build.wipguardDone && !build.wipguardDone(14s)) {
    svc.LogLine("wipguard: the last snapshot did not finish in time");
  }
  // Clean-ups in reverse order of registration; the listener went with
  // the HTTP server.
  runCleanups(cleanups);
  return served;
}

}  // namespace qvl::runner
