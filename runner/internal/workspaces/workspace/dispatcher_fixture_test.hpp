// The ground the dispatcher's tests stand on: a repository "proj" on main
// with one commit, the stand-in agent programs, their call log and the
// replay they answer with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::workspace::dispatchtest {

struct Ground : ::testing::Test {
  explicit Ground(std::string_view name) : tmp(name) {}

  // The account store lives in the product home: never the real one.
  testutil::TempHome home;
  testutil::TempDir tmp;
  std::string root = tmp.sub("workspaces");
  std::string repo = base::Join(root, "proj");
  std::string claude = fakeagent::Install(tmp.sub("bin"), "claude");
  std::string codex = fakeagent::Install(tmp.sub("bin"), "codex");
  testutil::ScopedEnv env;
  std::unique_ptr<Dispatcher> disp;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    gittest::RunGit(repo, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "README"), "hello\n", 0644));
    gittest::RunGit(repo, {"add", "-A"});
    gittest::RunGit(repo, {"commit", "-q", "-m", "first"});
    env.Set("FAKE_AGENT_LOG", tmp.sub("calls"));
  }
  // A new dispatcher with `slots` slots over the history of the last one.
  void open(std::shared_ptr<ResultPoster> poster, int slots) {
    disp.reset();
    disp = NewDispatcher(Manager{.Root = root}, std::move(poster), claude, codex, slots, {});
    ASSERT_TRUE(disp->RestoreHistory(base::Join(root, ".fleet-runs")));
  }
  // A run of "proj" with `instruction`, through `driver` (empty: the default).
  static RunRequest request(std::string instruction = "fix it", std::string driver = "") {
    RunRequest r;
    r.RepoID = "proj";
    r.Scope.Instruction = std::move(instruction);
    r.Driver = std::move(driver);
    return r;
  }
  void replay(std::string_view data) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("replay"), data, 0644));
    env.Set("FAKE_AGENT_REPLAY", tmp.sub("replay"));
  }
};

}  // namespace qvl::workspace::dispatchtest
