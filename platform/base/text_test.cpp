/*
 * Checks the text helpers mostly through tables of input and expected output, each walked by one
 * loop, so a new case is usually one more row. Expected bytes are often spelled as hex escapes or
 * raw strings, which keeps invalid UTF-8, NUL bytes and backslashes exact. Some tests compare two
 * routes to one answer instead: trimming against a slow full read, formatting against parsing,
 * line splitting against Split. The LineReader tests are the ones where order matters, since each
 * Feed builds on what the one before left behind. The last test replays a stored corpus through a
 * function declared ahead of the unnamed namespace.
 */
#include "platform/base/text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/lines.hpp"
#include "platform/testutil/corpus.hpp"

namespace qvl::base {
namespace fuzzcheck {
// Has to stay outside the unnamed namespace below: declared in there, the name would have internal
// linkage and could not refer to a function defined in another source file. Its bytes-and-size
// signature is the one a libFuzzer target has.
int ValuesOne(const uint8_t* data, size_t size);
}
namespace {

TEST(Quote, Table) {
  struct Case {
    // A std::string rather than a char pointer, because one row starts with a NUL byte and is
    // built with an explicit length of 3; a pointer would make it empty.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},            // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},      // overlong
      {"h\u00e9llo \u4e16\u754c", "\"h\u00e9llo \u4e16\u754c\""},
      {"\U0001F600", "\"\U0001F600\""},   // emoji kept
      {"e\u0301", "\"e\u0301\""},         // combining mark kept
      {"\u2028", R"("\u2028")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\ue000", R"("\ue000")"},          // private use
      {"\U000E0001", R"("\U000e0001")"},  // format character past the BMP
      {"\uFFFD", "\"\uFFFD\""},           // a real replacement character is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The double quote is left alone here although Quote escapes it, and U+0085 is left alone although
// it is a control character: only runes below U+0020, U+007F and the backslash are taken.
TEST(AppendShortEscape, ControlsAndTheBackslashOnly) {
  struct Case {
    char32_t r;
    std::string want;  // empty: not escaped here
  } cases[] = {
      {'\n', R"(\n)"}, {'\v', R"(\v)"}, {'\\', R"(\\)"},  {0x00, R"(\x00)"}, {0x1b, R"(\x1b)"},
      {0x7f, R"(\x7f)"}, {' ', ""},       {'"', ""},        {'a', ""},        {0x85, ""},
      {0x2028, ""},
  };
  for (const auto& c : cases) {
    // The cast prints the rune as a number; C++20 deletes the stream operator for char32_t on a
    // narrow stream.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    // Starting from "<" shows that the escape is added after existing text, and that a false
    // return leaves that text untouched.
    std::string out = "<";
    EXPECT_EQ(AppendShortEscape(out, c.r), !c.want.empty());
    EXPECT_EQ(out, "<" + c.want);
  }
}

TEST(Text, WithLineEndsOfFollowsTheFileItReplaces) {
  struct Case {
    std::string_view like, text, want;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb\nc\n", "a\r\nb\r\nc\r\n"},
      {"a\r\nb", "a\r\nb\nc", "a\r\nb\r\nc"},      // CR LF already there is not doubled
      {"\r\n", "\nx\n", "\r\nx\r\n"},
      {"a\nb\r\n", "a\nb\n", "a\nb\n"},          // mixed: left alone
      {"a\nb\n", "a\nb\n", "a\nb\n"},
      {"one line", "a\nb\n", "a\nb\n"},           // no line end to follow
      {"", "a\n", "a\n"},
      {"a\r\n", "no feed", "no feed"},
      {"a\rb\r\n", "x\ry\n", "x\ry\r\n"},    // a lone CR is text, not a line end
  };
  // The text is copied into a std::string since the function takes it by value, while the row's
  // view stays intact for the failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(WithLineEndsOf(c.like, std::string(c.text)), c.want) << Quote(c.like) << " " << Quote(c.text);
  }
}

TEST(Text, TrimSpaceIsUnicode) {
  EXPECT_EQ(TrimSpace("\u00a0 runner \n"), "runner");
  EXPECT_EQ(TrimSpace("\u3000x y\u2029\u0085"), "x y");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  EXPECT_EQ(TrimSpace("\xff a"), "\xff a");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero width space is not white space
}

// TrimSpace reads only the ends of the text; it must cut exactly where
// reading every rune from the front would, bad UTF-8 included.
TEST(Text, TrimSpaceCutsWhereAFullReadDoes) {
  // The reference answer: reads every rune from the front and remembers where the first non-space
  // starts and the last one ends. For " x " it finds start 1 and end 2, and returns the single
  // byte "x".
  const auto slow = [](std::string_view s) {
    // The size serves as the mark for "no non-space seen yet"; no rune can start there, so a text
    // of nothing but white space returns empty.
    size_t start = s.size();
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
      // The rest is never empty inside this loop, so at least one byte is used, even for an
      // invalid sequence, and the loop ends.
      auto [r, n] = DecodeRune(s.substr(i));
      if (!IsSpace(r)) {
        if (start == s.size()) start = i;
        end = i + n;
      }
      i += n;
    }
    return start == s.size() ? std::string() : std::string(s.substr(start, end - start));
  };
  // Several pieces are parts of characters that can join by chance: "\xe2\x80" followed by "\xa8"
  // becomes U+2028, which is white space, and "\xe3\x80" followed by "\x80" becomes U+3000. A trim
  // that reads backwards from the end has to tell these from stray continuation bytes.
  const std::vector<std::string> pieces = {" ", "\t", "\n", "x", "\u00a0", "\u2028", "\u3000", "\u0085", "\u200b",
                                           "\xe2\x80", "\x80", "\xa8", "\xc2", "\xf0\x9f\x98\x80", "\xf0\x9f\x98",
                                           "\xe3\x80", "\xff", "\xe2\x80\xa8\x80"};
  // A fixed seed gives the same 20000 texts on each run, so a failure can be repeated. The type is
  // unsigned because the generator relies on wrapping at 32 bits, which is undefined for a signed
  // int.
  uint32_t seed = 7;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    seed = seed * 1103515245 + 12345;
    // Takes the high half of the state, as the low bits of such a generator repeat after short
    // periods. The result is 0 to 6 pieces, so the empty text is covered too.
    const int n = static_cast<int>((seed >> 16) % 7);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245 + 12345;
      s += pieces[(seed >> 16) % pieces.size()];
    }
    // ASSERT rather than EXPECT, so one wrong rule stops at its first text instead of reporting
    // thousands.
    ASSERT_EQ(TrimSpace(s), slow(s)) << Quote(s);
  }
}

