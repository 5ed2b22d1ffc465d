// Node mode: what the machine service runs, `qvl-runner node [flags]`.
//
// It serves the local runner on a loopback address only, settles the shared
// bearer token (and puts it in `TERMINAL_TOKEN`, with `QUORVEL_NODE_MODE` =
// "1", for the local runner in the same process), starts the local runner as
// the named task "node/local-runner", waits for its `/healthz`, watches power
// and runs the outbound relay until the root context ends. It leaves only
// after the local runner has finished its own shutdown.
//
//   node::Options opts;
//   opts.serve = [&](const qvl::Context& ctx, const node::ServeConfig& cfg) -> qvl::Result<> {
//     return serveTerminal(ctx, svc, cfg.listen, cfg.agents, cfg.work_dir);
//   };
//   return node::RunNode(root, svc, {argv + 2, argv + argc}, agents, work_dir, std::move(opts));
//
// Flags (one or two dashes, Go's rules): --control, --pair, --takeover,
// --name, --state, --listen (default 127.0.0.1:7681; loopback only).
//
// Its routes, settings and limits, for the person who runs it: docs/relay.md.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/service/relay/relay.hpp"
#include "platform/sys/power.hpp"

namespace qvl::chassis {
class Service;
}  // namespace qvl::chassis

namespace qvl::node {

// The listen address when neither --listen nor QUORVEL_NODE_LISTEN gives one.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7681";
// The name of the local runner's task.
inline constexpr std::string_view kLocalRunnerTask = "node/local-runner";

// The agent programs the entry resolved.
struct AgentPaths {
  std::string claude;
  std::string codex;
  std::string antigravity;
  std::string gemini;
};

// What node mode hands the local runner's serving.
struct ServeConfig {
  // The checked loopback address to listen on ("127.0.0.1:7681").
  std::string listen;
  AgentPaths agents;
  // The work folder handed to every mode that runs agents (WORKSPACE_DIR).
  std::string work_dir;
};

// Serves the local runner until `ctx` ends and returns once its shutdown
// and clean-ups have run; an error means it died. The token is in
// `TERMINAL_TOKEN` by the time it is called.
using ServeFunc = std::function<Result<>(const Context& ctx, const ServeConfig& cfg)>;

// What RunNode works with. Only `serve` must be set; the rest default to
// the real parts.
struct Options {
  // The local runner's serving (required).
  ServeFunc serve;
  // The relay loop and its helpers.
  relay::RunFunc relay_run = relay::Run;
  std::function<bool()> announce_sleeping = relay::AnnounceSleeping;
  relay::WaitFunc wait_identity_cleared = relay::WaitIdentityCleared;
  // The power watcher.
  sys::power::WatchFunc watch_power = sys::power::WatchPower;
  // Where flag errors and the usage go; standard error when null.
  std::ostream* flag_output = nullptr;
  // How long the local runner has to answer /healthz.
  base::Duration health_limit = std::chrono::seconds(60);
  // How often standby looks again whether the address is still held.
  base::Duration standby_poll = std::chrono::seconds(5);
  // How long node mode waits, once the root context ended, for the local
  // runner to finish its shutdown (10 s for the HTTP server, 14 s for the
  // last snapshot, then its clean-ups) before it leaves without it.
  base::Duration shutdown_wait = std::chrono::seconds(60);
};

// Runs node mode with `args` (the words after "node") until `root` ends.
// Returns 0 when node mode ends normally (the root context ended, or standby
// left so the supervisor starts a fresh runner). Every failure goes through
// `svc.Fatal` ("fatal" record, exit status 1); should that return (a test
// frame), RunNode returns 1. Lines are logged through `svc`.
[[nodiscard]] int RunNode(const Context& root, const chassis::Service& svc, const std::vector<std::string>& args,
                          const AgentPaths& agents, const std::string& work_dir, Options opts);

// Checks that `address` is "host:port" with a loopback host: "localhost" in
// any case, an address of 127.0.0.0/8 or ::1. Errors: "--listen must be
// host:port: <why>" and "--listen must use a loopback address; remote access
// goes through the outbound relay".
[[nodiscard]] Result<> requireLoopback(std::string_view address);

// Polls `base` + "/healthz" without a token at once and then every 100 ms
// (each probe at most 5 s) until it answers 200: nothing then; "local runner
// did not start at <base>" after `limit`; the context's error when `ctx`
// ends first.
[[nodiscard]] Result<> waitForLocalRunner(const Context& ctx, const std::string& base,
                                          base::Duration limit = std::chrono::seconds(60));

// Whether something accepts TCP connections at `address` within 1 s (the
// connection is closed at once).
[[nodiscard]] bool portHeld(const std::string& address);

// Waits `d`: true when it passed, false when `ctx` ended first.
[[nodiscard]] bool sleepOrDone(const Context& ctx, base::Duration d);

// The address relayed requests are replayed to: "http://" + host:port of
// `override_url` when it is a plain http URL to a loopback IP literal with a
// port and no path (other than "/"), query or user information; otherwise
// `default_url` unchanged.
[[nodiscard]] std::string relayLocalURL(const std::string& default_url, std::string_view override_url);

// Runs the relay through refusals of this identity: on
// relay::ErrIdentityRefused it logs, waits with `wait` until the identity is
// cleared and runs the relay again; the local runner keeps serving all along.
// Returns nothing when `ctx` ended, any other relay error unchanged.
[[nodiscard]] Result<> keepLocalThroughRefusal(const Context& ctx, const std::string& state_path,
                                               const std::string& local_url,
                                               const std::function<Result<>(const Context&)>& run,
                                               const relay::WaitFunc& wait,
                                               const std::function<void(std::string_view)>& log);

}  // namespace qvl::node
