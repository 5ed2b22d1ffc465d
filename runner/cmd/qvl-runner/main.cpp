// qvl-runner: the runner daemon, and at the same time a few small programs.
// The first argument and a few settings decide what the process becomes, in
// this order: the version words (answered before the program's static
// set-up runs); the run watch ("runwatch", alone); the shell holder
// ("ptyd"); the git askpass answerer (QUORVEL_ASKPASS=1); then, after the
// common set-up, the subcommands ("node", "connect", "selftest", "lanes",
// "import"); serving the local runner (TERMINAL_ADDR); and otherwise the
// lane worker.
#include <unistd.h>

#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chassis/chassis.hpp"
#include "platform/base/allocator.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/version.hpp"
#include "platform/base/on_exit.hpp"
#include "runner/internal/terminals/ptyd/ptyd.hpp"
#include "platform/base/context.hpp"
#include "platform/proc/proc.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"
#include "runner/internal/codemap/importcmd/importcmd.hpp"
#include "runner/internal/context/probes/probes.hpp"
#include "platform/crash/crash.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/core/leftover/leftover.hpp"
#include "runner/internal/service/claim/connect.hpp"
#include "runner/internal/service/node/node.hpp"
#include "runner/internal/service/selftest/selftest.hpp"
#include "runner/internal/core/runwatch/runwatch.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/flows/lanecfg/lanecfg.hpp"

