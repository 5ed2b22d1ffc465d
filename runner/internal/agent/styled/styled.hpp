// Measuring and cutting text that carries ANSI SGR styles, for the screen
// pieces of the coding agent: the width a text takes on a terminal, wrapping
// it to a width with each line drawable on its own, and clipping it to one.
//
//   qvl::styled::VisibleWidth("\x1b[1m界\x1b[0m");            // 2
//   auto lines = qvl::styled::WrapStyled("aaaa bbbb cccc", 10); // "aaaa bbbb", "cccc"
//   std::string cell = qvl::styled::ClipStyled(title, 20, "…");
//
// Widths are terminal cells (`RuneWidth`); the functions keep no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::styled {

// The terminal cells of one code point: 0 for zero-width joiners, combining
// marks and variation selectors, 2 for wide East Asian characters and
// emoji, 1 for everything else (control characters included).
[[nodiscard]] int RuneWidth(char32_t r);

// Called for each visible code point with the SGR style in force there.
using OnChar = std::function<void(char32_t r, std::string_view style)>;
// Called with each SGR sequence, ESC to the final "m".
using OnEscape = std::function<void(std::string_view seq)>;

// Walks a styled text: SGR sequences update the running style (ESC "[m" and
// ESC "[0m" empty it) and go to `on_escape` when given; other CSI sequences
// and other ESC pairs are skipped; a CSI without a final swallows the rest.
// Every other code point goes to `on_char` (invalid bytes as U+FFFD).
void WalkStyled(std::string_view text, const OnChar& on_char, const OnEscape& on_escape = nullptr);

// The visible characters of `text`; the text itself when it has no ESC.
[[nodiscard]] std::string StripANSI(std::string_view text);

// The cells the visible characters of `text` take.
[[nodiscard]] int VisibleWidth(std::string_view text);

// `text` broken into lines of at most `width` cells at the last space that
// fits (or inside a word that does not fit), each line opening and closing
// its own style. Width 0 or less, or a text that fits, gives the text
// itself.
[[nodiscard]] std::vector<std::string> WrapStyled(std::string_view text, int width);

// `text` cut to at most `width` cells: unchanged when it fits, else the part
// that fits beside `tail`, a reset and `tail`. Width 0 or less gives "".
[[nodiscard]] std::string ClipStyled(std::string_view text, int width, std::string_view tail);

}  // namespace qvl::styled
