/*
 * Works on text as UTF-8 bytes that may be malformed: DecodeRune reads one character off the
 * front, and the folding, trimming, quoting, cutting and counting code steps by the length it
 * returns. A bad byte comes back as kRuneError with length 1, which tells it from a kRuneError
 * character really in the text. Number parsing follows Go's syntax and error texts, and ParseIntAs
 * builds on ParseUintAs and reads its error text. Floats are written by taking decimal digits into
 * Digits, which FmtE or FmtF then lays out. No state is kept between calls but the C locale
 * ParseFloat makes once.
 */
#include "platform/base/text.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <utf8proc.h>

namespace qvl::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Gives texts such as: strconv.Atoi: parsing "x1": invalid syntax. ParseIntAs finds the reason
// again after the last ": ", so `what` must hold no ": " of its own.
std::string NumError(std::string_view fn, std::string_view num, std::string_view what) {
  return "strconv." + std::string(fn) + ": parsing " + Quote(num) + ": " + std::string(what);
}

// Only for comparing with a letter or for digits: no byte but a letter lands in a to z, yet others
// do change ('_' becomes 0x7F).
char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Go's underscoreOK: underscores only between digits (or after a base
// prefix), never first or last.
bool UnderscoreOK(std::string_view s) {
  // The kind of what came before: '^' the start, '0' a digit or base prefix, '_' an underscore,
  // '!' anything else. So "0x_1f" passes, while "1__2", "1_" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // a to f count as digits only after 0x; in "1e_5" the e is '!', and the underscore after it
  // fails.
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A bad byte goes through `fn` as kRuneError and comes out as a whole character, so the result can
// be longer than the input and the byte itself is lost.
std::string Map(std::string_view s, utf8proc_int32_t (*fn)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    AppendRune(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(r))));
    s.remove_prefix(n);
  }
  return out;
}

// utf8proc maps U+00DF to U+1E9E; the simple upper-case mapping (and Go)
// leaves it alone.
utf8proc_int32_t SimpleUpper(utf8proc_int32_t r) { return r == 0xDF ? r : utf8proc_toupper(r); }

std::string Normalize(std::string_view s, int options) {
  // ASCII text is already in both normal forms, so it skips the library.
  if (IsASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // utf8proc refuses invalid input as a whole, so normalise each valid run
  // and keep the bytes between runs as they are.
  auto flush = [&](std::string_view run) {
    if (run.empty()) return;
    utf8proc_uint8_t* dst = nullptr;
    // The length goes along and the options hold no UTF8PROC_NULLTERM, so a zero byte inside the
    // run does not end it.
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
                     &dst, static_cast<utf8proc_option_t>(options));
    // A run the library refuses goes out unchanged, so no text is lost.
    if (n < 0) {
      out += run;
    } else {
      out.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
    }
    // The library allocates the result with malloc and leaves it to the caller; `dst` starts null,
    // which free accepts.
    std::free(dst);
  };
  size_t run_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // The run ends before the bad byte, which is copied as it is: "a", FF, "b" normalises "a" and
    // "b" apart and nothing composes across the FF. A kRuneError character with its full length
    // stays in the run.
    if (r == kRuneError && n == 1) {
      flush(s.substr(run_start, i - run_start));
      out.push_back(s[i]);
      run_start = i + 1;
    }
    i += n;
  }
  flush(s.substr(run_start));
  return out;
}

// The decimal digits of a double and the position of the decimal point:
// value = 0.d1d2d3... * 10^dp. Zero has no digits and dp 0.
struct Digits {
  std::string d;
  // Can be negative: 1234.5 is "12345" with dp 4, 0.00123 is "123" with dp -2.
  int dp = 0;
};

