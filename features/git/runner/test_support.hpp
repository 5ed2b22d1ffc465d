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
#include "platform/testutil/json_answer.hpp"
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
  using Answer = testutil::JsonAnswer;

  // `method` on the route "/workspaces/w1/git/<path>"; an empty body is
  // not sent.
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r(method, "/workspaces/w1/git/" + path);
    if (!body.empty()) r.SetBody(body);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return Answer::Of(w.Code(), w.Body());
  }
  Answer Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }
};

}  // namespace qvl::features::git
