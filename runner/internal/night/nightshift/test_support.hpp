// What the night shift's tests share: a fixture with a private redis
// server and the shift's state on it, and a seed queued by hand.
//
//   class NightRun : public nightshift::testing::RedisStateTest {
//     void SetUp() override {
//       RedisStateTest::SetUp();
//       if (HasFatalFailure()) return;
//       ...   // st_ is the state, srv_ the server behind it
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/redis/test_support.hpp"
#include "runner/internal/night/nightshift/state.hpp"

namespace qvl::nightshift::testing {

class RedisStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.ok()) << srv_.error();
    auto st = NewRedisState(srv_.url());
    ASSERT_TRUE(st) << st.error().Message();
    st_ = *st;
  }
  redis::TestServer srv_;
  std::shared_ptr<State> st_;
};

// A seed the owner queued by hand: its id and goal, nothing else filled in.
inline Seed ManualSeed(const std::string& id, const std::string& goal) {
  Seed s;
  s.ID = id;
  s.Goal = goal;
  s.Origin = "manual";
  return s;
}

}  // namespace qvl::nightshift::testing
