#include "runner/internal/capacity/accountroutes/accountroutes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/bought/bought.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

namespace qvl::accountroutes {
namespace {

using agentprobe::AgentCapability;
using agentprobe::ProbeMap;
using base::Json;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  Json body;
};

struct Routes : ::testing::Test {
  testutil::TempHome home;
  testutil::TempDir tmp{"acct-routes"};
  std::string codex = fakeagent::Install(tmp.sub("bin"), "codex");
  std::string claude = fakeagent::Install(tmp.sub("bin"), "claude");
  testutil::ScopedEnv log{"FAKE_AGENT_LOG", tmp.sub("calls")};
  ProbeMap machine{{"claude", AgentCapability{.Installed = true, .Authenticated = true, .Note = "Claude Max subscription"}},
                   {"codex", AgentCapability{.Installed = true, .Authenticated = true}},
                   {"gemini", AgentCapability{.Installed = true, .Authenticated = false}}};
  std::atomic<int> account_probes{0};
  std::vector<std::string> started;  // account ids whose sign-in started
  Result<> start_result{};
  Services svc;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;

  void SetUp() override {
    svc.bins = agentprobe::AgentBinaries{.Claude = claude, .Codex = codex};
    svc.agents = std::make_shared<agentprobe::Cache>(
        [this](const Context&, const agentprobe::AgentBinaries&) { return machine; });
    svc.agents->WarmAgents(svc.bins);
    svc.probes = std::make_shared<accounts::AccountProbes>(
        [this](const Context&, const agentprobe::AgentBinaries&, const accounts::ProviderAccount&) {
          ++account_probes;
          return AgentCapability{.Installed = true, .Authenticated = false, .Runtime = "codex-cli"};
        });
    svc.quotas = std::make_shared<accounts::QuotaCache>(
        [](const Context&, std::string_view, std::string_view, std::string_view) {
          accounts::QuotaReading r;
          for (int i = 0; i < 6; ++i) {
            broker::QuotaPool p;
            p.ID = "codex / w" + std::to_string(i);
            p.Limit = 100;
            p.Remaining = i == 0 ? 12.9 : 50;
            p.ObservedAt = base::Time::FromUnix(1766138400);
            r.Pools.push_back(p);
          }
          r.Pools[1].Label = "Weekly";
          r.Pools[1].ResetsAt = base::Time::FromUnix(1766200000);
          return r;
        });
    svc.signIn.start = [this](const Context&, const accounts::ProviderAccount& a) -> Result<> {
      started.push_back(a.ID);
      return start_result;
    };
    svc.signIn.state = [](std::string_view id) {
      AgentManagementStatus st;
      if (id == "codex-work") st = {.LoginInProgress = true, .LastError = "exit 1"};
      return st;
    };
    const auto bind = [this](const char* pattern, void (*h)(const Services&, net::ResponseWriter&, net::Request&)) {
      ASSERT_TRUE(mux.Handle(pattern, [this, h](net::ResponseWriter& w, net::Request& r) { h(svc, w, r); }));
    };
    bind("GET /companion/accounts", handleAccountsGet);
    bind("POST /companion/accounts", handleAccountsPost);
    bind("DELETE /companion/accounts/{id}", handleAccountDelete);
    bind("POST /companion/accounts/{id}/login", handleAccountLogin);
    bind("POST /companion/accounts/{id}/activate", handleAccountActivate);
    bind("PUT /companion/accounts/{id}/egress", handleAccountEgress);
    bind("POST /companion/accounts/bought", handleBoughtPut);
    bind("DELETE /companion/accounts/bought/active", handleBoughtRelease);
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
    // The machine map has settled once the first sweep landed.
    ASSERT_TRUE(svc.agents->agentsSettled(Context::Background(), svc.bins, 30s));
  }
  void TearDown() override { server.reset(); }

