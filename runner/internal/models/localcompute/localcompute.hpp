// The local compute pool: the gate that every local model computation
// passes (requests proxied to the local model server, the local coding
// tasks' model calls, the embedding of queries and documents), so that two
// of them never run at once and exhaust the machine's memory.
//
// A pool admits `limit` computations at a time and keeps at most
// `maxQueue` callers waiting; foreground waiters are served before
// background ones, each kind in arrival order; a caller that finds the
// queue full is refused at once, so it can tell its client to come back.
//
//   auto lease = localcompute::SharedPool().Acquire(ctx, /*foreground=*/true);
//   if (!lease) return Is(lease.error(), localcompute::ErrQueueFull) ? busy() : gone();
//   auto answer = CallTheModel(ctx);
//   (*lease)();   // on every path once the model call has ended
//
// A lease is idempotent: its first call gives the slot back, later calls
// do nothing. A waiter whose context ends leaves the queue; a slot handed
// to it just as it gave up passes on, so no slot is ever lost.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::localcompute {

// The refusal of a full queue.
inline constexpr Sentinel ErrQueueFull{"local inference queue is full; retry after current work finishes"};

// Gives a slot back; calls after the first do nothing.
using Lease = std::function<void()>;

// A pool's figures at one moment.
struct Snapshot {
  int limit = 0;
  int active = 0;            // leases held now
  int queued = 0;            // callers waiting
  int queueLimit = 0;        // most callers that may wait
  int backgroundQueued = 0;  // waiting callers that asked as background
};

// The JSON of a snapshot: limit, active, queued, queueLimit, backgroundQueued.
[[nodiscard]] base::Json ToJSON(const Snapshot& s);

class Pool {
 public:
  // A pool of `limit` slots (at least 1) and a queue of `max_queue` waiters
  // (0: refuse whenever every slot is held).
  Pool(int limit, int max_queue);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a slot: a lease, or ErrQueueFull at once when the queue is
  // full, or the context's error when it ends first (an ended context is
  // refused without queueing).
  [[nodiscard]] Result<Lease> Acquire(const Context& ctx, bool foreground);

  // The figures now.
  [[nodiscard]] localcompute::Snapshot Snapshot() const;

 private:
  struct Waiter;

  // The idempotent lease around release.
  [[nodiscard]] Lease lease();
  // Gives one slot back: to the first foreground waiter, else the oldest
  // background one, else the count drops.
  void release();

  mutable std::mutex mu_;
  const int limit_;
  const int maxQueue_;
  int active_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The one pool of the process: one computation at a time, eight waiting.
[[nodiscard]] Pool& SharedPool();

}  // namespace qvl::localcompute
