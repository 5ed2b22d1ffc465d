// The commands a local model may run to check its work: one plain command
// line that matches a short allowlist of test and build forms, never a
// shell, never on the person's machine. It runs in a fresh container made
// from a stock language image, the repository mounted read-only at /repo,
// a per-task scratch folder the only writable place, no network unless the
// task allows it, 4 GiB of memory, 2 processors and a 600 s limit.
//
//   auto cmd = localtasks::ParseCommand("go test ./...", localtasks::DefaultImages());
//   // cmd->argv == {"go", "test", "./..."}, cmd->image == "golang:1.26-alpine"
//   docker::RunSpec spec = localtasks::CommandSpec(*cmd, root, scratch, "/repo", false, now_ns);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/service/docker/client.hpp"

namespace qvl::localtasks {

// The four images commands run in.
struct SandboxImages {
  std::string Go;
  std::string Node;
  std::string Python;
  std::string Rust;
};

// golang:1.26-alpine, node:22-alpine, python:3.12-slim and rust:1-slim.
[[nodiscard]] SandboxImages DefaultImages();

// The container engine as commands use it. The runner fills it with its
// engine client; a task without one answers run_command with a refusal.
class CommandEngine {
 public:
  virtual ~CommandEngine() = default;
  [[nodiscard]] virtual Result<bool> HasImage(const Context& ctx, std::string_view ref) = 0;
  [[nodiscard]] virtual Result<> PullImage(const Context& ctx, std::string_view ref) = 0;
  // Runs the container to its end and gives back its exit status and the
  // tail of its output; a failed read of the output is an error too.
  [[nodiscard]] virtual Result<docker::RunResult> RunOnce(const Context& ctx, const docker::RunSpec& spec) = 0;
  // The containers, running or not, that carry the label `label`, with
  // their labels; an engine that keeps none answers none.
  [[nodiscard]] virtual Result<std::vector<docker::LabeledContainer>> Labeled(const Context&, std::string_view) {
    return std::vector<docker::LabeledContainer>{};
  }
  // Ends and removes a container.
  [[nodiscard]] virtual Result<> Remove(const Context&, std::string_view) { return Ok(); }
};

// The port over the runner's engine client (null for null).
[[nodiscard]] std::shared_ptr<CommandEngine> EngineCommands(std::shared_ptr<docker::Client> client);

// The allowed forms, as shown to the model and in the tools listing:
// "go test|build|vet ...", "npm test ...", ...
[[nodiscard]] std::vector<std::string> AllowedCommands();

// A command line the allowlist accepted: the argument list (the rule's
// front words, then the line's words) and its image.
struct ParsedCommand {
  std::vector<std::string> argv;
  std::string image;
};

// Checks one command line against the allowlist. Refusals are ToolErrors:
// "command is required", "command must be a plain command line: ...",
// "flag %s is not allowed in run_command", "command %q is not on the
// whitelist. Allowed: ...".
[[nodiscard]] Result<ParsedCommand> ParseCommand(std::string_view line, const SandboxImages& images);

// The container of one command: the repository root (links resolved) at
// /repo read-only, the scratch folder at /scratch writable, the working
// folder, network "bridge" or "none", 4 GiB, 2 processors and the fixed
// environment; nothing else.
[[nodiscard]] docker::RunSpec CommandSpec(const ParsedCommand& cmd, const std::string& real_root,
                                          const std::string& scratch, const std::string& workdir, bool allow_network,
                                          int64_t now_ns);

// A text of at most `limit` bytes unchanged; a longer one as
// "[%d earlier bytes omitted]\n" and at most its last `limit` bytes, from
// the first line (else word) that begins in their first KiB, so that no
// secret is kept cut at its head.
[[nodiscard]] std::string clipTail(std::string_view text, size_t limit);

// A time taken, rounded to whole seconds: "42s", "2m5s", "1h0m0s".
[[nodiscard]] std::string FormatTook(base::Duration d);

}  // namespace qvl::localtasks
