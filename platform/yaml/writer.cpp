#include "platform/yaml/writer.hpp"

#include <cmath>
#include <string_view>

#include "platform/base/text.hpp"

namespace qvl::yaml {
namespace {


bool looksResolved(std::string_view s) {
  // Words that the core schema and YAML 1.1 readers take for null or a truth value.
  static constexpr std::string_view kWords[] = {"null", "~",  "true", "false", "yes", "no",  "on",
                                                "off",  "y",  "n",    ".inf",  "-.inf", "+.inf", ".nan"};
  const std::string lower = base::ToLower(s);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  // Anything that starts like a number (or a date) is quoted, whether or not
  // a reader would take it for one: the cost is two quotes.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Whether `s` holds what the reader refuses in a document as written:
// bytes that are no UTF-8, DEL, or a C1 control (U+0080..U+009F, whose
// UTF-8 form begins with 0xC2). Written plain, one such text would make the
// whole file unreadable.
bool unprintable(std::string_view s) {
  if (!base::ValidUTF8(s)) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Whether `s` written plain at the start of a line would read as a marker
// of the stream rather than as text: a document start or end ("---",
// "...", alone or before a space) or a byte order mark.
bool streamMarker(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) return true;
  for (std::string_view m : {"---", "..."}) {
    if (s.starts_with(m) && (s.size() == 3 || s[3] == ' ' || s[3] == '\t')) return true;
  }
  return false;
}

bool needsQuotes(std::string_view s) {
  if (s.empty() || looksResolved(s) || streamMarker(s) || unprintable(s)) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    // "-x", "?x" and ":x" are plain in block context, but "- x" is not.
    if (!((s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 && s[1] != ' ' &&
          s != "---")) {
      return true;
    }
  }
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string number(const base::Json& v) {
  if (v.is_integer()) return v.is_unsigned() ? std::to_string(v.as_uint()) : std::to_string(v.as_int());
  const double d = v.as_double();
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return base::FormatJSONFloat(d);
}

// The one-line form of a scalar or an empty collection; false for a
// collection with content.
bool inlineForm(const base::Json& v, std::string& out) {
  switch (v.type()) {
    case base::Json::Type::kNull:
      out = "null";
      return true;
    case base::Json::Type::kBool:
      out = v.as_bool() ? "true" : "false";
      return true;
    case base::Json::Type::kInt:
    case base::Json::Type::kUint:
    case base::Json::Type::kDouble:
      out = number(v);
      return true;
    case base::Json::Type::kString:
      out = Scalar(v.as_string());
      return true;
    case base::Json::Type::kArray:
      if (!v.as_array().empty()) return false;
      out = "[]";
      return true;
    case base::Json::Type::kObject:
      if (!v.as_object().empty()) return false;
      out = "{}";
      return true;
  }
  return false;
}

// A multi-line text as a literal block ("|", "|-" or "|+" and its lines at
// `indent`), when the text reads back exactly that way: no control bytes
// but line feeds and tabs, and a first line with content that does not
// start with a space (which would set the block's indentation).
bool literalBlock(std::string_view s, int indent, std::string& out) {
  if (s.find('\n') == std::string_view::npos || unprintable(s)) return false;
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  const size_t first = s.find_first_not_of('\n');
  if (first == std::string_view::npos || s[first] == ' ' || s[first] == '\t') return false;
  // The chomping indicator keeps exactly the text's final line feeds.
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  std::string_view body = s.substr(0, s.size() - trailing);
  size_t start = 0;
  while (true) {
    const size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (!line.empty()) {
      out.append(static_cast<size_t>(indent), ' ');
      out += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (size_t i = 1; i < trailing; ++i) out += '\n';
  return true;
}

void writeNode(std::string& out, const base::Json& v, int indent, bool first_inline, const Style& style);

// The members of an object, the first on the current line when
// `first_inline` (after a list item's "- "), the others at `indent`.
void writeObject(std::string& out, const base::Json::Object& obj, int indent, bool first_inline, const Style& style) {
  bool first = true;
  for (const auto& [key, value] : obj) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += Scalar(key);
    out += ':';
    std::string one;
    if (style.literal && value.is_string() && literalBlock(value.as_string(), indent + style.indent, one)) {
      out += ' ';
      out += one;
      out += '\n';
      continue;
    }
    if (inlineForm(value, one)) {
      out += ' ';
      out += one;
      out += '\n';
      continue;
    }
    out += '\n';
    writeNode(out, value, indent + style.indent, false, style);
  }
}

void writeArray(std::string& out, const base::Json::Array& items, int indent, bool first_inline, const Style& style) {
  bool first = true;
  for (const auto& item : items) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "- ";
    std::string one;
    if (style.literal && item.is_string() && literalBlock(item.as_string(), indent + 2, one)) {
      out += one;
      out += '\n';
      continue;
    }
    if (inlineForm(item, one)) {
      out += one;
      out += '\n';
      continue;
    }
    writeNode(out, item, indent + 2, true, style);
  }
}

void writeNode(std::string& out, const base::Json& v, int indent, bool first_inline, const Style& style) {
  std::string one;
  if (inlineForm(v, one)) {
    if (!first_inline) out.append(static_cast<size_t>(indent), ' ');
    out += one;
    out += '\n';
  } else if (v.is_object()) {
    writeObject(out, v.as_object(), indent, first_inline, style);
  } else {
    writeArray(out, v.as_array(), indent, first_inline, style);
  }
}

}  // namespace

std::string Scalar(std::string_view s) {
  if (!needsQuotes(s)) return std::string(s);
  // JSON's escapes are YAML's too; the encoder writes bytes that are no
  // UTF-8 as U+FFFD. DEL and the C1 controls, which JSON lets stand and
  // the reader refuses, are escaped as well.
  std::string json;
  base::AppendJSONString(json, s, false);
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json[i + 1]));
      ++i;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

std::string WriteBlock(const base::Json& v) { return WriteBlock(v, Style{}); }

std::string WriteBlock(const base::Json& v, const Style& style) {
  std::string out;
  std::string one;
  if (style.literal && v.is_string() && literalBlock(v.as_string(), style.indent, one)) return one + "\n";
  writeNode(out, v, 0, false, style);
  return out;
}

}  // namespace qvl::yaml
