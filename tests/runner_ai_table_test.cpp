// The ai feature's routes as the built runner mounts them: every row
// reaches its own handler through the runner's port (never "ai_off"),
// literal segments win over wildcards and a method a row lacks answers 405.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
constexpr const char* kToken = "ai-table-e2e-token";

TEST(AITable, TheRunnersPortServesEveryRowInItsPlace) {
  testutil::TempDir home("ai-table-e2e");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws"), 0755));
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = kToken, .env = e2e::RunnerEnv(home.sub("ws")), .dir = home.path()});
  ASSERT_TRUE(runner.WaitHealthy());
  auto call = [&](const char* method, const char* path, std::string body = "") {
    auto resp = e2e::Call(runner, kToken, method, path, std::move(body));
    return std::pair{resp.status, e2e::BodyJson(resp)};
  };
  struct Case {
    const char* method;
    const char* path;
    int status;        // 0: any answer of the row's own handler
    const char* code;  // the error code when status is set
  };
  const Case cases[] = {
      {"GET", "/companion/status", 200, ""},
      {"GET", "/companion/usage", 0, ""},
      {"GET", "/companion/capacity", 0, ""},
      {"GET", "/companion/reserve", 0, ""},
      {"GET", "/companion/savers", 200, ""},
      {"GET", "/companion/tokens", 200, ""},
      {"GET", "/companion/planning", 0, ""},
      {"GET", "/companion/route-decisions/nope", 404, "not_found"},  // the handler's own answer
      {"GET", "/companion/economy", 0, ""},
      {"GET", "/companion/discover", 0, ""},
      {"GET", "/companion/accounts", 0, ""},
      {"POST", "/companion/economy", 405, "method_not_allowed"},
      {"DELETE", "/companion/accounts/bought", 405, "method_not_allowed"},
      {"GET", "/companion/accounts/bought/active", 405, "method_not_allowed"},
      {"GET", "/companion/quota/codex/reset", 405, "method_not_allowed"},
      {"GET", "/companion/providers/claude/login", 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.method, c.path);
    EXPECT_NE(body["error"], "ai_off") << c.method << " " << c.path;
    if (c.status != 404) {
      EXPECT_NE(status, 404) << c.method << " " << c.path << ": " << base::Marshal(body);
    }
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << c.method << " " << c.path << ": " << base::Marshal(body);
      if (*c.code) {
        EXPECT_EQ(body["error"], c.code) << c.method << " " << c.path;
      }
    }
  }
  // The economy prices and a backlog item are read up to 1 MiB; a longer
  // body is refused whole, never read as a shorter one.
  const std::string big = R"({"note":")" + std::string((1 << 20) + 16, 'x') + R"("})";
  for (const auto& [method, path] : {std::pair{"PUT", "/companion/economy"}, std::pair{"POST", "/companion/backlog"}}) {
    auto [st, b] = call(method, path, big);
    EXPECT_EQ(st, 413) << path << ": " << base::Marshal(b);
    EXPECT_EQ(b["error"], "too_large") << path;
  }
  // The status says whether a local model server answers on its loopback
  // port; none is started here.
  auto [status, body] = call("GET", "/companion/status");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["ok"], true);
  if (!net::Listen("127.0.0.1:11434")) GTEST_SKIP() << "something serves on the local model port";
  EXPECT_EQ(body["localAgent"], false);
}

// The savers and token views read what the runner's own home holds: the
// savers ledger of the product home and the agents' journals, and a
// workspace id counts under its folder's name too.
TEST(AITable, SaversAndTokensReadTheRunnersHome) {
  testutil::TempDir home("ai-views-e2e");
  const std::string now = base::FormatRFC3339(base::Time::Now());
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".quorvel/savers.jsonl"),
      R"({"at":")" + now + R"(","saver":"thought_shelf","project":"shop","spent":2,"saved":40})" + "\n" +
          R"({"at":")" + now + R"(","saver":"thought_shelf","project":"blog","spent":1,"saved":9})" + "\n"));
  ASSERT_TRUE(base::MkdirAll(home.sub("ws"), 0755));
  ASSERT_TRUE(base::MkdirAll(home.sub("code/shop"), 0755));
  ASSERT_EQ(::symlink(home.sub("code/shop").c_str(), home.sub("ws/web").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(home.sub(".claude/projects/p"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".claude/projects/p/s.jsonl"),
      R"({"type":"assistant","timestamp":")" + now + R"(","sessionId":"s1","cwd":")" + home.sub("code/shop") +
          R"(","message":{"id":"m1","model":"claude-opus-4-1","usage":{"input_tokens":5,"output_tokens":7}}})" +
          "\n"));
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = kToken, .env = e2e::RunnerEnv(home.sub("ws")), .dir = home.path()});
  ASSERT_TRUE(runner.WaitHealthy());
  auto get = [&](const std::string& path) {
    auto resp = e2e::Call(runner, kToken, "GET", path, "");
    return std::pair{resp.status, e2e::BodyJson(resp)};
  };
  auto [all_status, all] = get("/companion/savers");
  ASSERT_EQ(all_status, 200) << base::Marshal(all);
  EXPECT_EQ(all["totals"]["savedExact"].as_int(), 49);
  auto [web_status, web] = get("/companion/savers?project=web&window=24h");
  ASSERT_EQ(web_status, 200) << base::Marshal(web);
  EXPECT_EQ(web["totals"]["savedExact"].as_int(), 40);
  auto [bad_status, bad] = get("/companion/savers?window=30d");
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"], "bad_window");

  auto [tok_status, tok] = get("/companion/tokens?window=30d");
  ASSERT_EQ(tok_status, 200) << base::Marshal(tok);
  EXPECT_EQ(tok["totals"]["output"].as_int(), 7);
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/tokens/index.json")));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/prices.json"), "{"));
  auto [price_status, price] = get("/companion/tokens");
  EXPECT_EQ(price_status, 500);
  EXPECT_EQ(price["error"], "tokens_price_failed");
}

}  // namespace
}  // namespace qvl
