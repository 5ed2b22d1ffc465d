#include "runner/internal/service/node/node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "chassis/chassis.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/flag/flag.hpp"
#include "platform/net/client.hpp"
#include "platform/net/loopback.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/machinesetup/machinesetup.hpp"
#include "runner/internal/service/node/auth.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::node {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHealthTick = milliseconds(100);
constexpr auto kHealthProbeTimeout = seconds(5);
constexpr auto kDialTimeout = seconds(1);

std::string getenvOr(std::string_view key, std::string_view fallback = "") {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// Go's net.SplitHostPort, with its messages.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", hp, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp.front() == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

// One TCP connection attempt to `ai` that gives up at `deadline`.
bool dialOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

// The local runner task's outcome, shared with the task so that node mode
// may leave without it when its shutdown hangs.
struct LocalRunner {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::optional<Error> died;

  void Finish(std::optional<Error> err) {
    std::lock_guard lock(mu);
    finished = true;
    died = std::move(err);
    cv.notify_all();
  }
  // True when the task finished within `limit`.
  bool WaitFinished(base::Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return finished; });
  }
  std::optional<Error> Died() {
    std::lock_guard lock(mu);
    return died;
  }
};

}  // namespace

Result<> requireLoopback(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Wrap(hp.error(), "--listen must be host:port"));
  const std::string& host = hp->first;
  if (net::IsLoopbackHost(host)) return Ok();
  return Failf("--listen must use a loopback address; remote access goes through the outbound relay");
}

Result<> waitForLocalRunner(const Context& ctx, const std::string& base, base::Duration limit) {
  const net::Client client;
  net::ClientRequest req;
  req.url = base + "/healthz";
  req.timeout = kHealthProbeTimeout;
  req.max_body = size_t{1} << 20;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  auto next_tick = start + kHealthTick;
  for (;;) {
    auto resp = client.Do(ctx, req);
    if (resp && resp->status == 200) return Ok();
    // Wait for the next tick (ticks missed by a slow probe are dropped),
    // the deadline or the end of the context, whichever comes first.
    auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += kHealthTick;
    const auto until = std::min(next_tick, deadline);
    if (ctx.WaitFor(std::chrono::duration_cast<base::Duration>(until - now))) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Failf("local runner did not start at {}", base);
  }
}

