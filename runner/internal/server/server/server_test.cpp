/*
 * Drives the HTTP server in-process: each request goes straight into a mux and the answer is read
 * from a recorder, so no socket is opened. Most tests start from a fixture that builds a server,
 * registers its routes and adds one probe route behind the same guard. The checks fix the order in
 * which a request meets the guard: origin, preflight, token, then the tally and the stop switch.
 * Later tests cover route registration, the health reply in its fresh and cached forms, voice,
 * path resolving and worlds. Options and served routes have to be given before Register, and
 * Register has to run before the first request.
 */
#include "runner/internal/server/server/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <set>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/health/snapshot.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/worlds/worlds.hpp"

namespace qvl::server {
namespace {

// Near misses are cut from this value, such as the same token with its last byte gone, so a
// comparison by prefix would show up as a 200.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Keeps the route pattern the guard reports, not the path asked for: a GET of /probe/a is stored
// as "/probe/{id}". The view is copied into a string, so the record does not depend on the
// caller's buffer.
struct CountingTally : UseTally {
  std::vector<std::string> hits;
  void Hit(std::string_view pattern) override { hits.emplace_back(pattern); }
};

// Gives the same verdict to whatever request it is asked about. The counter lets a test prove that
// a request ended before the stop switch was reached, which the status code alone would not show.
struct FixedStop : StopSwitch {
  StopVerdict verdict;
  int asked = 0;
  StopVerdict stopVerdict(const net::Request&) override {
    ++asked;
    return verdict;
  }
};

// The tally and the stop switch are shared with the server, so a test can change the verdict or
// read the hits after the server is built. The probe handler captures this, so a fixture has to
// stay at the address where it was constructed.
struct Fixture {
  std::shared_ptr<CountingTally> tally = std::make_shared<CountingTally>();
  std::shared_ptr<FixedStop> stop = std::make_shared<FixedStop>();
  std::unique_ptr<Server> srv;
  net::Mux mux;
  bool saw_hand_shell = false;

  // The caller's options follow the tally and the stop switch in the list. The root directory does
  // not exist, so workspace lookups find nothing, and the null dispatcher keeps the run accounts
  // out of the health reply.
  explicit Fixture(std::vector<ServerOption> extra = {}, std::string token = std::string(kToken)) {
    std::vector<ServerOption> opts = {WithUsage(tally), WithStopSwitch(stop)};
    for (auto& o : extra) opts.push_back(std::move(o));
    srv = NewServer(Manager{.Root = "/nonexistent-root"}, std::move(token), {}, nullptr, std::move(opts));
    auto r = srv->Register(mux);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // The probe is added after the server's own routes and wrapped by the same guard. It echoes
    // the path value, so a body of "probe a" proves that the handler ran and that {id} was filled
    // in.
    auto h = mux.Handle("/probe/{id}", srv->guard({{"GET", [this](net::ResponseWriter& w, net::Request& req) {
                                                      saw_hand_shell = isHandShellRequest(req);
                                                      (void)w.Write("probe " + req.PathValue("id"));
                                                    }}}));
    EXPECT_TRUE(h);
  }

