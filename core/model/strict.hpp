// Strict decoding of the flows engine's documents from JSON values.
//
// Every document the engine reads (flows, policies, block graphs, lane
// tables, run files) is read the same way: a key that no record knows is
// refused at any depth, keys are matched to fields without regard to letter
// case (an exact match wins over a folded one; the last member naming a
// field wins), a value of the wrong type is refused, and null leaves a field
// as it was. These helpers carry those rules so each record's decoder is a
// short table of its keys:
//
//   Result<Offer> DecodeOffer(const Json& v) {
//     Offer o;
//     static constexpr std::string_view kKeys[] = {"id", "effects", "egress"};
//     auto r = strict::Object(v, "Offer", kKeys, [&](size_t i, const Json& f) -> Result<> {
//       switch (i) {
//         case 0: return strict::String(f, "Offer.id", o.id);
//         case 1: return strict::StringList(f, "Offer.effects", o.effects);
//         default: return strict::Bool(f, "Offer.egress", o.egress);
//       }
//     });
//     if (!r) return Fail(r.error());
//     return o;
//   }
//
// Messages: `json: unknown field "x"` and
// `json: cannot unmarshal <json type> into <where> of type <type>`.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::model::strict {

// The JSON type word of a value: "string", "number", "bool", "array",
// "object" or "null".
[[nodiscard]] std::string_view TypeWord(const Json& v);

// `json: cannot unmarshal <TypeWord(v)> into <where> of type <want>`.
[[nodiscard]] Error TypeError(const Json& v, std::string_view where, std::string_view want);

// `json: unknown field "<key>"`.
[[nodiscard]] Error UnknownField(std::string_view key);

// The index in `keys` of the field that a document key names: an exact
// match, else a match without regard to case (as the system folds keys:
// ASCII letters, and the Kelvin sign and long s as k and s). -1 when none.
[[nodiscard]] int MatchKey(std::string_view key, std::span<const std::string_view> keys);

// Decodes object `v` as the record `record`: calls `on_field(index, value)`
// for each member in document order, `index` into `keys`. Null decodes to
// nothing; any other non-object is a type error.
template <class F>
[[nodiscard]] Result<> Object(const Json& v, std::string_view record, std::span<const std::string_view> keys,
                              F&& on_field) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, record, "object"));
  for (const auto& [key, value] : v.items()) {
    int idx = MatchKey(key, keys);
    if (idx < 0) return Fail(UnknownField(key));
    Result<> r = on_field(static_cast<size_t>(idx), value);
    if (!r) return r;
  }
  return Ok();
}

// Text field: null keeps `out`; anything but a string is refused.
[[nodiscard]] Result<> String(const Json& v, std::string_view where, std::string& out);
// Boolean field.
[[nodiscard]] Result<> Bool(const Json& v, std::string_view where, bool& out);
// Number field, held as a double.
[[nodiscard]] Result<> Number(const Json& v, std::string_view where, double& out);
// List of text: null clears it; a null element is empty text.
[[nodiscard]] Result<> StringList(const Json& v, std::string_view where, std::vector<std::string>& out);
// Map of text to text: null clears it; a null value is empty text.
[[nodiscard]] Result<> StringMap(const Json& v, std::string_view where, std::map<std::string, std::string>& out);
// Map of free-form values: null clears it.
[[nodiscard]] Result<> ValueMap(const Json& v, std::string_view where, Values& out);
// Map of free-form values that may be absent: null makes it absent.
[[nodiscard]] Result<> OptionalValueMap(const Json& v, std::string_view where, std::optional<Values>& out);

// A free-form value as the documents hold it: numbers as doubles, object
// members in ascending byte order of their keys (a repeated key keeps its
// last value), at every depth.
[[nodiscard]] Json Normalise(const Json& v);

// List of records: null clears it (and marks a `List` unset); each element
// is decoded by `decode(element)` returning Result<T>.
template <class T, class F>
[[nodiscard]] Result<> RecordList(const Json& v, std::string_view where, std::vector<T>& out, F&& decode) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(TypeError(v, where, "list"));
  out.reserve(v.size());
  for (const Json& e : v.as_array()) {
    Result<T> r = decode(e);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return Ok();
}
template <class T, class F>
[[nodiscard]] Result<> RecordList(const Json& v, std::string_view where, List<T>& out, F&& decode) {
  out.unset = v.is_null();
  return RecordList(v, where, static_cast<std::vector<T>&>(out), std::forward<F>(decode));
}

// The first JSON value of a document and whether anything but white space
// follows it.
struct Document {
  Json value;
  bool trailing = false;
};

// Reads the first JSON value of `data`. Errors are the reader's own
// ("EOF" for empty input, "unexpected EOF", "invalid character ...").
[[nodiscard]] Result<Document> ReadDocument(std::string_view data);

}  // namespace qvl::model::strict
