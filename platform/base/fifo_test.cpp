#include "platform/base/fifo.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace qvl::base {
namespace {

// Runs the same operations on a Fifo and a std::deque and compares what
// each holds after every step: bursts that grow and drain, put-backs at
// the front (after a pop, and on a queue never popped), and interleaving
// that makes the head cross the compaction point many times.
TEST(Fifo, BehavesAsADequeThroughBurstsPutBacksAndInterleaving) {
  Fifo<std::string> f;
  std::deque<std::string> d;
  uint32_t seed = 7;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % 100;
  };
  int made = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = next();
    if (op < 45 || d.empty()) {
      std::string v = "v" + std::to_string(made++) + std::string(next() % 40, 'x');
      f.push_back(v);
      d.push_back(v);
    } else if (op < 90) {
      ASSERT_EQ(f.front(), d.front()) << "step " << step;
      f.pop_front();
      d.pop_front();
    } else if (op < 97) {
      std::string v = "front" + std::to_string(made++);
      f.push_front(v);
      d.push_front(v);
    } else {
      // Drain whole, as a sender does when the peer catches up.
      while (!d.empty()) {
        ASSERT_EQ(f.front(), d.front());
        f.pop_front();
        d.pop_front();
      }
    }
    ASSERT_EQ(f.size(), d.size()) << "step " << step;
    ASSERT_EQ(f.empty(), d.empty());
    if (!d.empty()) {
      ASSERT_EQ(f.front(), d.front()) << "step " << step;
      ASSERT_EQ(f.back(), d.back()) << "step " << step;
    }
  }
}

TEST(Fifo, APoppedElementIsReleasedAtOnce) {
  Fifo<std::shared_ptr<int>> f;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  f.push_back(a);
  f.push_back(b);
  f.pop_front();
  EXPECT_EQ(a.use_count(), 1) << "the queue still holds what was popped";
  EXPECT_EQ(b.use_count(), 2);
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(b.use_count(), 1);
}

// A long-lived object keeps its queues for its whole life, most of it
// with nothing queued: a queue that ran empty, by pops or by clear, after
// a short burst or a long one, holds no room.
TEST(Fifo, AQueueThatRunsEmptyHoldsNoRoom) {
  for (size_t burst : {1, 2, 3, 8, 9, 100}) {
    Fifo<std::string> popped;
    Fifo<std::string> cleared;
    for (size_t i = 0; i < burst; ++i) {
      popped.push_back("frame " + std::to_string(i));
      cleared.push_back("frame " + std::to_string(i));
    }
    while (!popped.empty()) popped.pop_front();
    cleared.clear();
    EXPECT_EQ(popped.capacity(), 0u) << "after a burst of " << burst << " popped";
    EXPECT_EQ(cleared.capacity(), 0u) << "after a burst of " << burst << " cleared";
    // And it works on as before.
    popped.push_back("again");
    EXPECT_EQ(popped.front(), "again");
  }
}

}  // namespace
}  // namespace qvl::base
