// Reading the start of a JSON document kept only up to a bound (an answer
// read with a cap): the members or elements that are whole within the kept
// bytes, in the order written, and where the text ran out. A member the
// caller needs that is written ahead of the bulk of the document is read
// from the prefix; one that is not there is known to be beyond the cut,
// not missing.
//
//   std::string sha;
//   auto end = qvl::base::WalkJSONPrefix(kept, [&](const qvl::base::JSONPrefixItem& it) {
//     if (it.key != "sha") return true;                                          // go on
//     if (it.value != nullptr && it.value->is_string()) sha = it.value->as_string();
//     return false;                                                              // seen: stop
//   });
//
// A value the text ends inside comes with its text so far, and the same walk
// reads the whole items at the start of it (the first elements of a list
// that was cut).
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::base {

// One member of an object, or one element of a list.
struct JSONPrefixItem {
  std::string_view key{};       // the member's key, decoded; empty for a list element
  const Json* value = nullptr;  // the decoded value; null when the text ends inside it
  std::string_view text{};      // the value as written; when cut, from its first byte to the end
};

enum class JSONPrefixEnd {
  Closed,   // the container's closing bracket was read (nothing after it is)
  Cut,      // the text ended inside the container
  Stopped,  // `each` asked to stop
};

// Walks the object or list that opens at the first byte of `text` that is
// not white space. `each` gets every item that is whole within the text, in
// the order written, and then, when the text ends inside an item's value,
// that item with a null value (an item whose key is cut is not seen); it
// answers false to end the walk. A number that runs up to the end of the
// text might go on beyond it and counts as cut. Text empty or only white
// space is Cut with no item. Text that is not JSON as far as the walk
// reads it is the decoder's syntax error; text that opens with anything but
// an object or a list is the error "not an object or a list".
[[nodiscard]] Result<JSONPrefixEnd> WalkJSONPrefix(std::string_view text,
                                                   const std::function<bool(const JSONPrefixItem&)>& each);

}  // namespace qvl::base
