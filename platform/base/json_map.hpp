// Mapping records from JSON: one convention for every reader.
//
// A record reads itself from a decoded `Json` through a function next to
// it, found by argument-dependent lookup, which names its fields on an
// `ObjectMapper`:
//
//   qvl::Result<> FromJSON(const qvl::base::Json& v, Anchor& a) {
//     qvl::base::ObjectMapper m(v, "Anchor", kRules);  // not an object -> error
//     m.Map("kind", a.Kind).Map("path", a.Path).Map("line", a.Line);
//     return m.Done();                                // the first failure, or Ok
//   }
//
//   Anchor a;
//   if (auto r = FromJSON(*qvl::base::Unmarshal(text), a); !r) ...
//
// `Map` only names a field; `Done` walks the object's members once, hands
// each member to the field it names and decodes it with the `FromJSON` of
// the field's type: the overloads below for text, booleans, numbers, times,
// `Json`, lists, maps and optionals, and the record's own function for a
// nested record. Keys match as Go's encoding/json matches them: a field
// whose name is the key, else one whose name equals it under case folding.
//
// Null leaves a field as it was; a list, a map or an optional becomes empty.
// A null element of a list is the element's zero value (or, for readers
// whose rules refuse null records, an error).
//
// A mapper is cheap, built on the stack for every object read: `Map` writes
// a few words, and `Done` looks each member's key up starting where the
// previous one matched, since writers put members in field order.
//
// Each reader keeps its rules in one `MapRules` for all its records: whether
// unknown members are refused (the strict reader of closed formats), which
// of several members naming one field counts, and how its messages read.
// Messages of a wrong type name the place of the value, which the mapper
// knows down any depth of nested records (see `Mismatch`).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::base {

class Time;
class Mismatch;

// What a C++ value holds, as messages describe it.
struct JsonType {
  enum class Kind : uint8_t { kString, kBool, kInt, kUint, kFloat, kTime, kAny, kList, kMap, kRecord };
  Kind kind = Kind::kRecord;
  // Go's name of a single value: "string", "bool", "int64", "int", "uint64",
  // "float64", "time.Time", "interface {}"; empty for lists, maps, records.
  std::string_view name{};
  // The element type of a list or a map.
  const JsonType* elem = nullptr;

  // Go's name of the type: "[]string", "map[string]int64", ...; a record
  // has no name of its own here (its mapper names it), so a list of records
  // reads "[]".
  [[nodiscard]] std::string GoName() const;
};

// The description of `T` for messages, and whether `T` is a record (a type
// with its own FromJSON). Specialise it for a list-like type of your own
// that reads itself like a list (`std::vector` and its kin are done here).
template <class T>
struct JsonTypeOf {
  static constexpr JsonType type{};
  static constexpr bool is_record = true;
};

// How one reader maps its records. The defaults are Go's encoding/json.
struct MapRules {
  // Which members count when several name the same field.
  enum class Pick : uint8_t {
    // Every one, in document order, so the last one wins; failures are
    // reported in document order (encoding/json).
    kEvery,
    // Only the last one; fields are read in the order they were mapped.
    kLast,
    // Only the member whose key is exactly the field's name, else the last
    // one that matches under folding; fields are read in mapped order.
    kExactFirst,
  };

  // Refuse members that no field names: `json: unknown field "x"`.
  bool strict = false;
  Pick pick = Pick::kEvery;
  // Match a key to a field whose name differs only in ASCII letter case.
  // Off, keys match exactly, as a few readers of the system's own files do.
  bool fold_case = true;
  // Besides ASCII letters, fold the Kelvin sign to k and the long s to s,
  // the two other characters that encoding/json folds onto ASCII letters.
  bool fold_unicode = false;
  // A record whose value is null is left as it was (and a null element of a
  // list of records is a zero record). When false, null is a wrong type
  // like any other non-object. A null field never reaches its record.
  bool null_record = true;
  // Whole numbers written as floats ("2.0", "1e3") read into integer
  // fields, up to 9.2e18 either way (past that a float is likely a rounded
  // integer of 19 digits).
  bool whole_floats = false;
  // The reader's message for a value of the wrong type; null gives
  // WrongTypeError's "json: cannot unmarshal string into Event.id of type
  // integer".
  Error (*mismatch)(const Mismatch&) = nullptr;
};

namespace json_map_internal {

// How one C++ type is read: its FromJSON, and its description.
struct FieldOps {
  Result<> (*decode)(const Json&, void*);
  const JsonType* type;
};

// A mapped field, kept small: a mapper writes one for every field of every
// object it reads.
struct Field {
  const char* key;
  uint32_t key_size;
  uint32_t type_name_size;
  const char* type_name;  // as the reader's messages name the field's type
  void* out;
  const FieldOps* ops;
  int32_t member;  // the member picked for the field, times two, plus one when its key is exact; -1 for none

