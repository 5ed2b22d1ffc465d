// What the local model runtime's tests through the built runner share: a
// runner over the test's home that a test may start again (the same home,
// a new process), without self-swap, the unpushed-work guard or a login
// shell, and calls to it that may take a minute. It is the fixture's base
// so that the runner stops in TearDown, before the fixture's own members
// (the stand-ins the runner talks to) are destroyed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_support.hpp"

namespace qvl::e2e {

struct LocalAIRunner : ::testing::Test {
  testutil::TempDir home;
  std::string token;
  std::unique_ptr<RunnerProcess> runner;

  LocalAIRunner(std::string_view home_prefix, std::string_view token) : home(home_prefix), token(token) {}

  void TearDown() override { runner.reset(); }

  // Stops the runner of the last start, if any, and starts it again with
  // `env` after the variables above.
  void StartRunner(std::vector<std::string> env) {
    env.insert(env.begin(), {"RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh"});
    runner.reset();
    runner = std::make_unique<RunnerProcess>(RunnerOptions{.home = home.path(), .token = token, .env = std::move(env)});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  net::ClientResponse Call(std::string method, std::string path, std::string body = "") {
    return e2e::Call(*runner, token, std::move(method), std::move(path), std::move(body), std::chrono::seconds(60));
  }
};

}  // namespace qvl::e2e
