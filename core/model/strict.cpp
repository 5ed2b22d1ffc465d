#include "core/model/strict.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace qvl::model::strict {

std::string_view TypeWord(const Json& v) {
  switch (v.type()) {
    case Json::Type::kString: return "string";
    case Json::Type::kBool: return "bool";
    case Json::Type::kInt:
    case Json::Type::kUint:
    case Json::Type::kDouble: return "number";
    case Json::Type::kArray: return "array";
    case Json::Type::kObject: return "object";
    case Json::Type::kNull: return "null";
    default: return "value";
  }
}

Error TypeError(const Json& v, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", TypeWord(v), where, want);
}

Error UnknownField(std::string_view key) {
  // The key is quoted the way the reader's messages quote: JSON-escaped.
  std::string q = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      q += fmt::format("\\u{:04x}", c);
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  return Errorf("json: unknown field {}", q);
}

namespace {

// Folds one key position: ASCII letters to lower case; the Kelvin sign
// (U+212A) to 'k' and the long s (U+017F) to 's'. Returns the folded byte
// and advances `i` past what it consumed.
char FoldAt(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    i += 3;
    return 'k';
  }
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    i += 2;
    return 's';
  }
  ++i;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return static_cast<char>(c);
}

bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldAt(a, i) != FoldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

int MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (FoldEqual(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Result<> String(const Json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(TypeError(v, where, "string"));
  out = v.as_string();
  return Ok();
}

Result<> Bool(const Json& v, std::string_view where, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Fail(TypeError(v, where, "bool"));
  out = v.as_bool();
  return Ok();
}

Result<> Number(const Json& v, std::string_view where, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(TypeError(v, where, "number"));
  out = v.as_double();
  return Ok();
}

Result<> StringList(const Json& v, std::string_view where, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(TypeError(v, where, "list of string"));
  out.reserve(v.size());
  for (const Json& e : v.as_array()) {
    std::string s;
    if (auto r = String(e, where, s); !r) return r;
    out.push_back(std::move(s));
  }
  return Ok();
}

Result<> StringMap(const Json& v, std::string_view where, std::map<std::string, std::string>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, where, "map of string"));
  for (const auto& [key, value] : v.items()) {
    std::string s;
    if (auto r = String(value, where, s); !r) return r;
    out[key] = std::move(s);
  }
  return Ok();
}

Json Normalise(const Json& v) {
  switch (v.type()) {
    case Json::Type::kInt:
    case Json::Type::kUint: return Json(v.as_double());
    case Json::Type::kArray: {
      Json out = Json::array();
      for (const Json& e : v.as_array()) out.push_back(Normalise(e));
      return out;
    }
    case Json::Type::kObject: {
      std::map<std::string, const Json*> sorted;
      for (const auto& [name, member] : v.items()) sorted[name] = &member;
      Json out = Json::object();
      for (const auto& [k, e] : sorted) out[k] = Normalise(*e);
      return out;
    }
    default: return v;
  }
}

Result<> ValueMap(const Json& v, std::string_view where, Values& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError(v, where, "map"));
  for (const auto& [name, member] : v.items()) out[name] = Normalise(member);
  return Ok();
}

Result<> OptionalValueMap(const Json& v, std::string_view where, std::optional<Values>& out) {
  out.reset();
  if (v.is_null()) return Ok();
  Values m;
  if (auto r = ValueMap(v, where, m); !r) return r;
  out = std::move(m);
  return Ok();
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just past the JSON value that starts at `i`. The value is known
// to be well formed (the reader accepted it), so only its extent is found.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = ValueEnd(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // A number or a literal.
  while (i < s.size()) {
    char d = s[i];
    bool word = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '+' ||
                d == '-' || d == '.';
    if (!word) break;
    ++i;
  }
  return i;
}

}  // namespace

Result<Document> ReadDocument(std::string_view data) {
  auto v = base::DecodeFirst(data, std::numeric_limits<size_t>::max());
  if (!v) return Fail(v.error());
  size_t i = 0;
  while (i < data.size() && IsJSONSpace(data[i])) ++i;
  size_t end = ValueEnd(data, i);
  bool trailing = false;
  for (size_t j = end; j < data.size(); ++j) {
    if (!IsJSONSpace(data[j])) {
      trailing = true;
      break;
    }
  }
  return Document{std::move(*v), trailing};
}

}  // namespace qvl::model::strict