  Reply call(std::string method, std::string path, std::string body = "", bool relayed = false) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = server->URL(path);
    req.body = std::move(body);
    req.timeout = 60s;
    if (relayed) req.header.Set("X-Quorvel-Via", "relay");
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    return {resp->status, base::Unmarshal(resp->body).value_or(Json())};
  }
  std::string accountsFile() { return home.sub(".quorvel/provider-accounts.json"); }
};

TEST_F(Routes, AnEmptyListSuggestsTheSignedInProgramsInOrder) {
  Reply r = call("GET", "/companion/accounts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(base::Marshal(r.body),
            R"({"accounts":[],"suggestions":[{"provider":"claude","note":"Claude Max subscription"},)"
            R"({"provider":"codex"}],"bought":[]})");
}

TEST_F(Routes, TheViewShowsSignInStateWindowsLimitsAndEgress) {
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"Laptop","mode":"machine"})").status,
            201);
  Reply added = call("POST", "/companion/accounts", R"({"provider":"codex","label":"Work","mode":"new"})");
  ASSERT_EQ(added.status, 202) << base::Marshal(added.body);
  EXPECT_EQ(base::Marshal(added.body), R"({"id":"codex-work","status":"login_started"})");
  EXPECT_EQ(started, std::vector<std::string>{"codex-work"});
  ASSERT_EQ(call("POST", "/companion/accounts/codex-work/activate").status, 200);
  ASSERT_TRUE(accounts::limitAccount("codex-work", base::Time::Now().Add(1h), "usage limit"));
  ASSERT_TRUE(accounts::limitAccount("claude-laptop", base::Time::Now().Add(-1h), "gone"));
  ASSERT_EQ(call("PUT", "/companion/accounts/codex-work/egress", R"({"kind":"http","host":"proxy.lan","port":3128})")
                .status,
            200);
  // The windows come from the cache only: fill it for the account's login.
  const std::string work_home = accounts::loadAccountFile().Accounts[1].Home;
  (void)svc.quotas->providerPools("codex", codex, work_home);
  for (int i = 0; i < 3000 && svc.quotas->running() > 0; ++i) std::this_thread::sleep_for(10ms);

  Reply r = call("GET", "/companion/accounts");
  ASSERT_EQ(r.status, 200);
  const Json& laptop = r.body["accounts"][0];
  EXPECT_EQ(base::Marshal(laptop),
            R"({"id":"claude-laptop","provider":"claude","label":"Laptop","machine":true,"installed":true,)"
            R"("authenticated":true,"note":"Claude Max subscription","connectionId":"claude-cli"})");
  const Json& work = r.body["accounts"][1];
  EXPECT_EQ(work["machine"], false);
  EXPECT_EQ(work["installed"], true);
  EXPECT_EQ(work["authenticated"], false);
  EXPECT_EQ(work["loginInProgress"], true);
  EXPECT_EQ(work["lastError"], "exit 1");
  EXPECT_EQ(work["active"], true);
  EXPECT_EQ(work["limitReason"], "usage limit");
  EXPECT_TRUE(work.contains("limitedUntil"));
  EXPECT_EQ(work["connectionId"], "codex-cli:codex-work");
  EXPECT_EQ(base::Marshal(work["egress"]), R"({"kind":"http","host":"proxy.lan","port":3128,"ready":true})");
  ASSERT_EQ(work["windows"].size(), 4u);
  EXPECT_EQ(base::Marshal(work["windows"][0]), R"({"id":"codex / w0","leftPct":12,"observedAt":"2025-12-19T10:00:00Z"})");
  EXPECT_EQ(base::Marshal(work["windows"][1]),
            R"({"id":"codex / w1","label":"Weekly","leftPct":50,"resetsAt":"2025-12-20T03:06:40Z",)"
            R"("observedAt":"2025-12-19T10:00:00Z"})");
  // The saved Claude login is no longer suggested.
  EXPECT_EQ(base::Marshal(r.body["suggestions"]), R"([{"provider":"codex"}])");
  // The profile account was probed once for both views.
  (void)call("GET", "/companion/accounts");
  EXPECT_EQ(account_probes.load(), 1);
}

