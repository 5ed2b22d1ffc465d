// JSON: our own value type, and the one encoder and decoder of the system.
//
// `Json` is the value (null, bool, int64, uint64, double, string, array and
// object in insertion order). The encoder writes it with the system's rules:
//   - `<`, `>`, `&`, U+2028 and U+2029 are written as \u003c, \u003e,
//     \u0026, \u2028, \u2029 (with `escape_html = false` only the first three
//     stay literal);
//   - `"` and `\` are escaped, control bytes become \b \f \n \r \t or \u00XX
//     (lower-case hex), each byte of invalid UTF-8 becomes \ufffd;
//   - object members keep their stored order (use `SortKeys` for maps);
//   - integers print as integers, floats in the shortest form that reads back
//     to the same double (`FormatJSONFloat`), NaN and infinities are refused
//     by `MarshalChecked` and written as null by `Marshal`;
//   - indented output uses two spaces per level, with "[]" and "{}" for empty
//     containers.
//
// The decoder accepts exactly the JSON grammar and reports syntax errors in
// the same words as the rest of the system ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...). Integers that
// fit int64 or uint64 stay integers, every other number is a double. A
// repeated key keeps its first position and its last value.
//
//   using qvl::base::Json;
//   Json reply = {{"ok", true}, {"path", "/a<b>"}};
//   std::string wire = qvl::base::Marshal(reply);   // {"ok":true,"path":"/a\u003cb\u003e"}
//   auto parsed = qvl::base::Unmarshal(wire);
//   if (!parsed) return qvl::Fail(qvl::Wrap(parsed.error(), "read reply"));
//   if (const Json* p = qvl::base::Field(*parsed, "PATH")) { ... }
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::base {
namespace json_internal {
// A container of values that convert to J, other than text and maps.
template <class C, class J>
concept Sequence = !std::is_same_v<C, J> && !std::is_convertible_v<const C&, std::string_view> &&
                   requires(const C& c) {
                     typename C::value_type;
                     c.begin();
                     c.end();
                   } && !requires { typename C::mapped_type; } &&
                   std::is_constructible_v<J, const typename C::value_type&>;
// A map whose keys are text and whose values convert to J.
template <class M, class J>
concept StringMap = requires(const M& m) {
  typename M::key_type;
  typename M::mapped_type;
  m.begin();
  m.end();
} && std::is_convertible_v<const typename M::key_type&, std::string_view> &&
                    std::is_constructible_v<J, const typename M::mapped_type&>;
}  // namespace json_internal
}  // namespace qvl::base

