// The executors of the runner's lanes:
//
// - `Shell` (language "shell"): runs a block whose entrypoint is a shell
//   command line, with the inputs as QX_IN_<NAME> variables and the block's
//   declared secrets in the environment; stdout is the output object.
// - `Command`: runs a configured program (no shell) with {block, inputs,
//   outputs} as JSON on stdin; stdout is the output object.
// - `Human`: asks a person through a `Decider` (the lane's approval queue)
//   and answers {approved, changes}.
// - `HTTPModel`: asks a model behind an OpenAI-compatible chat-completions
//   API to act as the block and return its outputs as one JSON object.
//
//   execlanes::Command cmd;
//   cmd.LaneID = "scripts";
//   cmd.Argv = {"/usr/local/bin/classify"};
//   lane::ClassRouter router({.prefer = "local"});
//   (void)router.Register(offer, std::make_shared<execlanes::Command>(cmd));
//
// The routers of core/lane check the inputs and outputs around every run;
// these executors do not. Every executor is safe to run from many threads
// at once: each run has its own child process or HTTP request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/port/port.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/flows/execlanes/queue.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::execlanes {

// What one successful command or model call used.
struct Usage {
  std::string Lane;
  std::string Block;
  std::string Model;  // empty for a command lane
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t Calls = 0;
};
using UsageHook = std::function<void(const Usage&)>;

// Asked before block inputs go to a lane that leaves the machine: an
// error refuses the run with its sentence.
using LeaveCheck = std::function<Result<>()>;

// The largest stdout or stderr a lane's child keeps.
inline constexpr size_t kMaxChildOutput = size_t{8} << 20;
// The largest model reply read.
inline constexpr size_t kMaxReplyBytes = size_t{8} << 20;

// "QX_IN_" and the name upper-cased with every character other than an
// ASCII digit, capital or "_" turned into one "_" (user-name: USER_NAME).
[[nodiscard]] std::string InputVariable(std::string_view name);
// A string as itself; any other value as its JSON with sorted keys.
[[nodiscard]] std::string ValueText(const base::Json& v);

class Shell : public port::Lane {
 public:
  // `secrets` by name, for this one run.
  explicit Shell(std::map<std::string, std::string> secrets = {}) : secrets_(std::move(secrets)) {}
  [[nodiscard]] std::string Language() const override { return "shell"; }
  // The runner's environment after Strip, the declared secrets
  // (capabilities scoped "secret:<NAME>"; one the run lacks fails before
  // anything starts) and the inputs; $SHELL (else /bin/sh) -lc, 10
  // minutes, empty stdin.
  [[nodiscard]] Result<port::Values> Run(const Context& ctx, const model::BlockDef& def,
                                         const port::Values& inputs) override;

 private:
  std::map<std::string, std::string> secrets_;
};

struct Command : port::ClassExecutor {
  std::string LaneID;
  std::vector<std::string> Argv;  // program and arguments
  std::string Dir;                // empty: the runner's folder
  // The whole environment; nullopt: the runner's own after Strip.
  std::optional<std::vector<std::string>> Env;
  base::Duration Timeout{0};  // zero or less: 60 seconds
  UsageHook OnUsage;
  LeaveCheck MayLeave;  // set for a lane that leaves the machine; its inputs are then masked

  [[nodiscard]] std::string Lane() const override { return LaneID; }
  [[nodiscard]] Result<port::Values> Run(const Context& ctx, const model::BlockDef& def,
                                         const port::Values& inputs) override;
};

struct Human : port::ClassExecutor {
  std::string LaneID;
  std::string Who;
  std::shared_ptr<Decider> Decide;

  [[nodiscard]] std::string Lane() const override { return LaneID; }
  // Waits for the decision; outputs `approved` (the subject, or empty) and
  // `changes` (empty, or what the person asked for).
  [[nodiscard]] Result<port::Values> Run(const Context& ctx, const model::BlockDef& def,
                                         const port::Values& inputs) override;
};

struct HTTPModel : port::ClassExecutor {
  std::string LaneID;
  std::string Endpoint;  // base URL; "/chat/completions" is appended
  std::string Model;
  std::string APIKey;         // empty: no Authorization header
  base::Duration Timeout{0};  // zero or less: 120 seconds
  std::shared_ptr<const net::Client> HTTP;  // null: a default client
  UsageHook OnUsage;
  LeaveCheck MayLeave;  // set for a lane that leaves the machine

  [[nodiscard]] std::string Lane() const override { return LaneID; }
  [[nodiscard]] Result<port::Values> Run(const Context& ctx, const model::BlockDef& def,
                                         const port::Values& inputs) override;
};

// The system prompt an HTTP-model lane sends for `def`.
[[nodiscard]] std::string SystemPrompt(const model::BlockDef& def);
// The outputs in a model's reply text: fences removed, a JSON object's
// members, or the whole text for a block with one string output.
[[nodiscard]] Result<port::Values> DecodeReply(std::string_view content, const model::BlockDef& def);

}  // namespace qvl::execlanes
