/*
 * Builds a named service and carries it from settings to shutdown. Settings come from the
 * environment, and one that cannot be used is logged and ends the process through the same exit
 * path as a fatal error. RunListener puts the server on its own thread and waits until either
 * serving ends or a stop is asked for; both sides write to one shared record that the waiting
 * thread reads. While it runs, the server is published under a lock so that pausing and resuming
 * can reach it from elsewhere. Hooks have to be added before the stop, because their list is
 * copied once when they start to run.
 */
#include "chassis/chassis.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/net/server.hpp"

namespace qvl::chassis {

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kHookGrace = std::chrono::seconds(10);

// The key is copied because a string_view need not end in a null byte, which getenv requires. A
// variable set to "" gives nullopt, so callers treat it like an unset one.
std::optional<std::string> lookup(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

Option WithLogSink(std::function<void(std::string_view)> sink) {
  return [sink = std::move(sink)](Service& s) {
    // This replaces the whole logger, so the service field has to be attached again. Name is
    // already set, since New constructs the service before it applies options.
    s.log_ = base::NewTextLoggerToSink(sink).With({{"service", s.Name}});
  };
}

Option WithExit(ExitFunc exit) {
  return [exit = std::move(exit)](Service& s) { s.exit_ = exit; };
}

Service New(std::string name, std::vector<Option> options) {
  // The logger takes its copy of the name before the next line moves the name away.
  base::Logger log = base::NewTextLogger(2).With({{"service", name}});
  Service s(std::move(name), std::move(log));
  for (auto& o : options) o(s);
  return s;
}

// A replaced exit function may return, so callers that must produce a value follow this call with
// `return fallback`.
void Service::exit(int code) const {
  if (exit_) {
    exit_(code);
    return;
  }
  // _exit does not flush stdio buffers, so output still held there would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void Service::LogLine(std::string_view line) const {
  // Just one newline is removed: "a\n\n" is logged as "a\n".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  log_.Info(line);
}

std::string Service::Env(std::string_view key, std::string_view fallback) const {
  if (auto v = lookup(key)) return *v;
  return std::string(fallback);
}

int64_t Service::EnvInt(std::string_view key, int64_t fallback) const {
  return EnvInt(key, fallback, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

int64_t Service::EnvInt(std::string_view key, int64_t fallback, int64_t least, int64_t most) const {
  auto v = lookup(key);
  if (!v) return fallback;
  auto n = base::ParseInt(*v, 10, 64);
  if (!n) {
    log_.Error("bad int env", {{"key", std::string(key)}, {"value", *v}});
    exit(1);
    return fallback;
  }
  // Both bounds are inclusive. The message leaves out a bound that sits at the 64-bit limit: least
  // 0 with no upper bound gives "at least 0", while 1 and 2147483647 give "from 1 to 2147483647".
  if (*n < least || *n > most) {
    std::string want = least == std::numeric_limits<int64_t>::min() ? fmt::format("at most {}", most)
                       : most == std::numeric_limits<int64_t>::max() ? fmt::format("at least {}", least)
                                                                     : fmt::format("from {} to {}", least, most);
    log_.Error("bad int env", {{"key", std::string(key)}, {"value", *v}, {"want", std::move(want)}});
    exit(1);
    return fallback;
  }
  return *n;
}

base::Duration Service::EnvDuration(std::string_view key, base::Duration fallback) const {
  auto v = lookup(key);
  if (!v) return fallback;
  auto d = base::ParseDuration(*v);
  if (!d) {
    log_.Error("bad duration env", {{"key", std::string(key)}, {"value", *v}});
    exit(1);
    return fallback;
  }
  // A negative duration parses, so it is refused here: "-5s" stops, while "-0" equals zero and
  // passes.
  if (*d < base::Duration::zero()) {
    log_.Error("bad duration env", {{"key", std::string(key)}, {"value", *v}, {"want", std::string("zero or more")}});
    exit(1);
    return fallback;
  }
  return *d;
}

base::Duration Service::EnvInterval(std::string_view key, base::Duration fallback) const {
  const base::Duration d = EnvDuration(key, fallback);
  // The variable is looked up again to tell a configured zero from a zero fallback. With the
  // variable unset and a fallback of zero, zero is returned and nothing is refused.
  if (auto v = lookup(key); v && d == base::Duration::zero()) {
    log_.Error("bad duration env", {{"key", std::string(key)}, {"value", *v}, {"want", std::string("more than zero")}});
    exit(1);
    return fallback;
  }
  return d;
}

void Service::Fatal(const std::optional<Error>& err) const {
  if (!err) return;
  log_.Error("fatal", {{"err", *err}});
  exit(1);
}

void Service::AddShutdownHook(ShutdownHook hook) {
  std::lock_guard lock(hooks_->mu);
  hooks_->list.push_back(std::move(hook));
}

Result<> Service::runHooks() {
  std::vector<ShutdownHook> hooks;
  {
    std::lock_guard lock(hooks_->mu);
    // Hooks run from a copy with the lock released, so a hook may itself call AddShutdownHook
    // without deadlock; what it adds is not run in this pass.
    hooks = hooks_->list;
  }
  // The context starts from Background because the caller's may already have ended. All hooks
  // share the one deadline: if the first takes 7 s, 3 s remain for the others.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHookGrace);
  std::optional<Error> first;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    auto r = (*it)(ctx);
    if (!r) {
      log_.Error("shutdown hook", {{"err", r.error()}});
      // A failed hook does not stop the remaining ones. Later errors are only logged.
      if (!first) first = r.error();
    }
  }
  cancel();
  if (first) return Fail(*first);
  return Ok();
}

namespace {

// A request on the loopback listener that names another host: a browser
// page on a name rebound to this machine. It never reaches a route.
void refuseForeignHost(net::ResponseWriter& w, net::Request&) {
  // The message is placed in the JSON without escaping, so kForeignHostMessage has to stay free of
  // quotes and backslashes.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(403);
  (void)w.Write(std::string("{\"error\":\"host_forbidden\",\"message\":\"") + std::string(kForeignHostMessage) +
                "\"}\n");
}

}  // namespace

Result<> Service::RunListener(const Context& ctx, net::Listener listener, net::Handler handler) {
  // The signal context catches SIGINT and SIGTERM for the rest of the
  // process; this call only stops listening to it when it returns.
  Context signals = SignalContext({SIGINT, SIGTERM});
  // Joins the two reasons to stop: `serving` ends when the caller's context does or when a signal
  // cancels it.
  auto [serving, stop_serving] = WithCancel(ctx);
  auto on_signal = signals.OnDone(stop_serving);

  net::ServerOptions opts;
  opts.read_header_timeout = kReadHeaderTimeout;
  opts.foreign_host = refuseForeignHost;
  auto server = std::make_shared<net::Server>(std::move(handler), opts);
  {
    std::lock_guard lock(serving_->mu);
    serving_->server = server;
  }
  // Clears the published server on every return path, after which PauseServing finds nothing and
  // returns Ok.
  struct Unpublish {
    std::shared_ptr<Serving> s;
    ~Unpublish() {
      std::lock_guard lock(s->mu);
      s->server.reset();
    }
  } unpublish{serving_};

  struct Report {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<>> served;
    bool stopped = false;
  };
  auto report = std::make_shared<Report>();
  auto on_stop = serving.OnDone([report] {
    std::lock_guard lock(report->mu);
    report->stopped = true;
    report->cv.notify_all();
  });

  // The address is read before the listener is moved from.
  std::string addr = listener.Addr();
  auto ln = std::make_shared<net::Listener>(std::move(listener));
  base::Logger log = log_;
  // The server must not close on its own when `ctx` ends: the graceful stop
  // below does that. Request contexts keep the values of `ctx`.
  Context values = WithoutCancel(ctx);
  std::jthread task([server, report, ln, addr, log, values] {
    log.Info("listening", {{"addr", addr}});
    auto r = server->Serve(values, std::move(*ln));
    std::lock_guard lock(report->mu);
    report->served = std::move(r);
    report->cv.notify_all();
  });

  std::optional<Result<>> served;
  {
    std::unique_lock lock(report->mu);
    report->cv.wait(lock, [&] { return report->served.has_value() || report->stopped; });
    // If serving ended and a stop arrived together, the serving result wins and the graceful stop
    // is skipped.
    if (report->served) served = report->served;
  }

  if (served) {
    task.join();
    // ErrServerClosed counts as a normal end, so the hooks still run; another error returns before
    // them.
    if (!*served && !Is(served->error(), net::ErrServerClosed)) return Fail(served->error());
    return runHooks();
  }

  log_.Info("shutting down");
  auto [grace, cancel_grace] = WithTimeout(Context::Background(), kShutdownGrace);
  // A failed graceful stop is logged but does not change the result, which comes from the hooks.
  if (auto r = server->Shutdown(grace); !r) log_.Error("http shutdown", {{"err", r.error()}});
  cancel_grace();
  // Serve returns once the listeners are closed, which Shutdown has begun;
  // closing outright leaves it nothing else to wait for, so the serving
  // task is awaited here and never outlives this call.
  server->Close();
  task.join();
  return runHooks();
}

Result<> Service::PauseServing(const Context& ctx) const {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(serving_->mu);
    // Taking a shared copy keeps the server alive after the lock is released, so a slow Pause does
    // not hold up RunListener when it unpublishes.
    server = serving_->server;
  }
  if (!server) return Ok();
  return server->Pause(ctx);
}

void Service::ResumeServing() const {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(serving_->mu);
    server = serving_->server;
  }
  if (server) server->Resume();
}

}  // namespace qvl::chassis
