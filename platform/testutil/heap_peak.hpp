// The most of the heap a piece of work holds at once, for a test that a
// walk keeps its memory in proportion to its input. Only the sanitized
// build's allocator says how much of the heap is in use; elsewhere there
// is no figure and the test skips its check.
//
//   auto most = testutil::HeapPeakDuring([&] { issues = Validate(flow); });
//   if (!most) GTEST_SKIP() << "no heap figure in this build";
//   EXPECT_LT(*most, size_t{16} << 20);
#pragma once

#ifdef QVL_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

namespace qvl::testutil {

// Bytes of the heap handed out and not yet given back, where the
// allocator says.
inline std::optional<size_t> HeapInUse() {
#ifdef QVL_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

// Runs `work` on a thread of its own and gives the most the heap in use
// rose above where it stood before, sampled each millisecond: a figure for
// what work of a second or more holds while it goes deep, not an exact
// peak. nullopt where the allocator gives no figure (`work` still runs).
inline std::optional<size_t> HeapPeakDuring(const std::function<void()>& work) {
  const std::optional<size_t> before = HeapInUse();
  if (!before) {
    work();
    return std::nullopt;
  }
  std::atomic<bool> done{false};
  size_t most = *before;
  {
    std::jthread worker([&] {
      work();
      done = true;
    });
    while (!done) {
      most = std::max(most, *HeapInUse());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return most - *before;
}

}  // namespace qvl::testutil
