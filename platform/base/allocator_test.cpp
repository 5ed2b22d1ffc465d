// The build links every program with mimalloc, which must take malloc and
// free over from the C library for the whole process. A change of link
// order or of linker flags can silently hand them back to glibc.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/allocator.hpp"
#include "platform/base/context.hpp"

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

namespace {

// 64 MiB in small blocks, each written, allocated on a thread that stays
// alive (as a server's worker does) and freed by another: the frees land
// on the owner's pages, which only the owner sweeps up.
struct Burst {
  static constexpr int kBlocks = 4096;
  static constexpr size_t kBlock = 16384;
  std::vector<char*> blocks;
  void Fill() {
    for (int i = 0; i < kBlocks; ++i) {
      auto* b = static_cast<char*>(std::malloc(kBlock));
      std::memset(b, 1, kBlock);
      blocks.push_back(b);
    }
  }
  void Free() {
    for (char* b : blocks) std::free(b);
    blocks.clear();
  }
};

TEST(AllocatorTest, AThreadGivesBackWhatOthersFreedOfItsBlocks) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's allocator takes mimalloc's place in this build";
  qvl::base::ReturnFreedMemoryPromptly();
  const long before = RssAnonKiB();
  ASSERT_GT(before, 0);
  Burst burst;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: filled, 2: freed elsewhere, 3: collected
  std::jthread owner([&] {
    burst.Fill();
    std::unique_lock lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    qvl::base::ReturnThreadFreedMemory();
    step = 3;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 4; });
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return step == 1; });
  burst.Free();
  const long freed = RssAnonKiB();
  step = 2;
  cv.notify_all();
  cv.wait(lock, [&] { return step == 3; });
  const long collected = RssAnonKiB();
  step = 4;
  cv.notify_all();
  lock.unlock();
  // Kept, the owner's pages would stay resident while it lives: 64 MiB more.
  EXPECT_LT(collected - before, 16 * 1024)
      << "before " << before << " KiB, freed elsewhere " << freed << " KiB, collected " << collected << " KiB";
}

// A background loop that sleeps between rounds (Context::WaitFor) holds
// nothing of what its round freed while it sleeps, though it never
// allocates again.
TEST(AllocatorTest, ALoopAsleepInWaitForHoldsNoneOfWhatItsRoundFreed) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer's allocator takes mimalloc's place in this build";
  qvl::base::ReturnFreedMemoryPromptly();
  const long before = RssAnonKiB();
  ASSERT_GT(before, 0);
  auto [ctx, cancel] = qvl::WithCancel(qvl::Context::Background());
  Burst burst;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: filled, 2: freed elsewhere
  std::jthread loop([&, c = ctx] {
    burst.Fill();
    {
      std::unique_lock lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    (void)c.WaitFor(std::chrono::minutes(1));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    burst.Free();
    step = 2;
    cv.notify_all();
  }
  const long freed = RssAnonKiB();
  long now = freed;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       now - before >= 16 * 1024 && std::chrono::steady_clock::now() < until; now = RssAnonKiB()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  EXPECT_LT(now - before, 16 * 1024) << "before " << before << " KiB, freed elsewhere " << freed << " KiB, asleep "
                                     << now << " KiB";
}

}  // namespace

namespace {

// What is allocated inside a scratch heap and outlives it stays the
// program's: readable, writable and freed later, on this thread or
// another, with scratch heaps inside one another; and the thread
// allocates as before once the last one ends.
TEST(AllocatorTest, WhatOutlivesAScratchHeapStaysUsable) {
  std::vector<char*> kept;
  char* inner_kept = nullptr;
  {
    qvl::base::ScratchHeap outer;
    for (int i = 0; i < 1000; ++i) {
      auto* passing = static_cast<char*>(std::malloc(200));
      std::memset(passing, 2, 200);
      auto* b = static_cast<char*>(std::malloc(100 + i % 300));
      std::memset(b, i % 251, 100 + i % 300);
      kept.push_back(b);
      std::free(passing);
    }
    {
      qvl::base::ScratchHeap inner;
      inner_kept = static_cast<char*>(std::malloc(5000));
      std::memset(inner_kept, 7, 5000);
    }
    // Back in the outer one after the inner ended.
    kept.push_back(static_cast<char*>(std::malloc(64)));
    std::memset(kept.back(), 9, 64);
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(kept[i][0], static_cast<char>(i % 251)) << "block " << i;
    ASSERT_EQ(kept[i][99 + i % 300], static_cast<char>(i % 251)) << "block " << i;
  }
  EXPECT_EQ(inner_kept[4999], 7);
  EXPECT_EQ(kept.back()[63], 9);
  // Half freed here, half by another thread; then the thread goes on.
  for (size_t i = 0; i < kept.size(); i += 2) std::free(kept[i]);
  std::jthread other([&] {
    for (size_t i = 1; i < kept.size(); i += 2) std::free(kept[i]);
    std::free(inner_kept);
  });
  other.join();
  std::vector<void*> after;
  for (int i = 0; i < 1000; ++i) after.push_back(std::malloc(100 + i % 300));
  for (void* p : after) std::free(p);
}

}  // namespace