  // Runs one request to its end and returns the recorder by value. Each call has its own request
  // and recorder, while the tally, the stop switch and the mux carry over between calls on one
  // fixture.
  net::ResponseRecorder Do(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request r(method, target);
    for (auto& [k, v] : headers) r.Header().Add(k, v);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
};

std::string Bearer() { return "Bearer " + std::string(kToken); }

TEST(Guard, TokenCases) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::string t(kToken);
  // The scheme must be exactly "Bearer" with one space, case included. A non-empty query token
  // decides alone: "?token=nope" fails even beside a correct header, while "?token=" counts as not
  // given and the header is used.
  const std::vector<Case> cases = {
      {"no token", "/probe/a", {}, 401},
      {"bearer header", "/probe/a", {{"Authorization", Bearer()}}, 200},
      {"lower-case scheme", "/probe/a", {{"Authorization", "bearer " + t}}, 401},
      {"two spaces", "/probe/a", {{"Authorization", "Bearer  " + t}}, 401},
      {"other scheme", "/probe/a", {{"Authorization", "Token " + t}}, 401},
      {"short header", "/probe/a", {{"Authorization", "Bearer"}}, 401},
      {"token one byte short", "/probe/a", {{"Authorization", Bearer().substr(0, Bearer().size() - 1)}}, 401},
      {"query token", "/probe/a?token=" + t, {}, 200},
      {"wrong query beats right header", "/probe/a?token=nope", {{"Authorization", Bearer()}}, 401},
      {"empty query falls back to header", "/probe/a?token=", {{"Authorization", Bearer()}}, 200},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the tally empty at the start, so the checks on hits
    // concern this one request.
    Fixture f;
    auto w = f.Do("GET", c.target, c.headers);
    EXPECT_EQ(w.Code(), c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(w.Body(), "{\"error\":\"unauthorized\",\"message\":\"missing or invalid token\"}\n") << c.name;
      EXPECT_TRUE(f.tally->hits.empty()) << c.name;  // refused before the tally
    } else {
      EXPECT_EQ(w.Body(), "probe a") << c.name;
      EXPECT_EQ(f.tally->hits, std::vector<std::string>{"/probe/{id}"}) << c.name;
    }
  }
}

// The room wake-up reads a body of at most 64 KiB: one at the limit is
// read, one byte more, a non-object or a member of the wrong type is a 400.
TEST(Rooms, WakeBodyIsOneObjectWithinItsLimit) {
  Fixture f;
  auto wake = [&](std::string body) {
    return runnerkit::testing::ServeJSON(f.mux, "POST", "/rooms/general/wake", std::move(body),
                                         {{"Authorization", Bearer()}});
  };
  // 64 shifted left by 10 is 65536 bytes.
  constexpr size_t kLimit = size_t{64} << 10;
  // The head is 18 bytes and the tail 2, so 65516 padding characters bring the body to exactly
  // 65536. The member the test reads back stands before the padding.
  const std::string head = R"({"since":7,"pad":")";
  const std::string tail = R"("})";
  const std::string at_limit = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kLimit);
  auto [ok, answer] = wake(at_limit);
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(answer["since"].as_int(), 7);
  // With 65517 padding characters the body is 65537 bytes and still well-formed JSON, so its size
  // is the only ground for refusing it.
  const std::string over = head + std::string(kLimit - head.size() - tail.size() + 1, 'x') + tail;
  // The four bodies have different sizes (65537, 3, 0 and 13 bytes), so the size printed on a
  // failure tells which one it was.
  for (const std::string& body : {over, std::string("[1]"), std::string(""), std::string(R"({"since":"7"})")}) {
    auto [code, why] = wake(body);
    EXPECT_EQ(code, 400) << body.size();
    EXPECT_EQ(why["message"].as_string(), "body must be JSON") << body.size();
  }
}

TEST(Guard, EmptyConfiguredTokenAuthorisesNothing) {
  // With nothing configured, an empty token in the request would equal the configured one. Both
  // ways of sending an empty token must still end in 401.
  Fixture f({}, "");
  EXPECT_EQ(f.Do("GET", "/probe/a", {{"Authorization", "Bearer "}}).Code(), 401);
  EXPECT_EQ(f.Do("GET", "/probe/a?token=").Code(), 401);
  EXPECT_EQ(f.Do("GET", "/healthz").Code(), 200);  // open routes still answer
}

