// The workers that read a conversation's lines ahead.
#include "runner/internal/foundation/journal/ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/readat.hpp"

namespace qvl::journal::lines {

namespace {

// The bytes read past a chunk's end for its last line at first; a longer
// line reads on up to AheadOptions::long_line.
constexpr size_t kOverhang = size_t{64} << 10;

// Reads up to `n` bytes at `off` into `into`: how many (short only at the
// end of the file), or -errno.
ssize_t readFull(int fd, char* into, size_t n, int64_t off) {
  int err = 0;
  const size_t got = base::ReadAt(fd, into, n, off, &err);
  return err != 0 ? -err : static_cast<ssize_t>(got);
}

}  // namespace

struct Ahead::Shared {
  int fd = -1;
  int64_t start = 0;
  int64_t stop = 0;
  AheadOptions o;
  size_t count = 0;  // chunks in [start, stop)

  std::mutex mu;
  // Workers wait for a free slot, the reader for its next chunk; each side
  // is woken only when it waits, since a wake costs a system call.
  std::condition_variable slot_free;
  std::condition_variable chunk_filled;
  size_t workers_waiting = 0;
  bool reader_waiting = false;
  // Workers not yet gone: a worker the system would not start is gone too,
  // and the reader then reads on by itself.
  size_t live = 0;
  // Chunk i is filled in slot i % slots.size() once the chunk before it in
  // that slot has been used.
  std::vector<Chunk> slots;
  std::vector<int64_t> holds;  // per slot: the chunk given to it, or -1
  std::vector<bool> filled;
  // The room of each slot's text, not value-initialised: only what a read
  // wrote is used.
  std::vector<std::unique_ptr<char[]>> room;
  std::vector<size_t> room_size;
  size_t claimed = 0;
  size_t given = 0;
  // Read without the lock by a worker looking for the end of a long line.
  std::atomic<bool> stopping = false;