  [[nodiscard]] std::string_view Key() const noexcept { return {key, key_size}; }
  [[nodiscard]] std::string_view TypeName() const noexcept { return {type_name, type_name_size}; }
};

template <class T>
Result<> DecodeField(const Json& v, void* p);

template <class T>
inline constexpr FieldOps kFieldOps{&DecodeField<T>, &JsonTypeOf<T>::type};

// A record being mapped: the chain of these, innermost first, is the place
// that messages name. The chain is kept per thread so that nested FromJSON
// functions keep their plain (value, out) signature.
struct Frame {
  Frame* parent = nullptr;
  int depth = 1;  // records open on this thread, this one included
  std::string_view record;
  MapRules rules;
  const Field* field = nullptr;  // the field being read now
  bool element = false;          // reading an element of that field's list or map
};

inline thread_local Frame* t_frame = nullptr;

// Marks the values read while it lives as elements of the current field.
class ElementScope {
 public:
  ElementScope() noexcept : frame_(t_frame) {
    if (frame_ != nullptr) {
      was_ = frame_->element;
      frame_->element = true;
    }
  }
  ~ElementScope() {
    if (frame_ != nullptr) frame_->element = was_;
  }
  ElementScope(const ElementScope&) = delete;
  ElementScope& operator=(const ElementScope&) = delete;

 private:
  Frame* frame_;
  bool was_ = false;
};

// The error for `got` where a value of type `want` belongs, in the words of
// the innermost record's reader.
[[nodiscard]] Error Mismatched(const Json& got, const JsonType& want);
// The current reader's choice for whole floats into integer fields.
[[nodiscard]] bool WholeFloats() noexcept;

[[nodiscard]] Result<> Signed(const Json& v, int64_t lo, int64_t hi, const JsonType& want, int64_t& out);
[[nodiscard]] Result<> Unsigned(const Json& v, uint64_t hi, const JsonType& want, uint64_t& out);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
  }
}

// What every description but a record's shares: the type is read as a
// value, not as a record with a reader of its own.
struct ValueType {
  static constexpr bool is_record = false;
};

}  // namespace json_map_internal

template <>
struct JsonTypeOf<std::string> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kString, "string"};
};
template <>
struct JsonTypeOf<bool> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kBool, "bool"};
};
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct JsonTypeOf<T> : json_map_internal::ValueType {
  static constexpr JsonType type{std::is_signed_v<T> ? JsonType::Kind::kInt : JsonType::Kind::kUint,
                                 json_map_internal::IntName<T>()};
};
template <>
struct JsonTypeOf<double> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kFloat, "float64"};
};
template <>
struct JsonTypeOf<Json> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kAny, "interface {}"};
};
template <>
struct JsonTypeOf<Time> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kTime, "time.Time"};
};
template <class T, class A>
struct JsonTypeOf<std::vector<T, A>> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kList, {}, &JsonTypeOf<T>::type};
};
template <class T, class C, class A>
struct JsonTypeOf<std::map<std::string, T, C, A>> : json_map_internal::ValueType {
  static constexpr JsonType type{JsonType::Kind::kMap, {}, &JsonTypeOf<T>::type};
};
// An optional is described as what it holds.
template <class T>
struct JsonTypeOf<std::optional<T>> : json_map_internal::ValueType {
  static constexpr const JsonType& type = JsonTypeOf<T>::type;
};

// The word unmarshalling messages use for the JSON type of `v`: "string",
// "bool", "number", "array", "object" or "null".
[[nodiscard]] std::string_view JsonTypeWord(const Json& v) noexcept;

// A value of the wrong JSON type, as a reader's message function sees it.
// The place is the innermost record field being read: `Record` and `Field`
// are empty for a value decoded on its own (outside any record).
class Mismatch {
 public:
  // The value found.
  [[nodiscard]] const Json& Got() const noexcept { return got_; }
  // What belongs there.
  [[nodiscard]] const JsonType& Want() const noexcept { return want_; }
  // How messages name what belongs there: a record by its mapper's name,
  // the field's own value by the name given to `Map` when one was, anything
  // else by Go's name ("string", "[]string", "int64").
  [[nodiscard]] std::string WantName() const;
  // The record whose field holds the value, and that field's key.
  [[nodiscard]] std::string_view Record() const noexcept;
  [[nodiscard]] std::string_view Field() const noexcept;
  // The keys from the outermost record down to `Field`, joined by ".";
  // list indices are not part of it ("frozen.pids").
  [[nodiscard]] std::string Path() const;
  // True when the value is an element of the field's list or map rather
  // than the field's own value.
  [[nodiscard]] bool InElement() const noexcept;
  // How messages name the field's declared type: the name given to `Map`,
  // else Go's name of the C++ type.
  [[nodiscard]] std::string FieldType() const;

