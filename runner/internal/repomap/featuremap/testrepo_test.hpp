// Test help: repositories made with real git in a temporary folder, with a
// temporary HOME so the machine profile is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"

namespace qvl::featuremap::testing {

// A feature with its name the same as its id.
inline Feature feat(std::string id, std::vector<std::string> members, std::string source = "inferred") {
  Feature f;
  f.ID = id;
  f.Name = id;
  f.Source = std::move(source);
  f.Members = std::move(members);
  return f;
}

class RepoTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    ASSERT_TRUE(base::MkdirAll(root_, 0755));
    env_.Set("HOME", home_);
    env_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  }

  // Runs a shell script inside the repository (git identity set).
  void sh(const std::string& script) {
    proc::Command cmd;
    cmd.argv = {"sh", "-ec", script};
    cmd.dir = root_;
    std::vector<std::string> env = proc::ChildEnv();
    for (const char* kv : {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t",
                           "GIT_COMMITTER_EMAIL=t@example.com"}) {
      std::string_view s(kv);
      env = proc::SetEnv(std::move(env), s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
    }
    cmd.env = std::move(env);
    auto r = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(r && r->exit_code == 0) << script << "\n" << (r ? r->err : r.error().Message());
  }

  void gitInit() { sh("git init -q -b main ."); }

  void write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(root_ + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/" + rel, text, 0644));
  }

  void workMachine() {
    ASSERT_TRUE(base::MkdirAll(home_ + "/.quorvel", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.quorvel/profile.json", "{\"privacy\":\"work\"}\n", 0600));
  }

  testutil::TempDir temp_{"featuremap-test-"};
  std::string home_ = temp_.path() + "/home";
  std::string root_ = temp_.path() + "/repo";
  testutil::ScopedEnv env_;
};

}  // namespace qvl::featuremap::testing
