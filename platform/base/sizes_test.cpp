/*
 * Checks HumanSize against one table of sizes and texts, with a row on each side of the step at
 * 1024 and others past TiB and below zero; a failing row prints its size.
 */
#include "platform/base/sizes.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qvl::base {
namespace {

TEST(HumanSize, WritesPowersOf1024WithOneDecimalAndStopsAtTiB) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t(5) << 30, "5.0 GiB"},
      {int64_t(11) << 29, "5.5 GiB"},
      {int64_t(3) << 40, "3.0 TiB"},
      {int64_t(2048) << 40, "2048.0 TiB"},
      {INT64_MAX, "8388608.0 TiB"},
      {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanSize(n), want) << n;
}

}  // namespace
}  // namespace qvl::base
