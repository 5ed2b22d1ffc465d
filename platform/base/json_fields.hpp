// One list of a record's JSON members, read and written from the same place.
//
// Most records are their members in declared order under fixed keys, some
// left out when empty. Naming them once keeps the reader and the writer from
// drifting apart:
//
//   constexpr auto kMountFields = base::JsonFields(
//       base::Key("path", &Mount::Path), base::Key("totalBytes", &Mount::TotalBytes),
//       base::OmitEmpty("note", &Mount::Note));
//   Json ToJSON(const Mount& m) { return base::EncodeFields(m, kMountFields); }
//   Result<> FromJSON(const Json& v, Mount& m) {
//     return base::DecodeFields(v, m, "Mount", kMountFields);
//   }
//
// Reading is `ObjectMapper` naming each field in list order, so key
// matching, null handling and messages are the mapper's (json_map.hpp).
// Writing puts the members in list order:
//   - a member marked `OmitEmpty` is left out when it holds false, zero,
//     empty text, an empty list or map, an absent optional or a null
//     `Json` (Go's omitempty), and a record when it writes as {};
//   - a record is written by its own `ToJSON`, found by argument-dependent
//     lookup, and so is each record in a list, a map or an optional;
//   - a `Time` is RFC 3339 text with its fraction trimmed
//     (`FormatRFC3339Nano`), in the offset it holds; a member marked
//     `.InUTC()` (a `Time` or an optional one) is written in UTC instead,
//     for a file that keeps one zone whatever clock its times came from:
//       base::Key("addedAt", &Account::AddedAt).InUTC()
//   - an absent optional is null; anything else as `Json` builds it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/time.hpp"
#include "platform/base/type_kinds.hpp"

namespace qvl::base {

// A member's key as a list of fields holds it. A short key is kept in the
// list itself rather than pointed at: every pointer in a constant table is
// one more the loader relocates at each start of a position-independent
// program, and it puts the whole table among the pages the loader writes
// (the lists of fields were a third of those pages in the runner). A
// longer key is pointed at, as a string_view would. A view of a key
// therefore lasts as long as the list it came from (every list is a
// constant with static storage).
class FieldName {
 public:
  constexpr FieldName(std::string_view key) : size_(key.size()) {  // NOLINT(google-explicit-constructor)
    if (key.size() > sizeof(near_)) {
      far_ = key.data();
      return;
    }
    for (size_t i = 0; i < key.size(); ++i) near_[i] = key[i];
  }
  constexpr operator std::string_view() const noexcept {  // NOLINT(google-explicit-constructor)
    return {far_ != nullptr ? far_ : near_, size_};
  }

 private:
  const char* far_ = nullptr;
  size_t size_;
  char near_[16]{};
};

// One member: its key, the field of `R` that holds it, whether it is left
// out when empty, how the reader's messages name its type (empty: as the
// C++ type says, see `ObjectMapper::Map`) and, for a time, whether it is
// written in UTC.
template <class R, class M>
struct FieldKey {
  FieldName key;
  M R::*field;
  bool omit_empty = false;
  std::string_view type_name{};
  bool utc = false;

  // This member, a time, written in UTC whatever offset it holds; reading
  // is unchanged.
  [[nodiscard]] constexpr FieldKey InUTC() const {
    static_assert(std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>,
                  "base::FieldKey::InUTC: only a Time member is written in UTC");
    return {key, field, omit_empty, type_name, true};
  }
};

// A member that is always written.
template <class R, class M>
constexpr FieldKey<R, M> Key(std::string_view key, M R::*field, std::string_view type_name = {}) {
  return {key, field, false, type_name, false};
}

// A member left out when empty.
template <class R, class M>
constexpr FieldKey<R, M> OmitEmpty(std::string_view key, M R::*field, std::string_view type_name = {}) {
  return {key, field, true, type_name, false};
}

// The members of one record, in order.
template <class... F>
constexpr std::tuple<F...> JsonFields(F... fields) {
  return {fields...};
}

namespace json_fields_internal {

template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// A type that writes itself.
template <class T>
inline constexpr bool kIsRecord = requires(const T& v) {
  ToJSON(v);
};

template <class T>
Json Encode(const T& v) {
  if constexpr (kIsRecord<T>) {
    return ToJSON(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(FormatRFC3339Nano(v));
  } else if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : Json();
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out.as_object().emplace_back(k, Encode(e));
    return out;
  } else {
    static_assert(sizeof(T) == 0, "base::EncodeFields: give the type a ToJSON(const T&) -> base::Json");
  }
}

// `v` in UTC when it is a time (or an optional one), else `v`.
template <class T>
T InUTC(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return v.UTC();
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    return v ? std::optional<Time>(v->UTC()) : v;
  } else {
    return v;
  }
}

}  // namespace json_fields_internal

