// The three renderings of the command surface: the help page people read,
// the command manifest (JSON) programs read, and the completion scripts for
// zsh, bash and fish. Nothing here knows a command by name; everything comes
// from the `Registry`.
//
//   const auto reg = qvl::surface::Default();
//   qvl::surface::Help(std::cout, reg);
//   if (auto r = qvl::surface::Manifest(std::cout, reg); !r) { ... }
//   if (auto r = qvl::surface::Completion(std::cout, reg, " ZSH "); !r) { ... }
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/agent/surface/registry.hpp"

namespace qvl::surface {

// The shells the completion scripts serve, in this order.
inline constexpr std::string_view kShells[] = {"zsh", "bash", "fish"};

// The shell names joined by ", ": "zsh, bash, fish".
[[nodiscard]] std::string ShellList();

// Writes the help page (every verb's forms with their detail, then the slash
// commands). Write errors are ignored.
void Help(std::ostream& out, const Registry& reg);

// The help page as text.
[[nodiscard]] std::string HelpText(const Registry& reg);

// Writes the help of one verb: its forms as the help page shows them, then
// its flags with their summaries. Write errors are ignored.
void VerbHelp(std::ostream& out, const Verb& verb);

// The command manifest as text: indented JSON with "<", ">" and "&" escaped,
// ending with a newline.
[[nodiscard]] std::string ManifestText(const Registry& reg);

// Writes the command manifest; returns the write error, if any.
[[nodiscard]] Result<> Manifest(std::ostream& out, const Registry& reg);

// The completion script for `shell` (trimmed, any case), or the error
// "no completion for %q — qvl completion takes zsh, bash, fish".
[[nodiscard]] Result<std::string> CompletionScript(const Registry& reg, std::string_view shell);

// Writes the completion script for `shell` in one write; returns the error
// for an unknown shell or a failed write.
[[nodiscard]] Result<> Completion(std::ostream& out, const Registry& reg, std::string_view shell);

// Cuts `text` into lines of at most `width` bytes at runs of white space. A
// lone "—" or "-" always stays on the line before it; a word longer than the
// width stands alone. No words give one empty line.
[[nodiscard]] std::vector<std::string> wrap(std::string_view text, size_t width);

// A summary fit for one completion entry: newlines and colons become blanks,
// then at most 72 bytes (never splitting a character), trimmed.
[[nodiscard]] std::string oneLine(std::string_view summary);

// The three script writers behind `Completion`.
[[nodiscard]] std::string completionZsh(const Registry& reg);
[[nodiscard]] std::string completionBash(const Registry& reg);
[[nodiscard]] std::string completionFish(const Registry& reg);

}  // namespace qvl::surface
