#include "runner/internal/memory/recall/text.hpp"

#include <gtest/gtest.h>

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
