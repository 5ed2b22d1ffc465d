// Provider accounts and their quota through the built runner: stand-in
// Claude Code and Codex programs are signed in, a Claude status-line
// reading waits in the home folder and the stand-in Codex answers its
// server's rate-limit request, so the capacity route shows both logins'
// pools and the accounts routes save, list and guard the accounts.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Each test fills a temporary home with files and fake agent programs, starts the built runner on
// it and drives the companion routes over HTTP with this bearer token. The files must be in place
// before the start, because the runner's environment points at them. A lambda turns each reply
// into a status and a JSON value. Effects beyond the replies are then checked in the home folder,
// in a file the runner keeps or in the fake program's log.
constexpr std::string_view kToken = "accounts-token";

// The steps build on each other: the saved account can show its window because the loop has
// already waited for the Codex pool, and the later PUT and DELETE paths use the id the POST made.
TEST(RunnerAccounts, CapacityCarriesQuotaAndTheAccountsRoutesServe) {
  testutil::TempDir home{"accounts-e2e"};
  const std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  const std::string codex = fakeagent::Install(home.sub("bin"), "codex");
  const std::string replay = home.sub("replay");
  ASSERT_TRUE(base::WriteFileAtomic(
      replay, R"({"type":"result","loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max"})"
              "\n"));
  const std::string limits = home.sub("limits");
  // 40 percent used comes back as leftPct 60 on the saved account, and 300 minutes become the 5h
  // in the pool id "codex / 5h".
  ASSERT_TRUE(base::WriteFileAtomic(
      limits, R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40,"windowDurationMins":300}}}})"
              "\n"));
  ASSERT_TRUE(base::MkdirAll(home.sub(".qvl/quota"), 0700));
  // resets_at counts Unix seconds: 4102444800 is 2100-01-01T00:00:00Z, far enough ahead that the
  // window is still open. The fixed observedAt comes back unchanged, so the whole pool can be
  // compared as text.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".qvl/quota/claude-default.json"),
                                    R"({"observedAt":"2026-12-19T08:00:00Z","rate_limits":)"
                                    R"({"seven_day":{"used_percentage":30,"resets_at":4102444800}}})"));
  // Declared after home, so it is destroyed first and the folder outlives the runner that uses it.
  e2e::RunnerProcess runner(e2e::WithoutMachineAgents(
      home, kToken,
      {"CLAUDE_BIN=" + claude, "CODEX_BIN=" + codex, "FAKE_AGENT_REPLAY=" + replay, "FAKE_CODEX_LIMITS=" + limits}));
  ASSERT_TRUE(runner.WaitHealthy());
  const auto json = [&](std::string method, std::string path, std::string body = "") {
    auto resp = e2e::Call(runner, kToken, std::move(method), std::move(path), std::move(body));
    return std::pair{resp.status, base::Unmarshal(resp.body).value_or(base::Json())};
  };

  // The first asks start the readings; later ones show their pools.
  std::string claude_pool, codex_pool;
  // 600 rounds with a 50 ms pause give the readings about 30 seconds to arrive; the loop stops as
  // soon as both pools are filled.
  for (int i = 0; i < 600 && (claude_pool.empty() || codex_pool.empty()); ++i) {
    auto [status, snaps] = json("GET", "/companion/capacity");
    ASSERT_EQ(status, 200);
    for (const auto& s : snaps.as_array()) {
      // A login can be listed before its reading is in, and pools[0] below needs an entry.
      if (s["pools"].empty()) continue;
      if (s["connectionId"] == "claude-cli") claude_pool = base::Marshal(s["pools"][0]);
      if (s["connectionId"] == "codex-cli") codex_pool = base::Marshal(s["pools"][0]);
    }
    if (claude_pool.empty() || codex_pool.empty()) std::this_thread::sleep_for(50ms);
  }
  // 30 percent used of 100 leaves remaining 70, and seven days are 7 * 24 * 60 = 10080 minutes.
  // Comparing the marshalled text also catches an added or missing field.
  EXPECT_EQ(claude_pool,
            R"({"id":"seven_day","bucketId":"seven_day","windowDurationMins":10080,"kind":"weekly","unit":"percent",)"
            R"("limit":100,"remaining":70,"resetsAt":"2100-01-01T00:00:00Z","state":"ready","source":"provider_exact",)"
            R"("confidence":1,"observedAt":"2026-12-19T08:00:00Z"})");
  EXPECT_NE(codex_pool.find(R"("id":"codex / 5h")"), std::string::npos) << codex_pool;

  // Both programs are signed in here, so both are suggested.
  auto [listed_status, listed] = json("GET", "/companion/accounts");
  ASSERT_EQ(listed_status, 200);
  EXPECT_EQ(base::Marshal(listed["accounts"]), "[]");
  ASSERT_EQ(listed["suggestions"].size(), 2u) << base::Marshal(listed);
  EXPECT_EQ(listed["suggestions"][0]["provider"], "claude");
  EXPECT_EQ(listed["suggestions"][0]["note"], "Claude Max subscription");

  // The id joins the provider and the lower-case label: codex and Mine give codex-mine.
  auto [saved_status, saved] = json("POST", "/companion/accounts", R"({"provider":"codex","label":"Mine","mode":"machine"})");
  EXPECT_EQ(saved_status, 201) << base::Marshal(saved);
  auto [view_status, view] = json("GET", "/companion/accounts");
  ASSERT_EQ(view["accounts"].size(), 1u);
  EXPECT_EQ(view["accounts"][0]["id"], "codex-mine");
  EXPECT_EQ(view["accounts"][0]["windows"][0]["id"], "codex / 5h") << base::Marshal(view);
  EXPECT_EQ(view["accounts"][0]["windows"][0]["leftPct"], 60);

  // An egress change that came through the relay is refused; so is a secret.
  net::ClientRequest req;
  // Built by hand because the json lambda cannot add a header. The token is the right one, so the
  // 403 is not a failed login.
  req.method = "PUT";
  req.url = runner.Base() + "/companion/accounts/codex-mine/egress";
  req.body = R"({"kind":"http","host":"proxy.lan","port":3128})";
  req.timeout = 30s;
  req.header.Set("Authorization", "Bearer " + std::string(kToken));
  req.header.Set("X-Quorvel-Via", "relay");
  auto relayed = net::Client().Do(Context::Background(), req);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 403) << relayed->body;
  EXPECT_NE(relayed->body.find("egress_refused"), std::string::npos) << relayed->body;
  auto [secret_status, secret] =
      json("PUT", "/companion/accounts/codex-mine/egress", R"({"kind":"http","host":"p","port":1,"password":"pw"})");
  EXPECT_EQ(secret_status, 400);
  EXPECT_EQ(secret["error"], "secret_refused");
  // credentialRef names a variable instead of carrying a value, yet the runner's own token
  // variable is refused there.
  auto [cred_status, cred] = json("PUT", "/companion/accounts/codex-mine/egress",
                                  R"({"kind":"http","host":"p","port":1,"credentialRef":"TERMINAL_TOKEN"})");
  EXPECT_EQ(cred_status, 400);
  EXPECT_EQ(cred["error"], "egress_refused");
  // Of the bodies sent, only the relayed one contains "proxy", so finding it would mean the
  // refused change was saved. A file that does not exist counts as empty.
  EXPECT_FALSE(base::ReadFile(home.sub(".quorvel/provider-accounts.json")).value_or("").contains("proxy"));

  auto [gone_status, gone] = json("DELETE", "/companion/accounts/codex-mine");
  EXPECT_EQ(gone_status, 200) << base::Marshal(gone);
  auto [missing_status, missing] = json("DELETE", "/companion/accounts/codex-mine");
  EXPECT_EQ(missing_status, 404);
}

