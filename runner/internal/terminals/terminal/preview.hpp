// Terminal output made readable: the last clean lines of a session
// (`CleanTail`), the one-line preview of what a session does or did
// (`Preview`), and whether the program of a live terminal waits for the
// person (`waitingIn`).
//
//   std::vector<std::string> lines = terminal::CleanTail(raw, 40);
//   std::string preview = terminal::Preview(raw);   // "git status --short"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::terminal {

// `raw` with the line editor's wraps at the screen's edge undone, so that
// a line typed past the edge reads as the one line it is (and a secret cut
// there is one secret again). To move to the next row the editor writes a
// blank, or the row's first character, and a bare return; both are taken
// out. Escape sequences pass unchanged.
[[nodiscard]] std::string UnwrapEdges(std::string_view raw);
// Up to `n` readable lines of the end of `raw`, oldest first, each the
// whole line as typed however the screen wrapped it.
[[nodiscard]] std::vector<std::string> CleanTail(std::string_view raw, int n);
// One line that says what the session does or did, its secrets masked
// before it is cut to length; "" when nothing does.
[[nodiscard]] std::string Preview(std::string_view raw);
// Whether the program waits for the person, from its recent output.
[[nodiscard]] bool waitingIn(std::string_view recent);

// `raw` without escape sequences; cursor moves become `mark`.
[[nodiscard]] std::string stripANSIMark(std::string_view raw, char mark);
// `raw` with every match of the escape-sequence pattern removed.
[[nodiscard]] std::string stripANSI(std::string_view raw);
// Whether a line says something (not a bare prompt, status bar or spinner).
[[nodiscard]] bool meaningful(std::string_view line);

}  // namespace qvl::terminal
