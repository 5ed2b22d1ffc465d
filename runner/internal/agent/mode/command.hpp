// `qvl claude` and `qvl claude gate`: the commands a person types, beside
// the hooks Claude Code runs (hooks.hpp).
//
//   qvl claude [--format json]          the mod's state and the next step
//   qvl claude [mode] install|remove    the mod through Claude Code's plugins
//   qvl claude gate [install [--shared]|remove]
//                                       the tool-gate hook in the project's
//                                       Claude Code settings
//
//   int code = mode::Run(args, std::cout, std::cerr, mode::Live());
//
// The gate's settings are edited in place: the hook's entry is spliced into
// the file's text, so every other setting keeps its bytes. A file that is
// not a JSON object is refused and left as it is, and the file is written
// beneath the repository root, atomically, never through a link out.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/agent/mode/hooks.hpp"
#include "runner/internal/agent/mode/state.hpp"

namespace qvl::mode {

// The person's own settings file and the committed one, under the root.
inline constexpr std::string_view kLocalSettings = ".claude/settings.local.json";
inline constexpr std::string_view kSharedSettings = ".claude/settings.json";
// What marks the gate's entry among a file's PreToolUse hooks.
inline constexpr std::string_view kGateMark = "qvl claude gate --hook";

// `qvl claude` with the words after `claude` (no hook word), over `ops`.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Ops& ops);

// `qvl claude gate` with the words after `gate`: `--hook` runs the hook of
// hooks.hpp, anything else is the command over the folder `h.Cwd` gives.
[[nodiscard]] int RunGate(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                          std::ostream& err, const Hooks& h);

// The tool-gate entry as it is written.
[[nodiscard]] base::Json GateEntry();
// Whether a PreToolUse entry is the gate's.
[[nodiscard]] bool IsOurs(const base::Json& entry);

// A settings file as read for an edit: its text ("" when missing or blank)
// and the object it holds.
struct Settings {
  std::string Text{};
  base::Json Doc = base::Json::object();
};
// The file `rel` beneath `root`. A file that holds no JSON object is an
// error naming it; nothing reads through a link out of the root.
[[nodiscard]] Result<Settings> ReadSettings(std::string_view root, std::string_view rel);
// The same over a file's text; `path` names it in the error.
[[nodiscard]] Result<Settings> ParseSettings(std::string_view path, std::string text);
// Whether a settings object holds the gate's entry in hooks.PreToolUse.
[[nodiscard]] bool HoldsGate(const base::Json& doc);
// Whether the file holds the gate's entry (false when it cannot be read).
[[nodiscard]] bool GateInstalled(std::string_view root, std::string_view rel);

// The text of `s` with the gate's entry appended to hooks.PreToolUse, every
// other byte kept; the whole object encoded afresh when the file was blank.
[[nodiscard]] std::string WithGate(const Settings& s);
// The text of `s` without the gate's entries; a PreToolUse list, and then a
// hooks object, that held nothing else goes too. "" when there was none.
[[nodiscard]] std::string WithoutGate(const Settings& s);

}  // namespace qvl::mode
