// How many blocks of the heap a piece of work asks for, for a test that a
// walk does work in proportion to its input: a copy or a rewrite of a tree
// asks for blocks by the node, so a walk that goes over what it has seen
// again shows in the count, and the count is the same at every run. Only
// the sanitized build's allocator lets a test hear of each allocation;
// elsewhere there is no figure and the test skips its check.
//
//   auto n = testutil::AllocationsDuring([&] { issues = Validate(flow); });
//   if (!n) GTEST_SKIP() << "no allocation count in this build";
#pragma once

#ifdef QVL_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

#include <cstddef>
#include <functional>
#include <optional>

namespace qvl::testutil {

namespace allocations_internal {

// Counted on the thread that does the work only: allocations of other
// threads (a test framework's, a sampler's) are not the work's.
inline thread_local bool t_counting = false;
inline thread_local size_t t_count = 0;

#ifdef QVL_SANITIZED
inline void OnMalloc(const volatile void* /*ptr*/, size_t /*size*/) {
  if (t_counting) ++t_count;
}
inline void OnFree(const volatile void* /*ptr*/) {}

// The hooks stay for the life of the process (the allocator keeps a few
// and cannot take one back), so they are put in once.
inline bool Hooked() {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  return hooked;
}
#endif

}  // namespace allocations_internal

// Runs `work` on the calling thread and gives the number of allocations it
// made; nullopt where the allocator does not tell of them (`work` still
// runs).
inline std::optional<size_t> AllocationsDuring(const std::function<void()>& work) {
#ifdef QVL_SANITIZED
  if (allocations_internal::Hooked()) {
    allocations_internal::t_count = 0;
    allocations_internal::t_counting = true;
    work();
    allocations_internal::t_counting = false;
    return allocations_internal::t_count;
  }
#endif
  work();
  return std::nullopt;
}

}  // namespace qvl::testutil
