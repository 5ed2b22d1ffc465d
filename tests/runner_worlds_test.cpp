// Task worlds through the built runner: a world of a repository without a
// compose file, from its creation to its deletion, and a script run inside
// it that sees the world's variables.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

struct WorldsE2E : e2e::RunnerTest {
  WorldsE2E() : RunnerTest("worlds-e2e", "worlds-token") {}
  std::string repo = home.sub("src/shop");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"README.md", "shop\n"}}));
    // The worlds' folder is the workspaces root too, so that a world's id
    // names it as a workspace for the script runs.
    ASSERT_NO_FATAL_FAILURE(StartRunner({"WORKSPACES_DIR=" + home.sub(".quorvel/worlds"), "RUNNER_SELF_SWAP=off",
                                         "QVL_WIPGUARD=0", "SHELL=/bin/sh", "QUORVEL_WORLD=the-runners-own"}));
  }
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return Call(std::move(method), std::move(path), std::move(body), std::chrono::seconds(60));
  }
  static Json json(const net::ClientResponse& r) { return e2e::ParseJson(r); }
};

TEST_F(WorldsE2E, AWorldWithoutAStackFromStartToEnd) {
  EXPECT_EQ(call("GET", "/worlds").body, "{\"worlds\":[]}\n");
  auto made = call("POST", "/worlds", base::Marshal(Json{{"repo", repo}, {"branch", "task/e2e"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  Json w = json(made);
  EXPECT_EQ(w["id"], "shop-task-e2e");
  EXPECT_EQ(w["state"], "down");
  EXPECT_EQ(w["path"], home.sub(".quorvel/worlds/shop-task-e2e"));
  ASSERT_TRUE(base::Exists(home.sub(".quorvel/worlds/shop-task-e2e/README.md")));
  auto file = base::ReadFile(home.sub(".quorvel/worlds.json"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"id\": \"shop-task-e2e\""), std::string::npos);

  EXPECT_EQ(json(call("POST", "/worlds/shop-task-e2e/sleep"))["state"], "asleep");
  EXPECT_EQ(json(call("POST", "/worlds/shop-task-e2e/up"))["state"], "down");
  auto refused = call("POST", "/worlds/shop-task-e2e/reset");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json(refused)["error"], "confirm_required");
  auto reset = call("POST", "/worlds/shop-task-e2e/reset", "{\"confirm\":true}");
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(json(reset)["error"], "no_stack");

  // A script run in the world sees the world's own variables.
  auto run = call("POST", "/workspaces/shop-task-e2e/script-runs",
                  R"({"cmd":"echo \"$QUORVEL_WORLD $QUORVEL_WORLD_BRANCH\""})");
  ASSERT_EQ(run.status, 201) << run.body;
  auto stream = call("GET", "/workspaces/shop-task-e2e/script-runs/" + json(run)["id"].as_string() + "/stream");
  EXPECT_EQ(stream.body, "event: line\ndata: \"shop-task-e2e task/e2e\"\n\nevent: done\ndata: \"succeeded\"\n\n");

  auto ask = call("DELETE", "/worlds/shop-task-e2e");
  EXPECT_EQ(ask.status, 409);
  EXPECT_EQ(json(ask)["world"]["id"], "shop-task-e2e");
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/worlds/shop-task-e2e")));
  auto gone = call("DELETE", "/worlds/shop-task-e2e", "{\"confirm\":true}");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"deleted\":\"shop-task-e2e\"}\n");
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/worlds/shop-task-e2e")));
  EXPECT_EQ(call("GET", "/worlds").body, "{\"worlds\":[]}\n");
  EXPECT_EQ(call("DELETE", "/worlds/shop-task-e2e", "{\"confirm\":true}").status, 404);
}

// A world that fails once its worktree is made (a small local file the
// branch holds a folder in place of) leaves no worktree and no branch: the
// list stays true, and once the file is gone the same request succeeds.
TEST_F(WorldsE2E, AFailedWorldLeavesNoWorktreeBehind) {
  const std::string other = home.sub("src/tool");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(other, {{"README.md", "tool\n"}, {".env.local/keep", "k\n"}}));
  ASSERT_TRUE(base::RemoveAll(other + "/.env.local"));
  ASSERT_TRUE(base::WriteFileAtomic(other + "/.env.local", "mine\n", 0644));
  const std::string body = base::Marshal(Json{{"repo", other}, {"branch", "task/half"}});
  auto failed = call("POST", "/worlds", body);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_NE(failed.body.find("is a directory"), std::string::npos) << failed.body;
  EXPECT_EQ(call("GET", "/worlds").body, "{\"worlds\":[]}\n");
  EXPECT_FALSE(base::Lstat(home.sub(".quorvel/worlds/tool-task-half")));
  const std::string trees = e2e::Git(other, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(trees.find("tool-task-half"), std::string::npos) << trees;
  EXPECT_EQ(e2e::Git(other, {"branch", "--list", "task/half"}), "");

  ASSERT_TRUE(base::Remove(other + "/.env.local"));
  auto made = call("POST", "/worlds", body);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json(made)["id"], "tool-task-half");
}

}  // namespace
}  // namespace qvl
