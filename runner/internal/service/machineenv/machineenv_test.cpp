#include "runner/internal/service/machineenv/machineenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::machineenv {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(EnvWithSecrets, NamesAndValues) {
  auto none = envWithSecrets({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto bad = envWithSecrets({{"GOOD", "1"}, {"1ABC", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "secret name \"1ABC\" is not a valid environment variable name");

  testutil::ScopedEnv token("TERMINAL_TOKEN", "runner-secret");
  auto env = envWithSecrets({{"HOME", "/elsewhere"}, {"API_KEY", "k"}});
  ASSERT_TRUE(env && env->has_value());
  EXPECT_TRUE(has(**env, "HOME=/elsewhere"));
  EXPECT_TRUE(has(**env, "API_KEY=k"));
  EXPECT_EQ(std::count_if((*env)->begin(), (*env)->end(), [](const std::string& e) { return e.starts_with("HOME="); }),
            1);
  // The runner's own credentials stay out of the child's environment.
  EXPECT_FALSE(has(**env, "TERMINAL_TOKEN=runner-secret"));
}

TEST(EnvSnapshot, CachedForTwentySecondsUnlessFresh) {
  std::atomic<int> collections{0};
  base::Time clock = base::Time::FromUnix(1'800'000'000);
  Host host;
  host.now = [&] { return clock; };
  host.probes = [&] {
    ++collections;
    envstate::Probes p;
    p.Now = [&] { return clock; };
    return p;
  };
  Routes routes(host);
  const auto first = routes.envSnapshot(Context::Background(), false);
  clock = clock.Add(5s);
  const auto second = routes.envSnapshot(Context::Background(), false);
  EXPECT_EQ(collections.load(), 1);
  EXPECT_EQ(second.TakenAt.UnixMilli(), first.TakenAt.UnixMilli());
  const auto third = routes.envSnapshot(Context::Background(), true);
  EXPECT_EQ(collections.load(), 2);
  EXPECT_EQ(third.TakenAt.UnixMilli(), clock.UnixMilli());
  clock = clock.Add(21s);
  (void)routes.envSnapshot(Context::Background(), false);
  EXPECT_EQ(collections.load(), 3);
}

}  // namespace
}  // namespace qvl::machineenv
