#include "platform/yaml/yaml.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "platform/base/text.hpp"

namespace qvl::yaml {

namespace {

using base::Json;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 or 2 digits at `i` (more than `max_digits` is not a number here).
bool ReadNum(std::string_view s, size_t& i, int min_digits, int max_digits, int& out) {
  int n = 0;
  int v = 0;
  while (i < s.size() && IsDigit(s[i]) && n < max_digits) {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (n < min_digits) return false;
  out = v;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// True when a plain scalar reads as a date ("2006-1-2") or a date and time
// ("2006-1-2T15:4:5.999999999Z07:00", the same with "t", or
// "2006-1-2 15:4:5.999999999").
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  // Steps over the separator `c` when it comes next.
  const auto skip = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  ++i;
  int month = 0;
  int day = 0;
  if (!ReadNum(s, i, 1, 2, month) || month < 1 || month > 12 || !skip('-')) return false;
  if (!ReadNum(s, i, 1, 2, day) || day < 1 || day > DaysIn(year, month)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!ReadNum(s, i, 1, 2, hour) || hour > 23 || !skip(':')) return false;
  if (!ReadNum(s, i, 1, 2, minute) || minute > 59 || !skip(':')) return false;
  if (!ReadNum(s, i, 1, 2, second) || second > 59) return false;
  if (skip('.')) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (skip('Z')) return i == s.size();
  if (!skip('+') && !skip('-')) return false;
  int zh = 0;
  int zm = 0;
  if (!ReadNum(s, i, 2, 2, zh) || zh > 24 || !skip(':')) return false;
  if (!ReadNum(s, i, 2, 2, zm) || zm > 59) return false;
  return i == s.size();
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  bool int_digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (!int_digits && i == frac_start) return false;
  } else if (!int_digits) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// A plain scalar resolved by the YAML 1.2 core schema. Null plain scalars
// never get here (the reader gives them as null nodes).
Json ResolvePlain(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  if (s == "null" || s == "Null" || s == "NULL" || s == "~") return Json(nullptr);
  std::string_view v = s;
  std::string_view body = v;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (AllOf(body, IsDigit)) {
    errno = 0;
    char* end = nullptr;
    long long i = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end == s.c_str() + s.size()) return Json(static_cast<int64_t>(i));
    if (!neg) {
      errno = 0;
      unsigned long long u = std::strtoull(std::string(body).c_str(), &end, 10);
      if (errno == 0) return Json(static_cast<uint64_t>(u));
    }
    return Json(std::strtod(s.c_str(), nullptr));
  }
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    std::string_view digits = v.substr(2);
    bool octal = v[1] == 'o';
    if (AllOf(digits, octal ? IsOctal : IsHex)) {
      errno = 0;
      unsigned long long u = std::strtoull(std::string(digits).c_str(), nullptr, octal ? 8 : 16);
      if (errno == 0) {
        if (u <= static_cast<unsigned long long>(INT64_MAX)) return Json(static_cast<int64_t>(u));
        return Json(static_cast<uint64_t>(u));
      }
      return Json(s);
    }
  }
  if (IsCoreFloat(v)) return Json(std::strtod(s.c_str(), nullptr));
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Json(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  return Json(s);
}

struct TimestampFound {};

// ".inf" and its spellings, signed or not: the one way to write infinity.
bool IsInfinityWord(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// The text a mapping key takes when it is not text: the plain text form of
// the value (integers in decimal, floats shortest with e+06 / e-05 exponents).
std::string KeyText(const Json& k) {
  switch (k.type()) {
    case Json::Type::kString: return k.as_string();
    case Json::Type::kNull: return "<nil>";
    case Json::Type::kBool: return k.as_bool() ? "true" : "false";
    case Json::Type::kInt: return std::to_string(k.as_int());
    case Json::Type::kUint: return std::to_string(k.as_uint());
    case Json::Type::kDouble: return base::FormatFloat(k.as_double(), 'g', -1);
    case Json::Type::kArray: {
      std::string out = "[";
      bool first = true;
      for (const Json& e : k.as_array()) {
        if (!first) out += ' ';
        first = false;
        out += KeyText(e);
      }
      return out + "]";
    }
    case Json::Type::kObject: {
      std::map<std::string, std::string> sorted;
      for (const auto& [name, member] : k.items()) sorted[name] = KeyText(member);
      std::string out = "map[";
      bool first = true;
      for (const auto& [kk, vv] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += kk + ":" + vv;
      }
      return out + "]";
    }
    default: return base::Marshal(k);
  }
}

// Aliases let a few hundred bytes name billions of nodes; the walks below
// expand them, so they spend from a budget of nodes that a document of this
// size could plausibly need.
// An alias inside its own anchor makes the graph a cycle, so the walks
// also bound how deep they go.
struct Budget {
  size_t left;
  int depth = 0;
};

constexpr int kMaxDepth = 1000;
// Flows, policies and decision files are small; anything larger is refused
// before it is parsed.
constexpr size_t kMaxDocument = size_t{1} << 20;

// Holds one level of depth for as long as a walk is inside a node.
class Level {
 public:
  explicit Level(Budget& b) : b_(b) { ++b_.depth; }
  ~Level() { --b_.depth; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  [[nodiscard]] bool TooDeep() const { return b_.depth > kMaxDepth; }

 private:
  Budget& b_;
};

Error TooDeep() { return Error("yaml: nested too deep (more than 1000 levels)", ErrTooLarge); }

// A unit per value and per byte of scalar text made.
size_t NodeBudget(size_t bytes) { return size_t{65536} + size_t{4} * bytes; }

Result<> Spend(Budget& budget, size_t units = 1) {
  if (budget.left < units) {
    return Fail(Error("yaml: document contains excessive aliasing", ErrTooLarge));
  }
  budget.left -= units;
  return Ok();
}

// A scalar's text. The document is valid UTF-8, yet the parser writes the
// escapes "\N" and "\_" of a double-quoted scalar as the lone bytes 0x85
// and 0xA0: those are put back as the characters U+0085 and U+00A0.
std::string ScalarText(const YAML::Node& n) {
  const std::string& raw = n.Scalar();
  if (base::ValidUTF8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len != 0 && i + len <= raw.size() && base::ValidUTF8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
      continue;
    }
    if (c == 0x85 || c == 0xA0) out.push_back('\xC2');
    out.push_back(raw[i]);
    ++i;
  }
  return out;
}

Result<Json> Convert(const YAML::Node& n, Budget& budget) {
  Level level(budget);
  if (level.TooDeep()) return Fail(TooDeep());
  if (auto r = Spend(budget); !r) return Fail(r.error());
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string text = ScalarText(n);
      if (auto r = Spend(budget, text.size()); !r) return Fail(r.error());
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);
      if (tag == "?" || tag.empty() || tag == "tag:yaml.org,2002:timestamp") {
        if (IsTimestamp(text)) throw TimestampFound{};
      }
      Json v = ResolvePlain(text);
      // A number past the largest double reads as infinity: the document
      // said a number, and it is out of range, not infinite.
      if (v.is_double() && std::isinf(v.as_double()) && !IsInfinityWord(text)) {
        return Fail(Errorf("yaml: line {}, column {}: number {} is out of range", n.Mark().line + 1,
                           n.Mark().column + 1, text.size() > 40 ? text.substr(0, 40) + "…" : text));
      }
      return v;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) {
        auto v = Convert(e, budget);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      std::map<std::string, Json> members;
      std::map<std::string, int> lines;
      for (const auto& kv : n) {
        auto k = Convert(kv.first, budget);
        if (!k) return k;
        auto v = Convert(kv.second, budget);
        if (!v) return v;
        std::string key = KeyText(*k);
        int line = kv.first.Mark().line + 1;
        if (auto seen = lines.find(key); seen != lines.end()) {
          return Fail(Errorf("yaml: line {}: mapping key {} already defined at line {}", line, base::Quote(key),
                             seen->second));
        }
        lines[key] = line;
        members[key] = std::move(*v);
      }
      // The keys are distinct and in order already: members are put in
      // whole, never looked up among those before them one by one.
      Json::Object out;
      out.reserve(members.size());
      for (auto& [k, v] : members) out.emplace_back(k, std::move(v));
      return Json(std::move(out));
    }
  }
  return Json(nullptr);
}