TEST(Guard, OriginComesFirstAndEchoesAllowedOrigins) {
  Fixture f({WithAllowedOrigins({" http://localhost:5199/ ", "https://app.example", "  ", "/"})});
  // A foreign origin is refused before the token is looked at, without CORS headers.
  auto bad = f.Do("GET", "/probe/a", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(bad.Code(), 403);
  EXPECT_EQ(bad.Body(), "{\"error\":\"origin_forbidden\",\"message\":\"browser origin is not allowed\"}\n");
  EXPECT_FALSE(bad.SentHeader().Has("Access-Control-Allow-Origin"));

  // Trimmed, then one "/" removed; the request's origin loses one "/" too.
  auto ok = f.Do("GET", "/probe/a", {{"Origin", "http://localhost:5199/"}, {"Authorization", Bearer()}});
  EXPECT_EQ(ok.Code(), 200);
  // The header carries the reduced form, not the text the request sent, which ended in a slash.
  EXPECT_EQ(ok.SentHeader().Get("Access-Control-Allow-Origin"), "http://localhost:5199");
  // Browsers reject credentials combined with a "*" origin, so this header goes with a named
  // origin.
  EXPECT_EQ(ok.SentHeader().Get("Access-Control-Allow-Credentials"), "true");
  // The answer depends on the request's origin. Without Vary, a cache could hand one origin's
  // reply to another.
  EXPECT_EQ(ok.SentHeader().Get("Vary"), "Origin");

  // Two trailing slashes keep one and are refused.
  EXPECT_EQ(f.Do("GET", "/probe/a", {{"Origin", "https://app.example//"}, {"Authorization", Bearer()}}).Code(), 403);

  // No Origin at all (command-line clients) passes with "*".
  auto cli = f.Do("GET", "/probe/a", {{"Authorization", Bearer()}});
  EXPECT_EQ(cli.Code(), 200);
  // Only browsers enforce CORS, so a client that sends no Origin gets the general answer even
  // though an allow list is set. The token is still required.
  EXPECT_EQ(cli.SentHeader().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(cli.SentHeader().Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(cli.SentHeader().Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, If-None-Match, Last-Event-ID");
}

TEST(Guard, WithoutAnOriginSetEveryOriginPasses) {
  Fixture f;
  auto w = f.Do("GET", "/probe/a", {{"Origin", "https://anything.example"}, {"Authorization", Bearer()}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), "*");
  // The answer is "*" whatever the origin, so there is nothing for a cache to tell apart.
  EXPECT_FALSE(w.SentHeader().Has("Vary"));
}

TEST(Guard, EmptyOriginSetRefusesEveryBrowserOrigin) {
  // An empty list is not the same as leaving the option out: it is a set that no origin belongs
  // to. The check covers open routes such as /healthz as well, and requests without an Origin
  // still pass.
  Fixture f({WithAllowedOrigins({})});
  EXPECT_EQ(f.Do("GET", "/healthz", {{"Origin", "http://localhost:5199"}}).Code(), 403);
  EXPECT_EQ(f.Do("GET", "/healthz").Code(), 200);
}

TEST(Guard, PreflightBeforeTokenNotCountedNotStopped) {
  Fixture f;
  // The switch is set to refuse, so a preflight that reached it would answer 423 instead of 204.
  f.stop->verdict.refuse = true;
  // Sent without a token because browsers attach no credentials to a preflight; asking for one
  // here would block the real request that follows.
  auto w = f.Do("OPTIONS", "/probe/a");
  EXPECT_EQ(w.Code(), 204);
  EXPECT_EQ(w.Body(), "");
  // Browsers that apply private network access rules look for this header before a public page may
  // call a local address.
  EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_TRUE(f.tally->hits.empty());
  EXPECT_EQ(f.stop->asked, 0);
}

TEST(Guard, StopRefusalIsCountedAndCarriesReason) {
  Fixture f;
  f.stop->verdict = {.refuse = true, .message = "agents are stopped", .reason = "stop_on"};
  auto w = f.Do("GET", "/probe/a", {{"Authorization", Bearer()}});
  EXPECT_EQ(w.Code(), 423);
  EXPECT_EQ(w.Body(), "{\"error\":\"stopped\",\"message\":\"agents are stopped\",\"reason\":\"stop_on\"}\n");
  // The request is tallied although the switch refused it.
  EXPECT_EQ(f.tally->hits, std::vector<std::string>{"/probe/{id}"});
  // An unauthorised request is neither counted nor put to the stop switch.
  EXPECT_EQ(f.Do("GET", "/probe/a").Code(), 401);
  // Still 1: the first request asked the switch, and the 401 ended before it.
  EXPECT_EQ(f.stop->asked, 1);
  // The stop verdict applies to open routes too.
  EXPECT_EQ(f.Do("GET", "/healthz").Code(), 423);
}

TEST(Guard, HandShellMarkOnlyWhenTheVerdictSaysSo) {
  Fixture f;
  EXPECT_EQ(f.Do("GET", "/probe/a", {{"Authorization", Bearer()}}).Code(), 200);
  EXPECT_FALSE(f.saw_hand_shell);
  // The verdict is changed through the shared pointer on the running server. The probe overwrites
  // its flag on each call, so the value read next belongs to the second request.
  f.stop->verdict.hand_shell = true;
  EXPECT_EQ(f.Do("GET", "/probe/a", {{"Authorization", Bearer()}}).Code(), 200);
  EXPECT_TRUE(f.saw_hand_shell);
}

TEST(Guard, MethodTableIsExact) {
  Fixture f;
  // HEAD is not answered by the GET handler: a method has to be listed in the route's own table.
  auto head = f.Do("HEAD", "/probe/a", {{"Authorization", Bearer()}});
  EXPECT_EQ(head.Code(), 405);
  EXPECT_EQ(head.Body(), "{\"error\":\"method_not_allowed\",\"message\":\"HEAD is not supported on this route\"}\n");
  auto post = f.Do("POST", "/healthz");
  EXPECT_EQ(post.Code(), 405);
  EXPECT_EQ(post.Body(), "{\"error\":\"method_not_allowed\",\"message\":\"POST is not supported on this route\"}\n");
  EXPECT_EQ(f.tally->hits.size(), 2u);  // 405s are counted
}

TEST(Register, WholeTableAndDuplicatesFail) {
  Fixture f;
  // Every pattern of the groups is registered once, the probe this fixture
  // adds among them.
  const std::vector<std::string> patterns = f.mux.Patterns();
  const std::set<std::string> unique(patterns.begin(), patterns.end());
  // The set drops repeats, so equal sizes mean that no pattern occurs twice.
  EXPECT_EQ(unique.size(), patterns.size());
  EXPECT_TRUE(unique.contains("/probe/{id}"));
  // A later registration of a taken pattern (a feature, say) is refused.
  EXPECT_FALSE(f.mux.Handle("/workspaces/{id}/map", f.srv->guard({})));
  // The name inside the braces does not make a new pattern: {name} collides with the {id} already
  // registered.
  EXPECT_FALSE(f.mux.Handle("/workspaces/{name}/map", f.srv->guard({})));
  // Registering the groups twice fails at the first route.
  net::Mux again;
  // Taken patterns belong to the mux, not to the server, so the same server registers once more on
  // an empty mux.
  ASSERT_TRUE(f.srv->Register(again));
  EXPECT_FALSE(f.srv->Register(again));
}

TEST(Register, MachineHealthAnswersThisMachinesSnapshot) {
  Fixture f;
  // Unlike /healthz, this route asks for the token.
  EXPECT_EQ(f.Do("GET", "/machine/health").Code(), 401);
  auto w = f.Do("GET", "/machine/health", {{"Authorization", Bearer()}});
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto snap = health::ParseSnapshot(w.Body());
  ASSERT_TRUE(snap) << snap.error().Message();
  // The values differ from machine to machine, so only their presence is checked, after the body
  // has been read back through the snapshot parser.
  EXPECT_FALSE(snap->Host.empty());
  EXPECT_GT(snap->Load.Cores, 0);
  EXPECT_GT(snap->Memory.TotalBytes, 0u);
  EXPECT_FALSE(snap->Mounts.empty());
  EXPECT_EQ(f.Do("POST", "/machine/health", {{"Authorization", Bearer()}}).Code(), 405);
}

TEST(Register, TheBlockDraftAndRunRoutesStandBehindTheGuard) {
  Fixture f;
  EXPECT_EQ(f.Do("GET", "/workspaces/x/blocks/drafts").Code(), 401);
  auto w = f.Do("GET", "/workspaces/x/blocks/drafts", {{"Authorization", Bearer()}});
  EXPECT_EQ(w.Code(), 404) << w.Body();  // the workspace is resolved first
  // The method is checked before the workspace is looked up: GET on this path gives 404 for the
  // unknown workspace, PATCH gives 405. The 405 also shows that the path is registered.
  EXPECT_EQ(f.Do("PATCH", "/workspaces/x/blocks/drafts", {{"Authorization", Bearer()}}).Code(), 405);
  EXPECT_EQ(f.Do("POST", "/workspaces/x/blocks/run", {{"Authorization", Bearer()}}).Code(), 404);
  // The program serves the local LLM door itself; the server alone has none.
  EXPECT_EQ(f.Do("GET", "/local-llm/api/tags", {{"Authorization", Bearer()}}).Code(), 404);
}

TEST(Register, ARouteTheProgramServesTakesItsHandlersBehindTheGuard) {
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, std::string(kToken), {}, nullptr,
                       {WithStopSwitch(std::make_shared<FixedStop>())});
  // The handlers are handed over under a group name and a path, and Register puts them on the mux,
  // so this call has to come first.
  srv->ServeRoute("registerTerms", "/stats",
                  {{"GET", [](net::ResponseWriter& w, net::Request&) { (void)w.Write("served"); }}});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  auto call = [&](const std::string& method, const std::string& target, bool auth) {
    net::Request r(method, target);
    if (auth) r.Header().Add("Authorization", Bearer());
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return std::make_pair(w.Code(), w.Body());
  };
  EXPECT_EQ(call("GET", "/stats", false).first, 401);
  EXPECT_EQ(call("GET", "/stats", true), std::make_pair(200, std::string("served")));
  EXPECT_EQ(call("POST", "/stats", true).first, 405);
  EXPECT_EQ(call("GET", "/stats/history", true).first, 404);  // not served: not registered at all
  // A route served twice, or in a group that does not exist, stops the
  // registration.
  srv->ServeRoute("registerFlows", "/stats", {});
  // A fresh mux rules out a clash with the patterns registered above; the failure comes from the
  // second handler set for /stats.
  net::Mux twice;
  EXPECT_FALSE(srv->Register(twice));
  // An unknown group name shows only when Register runs. Its error names both the path and the
  // group.
  auto lost = NewServer(Manager{.Root = "/nonexistent-root"}, std::string(kToken), {}, nullptr, {});
  lost->ServeRoute("registerNothing", "/shells", {});
  net::Mux none;
  auto refused = lost->Register(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "serve /shells: no route group registerNothing");
}

TEST(Register, UpgradeDoorsWithoutTheirServices) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", Bearer()}};
  auto upgrade = f.Do("POST", "/runner/upgrade", auth);
  EXPECT_EQ(upgrade.Code(), 501);
  EXPECT_EQ(upgrade.Body(),
            "{\"error\":\"no_upgrade\",\"message\":\"this build cannot replace itself in place \u2014 stop and "
            "start the runner instead\"}\n");
  auto update = f.Do("POST", "/runner/self-update", auth);
  EXPECT_EQ(update.Code(), 409);
  // Only the error code is compared, which leaves the wording of the message free to change.
  EXPECT_NE(update.Body().find("\"not_a_node\""), std::string::npos);
  EXPECT_EQ(f.Do("GET", "/runner/self-update", auth).Code(), 405);
}

TEST(Healthz, MembersSortedAndOpen) {
  Fixture f;
  auto w = f.Do("GET", "/healthz?fresh=1");
  ASSERT_EQ(w.Code(), 200);
  ASSERT_FALSE(w.Body().empty());
  EXPECT_EQ(w.Body().back(), '\n');
  auto j = base::Unmarshal(w.Body());
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // The list is exact, so a new member of the reply has to be added here in its sorted place. The
  // node and run account members are missing because this fixture supplies neither source.
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "agentsAgeMs", "build", "busy", "checkpoint", "companion",
                                            "heldShells", "liveShells", "ok", "pid", "workspaces"}));
  EXPECT_EQ(base::Marshal((*j)["checkpoint"]), "{\"stoppedOnly\":true,\"version\":1}");
  // A fresh read waits for the sweep: no program is configured, so each of
  // the five is known and not installed.
  EXPECT_EQ((*j)["agentsAgeMs"], 0);
  EXPECT_EQ(base::Marshal((*j)["agents"]),
            R"({"claude":{"installed":false},"codex":{"installed":false},"cursor":{"installed":false},)"
            R"("gemini":{"installed":false},"grok":{"installed":false}})");
  // The server runs inside the test process, so it reports the test's own process id.
  EXPECT_EQ((*j)["pid"], static_cast<int64_t>(::getpid()));
}

