/*
 * Walks JSON text by byte offset and notes where each member or element begins and ends, without
 * building a tree. Each Skip function takes an offset and returns the one after what it passed.
 * ScanJSONContainer chains them over a single level, and LastJSONMember searches the items it
 * gathered.
 */
#include "platform/base/json_scan.hpp"

#include <algorithm>

#include "platform/base/json.hpp"

namespace qvl::base {

size_t SkipJSONSpace(std::string_view t, size_t i) {
  i = std::min(i, t.size());
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

size_t SkipJSONString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped byte, so the quote in \" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  // A backslash as the last byte leaves i at size + 1, hence the size and not i.
  return t.size();
}

size_t SkipJSONValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipJSONString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Brackets inside a string must not change the depth.
        i = SkipJSONString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r') {
    ++i;
  }
  return i;
}

JSONContainer ScanJSONContainer(std::string_view t, size_t open) {
  JSONContainer c{.open = open, .close = t.size(), .items = {}};
  if (open >= t.size()) return c;
  const bool object = t[open] == '{';
  const char closing = object ? '}' : ']';
  size_t i = SkipJSONSpace(t, open + 1);
  while (i < t.size() && t[i] != closing) {
    const size_t from = i;
    JSONItem it;
    it.begin = i;
    if (object) {
      const size_t key_end = SkipJSONString(t, i);
      // The decoder resolves escapes in the key; a key it refuses becomes empty.
      auto key = Unmarshal(t.substr(i, key_end - i));
      it.key = key && key->is_string() ? key->as_string() : std::string();
      i = SkipJSONSpace(t, SkipJSONSpace(t, key_end) + 1);  // past the colon
    }
    it.value_begin = i;
    it.value_end = SkipJSONValue(t, i);
    i = SkipJSONSpace(t, it.value_end);
    c.items.push_back(std::move(it));
    if (i < t.size() && t[i] == ',') i = SkipJSONSpace(t, i + 1);
    // In "[}" the value is empty and no comma follows, so i stays put.
    if (i <= from) break;  // text that is not JSON: nothing more to read
  }
  c.close = i;
  return c;
}

const JSONItem* LastJSONMember(const std::vector<JSONItem>& items, std::string_view key) {
  const JSONItem* found = nullptr;
  for (const auto& it : items) {
    if (it.key == key) found = &it;
  }
  return found;
}

}  // namespace qvl::base
