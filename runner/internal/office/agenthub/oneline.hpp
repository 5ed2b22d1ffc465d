// Text made safe for one line of a hub file, internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::agenthub::internal {

// `text` with every control character (C0, DEL and C1, line feeds and
// tabs included) replaced by one space; other bytes, invalid UTF-8
// included, kept as they are.
[[nodiscard]] std::string OneLine(std::string_view text);

// The claim as `Save` writes it: the task, role and start on one line
// each, the paths split where a reader splits them, so that no value adds
// a line a reader takes for another key.
void StoreForm(Claim& c);

}  // namespace qvl::agenthub::internal
