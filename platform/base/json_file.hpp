// A state file that holds one JSON object, read the way the runner's stores
// read theirs at start: no file is no state; a file that is there but is not
// an object (cut short, edited by hand, grown past the bound) is a fault the
// store answers by keeping the file aside and starting afresh.
//
//   auto doc = qvl::base::ReadObjectFile(path_, kMaxBookBytes);
//   if (!doc) return setAside(doc.error().Message());
//   if (!*doc) return;  // no file yet
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::base {

// The object in the file at `path`, read to at most `max` bytes: no value
// when there is no file; the read's own error when it cannot be read (past
// `max` among them); "not a JSON object" when what it holds is not JSON or
// is JSON of another kind.
[[nodiscard]] Result<std::optional<Json>> ReadObjectFile(const std::string& path, size_t max);

}  // namespace qvl::base