 private:
  friend Error json_map_internal::Mismatched(const Json&, const JsonType&);
  friend class ObjectMapper;
  Mismatch(const Json& got, const JsonType& want, std::string_view record_name,
           const json_map_internal::Frame* at) noexcept;

  const Json& got_;
  const JsonType& want_;
  std::string_view record_name_;          // when a record's own value is wrong
  const json_map_internal::Frame* at_;  // the innermost frame reading a field, or null
};

// How messages name what a value of type `t` must be in a document, in the
// words of JSON rather than of C++: "string", "bool", "number", "integer",
// "non-negative integer", "list of string", "list", "map of string", "map",
// "object" for a record, "value" for anything. A time is written as a
// string.
[[nodiscard]] std::string_view TypeWord(const JsonType& t) noexcept;

// The message for a value of the wrong type, the one wording of every
// reader that has none of its own:
// "json: cannot unmarshal string into Event.id of type integer", naming the
// record and the path of keys down to the value; a record that is not an
// object is named alone ("json: cannot unmarshal array into Event of type
// object"), and a value outside any record reads "into a value of type ...".
[[nodiscard]] Error WrongTypeError(const Mismatch& m);
// The same wording for readers that check a value by hand: `got` where a
// value of `want` (a TypeWord) belongs at `place` ("Record.key", or a
// record's name; empty for a value on its own).
[[nodiscard]] Error WrongTypeError(const Json& got, std::string_view place, std::string_view want);

// `json: unknown field "<key>"`, the key quoted with `"` and `\` escaped and
// control bytes as \u00XX.
[[nodiscard]] Error UnknownField(std::string_view key);

// The most records read inside one another. Each costs a mapper on the
// thread's stack, and worker threads have small ones; the system's formats
// nest a few deep.
inline constexpr int kMaxRecordDepth = 64;

// Maps the members of one JSON object to the fields of a record. Build it
// on the stack inside the record's FromJSON, name every field with `Map`,
// then return `Done()`.
class ObjectMapper {
 public:
  // `record` names the record in messages ("Event", or a phrase such as
  // "a zones file" for readers whose messages say so).
  ObjectMapper(const Json& v, std::string_view record, const MapRules& rules = {}) noexcept;
  ~ObjectMapper();
  ObjectMapper(const ObjectMapper&) = delete;
  ObjectMapper& operator=(const ObjectMapper&) = delete;

  // Names the field `key` of the record, read into `out` by FromJSON of its
  // type. `out` must outlive `Done`.
  template <class T>
  ObjectMapper& Map(std::string_view key, T& out) {
    return Add(key, &out, &json_map_internal::kFieldOps<T>, {});
  }
  // As above; `type_name` is the field's type as the reader's messages name
  // it ("[]Anchor", "int"), for fields whose C++ type does not say it.
  template <class T>
  ObjectMapper& Map(std::string_view key, T& out, std::string_view type_name) {
    return Add(key, &out, &json_map_internal::kFieldOps<T>, type_name);
  }

  // Reads the object into the named fields and returns the first failure:
  // a value that is not an object (null is fine when the rules say so), a
  // member of the wrong type, an unknown member in strict rules, a record
  // deeper than kMaxRecordDepth ("json: exceeded max depth"), or what a
  // field's FromJSON returned. Call it once, after every `Map`.
  [[nodiscard]] Result<> Done();

 private:
  static constexpr size_t kInline = 24;

  ObjectMapper& Add(std::string_view key, void* out, const json_map_internal::FieldOps* ops,
                    std::string_view type_name) {
    if (count_ >= kInline) return AddMore(key, out, ops, type_name);
    // Member by member: written whole through a temporary, the slot would
    // be read back in wide loads that stall on the narrow stores.
    json_map_internal::Field& f = slots_.inline_[count_++];
    f.key = key.data();
    f.key_size = static_cast<uint32_t>(key.size());
    f.type_name_size = static_cast<uint32_t>(type_name.size());
    f.type_name = type_name.data();
    f.out = out;
    f.ops = ops;
    f.member = -1;
    return *this;
  }
  ObjectMapper& AddMore(std::string_view key, void* out, const json_map_internal::FieldOps* ops,
                        std::string_view type_name);
  [[nodiscard]] json_map_internal::Field* fields() noexcept {
    return count_ <= kInline ? slots_.inline_ : more_.data();
  }
  // The index of the field `key` names, or -1; `exact` tells how it matched.
  int Find(std::string_view key, bool& exact) noexcept;

