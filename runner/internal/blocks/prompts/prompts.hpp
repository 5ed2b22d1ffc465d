// The registry of the system's own model instructions: where each system
// prompt lives in the source tree, what it is for and how to open it, the
// twin pairs that keep two copies of one text on purpose, and the prompt
// hash, the short stable id of an instruction's text that stamps the turns
// sent with it.
//
//   std::string stamp = prompts::Hash(prompts::ClaudeChatSystem());   // "p" + 12 hex digits
//   for (const prompts::Prompt& p : prompts::Registry()) show(p.Path, prompts::Hash(p));
//
// The rows are data about the system's own tree; nothing writes them at
// run time. Two texts are held here, the ones the runner sends itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::prompts {

// One registry row.
struct Prompt {
  std::string Path{};
  std::string Symbol{};
  std::string What{};
  std::string Open{};
  std::vector<std::string> Must{};
  std::vector<std::string> Used{};
  std::string Twin{};
};

// What a twin pair copies: one block of text, or a folder projected into
// another format.
using Kind = std::string;
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kProjection = "projection";

// Two places that hold two copies of one thing, and why it stays two.
struct Twin {
  std::string ID{};
  prompts::Kind Kind{};
  std::string A{};
  std::string B{};
  std::string Why{};
  std::string Mark{};
  std::string Symbol{};
  std::string Glob{};
};

[[nodiscard]] base::Json ToJSON(const Prompt& p);
[[nodiscard]] base::Json ToJSON(const Twin& t);

// The system prompt of the IDE chat through the Claude CLI.
[[nodiscard]] std::string_view ClaudeChatSystem();
// The system prompt of the local coding agent.
[[nodiscard]] std::string_view OpenCodeLocal();

// The registry rows, a fresh copy on each call.
[[nodiscard]] std::vector<Prompt> Registry();
// The twin pairs, a fresh copy on each call.
[[nodiscard]] std::vector<Twin> Twins();

// CR LF made LF, spaces and tabs cut from every line's end, white space cut
// from both ends of the whole.
[[nodiscard]] std::string Normalize(std::string_view text);
// "p" and the first 12 lowercase hex digits of the SHA-256 of the
// normalised text.
[[nodiscard]] std::string Hash(std::string_view text);
// The hash of the row's text when the system holds it (Symbol exactly
// ClaudeChatSystem or OpenCodeLocal), else "".
[[nodiscard]] std::string Hash(const Prompt& p);

}  // namespace qvl::prompts
