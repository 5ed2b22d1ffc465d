/*
 * Checks that a constant pattern matches as written, is compiled once even when threads race for
 * the first use, and aborts the process on that use if it is invalid.
 */
#include "platform/base/lazy_regex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace qvl::base {
namespace {

constinit const LazyRegex kKey(R"(^([A-Z][A-Z0-9]{0,9})-(\d+)$)");

TEST(LazyRegex, MatchesAsItsPatternAndCompilesOnce) {
  // The source text lives in the compiled program, so its address names
  // the program: a second compilation would give another.
  const std::string* first = &kKey->String();
  EXPECT_EQ(*first, R"(^([A-Z][A-Z0-9]{0,9})-(\d+)$)");
  EXPECT_TRUE(kKey->FullMatch("QVL-12"));
  EXPECT_FALSE(kKey->Match("qvl-12"));
  EXPECT_EQ(kKey->FindSubmatch("AB7-3"), (std::vector<std::string>{"AB7-3", "AB7", "3"}));
  EXPECT_EQ(&kKey->String(), first);
}

TEST(LazyRegex, FirstUseFromManyThreadsCompilesOneProgram) {
  static constinit const LazyRegex raced(R"(\b(\w+)@(\w+)\b)");
  constexpr int kThreads = 8;
  std::array<const std::string*, kThreads> seen{};
  std::array<bool, kThreads> matched{};
  {
    // The threads join when this block ends, so both arrays are complete before they are read.
    // Each thread writes only its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        seen[i] = &raced->String();
        matched[i] = raced->Match("mail ann@home now");
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]) << i;
    EXPECT_TRUE(matched[i]) << i;
  }
}

TEST(LazyRegex, AnInvalidPatternAbortsOnFirstUseNamingIt) {
  static constinit const LazyRegex bad("(unclosed");
  // This style runs the test binary afresh for the dying statement instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)bad->Match("x"), "unclosed");
}

}  // namespace
}  // namespace qvl::base
