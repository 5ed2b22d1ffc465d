// JSON encoding with the system's rules, over nlohmann's ordered_json values.
//
// The encoder is our own writer (nlohmann's dump is never used for output)
// so that every byte matches what the rest of the system expects:
//   - `<`, `>`, `&`, U+2028 and U+2029 are written as \u003c, \u003e,
//     \u0026, \u2028, \u2029 (with `escape_html = false` only the first three
//     stay literal);
//   - `"` and `\` are escaped, control bytes become \b \f \n \r \t or \u00XX
//     (lower-case hex), each byte of invalid UTF-8 becomes \ufffd;
//   - object members keep their stored order (use `SortKeys` for maps);
//   - integers print as integers, floats in the shortest form that reads back
//     to the same double (`FormatJSONFloat`), NaN and infinities are refused
//     by `MarshalChecked` and written as null by `Marshal`;
//   - binary values are written as standard base64 strings;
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

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"

namespace qvl::base {

// The JSON value type used everywhere: objects keep insertion order.
using Json = nlohmann::ordered_json;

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
[[nodiscard]] Result<Json> DecodeFirst(std::string_view data, size_t max_bytes);

// The member of object `obj` whose key equals `name` ignoring case, or null
// when there is none or `obj` is not an object. When several keys match, the
// last one wins. Case is folded for ASCII letters only; other bytes must be
// equal.
[[nodiscard]] const Json* Field(const Json& obj, std::string_view name);

}  // namespace qvl::base
