// Reading icon descriptions and printing numbers and texts the way the
// project's script does, so that the desktop app, the script and this
// library agree on every byte of the files they share.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {
// Marks "no number" in the readers below. NaN equals nothing, itself included, so a caller must
// test for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exactly the white space JSON allows; std::isspace would also pass a form feed or a vertical tab.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

Result<base::Json> ParseJSON(std::string_view data) {
  size_t end = 0;
  // One decoder for the whole system: it bounds depth itself, and the
  // callers bound the bytes they read.
  auto v = base::DecodeFirst(data, data.size() + 1, &end);
  if (!v) {
    if (Is(v.error(), ErrEOF)) return Fail(Error("unexpected end of JSON input"));
    return Fail(v.error());
  }
  // `end` is where the first value stopped: in {"a":1}{"b":2} it is 7, and the brace found there
  // is refused.
  for (size_t i = end; i < data.size(); ++i) {
    if (!jsonSpace(data[i])) return Fail(Error("unexpected data after the JSON value"));
  }
  return v;
}

namespace {
// A key that the script orders as an array index: decimal digits as the
// number prints, below 2^32 - 1.
bool arrayIndex(std::string_view k) {
  // The largest index has ten digits, so this also keeps the sum below far from overflowing 64
  // bits.
  if (k.empty() || k.size() > 10) return false;
  if (k.size() > 1 && k[0] == '0') return false;
  uint64_t v = 0;
  for (const char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  // 4294967294 is the last index; 4294967295 is ordered among the plain names.
  return v < 4294967295ULL;
}
}  // namespace

std::vector<std::string> jsKeys(const base::Json& object) {
  std::vector<std::pair<uint64_t, std::string>> indexes;
  std::vector<std::string> others;
  for (const auto& [k, v] : object.as_object()) {
    if (arrayIndex(k)) {
      // std::stoull throws on text it cannot read or hold, which arrayIndex has already ruled out.
      indexes.emplace_back(std::stoull(k), k);
    } else {
      others.push_back(k);
    }
  }
  // Pairs compare by their number first, so "2" comes before "10"; sorting the texts would reverse
  // them.
  std::sort(indexes.begin(), indexes.end());
  std::vector<std::string> out;
  out.reserve(indexes.size() + others.size());
  for (auto& [n, k] : indexes) out.push_back(std::move(k));
  for (auto& k : others) out.push_back(std::move(k));
  return out;
}

double jsNum(const base::Json& v, bool present) {
  // Absent is not the same as null: the first gives NaN, the second 0.
  if (!present) return kNaN;
  switch (v.type()) {
    case base::Json::Type::kNull:
      return 0;
    case base::Json::Type::kBool:
      return v.as_bool() ? 1 : 0;
    case base::Json::Type::kInt:
    case base::Json::Type::kUint:
    case base::Json::Type::kDouble:
      return v.as_double();
    case base::Json::Type::kString: {
      auto [ok, d] = jsNumber(v.as_string());
      return ok ? d : kNaN;
    }
    case base::Json::Type::kArray: {
      const auto& a = v.as_array();
      if (a.empty()) return 0;
      // The element is never an array itself, so the recursion ends after one step. ["7"] gives 7,
      // [true] gives NaN.
      if (a.size() == 1 && (a[0].is_null() || a[0].is_number() || a[0].is_string())) return jsNum(a[0], true);
      return kNaN;
    }
    case base::Json::Type::kObject:
      return kNaN;
  }
  return kNaN;
}

std::pair<bool, double> jsNumber(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return {true, 0};
  auto d = base::ParseFloat(t);
  // An infinite result counts as unreadable, which jsNum turns into NaN.
  if (!d || std::fabs(*d) > std::numeric_limits<double>::max()) return {false, kNaN};
  return {true, *d};
}

double parseFloatPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  const size_t start = i;
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (digit(i)) {
    while (digit(i)) ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (digit(i)) ++i;
    }
  } else if (i < text.size() && text[i] == '.' && digit(i + 1)) {
    ++i;
    while (digit(i)) ++i;
  } else {
    return kNaN;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // `k` looks ahead so that `i` moves only past a complete exponent: "3e" and "3e+" both leave
    // it after the 3 and read as 3.
    size_t k = i + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (digit(k)) {
      while (digit(k)) ++k;
      i = k;
    }
  }
  auto d = base::ParseFloat(text.substr(start, i - start));
  if (d) return *d;
  // Only a value out of range fails here: the script reads it as infinite.
  return text[start] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

std::string jsString(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  if (x == std::trunc(x) && std::fabs(x) < 1e21) {
    std::string s = base::FormatFloat(x, 'f', 0);
    return s;
  }
  // Strictly below a millionth: 0.000001 still prints in plain digits, while 1e-7 prints as
  // "1e-07".
  if (x != std::trunc(x) && std::fabs(x) < 1e-6) return base::FormatFloat(x, 'e', -1);
  return base::FormatFloat(x, 'f', -1);
}

std::string num(double x) {
  // Halves go up, towards positive infinity: 0.0625 becomes 63 thousandths, but -0.0625 becomes
  // -62. std::round would give -63. The fused multiply-add rounds once, so the product is not
  // rounded before the half is added.
  double r = std::floor(std::fma(x, 1000, 0.5)) / 1000;
  if (r == 0) r = 0;  // no negative zero
  return jsString(r);
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    // A stray byte and a genuine U+FFFD in the text may decode to the same rune; the length tells
    // them apart. The genuine one takes three bytes and is copied unchanged further down.
    if (r == base::kRuneError && n <= 1) {
      out += "\uFFFD";
      i += n == 0 ? 1 : n;
      continue;
    }
    const char c = text[i];
    // The first byte is enough to choose by: in UTF-8 the bytes of a multi-byte character are all
    // 0x80 or above and match no case here.
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Where char is signed, the first byte of "é" is negative; without the cast it would pass
        // for a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

size_t utf16Len(std::string_view text) {
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, k] = base::DecodeRune(text.substr(i));
    if (k == 0) k = 1;
    // A character above U+FFFF needs a surrogate pair, hence two units, though it takes four bytes
    // in UTF-8.
    n += (r > 0xFFFF && !(r == base::kRuneError && k == 1)) ? 2 : 1;
    i += k;
  }
  return n;
}

}  // namespace qvl::icons
