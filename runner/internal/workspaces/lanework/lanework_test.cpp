#include "runner/internal/workspaces/lanework/lanework.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/lanework/orchestrator_test.hpp"

namespace qvl::lanework {
namespace {

using namespace std::chrono_literals;

TEST(Lanework, OncePostsTheDriversResult) {
  testutil::TempDir tmp("lane");
  const std::string claude = fakeagent::Install(tmp.path(), "claude");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("replay"), "{\"total\":3}\n", 0644));
  testutil::ScopedEnv env;
  env.Set("FAKE_AGENT_REPLAY", tmp.sub("replay"));
  env.Set("FAKE_AGENT_LOG", tmp.sub("calls"));
  env.Set("ORCHESTRATOR_TOKEN", "orch-secret");

  FakeOrchestrator orch(R"({"id":"t-1","blockId":"b","side":"left","payload":{"instruction":"sum","inputs":[1,2]}})");
  auto client = NewOrchClient([&](std::string_view k) -> std::optional<std::string> {
    if (k == "ORCHESTRATOR_URL") return orch.URL();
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
    const auto seen = orch.requests();
    auto poll = std::find_if(seen.begin(), seen.end(), [](const FakeOrchestrator::Seen& r) {
      return r.method == "GET" && r.path == "/tasks/next";
    });
    auto posted = std::find_if(seen.begin(), seen.end(), [](const FakeOrchestrator::Seen& r) {
      return r.method == "POST" && r.path.starts_with("/tasks/") && r.path.ends_with("/result");
    });
    ASSERT_NE(poll, seen.end());
    ASSERT_NE(posted, seen.end());
    EXPECT_EQ(posted->path, "/tasks/t-1/result");
    auto body = base::Unmarshal(posted->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["status"], "succeeded");
    EXPECT_EQ((*body)["outputs"]["total"], 3);
    EXPECT_EQ(poll->auth, "Bearer orch-secret");
    EXPECT_EQ(poll->org, "org-7");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"task t-1 (left) picked up", "task t-1 result posted"}));
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].stdin_data.find("sum"), std::string::npos);
  // The orchestrator's token is the worker's own: the agent never sees it.
  EXPECT_FALSE(calls[0].Has("ORCHESTRATOR_TOKEN"));
  // The queue is idle now.
  auto idle = Once(Context::Background(), *client, **exec, nullptr);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

// An orchestrator that answers every request 503 with `text`, and a client
// of it whose address ends in slashes to spare.
struct Unavailable {
  explicit Unavailable(std::string text) {
    (void)mux.Handle("/", [text = std::move(text)](net::ResponseWriter& w, net::Request&) {
      w.WriteHeader(503);
      (void)w.Write(text);
    });
    server.emplace(mux.AsHandler());
    client = NewOrchClient([this](std::string_view k) -> std::optional<std::string> {
      if (k == "ORCHESTRATOR_URL") return server->URL("///");
      return std::nullopt;
    });
  }

  net::Mux mux;
  std::optional<net::testing::TestServer> server;
  std::shared_ptr<OrchClient> client;
};

TEST(Lanework, UnknownDriverAndBadReplies) {
  auto bad = NewExecutor("gpt-cli", {}, "/tmp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported AGENT_DRIVER \"gpt-cli\" (want claude-cli, claude-p, or codex-cli)");

  Unavailable down("  down for maintenance  ");
  auto next = down.client->Next(Context::Background());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "next: unexpected status 503: down for maintenance");
  auto post = down.client->PostResult(Context::Background(), "t", base::Json::object());
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Message(), "post result: unexpected status 503: down for maintenance");

  // The 512th byte falls inside a letter: the cut keeps whole ones.
  std::string russian = "x";
  for (int i = 0; i < 400; ++i) russian += "\u0436";
  Unavailable cyrillic(russian);
  auto cut = cyrillic.client->Next(Context::Background());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "next: unexpected status 503: " + russian.substr(0, 511));
}

}  // namespace
}  // namespace qvl::lanework
