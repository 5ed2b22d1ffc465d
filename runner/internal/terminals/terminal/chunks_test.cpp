#include "runner/internal/terminals/terminal/chunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvl::terminal {
namespace {


TEST(ChunkPool, ABulkChunksBufferServesTheNextWithOnlyItsBytes) {
  ChunkPool pool;
  const std::string first(kChunkRoom, 'a');
  auto a = pool.Make(first);
  ASSERT_EQ(*a, first);
  const char* room = a->data();
  EXPECT_EQ(pool.IdleBytes(), 0u) << "a buffer in use is not idle";
  a.reset();
  EXPECT_EQ(pool.IdleBytes(), kChunkRoom);
  // A shorter chunk in the same buffer holds its own bytes, none of the
  // longer one's before it.
  const std::string second(kChunkPooledFrom, 'b');
  auto b = pool.Make(second);
  EXPECT_EQ(b->data(), room) << "the buffer was not used again";
  EXPECT_EQ(*b, second);
  EXPECT_EQ(pool.IdleBytes(), 0u);
}

TEST(ChunkPool, OnlyOutputInBulkTakesAPooledBuffer) {
  struct Case {
    const char* name;
    size_t size;
    bool pooled;
  };
  const std::vector<Case> cases = {
      {"a keystroke's echo", 1, false},
      {"just below the bulk size", kChunkPooledFrom - 1, false},
      {"the bulk size", kChunkPooledFrom, true},
      {"a whole read", kChunkRoom, true},
      {"more than a read", kChunkRoom + 1, false},
  };
  for (const auto& c : cases) {
    ChunkPool pool;
    const std::string data(c.size, 'x');
    auto chunk = pool.Make(data);
    EXPECT_EQ(*chunk, data) << c.name;
    chunk.reset();
    EXPECT_EQ(pool.IdleBytes(), c.pooled ? kChunkRoom : 0u) << c.name;
  }
}

TEST(ChunkPool, KeepsNoMoreThanItsBudget) {
  ChunkPool pool(2 * kChunkRoom);
  const std::string data(kChunkRoom, 'z');
  std::vector<std::shared_ptr<const std::string>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.Make(data));
  held.clear();
  EXPECT_EQ(pool.IdleBytes(), 2 * kChunkRoom);
}

TEST(ChunkPool, GivesEverythingBackOnceOutputStopped) {
  ChunkPool pool;
  const std::string data(kChunkRoom, 'q');
  {
    auto a = pool.Make(data);
    auto b = pool.Make(data);
  }
  ASSERT_EQ(pool.IdleBytes(), 2 * kChunkRoom);
  // Output that just came keeps the buffers for what follows it.
  pool.TrimIdle(std::chrono::steady_clock::now());
  EXPECT_EQ(pool.IdleBytes(), 2 * kChunkRoom);
  pool.TrimIdle(std::chrono::steady_clock::now() + kChunkPoolIdle + std::chrono::milliseconds(1));
  EXPECT_EQ(pool.IdleBytes(), 0u);
  // The pool fills again with the next output.
  pool.Make(data).reset();
  EXPECT_EQ(pool.IdleBytes(), kChunkRoom);
}

TEST(ChunkPool, AChunkOutlivesItsPool) {
  std::shared_ptr<const std::string> chunk;
  const std::string data(kChunkRoom, 'k');
  {
    ChunkPool pool;
    chunk = pool.Make(data);
  }
  EXPECT_EQ(*chunk, data);
  // Its buffer is freed as it goes (the leak checker sees to that).
  chunk.reset();
}

}  // namespace
}  // namespace qvl::terminal
