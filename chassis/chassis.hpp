// The service frame of the runner's executable: one named `Service` that owns
// the structured service log, reads settings from the environment (a setting
// that does not parse ends the process), serves one HTTP handler on a listener
// until a stop signal arrives, then stops the server gracefully and runs its
// shutdown hooks, and ends the process on a fatal error.
//
//   chassis::Service svc = chassis::New("runner");
//   int64_t slots = svc.EnvInt("FLEET_SLOTS", 3);           // "0x10": exit 1
//   auto poll = svc.EnvDuration("POLL_INTERVAL", std::chrono::seconds(2));
//   auto ln = net::Listen(svc.Env("TERMINAL_ADDR", "127.0.0.1:7681"));
//   if (!ln) svc.Fatal(ln.error());
//   auto served = svc.RunListener(root_ctx, std::move(*ln), router);
//   if (!served) svc.Fatal(served.error());
//
// Records are one line each, "time=... level=INFO msg=listening
// service=runner addr=127.0.0.1:7681", on standard error at threshold INFO.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {
class Listener;
class Server;
}  // namespace qvl::net

namespace qvl::chassis {

// The message of the refusal of a request that names another host.
inline constexpr std::string_view kForeignHostMessage =
    "this runner answers only requests addressed to localhost or a loopback address";

// A shutdown hook: runs after the HTTP server has stopped, under a context
// shared by every hook that ends 10 s after the hooks start.
using ShutdownHook = std::function<Result<>(const Context& ctx)>;

class Service;

// An operation applied to a new `Service` by `New`.
using Option = std::function<void(Service&)>;

// Writes the service's records through `sink` (one call per record, the line
// with its newline) instead of standard error. For tests.
[[nodiscard]] Option WithLogSink(std::function<void(std::string_view)> sink);

// Ends the process with status `code` at once: no destructors, no atexit
// handlers, no shutdown hooks. Tests replace it to observe fatal exits.
using ExitFunc = std::function<void(int code)>;
[[nodiscard]] Option WithExit(ExitFunc exit);

// The service frame. Lives for the whole process.
class Service {
 public:
  // The service name, written into every record as `service`.
  std::string Name;

  // The service log: INFO and above, with `service` = Name.
  [[nodiscard]] const base::Logger& Log() const { return log_; }

  // The runner's line logger: the line (without its final line break)
  // becomes one INFO record.
  void LogLine(std::string_view line) const;
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    LogLine(fmt::format(f, std::forward<Args>(args)...));
  }

  // The variable's value when it is set and not empty, else `fallback`.
  [[nodiscard]] std::string Env(std::string_view key, std::string_view fallback) const;

  // `fallback` when the variable is unset or empty; otherwise its value as a
  // decimal integer (an optional sign and digits, within 64 bits). Any other
  // value writes "bad int env" with `key` and `value` and exits with status 1.
  [[nodiscard]] int64_t EnvInt(std::string_view key, int64_t fallback) const;
  // As EnvInt, and a value outside [least, most] is refused the same way
  // (with `want` naming the range): a count the caller keeps in a narrower
  // type must not wrap into another number.
  [[nodiscard]] int64_t EnvInt(std::string_view key, int64_t fallback, int64_t least, int64_t most) const;

  // `fallback` when the variable is unset or empty; otherwise its value as a
  // duration ("300ms", "1.5h", "2h45m", a bare "0"). Any other value, a
  // negative one included, writes "bad duration env" with `key` and `value`
  // and exits with status 1.
  [[nodiscard]] base::Duration EnvDuration(std::string_view key, base::Duration fallback) const;
  // As EnvDuration for the time between two rounds of a loop: "0" is
  // refused as well, since a loop waiting no time spins.
  [[nodiscard]] base::Duration EnvInterval(std::string_view key, base::Duration fallback) const;

  // Does nothing without an error; otherwise writes "fatal" with `err` and
  // ends the process at once with status 1.
  void Fatal(const std::optional<Error>& err) const;
  void Fatal(const Error& err) const { Fatal(std::optional<Error>(err)); }

  // Adds a shutdown hook; hooks run last registered first.
  void AddShutdownHook(ShutdownHook hook);

  // Serves `handler` on the open `listener` until `ctx` ends or the process
  // receives SIGINT or SIGTERM. Writes "listening" (addr) when serving
  // starts. On a stop it writes "shutting down", stops the server gracefully
  // within 10 s ("http shutdown" with the error when that fails), runs the
  // shutdown hooks and returns the first hook error. When serving itself
  // fails it returns that error at once, without hooks. Request headers must
  // arrive within 10 s; nothing else is time-limited. On a listener bound to
  // a loopback address, a request whose Host is not "localhost", a
  // 127.0.0.0/8 address or "[::1]" (with or without a port) is answered 403
  // {"error": "host_forbidden", "message": kForeignHostMessage} before any
  // handler runs.
  [[nodiscard]] Result<> RunListener(const Context& ctx, net::Listener listener, net::Handler handler);

  // Before this process hands its listener to another image: Pause of the
  // server RunListener serves (see net::Server::Pause), within `ctx`. Ok
  // when nothing is being served.
  [[nodiscard]] Result<> PauseServing(const Context& ctx) const;
  // Undoes PauseServing when the other image did not come.
  void ResumeServing() const;

 private:
  friend Service New(std::string name, std::vector<Option> options);
  friend Option WithLogSink(std::function<void(std::string_view)> sink);
  friend Option WithExit(ExitFunc exit);
  Service(std::string name, base::Logger log) : Name(std::move(name)), log_(std::move(log)) {}

  [[nodiscard]] Result<> runHooks();
  void exit(int code) const;

  struct Hooks {
    std::mutex mu;
    std::vector<ShutdownHook> list;
  };
  // The server RunListener serves, while it does.
  struct Serving {
    std::mutex mu;
    std::shared_ptr<net::Server> server;
  };

  base::Logger log_;
  ExitFunc exit_;
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  std::shared_ptr<Serving> serving_ = std::make_shared<Serving>();
};

// Builds the service: text records on standard error at threshold INFO with
// `service` = `name`, then applies `options` in order.
[[nodiscard]] Service New(std::string name, std::vector<Option> options = {});

}  // namespace qvl::chassis