bool portHeld(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = hp->first.empty() ? std::string("localhost") : hp->first;
  if (::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  bool held = false;
  for (const addrinfo* ai = res; ai != nullptr && !held; ai = ai->ai_next) held = dialOne(ai, deadline);
  ::freeaddrinfo(res);
  return held;
}

bool sleepOrDone(const Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }

std::string relayLocalURL(const std::string& default_url, std::string_view override_url) {
  std::string_view u = override_url;
  if (u.empty()) return default_url;
  const size_t colon = u.find(':');
  if (colon == std::string_view::npos || !base::EqualFold(u.substr(0, colon), "http")) return default_url;
  u.remove_prefix(colon + 1);
  if (!u.starts_with("//")) return default_url;
  u.remove_prefix(2);
  if (const size_t hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::string_view query;
  if (const size_t q = u.find('?'); q != std::string_view::npos) {
    query = u.substr(q + 1);
    u = u.substr(0, q);
  }
  if (!query.empty()) return default_url;
  const size_t slash = u.find('/');
  const std::string_view authority = u.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  if (!path.empty() && path != "/") return default_url;
  if (authority.find('@') != std::string_view::npos) return default_url;
  auto hp = splitHostPort(authority);
  if (!hp || hp->second.empty()) return default_url;
  for (char c : hp->second) {
    if (c < '0' || c > '9') return default_url;
  }
  // A bracketed host is an IPv6 literal; a bare one must not hold colons.
  if (!net::IsLoopbackIP(hp->first)) return default_url;
  return "http://" + std::string(authority);
}

Result<> keepLocalThroughRefusal(const Context& ctx, const std::string& state_path, const std::string& local_url,
                                 const std::function<Result<>(const Context&)>& run, const relay::WaitFunc& wait,
                                 const std::function<void(std::string_view)>& log) {
  for (;;) {
    auto r = run(ctx);
    if (ctx.Done()) return Ok();
    if (r || !Is(r.error(), relay::ErrIdentityRefused)) return r;
    log(fmt::format(
        "node relay refused: {}; local runner keeps serving {}, the relay waits for node.json to change (`qvl "
        "machine status`, `qvl onboard --node <code> --takeover`)",
        r.error(), local_url));
    if (!wait(ctx, state_path)) return Ok();
    log("node relay: the identity changed, dialing again");
  }
}

int RunNode(const Context& root, const chassis::Service& svc, const std::vector<std::string>& args,
            const AgentPaths& agents, const std::string& work_dir, Options opts) {
  auto fatal = [&](const Error& err) {
    svc.Fatal(err);
    return 1;
  };
  if (!opts.serve) return fatal(Errorf("node mode: no local runner to serve"));

  // Flags; their defaults come from the environment.
  std::string default_state = getenvOr("QUORVEL_NODE_STATE");
  if (default_state.empty()) {
    if (auto p = relay::DefaultStatePath()) default_state = *p;
  }
  flag::FlagSet fs("qvl-node");
  if (opts.flag_output != nullptr) fs.SetOutput(*opts.flag_output);
  std::string* control = fs.String(
      "control", getenvOr("QUORVEL_CONTROL_URL"),
      fmt::format("the control-plane URL; empty means the plane this node was paired with, else {}",
                  qvlauth::kDefaultControlURL));
  std::string* pair = fs.String("pair", getenvOr("QUORVEL_PAIR_CODE"), "one-time pairing code");
  bool* takeover =
      fs.Bool("takeover", false, "with --pair: move the identity in the state file to THIS machine and revoke the old one");
  std::string* name = fs.String("name", getenvOr("QUORVEL_NODE_NAME"), "device name shown in Quorvel");
  std::string* state = fs.String("state", default_state, "persistent node credential file");
  std::string* listen_flag =
      fs.String("listen", getenvOr("QUORVEL_NODE_LISTEN", kDefaultListen), "loopback runner address");
  if (auto r = fs.Parse(args); !r) return fatal(r.error());
  const std::string listen = *listen_flag;

  // The runner's API grants shells and files: loopback only.
  if (auto r = requireLoopback(listen); !r) return fatal(r.error());

  // Standby: a runner that is already working keeps the address; leave
  // once it lets go so the supervisor starts a fresh one.
  if (getenvOr("QUORVEL_NODE_STANDBY") == "1" && portHeld(listen)) {
    svc.Logf("standby: {} is held by the runner that is already working; waiting for it to stop", listen);
    while (portHeld(listen)) {
      if (!sleepOrDone(root, opts.standby_poll)) break;
    }
    svc.LogLine("standby: leaving so the supervisor starts a fresh runner");
    return 0;
  }

  // The token and the environment, settled before any task starts.
  const std::string token_path = sharedTokenPath();
  auto token = terminalAuth(base::TrimSpace(getenvOr("TERMINAL_TOKEN")), sharedToken(token_path), randomLocalToken,
                            [&](const std::string& t) { rememberSharedToken(token_path, t); });
  if (!token) return fatal(Wrap(token.error(), "local runner token"));
  if (::setenv("TERMINAL_TOKEN", token->c_str(), 1) != 0) {
    return fatal(Wrap(ErrnoError("setenv", errno), "configure local runner"));
  }
  if (::setenv("QUORVEL_NODE_MODE", "1", 1) != 0) return fatal(Wrap(ErrnoError("setenv", errno), "mark node mode"));

  // The local runner's address.
  const std::string local_url = "http://" + listen;

  // Everything below ends with `ctx`: the root context, or the death of the
  // local runner.
  auto [ctx, cancel] = WithCancel(root);

  // The local runner, as a named panic-safe task; its outcome comes back
  // through `local`, and its death ends everything else through `cancel`.
  auto local = std::make_shared<LocalRunner>();
  safego::Go(ctx, std::string(kLocalRunnerTask),
             [local, cancel, serve = opts.serve,
              cfg = ServeConfig{.listen = listen, .agents = agents, .work_dir = work_dir}](const Context& c) -> Result<> {
               auto served = safego::Run(c, fmt::format("{}/serve", kLocalRunnerTask),
                                         [&](const Context& sc) { return serve(sc, cfg); });
               std::optional<Error> died;
               if (!served) died = Wrap(served.error(), "local runner died");
               const bool failed = died.has_value();
               local->Finish(std::move(died));
               if (failed) cancel();
               return Ok();
             });

  // Node mode never leaves while the local runner is still shutting down:
  // its last snapshot and clean-ups would be cut off by the process exit.
  auto leave = [&, cancel = cancel](std::optional<Error> err) -> int {
    cancel();
    if (!local->WaitFinished(opts.shutdown_wait)) {
      svc.Logf("node: the local runner did not finish its shutdown within {}; leaving without it",
               base::FormatDuration(opts.shutdown_wait));
    }
    if (auto died = local->Died()) return fatal(*died);
    if (err) return fatal(*err);
    return 0;
  };

  // Wait until it answers.
  if (auto r = waitForLocalRunner(ctx, local_url, opts.health_limit); !r) {
    if (root.Done()) return leave(std::nullopt);
    return leave(r.error());
  }

  // Where the relay dials, and the line that says node mode is up.
  const std::string control_url = relay::ResolveControlURL(*control, *state);
  // The address may carry a login; its password stays out of the log.
  svc.Logf("node mode; name={} control={} local={}", base::Quote(*name), secretmask::Mask(control_url).text, local_url);

  // The power watch, for the life of node mode.
  std::jthread power([&, ctx = ctx] {
    opts.watch_power(
        ctx,
        [&] {
          if (opts.announce_sleeping && opts.announce_sleeping()) svc.LogLine("power: going to sleep — told the hub");
        },
        [&] { svc.LogLine("power: awake again"); });
  });

  // The relay, on this thread, until the context ends.
  // The relay's lines carry the hub's own words (refusal reasons, answer
  // bodies): they pass the one secret mask on their way to the log.
  const std::function<void(std::string_view)> log = [&svc](std::string_view line) {
    svc.LogLine(secretmask::Mask(line).text);
  };
  const auto setup = std::make_shared<const machinesetup::System>(machinesetup::FromProcess());
  const relay::Config cfg{
      .ControlURL = control_url,
      .PairCode = *pair,
      .Name = *name,
      .Version = std::string(base::RunnerVersion()),
      .StatePath = *state,
      .LocalURL = relayLocalURL(local_url, getenvOr("QUORVEL_RELAY_LOCAL_URL")),
      .LocalToken = *token,
      .Takeover = *takeover,
      .Log = log,
      .HTTPClient = nullptr,
      .SetupName = [setup] { return machinesetup::Name(*setup); },
      .Roles = [setup, ctx = ctx] { return machinesetup::Roles(ctx, *setup); },
  };
  auto relayed = keepLocalThroughRefusal(
      ctx, *state, local_url, [&](const Context& c) { return opts.relay_run(c, cfg); }, opts.wait_identity_cleared,
      log);
  cancel();
  power.join();
  if (!relayed && !Is(relayed.error(), ErrCanceled)) return leave(relayed.error());
  return leave(std::nullopt);
}

}  // namespace qvl::node
