// Threads that each end on their own and set their flag as their last
// step. Their owner keeps them here under a lock of its own and reaps the
// ended ones now and then, so that every thread is joined once it is done,
// never detached.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qvl::ctxpack {

class EndingThreads {
 public:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // Keeps `thread`, which sets `*ended` when it is done; under the owner's lock.
  void Add(std::jthread thread, std::shared_ptr<std::atomic<bool>> ended) {
    entries_.push_back({std::move(thread), std::move(ended)});
  }

  // Takes the ended threads out under `mu` and joins them outside it: each
  // has already returned or is returning.
  void Reap(std::mutex& mu) {
    std::list<Entry> done;
    std::lock_guard lock(mu);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->ended->load()) {
        done.splice(done.end(), entries_, it++);
      } else {
        ++it;
      }
    }
  }

  // Every thread, taken out under the owner's lock; they are joined where
  // the list is dropped.
  [[nodiscard]] std::list<Entry> TakeAll() { return std::exchange(entries_, {}); }

 private:
  std::list<Entry> entries_;
};

}  // namespace qvl::ctxpack
