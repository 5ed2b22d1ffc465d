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

namespace qvl::features::git {

// A host whose guard dispatches by method (405 otherwise) and whose one
// workspace "w1" is the test's repository.
struct TestHost : runnerkit::Host {
  std::string repo;
  runnerkit::Cloud& Cloud() override { std::abort(); }
  std::string DataDir(std::string_view name) override { return std::string(name); }
  Result<std::string> Git(const Context&, std::string_view, std::vector<std::string>) override {
    return Failf("no git here");
  }
  void Go(const Context&, std::string, runnerkit::Task) override {}
  base::Logger Log(std::string_view) override { return base::Logger(); }
  bool MayLeave(runnerkit::DataKind, std::string_view) override { return false; }
  std::string RealPath(std::string_view p) override { return std::string(p); }
  std::string Tool(std::string_view) override { return ""; }
  runnerkit::Handler Guard(runnerkit::Methods methods) override {
    return [methods = std::move(methods)](net::ResponseWriter& w, net::Request& r) {
      auto it = methods.find(r.Method());
      if (it == methods.end()) {
        (void)runnerkit::WriteErr(w, 405, "method_not_allowed", "method not allowed");
        return;
      }
      it->second(w, r);
    };
  }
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
  std::string WorkspacesRoot() override { return ""; }
};

}  // namespace qvl::features::git
