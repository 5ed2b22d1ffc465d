/*
 * Takes a Hook through empty, set, replaced and cleared, with and without a fallback; each
 * function returns its own number, which tells which one came back.
 */
#include "platform/base/hook.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

using Fn = std::function<int()>;

// With constinit this does not compile if the hook would need code at start-up.
constinit Hook<Fn> g_hook;

TEST(Hook, StartsEmptyAndEachSetAnswersTheOneItReplaced) {
  EXPECT_FALSE(g_hook.Get());
  EXPECT_FALSE(g_hook.Set([] { return 1; }));
  // Fatal on purpose: calling an empty std::function throws.
  ASSERT_TRUE(g_hook.Get());
  EXPECT_EQ(g_hook.Get()(), 1);
  Fn was = g_hook.Set([] { return 2; });
  ASSERT_TRUE(was);
  EXPECT_EQ(was(), 1);
  EXPECT_EQ(g_hook.Get()(), 2);
  was = g_hook.Set(nullptr);  // puts the default back
  EXPECT_EQ(was(), 2);
  EXPECT_FALSE(g_hook.Get());
}

TEST(Hook, SetWithAFallbackAnswersItWhileNoneWasSet) {
  Hook<Fn> hook;
  Fn was = hook.Set([] { return 1; }, [] { return 0; });
  ASSERT_TRUE(was);
  EXPECT_EQ(was(), 0);
  was = hook.Set(nullptr, [] { return 0; });
  EXPECT_EQ(was(), 1);
  EXPECT_FALSE(hook.Get());
}

}  // namespace
}  // namespace qvl::base
