#include "platform/base/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qvl::base {
namespace {

// The mask is narrowed on a thread of the test's own (the mask is the
// calling thread's), to the first `k` processors the test may run on; the
// count follows the mask, not the machine.
TEST(UsableCPUs, CountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableCPUs(), allowed.size());

  for (size_t k : {size_t{1}, size_t{2}, allowed.size()}) {
    if (k > allowed.size()) continue;
    size_t seen = 0;
    bool narrowed = false;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < k; ++i) CPU_SET(allowed[i], &some);
      narrowed = ::sched_setaffinity(0, sizeof some, &some) == 0;
      seen = UsableCPUs();
    }).join();
    ASSERT_TRUE(narrowed) << k;
    EXPECT_EQ(seen, k);
  }
}

}  // namespace
}  // namespace qvl::base
