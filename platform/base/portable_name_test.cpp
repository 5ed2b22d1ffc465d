/*
 * Tests the byte check against a spelled-out alphabet for all 256 byte values, then the
 * whole-string check on names with and without a byte outside it.
 */
#include "platform/base/portable_name.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qvl::base {
namespace {

TEST(PortableName, LettersDigitsDotUnderscoreAndDashOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool want = std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
                          .find(c) != std::string_view::npos;
    EXPECT_EQ(IsPortableNameByte(c), want) << b;
  }
  struct Case {
    std::string_view s;
    bool want;
  };
  // The row with a NUL gives its length, 3; taken as a C string it would be just "a" and pass.
  const Case cases[] = {
      {"", true},
      {"v0.5.1", true},
      {"a_b-C.9", true},
      {"..", true},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string_view("a\0b", 3), false},
      {"~x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AllPortableNameBytes(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace qvl::base