Result<Node> Copy(const YAML::Node& n, Budget& budget) {
  Level level(budget);
  if (level.TooDeep()) return Fail(TooDeep());
  if (auto r = Spend(budget); !r) return Fail(r.error());
  Node out;
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: break;
    case YAML::NodeType::Scalar:
      out.kind = Node::Kind::kScalar;
      out.text = ScalarText(n);
      if (auto r = Spend(budget, out.text.size()); !r) return Fail(r.error());
      break;
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kSequence;
      for (const auto& e : n) {
        auto v = Copy(e, budget);
        if (!v) return v;
        out.items.push_back(std::move(*v));
      }
      break;
    case YAML::NodeType::Map:
      out.kind = Node::Kind::kMap;
      for (const auto& kv : n) {
        auto k = Copy(kv.first, budget);
        if (!k) return k;
        auto v = Copy(kv.second, budget);
        if (!v) return v;
        out.members.emplace_back(std::move(*k), std::move(*v));
      }
      break;
  }
  return out;
}

// YAML's own rule for a document: Unicode text of printable characters
// (tab and line breaks aside). yaml-cpp is laxer, and a text it took in
// would not always be written back the same.
Result<> printableDocument(std::string_view data) {
  if (!base::ValidUTF8(data)) return Fail(Error("yaml: invalid UTF-8 in the document"));
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const bool c0 = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    // U+0080..U+009F (but U+0085, a line break) are C2 80..C2 9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < data.size() && static_cast<unsigned char>(data[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(data[i + 1]) <= 0x9F && static_cast<unsigned char>(data[i + 1]) != 0x85;
    if (c0 || c == 0x7F || c1) return Fail(Error("yaml: control characters are not allowed"));
  }
  return Ok();
}