TEST(RunnerAccounts, TheCodexLimitResetSpendsACreditThroughTheProgram) {
  testutil::TempDir home{"codex-reset-e2e"};
  const std::string codex = fakeagent::Install(home.sub("bin"), "codex");
  const std::string reply = home.sub("reply");
  ASSERT_TRUE(base::WriteFileAtomic(reply, "{\"id\":2,\"result\":{\"outcome\":\"reset\"}}\n"));
  e2e::RunnerProcess runner(e2e::WithoutMachineAgents(
      home, kToken, {"CODEX_BIN=" + codex, "FAKE_CODEX_LIMITS=" + reply, "FAKE_AGENT_LOG=" + home.sub("calls")}));
  ASSERT_TRUE(runner.WaitHealthy());
  const auto post = [&](std::string body) {
    auto resp = e2e::Call(runner, kToken, "POST", "/companion/quota/codex/reset", std::move(body));
    return std::pair{resp.status, base::Unmarshal(resp.body).value_or(base::Json())};
  };
  // Both posts carry the same idempotency key: a request refused for lack of confirmation does not
  // use it up.
  auto [refused_status, refused] = post(R"({"connectionId":"codex-cli","idempotencyKey":"press-0001"})");
  EXPECT_EQ(refused_status, 400);
  EXPECT_EQ(refused["error"], "needs_confirmation");

  auto [status, body] = post(R"({"connectionId":"codex-cli","idempotencyKey":"press-0001","confirmed":true})");
  EXPECT_EQ(status, 200) << base::Marshal(body);
  EXPECT_EQ(base::Marshal(body), R"({"outcome":"reset"})");
  // The checks in the loop run only for a matching call; without this flag a log with no such call
  // would pass unnoticed.
  bool spent = false;
  for (const auto& call : fakeagent::Calls(home.sub("calls"))) {
    // A plain text match, so the caller's key must reach codex unchanged, with the fields in
    // exactly this order.
    if (call.stdin_data.contains(R"("method":"account/rateLimitResetCredit/consume","params":{"idempotencyKey":"press-0001"})")) {
      spent = true;
      // Starts true, so the check below passes only if Env clears it.
      bool has = true;
      (void)call.Env("TERMINAL_TOKEN", &has);
      EXPECT_FALSE(has) << "the runner's token reached codex";
    }
  }
  EXPECT_TRUE(spent);
}

