// What the desk tests that start the built runner share: the answers of a
// stand-in container engine that makes one desk.
#pragma once

#include "runner/internal/service/docker/fake_engine_test.hpp"

namespace qvl::e2e {

// Has `engine` answer the making of one desk: no containers yet, its
// network, and container "c0ffee" made and started.
inline void AnswerOneNewDesk(docker::testing::FakeEngine& engine) {
  engine.Answer("GET /containers/json", 200, "[]");
  engine.Answer("POST /networks/create", 201, R"({"Id":"n1"})");
  engine.Answer("POST /containers/create", 201, R"({"Id":"c0ffee"})");
  engine.Answer("POST /containers/c0ffee/start", 204, "");
}

}  // namespace qvl::e2e