namespace qvl::base {

// A JSON value: null, a boolean, a signed or unsigned 64-bit integer, a
// double, a string, an array or an object. Objects keep their members in
// insertion order (build map-like objects from a std::map, or sort them with
// `SortKeys`), and a key appears at most once.
//
// Construction follows the shape of the C++ value:
//
//   Json reply = {{"ok", true}, {"count", 3}};     // an object: every element is a
//                                                  // [string, value] pair
//   Json tags = Json::array({"a", "b"});           // an array, always
//   Json list = std::vector<std::string>{"x"};     // ["x"]
//   Json map = std::map<std::string, int>{{"b", 2}, {"a", 1}};  // {"a":1,"b":2}
//
// A braced list whose elements are all two-element arrays starting with a
// string is an object; any other braced list is an array (so `Json{5}` is
// [5]; write `Json(5)` for the number).
//
// Reading never fails and never throws: an accessor of the wrong kind gives
// the zero value (`as_string` of a number is "", `as_int` of a string is 0),
// a missing member reads as null, and `value(key, fallback)` gives the
// fallback unless the member is there with a matching kind. Check the kind
// first where the difference matters.
class Json {
 public:
  enum class Type : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() noexcept : type_(Type::kNull), int_(0) {}
  Json(std::nullptr_t) noexcept : Json() {}                              // NOLINT
  Json(bool b) noexcept : type_(Type::kBool), bool_(b) {}                // NOLINT
  Json(double d) noexcept : type_(Type::kDouble), double_(d) {}          // NOLINT
  Json(float f) noexcept : Json(static_cast<double>(f)) {}              // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Json(T n) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      type_ = Type::kInt;
      int_ = static_cast<int64_t>(n);
    } else {
      type_ = Type::kUint;
      uint_ = static_cast<uint64_t>(n);
    }
  }
  Json(const char* s);        // NOLINT
  Json(std::string_view s);   // NOLINT
  Json(const std::string& s); // NOLINT
  Json(std::string&& s) noexcept;  // NOLINT
  Json(Array a) noexcept;     // NOLINT
  Json(Object o) noexcept;    // NOLINT
  Json(std::initializer_list<Json> items);
  // Any sequence of values that convert to Json (a vector, set, array...).
  template <class C>
    requires json_internal::Sequence<C, Json>
  Json(const C& items) : Json(Array{}) {  // NOLINT
    for (const auto& e : items) array_.emplace_back(e);
  }
  // Any map with string keys: an object with the map's iteration order.
  template <class M>
    requires json_internal::StringMap<M, Json>
  Json(const M& m) : Json(Object{}) {  // NOLINT
    for (const auto& [k, v] : m) object_.emplace_back(std::string(k), Json(v));
  }

  Json(const Json& other);
  Json(Json&& other) noexcept;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json() {
    if (type_ >= Type::kString) Destroy();
  }

  // An empty array, or the array of `items` (never an object).
  [[nodiscard]] static Json array(std::initializer_list<Json> items = {});
  // An empty object, or the object of `members`, each a [string, value] pair.
  [[nodiscard]] static Json object(std::initializer_list<Json> members = {});

  [[nodiscard]] Type type() const noexcept { return type_; }
  // "null", "boolean", "number", "string", "array" or "object".
  [[nodiscard]] const char* type_name() const noexcept;
  [[nodiscard]] bool is_null() const noexcept { return type_ == Type::kNull; }
  [[nodiscard]] bool is_bool() const noexcept { return type_ == Type::kBool; }
  // Any number: integer or double.
  [[nodiscard]] bool is_number() const noexcept {
    return type_ == Type::kInt || type_ == Type::kUint || type_ == Type::kDouble;
  }
  // A number stored as an integer (signed or unsigned).
  [[nodiscard]] bool is_integer() const noexcept { return type_ == Type::kInt || type_ == Type::kUint; }
  [[nodiscard]] bool is_unsigned() const noexcept { return type_ == Type::kUint; }
  [[nodiscard]] bool is_double() const noexcept { return type_ == Type::kDouble; }
  [[nodiscard]] bool is_string() const noexcept { return type_ == Type::kString; }
  [[nodiscard]] bool is_array() const noexcept { return type_ == Type::kArray; }
  [[nodiscard]] bool is_object() const noexcept { return type_ == Type::kObject; }

  // The boolean, or false for any other kind.
  [[nodiscard]] bool as_bool() const noexcept { return type_ == Type::kBool && bool_; }
  // The number converted as a C++ cast would (doubles truncate, out-of-range
  // values wrap or saturate as the cast does); 0 for anything not a number.
  [[nodiscard]] int64_t as_int() const noexcept;
  [[nodiscard]] uint64_t as_uint() const noexcept;
  [[nodiscard]] double as_double() const noexcept;
  // The string, or "" for any other kind.
  [[nodiscard]] const std::string& as_string() const noexcept;
  // The elements, or an empty array for any other kind.
  [[nodiscard]] const Array& as_array() const noexcept;
  // The members in order, or none for any other kind.
  [[nodiscard]] const Object& as_object() const noexcept;
  [[nodiscard]] const Object& items() const noexcept { return as_object(); }
  // Mutable access; a value of another kind is first replaced by an empty
  // string, array or object.
  [[nodiscard]] std::string& as_string();
  [[nodiscard]] Array& as_array();
  [[nodiscard]] Object& as_object();
  [[nodiscard]] Object& items() { return as_object(); }

  // Elements of an array or members of an object; 0 for null, 1 for any
  // other single value.
  [[nodiscard]] size_t size() const noexcept;
  // True for null and for an empty array or object.
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  // The member named `key`, or null when there is none or this is not an
  // object.
  [[nodiscard]] const Json& operator[](std::string_view key) const noexcept;
  // The member named `key`, added as null when missing; null becomes an
  // empty object first, and so does any other value that is not one.
  Json& operator[](std::string_view key);
  Json& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  const Json& operator[](const char* key) const noexcept { return (*this)[std::string_view(key)]; }
  Json& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
  const Json& operator[](const std::string& key) const noexcept { return (*this)[std::string_view(key)]; }
  // Element `i`, or null when out of range (negative included) or this is
  // not an array.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  [[nodiscard]] const Json& operator[](I i) const noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) return Null();
    }
    return Element(static_cast<size_t>(i));
  }
  // Element `i`; null (or any value that is not an array) becomes an empty
  // array first, and the array grows with nulls to reach `i`. A negative
  // index appends a null and gives it.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Json& operator[](I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) return MutableElement(static_cast<size_t>(-1));
    }
    return MutableElement(static_cast<size_t>(i));
  }

  // The member named `key`, or nullptr.
  [[nodiscard]] const Json* find(std::string_view key) const noexcept;
  [[nodiscard]] Json* find(std::string_view key) noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // The member `key` when it is there with the kind of `fallback` (any
  // number for a number, a string for text), else `fallback`.
  template <class T>
  [[nodiscard]] auto value(std::string_view key, const T& fallback) const {
    const Json* m = find(key);
    if constexpr (std::is_same_v<T, bool>) {
      return m && m->is_bool() ? m->as_bool() : fallback;
    } else if constexpr (std::is_integral_v<T>) {
      if (!m || !m->is_number()) return fallback;
      if constexpr (std::is_signed_v<T>) return static_cast<T>(m->as_int());
      return static_cast<T>(m->as_uint());
    } else if constexpr (std::is_floating_point_v<T>) {
      return m && m->is_number() ? static_cast<T>(m->as_double()) : fallback;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return m && m->is_string() ? m->as_string() : std::string(std::string_view(fallback));
    } else {
      static_assert(std::is_same_v<T, Json>, "Json::value: bool, number, text or Json");
      return m ? *m : fallback;
    }
  }

  // Appends to an array; null becomes an empty array first, and so does any
  // other value that is not one.
  void push_back(Json v);
  template <class... A>
  Json& emplace_back(A&&... args) {
    push_back(Json(std::forward<A>(args)...));
    return as_array().back();
  }
  // Removes the member named `key`; returns how many were removed (0 or 1).
  size_t erase(std::string_view key);
  // Makes an array or object empty and any other value its kind's zero value.
  void clear() noexcept;

  // Deep equality; numbers compare by value across integer and double kinds.
  friend bool operator==(const Json& a, const Json& b) noexcept { return a.Equals(b); }

 private:
  // The decoder, which builds each value in its final place.
  friend struct JsonAccess;
  // The shared null that missing members and elements read as.
  static const Json& Null() noexcept;
  [[nodiscard]] const Json& Element(size_t i) const noexcept;
  Json& MutableElement(size_t i);
  void Destroy() noexcept;
  void CopyFrom(const Json& other);
  void MoveFrom(Json& other) noexcept;
  [[nodiscard]] bool Equals(const Json& other) const noexcept;

  Type type_;
  union {
    bool bool_;
    int64_t int_;
    uint64_t uint_;
    double double_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

}  // namespace qvl::base

