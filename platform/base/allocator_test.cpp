// The build links every program with mimalloc, which must take malloc and
// free over from the C library for the whole process. A change of link
// order or of linker flags can silently hand them back to glibc.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/allocator.hpp"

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

namespace {

// The process's anonymous resident memory, in KiB.
long RssAnonKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

TEST(AllocatorTest, WhatAnEndedThreadFreedIsGivenBack) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's allocator takes mimalloc's place in this build";
  qvl::base::ReturnFreedMemoryPromptly();
  const long before = RssAnonKiB();
  ASSERT_GT(before, 0);
  // A burst on a thread of its own: 64 MiB in small blocks, each written,
  // all freed before the thread ends.
  std::jthread burst([] {
    std::vector<char*> blocks;
    for (int i = 0; i < 4096; ++i) {
      auto* b = static_cast<char*>(std::malloc(16384));
      std::memset(b, 1, 16384);
      blocks.push_back(b);
    }
    for (char* b : blocks) std::free(b);
  });
  burst.join();
  const long after = RssAnonKiB();
  // Kept, the burst's pages would stay resident: 64 MiB more.
  EXPECT_LT(after - before, 16 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
