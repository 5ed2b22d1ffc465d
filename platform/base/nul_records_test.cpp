#include "platform/base/nul_records.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"

namespace qvl::base {
namespace {

TEST(NulRecords, PartsOnlyAtNul) {
  using namespace std::string_literals;
  using R = std::vector<std::vector<std::string>>;
  const struct {
    std::string out;
    R want;
  } cases[] = {
      // Any byte but NUL, line feeds and 0x1E/0x1F included, stays in its field.
      {"a\x1e\x1f\0b\nc\0\nd\0\0\n"s, R{{"a\x1e\x1f", "b\nc"}, {"d", ""}}},
      // A record cut inside a field, or short of fields, is not kept.
      {"a\0b\0\nc\0d"s, R{{"a", "b"}}},
      {"a\0b\0\nc\0"s, R{{"a", "b"}}},
      // Only the one line feed git writes between records is dropped.
      {"a\0b\0\n\nc\0d\0"s, R{{"a", "b"}, {"\nc", "d"}}},
      {"", R{}},
      {"no nul at all", R{}},
  };
  for (const auto& c : cases) EXPECT_EQ(NulRecords(c.out, 2), c.want) << Quote(c.out);
  EXPECT_EQ(NulRecords("a\0"s, 0), R{});
}

}  // namespace
}  // namespace qvl::base
