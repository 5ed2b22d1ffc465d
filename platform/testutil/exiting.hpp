// A process that ends while a thread of its own still works, as one does
// that leaves a background job running (an index walk, a language server
// still starting): for a test that what the job reads outlasts the exit
// handlers. Run it in a fresh process, before anything the job reads is
// built, so that the handler registered here runs after all of it is torn
// down:
//
//   GTEST_FLAG_SET(death_test_style, "threadsafe");
//   EXPECT_EXIT(qvl::testutil::ExitWhileRunning([] {
//     if (!ServerFor("dart")) std::_Exit(3);   // a wrong answer ends it
//   }), ::testing::ExitedWithCode(0), "");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

namespace qvl::testutil {

// Calls `step` over and over on a thread of its own, then exits with
// status 0 once it has run twice. The exit handler holds the exit open
// until two more whole steps have run, lets the thread rest (before the
// sanitizer's last checks stop every thread), then runs `after`.
[[noreturn]] inline void ExitWhileRunning(std::function<void()> step, std::function<void()> after = {}) {
  struct State {
    std::function<void()> step, after;
    std::atomic<bool> stop{false}, stopped{false};
    std::atomic<int> steps{0};
  };
  // Never torn down: the thread reads it while the process exits.
  static State* const s = new State{std::move(step), std::move(after)};
  std::atexit([] {
    // Two whole steps after everything built later is torn down.
    const int now = s->steps.load();
    while (s->steps.load() < now + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->stop = true;
    while (!s->stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s->after) s->after();
  });
  // Never joined: it must still run while the process exits.
  (void)new std::jthread([] {
    while (!s->stop.load()) {
      s->step();
      s->steps.fetch_add(1);
    }
    s->stopped = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  while (s->steps.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

}  // namespace qvl::testutil
