// The plain step kinds of durable runs: "sleep" (a wake-up time), "poll"
// (ask a JSON address until a field reads done) and "shell" (a command
// for /bin/sh, started detached so that it outlives the runner and leaves
// its output, exit status and progress in files), and the argument readers
// every step kind shares.
//
//   cfg.Handlers["sleep"] = std::make_shared<runs::Sleep>();
//   cfg.Handlers["poll"] = std::make_shared<runs::Poll>();
//   cfg.Handlers["shell"] = std::make_shared<runs::Shell>();
//
// No handler keeps state between turns: a sleep's target travels in its
// token, a shell step's state is its attempt folder (the token names it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/runs/runs/engine.hpp"

namespace qvl::runs {

using Clock = std::function<base::Time()>;

// A handler that tells time by `now`, the system clock when none is given.
class ClockedHandler : public Handler {
 public:
  explicit ClockedHandler(Clock now = nullptr);

 protected:
  Clock now_;
};

class Sleep : public ClockedHandler {
 public:
  using ClockedHandler::ClockedHandler;
  [[nodiscard]] StepResult Step(const Context& ctx, const Call& call) override;
};

class Poll : public ClockedHandler {
 public:
  using ClockedHandler::ClockedHandler;
  [[nodiscard]] StepResult Step(const Context& ctx, const Call& call) override;

 private:
  net::Client client_;
};

class Shell : public ClockedHandler {
 public:
  using ClockedHandler::ClockedHandler;
  [[nodiscard]] StepResult Step(const Context& ctx, const Call& call) override;
};

// Argument readers: text (trimmed; other types read empty), a number
// (a number, or text that parses whole), a list of texts.
[[nodiscard]] std::string ArgText(const Json& args, std::string_view name);
[[nodiscard]] std::optional<double> ToFloat(const Json* v);
// A number of seconds as a duration: `def` when missing, not a number, under
// a nanosecond or past what a duration holds.
[[nodiscard]] base::Duration SecondsArg(const Json& args, std::string_view name, base::Duration def);
// A whole number, cut toward zero and held at the 64-bit ends; 0 when missing.
[[nodiscard]] int64_t WholeArg(const Json& args, std::string_view name);
[[nodiscard]] std::vector<std::string> Strs(const Json& args, std::string_view name);
// The value at a dotted path through objects and list indexes, or null.
[[nodiscard]] const Json* Dig(const Json& v, std::string_view path);

// The shell variable that carries output `key` of step `step`.
[[nodiscard]] std::string EnvName(std::string_view step, std::string_view key);
// The written command with every template of an earlier output replaced by
// a quoted variable reference, and the variables ("NAME=value") in order
// of first use. Each output has its own variable: where two outputs' names
// fold to one EnvName, the later takes the first free "_2", "_3"... after it.
[[nodiscard]] std::pair<std::string, std::vector<std::string>> BindShell(std::string_view cmd,
                                                                         const std::map<std::string, Json>& prev);
// The last `n` lines of the file at `path` ("" when unreadable).
[[nodiscard]] std::string LastLines(const std::string& path, size_t n);
// Starts `cmd` under /bin/sh in a session of its own, its output and exit
// status in the attempt folder; gives its pid.
[[nodiscard]] Result<pid_t> SpawnDetached(const std::string& cmd, const std::string& dir, const std::string& attempt,
                                          const std::vector<std::string>& bindings);

}  // namespace qvl::runs