// Shortest digits when prec < 0, else rounded to `prec` significant digits;
// trailing zeros trimmed.
Digits ScientificDigits(double v, int prec) {
  std::array<char, 64> buf{};
  // to_chars counts the digits after the point, `prec` all significant ones, hence the one less: 3
  // digits of 1234.5 come as "1.23e+03".
  std::to_chars_result r = prec < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific)
                                    : std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                                    std::chars_format::scientific, std::max(prec - 1, 0));
  std::string_view text(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  const size_t e = text.find('e');
  Digits out;
  // FormatFloat passes absolute values, so there is no minus to skip here, only the point.
  for (char c : text.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  // from_chars takes a minus but no plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // The printed exponent counts from behind the first digit and dp from before it, hence the one
  // more: "1.23e+03" gives "123" and dp 4. No digits left after trimming means zero.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Cuts but never rounds, so the caller must have rounded `digs` to prec + 1 digits; missing digits
// are filled with zeros. "125" with dp -1 and prec 4 gives "1.2500e-02".
void FmtE(std::string& out, const Digits& digs, int prec, char fmt) {
  const int nd = static_cast<int>(digs.d.size());
  out.push_back(nd == 0 ? '0' : digs.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(digs.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // Zero has dp 0 and would otherwise get the exponent -1.
  int exp = nd == 0 ? 0 : digs.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits, as in "1e+05".
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void FmtF(std::string& out, const Digits& digs, int prec) {
  const int nd = static_cast<int>(digs.d.size());
  // Digits before the point, filled up with zeros where the number has fewer: "12" with dp 4 is
  // 1200. With dp 0 or less a lone 0 stands there.
  if (digs.dp > 0) {
    const int m = std::min(nd, digs.dp);
    out.append(digs.d, 0, static_cast<size_t>(m));
    for (int i = m; i < digs.dp; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // The place in `digs.d` of the i-th decimal; outside the digits it is a zero. For "123" with
      // dp -2, j runs -2, -1, 0, 1, 2 and gives 00123.
      const int j = digs.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? digs.d[static_cast<size_t>(j)] : '0');
    }
  }
}

}  // namespace

// A sequence that is not valid UTF-8 costs one byte, and the next byte is tried as a new start.
// Length 0 comes only for empty input, so a loop that steps by the length while text is left
// always moves on.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  // The range of the second byte, narrowed below for four lead bytes: after E0 and F0 lower values
  // would be overlong forms, after ED higher ones surrogates, and after F4 higher ones lie beyond
  // U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t r = 0;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A character cut off at the end of the text counts as bad bytes one by one: E2 82 alone is read
  // as two.
  if (s.size() < need) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; written out, DecodeRune would refuse
  // them again.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A bad byte becomes one kRuneError element, so EncodeRunes does not give that byte back.
std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  // A character takes at least one byte, so this holds them all without growing.
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

std::string EncodeRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (const char32_t r : runes) AppendRune(out, r);
  return out;
}

namespace {

// Whether `c` is one of the letter categories (Lu, Ll, Lt, Lm, Lo).
bool IsLetterCategory(utf8proc_category_t c) {
  switch (c) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The plain space is the only space that counts as printable. U+00A0, controls, format characters
// and unassigned values fall through to false, and Quote escapes them.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r > 0x10FFFF) return false;
  const utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  if (IsLetterCategory(c)) return true;
  switch (c) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r > 0x10FFFF) return false;
  return IsLetterCategory(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

// Decimal digits of all scripts, such as U+0663, but not other number characters such as the
// superscript two (U+00B2).
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  if (r > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces; the zero-width space U+200B, just past it, is not one.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Only a byte that is not UTF-8 is written as \x and two digits; a kRuneError character in the
    // text goes on to the tests below.
    if (r == kRuneError && n == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(n);
    // Before IsPrint, since both are printable and would otherwise go out bare.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    if (AppendShortEscape(out, r)) continue;
    if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// Returns false with `out` untouched when `r` needs none of these escapes. The double quote is not
// among them: a caller that quotes must escape it itself, as Quote does.
bool AppendShortEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
    case '\\': out += "\\\\"; return true;
    default:
      // Controls without a letter of their own are written in hex: 0x1B gives \x1b.
      if (r >= ' ' && r != 0x7f) return false;
      out += "\\x";
      out.push_back(kLowerHex[(r >> 4) & 0xF]);
      out.push_back(kLowerHex[r & 0xF]);
      return true;
  }
}

namespace {
// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// Only the ends are looked at: the text between them is taken as it is,
// however long. From the back, the last rune begins at the last byte that
// is not a continuation byte (a rune read from the front never passes over
// one, as a bad sequence reads one byte at a time), or is a stray
// continuation byte, which is no space.
std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

// Changes `text` only if `like` has at least one line feed and each of them follows a carriage
// return; mixed or bare ends leave it as it is.
std::string WithLineEndsOf(std::string_view like, std::string text) {
  size_t feeds = 0;
  for (size_t i = 0; i < like.size(); ++i) {
    if (like[i] != '\n') continue;
    if (i == 0 || like[i - 1] != '\r') return text;
    ++feeds;
  }
  if (feeds == 0) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // Line ends that are already CR LF stay single: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// The result points into `s` and holds only as long as those bytes do.
std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      ++start;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(start));
    if (!IsSpace(r)) break;
    start += n;
  }
  if (start == s.size()) return {};
  size_t end = s.size();
  while (end > start) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      --end;
      continue;
    }
    size_t lead = end - 1;
    // A character has at most four bytes, so the search for its first byte goes back no further
    // than that, nor past `start`.
    const size_t floor = end - start > 4 ? end - 4 : start;
    while (lead > floor && IsContinuation(static_cast<unsigned char>(s[lead]))) --lead;
    if (IsContinuation(static_cast<unsigned char>(s[lead])) && lead != start) break;
    auto [r, n] = DecodeRune(s.substr(lead));
    // The character must end exactly at `end`. In E3 80 80 80 the first three bytes are a space
    // but the last is a stray byte, so nothing is trimmed.
    if (lead + n != end || !IsSpace(r)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  ToLowerInto(s, out);
  return out;
}

// Replaces what `out` held. ASCII text reuses its storage, so a loop can keep one buffer; other
// text is built anew by Map.
void ToLowerInto(std::string_view s, std::string& out) {
  if (!IsASCII(s)) {
    out = Map(s, utf8proc_tolower);
    return;
  }
  out.assign(s);
  for (char& c : out) c = LowerASCII(c);
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  // One character maps to one character, so "straße" gives "STRAßE" and not a double S.
  return Map(s, SimpleUpper);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Sizes are not compared first, as the two cases of a letter can differ in length: the Kelvin sign
// U+212A has three bytes and equals "k". Bad bytes all read as kRuneError, so any two of them
// match.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    a.remove_prefix(na);
    b.remove_prefix(nb);
    if (ra == rb) continue;
    const auto ia = static_cast<utf8proc_int32_t>(ra);
    const auto ib = static_cast<utf8proc_int32_t>(rb);
    // One mapping alone is not enough: the two small sigmas differ in lower case but share their
    // upper case.
    if (utf8proc_tolower(ia) == utf8proc_tolower(ib) || utf8proc_toupper(ia) == utf8proc_toupper(ib)) continue;
    return false;
  }
  return a.empty() && b.empty();
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

// A run of bad bytes gets one replacement, not one each: "a", FF, FE, "b" with "?" gives "a?b".
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n == 1) {
      if (!in_bad) out += replacement;
      in_bad = true;
    } else {
      out.append(s.substr(0, n));
      in_bad = false;
    }
    s.remove_prefix(n);
  }
  return out;
}