TEST(Text, Case) {
  EXPECT_EQ(ToLower("\u00c0\u00c9\u00ce Stra\u00dfe"), "\u00e0\u00e9\u00ee stra\u00dfe");
  EXPECT_EQ(ToUpper("stra\u00dfe \u0142\u00f3d\u017a"), "STRA\u00dfE \u0141\u00d3D\u0179");
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and B
  // is one.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\uFFFDb");
  EXPECT_EQ(ToUpper("plain ascii 1"), "PLAIN ASCII 1");
  // Lowering into one string again and again leaves only the last text.
  std::string into = "A MUCH LONGER TEXT THAN THE NEXT";
  // The first text is shorter than what the string already holds, and one text is empty, so a
  // version that appended or left an old tail would fail here.
  for (std::string_view s : {"Short", "\u00c9t\u00c9", "", "Path/To/File.CPP"}) {
    ToLowerInto(s, into);
    EXPECT_EQ(into, ToLower(s));
  }

  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},        {"\u03c3", "\u03a3", true}, {"\u03c2", "\u03a3", true},
      {"\u212a", "k", true},     {"\u017f", "S", true},      {"stra\u00dfe", "STRASSE", false},
      {"a", "ab", false},        {"", "", true},             {"\u00e9", "\u00c9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Text, Utf8Helpers) {
  EXPECT_TRUE(ValidUTF8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // Two bad bytes in a row give one "?", since a whole run is replaced once; RuneCount below
  // counts the same two bytes separately, giving 3 with the "a".
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xc3", "?"), "a?b?");
  EXPECT_EQ(RuneCount("h\u00e9llo"), 5u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  EXPECT_EQ(TruncateRunes("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateBytes("h\u00e9llo", 2), "h");
  EXPECT_EQ(TruncateBytes("h\u00e9llo", 3), "h\u00e9");
  EXPECT_EQ(TruncateBytes("\U0001F600x", 3), "");
  // An invalid byte belongs to no character, so it can be the last byte kept and is not backed
  // away from.
  EXPECT_EQ(TruncateBytes("a\xff" "b", 2), "a\xff");
  // Four code points in seven bytes: padding to 6 adds two spaces, where counting bytes would add
  // none.
  EXPECT_EQ(PadRight("\u0142\u00f3d\u017a", 6), "\u0142\u00f3d\u017a  ");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");

  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\U0001F600\uFFFD");
}

// Every cell but a row's last is padded to its column's widest such cell
// plus the padding, counting code points; a last cell never widens its
// column, and rows of any length share the columns they have.
TEST(Columns, Table) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    size_t padding;
    std::string want;
  };
  // In "two columns" the first column is 6 wide for "longer" plus 2, so "A" gets seven spaces, and
  // the second is 2 plus 2. In "rows of different lengths" the lone "dddd" is its row's last cell,
  // so the first column stays one wide and "a" gets two spaces; the row without cells still writes
  // its line feed.
  const std::vector<Case> cases = {
      {"none", {}, 2, ""},
      {"one cell a row", {{"a"}, {"longer"}}, 2, "a\nlonger\n"},
      {"two columns", {{"A", "BB", "C"}, {"longer", "x", "y"}}, 2, "A       BB  C\nlonger  x   y\n"},
      {"a long last cell", {{"MACHINE", "RESULT"}, {"lab", "this runner predates the update door"}}, 2,
       "MACHINE  RESULT\nlab      this runner predates the update door\n"},
      {"code points, not bytes", {{"\u0142\u00f3d\u017a", "z"}, {"ab", "\u2013"}}, 2,
       "\u0142\u00f3d\u017a  z\nab    \u2013\n"},
      {"a process list", {{"PID", "NAME"}, {"12345", "qvl-runner"}}, 2, "PID    NAME\n12345  qvl-runner\n"},
      {"a two-byte letter is one wide", {{"\u0105", "b", "c"}, {"long", "x", "y"}}, 2, "\u0105     b  c\nlong  x  y\n"},
      {"rows of different lengths", {{"a", "b", "c"}, {"dddd"}, {}, {"e", "f"}}, 2, "a  b  c\ndddd\n\ne  f\n"},
      {"no padding", {{"ab", "c"}, {"d", "e"}}, 0, "abc\nd e\n"},
      {"wider padding", {{"ab", "c"}, {"d", "e"}}, 4, "ab    c\nd     e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Columns(c.rows, c.padding), c.want);
  }
  EXPECT_EQ(Columns({{"ab", "c"}, {"d", "e"}}), "ab  c\nd   e\n") << "two spaces unless told";
}

// Each code point at a change of length writes its own bytes and reads back
// as itself; a surrogate or a value past U+10FFFF writes U+FFFD.
TEST(AppendRune, TheEdges) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x0, std::string(1, '\0')},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [r, want] : cases) {
    // The leading "x" proves that the rune is appended and that nothing before it is lost.
    std::string out = "x";
    AppendRune(out, r);
    EXPECT_EQ(out, "x" + want) << static_cast<uint32_t>(r);
    // For a value with no UTF-8 form the expected bytes are those of U+FFFD itself, so reading
    // them back gives kRuneError with 3 bytes used. That length is what tells a real replacement
    // character from an invalid byte, which uses 1.
    const bool valid = r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
    EXPECT_EQ(DecodeRune(want), std::make_pair(valid ? r : kRuneError, want.size())) << static_cast<uint32_t>(r);
  }
}

