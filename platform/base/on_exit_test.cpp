/*
 * Counts the runs of a guard's function after a normal end of scope and after a throw, and records
 * the order in which two guards run.
 */
#include "platform/base/on_exit.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

TEST(OnExit, RunsOnceWhenTheScopeEnds) {
  int runs = 0;
  {
    OnExit guard{[&runs] { ++runs; }};
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnExit, RunsWhenAThrowLeavesTheScope) {
  int runs = 0;
  try {
    OnExit guard{[&runs] { ++runs; }};
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  // The guard lived inside the try block, so unwinding has already run it by the time the
  // exception is caught.
  EXPECT_EQ(runs, 1);
}

TEST(OnExit, AnEmptyGuardIsSkippedAndMayBeArmedLater) {
  { OnExit unarmed; }
  std::vector<int> order;
  {
    OnExit armed;
    armed.fn = [&order] { order.push_back(1); };
    OnExit first{[&order] { order.push_back(2); }};
  }
  // Guards end in the reverse order of their making.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace qvl::base
