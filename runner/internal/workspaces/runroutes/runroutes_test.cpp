#include "runner/internal/workspaces/runroutes/runroutes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::runroutes {
namespace {

using base::Json;

struct Routes : ::testing::Test {
  testutil::TempDir tmp{"runroutes"};
  testutil::ScopedEnv env;
  std::string claude = fakeagent::Install(tmp.sub("bin"), "claude");
  std::unique_ptr<workspace::Dispatcher> disp;
  net::Mux mux;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp.sub("ws/proj"), 0755));
    disp = workspace::NewDispatcher(workspace::Manager{.Root = tmp.sub("ws")}, nullptr, claude, "", 3, {});
    ASSERT_TRUE(Register(mux, runnerkit::testing::MethodGuard, disp.get()));
  }
  net::ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body));
  }
  // Starts a run of the fake agent replaying `replay_text` and ending with
  // `exit_code`, and waits until it has ended; its id goes to `id`.
  void finishedRun(std::string_view replay_text, std::string_view exit_code, std::string* id) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("replay"), replay_text, 0644));
    env.Set("FAKE_AGENT_REPLAY", tmp.sub("replay"));
    env.Set("FAKE_AGENT_EXIT", std::string(exit_code));
    auto w = Do("POST", "/runs", R"({"repoId":"proj","isolation":"inplace","scope":{"instruction":"go"}})");
    ASSERT_EQ(w.Code(), 200) << w.Body();
    auto j = base::Unmarshal(w.Body());
    ASSERT_TRUE(j) << w.Body();
    *id = (*j)["id"].as_string();
    ASSERT_TRUE(testutil::Eventually([&] {
      auto run = disp->reg().get(*id);
      return run && run->DriverExited && run->Status != "running";
    })) << "run " << *id << " did not end";
  }
};

TEST_F(Routes, WithoutADispatcher) {
  net::Mux off;
  ASSERT_TRUE(Register(off, runnerkit::testing::MethodGuard, nullptr));
  const net::ResponseRecorder w = runnerkit::testing::Serve(off, "GET", "/runs");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "[]\n");
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/runs"}, {"GET", "/runs/x"}, {"GET", "/runs/x/stream"}, {"POST", "/runs/x/cancel"}}) {
    const net::ResponseRecorder w2 = runnerkit::testing::Serve(off, method, target);
    EXPECT_EQ(w2.Code(), 503) << target;
    EXPECT_NE(w2.Body().find("\"fleet_disabled\""), std::string::npos);
  }
}

TEST_F(Routes, CreateRefusals) {
  auto bad = Do("POST", "/runs", "{");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Body(), "{\"error\":\"bad_request\",\"message\":\"invalid JSON body\"}\n");
  auto input = Do("POST", "/runs", R"({"repoId":"proj"})");
  EXPECT_EQ(input.Code(), 400);
  EXPECT_NE(input.Body().find("scope.instruction is required"), std::string::npos);
  EXPECT_EQ(Do("PUT", "/runs").Code(), 405);
  EXPECT_EQ(Do("GET", "/runs/run-none").Code(), 404);
  auto cancel = Do("POST", "/runs/run-none/cancel");
  EXPECT_EQ(cancel.Code(), 404);
  EXPECT_NE(cancel.Body().find("run not found or already done"), std::string::npos);
  auto prune = Do("DELETE", "/runs/run-none");
  EXPECT_EQ(prune.Code(), 409);
  EXPECT_EQ(prune.Body(), "{\"error\":\"prune_failed\",\"message\":\"run not found\"}\n");
}

