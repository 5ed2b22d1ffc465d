// `qvl context`: asks the context engine one question about the repository
// the shell stands in (where a name lives, the shape of a package, who calls
// a symbol, one symbol's body, one packed answer for a task) and prints the
// answer as text for a person or JSON for a program. Each answer's cost goes
// into the savers ledger as a saving of the context engine.
//
//   int code = qvl::contextcmd::Run({"outline", "internal/store", "--format", "json"},
//                                   std::cin, std::cout, std::cerr);
//
// Its routes, settings and limits, for the person who runs it: docs/context.md.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/context/ctxpack/budget.hpp"

namespace qvl::contextcmd {

// Runs `qvl context`; `args` are the words after "context". Returns the
// exit code: 0 answered, 1 the engine failed, 2 wrong use.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The usage text of `qvl context`.
[[nodiscard]] std::string Usage();

// Records one answer's budget in the savers ledger at its default path
// (saver "context_engine", project the root's last element); failures are
// ignored: an answer never depends on the ledger.
void Measure(std::string_view root, const ctxpack::Budget& b);

// What ReadHookFile found in a settings file: state 0 no file, 1 it can
// take the entry, 2 it already runs the pack, 3 it has a SessionStart hook
// of its own, 4 its "hooks" is not an object; or an error.
struct HookFile {
  std::optional<base::Json> doc;
  int state = 0;
  std::optional<Error> error;
};

// Reads `.claude/settings.json` at `path` for the session hook.
[[nodiscard]] HookFile ReadHookFile(const std::string& path);

// Writes the settings file: `doc` (what ReadHookFile read; nothing stands
// for a missing or empty file) with hooks.SessionStart set to the pack hook
// and every other key and value kept, encoded with keys in ascending byte
// order at every depth, two spaces per level, and `<`, `>`, `&` written as
// \u003c, \u003e, \u0026. Refuses a "hooks" that is not an object. The
// file is `.claude/settings.json` beneath the repository root `root`; a
// file already there keeps its mode and owner, and a link in its place is
// written through while it stays inside the repository (one that leads
// out is refused, and nothing is written).
[[nodiscard]] Result<> WriteHookFile(const std::string& root, std::optional<base::Json> doc);

// The settings text `text` (one JSON object, or nothing but white space)
// as WriteHookFile writes it. An error when the text is no such object, its
// "hooks" is not an object, or it already declares a SessionStart hook.
[[nodiscard]] Result<std::string> WithHook(std::string_view text);

// `qvl context install`: `args` are the words after "install".
[[nodiscard]] int RunInstall(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                             std::ostream& err);

// The nearest folder at or above `dir` that holds ".git", or "" when none.
[[nodiscard]] std::string RepoRoot(const std::string& dir);

}  // namespace qvl::contextcmd