// A string decodes into its code points and encodes back; each byte of an
// invalid sequence is one U+FFFD, which then encodes as its own three bytes.
TEST(DecodeRunes, RoundTripsAndReplacesInvalidBytes) {
  const struct {
    std::string in;
    std::u32string runes;
    // Differs from the input just where that holds invalid bytes: "\x80" goes in as one byte and
    // comes back as three, so the round trip can lengthen a text.
    std::string back;
  } cases[] = {
      {"", U"", ""},
      {"ab", U"ab", "ab"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"\u00e9\u20ac\U0001F600",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3), std::string("a\0b", 3)},
      // A lone continuation byte, a lead cut short at the end, and one cut
      // short by an ASCII byte.
      {"\x80", U"\uFFFD", "\xef\xbf\xbd"},
      {"a\xe2\x82", U"a\uFFFD\uFFFD", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2x", U"\uFFFDx", "\xef\xbf\xbdx"},
      // Overlong, surrogate, past U+10FFFF: every byte on its own.
      {"\xc0\xaf", U"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeRunes(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(EncodeRunes(DecodeRunes(c.in)), c.back) << Quote(c.in);
  }
  // Code points that have no UTF-8 form encode as U+FFFD.
  EXPECT_EQ(EncodeRunes(std::u32string{U'a', char32_t{0xD800}, char32_t{0x110000}}),
            "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, SplitFieldsJoinReplace) {
  using V = std::vector<std::string>;
  // The expected vectors stand in parentheses because the preprocessor does not treat braces as
  // grouping and would split the macro's arguments at their commas.
  EXPECT_EQ(Split("a,b,c", ","), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a,", ","), (V{"a", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  using Views = std::vector<std::string_view>;
  // SplitLines has to agree with Split on "\n", which means that a carriage return stays at the
  // end of its line and a final line feed leaves one empty last line.
  for (std::string_view t : {"", "a", "a\n", "\n\nb\r\nc", "x\ny"}) {
    const Views lines = SplitLines(t);
    const V want = Split(t, "\n");
    EXPECT_EQ(V(lines.begin(), lines.end()), want) << t;
    // Each line has to lie within the bytes of the text itself, which shows the views point into
    // it and not at a copy. Callers must therefore keep the text alive.
    for (std::string_view l : lines) EXPECT_TRUE(l.data() >= t.data() && l.data() + l.size() <= t.data() + t.size());
  }
  EXPECT_EQ(Split("a\u00e9", ""), (V{"a", "\u00e9"}));
  // Unlike the empty text with a comma, which gives one empty piece, an empty separator looks for
  // code points and finds none.
  EXPECT_EQ(Split("", ""), V{});
  EXPECT_EQ(Fields("  a \u00a0b\t\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \n "), V{});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  // Replaced text is not scanned again: three matches each become "bb", and the scan goes on after
  // the match in the source.
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abab", "ab", ""), "");
  EXPECT_EQ(ReplaceAll("a\u00e9", "", "-"), "-a-\u00e9-");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimPrefix("x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_FALSE(Contains("abc", "d"));
}

// A line cut across pieces arrives whole and once; the part after the last
// line feed waits for the next piece.
TEST(LineReader, LinesAcrossPiecesArriveWhole) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<std::string_view> pieces;
    V lines;
    std::string rest;
  };
  // In the first case "a\nb" delivers "a" and holds "b"; "c\n" completes it to "bc"; "\nd"
  // delivers an empty line and holds "d". An empty piece changes nothing, as the second case
  // shows.
  const std::vector<Case> cases = {
      {{"a\nb", "c\n", "\nd"}, {"a", "bc", ""}, "d"},
      {{"", "x"}, {}, "x"},
      {{"one\ntwo\n"}, {"one", "two"}, ""},
      {{"a", "b", "c", "\n"}, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    LineReader r(16);
    V got;
    for (std::string_view p : c.pieces) {
      EXPECT_EQ(r.Feed(p, [&](std::string_view l) {
        // Copies the line at once, because the view is only counted on during the call.
        got.emplace_back(l);
        return true;
      }),
                LineReader::Fed::kMore);
    }
    EXPECT_EQ(got, c.lines) << c.pieces.size();
    // Rest only looks, so it can be asked before TakeRest and both give the same text; after
    // TakeRest nothing is held.
    EXPECT_EQ(r.Rest(), c.rest);
    EXPECT_EQ(r.TakeRest(), c.rest);
    EXPECT_EQ(r.Rest(), "");
  }
}

// A line reader's callback that keeps every line it is given in `got` and
// asks to stop after the line "stop".
auto KeepUntilStop(std::vector<std::string>& got) {
  // Captures by reference, so the vector has to outlive the callback, and clearing it between
  // feeds starts a new record without making a new callback.
  return [&got](std::string_view l) {
    got.emplace_back(l);
    // The line is stored before this answer is given, so "stop" itself is among the lines kept.
    return l != "stop";
  };
}

TEST(LineReader, StopsWhereTheReaderSaysOrALineOutgrowsTheLimit) {
  std::vector<std::string> got;
  const auto keep_until_stop = KeepUntilStop(got);
  LineReader stopping(16);
  EXPECT_EQ(stopping.Feed("a\nstop\nb\n", keep_until_stop), LineReader::Fed::kStopped);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));

  // Exactly the limit fits; one byte more, even split over pieces, does not.
  got.clear();
  LineReader limited(4);
  // "abcd" is exactly 4 bytes and is delivered; "ab" has no line feed yet and is held.
  EXPECT_EQ(limited.Feed("abcd\nab", keep_until_stop), LineReader::Fed::kMore);
  // The held "ab" and the new "cde" would make 5 bytes, one over the limit, so the line is not
  // delivered, and the held part is still "ab" afterwards.
  EXPECT_EQ(limited.Feed("cde\n", keep_until_stop), LineReader::Fed::kTooLong);
  EXPECT_EQ(got, (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(limited.Rest(), "ab");
}

// A stop on a line joined from two pieces leaves nothing behind, and the
// reader goes on with the next piece as from a fresh start.
TEST(LineReader, AStopOnAJoinedLineLeavesNoRest) {
  std::vector<std::string> got;
  const auto keep_until_stop = KeepUntilStop(got);
  LineReader r(16);
  EXPECT_EQ(r.Feed("a\nst", keep_until_stop), LineReader::Fed::kMore);
  // "op" completes the held "st" to "stop", which ends the feed. The "b" behind it in the same
  // piece is neither delivered nor kept: it is missing from the lines below, and a caller that
  // wants it has to keep the piece itself.
  EXPECT_EQ(r.Feed("op\nb\n", keep_until_stop), LineReader::Fed::kStopped);
  EXPECT_EQ(r.Rest(), "");
  EXPECT_EQ(r.Feed("c\nd", keep_until_stop), LineReader::Fed::kMore);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop", "c"}));
  EXPECT_EQ(r.Rest(), "d");
}

// Both cases of every digit have their value; the bytes beside each range
// and every other byte have none.
TEST(HexDigit, OnlyTheTwentyTwoDigits) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexDigit("0123456789abcdef"[i]), i);
    EXPECT_EQ(HexDigit("0123456789ABCDEF"[i]), i);
  }
  // The length is given because the bytes include a NUL, at which a view made from the pointer
  // alone would end, leaving the last three bytes untested.
  for (char c : std::string_view("/:@G`g \0\x80\xff", 10)) EXPECT_EQ(HexDigit(c), -1) << int(c);
  int valued = 0;
  // Counts over all byte values: ten digits and six letters in two cases make 22, so no other byte
  // can have slipped in.
  for (int b = 0; b < 256; ++b) valued += HexDigit(static_cast<char>(b)) >= 0 ? 1 : 0;
  EXPECT_EQ(valued, 22);
}

