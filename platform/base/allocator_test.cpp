// The build links every program with mimalloc, which must take malloc and
// free over from the C library for the whole process. A change of link
// order or of linker flags can silently hand them back to glibc.
#include <dlfcn.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// The sanitized build defines QVL_SANITIZED for all its code, this test's
// included, which itself compiles without the sanitizers' checks.
#ifdef QVL_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string_view LibraryOf(void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(AllocatorTest, MallocAndFreeComeFromMimalloc) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's allocator takes mimalloc's place in this build";
  void* (*volatile alloc)(size_t) = &std::malloc;
  void (*volatile release)(void*) = &std::free;
  EXPECT_NE(LibraryOf(reinterpret_cast<void*>(alloc)).find("mimalloc"), std::string_view::npos)
      << LibraryOf(reinterpret_cast<void*>(alloc));
  EXPECT_NE(LibraryOf(reinterpret_cast<void*>(release)).find("mimalloc"), std::string_view::npos)
      << LibraryOf(reinterpret_cast<void*>(release));
}

}  // namespace
