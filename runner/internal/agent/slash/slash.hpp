// Slash commands of the conversation: a line that begins with "/" and an
// ASCII letter (or "?") is a command to the agent, not a prompt for the
// model. Both the plain conversation and the chat hand every typed line to
// `Dispatch` first.
//
//   auto [handled, quit] = qvl::slash::Dispatch(ctx, session, line, out);
//   if (quit) return 0;
//   if (!handled) (void)session.Turn(ctx, line);
#pragma once

#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "platform/term/term.hpp"

namespace qvl::slash {

// True when `line` (trimmed) is a slash command.
[[nodiscard]] bool IsCommand(std::string_view line);

// What `Dispatch` did.
struct Outcome {
  bool handled = false;  // the line was a command: do not send it to the model
  bool quit = false;     // end the conversation
};

// Runs the command in `line`, printing on `out`.
[[nodiscard]] Outcome Dispatch(const Context& ctx, session::Session& s, std::string_view line, term::Writer& out);

// The one-line status shown before a plain prompt.
[[nodiscard]] std::string StatusLine(const session::Session& s);

}  // namespace qvl::slash
