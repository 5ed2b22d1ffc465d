// Offsets into JSON text already known to be valid (it decoded): for the
// writers that change one member of a file a person keeps and leave every
// other byte as it stood (their layout, key order and numbers as written).
//
//   auto top = qvl::base::ScanJSONContainer(text, qvl::base::SkipJSONSpace(text, 0));
//   for (const auto& it : top.items)
//     if (it.key == "servers") edit(text.substr(it.value_begin, it.value_end - it.value_begin));
//
// Nothing here checks the text: on text that is not valid JSON every offset
// stays inside it (or at its end) but means nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::base {

// The first offset from `i` that is not JSON white space.
[[nodiscard]] size_t SkipJSONSpace(std::string_view t, size_t i);
// Past the closing quote of the string whose opening quote is at `i`.
[[nodiscard]] size_t SkipJSONString(std::string_view t, size_t i);
// Past the value that starts at `i`; nesting is counted, not recursed into.
[[nodiscard]] size_t SkipJSONValue(std::string_view t, size_t i);

// One member of an object (with its key decoded) or one element of a list.
struct JSONItem {
  std::string key{};
  size_t begin = 0;  // the key's opening quote, or the element's first byte
  size_t value_begin = 0, value_end = 0;
};

// The object or list that opens at `open`: its items in the order written
// and the offset of its closing bracket.
struct JSONContainer {
  size_t open = 0, close = 0;
  std::vector<JSONItem> items{};
};

[[nodiscard]] JSONContainer ScanJSONContainer(std::string_view t, size_t open);

// The last of `items` whose key is `key`, the one a decoder keeps, or null.
[[nodiscard]] const JSONItem* LastJSONMember(const std::vector<JSONItem>& items, std::string_view key);

}  // namespace qvl::base
