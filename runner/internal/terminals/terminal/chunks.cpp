#include "runner/internal/terminals/terminal/chunks.hpp"

#include <mutex>
#include <vector>

namespace qvl::terminal {

struct ChunkPool::State {
  explicit State(size_t b) : budget(b) {}
  const size_t budget;
  mutable std::mutex mu;
  // Unused buffers, each with kChunkRoom of room and nothing in it.
  std::vector<std::unique_ptr<std::string>> free;
  std::chrono::steady_clock::time_point lastMade{};
  // Set once the pool is gone: buffers coming back are simply freed.
  bool closed = false;

  std::unique_ptr<std::string> take() {
    std::lock_guard lock(mu);
    lastMade = std::chrono::steady_clock::now();
    if (free.empty()) return nullptr;
    auto s = std::move(free.back());
    free.pop_back();
    return s;
  }

  void put(std::string* raw) {
    std::unique_ptr<std::string> s(raw);
    s->clear();
    std::lock_guard lock(mu);
    if (closed || s->capacity() != kChunkRoom || (free.size() + 1) * kChunkRoom > budget) return;
    free.push_back(std::move(s));
  }
};

ChunkPool::ChunkPool(size_t budget) : state_(std::make_shared<State>(budget)) {}

ChunkPool::~ChunkPool() {
  std::vector<std::unique_ptr<std::string>> gone;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  gone.swap(state_->free);
}

std::shared_ptr<const std::string> ChunkPool::Make(std::string_view data) {
  if (data.size() < kChunkPooledFrom || data.size() > kChunkRoom) return std::make_shared<const std::string>(data);
  std::unique_ptr<std::string> s = state_->take();
  if (!s) {
    s = std::make_unique<std::string>();
    s->reserve(kChunkRoom);
    // The room asked for exactly, so that a buffer is known for the
    // pool's by its room alone.
    if (s->capacity() != kChunkRoom) return std::make_shared<const std::string>(data);
  }
  s->assign(data);
  return std::shared_ptr<const std::string>(s.release(), [st = state_](const std::string* p) {
    st->put(const_cast<std::string*>(p));
  });
}

void ChunkPool::TrimIdle(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<std::string>> gone;
  {
    std::lock_guard lock(state_->mu);
    if (state_->free.empty() || now - state_->lastMade < kChunkPoolIdle) return;
    gone.swap(state_->free);
  }
}

size_t ChunkPool::IdleBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->free.size() * kChunkRoom;
}

}  // namespace qvl::terminal
