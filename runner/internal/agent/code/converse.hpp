// The plain-line conversation: a status line and a prompt, one message, a
// slash command or a turn, and again. Ctrl+C stops the running turn (a
// question waiting at the gate gives up); a second Ctrl+C within 2 s, the
// end of the input or /exit leaves.
#pragma once

#include <istream>

#include "runner/internal/agent/lineedit/lineedit.hpp"
#include "runner/internal/agent/screen/greeting.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "platform/term/term.hpp"

namespace qvl::code {

// Holds the conversation of `s` on `in` and `out`; the exit code (always
// 0). With an editor, lines are typed in it on the terminal `in_fd`.
// `gate_out` is where the terminal gate writes; the session's gate is set
// here.
int Converse(session::Session& s, std::istream& in, int in_fd, lineedit::Editor* editor, term::Writer& out,
             screen::Hints* hints, bool show_status);

}  // namespace qvl::code
