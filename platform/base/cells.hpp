// How many terminal cells a code point takes, from the Unicode tables.
//
//   qvl::base::UnicodeCells(U'界');      // 2: East Asian wide
//   qvl::base::UnicodeCells(U'\u0301');  // 0: a combining mark
//
// Callers with a width table of their own consult this for the code points
// their table does not name.
#pragma once

namespace qvl::base {

// 0 for combining marks (categories Mn and Me), 2 for East Asian wide and
// full-width characters and wide emoji, 1 for everything else, control
// characters included.
[[nodiscard]] int UnicodeCells(char32_t r);

}  // namespace qvl::base
