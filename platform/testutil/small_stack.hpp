// Runs a test's body on a thread with a small stack, as worker threads may
// have, so that a walk that goes one call deeper per level of its input is
// caught at a depth a test can build quickly.
//
//   testutil::OnSmallStack(256 * 1024, [&] { ok = RemoveAll(deep_tree); });
#pragma once

#include <pthread.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace qvl::testutil {

inline void OnSmallStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace qvl::testutil
