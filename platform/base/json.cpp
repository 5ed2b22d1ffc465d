#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/base/base64.hpp"

namespace qvl::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point at s[i] and its length; an invalid or truncated sequence
// (surrogates and overlong forms included) decodes as (-1, 1), so that a
// real U+FFFD in the input stays distinct from a bad byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  auto [r, n] = base::DecodeRune(s.substr(i));
  if (r == base::kRuneError && n == 1) return {-1, 1};
  return {static_cast<int32_t>(r), static_cast<int>(n)};
}


// A byte that is written as it is (below 0x80).
inline bool SafeASCII(uint8_t c, bool escape_html) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escape_html && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

void writeString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (SafeASCII(c, escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, size] = DecodeRune(s, i);
    if (r == -1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size_t(size);
      start = i;
      continue;
    }
    i += size_t(size);
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

struct Writer {
  const MarshalOptions& opts;
  std::string& out;
  std::optional<Error> err;

  void Newline(int depth) {
    out += '\n';
    out.append(size_t(depth) * size_t(opts.indent), ' ');
  }

  void Float(double d) {
    if (!std::isfinite(d)) {
      if (!err) {
        err = Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
      }
      out += "null";
      return;
    }
    out += FormatJSONFloat(d);
  }

  void Value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case Json::value_t::number_unsigned: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case Json::value_t::number_float: Float(v.get<double>()); return;
      case Json::value_t::string: writeString(out, v.get_ref<const std::string&>(), opts.escape_html); return;
      case Json::value_t::binary: {
        const auto& b = v.get_binary();
        out += '"';
        out += Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        out += '"';
        return;
      }
      case Json::value_t::array: {
        const auto& a = v.get_ref<const Json::array_t&>();
        out += '[';
        bool first = true;
        for (const auto& e : a) {
          if (!first) out += ',';
          first = false;
          if (opts.indent > 0) Newline(depth + 1);
          Value(e, depth + 1);
        }
        if (opts.indent > 0 && !a.empty()) Newline(depth);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        const auto& o = v.get_ref<const Json::object_t&>();
        out += '{';
        bool first = true;
        for (const auto& [k, e] : o) {
          if (!first) out += ',';
          first = false;
          if (opts.indent > 0) Newline(depth + 1);
          writeString(out, k, opts.escape_html);
          out += opts.indent > 0 ? ": " : ":";
          Value(e, depth + 1);
        }
        if (opts.indent > 0 && !o.empty()) Newline(depth);
        out += '}';
        return;
      }
    }
    out += "null";
  }
};

// ---- Decoding ----

constexpr int kMaxDepth = 10000;

// Go's quoteChar: how a byte is shown inside a syntax error.
std::string QuoteChar(uint8_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += char(c);
      } else if (c < 0xA0 || c == 0xAD) {
        // The byte reads as the code point U+0080..U+00FF; these are not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        AppendRune(s, c);
      }
  }
  s += "'";
  return s;
}

