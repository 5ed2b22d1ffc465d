/*
 * Wraps RE2 and adds Go's rules for successive matches and replacement on top. Compile fills an
 * Impl that copies of a Regex then share read-only. Apart from Match and FullMatch, which ask RE2
 * directly, searches go through MatchAt, which reports a match as byte offsets into the whole
 * text. ForEachMatch and ReplaceEach call it repeatedly, moving the start position on, and hand
 * each accepted match to a callback. That callback copies out the text, builds the group list or
 * appends a replacement.
 */
#include "platform/base/regex.hpp"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "platform/base/text.hpp"

namespace qvl::base {

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<RE2> re;
  // Capturing groups only, without the whole match, so a match has groups + 1 entries.
  int groups = 0;
  std::vector<std::string> names;  // by group index, [0] = ""
};

namespace {

using Piece = re2::StringPiece;

// These words go unchanged into Compile's error message, which the tests compare in full. Codes
// without a case of their own read as "internal error".
std::string_view ErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "internal error";
  }
}

// Byte offsets of a match and its groups: [2i, 2i+1] for group i, -1 when
// the group did not take part.
using Offsets = std::vector<ptrdiff_t>;

// Searches from `pos` but gives RE2 the whole text, so ^ and \b still see what stands before
// `pos`. Passing only the rest of the text would let "^a" match again at each step through "aaa".
bool MatchAt(const Regex::Impl& impl, std::string_view text, size_t pos, Offsets& out) {
  const int n = impl.groups + 1;
  std::vector<Piece> pieces(static_cast<size_t>(n));
  const Piece whole(text.data(), text.size());
  if (!impl.re->Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) return false;
  // For (a)|(b) on "b" the result is {0, 1, -1, -1, 0, 1}: the whole match, group 1 absent, group
  // 2.
  out.assign(static_cast<size_t>(2 * n), -1);
  for (int i = 0; i < n; ++i) {
    const Piece& p = pieces[static_cast<size_t>(i)];
    // RE2 gives a group that took no part a null data pointer; its pair keeps the -1 set above.
    if (p.data() == nullptr) continue;
    out[static_cast<size_t>(2 * i)] = p.data() - text.data();
    out[static_cast<size_t>(2 * i + 1)] = p.data() - text.data() + static_cast<ptrdiff_t>(p.size());
  }
  return true;
}

std::vector<std::string> Groups(std::string_view text, const Offsets& m) {
  std::vector<std::string> out;
  out.reserve(m.size() / 2);
  for (size_t i = 0; i + 1 < m.size(); i += 2) {
    // An absent group still takes a slot, so the index in the result stays the group number.
    if (m[i] < 0) {
      out.emplace_back();
    } else {
      out.emplace_back(text.substr(static_cast<size_t>(m[i]), static_cast<size_t>(m[i + 1] - m[i])));
    }
  }
  return out;
}

// Go's allMatches: successive matches; an empty match right after the
// previous match is skipped; after an empty match the search moves one
// code point on.
template <class F>
void ForEachMatch(const Regex::Impl& impl, std::string_view s, int n, F&& deliver) {
  // A text of k bytes has at most k + 1 accepted matches, so this limit cuts nothing off.
  if (n < 0) n = static_cast<int>(s.size()) + 1;
  size_t pos = 0;
  ptrdiff_t prev_end = -1;
  int count = 0;
  Offsets m;
  // The end of the text is a valid start too: an empty match can lie there.
  while (count < n && pos <= s.size()) {
    if (!MatchAt(impl, s, pos, m)) break;
    bool accept = true;
    // A match ending where the search began is empty. For a* on "baaab": empty at 0 is taken, then
    // 1 to 4; empty at 4 touches the previous end and is dropped; empty at 5 is taken.
    if (m[1] == static_cast<ptrdiff_t>(pos)) {
      if (m[0] == prev_end) accept = false;
      // Without this step the same empty match would be found forever. At the end of the text, the
      // 1 takes `pos` past the size and ends the loop.
      pos += pos < s.size() ? DecodeRune(s.substr(pos)).second : 1;
    } else {
      // An empty match further on also lands here. The next round finds it again at `pos`, drops
      // it because it equals prev_end, and steps on.
      pos = static_cast<size_t>(m[1]);
    }
    prev_end = m[1];
    if (accept) {
      deliver(m);
      ++count;
    }
  }
}