TEST(Healthz, AgentsViewNodeAndRunAccounts) {
  // Keeps the probe looping so that the first reply is built before a sweep can finish. It is
  // declared ahead of the cache because the probe holds a reference to it.
  std::atomic<bool> hold{true};
  auto cache = std::make_shared<agentprobe::Cache>([&](const Context&, const agentprobe::AgentBinaries&) {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return agentprobe::ProbeMap{{"claude", agentprobe::AgentCapability{.Installed = true, .Version = "9"}}};
  });
  // The server gets a raw pointer, so the dispatcher is declared first and is destroyed after the
  // server.
  auto disp = workspace::NewDispatcher(Manager{.Root = "/nonexistent-root"}, nullptr, "", "", 1, {});
  std::vector<ServerOption> opts = {WithUsage(std::make_shared<CountingTally>()), WithAgentCache(cache),
                                    WithNodeID([] { return std::string("dev-7"); })};
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, std::string(kToken), {}, disp.get(), std::move(opts));
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  auto get = [&](const std::string& target) {
    const net::ResponseRecorder w = runnerkit::testing::Serve(mux, "GET", target);
    auto j = base::Unmarshal(w.Body());
    EXPECT_TRUE(j) << w.Body();
    return j ? *j : base::Json();
  };
  // Before the first sweep lands, and for any "fresh" but exactly "1".
  base::Json first = get("/healthz?fresh=true");
  EXPECT_EQ(base::Marshal(first["agents"]), "{}");
  // An age of -1 together with an empty agents object means that no sweep has finished yet; 0
  // would mean a result from just now.
  EXPECT_EQ(first["agentsAgeMs"], -1);
  EXPECT_EQ(base::Marshal(first["node"]), R"({"id":"dev-7"})");
  EXPECT_EQ(base::Marshal(first["runAccounts"]),
            R"({"version":1,"machineId":")" + disp->accountMachineID() + R"(","providers":["claude","codex"]})");
  EXPECT_TRUE(disp->accountMachineID().starts_with("runner:"));
  // Must come before the fresh read: that read waits for the sweep, and the sweep cannot end while
  // the flag is set.
  hold = false;
  base::Json fresh = get("/healthz?fresh=1");
  EXPECT_EQ(fresh["agentsAgeMs"], 0);
  EXPECT_EQ(base::Marshal(fresh["agents"]), R"({"claude":{"installed":true,"version":"9"}})");
  base::Json cached = get("/healthz");
  // The age grows with time since the sweep, so a range is checked instead of one value.
  EXPECT_GE(cached["agentsAgeMs"].as_int(), 0);
  EXPECT_LT(cached["agentsAgeMs"].as_int(), 45'000);
  EXPECT_EQ(base::Marshal(cached["agents"]), R"({"claude":{"installed":true,"version":"9"}})");
  // The cached reply is the encoder's own text of the whole object, with
  // the agents first, and the same again from the kept encoding.
  for (int i = 0; i < 2; ++i) {
    net::Request r("GET", "/healthz");
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    auto j = base::Unmarshal(w.Body());
    ASSERT_TRUE(j) << w.Body();
    // Parsing the body and encoding it again must give the same bytes, which ties the cached text
    // to the encoder's member order and escaping.
    EXPECT_EQ(w.Body(), base::Marshal(*j) + "\n");
    EXPECT_TRUE(w.Body().starts_with(R"({"agents":{"claude":{"installed":true,"version":"9"}},"agentsAgeMs":)"))
        << w.Body();
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  }
  // Without a dispatcher or a node id, their members are left out.
  Fixture bare({WithNodeID([] { return std::string(); })});
  auto j = base::Unmarshal(bare.Do("GET", "/healthz").Body());
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->contains("node"));
  EXPECT_FALSE(j->contains("runAccounts"));
}