namespace qvl::runner {
namespace {

bool isVersionWord(std::string_view a) { return a == "-v" || a == "version" || a == "-version" || a == "--version"; }

// Writes both parts whole to standard output; false when it takes them
// only in part or not at all.
bool writeAll(std::span<iovec> parts) {
  while (!parts.empty()) {
    const ssize_t w = ::writev(STDOUT_FILENO, parts.data(), static_cast<int>(parts.size()));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<size_t>(w);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return true;
}

// The version words, which people and scripts run often, are answered
// before any of the program's own static set-up runs: the features'
// registrations, the C++ streams and their locale, the tables the
// packages build, and the exit handlers that take them down again are
// all work the answer never needs. The C library calls the program's
// initializers with the program's arguments; this one is ordered before
// every initializer without a priority of its own, and the process ends
// straight after writing, without running the exit handlers of what was
// never set up.
[[gnu::constructor(101)]] void answerVersionFirst(int argc, char** argv, char** /*envp*/) {
  if (argc < 2 || !isVersionWord(argv[1])) return;
  const std::string_view version = base::RunnerVersion();
  iovec parts[2] = {{const_cast<char*>(version.data()), version.size()}, {const_cast<char*>("\n"), 1}};
  // A version nobody could read (standard output closed or full) is a
  // failure, so a script that checks the answer sees it, and says so.
  if (writeAll(parts)) ::_exit(0);
  static constexpr std::string_view kUnwritten = "qvl-runner: standard output could not be written\n";
  (void)!::write(STDERR_FILENO, kUnwritten.data(), kUnwritten.size());
  ::_exit(1);
}

int runnerMain(int argc, char** argv) {
  // 0. The run watch: it reads the runner's lines on its standard input and
  //    needs nothing of the set-up below.
  if (argc == 2 && std::string_view(argv[1]) == runwatch::kModeWord) return runwatch::Main(STDIN_FILENO);
  // 1. The version words were answered before the static set-up, see
  //    answerVersionFirst.
  // The runner and the shell holder live long and work in bursts: what a
  // burst freed goes back to the system rather than staying resident.
  base::ReturnFreedMemoryPromptly();
  // Before anything else: where this image was started from (the upgrade
  // execs into that path even after the file was replaced), and the
  // children a previous image left to this process.
  handover::RecordStartedFrom();
  leftover::ScanAtStart();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string_view first = args.empty() ? std::string_view() : args[0];

  // 2. The shell holder, with the runner's build string.
  if (first == "ptyd") return ptyd::Main(base::BuildID());
  // 3. The git askpass answerer: git asks it for a user name or a token.
  if (proc::Getenv("QUORVEL_ASKPASS") == "1") return forge::RunAskpass(first, stdout);

  // 4. The common set-up.
  // 4.0 A serving runner needs digests and random bytes soon after it
  //     starts (tokens, ids, its first requests); libcrypto is opened in
  //     the background meanwhile, so that opening it (tens of
  //     milliseconds) does not hold up the listener or the first request.
  //     Short subcommands are not made to load it.
  safego::Group opening_crypto;
  base::OnExit wait_for_crypto{[&opening_crypto] { (void)opening_crypto.Wait(); }};
  const bool quick = first == "lanes" || first == "connect" || first == "selftest" || first == "import";
  if (first == "node" || (!quick && !proc::Getenv("TERMINAL_ADDR").empty())) {
    opening_crypto.Go(Context::Background(), "crypto/open", [](const Context&) -> Result<> {
      base::OpenCrypto();
      return Ok();
    });
  }
  // 4.1 The service frame.
  chassis::Service svc = chassis::New("runner");
  // 4.2 The agent programs and the work folder.
  const Agents agents = resolveAgents();
  const std::string workdir = proc::Getenv("WORKSPACE_DIR");
  // 4.3 The runner logger is the service frame's line logger (svc.LogLine).
  // 4.4 The root context ends on SIGINT or SIGTERM, or through stopRunner.
  auto [root, cancel_root] = WithCancel(SignalContext({SIGINT, SIGTERM}));
  setStopRunner(cancel_root);
  base::OnExit release_root{[cancel = cancel_root] {
    setStopRunner(nullptr);
    cancel();
  }};
  // 4.5 The resident log.
  base::OnExit restore_output;
  if (const std::string log_file = proc::Getenv("RUNNER_LOG_FILE"); !log_file.empty()) {
    auto restore = leftover::RedirectOutput(log_file);
    if (!restore) {
      svc.Logf("resident log: {}", restore.error().Message());
    } else {
      restore_output.fn = std::move(*restore);
    }
  }
  // 4.6 Crash reporting: last run's panic output becomes a report, the
  //     handlers are armed and waiting reports go out once.
  const auto runner_log = [&svc](std::string_view line) { svc.LogLine(line); };
  //     A report's message and log tail leave the machine, so they go
  //     through the one secret mask on the way.
  base::OnExit stop_crash{
      crash::Start(base::RunnerVersion(), proc::Getenv("RUNNER_LOG_FILE"), runner_log, &secretmask::MaskStrings)};
  // 4.7 The panic-safe starter logs through the runner logger.
  safego::SetLogf(runner_log);
  // 4.8 Leave the desktop app's session when asked.
  if (proc::Getenv("QVL_DETACH") == "1" && ::setsid() >= 0) {
    svc.LogLine("runner: moved to its own session — closing the app window no longer kills the shells");
  }
  // 4.9 The temporaries that a write killed half-way (SIGKILL, power loss)
  //     left beside the state files, before any service writes there.
  removeStaleTemps(svc);

  // 5. Subcommands, chosen even when TERMINAL_ADDR is set.
  auto run_node = [&](const std::vector<std::string>& node_args) {
    node::Options opts;
    opts.serve = [&svc](const Context& ctx, const node::ServeConfig& cfg) -> Result<> {
      return serveTerminal(ctx, svc, cfg.listen,
                           Agents{cfg.agents.claude, cfg.agents.codex, cfg.agents.antigravity, cfg.agents.gemini},
                           cfg.work_dir);
    };
    return node::RunNode(root, svc, node_args,
                         node::AgentPaths{agents.claude, agents.codex, agents.antigravity, agents.gemini}, workdir,
                         std::move(opts));
  };
  if (first == "node") return run_node(std::vector<std::string>(argv + 2, argv + argc));
  // The claim: on success this process becomes the node, paired with the
  // code the claim desk granted.
  if (first == "connect") return claim::RunConnect(root, svc, std::vector<std::string>(argv + 2, argv + argc), run_node);
  if (first == "lanes") {
    if (auto r = lanecfg::PrintLanes(std::cin, std::cout); !r) svc.Fatal(r.error());
    return 0;
  }
  if (first == "selftest") {
    // Measured now, not the process's kept facts: a person asks for today.
    for (const auto& line : selftest::Lines(selftest::Run(root))) std::printf("%s\n", line.c_str());
    // Lines nobody could read (standard output full or closed) are no
    // answer, as with the version.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    std::fputs("qvl-runner selftest: standard output could not be written\n", stderr);
    return 1;
  }
  if (first == "import") {
    auto svc = probes::NewLiveService();
    const int code =
        importcmd::Run(*svc, std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
    svc->Close();
    // A map nobody could read (standard output full or closed) is no
    // success, as with the self-test.
    std::cout.flush();
    if (code == 0 && !std::cout) {
      std::cerr << "qvl-runner import: standard output could not be written\n";
      return 1;
    }
    return code;
  }

  // 6. Serving the local runner.
  if (const std::string addr = proc::Getenv("TERMINAL_ADDR"); !addr.empty()) {
    auto served = serveTerminal(root, svc, addr, agents, workdir);
    if (!served) svc.Fatal(served.error());
    return 0;
  }

  // 7. The lane worker.
  laneWorker(root, svc, agents, workdir);
  return 0;
}

}  // namespace
}  // namespace qvl::runner

int main(int argc, char** argv) { return qvl::runner::runnerMain(argc, argv); }
