/*
 * Checks CutAtNul against a table of inputs with no, one and two NUL bytes.
 */
#include "platform/base/fuzz_corpus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qvl::base {
namespace {

using namespace std::string_view_literals;

TEST(CutAtNul, SplitsAtTheFirstNulOnly) {
  struct Case {
    std::string_view in, head, rest;
  };
  // The sv suffix carries each literal's full length; read as a plain C string, "a\0b" would end
  // at the NUL.
  const Case cases[] = {
      {""sv, ""sv, ""sv},
      {"abc"sv, "abc"sv, ""sv},
      {"a\0b"sv, "a"sv, "b"sv},
      {"\0"sv, ""sv, ""sv},
      {"a\0"sv, "a"sv, ""sv},
      {"\0b"sv, ""sv, "b"sv},
      {"a\0b\0c"sv, "a"sv, "b\0c"sv},
  };
  for (const Case& c : cases) {
    const auto [head, rest] = CutAtNul(c.in);
    std::string shown;
    // Spells each NUL as \0, so a failure message shows where the byte stood.
    for (char ch : c.in) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    EXPECT_EQ(head, c.head) << shown;
    EXPECT_EQ(rest, c.rest) << shown;
  }
}

}  // namespace
}  // namespace qvl::base
