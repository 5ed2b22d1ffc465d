/*
 * Sizes a code point by its category first, then by utf8proc's width.
 */
#include "platform/base/cells.hpp"

#include <utf8proc.h>

namespace qvl::base {

int UnicodeCells(char32_t r) {
  if (r > 0x10FFFF) return 1;
  const auto cp = static_cast<utf8proc_int32_t>(r);
  const utf8proc_category_t cat = utf8proc_category(cp);
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) return 0;
  // A width of 0, as for U+0007, becomes 1.
  return utf8proc_charwidth(cp) >= 2 ? 2 : 1;
}

}  // namespace qvl::base