struct SyntaxFailure {};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses one value starting after leading white space.
  Result<Json> ParseOne() {
    try {
      SkipSpace();
      Json v = ParseValue(0);
      end_ = pos_;
      return v;
    } catch (const SyntaxFailure&) {
      return qvl::Fail(*err_);
    }
  }

  // After ParseOne: whether only white space follows; sets the error when not.
  bool OnlySpaceLeft() {
    SkipSpace();
    if (pos_ < s_.size()) {
      err_ = Error("invalid character " + QuoteChar(U(pos_)) + " after top-level value");
      return false;
    }
    return true;
  }

  const std::optional<Error>& error() const { return err_; }
  const std::optional<Error>& saved() const { return saved_; }
  bool hit_end() const { return hit_end_; }
  size_t end() const { return end_; }
  bool ended_with_number() const { return last_number_end_ == end_ && end_ != 0; }

 private:
  uint8_t U(size_t i) const { return static_cast<uint8_t>(s_[i]); }

  [[noreturn]] void Bad(std::string context) {
    err_ = Error("invalid character " + QuoteChar(U(pos_)) + " " + context);
    throw SyntaxFailure{};
  }

  [[noreturn]] void FailEnd() {
    hit_end_ = true;
    err_ = Error("unexpected end of JSON input");
    throw SyntaxFailure{};
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // White space, then the next byte, which must exist.
  char Peek() {
    SkipSpace();
    if (pos_ >= s_.size()) FailEnd();
    return s_[pos_];
  }

  Json ParseValue(int depth) {
    if (pos_ >= s_.size()) FailEnd();
    char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(depth + 1);
      case '[': return ParseArray(depth + 1);
      case '"': return Json(ParseString());
      case 't': Literal("true"); return Json(true);
      case 'f': Literal("false"); return Json(false);
      case 'n': Literal("null"); return Json(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        Bad("looking for beginning of value");
    }
  }

  Json ParseObject(int depth) {
    if (depth > kMaxDepth) Bad("exceeded max depth");
    ++pos_;
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    std::unordered_map<std::string, size_t> index;  // used once the object is large
    char c = Peek();
    if (c == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      if (c != '"') Bad("looking for beginning of object key string");
      std::string key = ParseString();
      c = Peek();
      if (c != ':') Bad("after object key");
      ++pos_;
      SkipSpace();
      Json value = ParseValue(depth);
      Insert(members, index, std::move(key), std::move(value));
      c = Peek();
      if (c == ',') {
        ++pos_;
        c = Peek();
        continue;
      }
      if (c == '}') {
        ++pos_;
        return obj;
      }
      Bad("after object key:value pair");
    }
  }

  // A repeated key keeps its first position and takes the new value.
  static void Insert(Json::object_t& members, std::unordered_map<std::string, size_t>& index, std::string key,
                     Json value) {
    constexpr size_t kLinear = 16;
    if (members.size() < kLinear) {
      for (auto& m : members) {
        if (m.first == key) {
          m.second = std::move(value);
          return;
        }
      }
      members.emplace_back(std::move(key), std::move(value));
      return;
    }
    if (index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) index.emplace(std::next(members.begin(), std::ptrdiff_t(i))->first, i);
    }
    auto [it, inserted] = index.emplace(key, members.size());
    if (!inserted) {
      std::next(members.begin(), std::ptrdiff_t(it->second))->second = std::move(value);
      return;
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  Json ParseArray(int depth) {
    if (depth > kMaxDepth) Bad("exceeded max depth");
    ++pos_;
    Json arr = Json::array();
    auto& elems = arr.get_ref<Json::array_t&>();
    char c = Peek();
    if (c == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      elems.push_back(ParseValue(depth));
      c = Peek();
      if (c == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (c == ']') {
        ++pos_;
        return arr;
      }
      Bad("after array element");
    }
  }

  void Literal(std::string_view word) {
    ++pos_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (pos_ >= s_.size()) FailEnd();
      if (s_[pos_] != word[k]) {
        Bad(std::string("in literal ") + std::string(word) + " (expecting " + QuoteChar(uint8_t(word[k])) + ")");
      }
      ++pos_;
    }
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; pos_ at the first.
  uint32_t Hex4() {
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) FailEnd();
      int h = HexValue(s_[pos_]);
      if (h < 0) Bad("in \\u hexadecimal character escape");
      r = r * 16 + uint32_t(h);
      ++pos_;
    }
    return r;
  }

  // Whether "\uXXXX" begins at i (without consuming it).
  bool EscapeAhead(size_t i, uint32_t* out) const {
    if (i + 6 > s_.size() || s_[i] != '\\' || s_[i + 1] != 'u') return false;
    uint32_t r = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      int h = HexValue(s_[k]);
      if (h < 0) return false;
      r = r * 16 + uint32_t(h);
    }
    *out = r;
    return true;
  }

  std::string ParseString() {
    ++pos_;  // opening quote
    std::string out;
    size_t start = pos_;
    for (;;) {
      if (pos_ >= s_.size()) FailEnd();
      uint8_t c = U(pos_);
      if (c == '"') {
        out.append(s_, start, pos_ - start);
        ++pos_;
        return out;
      }
      if (c < 0x20) Bad("in string literal");
      if (c == '\\') {
        out.append(s_, start, pos_ - start);
        ++pos_;
        if (pos_ >= s_.size()) FailEnd();
        char e = s_[pos_];
        switch (e) {
          case '"': out += '"'; ++pos_; break;
          case '\\': out += '\\'; ++pos_; break;
          case '/': out += '/'; ++pos_; break;
          case 'b': out += '\b'; ++pos_; break;
          case 'f': out += '\f'; ++pos_; break;
          case 'n': out += '\n'; ++pos_; break;
          case 'r': out += '\r'; ++pos_; break;
          case 't': out += '\t'; ++pos_; break;
          case 'u': {
            ++pos_;
            uint32_t r = Hex4();
            if (r >= 0xD800 && r < 0xE000) {
              uint32_t r2 = 0;
              if (r < 0xDC00 && EscapeAhead(pos_, &r2) && r2 >= 0xDC00 && r2 < 0xE000) {
                pos_ += 6;
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              } else {
                r = 0xFFFD;
              }
            }
            AppendRune(out, r);
            break;
          }
          default: Bad("in string escape code");
        }
        start = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      auto [r, size] = DecodeRune(s_, pos_);
      if (r == -1) {
        out.append(s_, start, pos_ - start);
        out += "\xEF\xBF\xBD";
        ++pos_;
        start = pos_;
        continue;
      }
      pos_ += size_t(size);
    }
  }

  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  Json ParseNumber() {
    size_t start = pos_;
    bool integer = true;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) FailEnd();
      if (!Digit()) Bad("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= s_.size()) FailEnd();
      if (!Digit()) Bad("after decimal point in numeric literal");
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) FailEnd();
      if (!Digit()) Bad("in exponent of numeric literal");
      while (Digit()) ++pos_;
    }
    last_number_end_ = pos_;
    std::string_view text = s_.substr(start, pos_ - start);
    const char* b = text.data();
    const char* e = b + text.size();
    if (integer && text != "-0") {
      if (text[0] == '-') {
        int64_t i = 0;
        auto r = std::from_chars(b, e, i);
        if (r.ec == std::errc() && r.ptr == e) return Json(i);
      } else {
        uint64_t u = 0;
        auto r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) return Json(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports both overflow and underflow; underflow is a
      // plain zero (or the nearest subnormal), overflow is an error.
      std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) {
        if (!saved_) saved_ = Error("json: cannot unmarshal number " + copy + " into Go value of type float64");
        d = 0;
      }
    }
    return Json(d);
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t last_number_end_ = 0;
  bool hit_end_ = false;
  std::optional<Error> err_;
  std::optional<Error> saved_;
};