// A bad byte counts as one, in step with TruncateRunes and the padding below.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++count;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s.substr(i)).second;
  return s.substr(0, i);
}

// Stops before the character that would pass the limit: "ab€" has five bytes, and a limit of 4
// gives "ab".
std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = DecodeRune(s.substr(i)).second;
    if (i + n > max_bytes) break;
    i += n;
  }
  return s.substr(0, i);
}

std::string_view TailBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // This may fall inside a character, whose remaining bytes are then skipped: "€ab" with a limit
  // of 4 starts at byte 1 and gives "ab".
  size_t i = s.size() - max_bytes;
  // A character has at most three bytes after its first: past them the
  // bytes are no character's, and are kept as TruncateBytes keeps them.
  for (int k = 0; k < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) ++i;
  return s.substr(i);
}

// The width counts characters, not bytes: "é" at width 3 gets two spaces. Longer text is left
// whole.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

std::string Columns(const std::vector<std::vector<std::string>>& rows, size_t padding) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The last cell of a row is neither measured nor padded, so lines get no padding at their end
    // and a long last cell widens nothing. Rows may differ in length.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    // The first pass made a width for every cell that has another after it, so the index is in
    // range. With padding 2, "a" above "abc" is filled to 5 characters.
    for (size_t i = 0; i < row.size(); ++i) out += i + 1 < row.size() ? PadRight(row[i], widths[i] + padding) : row[i];
    out += "\n";
  }
  return out;
}

