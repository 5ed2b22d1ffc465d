// Text helpers with the system's own rules: Unicode-aware trimming, case and
// width; quoting as the system's messages quote (%q); number parsing with
// the integer, boolean and float syntax of settings and flags; and the
// system's float formatting.
//
//   std::string msg = fmt::format("tokens: --format must be text or json, not {}",
//                                 qvl::base::Quote(value));    // not "yaml"
//   std::string name = qvl::base::TrimSpace("\u00a0 runner \n");  // "runner"
//   auto port = qvl::base::ParseInt("0x1f90", 0, 16);             // 8080
//   if (!port) return qvl::Fail(port.error());  // strconv.ParseInt: parsing "x": invalid syntax
//   std::string cell = qvl::base::PadRight("łódź", 8);            // four spaces added
//
// Strings are UTF-8. Functions that walk code points treat each byte of an
// invalid sequence as one code point U+FFFD of width one, as Go does.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::base {

// The replacement character U+FFFD.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of `s`: {rune, bytes used}. An empty string
// gives {kRuneError, 0}; an invalid sequence (overlong, surrogate, past
// U+10FFFF, cut short) gives {kRuneError, 1}.
[[nodiscard]] std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` to `out` (U+FFFD for surrogates and values
// past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// The code points of `s`, each byte of an invalid sequence one U+FFFD.
[[nodiscard]] std::u32string DecodeRunes(std::string_view s);
// The UTF-8 form of `runes`, as AppendRune writes each.
[[nodiscard]] std::string EncodeRunes(std::u32string_view runes);
// Appends the short escape Go's strconv.Quote writes for `r`: \a \b \f \n
// \r \t \v and \\, else \xHH (lower-case hex) below U+0020 and for
// U+007F. False, and nothing appended, for every other rune.
bool AppendShortEscape(std::string& out, char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
[[nodiscard]] bool IsPrint(char32_t r);
// Go's unicode.IsLetter: categories Lu, Ll, Lt, Lm, Lo.
[[nodiscard]] bool IsLetter(char32_t r);
// Go's unicode.IsDigit: category Nd.
[[nodiscard]] bool IsDigit(char32_t r);
// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the
// Unicode white-space characters.
[[nodiscard]] bool IsSpace(char32_t r);

// Go's strconv.Quote: a double-quoted string with printable Unicode kept as
// is, \a \b \f \n \r \t \v \\ \" escapes, \xNN for control bytes and invalid
// bytes, \uXXXX / \UXXXXXXXX for other non-printable code points.
[[nodiscard]] std::string Quote(std::string_view s);

// `s` without leading and trailing Unicode white space.
[[nodiscard]] std::string TrimSpace(std::string_view s);
// As TrimSpace, the part of `s` itself.
[[nodiscard]] std::string_view TrimSpaceView(std::string_view s);
// `text`, which takes the place of `like` in a file, with the line ends
// of `like`: when `like` ends its lines with CR LF (it holds a line feed,
// and a carriage return stands before every one), each line feed of `text`
// without one gets it; otherwise `text` comes back as it is.
[[nodiscard]] std::string WithLineEndsOf(std::string_view like, std::string text);
// Unicode lower case (simple per-code-point mapping; invalid bytes become
// U+FFFD).
[[nodiscard]] std::string ToLower(std::string_view s);
// As ToLower, into `out` in place of what it held, reusing its room: for a
// loop that lowers many short texts.
void ToLowerInto(std::string_view s, std::string& out);
// Unicode upper case (simple per-code-point mapping; invalid bytes become
// U+FFFD).
[[nodiscard]] std::string ToUpper(std::string_view s);
// True when `a` and `b` are equal under simple Unicode case folding.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);
// `c` with an ASCII capital letter made small; every other byte unchanged.
[[nodiscard]] constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// True when `a` and `b` are equal with ASCII letters folded to one case and
// every other byte compared as it is (HTTP field names, JSON keys as the
// system matches them).
[[nodiscard]] bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when `s` is entirely valid UTF-8.
[[nodiscard]] bool ValidUTF8(std::string_view s);
// `s` with each run of invalid bytes replaced by `replacement`.
[[nodiscard]] std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");
// The number of code points in `s`.
[[nodiscard]] size_t RuneCount(std::string_view s);
// The prefix of `s` holding at most `n` code points.
[[nodiscard]] std::string_view TruncateRunes(std::string_view s, size_t n);
// `n` moved back to the first byte of the character it falls in (a UTF-8
// continuation byte is 10xxxxxx), or the size of `s` when `n` is past it:
// where to cut `s` at about `n` bytes without splitting a character.
[[nodiscard]] constexpr size_t CharStart(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}
// The longest prefix of `s` of at most `max_bytes` bytes that does not split
// a valid code point.
[[nodiscard]] std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
// The longest suffix of `s` of at most `max_bytes` bytes that does not
// start inside a character: the tail of a log or an error kept to a size.
[[nodiscard]] std::string_view TailBytes(std::string_view s, size_t max_bytes);
// `s` followed by spaces up to `width` code points (Go's %-12s).
[[nodiscard]] std::string PadRight(std::string_view s, size_t width);
// Spaces followed by `s` up to `width` code points (Go's %12s).
[[nodiscard]] std::string PadLeft(std::string_view s, size_t width);
// `rows` as left-aligned columns, each row one line ending in "\n": every
// cell but a row's last is padded to the widest cell of its column plus
// `padding` spaces (widths in code points); a row's last cell is written
// as it is and does not widen its column.
//
//   Columns({{"MACHINE", "WAS"}, {"lab-linux", "1.9.0"}});  // "MACHINE    WAS\nlab-linux  1.9.0\n"
[[nodiscard]] std::string Columns(const std::vector<std::vector<std::string>>& rows, size_t padding = 2);

// Go's strings.SplitN for n >= 1, as views into `s`: the pieces between
// each `sep`, at most `n` of them, the last keeping the rest.
[[nodiscard]] std::vector<std::string_view> SplitNView(std::string_view s, char sep, size_t n);
// Go's strings.Split: the pieces between each `sep`; an empty `sep` splits
// after each code point; an empty `s` gives one empty piece (none when
// `sep` is empty too).
[[nodiscard]] std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: the pieces between runs of Unicode white space.
[[nodiscard]] std::vector<std::string> Fields(std::string_view s);
// The parts with `sep` between them.
[[nodiscard]] std::string Join(const std::vector<std::string>& parts, std::string_view sep);
[[nodiscard]] bool HasPrefix(std::string_view s, std::string_view prefix);
[[nodiscard]] bool HasSuffix(std::string_view s, std::string_view suffix);
[[nodiscard]] bool Contains(std::string_view s, std::string_view sub);
// Go's strings.ReplaceAll: every non-overlapping `old` replaced, left to
// right; an empty `old` inserts `repl` before each code point and at the end.
[[nodiscard]] std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);
// The value of the hex digit `c` (0-9, a-f, A-F), or -1 for any other byte.
[[nodiscard]] int HexDigit(char c);
// Whether `s` is exactly a UUID's text form: 36 bytes, hex digits of either
// case in groups of 8, 4, 4, 4 and 12 joined by "-".
[[nodiscard]] bool IsUUID(std::string_view s);
// `s` as one word for a POSIX shell: in single quotes, each quote inside
// written as '\'' (close, escaped quote, reopen). Always quoted, so an empty
// `s` gives ''.
[[nodiscard]] std::string ShellQuote(std::string_view s);
// `s` without `prefix` when it starts with it, else `s`.
[[nodiscard]] std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
// `s` without `suffix` when it ends with it, else `s`.
[[nodiscard]] std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// `s` without the run of byte `c` at its end ("a//" and '/' give "a").
[[nodiscard]] std::string TrimRightByte(std::string_view s, char c);
// Whether every byte of `s` is a digit or a lower-case a to f (true for
// an empty `s`): hashes and ids as this system writes them.
[[nodiscard]] constexpr bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
// Whether `c` is an ASCII letter, digit or underscore: a byte of a word as
// `\w` and `\b` see it.
[[nodiscard]] constexpr bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Unicode normalisation form C. Invalid bytes are kept as they are.
[[nodiscard]] std::string NormalizeNFC(std::string_view s);
// Unicode normalisation form KC. Invalid bytes are kept as they are.
[[nodiscard]] std::string NormalizeNFKC(std::string_view s);

// Go's strconv.ParseInt. Base 0 reads the prefix: 0x/0X hex, 0o/0O or a
// leading 0 octal, 0b/0B binary, and allows '_' between digits; `bits` 0
// means 64. Errors: `strconv.ParseInt: parsing "x": invalid syntax`,
// `... value out of range`, `... invalid base 1`, `... invalid bit size 65`.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s, int base = 0, int bits = 64);
// Go's strconv.ParseUint (no sign allowed); errors name strconv.ParseUint.
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s, int base = 0, int bits = 64);
// Go's strconv.FormatUint and FormatInt: `v` in `base` (2 to 36, lower-case
// letters past 9; any other base is taken as 10), a "-" before a negative.
[[nodiscard]] std::string FormatUint(uint64_t v, int base = 10);
[[nodiscard]] std::string FormatInt(int64_t v, int base = 10);
// Go's strconv.Atoi: base 10, optional sign; errors name strconv.Atoi. The
// result must fit an int (32 bits here), else "value out of range".
[[nodiscard]] Result<int> Atoi(std::string_view s);
// The whole of `s` as a decimal T: digits with an optional leading '-', no
// '+', no spaces, nothing after them, and within T's range; absent for
// anything else (Atoi, unlike this, takes a '+').
template <class T>
[[nodiscard]] std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);
// Go's strconv.ParseFloat(s, 64): decimal and hex (0x1p-2) forms, '_'
// between digits, inf/infinity/nan in any case with an optional sign.
// Too large a value is "value out of range"; too small a one is 0.
[[nodiscard]] Result<double> ParseFloat(std::string_view s);
// Go's strconv.FormatFloat(v, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g',
// 'G'; prec -1 means the fewest digits that read back as `v`.
// NaN, +Inf and -Inf print as "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string FormatFloat(double v, char fmt = 'g', int prec = -1);

}  // namespace qvl::base