TEST_F(Routes, EventsPageAndStreamOfAFailedRun) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(finishedRun("one\ntwo \"quoted\"\n", "4", &id));
  for (auto [since, count] : std::vector<std::pair<std::string, size_t>>{{"abc", 2}, {"-3", 2}, {"1", 1}, {"2", 0}, {"99", 0}}) {
    auto w = Do("GET", "/runs/" + id + "/events?since=" + since);
    ASSERT_EQ(w.Code(), 200);
    auto j = base::Unmarshal(w.Body());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["next"], 2);
    EXPECT_EQ((*j)["lines"].size(), count) << since;
    EXPECT_EQ((*j)["status"], "failed");
    EXPECT_EQ((*j)["historyError"], "");
  }
  auto stream = Do("GET", "/runs/" + id + "/stream");
  EXPECT_EQ(stream.Code(), 200);
  EXPECT_EQ(stream.Body(),
            "event: line\ndata: \"one\"\n\n"
            "event: line\ndata: \"two \\\"quoted\\\"\"\n\n"
            "event: failure\ndata: \"exit status 4\"\n\n"
            "event: done\ndata: \"failed\"\n\n");
  auto got = Do("GET", "/runs/" + id);
  ASSERT_EQ(got.Code(), 200);
  auto j = base::Unmarshal(got.Body());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["run"]["id"], id);
  EXPECT_TRUE(j->contains("git"));
  EXPECT_TRUE(j->contains("diff"));
  EXPECT_FALSE(j->contains("files"));
  auto list = base::Unmarshal(Do("GET", "/runs").Body());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

// A run in a repository with a file named HEAD: its diff still compares
// the working tree with the last commit.
TEST_F(Routes, TheDiffOfARunBesideAFileNamedHEAD) {
  const std::string proj = tmp.sub("ws/proj");
  gittest::RunGit(proj, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/a.txt", "one\ntwo\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/HEAD", "a file\n", 0644));
  gittest::RunGit(proj, {"add", "-A"});
  gittest::RunGit(proj, {"commit", "-q", "-m", "first"});
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/a.txt", "one\n", 0644));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(finishedRun("", "0", &id));
  auto got = Do("GET", "/runs/" + id);
  ASSERT_EQ(got.Code(), 200) << got.Body();
  auto j = base::Unmarshal(got.Body());
  ASSERT_TRUE(j);
  EXPECT_NE((*j)["diff"].as_string().find("\n-two\n"), std::string::npos) << got.Body();
}

TEST_F(Routes, StreamFollowsARunningRunToItsEnd) {
  env.Set("FAKE_AGENT_SLEEP", "1");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("replay"), "{\"type\":\"result\",\"result\":\"ok\"}\n", 0644));
  env.Set("FAKE_AGENT_REPLAY", tmp.sub("replay"));
  auto w = Do("POST", "/runs", R"({"repoId":"proj","isolation":"inplace","scope":{"instruction":"go"}})");
  auto j = base::Unmarshal(w.Body());
  ASSERT_TRUE(j);
  auto stream = Do("GET", "/runs/" + (*j)["id"].as_string() + "/stream");
  EXPECT_EQ(stream.Body(),
            "event: line\ndata: \"{\\\"type\\\":\\\"result\\\",\\\"result\\\":\\\"ok\\\"}\"\n\n"
            "event: done\ndata: \"succeeded\"\n\n");
  EXPECT_GE(stream.Flushes(), 1);
}

TEST(FailureText, CollapsesMasksAndCuts) {
  EXPECT_EQ(runFailureText("  exit \n\t status   1 "), "exit status 1");
  EXPECT_EQ(runFailureText(""), "");
  std::string multi;
  for (int i = 0; i < 250; ++i) multi += "é";  // 500 bytes
  const std::string cut = runFailureText(multi);
  EXPECT_LE(cut.size(), 403u);
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_TRUE(base::ValidUTF8(cut));
  const std::string masked = runFailureText("push failed: token ghp_0123456789abcdefghijABCDEFGHIJ012345 rejected");
  EXPECT_EQ(masked.find("ghp_0123456789abcdefghij"), std::string::npos) << masked;
}

}  // namespace
}  // namespace qvl::runroutes