// Go's replaceAll: `repl` appends the replacement for one match.
template <class F>
std::string ReplaceEach(const Regex::Impl& impl, std::string_view src, F&& repl) {
  std::string out;
  // End of the previous match: source text before it has been copied or replaced already.
  size_t last_end = 0;
  size_t search = 0;
  Offsets m;
  while (search <= src.size()) {
    if (!MatchAt(impl, src, search, m)) break;
    const auto a0 = static_cast<size_t>(m[0]);
    const auto a1 = static_cast<size_t>(m[1]);
    out.append(src.substr(last_end, a0 - last_end));
    // No replacement for an empty match right after the previous match.
    if (a1 > last_end || a0 == 0) repl(out, m);
    last_end = a1;
    // The next search starts at the match end or one code point on, whichever is further, so an
    // empty match cannot stall the loop. In "baaab" with a*, the starts are 0, 1, 4 and 5.
    const size_t width = search < src.size() ? DecodeRune(src.substr(search)).second : 1;
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  // With no match last_end is still 0, and the source comes back unchanged.
  out.append(src.substr(std::min(last_end, src.size())));
  return out;
}

bool IsNameRune(char32_t r) { return r == '_' || IsLetter(r) || IsDigit(r); }

// Go's extract: the group name after a '$'. Returns false when malformed.
bool Extract(std::string_view str, std::string_view& name, int& num, std::string_view& rest) {
  // `str` starts just after the dollar, so a '$' ending the template leaves nothing to read.
  if (str.empty()) return false;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  // Takes the longest run of name characters, which is why $1x asks for "1x" and not for group 1.
  size_t i = 0;
  while (i < str.size()) {
    auto [r, size] = DecodeRune(str.substr(i));
    if (!IsNameRune(r)) break;
    i += size;
  }
  if (i == 0) return false;
  name = str.substr(0, i);
  // The brace must close right after the name; stepping over it keeps it out of `rest`.
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    ++i;
  }
  // -1 marks a name rather than a number. The limit is tested before each digit is added, so nine
  // digits pass, a tenth turns it into a name, and `num` never exceeds 999999999.
  num = 0;
  for (char c : name) {
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // "0" alone stays the whole match, while "01" is looked up as a name.
  if (name[0] == '0' && name.size() > 1) num = -1;
  rest = str.substr(i);
  return true;
}

void Expand(const Regex::Impl& impl, std::string& out, std::string_view tmpl, std::string_view src, const Offsets& m) {
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    std::string_view rest;
    int num = 0;
    // Only the dollar is written and `tmpl` keeps what followed it, so "${key" comes out
    // unchanged.
    if (!Extract(tmpl, name, num, rest)) {
      out.push_back('$');
      continue;
    }
    tmpl = rest;
    auto append_group = [&](size_t g) {
      // False for a number past the last group as well as for a group that took no part; nothing
      // is appended in either case.
      if (2 * g + 1 < m.size() && m[2 * g] >= 0) {
        out.append(src.substr(static_cast<size_t>(m[2 * g]), static_cast<size_t>(m[2 * g + 1] - m[2 * g])));
        return true;
      }
      return false;
    };
    if (num >= 0) {
      append_group(static_cast<size_t>(num));
    } else {
      // Unnamed groups hold "", which cannot equal `name` because Extract rejects an empty one.
      for (size_t g = 0; g < impl.names.size(); ++g) {
        if (impl.names[g] == name && append_group(g)) break;
      }
    }
  }
  out.append(tmpl);
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; here the caller gets the error instead.
  opts.set_log_errors(false);
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->re = std::make_unique<RE2>(Piece(pattern.data(), pattern.size()), opts);
  if (!impl->re->ok()) {
    return Fail(Error(fmt::format("error parsing regexp: {}: `{}`", ErrorText(impl->re->error_code()),
                                  impl->re->error_arg())));
  }
  impl->groups = impl->re->NumberOfCapturingGroups();
  impl->names.assign(static_cast<size_t>(impl->groups + 1), "");
  // RE2 lists only the named groups, so the others keep the "" assigned above.
  for (const auto& [index, name] : impl->re->CapturingGroupNames()) {
    if (index >= 0 && index <= impl->groups) impl->names[static_cast<size_t>(index)] = name;
  }
  return Regex(std::move(impl));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "regexp: Compile(%s): %s\n", Quote(pattern).c_str(), re.error().Message().c_str());
    std::abort();
  }
  return *std::move(re);
}

std::string Regex::QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  // Going byte by byte is enough: the special characters are ASCII, and no byte of a multi-byte
  // UTF-8 character equals one.
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const std::string& Regex::String() const { return impl_->pattern; }
int Regex::NumSubexp() const { return impl_->groups; }
std::vector<std::string> Regex::SubexpNames() const { return impl_->names; }

// Asks RE2 for no groups, which spares it the work of locating the match.
bool Regex::Match(std::string_view s) const {
  return RE2::PartialMatch(Piece(s.data(), s.size()), *impl_->re);
}

bool Regex::FullMatch(std::string_view s) const { return RE2::FullMatch(Piece(s.data(), s.size()), *impl_->re); }

std::optional<std::string> Regex::Find(std::string_view s) const {
  Offsets m;
  if (!MatchAt(*impl_, s, 0, m)) return std::nullopt;
  return std::string(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view s) const {
  Offsets m;
  if (!MatchAt(*impl_, s, 0, m)) return std::nullopt;
  return Groups(s, m);
}

std::vector<std::string> Regex::FindAll(std::string_view s, int n) const {
  std::vector<std::string> out;
  ForEachMatch(*impl_, s, n, [&](const Offsets& m) {
    out.emplace_back(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
  });
  return out;
}

std::vector<std::vector<std::string>> Regex::FindAllSubmatch(std::string_view s, int n) const {
  std::vector<std::vector<std::string>> out;
  ForEachMatch(*impl_, s, n, [&](const Offsets& m) { out.push_back(Groups(s, m)); });
  return out;
}

std::string Regex::ReplaceAll(std::string_view s, std::string_view repl) const {
  return ReplaceEach(*impl_, s, [&](std::string& out, const Offsets& m) { Expand(*impl_, out, repl, s, m); });
}

std::string Regex::ReplaceAllLiteral(std::string_view s, std::string_view repl) const {
  return ReplaceEach(*impl_, s, [&](std::string& out, const Offsets&) { out.append(repl); });
}

std::string Regex::ReplaceAllFunc(std::string_view s, const std::function<std::string(std::string_view)>& fn) const {
  return ReplaceEach(*impl_, s, [&](std::string& out, const Offsets& m) {
    out += fn(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
  });
}

}  // namespace qvl::base
