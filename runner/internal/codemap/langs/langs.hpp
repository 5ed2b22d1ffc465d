// The language table of the whole system: a file's extension names its
// programming language, or none. The context index, the symbol source, the
// import probes, the search corpus and the repository scan all decide by it.
//
//   qvl::langs::ForPath("web/App.TSX");   // "ts"
//   qvl::langs::ForPath("Makefile");      // ""
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::langs {

// The language of an extension (one leading dot allowed, any case), or ""
// when the table does not hold it.
[[nodiscard]] std::string_view ForExt(std::string_view ext);

// The language of a path by the text after the last dot of its last
// "/"-separated element; "" when that element has no dot.
[[nodiscard]] std::string_view ForPath(std::string_view path);

// Every language of the table once, in byte order.
[[nodiscard]] std::vector<std::string> All();

}  // namespace qvl::langs