TEST_F(Routes, AddingRefusalsAndTheRollback) {
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {R"({"provider":"gemini","label":"Mine","mode":"machine"})", 409, "not_signed_in",
       "gemini has no login on this machine to save; use mode new to sign in"},
      {R"({"provider":"codex","label":"Mine","mode":"machine"})", 201, "", ""},
      {R"({"provider":"codex","label":"Again","mode":"machine"})", 409, "account_failed",
       "the codex login of this machine is already saved as \"Mine\""},
      {R"({"provider":"grok","label":"G","mode":"new"})", 409, "account_failed", ""},
      {R"({"provider":"codex","label":"X","mode":"later"})", 400, "bad_request", "mode must be \"machine\" or \"new\""},
      {R"({"provider":7})", 400, "bad_request", ""},
      {"{", 400, "bad_request", ""},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "/companion/accounts", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << base::Marshal(r.body);
    if (!c.code.empty()) {
      EXPECT_EQ(r.body["error"], c.code) << c.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["message"], c.message) << c.body;
    }
  }
  // A sign-in that cannot start takes the new account and its home away.
  start_result = Fail(Error("codex would not start"));
  Reply r = call("POST", "/companion/accounts", R"({"provider":"codex","label":"Work","mode":"new"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "account_login_failed");
  EXPECT_EQ(r.body["message"], "codex would not start");
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/accounts/codex/work")));
  auto file = accounts::loadAccountFile();
  ASSERT_EQ(file.Accounts.size(), 1u);
  EXPECT_EQ(file.Accounts[0].ID, "codex-mine");
  EXPECT_EQ(started, std::vector<std::string>{"codex-work"});
}

TEST_F(Routes, SigningInAgain) {
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"M","mode":"machine"})").status, 201);
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"P","mode":"new"})").status, 202);
  EXPECT_EQ(call("POST", "/companion/accounts/claude-p/login").status, 202);
  Reply machine = call("POST", "/companion/accounts/claude-m/login");
  EXPECT_EQ(machine.status, 409);
  EXPECT_EQ(machine.body["message"], "the login of this machine is managed by the CLI itself, not through a profile");
  Reply none = call("POST", "/companion/accounts/nobody/login");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["error"], "no_account");
  EXPECT_EQ(started, (std::vector<std::string>{"claude-p", "claude-p"}));
}

TEST_F(Routes, RemovalSignsOutWithTheAccountsHomeThenDeletesIt) {
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"codex","label":"Work","mode":"new"})").status, 202);
  const std::string work_home = accounts::loadAccountFile().Accounts[0].Home;
  ASSERT_TRUE(base::Exists(work_home));
  Reply r = call("DELETE", "/companion/accounts/codex-work");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "removed");
  EXPECT_FALSE(base::Exists(work_home));
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"logout"});
  EXPECT_EQ(calls[0].Env("CODEX_HOME"), work_home);
  EXPECT_EQ(call("DELETE", "/companion/accounts/codex-work").status, 404);
}

TEST_F(Routes, RemovalDeletesOnlyAHomeInsideTheAccountsRoot) {
  // A hand-edited file points an account's home at a folder of the person's own.
  const std::string outside = tmp.sub("precious");
  ASSERT_TRUE(base::MkdirAll(outside, 0700));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      accountsFile(),
      R"({"accounts":[{"id":"claude-x","provider":"claude","label":"X","home":")" + outside +
          R"(","addedAt":"2026-12-01T00:00:00Z"}],"active":{}})",
      0600));
  (void)call("DELETE", "/companion/accounts/claude-x");
  EXPECT_TRUE(base::Exists(outside));
}

