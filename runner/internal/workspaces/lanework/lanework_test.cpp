#include "runner/internal/workspaces/lanework/lanework.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

namespace qvl::lanework {
namespace {

using namespace std::chrono_literals;

// An orchestrator on loopback with one queued task.
struct Orchestrator {
  std::mutex mu;
  bool served = false;
  std::string posted_path;
  std::string posted_body;
  std::string auth;
  std::string org;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;

  Orchestrator() {
    (void)mux.Handle("GET /tasks/next", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lock(mu);
      auth = r.Header().Get("Authorization");
      org = r.Header().Get("X-QX-Org-Id");
      if (served) {
        w.WriteHeader(204);
        return;
      }
      served = true;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(R"({"id":"t-1","blockId":"b","side":"left","payload":{"instruction":"sum","inputs":[1,2]}})");
    });
    (void)mux.Handle("POST /tasks/{id}/result", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lock(mu);
      posted_path = r.PathValue("id");
      posted_body = r.ReadBody(1 << 20).value_or("");
      w.WriteHeader(200);
    });
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
};

TEST(Lanework, OncePostsTheDriversResult) {
  testutil::TempDir tmp("lane");
  const std::string claude = fakeagent::Install(tmp.path(), "claude");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("replay"), "{\"total\":3}\n", 0644));
  testutil::ScopedEnv env;
  env.Set("FAKE_AGENT_REPLAY", tmp.sub("replay"));
  env.Set("FAKE_AGENT_LOG", tmp.sub("calls"));
  env.Set("ORCHESTRATOR_TOKEN", "orch-secret");

  Orchestrator orch;
  auto client = NewOrchClient([&](std::string_view k) -> std::optional<std::string> {
    if (k == "ORCHESTRATOR_URL") return orch.server->URL("/");
    if (k == "ORCHESTRATOR_TOKEN") return "orch-secret";
    if (k == "QX_ORG_ID") return "org-7";
    return std::nullopt;
  });
  auto exec = NewExecutor("claude-p", {.Claude = claude, .Codex = ""}, tmp.path());
  ASSERT_TRUE(exec);
  std::vector<std::string> log;
  auto handled = Once(Context::Background(), *client, **exec, [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(handled) << handled.error().Message();
  EXPECT_TRUE(*handled);
  {
    std::lock_guard lock(orch.mu);
    EXPECT_EQ(orch.posted_path, "t-1");
    auto body = base::Unmarshal(orch.posted_body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["status"], "succeeded");
    EXPECT_EQ((*body)["outputs"]["total"], 3);
    EXPECT_EQ(orch.auth, "Bearer orch-secret");
    EXPECT_EQ(orch.org, "org-7");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"task t-1 (left) picked up", "task t-1 result posted"}));
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].stdin_data.find("sum"), std::string::npos);
  // The orchestrator's token is the worker's own: the agent never sees it.
  bool has = true;
  (void)calls[0].Env("ORCHESTRATOR_TOKEN", &has);
  EXPECT_FALSE(has);
  // The queue is idle now.
  auto idle = Once(Context::Background(), *client, **exec, nullptr);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

TEST(Lanework, UnknownDriverAndBadReplies) {
  auto bad = NewExecutor("gpt-cli", {}, "/tmp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported AGENT_DRIVER \"gpt-cli\" (want claude-cli, claude-p, or codex-cli)");

  net::Mux mux;
  (void)mux.Handle("/", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(503);
    (void)w.Write("  down for maintenance  ");
  });
  net::testing::TestServer server(mux.AsHandler());
  auto client = NewOrchClient([&](std::string_view k) -> std::optional<std::string> {
    if (k == "ORCHESTRATOR_URL") return server.URL("///");
    return std::nullopt;
  });
  auto next = client->Next(Context::Background());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "next: unexpected status 503: down for maintenance");
  auto post = client->PostResult(Context::Background(), "t", base::Json::object());
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Message(), "post result: unexpected status 503: down for maintenance");
}

}  // namespace
}  // namespace qvl::lanework