namespace {

// Takes the first rune (or the one byte that is not one) off the front of
// non-empty `s`.
std::string_view CutRune(std::string_view& s) {
  const std::string_view rune = s.substr(0, DecodeRune(s).second);
  s.remove_prefix(rune.size());
  return rune;
}

// Takes what comes before the first `sep` off the front of `s`, with the
// `sep`; nothing, and `s` as it was, when `sep` is not in it.
std::optional<std::string_view> CutBefore(std::string_view& s, std::string_view sep) {
  // `sep` must not be empty: it would be found at 0, nothing would be cut, and the callers' loops
  // would never end. Split and ReplaceAll deal with that case first.
  const size_t at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = s.substr(0, at);
  s.remove_prefix(at + sep.size());
  return before;
}

}  // namespace

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Without a separator each character is a piece, and empty text gives no pieces.
  if (sep.empty()) {
    while (!s.empty()) out.emplace_back(CutRune(s));
    return out;
  }
  while (auto piece = CutBefore(s, sep)) out.emplace_back(*piece);
  // What follows the last separator is a piece even when empty: "a,b," gives three, and empty text
  // gives one empty piece.
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means that no field is open. Runs of spaces therefore make no empty fields, unlike Split.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  if (old == repl) return std::string(s);
  std::string out;
  // An empty `old` matches before each character and at the end: "ab" with "-" gives "-a-b-". Text
  // has at most as many characters as bytes, so the reserved size is enough.
  if (old.empty()) {
    out.reserve(s.size() + (s.size() + 1) * repl.size());
    out += repl;
    while (!s.empty()) {
      out += CutRune(s);
      out += repl;
    }
    return out;
  }
  // The search goes on behind each match and never looks into `repl`: "aaa" with "aa" replaced by
  // "b" gives "ba".
  while (auto piece = CutBefore(s, old)) {
    out += *piece;
    out += repl;
  }
  out += s;
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks only the 8-4-4-4-12 shape, with hex digits in either case; the version and variant digits
// may be anything.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : HexDigit(s[i]) < 0) return false;
  }
  return true;
}

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Empty text gives ''.
std::string ShellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// At most `n` views into `s`, the last keeping any further separators: "a=b=c" cut at '=' with n 2
// gives "a" and "b=c". With n 0 or 1 the whole text is the one piece.
std::vector<std::string_view> SplitNView(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

std::string TrimRightByte(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Joins a letter and its mark into one character where there is one: e and U+0301 become U+00E9.
std::string NormalizeNFC(std::string_view s) { return Normalize(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

std::string NormalizeNFKC(std::string_view s) {
  // COMPAT also replaces look-alike forms by their plain text, such as the ligature U+FB01 by
  // "fi".
  return Normalize(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

namespace {

// The shared body of ParseUint; `fn` names the function in errors.
Result<uint64_t> ParseUintAs(std::string_view fn, std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(Error(NumError(fn, s, "invalid syntax")));
  // Kept because `base` is overwritten below, and underscores are allowed only when the caller
  // left the base open.
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    // A prefix needs something after it, so "0x" is read as octal and fails at the x. A lone "0"
    // leaves no digits and gives 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(Error(NumError(fn, s0, "invalid base " + std::to_string(base))));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Fail(Error(NumError(fn, s0, "invalid bit size " + std::to_string(bits))));
  }
  // 64 bits stand apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest `n` whose product with `base` no longer fits in 64 bits, so the test in the loop
  // comes before the multiplication.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(Error(NumError(fn, s0, "invalid syntax")));
    }
    if (d >= base) return Fail(Error(NumError(fn, s0, "invalid syntax")));
    if (n >= cutoff) return Fail(Error(NumError(fn, s0, "value out of range")));
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The addition can still wrap, which shows as n1 < n. For 8 bits 255 passes and 256 does not.
    if (n1 < n || n1 > max_val) return Fail(Error(NumError(fn, s0, "value out of range")));
    n = n1;
  }
  // Looks at the input with its prefix, since an underscore right after "0x" is allowed.
  if (underscores && !UnderscoreOK(s0)) return Fail(Error(NumError(fn, s0, "invalid syntax")));
  return n;
}

Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(Error(NumError(fn, s, "invalid syntax")));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Reads the digits without the sign; a sign with nothing behind it fails there as empty.
  auto un = ParseUintAs(fn, s, base, bits);
  bool range = false;
  if (!un) {
    // Errors of the unsigned part name the whole input; a range error is
    // reported for the signed limits below instead.
    const std::string& msg = un.error().Message();
    // Told by the text alone, so this wording must match the one in ParseUintAs.
    if (!msg.ends_with(": value out of range")) {
      const size_t colon = msg.rfind(": ");
      return Fail(Error(NumError(fn, s0, msg.substr(colon + 2))));
    }
    range = true;
  }
  if (bits == 0) bits = 64;
  // For 8 bits this is 128: "127" and "-128" pass, "128" does not. ParseUintAs has refused bit
  // sizes outside 0 to 64, so the shift is defined.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // The largest value fails both tests below, so a number too big even without its sign gets its
  // range error there.
  const uint64_t v = range ? std::numeric_limits<uint64_t>::max() : *un;
  if (!neg && v >= cutoff) return Fail(Error(NumError(fn, s0, "value out of range")));
  if (neg && v > cutoff) return Fail(Error(NumError(fn, s0, "value out of range")));
  // Negated as unsigned, as the most negative number has no positive counterpart to negate.
  if (neg) return static_cast<int64_t>(static_cast<uint64_t>(0) - v);
  return static_cast<int64_t>(v);
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) { return ParseUintAs("ParseUint", s, base, bits); }

Result<int64_t> ParseInt(std::string_view s, int base, int bits) { return ParseIntAs("ParseInt", s, base, bits); }

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Base 2 needs the most room, 64 digits for 64 bits.
  char buf[64];
  size_t i = sizeof buf;
  // Runs at least once, so 0 gives "0"; digits come last first and fill the buffer from its end.
  do {
    buf[--i] = kDigits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v > 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string FormatInt(int64_t v, int base) {
  // Through the unsigned value: the most negative number has no positive.
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  return "-" + FormatUint(uint64_t{0} - static_cast<uint64_t>(v), base);
}

Result<int> Atoi(std::string_view s) {
  // Read at 64 bits and then held to the limits of int, so that both failures carry the name Atoi
  // and the whole input.
  auto v = ParseIntAs("Atoi", s, 10, 64);
  if (!v) return Fail(v.error());
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Fail(Error(NumError("Atoi", s, "value out of range")));
  }
  return static_cast<int>(*v);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Error(NumError("ParseBool", s, "invalid syntax")));
}

Result<double> ParseFloat(std::string_view s) {
  auto syntax = [&] { return Fail(Error(NumError("ParseFloat", s, "invalid syntax"))); };
  if (s.empty()) return syntax();
  // Infinity and NaN.
  {
    std::string_view t = s;
    double sign = 1;
    bool had_sign = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      had_sign = true;
      t.remove_prefix(1);
    }
    std::string low = ToLower(t);
    if (low == "inf" || low == "infinity") return sign * std::numeric_limits<double>::infinity();
    // A signed NaN is refused: "+nan" goes on to the digits and fails there.
    if (!had_sign && low == "nan") return std::numeric_limits<double>::quiet_NaN();
  }
  // The syntax of Go's readFloat, checked here; the conversion itself is
  // the C library's (correctly rounded), on a cleaned copy.
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // What strtod_l will read: prefix, digits, point and exponent, without sign and underscores, so
  // "-1_0.5" goes in as "10.5".
  std::string clean = hex ? "0x" : "";
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  auto is_digit = [&](char c) { return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f'); };
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the digits, and "1.2.3" then fails because input is left over.
      if (saw_dot) break;
      saw_dot = true;
      clean.push_back('.');
      continue;
    }
    if (is_digit(c)) {
      saw_digits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!saw_digits) return syntax();
  bool saw_exp = false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    clean.push_back(hex ? 'p' : 'e');
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (s[i] < '0' || s[i] > '9') break;
      exp_digits = true;
      clean.push_back(s[i]);
    }
    // strtod_l would read "1e" as 1 and stop before the e, so this has to be refused here.
    if (!exp_digits) return syntax();
    saw_exp = true;
  }
  // Hex numbers must have a binary exponent: "0x1p-2" is 0.25, "0x1.8" is refused.
  if (hex && !saw_exp) return syntax();
  if (i != s.size()) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();
  // Made on the first call and kept, so the decimal point is '.' whatever locale the program has
  // set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  double v = strtod_l(clean.c_str(), nullptr, c_locale);
  // ERANGE comes for tiny values too; those are accepted as the nearest result, so "1e-400" gives
  // 0 and only overflow fails.
  if (errno == ERANGE && std::isinf(v)) {
    return Fail(Error(NumError("ParseFloat", s, "value out of range")));
  }
  return neg ? -v : v;
}

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // The sign bit and not v < 0, so that negative zero keeps its minus.
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      // Here `prec` counts the digits after the point, ScientificDigits all of them.
      Digits digs = ScientificDigits(a, shortest ? -1 : prec + 1);
      if (shortest) prec = std::max(static_cast<int>(digs.d.size()) - 1, 0);
      FmtE(out, digs, prec, fmt);
      return out;
    }
    case 'f': {
      if (shortest) {
        Digits digs = ScientificDigits(a, -1);
        // As many decimals as the digits need: 1234.5 has 5 digits and dp 4, so one; 1200 has 2
        // and dp 4, so none.
        FmtF(out, digs, std::max(static_cast<int>(digs.d.size()) - digs.dp, 0));
        return out;
      }
      // At most 309 integer digits, the point and `prec` decimals.
      std::string buf(static_cast<size_t>(prec) + 320, '\0');
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      out.append(buf.data(), r.ptr);
      return out;
    }
    case 'g':
    case 'G': {
      if (!shortest && prec == 0) prec = 1;
      Digits digs = ScientificDigits(a, shortest ? -1 : prec);
      const int nd = static_cast<int>(digs.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= digs.dp) eprec = nd;
      // In the shortest form the exponent starts at a million: 100000 stays as it is, 1000000
      // becomes "1e+06".
      if (shortest) eprec = 6;
      const int exp = digs.dp - 1;
      // On the small side 0.0001 is still written plainly and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Drops the zeros that `prec` would ask for: 2.5 with prec 5 has 2 digits and dp 1, so one
      // decimal is written.
      if (prec > digs.dp) prec = nd;
      FmtF(out, digs, std::max(prec - digs.dp, 0));
      return out;
    }
    default:
      // An unknown format letter gives that letter after a percent sign, with no number.
      return "%" + std::string(1, fmt);
  }
}

}  // namespace qvl::base