TEST_F(Routes, AnUnreadableAccountsFileRefusesEveryChange) {
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"codex","label":"Work","mode":"new"})").status, 202);
  ASSERT_TRUE(base::WriteFileAtomic(accountsFile(), "{not json", 0600));
  EXPECT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"W","mode":"new"})").status, 409);
  EXPECT_EQ(call("POST", "/companion/accounts", R"({"provider":"codex","label":"M","mode":"machine"})").status, 409);
  // The account is there: a store that cannot read its file says so
  // rather than "no such account".
  Reply activate = call("POST", "/companion/accounts/codex-work/activate");
  EXPECT_EQ(activate.status, 500);
  EXPECT_EQ(activate.body["error"], "store_failed");
  Reply egress = call("PUT", "/companion/accounts/codex-work/egress", R"({"inherit":true})");
  EXPECT_EQ(egress.status, 400);
  EXPECT_EQ(egress.body["error"], "egress_refused");
  EXPECT_EQ(base::ReadFile(accountsFile()).value_or(""), "{not json");
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/accounts/codex/work")));
}

TEST_F(Routes, ActivationReleasesBoughtAccessForClaudeOnly) {
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  const std::string store = home.sub(".quorvel/bought-access.json");
  const auto choose = [&] {
    ASSERT_TRUE(base::WriteFileAtomic(
        store, R"({"items":[{"id":"b1","label":"B","baseUrl":"https://b.example","auth":"bearer"}],"active":"b1"})",
        0600));
  };
  choose();
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"codex","label":"C","mode":"new"})").status, 202);
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"K","mode":"new"})").status, 202);
  EXPECT_EQ(call("POST", "/companion/accounts/codex-c/activate").status, 200);
  EXPECT_TRUE(bought::Active());
  Reply listed = call("GET", "/companion/accounts");
  EXPECT_EQ(base::Marshal(listed.body["bought"]),
            R"([{"id":"b1","label":"B","host":"b.example","active":true}])");
  Reply r = call("POST", "/companion/accounts/claude-k/activate");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "active");
  EXPECT_FALSE(bought::Active());
  EXPECT_EQ(accounts::activeAccount("claude")->ID, "claude-k");
  Reply none = call("POST", "/companion/accounts/nobody/activate");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["message"], "no account \"nobody\"");
}

TEST_F(Routes, ChoosingBoughtAccessTakesClaudesAccountOutAndReleasing) {
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"K","mode":"new"})").status, 202);
  ASSERT_EQ(call("POST", "/companion/accounts/claude-k/activate").status, 200);
  const std::string body = R"({"id":"b1","baseUrl":"https://b.example:8443/v1","key":"sk-ant-abcdefgh","auth":"bearer"})";
  Reply bad = call("POST", "/companion/accounts/bought", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "body must be JSON with id, baseUrl and key");
  Reply openai = call("POST", "/companion/accounts/bought",
                      R"({"id":"b1","baseUrl":"https://b.example","key":"sk-ant-abcdefgh","format":"openai"})");
  EXPECT_EQ(openai.status, 400);
  EXPECT_EQ(openai.body["error"], "format_unsupported");
  Reply r = call("POST", "/companion/accounts/bought", body);
  ASSERT_EQ(r.status, 200) << base::Marshal(r.body);
  EXPECT_EQ(base::Marshal(r.body), R"({"status":"active","id":"b1","host":"b.example:8443"})");
  EXPECT_FALSE(accounts::activeAccount("claude"));
  EXPECT_EQ(bought::Active()->BaseURL, "https://b.example:8443");
  // Releasing keeps the record; a bad id to forget is a store failure.
  Reply released = call("DELETE", "/companion/accounts/bought/active");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body["status"], "released");
  EXPECT_FALSE(bought::Active());
  Reply bad_id = call("DELETE", "/companion/accounts/bought/active?forget=../x");
  EXPECT_EQ(bad_id.status, 500);
  EXPECT_EQ(bad_id.body["error"], "store_failed");
  EXPECT_EQ(bad_id.body["message"], "bad id");
  EXPECT_EQ(call("DELETE", "/companion/accounts/bought/active?forget=b1").status, 200);
  EXPECT_EQ(base::Marshal(bought::Views()), "[]");
  // A records file that cannot be written is a store failure, and the key
  // stored for it is gone again.
  ASSERT_TRUE(base::RemoveAll(home.sub(".quorvel/bought-access.json")));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/bought-access.json/x"), 0700));
  Reply failed = call("POST", "/companion/accounts/bought", body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "store_failed");
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/bought-keys/b1")));
}