// Names every field of the list on `m`, in order, to be read into `out`:
// for an object that holds one record's members beside others of its own.
template <class R, class... F>
ObjectMapper& MapFields(ObjectMapper& m, R& out, const std::tuple<F...>& fields) {
  std::apply([&](const auto&... f) { (m.Map(f.key, out.*f.field, f.type_name), ...); }, fields);
  return m;
}

// Reads `v` into `out` by the list: `ObjectMapper(v, record, rules)` with
// every field mapped in order.
template <class R, class... F>
[[nodiscard]] Result<> DecodeFields(const Json& v, R& out, std::string_view record, const std::tuple<F...>& fields,
                                    const MapRules& rules = {}) {
  ObjectMapper m(v, record, rules);
  return MapFields(m, out, fields).Done();
}

// Appends `x`'s members to the object `o`, in list order: for an object
// that holds one record's members after others of its own.
template <class R, class... F>
void AppendFields(Json& o, const R& x, const std::tuple<F...>& fields) {
  Json::Object& members = o.as_object();
  auto put = [&](const auto& f) {
    const auto& v = x.*f.field;
    if (f.omit_empty && json_fields_internal::Empty(v)) return;
    Json e = f.utc ? json_fields_internal::Encode(json_fields_internal::InUTC(v)) : json_fields_internal::Encode(v);
    if (f.omit_empty && json_fields_internal::kIsRecord<std::decay_t<decltype(v)>> && e.is_object() && e.empty()) {
      return;
    }
    members.emplace_back(std::string(f.key), std::move(e));
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, fields);
}

namespace json_fields_internal {

// Appends `v` as `Marshal(Encode(v))` writes it: text, integers, booleans
// and lists of text directly, anything else through a `Json`.
template <class T>
void AppendEncoded(std::string& out, const T& v, bool utc) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      AppendJSONString(out, v[i]);
    }
    out.push_back(']');
  } else {
    out += Marshal(utc ? Encode(InUTC(v)) : Encode(v));
  }
}

}  // namespace json_fields_internal

// Appends the compact JSON text of `EncodeFields(x, fields)` to `out`, as
// `Marshal` writes it, without building the object first: for answers that
// list records by the thousand.
template <class R, class... F>
void AppendFieldsJSON(std::string& out, const R& x, const std::tuple<F...>& fields) {
  out.push_back('{');
  bool first = true;
  auto put = [&](const auto& f) {
    const auto& v = x.*f.field;
    using V = std::decay_t<decltype(v)>;
    if (f.omit_empty && json_fields_internal::Empty(v)) return;
    if constexpr (json_fields_internal::kIsRecord<V>) {
      // A record left out when it writes as {} is known only once written.
      Json e = json_fields_internal::Encode(v);
      if (f.omit_empty && e.is_object() && e.empty()) return;
      if (!first) out.push_back(',');
      AppendJSONString(out, std::string_view(f.key));
      out.push_back(':');
      out += Marshal(e);
    } else {
      if (!first) out.push_back(',');
      AppendJSONString(out, std::string_view(f.key));
      out.push_back(':');
      json_fields_internal::AppendEncoded(out, v, f.utc);
    }
    first = false;
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, fields);
  out.push_back('}');
}

// The object of `x`'s members, in list order.
template <class R, class... F>
[[nodiscard]] Json EncodeFields(const R& x, const std::tuple<F...>& fields) {
  Json j = Json::object();
  // Room for every member at once: records are encoded by the hundred in
  // list answers, and growing each object through a few sizes is most of it.
  j.as_object().reserve(sizeof...(F));
  AppendFields(j, x, fields);
  return j;
}

// The keys of the list, in order.
template <class... F>
[[nodiscard]] std::vector<std::string_view> FieldKeys(const std::tuple<F...>& fields) {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, fields);
}

}  // namespace qvl::base
