// A bounded queue between tasks, closed by its writer: what the service's
// line of jobs, a follower's events and a sidecar's events travel through.
//
//   Chan<int> ch(64);
//   ch.TrySend(1);                        // false when full or closed
//   auto got = ch.Recv(ctx, deadline);    // a value, or why none came
//   ch.Close();                           // readers drain what is left
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/context.hpp"

namespace qvl::features::image_gen {

// Why `Recv` came back without a value.
enum class RecvEnd { kValue, kClosed, kTimeout, kDone };

template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap) {}

  // Queues `v` when there is room and the channel is open.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Queues `v`, waiting while the channel is full; false when it was
  // closed or `ctx` ended first.
  bool Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < cap_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next value: waits until one comes, the channel is closed and
  // empty, `ctx` ends, or `until` passes (none: no time limit).
  std::pair<RecvEnd, std::optional<T>> Recv(const Context& ctx,
                                            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
    if (until) {
      if (!cv_.wait_until(lock, *until, ready)) return {RecvEnd::kTimeout, std::nullopt};
    } else {
      cv_.wait(lock, ready);
    }
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return {RecvEnd::kValue, std::move(v)};
    }
    if (closed_) return {RecvEnd::kClosed, std::nullopt};
    return {RecvEnd::kDone, std::nullopt};
  }

  // Closes the channel: no more sends; readers get what is left, then kClosed.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Values waiting.
  [[nodiscard]] size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qvl::features::image_gen
