#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/refusals.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/accountroutes/accountroutes.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

namespace qvl::accountroutes {
namespace {

using base::Json;
using namespace std::chrono_literals;

struct ResetReply {
  int status = 0;
  Json body;
};

constexpr std::string_view kGoodBody =
    R"({"connectionId":"codex-cli","idempotencyKey":"press-0001","confirmed":true})";

struct CodexReset : ::testing::Test {
  testutil::TempHome home;
  testutil::TempDir tmp{"codex-reset"};
  std::string codex = fakeagent::Install(tmp.sub("bin"), "codex");
  testutil::ScopedEnv log{"FAKE_AGENT_LOG", tmp.sub("calls")};
  testutil::ScopedEnv token{"QUORVEL_M2M_TOKEN", "runner-secret-token"};
  std::atomic<int> readings{0};
  Services svc;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;

  void SetUp() override {
    svc.bins = agentprobe::AgentBinaries{.Codex = codex};
    svc.quotas = std::make_shared<accounts::QuotaCache>(
        [this](const Context&, std::string_view, std::string_view, std::string_view) {
          ++readings;
          accounts::QuotaReading r;
          broker::QuotaPool p;
          p.ID = "codex / 5h";
          p.Limit = 100;
          p.Remaining = 0;
          r.Pools.push_back(p);
          return r;
        });
    ASSERT_TRUE(mux.Handle("POST /companion/quota/codex/reset",
                           [this](net::ResponseWriter& w, net::Request& r) { handleCodexReset(svc, w, r); }));
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
  void TearDown() override { server.reset(); }

  ResetReply post(std::string body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = server->URL("/companion/quota/codex/reset");
    req.body = std::move(body);
    req.timeout = 90s;
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    return {resp->status, base::Unmarshal(resp->body).value_or(Json())};
  }
  // A file the fake Codex answers with.
  std::string answer(const std::string& name, const std::string& lines) {
    const std::string path = tmp.sub(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, lines));
    return path;
  }
  void waitReadings() {
    for (int i = 0; i < 3000 && svc.quotas->running() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST_F(CodexReset, RefusalsComeInTheirOrderAndNeverStartCodex) {
  const std::string big = R"({"confirmed":true,"pad":")" + std::string(5000, 'x') + R"("})";
  const std::vector<testutil::Refusal> refusals = {
      {"not json", 400, "bad_request", "body must be JSON"},
      {"[1,2]", 400, "bad_request", "body must be JSON"},
      {big, 400, "bad_request", "body must be JSON"},
      // A missing confirmation answers first, whatever else the body holds.
      {R"({"connectionId":"codex-cli","idempotencyKey":"press-0001"})", 400, "needs_confirmation",
       "a reset cannot be undone; the person has to confirm it"},
      {R"({"connectionId":"x","idempotencyKey":"k","confirmed":"true"})", 400, "bad_request", "body must be JSON"},
      {R"({"connectionId":"codex-cli","idempotencyKey":12345678,"confirmed":true})", 400, "bad_request",
       "body must be JSON"},
      {R"({"connectionId":"x","idempotencyKey":"k","confirmed":false})", 400, "needs_confirmation",
       "a reset cannot be undone; the person has to confirm it"},
      {R"({"connectionId":"codex-cli","idempotencyKey":"1234567","confirmed":true})", 400, "bad_request",
       "idempotencyKey is required, one per press"},
      {R"({"connectionId":"codex-cli","idempotencyKey":"   1234567   ","confirmed":true})", 400, "bad_request",
       "idempotencyKey is required, one per press"},
      {R"({"connectionId":"codex-cli","idempotencyKey":")" + std::string(129, 'k') + R"(","confirmed":true})",
       400, "bad_request", "idempotencyKey is required, one per press"},
      {R"({"connectionId":"claude-cli","idempotencyKey":"press-0001","confirmed":true})", 400, "bad_request",
       "only a Codex connection has a limit reset"},
      {R"({"connectionId":"codex-cli:nobody","idempotencyKey":"press-0001","confirmed":true})", 400, "bad_request",
       "only a Codex connection has a limit reset"},
      {R"({"idempotencyKey":"press-0001","confirmed":true})", 400, "bad_request",
       "only a Codex connection has a limit reset"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) {
    ResetReply r = post(body);
    return std::pair{r.status, r.body};
  });
  EXPECT_TRUE(fakeagent::Calls(tmp.sub("calls")).empty());
}

TEST_F(CodexReset, SpendsTheCreditPastNotificationsAndMakesTheQuotaFresh) {
  testutil::ScopedEnv init{"FAKE_CODEX_INIT",
                           answer("init", "{\"method\":\"account/updated\",\"params\":{}}\n"
                                          "{\"id\":\"1\",\"result\":{}}\n"
                                          "{\"id\":1,\"result\":{\"userAgent\":\"codex\"}}\n")};
  testutil::ScopedEnv reply{"FAKE_CODEX_LIMITS", answer("reply", "{\"id\":2,\"error\":null,"
                                                                 "\"result\":{\"outcome\":\"reset\"}}\n")};
  // A first reading of the machine's login fills the cache.
  (void)svc.quotas->providerPools("codex", codex, "");
  waitReadings();
  ASSERT_EQ(readings.load(), 1);
  (void)svc.quotas->providerPools("codex", codex, "");
  waitReadings();
  ASSERT_EQ(readings.load(), 1);

  // An 8-byte key with spaces round it goes to Codex as it was sent.
  ResetReply r = post(R"({"connectionId":"codex-cli:","idempotencyKey":"  press-01  ","creditId":"c-7","confirmed":true})");
  ASSERT_EQ(r.status, 200) << base::Marshal(r.body);
  EXPECT_EQ(base::Marshal(r.body), R"({"outcome":"reset"})");

  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"app-server"});
  EXPECT_EQ(calls[0].stdin_data,
            "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"quorvel_quota\","
            "\"version\":\"0.1.0\"}}}\n"
            "{\"method\":\"initialized\"}\n"
            "{\"id\":2,\"method\":\"account/rateLimitResetCredit/consume\",\"params\":"
            "{\"idempotencyKey\":\"  press-01  \",\"creditId\":\"c-7\"}}\n");
  // The child starts from the stripped environment.
  bool has = true;
  (void)calls[0].Env("QUORVEL_M2M_TOKEN", &has);
  EXPECT_FALSE(has);

  // The next read of the connection reads anew.
  (void)svc.quotas->providerPools("codex", codex, "");
  waitReadings();
  EXPECT_EQ(readings.load(), 2);
}

TEST_F(CodexReset, AStoredAccountResetsUnderItsOwnHome) {
  auto acct = accounts::addProfileAccount("codex", "Work");
  ASSERT_TRUE(acct) << acct.error().Message();
  testutil::ScopedEnv reply{"FAKE_CODEX_LIMITS", answer("reply", "{\"id\":2,\"result\":{\"outcome\":\"queued\"}}\n")};
  ResetReply r = post(R"({"connectionId":"codex-cli:)" + acct->ID + R"(","idempotencyKey":"press-0002","confirmed":true})");
  ASSERT_EQ(r.status, 200) << base::Marshal(r.body);
  EXPECT_EQ(r.body["outcome"].as_string(), "queued");
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Env("CODEX_HOME"), acct->Home);
  bool has = true;
  (void)calls[0].Env("QUORVEL_M2M_TOKEN", &has);
  EXPECT_FALSE(has);
  // A stored account of another provider is no Codex connection.
  auto claude = accounts::addProfileAccount("claude", "Home");
  ASSERT_TRUE(claude);
  EXPECT_EQ(post(R"({"connectionId":"codex-cli:)" + claude->ID + R"(","idempotencyKey":"press-0003","confirmed":true})")
                .status,
            400);
}

TEST_F(CodexReset, CodexFailuresAnswer502WithTheirText) {
  struct Case {
    std::string name;
    std::string init;   // the answer to id 1 ("" for the default)
    std::string reply;  // the answer to id 2
    std::string message;
  };
  const Case cases[] = {
      {"refused-init", "{\"id\":1,\"error\":{\"code\":-32600}}\n", "", "codex refused the request"},
      {"own-message", "", "{\"id\":2,\"error\":{\"message\":\"no reset credit left\"}}\n", "no reset credit left"},
      {"masked-message", "",
       "{\"id\":2,\"error\":{\"message\":\"no credit for sk-ant-api03-abcdefghijkl \\u001b[2J\"}}\n",
       "no credit for \xC2\xABhidden\xC2\xBB \\e[2J"},
      {"empty-outcome", "", "{\"id\":2,\"error\":null,\"result\":{\"outcome\":\"\"}}\n",
       "codex answered without an outcome"},
      {"no-result", "", "{\"id\":2}\n", "codex answered without an outcome"},
      {"outcome-not-text", "", "{\"id\":2,\"result\":{\"outcome\":3}}\n", "codex answered without an outcome"},
  };
  for (const Case& c : cases) {
    std::optional<testutil::ScopedEnv> init;
    if (!c.init.empty()) init.emplace("FAKE_CODEX_INIT", answer(c.name + ".init", c.init));
    testutil::ScopedEnv reply{"FAKE_CODEX_LIMITS", answer(c.name + ".reply", c.reply)};
    ResetReply r = post(std::string(kGoodBody));
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body["error"].as_string(), "codex_error") << c.name;
    EXPECT_EQ(r.body["message"].as_string(), c.message) << c.name;
  }
}

TEST_F(CodexReset, ACodexThatLeavesWithoutTheSecondReplyIsNamed) {
  // Takes all three requests, answers only the first, then exits.
  const std::string script = tmp.sub("bin/codex-quits");
  ASSERT_TRUE(base::WriteFileAtomic(script,
                              "#!/bin/sh\nread l\necho '{\"id\":1,\"result\":{}}'\nread l\nread l\n"
                              "echo '{\"id\":3,\"result\":{\"outcome\":\"not ours\"}}'\nexit 0\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  svc.bins.Codex = script;
  ResetReply r = post(std::string(kGoodBody));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["message"].as_string(), "codex closed without an answer");
}

TEST_F(CodexReset, AMissingCodexIsNamed) {
  svc.bins.Codex = tmp.sub("no-such-codex");
  ResetReply r = post(std::string(kGoodBody));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["message"].as_string(), "codex is not installed on this machine");
}

TEST_F(CodexReset, ASilentCodexIsEndedByTheTimeLimit) {
  testutil::ScopedEnv hang{"FAKE_CODEX_HANG", "1"};
  svc.codexResetLimit = 1s;
  ResetReply r = post(std::string(kGoodBody));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"].as_string(), "codex_error");
  EXPECT_EQ(r.body["message"].as_string(), "context deadline exceeded");
  // The quota entry is untouched by a failed reset: no reading was asked.
  EXPECT_EQ(readings.load(), 0);
}

}  // namespace
}  // namespace qvl::accountroutes
