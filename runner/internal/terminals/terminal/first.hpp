// What the runner itself writes into a terminal: the first message of an
// agent tab, typed once the agent is ready and checked on screen, and the
// one-time hint, in a working copy without the product's MCP door, that
// the door can be installed.
#pragma once

#include <string>
#include <string_view>

namespace qvl::terminal {

// The door hint text, and its private marks.
inline constexpr std::string_view kDoorHint =
    "Quorvel: no MCP door in this project — `qvl mcp install --local` lets agents here read why the code is the "
    "way it is and put work on your board.";
inline constexpr std::string_view kHintOpen = "\x1b]7777;hint=mcp-door\x07";
inline constexpr std::string_view kHintClose = "\x1b]7777;hint-end\x07";

// The hint for `folder`: the text when it is a git working copy whose
// .mcp.json lists none of "quorvel-local", "quorvel" and "quorvel-personal"
// (an unreadable file counts as listing none), else "".
[[nodiscard]] std::string Hint(std::string_view folder);

// A message as one line: runs of CR, LF and TAB between other characters
// become one space, at the ends they vanish.
[[nodiscard]] std::string flatten(std::string_view msg);
// Terminal text without control sequences, white space runs as one space.
[[nodiscard]] std::string plain(std::string_view text);
// The message as a notice quotes it: flattened, at most 200 characters.
[[nodiscard]] std::string oneLine(std::string_view msg);

}  // namespace qvl::terminal
