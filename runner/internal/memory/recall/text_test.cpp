#include "runner/internal/memory/recall/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::recall {
namespace {

TEST(Hash, IsSixteenHexDigitsOfSha256) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea");
}

TEST(Tokens, CutsLowerCaseRunsAndDropsSingleLetters) {
  EXPECT_EQ(Tokens("Client.Fetch fetch_all x 7 É-Été"),
            (std::vector<std::string>{"client", "fetch", "fetch", "all", "7", "été"}));
  EXPECT_TRUE(Tokens("").empty());
  EXPECT_TRUE(Tokens("a b c").empty());
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"Don't stop", {"don", "stop"}},
      {"a1_b2", {"a1", "b2"}},
      {"x 7", {"7"}},
      {"Привет, мир", {"привет", "мир"}},
      // ASCII runs that meet other characters, inside a word and between words.
      {"AbcÉté x", {"abcété"}},
      {"naïve Café", {"naïve", "café"}},
      {"ab€cd x€y 9€Z", {"ab", "cd", "9"}},
      {"Ωa bΩ 1Ω", {"ωa", "bω", "1ω"}},
      {"END", {"end"}},
      {"7", {"7"}},
      // Single letters of either case go, single digits stay; digits with
      // letters are lowered as one word.
      {"Q 5 Z9 4B 42 b 0x1F", {"5", "z9", "4b", "42", "0x1f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

// Texts drawn from bytes at the edges of the classes the word cutter tells
// apart eight bytes at a time ('@' and '[' beside the upper-case letters,
// '`' and '{' beside the lower-case ones, '/' and ':' beside the digits),
// with a few letters and a sign past ASCII, cut as the plain rule says.
TEST(Tokens, CutsEveryTextAsThePlainRuleDoes) {
  const std::vector<std::string> pieces = {"a", "z", "A", "Z", "0", "9", "@", "[", "`", "{", "/", ":", " ",
                                           "\n", "_", "\x7f", "m", "Q", "5", "\u00e9", "\u00c9", "\u20ac"};
  auto plain = [](const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    std::string run;
    size_t runes = 0;
    bool digits = true;
    auto end = [&] {
      if (runes >= 2 || (runes == 1 && digits)) out.push_back(run);
      run.clear();
      runes = 0;
      digits = true;
    };
    for (const std::string& p : parts) {
      std::string low = p;
      if (p == "\u00c9") low = "\u00e9";
      if (p.size() == 1 && p[0] >= 'A' && p[0] <= 'Z') low[0] = static_cast<char>(p[0] + 32);
      const bool letter = low == "\u00e9" || (low.size() == 1 && low[0] >= 'a' && low[0] <= 'z');
      const bool digit = p.size() == 1 && p[0] >= '0' && p[0] <= '9';
      if (!letter && !digit) {
        end();
        continue;
      }
      run += low;
      ++runes;
      digits = digits && digit;
    }
    end();
    return out;
  };
  uint32_t seed = 11;
  for (int k = 0; k < 3000; ++k) {
    std::vector<std::string> parts;
    std::string text;
    const size_t len = (seed = seed * 1103515245 + 12345) >> 16 & 63;
    // Mostly ASCII, as most texts are; every fourth text has no byte past it.
    const size_t kinds = k % 4 == 0 ? pieces.size() - 3 : pieces.size();
    for (size_t i = 0; i < len; ++i) {
      parts.push_back(pieces[((seed = seed * 1103515245 + 12345) >> 16) % kinds]);
      text += parts.back();
    }
    EXPECT_EQ(Tokens(text), plain(parts)) << text;
  }
}

TEST(Fold, FoldsAsDocumented) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"recall", "rkl"}, {"реколл", "rkl"}, {"summary", "smr"}, {"саммари", "smr"}, {"cache", "kh"},
      {"city", "st"},    {"yellow", "ilv"}, {"2024", "2024"},   {"ъь", ""},         {"", ""},
      {"Fetch", "ftkh"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fold(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qvl::recall
