/*
 * Steps through the outer object or list of a text that may be cut short, checking the punctuation
 * itself and leaving keys and values to the decoder through valueAt. That helper keeps a text that
 * merely ends too soon (an empty optional) apart from a syntax error, and the walk turns the first
 * into Cut and the second into a failure.
 */
#include "platform/base/json_prefix.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/base/json_scan.hpp"

namespace qvl::base {

namespace {

// In the decoder's words for the same fault.
Error unexpected(std::string_view t, size_t i, std::string_view where) {
  // Unsigned, so that a byte from 0x80 up is not negative and prints as two hex digits, such as
  // '\xe2'.
  const auto c = static_cast<unsigned char>(t[i]);
  const std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", char(c)) : fmt::format("'\\x{:02x}'", c);
  return Error(fmt::format("invalid character {} {}", shown, where));
}

// The decoder's reading of the value at the start of `rest`: the value and
// its length, or none when `rest` ends inside it (its own error otherwise).
Result<std::optional<std::pair<Json, size_t>>> valueAt(std::string_view rest) {
  size_t end = 0;
  auto v = DecodeFirst(rest, rest.size(), &end);
  // The cut is recognised by the message alone, so this depends on the decoder's exact wording.
  if (!v) {
    // The decoder's documented reading of input that ends inside the value.
    if (v.error().Message() == "unexpected EOF") return std::optional<std::pair<Json, size_t>>{};
    return Fail(v.error());
  }
  // "12" may be the start of 123, but in "12 " the number ends before the text does and is whole.
  if (v->is_number() && end == rest.size()) return std::optional<std::pair<Json, size_t>>{};
  return std::optional<std::pair<Json, size_t>>{std::pair<Json, size_t>{std::move(*v), end}};
}

}  // namespace

Result<JSONPrefixEnd> WalkJSONPrefix(std::string_view t, const std::function<bool(const JSONPrefixItem&)>& each) {
  size_t i = SkipJSONSpace(t, 0);
  if (i == t.size()) return JSONPrefixEnd::Cut;
  if (t[i] != '{' && t[i] != '[') return Fail(Error("not an object or a list"));
  const bool object = t[i] == '{';
  const char closing = object ? '}' : ']';
  i = SkipJSONSpace(t, i + 1);
  if (i == t.size()) return JSONPrefixEnd::Cut;
  // An empty container is accepted only here. After a comma the loop demands another item, so [1,]
  // is an error.
  if (t[i] == closing) return JSONPrefixEnd::Closed;
  // Stays empty for a list. The item's key is a view of this string, which the next member
  // overwrites, so a callback must copy a key it keeps.
  std::string key;
  for (;;) {
    if (object) {
      if (t[i] != '"') return Fail(unexpected(t, i, "looking for beginning of object key string"));
      auto k = valueAt(t.substr(i));
      if (!k) return Fail(k.error());
      if (!*k) return JSONPrefixEnd::Cut;
      key = (*k)->first.as_string();
      i = SkipJSONSpace(t, i + (*k)->second);
      if (i == t.size()) return JSONPrefixEnd::Cut;
      if (t[i] != ':') return Fail(unexpected(t, i, "after object key"));
      i = SkipJSONSpace(t, i + 1);
    }
    const std::string_view rest = t.substr(i);
    // Nothing after the colon counts as a cut value with empty text, so the callback still learns
    // that the key was there.
    auto v = rest.empty() ? Result<std::optional<std::pair<Json, size_t>>>(std::nullopt) : valueAt(rest);
    if (!v) return Fail(v.error());
    if (!*v) {
      if (!each(JSONPrefixItem{.key = key, .value = nullptr, .text = rest})) return JSONPrefixEnd::Stopped;
      return JSONPrefixEnd::Cut;
    }
    // The value lives only for this turn of the loop; the pointer given to the callback must not
    // be kept.
    const auto& [value, length] = **v;
    if (!each(JSONPrefixItem{.key = key, .value = &value, .text = rest.substr(0, length)})) {
      return JSONPrefixEnd::Stopped;
    }
    i = SkipJSONSpace(t, i + length);
    if (i == t.size()) return JSONPrefixEnd::Cut;
    if (t[i] == closing) return JSONPrefixEnd::Closed;
    if (t[i] != ',') return Fail(unexpected(t, i, object ? "after object key:value pair" : "after array element"));
    i = SkipJSONSpace(t, i + 1);
    if (i == t.size()) return JSONPrefixEnd::Cut;
  }
}

}  // namespace qvl::base
