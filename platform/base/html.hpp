// Escaping for text that goes into an HTML page.
#pragma once

#include <string>
#include <string_view>

namespace qvl::base {

// `s` as HTML text or a quoted attribute value: & < > " ' written as
// entities, every other byte (NUL too) as it is.
[[nodiscard]] std::string EscapeHTML(std::string_view s);

}  // namespace qvl::base
