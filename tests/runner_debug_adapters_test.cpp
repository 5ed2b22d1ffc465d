// The built runner and the debug adapters it did not start itself: those
// an earlier runner over the same home left running (found by the
// debugger root's mark in their environment) end when it starts, and what
// carries its mark when it stops ends with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// A process that stands for an adapter, or a program an adapter launched:
// it carries `entry` in its environment and runs until it is killed.
std::optional<proc::Child> marked(const std::string& home, const std::string& entry) {
  proc::Command cmd{.argv = {"sleep", "600"}, .env = e2e::BaseEnv(home)};
  cmd.env->push_back(entry);
  auto c = proc::Start(Context::Background(), cmd, proc::StartOptions{});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::optional<proc::Child>(std::move(*c)) : std::nullopt;
}

// Whether the child was ended by SIGKILL within the bounded wait.
bool killed(proc::Child& c) {
  std::optional<proc::ExitStatus> end;
  (void)testutil::Eventually([&] {
    auto st = c.TryWait();
    if (st && *st) end = **st;
    return end.has_value();
  }, 20s);
  return end && end->term_signal == SIGKILL;
}

// Several runners may share one home: an adapter that names a runner that
// still runs as its owner (here this test, standing for one) is left to
// it, at the start and at the end alike.
TEST(RunnerDebugAdapters, WhatAnEarlierRunnerLeftEndsAtStartAndTheRunnersOwnAtItsEnd) {
  testutil::TempDir home("runner-debug-adapters-");
  const std::string mark = "QVL_DEBUG_ADAPTER=" + homedir::Dir(home.path(), "debug");
  auto left = marked(home.path(), mark);
  auto other = marked(home.path(), mark + "-of-another-home");
  auto self = proc::MarkProcess(::getpid());
  ASSERT_TRUE(self);
  std::optional<proc::Child> held;
  {
    proc::Command cmd{.argv = {"sleep", "600"}, .env = e2e::BaseEnv(home.path())};
    cmd.env->push_back(mark);
    cmd.env->push_back("QVL_DEBUG_ADAPTER_OWNER=" + proc::FormatMark(*self));
    auto c = proc::Start(Context::Background(), cmd, proc::StartOptions{});
    ASSERT_TRUE(c) << c.error().Message();
    held.emplace(std::move(*c));
  }
  ASSERT_TRUE(left && other);

  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = "t", .pipe_stderr = true});
  ASSERT_TRUE(runner.WaitHealthy());
  EXPECT_TRUE(killed(*left)) << "the adapter an earlier runner left still runs";

  // Started while the runner runs: what an adapter of its own launched.
  auto own = marked(home.path(), mark);
  ASSERT_TRUE(own);
  const std::string said = runner.Stop();
  EXPECT_TRUE(killed(*own)) << "a process with the runner's debugger mark outlived it";
  EXPECT_TRUE(base::Contains(said, "ended 1 debug adapter process(es) an earlier runner left running")) << said;

  auto still = other->TryWait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "a process of another debugger root was ended";
  auto kept = held->TryWait();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value()) << "the runner ended an adapter another live runner holds";
  ASSERT_TRUE(held->Kill());
  (void)held->Wait();
}

}  // namespace
}  // namespace qvl