TEST(Healthz, CachedReplyMatchesTheMapReplyAndFollowsTheNodeId) {
  auto cache = std::make_shared<agentprobe::Cache>([](const Context&, const agentprobe::AgentBinaries&) {
    return agentprobe::ProbeMap{{"codex", agentprobe::AgentCapability{.Installed = true, .Version = "1.2"}}};
  });
  // Guards id, which the server's callback reads while the test changes it between requests.
  std::mutex mu;
  std::string id = "dev \"<7>&\u00e9";  // needs the encoder's escapes
  auto disp = workspace::NewDispatcher(Manager{.Root = "/nonexistent-root"}, nullptr, "", "", 1, {});
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, std::string(kToken), {}, disp.get(),
                       {WithAgentCache(cache), WithNodeID([&] {
                          std::lock_guard lock(mu);
                          return id;
                        })});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  auto body = [&](const std::string& target) {
    const net::ResponseRecorder w = runnerkit::testing::Serve(mux, "GET", target);
    EXPECT_EQ(w.Code(), 200);
    return w.Body();
  };
  // The age is the one member that differs between the two replies.
  auto without_age = [](std::string text) {
    // Replaces the number after the key with 0, so "agentsAgeMs":17,"build" becomes
    // "agentsAgeMs":0,"build". It relies on a comma after the number, which holds because other
    // members sort behind this one. Text without the key comes back unchanged.
    constexpr std::string_view kAge = "\"agentsAgeMs\":";
    size_t at = text.find(kAge);
    if (at == std::string::npos) return text;
    at += kAge.size();
    size_t end = text.find(',', at);
    return text.replace(at, end - at, "0");
  };
  // Has to be the first request: a cached read made before the sweep could hold no agents, and the
  // two replies would differ in more than the age.
  const std::string fresh = body("/healthz?fresh=1");  // waits for the sweep
  const std::string cached = body("/healthz");
  EXPECT_EQ(without_age(cached), without_age(fresh));
  // The expected text comes from the encoder, so the check holds for whichever escapes it uses on
  // the quote, the angle brackets, the ampersand and the accented letter.
  EXPECT_NE(cached.find("\"node\":{\"id\":" + base::Marshal(base::Json(id)) + "}"), std::string::npos) << cached;
  auto j = base::Unmarshal(cached);
  ASSERT_TRUE(j) << cached;
  EXPECT_EQ(cached, base::Marshal(*j) + "\n");

  // The id is read again once a second; a changed id shows in the kept
  // encoding, and an empty one drops the member.
  {
    // The lock is confined to this block. A request made while it is held could block in the
    // callback, which takes the same mutex.
    std::lock_guard lock(mu);
    id = "dev-8";
  }
  // 1100 ms is just over the one-second interval, so the next request reads the id again; a
  // shorter wait could still see the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_NE(body("/healthz").find(R"("node":{"id":"dev-8"})"), std::string::npos);
  {
    std::lock_guard lock(mu);
    id.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string bare = body("/healthz");
  EXPECT_EQ(bare.find("\"node\""), std::string::npos) << bare;
  EXPECT_EQ(without_age(bare), without_age(body("/healthz?fresh=1")));
}

