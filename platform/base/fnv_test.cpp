/*
 * Runs both hashes over one table of inputs and known results.
 */
#include "platform/base/fnv.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qvl::base {
namespace {

// The published test vectors of both widths.
TEST(Fnv1a, BothWidthsGiveThePublishedHashes) {
  struct Case {
    std::string_view data;
    uint32_t h32;
    uint64_t h64;
  };
  // Empty text never enters the loop, so its hash is the starting offset itself: 0x811c9dc5 is
  // 2166136261.
  const Case cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fnv1a32(c.data), c.h32) << c.data;
    EXPECT_EQ(Fnv1a64(c.data), c.h64) << c.data;
  }
}

}  // namespace
}  // namespace qvl::base
