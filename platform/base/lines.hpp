// The lines of a text as views into it, for readers that walk a text line
// by line without copying it.
//
//   for (std::string_view line : qvl::base::SplitLines(reply)) ...
#pragma once

#include <string_view>
#include <vector>

namespace qvl::base {

// The pieces between each "\n", as Split(s, "\n") gives them (a final
// "\n" leaves an empty last piece, and an empty text is one empty piece).
[[nodiscard]] inline std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace qvl::base
