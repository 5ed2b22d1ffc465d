// What the desk tests that start the built runner share: the answers of a
// stand-in container engine that makes one desk, and the runner on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {

// Has `engine` answer the making of one desk: no containers yet, its
// network, and container "c0ffee" made and started.
inline void AnswerOneNewDesk(docker::testing::FakeEngine& engine) {
  engine.Answer("GET /containers/json", 200, "[]");
  engine.Answer("POST /networks/create", 201, R"({"Id":"n1"})");
  engine.Answer("POST /containers/create", 201, R"({"Id":"c0ffee"})");
  engine.Answer("POST /containers/c0ffee/start", 204, "");
}

// The built runner on a temporary HOME (named after `prefix`) whose
// container engine is a stand-in that makes one desk (AnswerOneNewDesk).
struct OneDeskRunner {
  testutil::TempDir home;
  testutil::TempDir sock;
  docker::testing::FakeEngine engine{sock.path()};
  std::unique_ptr<RunnerProcess> runner;

  explicit OneDeskRunner(std::string_view prefix) : home(prefix) {}
  // Starts the runner with `token`, once it answers; under
  // ASSERT_NO_FATAL_FAILURE.
  void Start(std::string_view token) {
    ASSERT_TRUE(engine.Ok());
    AnswerOneNewDesk(engine);
    runner = std::make_unique<RunnerProcess>(RunnerOptions{
        .home = home.path(), .token = std::string(token), .env = {"QUORVEL_DOCKER_SOCKET=" + engine.Socket()}});
    ASSERT_TRUE(runner->WaitHealthy());
  }
};

}  // namespace qvl::e2e