TEST_F(Routes, EgressSetInheritedAndRefused) {
  ASSERT_EQ(call("POST", "/companion/accounts", R"({"provider":"claude","label":"K","mode":"new"})").status, 202);
  struct Case {
    std::string body;
    bool relayed;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {R"({"kind":"http","host":"proxy.lan","port":3128,"credentialRef":"PROXY_LOGIN"})", false, 200, ""},
      {R"({"kind":"http","host":"proxy.lan","port":3128,"password":"hunter2"})", false, 400, "secret_refused"},
      {R"({"kind":"http","host":"proxy.lan","port":3128,"secret":"s"})", false, 400, "secret_refused"},
      {R"({"kind":"socks5","host":"proxy.lan","port":1080})", false, 400, "egress_refused"},
      {R"({"kind":"http","host":"proxy.lan","port":3128,"credentialRef":"TERMINAL_TOKEN"})", false, 400,
       "egress_refused"},
      {R"({"kind":"http","host":"evil.example","port":3128})", true, 403, "egress_refused"},
      {R"({"inherit":"yes"})", false, 400, "bad_request"},
  };
  for (const Case& c : cases) {
    Reply r = call("PUT", "/companion/accounts/claude-k/egress", c.body, c.relayed);
    EXPECT_EQ(r.status, c.status) << c.body << " " << base::Marshal(r.body);
    if (!c.code.empty()) {
      EXPECT_EQ(r.body["error"], c.code) << c.body;
    }
  }
  // None of the refusals touched the stored setting.
  auto acct = accounts::loadAccountFile().Accounts[0];
  ASSERT_TRUE(acct.Egress);
  EXPECT_EQ(acct.Egress->Host, "proxy.lan");
  EXPECT_EQ(acct.Egress->CredentialRef, "PROXY_LOGIN");

  Reply inherit = call("PUT", "/companion/accounts/claude-k/egress", R"({"inherit":true})");
  EXPECT_EQ(inherit.status, 200);
  EXPECT_EQ(base::Marshal(inherit.body), R"({"id":"claude-k","egress":null})");
  EXPECT_FALSE(accounts::loadAccountFile().Accounts[0].Egress);
  Reply none = call("PUT", "/companion/accounts/nobody/egress", R"({"kind":"direct"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["error"], "egress_refused");
}

TEST(RoutesUnsettled, MachineAccountsWaitForTheFirstProbes) {
  testutil::TempHome home;
  ASSERT_TRUE(accounts::addMachineAccount("codex", "Laptop"));
  std::atomic<bool> release{false};
  Services svc;
  svc.agents = std::make_shared<agentprobe::Cache>([&](const Context& ctx, const agentprobe::AgentBinaries&) {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return ProbeMap{{"codex", AgentCapability{.Installed = true, .Authenticated = true}}};
  });
  svc.agents->WarmAgents(svc.bins);
  net::Mux mux;
  ASSERT_TRUE(mux.Handle("GET /companion/accounts",
                         [&](net::ResponseWriter& w, net::Request& r) { handleAccountsGet(svc, w, r); }));
  Reply got;
  {
    net::testing::TestServer server(mux.AsHandler());
    net::ClientRequest req;
    req.url = server.URL("/companion/accounts");
    req.timeout = 60s;
    auto resp = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(resp);
    got = {resp->status, base::Unmarshal(resp->body).value_or(Json())};
    release = true;
  }
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(base::Marshal(got.body),
            R"({"accounts":[{"id":"codex-laptop","provider":"codex","label":"Laptop","machine":true,)"
            R"("connectionId":"codex-cli"}],"suggestions":[],"bought":[]})");
}

}  // namespace
}  // namespace qvl::accountroutes
