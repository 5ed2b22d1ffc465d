// The git feature over a real repository, as its route tests drive it: a
// clone of a bare remote with one commit on main, and the feature's routes
// on a mux.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/git/runner/git.hpp"
#include "features/git/runner/repo_port.hpp"
#include "features/git/runner/test_host.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/busy.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::features::git {

struct TestRepo {
  gittest::Repo remote{true};
  gittest::Repo repo;
  TestHost host;
  net::Mux mux;
  runnerkit::busyMeter jobs;
  std::atomic<int> kicks{0};

  // Without `with_remote` the clone has no origin.
  explicit TestRepo(bool with_remote = true) {
    repo.Identify();
    repo.Write("f.txt", "base\n");
    repo.Commit("base");
    if (with_remote) {
      repo.Git({"remote", "add", "origin", remote.path()});
      repo.Git({"push", "-q", "-u", "origin", "main"});
    }
    host.repo = repo.path();
    auto port = NewGitRepoPort([this](net::ResponseWriter& w, net::Request& r) { return host.WorkspaceDir(w, r); },
                               [this](githttp::Handlers& h) {
                                 h.setJobs(&jobs);
                                 h.setRecallKick([this] { ++kicks; });
                               });
    EXPECT_TRUE(New(nullptr, port).Routes(mux, host));
  }

  // A route's answer: its status, its body decoded (null when it is not
  // JSON) and as it came.
  struct Answer {
    int code;
    base::Json body;
    std::string raw;
    [[nodiscard]] std::string str(std::string_view key) const {
      const base::Json* v = base::Field(body, key);
      return v != nullptr && v->is_string() ? v->as_string() : "";
    }
    [[nodiscard]] int64_t num(std::string_view key) const {
      const base::Json* v = base::Field(body, key);
      return v != nullptr && v->is_number() ? v->as_int() : -1;
    }
    [[nodiscard]] std::vector<std::string> list(std::string_view key) const {
      std::vector<std::string> out;
      const base::Json* v = base::Field(body, key);
      if (v == nullptr || !v->is_array()) return out;
      for (size_t i = 0; i < v->size(); ++i) out.push_back((*v)[i].is_string() ? (*v)[i].as_string() : "?");
      return out;
    }
  };

  // `method` on the route "/workspaces/w1/git/<path>"; an empty body is
  // not sent.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r(method, "/workspaces/w1/git/" + path);
    if (!body.empty()) r.SetBody(body);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    auto j = base::Unmarshal(w.Body());
    return Answer{w.Code(), j ? *j : base::Json(), w.Body()};
  }
  Answer Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }
};

}  // namespace qvl::features::git
