// A first-in, first-out queue that holds no memory while it is empty and
// little while it is short: for the queues a long-lived object keeps for
// work that comes now and then (frames to act on, messages to send, jobs
// to run), where std::deque would take a block of half a kilobyte at
// construction and keep it for the object's whole life.
//
//   base::Fifo<std::string> out;
//   out.push_back("a");
//   while (!out.empty()) { send(out.front()); out.pop_front(); }
//
// Elements live in one vector read from a moving head: push_back and
// pop_front are amortised O(1), push_front is O(1) right after a
// pop_front and O(n) otherwise. A queue that runs empty gives its room
// back, however little: most of its life it is empty, and a few elements'
// room kept by every idle shell's queues adds up, while taking room again
// at the next element costs one allocation beside the work it queues.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qvl::base {

template <class T>
class Fifo {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == items_.size(); }
  [[nodiscard]] size_t size() const noexcept { return items_.size() - head_; }
  // The room it holds now, in elements.
  [[nodiscard]] size_t capacity() const noexcept { return items_.capacity(); }
  // The oldest element; the queue must not be empty.
  [[nodiscard]] T& front() { return items_[head_]; }
  [[nodiscard]] const T& front() const { return items_[head_]; }
  // The newest element; the queue must not be empty.
  [[nodiscard]] T& back() { return items_.back(); }

  void push_back(T v) {
    if (head_ > 0 && head_ * 2 >= items_.size()) compact();
    items_.push_back(std::move(v));
  }
  // Puts `v` back in front of the oldest element.
  void push_front(T v) {
    if (head_ > 0) {
      items_[--head_] = std::move(v);
    } else {
      items_.insert(items_.begin(), std::move(v));
    }
  }
  // Drops the oldest element; the queue must not be empty.
  void pop_front() {
    items_[head_] = T();  // what it holds goes now, not when the slot is reused
    if (++head_ == items_.size()) clear();
  }
  // Drops every element and gives back the room.
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  void compact() {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace qvl::base
