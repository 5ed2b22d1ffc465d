// The night's brains: how each model is asked and how the shift finds out
// which of them can work tonight.
//
//   auto probes = DefaultProbe("claude", "codex", cfg.OllamaBase);
//   auto brains = Available(ctx, probes.claude, probes.codex, probes.local, {
//       {"claude", "claude", ClaudeCLIHands("claude", "")},
//       {"codex", "codex", CodexCLI("codex")}});
//
// Programs run at low priority with the stripped child environment in a
// process group of their own, ended with the asking context; the folder an
// ask works in travels in its context under `kDirKey`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/night/roundtable/roundtable.hpp"

namespace qvl::nightshift {

// The context key of the folder (a std::string) a program is run in.
inline constexpr std::string_view kDirKey = "nightshift.dir";

// A model that can take a seat.
struct Brain {
  std::string Name{};
  std::string Kind{};  // "claude", "codex", "local" or another
  roundtable::Ask Ask{};
};

// What a program run gave.
struct CLIOutput {
  std::string out{};
  std::string err{};
};

// Runs `program` with `args`, `input` on its standard input, in the folder
// under kDirKey when the context has one. A non-zero exit is an error
// ("exit status 1"); the outputs come with it in `partial`.
using RunCLIFunc = std::function<Result<CLIOutput>(const Context& ctx, const std::string& program,
                                                   const std::vector<std::string>& args, const std::string& input,
                                                   CLIOutput* partial)>;

// The runner every brain and probe goes through; tests put theirs in its place.
[[nodiscard]] RunCLIFunc& RunCLI();

// The end of a program's standard error for an error message: trimmed, the
// last 400 bytes of it.
[[nodiscard]] std::string StderrTail(std::string_view text);

// An ask that runs `program` with `args` and the prompt on standard input;
// the reply is its standard output, trimmed. Errors read
// "program: exit status 1: <stderr tail>".
[[nodiscard]] roundtable::Ask CLIAsk(std::string program, std::vector<std::string> args);
// Claude Code, allowed to edit the worktree.
[[nodiscard]] roundtable::Ask ClaudeCLIHands(std::string program, std::string_view model);
// Codex in its read-only sandbox.
[[nodiscard]] roundtable::Ask CodexCLI(std::string program);

// One chat turn with `model` on the Ollama server at `base_url`; the reply
// is the answer's content, trimmed.
[[nodiscard]] roundtable::Ask Ollama(std::string base_url, std::string model);

// `brains` held to `stop`: once it has ended no brain is asked again, the
// outcome of a table included (which a table asks even once its own
// context has ended), and an ask under way ends with it.
[[nodiscard]] std::vector<Brain> HeldTo(const Context& stop, std::vector<Brain> brains);

using Probe = std::function<bool(const Context& ctx)>;
struct Probes {
  Probe claude, codex, local;
};
// The three probes, each bounded by 5 s and false on any failure: Claude's
// sign-in status, Codex's version, the local server's model list.
[[nodiscard]] Probes DefaultProbe(std::string claude_bin, std::string codex_bin, std::string ollama_base);

// The brains that can work, in the given order: a "claude", "codex" or
// "local" brain when its probe is given and says yes, any other kind always.
[[nodiscard]] std::vector<Brain> Available(const Context& ctx, const Probe& claude, const Probe& codex,
                                           const Probe& local, const std::vector<Brain>& brains);

}  // namespace qvl::nightshift