namespace qvl::base {

// How `Marshal` writes a value.
struct MarshalOptions {
  // Escape `<`, `>` and `&` as \u003c, \u003e, \u0026 (U+2028 and U+2029
  // are escaped either way).
  bool escape_html = true;
  // Spaces per nesting level; 0 writes the compact form.
  int indent = 0;
};

// The compact encoding of `v`. NaN and infinities are written as null.
[[nodiscard]] std::string Marshal(const Json& v);

// The encoding of `v` under `opts`. NaN and infinities are written as null.
[[nodiscard]] std::string Marshal(const Json& v, const MarshalOptions& opts);

// The encoding of `v` indented by two spaces per level (state files).
[[nodiscard]] std::string MarshalIndent(const Json& v);

// As `Marshal`, but a NaN or infinite number anywhere in `v` is an error
// ("json: unsupported value: NaN", "... +Inf", "... -Inf").
[[nodiscard]] Result<std::string> MarshalChecked(const Json& v, const MarshalOptions& opts = {});

// Appends `s` to `out` as a JSON string in the encoder's form: quoted, with
// the escapes described above (<, > and & only when `escape_html`) and each
// byte of invalid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// A finite double in the encoder's number form: the shortest text that reads
// back to the same value, plain decimals for 1e-6 <= |v| < 1e21 and an
// exponent otherwise ("2", "0.1", "1e-7", "1e+21", "-0"). For NaN and
// infinities it returns "null".
[[nodiscard]] std::string FormatJSONFloat(double v);

// `v` with the members of every object, at every depth, in ascending byte
// order of their keys (for map-like values).
[[nodiscard]] Json SortKeys(Json v);

// Decodes `data`, which must hold exactly one JSON value with nothing but
// white space around it.
[[nodiscard]] Result<Json> Unmarshal(std::string_view data);

// Decodes the first JSON value of `data` and ignores whatever follows it.
// The value must be complete within the first `max_bytes` bytes, else the
// error is of kind qvl::ErrTooLarge ("json: input too large"). Input that is
// empty or only white space gives qvl::ErrEOF ("EOF"), input that ends inside
// the value gives "unexpected EOF"; syntax errors read as `Unmarshal`'s.
// When `end` is given, it receives the offset just past the value.
[[nodiscard]] Result<Json> DecodeFirst(std::string_view data, size_t max_bytes, size_t* end = nullptr);

// The member of object `obj` whose key equals `name` ignoring case, or null
// when there is none or `obj` is not an object. When several keys match, the
// last one wins. Case is folded for ASCII letters only; other bytes must be
// equal.
[[nodiscard]] const Json* Field(const Json& obj, std::string_view name);

// Writes the compact encoding of `v` (for messages and test failures).
std::ostream& operator<<(std::ostream& os, const Json& v);

}  // namespace qvl::base
