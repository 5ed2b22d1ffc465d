// The feature host the git feature's tests mount their routes on.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/test_host.hpp"

namespace qvl::features::git {

// A host whose guard dispatches by method (405 otherwise) and whose one
// workspace "w1" is the test's repository.
struct TestHost : runnerkit::testing::Host {
  std::string repo;
  std::optional<std::string> Workspace(net::ResponseWriter& w, std::string_view id) override {
    if (id != "w1") {
      (void)runnerkit::WriteErr(w, 404, "not_found", "workspace not found");
      return std::nullopt;
    }
    return repo;
  }
  std::optional<std::string> WorkspaceDir(net::ResponseWriter& w, net::Request& r) override {
    return Workspace(w, r.PathValue("id"));
  }
};

}  // namespace qvl::features::git
