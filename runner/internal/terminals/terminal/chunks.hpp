// The buffers of delivered output. A chunk of output is copied once, into
// a string the ring's writer, the viewers and the transcript then share
// until the last of them lets go. Output in bulk would take a fresh large
// buffer for every chunk, which the allocator gives back to the system as
// soon as it is freed and has to fault in again, page by page, for the
// next one; the pool keeps a few such buffers for the next chunks instead,
// within a byte budget, and gives them all back once output has stopped
// for a moment, so that terminals that print nothing keep none.
//
//   terminal::ChunkPool pool;
//   std::shared_ptr<const std::string> chunk = pool.Make(data);   // shared by all who need it
//   pool.TrimIdle(std::chrono::steady_clock::now());             // now and then
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qvl::terminal {

// The room of a pooled buffer: the largest chunk one read delivers.
inline constexpr size_t kChunkRoom = 65536;
// Chunks smaller than this take a buffer of their own size: a keystroke's
// echo is not worth a pooled buffer's room while it waits.
inline constexpr size_t kChunkPooledFrom = 8192;
// The most the pool keeps unused.
inline constexpr size_t kChunkPoolBudget = size_t{2} << 20;
// How long the pool keeps unused buffers after the last chunk it made.
inline constexpr std::chrono::milliseconds kChunkPoolIdle{1500};

class ChunkPool {
 public:
  explicit ChunkPool(size_t budget = kChunkPoolBudget);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A chunk holding a copy of `data`. A chunk of output in bulk is made in
  // a buffer the pool kept, and its buffer goes back to the pool (while
  // within the budget) when the last holder lets go; chunks may outlive
  // the pool.
  [[nodiscard]] std::shared_ptr<const std::string> Make(std::string_view data);
  // Gives back every unused buffer once no chunk was made since
  // `kChunkPoolIdle` before `now`.
  void TrimIdle(std::chrono::steady_clock::time_point now);
  // The bytes of room the pool keeps unused.
  [[nodiscard]] size_t IdleBytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvl::terminal