bool AllSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) { writeString(out, s, escape_html); }

std::string FormatJSONFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // The shortest round-trip digits, always from the scientific form, so the
  // plain form pads with zeros instead of printing the exact binary value.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  if (exp_form) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci[n - 2] = sci[n - 1];
      sci.pop_back();
    }
    return sci;
  }
  // "-d.ddde±XX" -> digits and decimal exponent.
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < epos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  if (digits == "0") {
    out += '0';
    return out;
  }
  int dp = exp10 + 1;  // digits before the decimal point
  int nd = int(digits.size());
  if (dp > 0) {
    for (int k = 0; k < dp; ++k) out += k < nd ? digits[size_t(k)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int k = dp; k < nd; ++k) out += k < 0 ? '0' : digits[size_t(k)];
  }
  return out;
}

std::string Marshal(const Json& v) { return Marshal(v, MarshalOptions{}); }

namespace {
// Encodes into a per-thread scratch buffer that keeps its capacity, so a
// large document is not built through a chain of ever larger copies; the
// result is copied out once at its final size.
template <class F>
std::string WithScratch(F&& fill) {
  constexpr size_t kKeep = size_t(8) << 20;
  thread_local std::string scratch;
  scratch.clear();
  fill(scratch);
  std::string out(scratch);
  if (scratch.capacity() > kKeep) std::string().swap(scratch);
  return out;
}
}  // namespace

std::string Marshal(const Json& v, const MarshalOptions& opts) {
  return WithScratch([&](std::string& out) {
    Writer w{opts, out, std::nullopt};
    w.Value(v, 0);
  });
}

std::string MarshalIndent(const Json& v) { return Marshal(v, MarshalOptions{.escape_html = true, .indent = 2}); }

Result<std::string> MarshalChecked(const Json& v, const MarshalOptions& opts) {
  std::optional<Error> err;
  std::string out = WithScratch([&](std::string& buf) {
    Writer w{opts, buf, std::nullopt};
    w.Value(v, 0);
    err = std::move(w.err);
  });
  if (err) return Fail(*err);
  return out;
}

Json SortKeys(Json v) {
  if (v.is_array()) {
    for (auto& e : v.get_ref<Json::array_t&>()) e = SortKeys(std::move(e));
    return v;
  }
  if (!v.is_object()) return v;
  auto& members = v.get_ref<Json::object_t&>();
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto at = [&](size_t i) -> Json::object_t::value_type& { return *std::next(members.begin(), std::ptrdiff_t(i)); };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at(a).first < at(b).first; });
  Json out = Json::object();
  auto& dst = out.get_ref<Json::object_t&>();
  dst.reserve(members.size());
  for (size_t i : order) dst.emplace_back(at(i).first, SortKeys(std::move(at(i).second)));
  return out;
}

Result<Json> Unmarshal(std::string_view data) {
  Parser p(data);
  auto v = p.ParseOne();
  if (!v) return v;
  if (!p.OnlySpaceLeft()) return Fail(*p.error());
  if (p.saved()) return Fail(*p.saved());
  return v;
}

Result<Json> DecodeFirst(std::string_view data, size_t max_bytes) {
  const bool truncated = data.size() > max_bytes;
  std::string_view window = truncated ? data.substr(0, max_bytes) : data;
  const auto too_large = [] { return Fail(Error("json: input too large", ErrTooLarge)); };
  if (AllSpace(window)) {
    if (truncated) return too_large();
    return Fail(Error(ErrEOF));
  }
  Parser p(window);
  auto v = p.ParseOne();
  if (!v) {
    if (p.hit_end()) {
      if (truncated) return too_large();
      return Fail(Error("unexpected EOF"));
    }
    return v;
  }
  // A number that runs up to the cut might go on beyond it.
  if (truncated && p.ended_with_number() && p.end() == window.size()) return too_large();
  if (p.saved()) return Fail(*p.saved());
  return v;
}

const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (EqualFoldASCII(k, name)) found = &v;
  }
  return found;
}

}  // namespace qvl::base