// A fault the reader threw, in the document's terms: where it is and what
// is wrong there, never the library that found it.
Error readerFault(const std::exception& e) {
  const auto* y = dynamic_cast<const YAML::Exception*>(&e);
  if (y == nullptr) return Error(std::string("yaml: ") + e.what());
  // The reader's own bound on nesting, some 500 levels of collections.
  const bool deep = dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr;
  const std::string what = deep ? "nested too deep" : y->msg;
  std::string text = y->mark.is_null()
                         ? "yaml: " + what
                         : fmt::format("yaml: line {}, column {}: {}", y->mark.line + 1, y->mark.column + 1, what);
  return deep ? Error(std::move(text), ErrTooLarge) : Error(std::move(text));
}

// The reader throws on syntax faults; readerFault words them.
Result<YAML::Node> Load(std::string_view data) {
  if (data.size() > kMaxDocument) return Fail(Error("yaml: document larger than 1048576 bytes", ErrTooLarge));
  if (auto printable = printableDocument(data); !printable) return Fail(printable.error());
  try {
    return YAML::Load(std::string(data));
  } catch (const std::exception& e) {
    return Fail(readerFault(e));
  }
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }

// Reads `data` and makes its value with `make` within the node budget of
// its size: a plain scalar that reads as a timestamp is ErrTimestamp, any
// other fault of the reader its error.
template <class T>
Result<T> readWith(std::string_view data, Result<T> (*make)(const YAML::Node&, Budget&)) {
  auto root = Load(data);
  if (!root) return Fail(root.error());
  try {
    Budget budget{NodeBudget(data.size())};
    return make(*root, budget);
  } catch (const TimestampFound&) {
    return Fail(Error(ErrTimestamp));
  } catch (const std::exception& e) {
    return Fail(readerFault(e));
  }
}

}  // namespace

Result<Json> ToJSON(std::string_view data) { return readWith(data, Convert); }

Result<Node> Parse(std::string_view data) { return readWith(data, Copy); }

namespace {

// Takes a document's events and keeps nothing: only the count matters.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Result<size_t> Documents(std::string_view data, size_t cap) {
  if (data.size() > kMaxDocument) return Fail(Error("yaml: document larger than 1048576 bytes", ErrTooLarge));
  try {
    std::istringstream in{std::string(data)};
    YAML::Parser parser(in);
    DocumentCounter counter;
    // Some malformed streams make the parser hand out empty documents
    // without end; the cap ends the walk.
    size_t n = 0;
    while (n < cap && parser.HandleNextDocument(counter)) ++n;
    return n;
  } catch (const std::exception& e) {
    return Fail(readerFault(e));
  }
}

const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k.IsScalar() && k.text == key) return &v;
  }
  return nullptr;
}

std::optional<bool> Bool(const Node& n) {
  if (!n.IsScalar() || n.text.empty()) return std::nullopt;
  // Only all lower-case, all upper-case or Capitalised spellings count.
  const std::string_view t = n.text;
  const auto all = [](std::string_view s, bool (*pred)(char)) {
    for (char c : s) {
      if (!pred(c)) return false;
    }
    return true;
  };
  if (!all(t, Lower) && !(Upper(t[0]) && (all(t.substr(1), Lower) || all(t.substr(1), Upper)))) return std::nullopt;
  std::string lower(t);
  for (char& c : lower) {
    if (Upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "y" || lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "n" || lower == "no" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

}  // namespace qvl::yaml
