// Script runs and runnables through the built runner.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

struct ScriptRuns : e2e::RunnerTest {
  ScriptRuns() : RunnerTest("script-e2e", "script-token") {}
  std::string ws = home.sub("ws");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(base::Join(ws, "proj"), 0755));
    ASSERT_NO_FATAL_FAILURE(
        StartRunner({"WORKSPACES_DIR=" + ws, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh"}));
  }
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return Call(std::move(method), std::move(path), std::move(body));
  }
};

TEST_F(ScriptRuns, EchoStreamsItsLineThenDone) {
  auto created = call("POST", "/workspaces/proj/script-runs", R"({"cmd":"echo hi"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto run = base::Unmarshal(created.body);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["status"], "running");
  auto stream = call("GET", "/workspaces/proj/script-runs/" + (*run)["id"].as_string() + "/stream");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body, "event: line\ndata: \"hi\"\n\nevent: done\ndata: \"succeeded\"\n\n");
  auto list = base::Unmarshal(call("GET", "/workspaces/proj/script-runs").body);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(call("POST", "/workspaces/proj/script-runs", R"({"cmd":"  "})").status, 400);
  EXPECT_EQ(call("GET", "/workspaces/proj/script-runs/run-none").status, 404);
}

TEST_F(ScriptRuns, AWorkspaceSeesOnlyItsOwnRuns) {
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "other"), 0755));
  auto mine = call("POST", "/workspaces/proj/script-runs", R"({"cmd":"echo mine"})");
  auto theirs = call("POST", "/workspaces/other/script-runs", R"({"cmd":"echo theirs"})");
  ASSERT_EQ(mine.status, 201) << mine.body;
  ASSERT_EQ(theirs.status, 201) << theirs.body;
  const std::string mine_id = (*base::Unmarshal(mine.body))["id"].as_string();
  const std::string their_id = (*base::Unmarshal(theirs.body))["id"].as_string();
  for (const auto& [workspace, id] : {std::pair{"proj", mine_id}, std::pair{"other", their_id}}) {
    auto list = base::Unmarshal(call("GET", std::string("/workspaces/") + workspace + "/script-runs").body);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u) << workspace;
    EXPECT_EQ((*list)[0]["id"], id);
    EXPECT_FALSE((*list)[0].contains("folder"));
  }
  // Another workspace's run is not found through this one's routes.
  for (const std::string suffix : {"", "/stream"}) {
    auto got = call("GET", "/workspaces/proj/script-runs/" + their_id + suffix);
    EXPECT_EQ(got.status, 404) << suffix;
  }
  EXPECT_EQ(call("POST", "/workspaces/proj/script-runs/" + their_id + "/cancel").status, 404);
  EXPECT_EQ(call("DELETE", "/workspaces/proj/script-runs/" + their_id).status, 404);
  EXPECT_EQ(call("GET", "/workspaces/other/script-runs/" + their_id).status, 200);
}

// A run still going when the person presses stop is ended with the rest of
// the agents' work, and says so as its last line; what it would print later
// never comes.
TEST_F(ScriptRuns, TheStopEndsARunStillGoing) {
  auto created = call("POST", "/workspaces/proj/script-runs", R"({"cmd":"echo begun; touch started; sleep 30; echo after"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = (*base::Unmarshal(created.body))["id"].as_string();
  for (int i = 0; i < 200 && !base::Exists(base::Join(ws, "proj/started")); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(base::Exists(base::Join(ws, "proj/started")));
  const auto pressed = std::chrono::steady_clock::now();
  auto stop = call("POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  // The stream is a reading request: it still answers while stopped.
  auto stream = call("GET", "/workspaces/proj/script-runs/" + id + "/stream");
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body,
            "event: line\ndata: \"begun\"\n\n"
            "event: line\ndata: \"run: the person pressed stop, so the run was ended\"\n\n"
            "event: done\ndata: \"cancelled\"\n\n");
  auto got = base::Unmarshal(call("GET", "/workspaces/proj/script-runs/" + id).body);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], "cancelled");
}

TEST_F(ScriptRuns, RunnablesOfTheWorkspace) {
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "proj/Makefile"), "check:\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "proj/package.json"), R"({"scripts":{"dev":"vite"}})", 0644));
  auto got = call("GET", "/workspaces/proj/runnables");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            "[{\"name\":\"dev\",\"cmd\":\"npm run dev\",\"from\":\"npm\"},"
            "{\"name\":\"make check\",\"cmd\":\"make check\",\"from\":\"make\"}]\n");
}

}  // namespace
}  // namespace qvl