TEST(Voice, StatusAndSayFollowTheInstall) {
  testutil::TempDir home;
  testutil::ScopedEnv env;
  // Pointing HOME at an empty directory and narrowing PATH keeps a voice install of the user
  // running the tests out of the result. Both are set before the server is built.
  env.Set("HOME", home.path());
  env.Set("PATH", "/usr/bin:/bin");
  Fixture f;
  EXPECT_EQ(base::Marshal(f.srv->VoiceStatus()),
            R"({"ready":false,"installed":false,"bin":"","voiceDir":")" + home.path() +
                R"(/.quorvel/voices","voices":[]})");
  auto absent = f.srv->VoiceSay(Context::Background(), "hi", "", "en");
  ASSERT_FALSE(absent);
  // 503 stands for an engine that is not installed. The 502 further down stands for one that was
  // started and failed.
  EXPECT_EQ(absent.error().status, 503);
  EXPECT_EQ(absent.error().code, "voice_absent");
  EXPECT_EQ(absent.error().message,
            "neural voice is not installed on this machine: run scripts/dev/piper-install.sh");

  const std::string product = home.sub(".quorvel");
  ASSERT_TRUE(base::MkdirAll(product + "/voices", 0700));
  // The file name supplies both values in the listing: without .onnx it is the voice's name, and
  // the part before the underscore, "en", is its language.
  ASSERT_TRUE(base::WriteFileAtomic(product + "/voices/en_US-amy.onnx", "m"));
  ASSERT_TRUE(base::MkdirAll(product + "/piper", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(product + "/piper/piper", "#!/bin/sh\necho broken >&2\nexit 1\n", 0755));
  auto status = f.srv->VoiceStatus();
  // The one-byte model and the failing program are enough for ready: the status goes by what is
  // installed, not by a trial run.
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(base::Marshal(status["voices"]), R"([{"name":"en_US-amy","lang":"en"}])");
  auto failed = f.srv->VoiceSay(Context::Background(), "hi", "", "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(failed.error().code, "voice_failed");
  EXPECT_TRUE(failed.error().message.starts_with("piper refused: ")) << failed.error().message;
}

TEST(Phone, SameOpenPageUnderEveryPath) {
  Fixture f;
  // No token is sent, so the page is open at the bare path, with a trailing slash and at a depth
  // that has no page of its own.
  for (const char* path : {"/phone", "/phone/", "/phone/deeper/still"}) {
    auto w = f.Do("GET", path);
    EXPECT_EQ(w.Code(), 200) << path;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
    EXPECT_NE(w.Body().find("<!doctype html>"), std::string::npos);
  }
}

TEST(Resolvers, WsDirAndWildcardPath) {
  testutil::TempDir tmp("wsdir");
  ASSERT_TRUE(base::MkdirAll(base::Join(tmp.path(), "proj"), 0755));
  auto srv = NewServer(Manager{.Root = tmp.path()}, std::string(kToken), {}, nullptr);
  net::Mux mux;
  std::string got;
  // Both resolvers write the error answer themselves when they fail, so the handler only returns;
  // a further write would be added to that answer. The directory found by wsDir is passed on to
  // wildcardPath, whose second value is the path inside the workspace.
  ASSERT_TRUE(mux.Handle("/w/{id}/f/{path...}", srv->guard({{"GET", [&](net::ResponseWriter& w, net::Request& r) {
                                                              auto d = srv->wsDir(w, r);
                                                              if (!d) return;
                                                              auto p = srv->wildcardPath(w, r, std::get<0>(*d));
                                                              if (!p) return;
                                                              got = std::get<1>(*p);
                                                              (void)w.Write("ok");
                                                            }}})));
  auto run = [&](const std::string& target) {
    return runnerkit::testing::Serve(mux, "GET", target, "", {{"Authorization", Bearer()}});
  };
  // The file does not exist and the answer is still 200: the path is resolved here, not opened.
  EXPECT_EQ(run("/w/proj/f/src/a.txt").Code(), 200);
  EXPECT_EQ(got, "src/a.txt");
  auto missing = run("/w/nope/f/a");
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.Body(), "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");
  // The encoded slash does not split the segment while the route is matched, so the id arrives as
  // "../etc" and fails the character rule. That is a 400, whereas a well-formed id without a
  // directory is a 404.
  auto bad_id = run("/w/..%2Fetc/f/a");
  EXPECT_EQ(bad_id.Code(), 400);
  EXPECT_NE(bad_id.Body().find("workspace id must match [A-Za-z0-9._-]+ (no path separators)"), std::string::npos);
  // Upper case is refused too, because on a file system that ignores case .GIT names the same
  // directory as .git.
  auto git = run("/w/proj/f/.GIT/config");
  EXPECT_EQ(git.Code(), 400);
  EXPECT_NE(git.Body().find("paths under .git/ are off limits"), std::string::npos);
}