  void work();
  void left();
  void fill(size_t slot, size_t i);
  // Room for `n` bytes in the slot, keeping the first `keep`.
  char* roomFor(size_t slot, size_t n, size_t keep);
};

char* Ahead::Shared::roomFor(size_t slot, size_t n, size_t keep) {
  if (room_size[slot] < n) {
    auto more = std::make_unique_for_overwrite<char[]>(n);
    if (keep != 0) std::memcpy(more.get(), room[slot].get(), keep);
    room[slot] = std::move(more);
    room_size[slot] = n;
  }
  return room[slot].get();
}

void Ahead::Shared::fill(size_t slot, size_t i) {
  Chunk& c = slots[slot];
  c.text = {};
  c.long_at = c.long_end = c.tail_at = -1;
  c.read_errno = 0;
  c.failed.clear();
  const int64_t lo = start + static_cast<int64_t>(i * o.chunk);
  const int64_t hi = std::min(stop, lo + static_cast<int64_t>(o.chunk));
  // A chunk after the first begins just past the first line feed at or
  // after the byte before its part: the lines it owns are those that begin
  // in its part.
  const int64_t from = i == 0 ? lo : lo - 1;
  int64_t want = std::min(stop, hi + static_cast<int64_t>(kOverhang)) - from;
  char* buf = roomFor(slot, static_cast<size_t>(want), 0);
  ssize_t n = readFull(fd, buf, static_cast<size_t>(want), from);
  if (n < 0) {
    c.read_errno = static_cast<int>(-n);
    return;
  }
  auto got = static_cast<size_t>(n);
  bool at_end = n < want || from + n == stop;
  size_t first = 0;
  if (i != 0) {
    const size_t part = static_cast<size_t>(std::min<int64_t>(hi - 1 - from, n));
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', part));
    if (nl == nullptr) {  // no line begins in this part
      c.offset = lo;
      c.lines.Read({});
      return;
    }
    first = static_cast<size_t>(nl - buf) + 1;
  }
  size_t p = first;
  while (from + static_cast<int64_t>(p) < hi) {
    const auto* nl = static_cast<const char*>(std::memchr(buf + p, '\n', got - p));
    if (nl != nullptr) {
      p = static_cast<size_t>(nl - buf) + 1;
      continue;
    }
    if (at_end) {
      c.tail_at = from + static_cast<int64_t>(p);
      break;
    }
    const int64_t longest = hi + static_cast<int64_t>(o.long_line);
    if (from + static_cast<int64_t>(got) < std::min(stop, longest)) {
      // A longer last line: read on to the most a worker holds.
      want = std::min(stop, longest) - from;
      buf = roomFor(slot, static_cast<size_t>(want), got);
      n = readFull(fd, buf + got, static_cast<size_t>(want) - got, from + static_cast<int64_t>(got));
      if (n < 0) {
        c.read_errno = static_cast<int>(-n);
        return;
      }
      at_end = from + static_cast<int64_t>(got) + n < from + want || from + want == stop;
      got += static_cast<size_t>(n);
      continue;
    }
    // Too long to hold: only where it ends is looked for.
    c.long_at = from + static_cast<int64_t>(p);
    char scan[16384];
    for (int64_t off = from + static_cast<int64_t>(got);;) {
      const auto step = static_cast<size_t>(std::min<int64_t>(sizeof scan, stop - off));
      const ssize_t r = step == 0 ? 0 : readFull(fd, scan, step, off);
      if (r < 0) {
        c.read_errno = static_cast<int>(-r);
        return;
      }
      // Not ending before the range ends, or no longer wanted.
      if (r == 0 || stopping.load(std::memory_order_relaxed)) {
        c.tail_at = c.long_at;
        c.long_at = -1;
        break;
      }
      if (const auto* e = static_cast<const char*>(std::memchr(scan, '\n', static_cast<size_t>(r)))) {
        c.long_end = off + (e - scan) + 1;
        break;
      }
      off += r;
    }
    break;
  }
  c.offset = from + static_cast<int64_t>(first);
  c.text = std::string_view(buf + first, p - first);
  c.lines.Read(c.text);
}

void Ahead::Shared::left() {
  bool wake = false;
  {
    std::lock_guard lock(mu);
    --live;
    wake = reader_waiting;
  }
  if (wake) chunk_filled.notify_one();
}

namespace {
// Held by a worker's task, run or not: its end is the worker's leaving.
struct Leaving {
  explicit Leaving(std::shared_ptr<Ahead::Shared> s) : shared(std::move(s)) {}
  Leaving(const Leaving&) = delete;
  Leaving& operator=(const Leaving&) = delete;
  ~Leaving() { shared->left(); }
  std::shared_ptr<Ahead::Shared> shared;
};
}  // namespace

void Ahead::Shared::work() {
  for (;;) {
    size_t i = 0;
    size_t slot = 0;
    {
      std::unique_lock lock(mu);
      const auto can = [&] { return stopping || claimed >= count || holds[claimed % slots.size()] < 0; };
      if (!can()) {
        ++workers_waiting;
        slot_free.wait(lock, can);
        --workers_waiting;
      }
      if (stopping || claimed >= count) return;
      i = claimed++;
      slot = i % slots.size();
      holds[slot] = static_cast<int64_t>(i);
      filled[slot] = false;
    }
    try {
      fill(slot, i);
    } catch (const std::exception& e) {
      slots[slot].failed = std::string("read ahead: ") + e.what();
    }
    bool wake = false;
    {
      std::lock_guard lock(mu);
      filled[slot] = true;
      wake = reader_waiting;
    }
    if (wake) chunk_filled.notify_one();
  }
}

Ahead::Ahead(int fd, int64_t start, int64_t stop, const AheadOptions& o) : s_(std::make_shared<Shared>()) {
  Shared& s = *s_;
  s.fd = fd;
  s.start = start;
  s.stop = std::max(start, stop);
  s.o = o;
  if (s.o.chunk == 0) s.o.chunk = AheadOptions{}.chunk;
  s.count = (static_cast<size_t>(s.stop - start) + s.o.chunk - 1) / s.o.chunk;
  size_t workers = s.o.workers;
  if (workers == 0) workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
  s.slots.resize(workers + 2);
  s.holds.assign(s.slots.size(), -1);
  s.filled.assign(s.slots.size(), false);
  s.room.resize(s.slots.size());
  s.room_size.assign(s.slots.size(), 0);
  s.live = workers;
  for (size_t w = 0; w < workers; ++w) {
    workers_.Go(Context::Background(), "journal/read-ahead",
                [leaving = std::make_shared<Leaving>(s_)](const Context&) -> Result<> {
                  leaving->shared->work();
                  return {};
                });
  }
}

Ahead::~Ahead() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->slot_free.notify_all();
  (void)workers_.Wait();
}

const Ahead::Chunk* Ahead::Next() {
  Shared& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.given > 0) {
    s.holds[(s.given - 1) % s.slots.size()] = -1;
    if (s.workers_waiting > 0) s.slot_free.notify_all();
  }
  if (s.given >= s.count) return nullptr;
  const size_t slot = s.given % s.slots.size();
  const auto ready = [&] { return s.holds[slot] == static_cast<int64_t>(s.given) && s.filled[slot]; };
  if (!ready()) {
    s.reader_waiting = true;
    s.chunk_filled.wait(lock, [&] { return ready() || s.live == 0; });
    s.reader_waiting = false;
    if (!ready()) return nullptr;  // no worker is left to fill it
  }
  ++s.given;
  return &s.slots[slot];
}

}  // namespace qvl::journal::lines