TEST(IsUUID, ExactlyTheGroupedForm) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // Most wrong rows break one rule at a time. The misplaced dash and the NUL byte keep the length
  // at 36, so a check of the length alone would let them through.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},    // one digit short
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // one digit over
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},   // a dash out of place
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", false},
      {std::string_view("0f8fad5b-d9cb-469f-a165-7086772895\0e", 36), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.in), c.want) << c.in;
}

// A single quote cannot be escaped inside single quotes, so "it's" closes after "it", writes \'
// outside and reopens for "s". A quote at either edge leaves an empty '' pair there, which the
// shell joins to the rest of the word.
TEST(ShellQuote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it'\''s')"},
      {"'", R"(''\''')"},
      {"''", R"(''\'''\''')"},
      {"'edge'", R"(''\''edge'\''')"},
      // Nothing but the quote is special inside single quotes, so the rest
      // passes through as it is.
      {"$(rm -rf ~) `x` \\ \"q\" *", "'$(rm -rf ~) `x` \\ \"q\" *'"},
      {"a\nb\tc", "'a\nb\tc'"},
      {std::string("a\0b", 3), std::string("'a\0b'", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(Text, Normalize) {
  EXPECT_EQ(NormalizeNFC("e\u0301"), "\u00e9");
  // The ligature has only a compatibility mapping, so form C keeps it, while form KC below takes
  // it apart into "fi" and turns the circled digit into a plain 1.
  EXPECT_EQ(NormalizeNFC("\ufb01"), "\ufb01");
  EXPECT_EQ(NormalizeNFKC("\ufb01 \u2460"), "fi 1");
  EXPECT_EQ(NormalizeNFC("\xff" "e\u0301\xfe"), "\xff\u00e9\xfe");  // bad bytes kept around a normalised run
}

// Base 0 reads a prefix, so "017" is 15 and "08" fails, 8 being no octal digit. Underscores also
// belong to base 0 alone: "1_000" is 1000 there and a syntax error in base 10. With 8 bits the
// range is -128 to 127, hence -128 passes and 128 does not.
TEST(ParseInt, Table) {
  struct Case {
    std::string in;
    int base;
    int bits;
    // Not looked at when an error is expected; those rows hold 0 just to fill the place.
    int64_t want;
    std::string err;  // empty: success
  } cases[] = {
      {"42", 0, 64, 42, ""},
      {"-42", 0, 64, -42, ""},
      {"+7", 0, 64, 7, ""},
      {"0x1f", 0, 64, 31, ""},
      {"0X1F", 0, 64, 31, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"ff", 16, 64, 255, ""},
      {"z", 36, 64, 35, ""},
      {"9223372036854775807", 0, 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 0, 64, std::numeric_limits<int64_t>::min(), ""},
      {"-128", 10, 8, -128, ""},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"", 0, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"12a", 10, 64, 0, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"9223372036854775808", 0, 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, 64, 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 10, 64, 0, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err.empty()) {
      // The streamed message is built only when the assertion fails, so error() is not asked of a
      // result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(FormatInt, BasesAndTheEnds) {
  // The two ends in base 36 differ in their last digit, 7 and 8, because the magnitude of
  // INT64_MIN is one more than INT64_MAX. Negating it as an int64_t would overflow, so these rows
  // guard how the sign is split off.
  const struct {
    int64_t v;
    int base;
    const char* want;
  } cases[] = {
      {0, 36, "0"},
      {35, 36, "z"},
      {36, 36, "10"},
      {-36, 36, "-10"},
      {255, 16, "ff"},
      {5, 2, "101"},
      {42, 1, "42"},   // a base out of range is ten
      {42, 37, "42"},
      {INT64_MAX, 36, "1y2p0ij32e8e7"},
      {INT64_MIN, 36, "-1y2p0ij32e8e8"},
      {INT64_MIN, 10, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatInt(c.v, c.base), c.want) << c.v << " base " << c.base;
    // FormatInt takes an unusable base as ten, but ParseInt refuses base 1, so the way back has to
    // choose ten itself.
    auto back = ParseInt(FormatInt(c.v, c.base), c.base >= 2 && c.base <= 36 ? c.base : 10);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
  EXPECT_EQ(FormatUint(UINT64_MAX, 36), "3w5e11264sgsf");
  EXPECT_EQ(FormatUint(UINT64_MAX), "18446744073709551615");
}

TEST(ParseInt, UintAtoiBool) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616").error().Message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  // A minus sign is a syntax error for an unsigned number, not a value out of range.
  EXPECT_EQ(ParseUint("-1").error().Message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("256", 10, 8).error().Message(), R"(strconv.ParseUint: parsing "256": value out of range)");

  EXPECT_EQ(Atoi("007").value(), 7);
  EXPECT_EQ(Atoi("-2147483648").value(), std::numeric_limits<int>::min());
  EXPECT_EQ(Atoi("12a").error().Message(), R"(strconv.Atoi: parsing "12a": invalid syntax)");
  // Atoi reads base 10 without prefixes, so the "x" is an invalid digit.
  EXPECT_EQ(Atoi("0x10").error().Message(), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
  EXPECT_EQ(Atoi("2147483648").error().Message(), R"(strconv.Atoi: parsing "2147483648": value out of range)");
  EXPECT_EQ(Atoi("").error().Message(), R"(strconv.Atoi: parsing "": invalid syntax)");

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  EXPECT_EQ(ParseBool("yes").error().Message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  EXPECT_FALSE(ParseBool("tRUE").has_value());
}

TEST(Text, TrimRightByteCutsTheWholeRun) {
  struct Case {
    std::string_view in;
    char c;
    std::string_view want;
  };
  // Just the run at the end goes: the two slashes after "https:" stay, as does a single one at the
  // front, unless the whole text is that byte and nothing is left.
  const Case cases[] = {{"https://h//", '/', "https://h"}, {"a\n\n", '\n', "a"}, {"a/b", '/', "a/b"},
                        {"/a", '/', "/a"},                {"///", '/', ""},        {"", '/', ""}};
  for (const auto& c : cases) EXPECT_EQ(TrimRightByte(c.in, c.c), c.want) << Quote(c.in);
}

TEST(Text, IsWordByteIsAsciiWordBytesOnly) {
  std::string word;
  // Counts with an int, since an 8-bit counter would wrap before 256 and never end the loop.
  for (int c = 0; c < 256; ++c) {
    if (IsWordByte(static_cast<char>(c))) word += static_cast<char>(c);
  }
  EXPECT_EQ(word, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

TEST(Text, SplitNViewKeepsTheRestInTheLastPiece) {
  using V = std::vector<std::string_view>;
  // The limit counts pieces, not cuts: 3 pieces mean two cuts, and the second space onwards is
  // left in "c d" uncut. With a limit of 1 nothing is cut at all.
  EXPECT_EQ(SplitNView("a b c d", ' ', 3), (V{"a", "b", "c d"}));
  EXPECT_EQ(SplitNView("a b", ' ', 5), (V{"a", "b"}));
  EXPECT_EQ(SplitNView("a  b", ' ', 3), (V{"a", "", "b"}));
  EXPECT_EQ(SplitNView("a b", ' ', 1), (V{"a b"}));
  EXPECT_EQ(SplitNView("", ' ', 2), (V{""}));
}

TEST(Text, IsLowerHexTakesOnlyDigitsAndLowerAToF) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_TRUE(IsLowerHex(""));
  for (const char* bad : {"0123456789ABCDEF", "g", "12 3", "x1", "-1"}) EXPECT_FALSE(IsLowerHex(bad)) << bad;
}

TEST(Text, CharStartBacksOffToTheStartOfACharacter) {
  const std::string s = "a\u00e9\u20acb";  // a, é (2 bytes), € (3 bytes), b
  const size_t want[] = {0, 1, 1, 3, 3, 3, 6, 7, 7};
  for (size_t n = 0; n < std::size(want); ++n) EXPECT_EQ(CharStart(s, n), want[n]) << n;
  EXPECT_EQ(CharStart("", 3), 0u);
}

TEST(Text, TailBytesStartsOnACharacter) {
  struct Case {
    std::string s;
    size_t max;
    std::string want;
  } cases[] = {
      {"a\u00e9\u20acb", 9, "a\u00e9\u20acb"},
      {"a\u00e9\u20acb", 6, "\u00e9\u20acb"},
      {"a\u00e9\u20acb", 5, "\u20acb"},
      {"a\u00e9\u20acb", 4, "\u20acb"},
      {"a\u00e9\u20acb", 3, "b"},
      {"a\u00e9\u20acb", 0, ""},
      {"\U0001F600", 3, ""},
      {"\xff\x80\x80\x80\x80z", 5, "\x80z"},
      {"", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TailBytes(c.s, c.max), c.want) << c.s << " " << c.max;
}

TEST(ParseDecimal, TheWholeTextOrNothing) {
  EXPECT_EQ(ParseDecimal<int>("42"), 42);
  EXPECT_EQ(ParseDecimal<int>("-7"), -7);
  EXPECT_EQ(ParseDecimal<int>("007"), 7);
  for (const char* bad : {"", "+5", " 5", "5 ", "5x", "0x10", "-", "2147483648"}) {
    EXPECT_EQ(ParseDecimal<int>(bad), std::nullopt) << bad;
  }
  // The same digits that fail for int above fit here, so the range checked is that of the type
  // asked for.
  EXPECT_EQ(ParseDecimal<int64_t>("2147483648"), int64_t{2147483648});
  EXPECT_EQ(ParseDecimal<int64_t>("9223372036854775808"), std::nullopt);
}

// In the hex forms the exponent after p is a power of two: 0x1p-2 is 1/4, and 0x1.8p1 is 1.5 times
// 2. Too small a value quietly becomes 0, while too large a one is an error.
TEST(ParseFloat, Table) {
  struct Case {
    std::string in;
    double want;
  } ok[] = {
      {"1.5", 1.5},       {"-0.25", -0.25}, {"1e3", 1000},      {"1E-2", 0.01},       {".5", 0.5},
      {"5.", 5},          {"+3", 3},        {"0x1p-2", 0.25},   {"0x1.8p1", 3},       {"1_000.5", 1000.5},
      {"1e-400", 0},      {"007", 7},       {"0.1", 0.1},       {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : ok) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    // Exact comparison is intended: the parsed value has to be the very double the compiler makes
    // from the same literal, not one close to it.
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(ParseFloat("inf").value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("-Infinity").value(), -std::numeric_limits<double>::infinity());
  // NaN is not equal even to itself, so an equality check would fail on a right answer.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_EQ(ParseFloat("1e400").error().Message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(ParseFloat("-1e400").error().Message(), R"(strconv.ParseFloat: parsing "-1e400": value out of range)");
  // "0x1" and "0x1.8" fail because a hex float needs its p exponent, and "+nan" because a sign is
  // taken before inf but not before nan.
  for (const char* bad : {"", "1e", "0x1", "abc", "1.5x", "+nan", "infi", ".", "1__0", "_1", "1.2.3", "0x1.8"}) {
    auto r = ParseFloat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(FormatFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // For 'g' with the fewest digits the plain form is kept for exponents from -4 to 5, so 123456 is
  // plain and 1234567 is 1.234567e+06. With a precision of 2, 100 has exponent 2 and already turns
  // to 1e+02. An exact tie rounds to even, so 2.5 with no decimals is "2".
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string want;
  } cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {1e21, 'g', -1, "1e+21"},
      {1e20, 'g', -1, "1e+20"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e-7, 'g', -1, "1e-07"},
      {5e-324, 'g', -1, "5e-324"},
      {-2.5, 'g', -1, "-2.5"},
      {1.0, 'g', 5, "1"},
      {123456789, 'g', 3, "1.23e+08"},
      {0.000012345, 'g', 3, "1.23e-05"},
      {100, 'g', 2, "1e+02"},
      {0, 'g', 3, "0"},
      {1.5, 'e', -1, "1.5e+00"},
      {0, 'e', -1, "0e+00"},
      {1e100, 'e', -1, "1e+100"},
      {1234.5678, 'e', 3, "1.235e+03"},
      {1, 'e', 2, "1.00e+00"},
      {1.5, 'E', -1, "1.5E+00"},
      {1.5, 'f', -1, "1.5"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e-5, 'f', -1, "0.00001"},
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},
      {0.5, 'f', 3, "0.500"},
      {1e23, 'f', 1, "99999999999999991611392.0"},  // the exact binary value, as Go prints it
      {-1.5, 'f', 40, "-1.5" + std::string(39, '0')},
      {std::nan(""), 'g', -1, "NaN"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
  };
  // The wanted text labels a failure, since NaN and the signed zeros say little as inputs.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.want;
}

TEST(Text, Classes) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  // A no-break space is not printable although it looks like a space; the ASCII one is the only
  // space that is. This is why Quote writes it as an escape.
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_TRUE(IsSpace(0x2009));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_TRUE(IsLetter(0x00E9));
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsDigit(0x0663));  // ARABIC-INDIC DIGIT THREE
  auto [r, n] = DecodeRune("\xf0\x9f\x98\x80");
  EXPECT_EQ(r, 0x1F600u);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").second, 1u);  // past U+10FFFF
  // Nothing used means that a loop advancing by this count would stand still, so callers have to
  // stop at the end of the text themselves.
  EXPECT_EQ(DecodeRune("").second, 0u);
}

// Runs the stored inputs as an ordinary test, so they are checked without a fuzzing engine.
TEST(Values, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/values", fuzzcheck::ValuesOne); }

}  // namespace
}  // namespace qvl::base