TEST(Worlds, RoutesAndChildEnvironmentFollowTheService) {
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", Bearer()}};
  Fixture off;
  EXPECT_EQ(off.Do("GET", "/worlds", auth).Code(), 503);
  EXPECT_EQ(off.Do("GET", "/worlds").Code(), 401);
  // Without the worlds service the environment comes back as it was given.
  EXPECT_EQ(off.srv->withWorldEnv("/tmp", {"A=1"}), std::vector<std::string>{"A=1"});

  testutil::TempDir root;
  auto m = worlds::NewManager(root.path());
  // The id is made from the last element of the source path and the branch: "/src/shop" and "main"
  // give "shop-main".
  worlds::World w = worlds::New("/src/shop", "main");
  w.Path = root.sub("worlds/shop-main");
  w.State = "down";
  ASSERT_TRUE(base::MkdirAll(w.Path, 0700));
  ASSERT_TRUE(m->store.Put(w));
  Fixture on({WithWorlds(m)});
  auto list = on.Do("GET", "/worlds", auth);
  EXPECT_EQ(list.Code(), 200);
  EXPECT_NE(list.Body().find("\"id\":\"shop-main\""), std::string::npos);
  // The world is found by its directory. The QUORVEL_WORLD value passed in is replaced, not
  // repeated, and the unrelated A=1 stays.
  EXPECT_EQ(on.srv->withWorldEnv(w.Path, {"A=1", "QUORVEL_WORLD=x"}),
            (std::vector<std::string>{"A=1", "QUORVEL_WORLD=shop-main", "QUORVEL_WORLD_BRANCH=main"}));
}

}  // namespace
}  // namespace qvl::server