  json_map_internal::Frame frame_;
  const Json& value_;
  size_t count_ = 0;
  size_t hint_ = 0;  // where the next key most likely matches: members come in field order
  // Left uninitialised: a mapper is built for every object read, and most
  // records name only a few fields.
  union Slots {
    Slots() {}
    json_map_internal::Field inline_[kInline];
  } slots_;
  std::vector<json_map_internal::Field> more_;
};

namespace json_map_internal {

template <class T>
Result<> DecodeField(const Json& v, void* p) {
  T& out = *static_cast<T*>(p);
  if constexpr (JsonTypeOf<T>::is_record) {
    // A null record field stays as it was; any other value is read into a
    // fresh record, so that a second member naming it replaces the first.
    if (v.is_null()) return Ok();
    out = T{};
  }
  return FromJSON(v, out);
}

}  // namespace json_map_internal

// ---- FromJSON of the value types ----
//
// Null leaves text, booleans, numbers and times as they were, empties
// lists and maps and resets optionals. A value of the wrong type is an
// error in the words of the reader whose record holds it.

namespace json_map_internal {
[[nodiscard]] Result<> NotText(const Json& v);
[[nodiscard]] Result<> NotBool(const Json& v);
[[nodiscard]] Result<> NotNumber(const Json& v);
}  // namespace json_map_internal

// Text.
[[nodiscard]] inline Result<> FromJSON(const Json& v, std::string& out) {
  if (!v.is_string()) return json_map_internal::NotText(v);
  out = v.as_string();
  return Ok();
}
// true or false.
[[nodiscard]] inline Result<> FromJSON(const Json& v, bool& out) {
  if (!v.is_bool()) return json_map_internal::NotBool(v);
  out = v.as_bool();
  return Ok();
}
// Any number.
[[nodiscard]] inline Result<> FromJSON(const Json& v, double& out) {
  if (!v.is_number()) return json_map_internal::NotNumber(v);
  out = v.as_double();
  return Ok();
}
// Any value, null included, as it stands.
[[nodiscard]] Result<> FromJSON(const Json& v, Json& out);
// RFC 3339 text; text that does not parse gives the parser's error.
[[nodiscard]] Result<> FromJSON(const Json& v, Time& out);

// An integer within the range of `T`. A float is refused unless the reader
// reads whole floats and this one is whole and in range.
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] Result<> FromJSON(const Json& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    if (v.is_integer()) {
      // An unsigned value past INT64_MAX reads back negative here.
      const int64_t n = v.as_int();
      if ((n >= 0 || !v.is_unsigned()) && n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
        return Ok();
      }
    }
    int64_t n = out;
    auto r = json_map_internal::Signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       JsonTypeOf<T>::type, n);
    if (r) out = static_cast<T>(n);
    return r;
  } else {
    uint64_t n = out;
    auto r = json_map_internal::Unsigned(v, std::numeric_limits<T>::max(), JsonTypeOf<T>::type, n);
    if (r) out = static_cast<T>(n);
    return r;
  }
}

template <class T, class A>
[[nodiscard]] Result<> FromJSON(const Json& v, std::vector<T, A>& out);
template <class T, class C, class A>
[[nodiscard]] Result<> FromJSON(const Json& v, std::map<std::string, T, C, A>& out);
template <class T>
[[nodiscard]] Result<> FromJSON(const Json& v, std::optional<T>& out);

// A list: each element read by FromJSON of `T`.
template <class T, class A>
Result<> FromJSON(const Json& v, std::vector<T, A>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Fail(json_map_internal::Mismatched(v, JsonTypeOf<std::vector<T, A>>::type));
  const Json::Array& items = v.as_array();
  out.clear();
  out.reserve(items.size());
  json_map_internal::ElementScope scope;
  for (const Json& e : items) {
    if (auto r = FromJSON(e, out.emplace_back()); !r) return r;
  }
  return Ok();
}

// An object read as a map from its keys to values read by FromJSON of `T`.
template <class T, class C, class A>
Result<> FromJSON(const Json& v, std::map<std::string, T, C, A>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return Fail(json_map_internal::Mismatched(v, JsonTypeOf<std::map<std::string, T, C, A>>::type));
  out.clear();
  json_map_internal::ElementScope scope;
  for (const auto& [key, e] : v.as_object()) {
    T item{};
    if (auto r = FromJSON(e, item); !r) return r;
    out.insert_or_assign(key, std::move(item));
  }
  return Ok();
}

// Absent for null, else a fresh value read by FromJSON of `T`.
template <class T>
Result<> FromJSON(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  return FromJSON(v, out.emplace());
}

}  // namespace qvl::base
