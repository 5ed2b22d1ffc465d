// The ai feature's routes as the built runner mounts them: every row
// reaches its own handler through the runner's port (never "ai_off"),
// literal segments win over wildcards, a method a row lacks answers 405,
// and rows whose handlers are not built answer 501.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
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
  e2e::RunnerProcess runner(e2e::RunnerOptions{.exe = "",
                                               .home = home.path(),
                                               .token = kToken,
                                               .env = {"WORKSPACES_DIR=" + home.sub("ws"), "RUNNER_SELF_SWAP=off",
                                                       "QVL_WIPGUARD=0"},
                                               .dir = home.path()});
  ASSERT_TRUE(runner.WaitHealthy());
  auto call = [&](const char* method, const char* path, std::string body = "") {
    auto resp = e2e::Call(runner, kToken, method, path, std::move(body));
    auto v = base::Unmarshal(resp.body);
    return std::pair{resp.status, v ? *v : Json()};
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
      {"GET", "/companion/savers", 501, "not_implemented"},
      {"GET", "/companion/tokens", 501, "not_implemented"},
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

}  // namespace
}  // namespace qvl