// One key is exported in .bash_profile, the other sits in the runner's own environment. Nothing is
// found before consent; once the scopes keys and shell are both answered with "look", both keys
// show up.
TEST(RunnerAccounts, KeyDiscoveryShowsKeysMaskedAndKeepsNoValue) {
  testutil::TempDir home{"discover-e2e"};
  constexpr std::string_view kShellKey = "sk-or-shell-e2e-0123WXYZ";
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".bash_profile"),
                                    "export OPENROUTER_API_KEY=" + std::string(kShellKey) + "\n"));
  e2e::RunnerProcess runner(
      e2e::WithoutMachineAgents(home, kToken, {"XAI_API_KEY=xai-from-the-runner-5678", "SHELL=/bin/bash"}));
  ASSERT_TRUE(runner.WaitHealthy());
  // Sending requests through this lambda checks each reply for both full values, whatever its
  // status.
  const auto call = [&](std::string method, std::string path, std::string body = "") {
    auto resp = e2e::Call(runner, kToken, std::move(method), std::move(path), std::move(body));
    EXPECT_EQ(resp.body.find(kShellKey), std::string::npos);
    EXPECT_EQ(resp.body.find("xai-from-the-runner-5678"), std::string::npos);
    return std::pair{resp.status, base::Unmarshal(resp.body).value_or(base::Json())};
  };
  auto [s0, unasked] = call("GET", "/companion/discover");
  ASSERT_EQ(s0, 200) << base::Marshal(unasked);
  EXPECT_EQ(base::Marshal(unasked["found"]), "[]");
  ASSERT_EQ(call("POST", "/companion/discover/consent", R"({"scope":"keys","answer":"look"})").first, 200);
  auto [s1, v] = call("POST", "/companion/discover/consent", R"({"scope":"shell","answer":"look"})");
  ASSERT_EQ(s1, 200);
  ASSERT_EQ(v["found"].size(), 2u) << base::Marshal(v);
  EXPECT_EQ(v["found"][0]["origin"], "your shell setup");
  EXPECT_EQ(v["found"][0]["maskedTail"], "WXYZ");
  EXPECT_EQ(v["found"][1]["origin"], "XAI_API_KEY");
  auto [s2, u] = call("POST", "/companion/discover/use", R"({"provider":"openrouter","origin":"your shell setup"})");
  ASSERT_EQ(s2, 200);
  EXPECT_TRUE(u["found"][0]["used"].as_bool());
  // The file keeps the variable's name but not its value. A missing file reads as empty and fails
  // the first check, so the second cannot hide it.
  const std::string file = base::ReadFile(home.sub(".quorvel/discover.json")).value_or("");
  EXPECT_NE(file.find("OPENROUTER_API_KEY"), std::string::npos) << file;
  EXPECT_EQ(file.find(kShellKey), std::string::npos);
}

}  // namespace
}  // namespace qvl
