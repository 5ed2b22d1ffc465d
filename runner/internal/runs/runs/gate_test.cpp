#include "runner/internal/runs/runs/gate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <mutex>

#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::runs {
namespace {

using namespace std::chrono_literals;
using base::Time;

TEST(Gates, TheRunnerGatesShellPollAndCIWithABase) {
  Spec spec{.title = "T",
            .steps = {{.id = "sh", .use = "shell"},
                      {.id = "pay", .use = "shell", .gate = "payment"},
                      {.id = "p", .use = "poll"},
                      {.id = "ci1", .use = "ci", .args = Json{{"base", "https://ci"}}},
                      {.id = "ci2", .use = "ci", .args = Json{{"base", "  "}}},
                      {.id = "ci3", .use = "ci", .args = Json{{"base", 3}}},
                      {.id = "z", .use = "sleep"}}};
  Spec gated = WithRunnerGates(spec);
  const std::vector<std::string> want = {"consent", "payment", "consent", "consent", "", "", ""};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(gated.steps[i].gate, want[i]) << gated.steps[i].id;
}

TEST(Gates, DetailSaysWhatAStepWillDo) {
  struct Case {
    StepSpec step;
    std::string want;
  };
  const Case cases[] = {
      {{.use = "poll", .args = Json{{"url", " https://x/s "}, {"headers", Json{{"b", "v1"}, {"A", "secret"}}}}},
       "asks: https://x/s with headers A, b"},
      {{.use = "poll", .args = Json{{"url", 3}}}, "asks: "},
      {{.use = "shell", .args = Json{{"cmd", " git push "}, {"dir", "repo"}}}, "runs: git push (in repo)"},
      {{.use = "shell", .args = Json{{"cmd", "make"}}}, "runs: make"},
      {{.use = "ci", .args = Json{{"base", "https://ci"}}}, "asks CI at https://ci with the machine's token"},
      {{.use = "ci"}, ""},
      {{.use = "sleep", .args = Json{{"seconds", 3}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Detail(c.step, c.step.args), c.want);
}

TEST(Gates, WhichVariablesARunMayRead) {
  ASSERT_EQ(::setenv("QVL_RUNS_ENV", " API_KEY ,TERMINAL_TOKEN,, SPACED NAME", 1), 0);
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    bool want;
  };
  const Case cases[] = {
      {"API_KEY", {}, true},
      {"api_key", {}, false},
      {"TERMINAL_TOKEN", {}, false},
      {"QUORVEL_M2M_TOKEN", {"QUORVEL_M2M_TOKEN"}, false},
      {"CLAUDE_CODE_SESSION_ID", {}, false},
      {"OWN", {"OWN"}, true},
      {"OTHER", {}, false},
      {"", {""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvAllowed(c.name, c.allowed), c.want) << c.name;

  ASSERT_EQ(::setenv("API_KEY", "k1", 1), 0);
  struct Expansion {
    std::string in;
    std::string want;  // the text, or the error's message
    bool ok;
  };
  const Expansion expansions[] = {
      {"Bearer $API_KEY", "Bearer k1", true},
      {"${API_KEY}-x", "k1-x", true},
      {"cost $ 5 and $1", "cost $ 5 and $1", true},
      {"${API_KEY", "${API_KEY", true},
      {"${A}${B}",
       "a header names $A, $B, which a run may not read: list it in QVL_RUNS_ENV on this machine (the runner's own "
       "credentials never)",
       false},
      {"$TERMINAL_TOKEN",
       "a header names $TERMINAL_TOKEN, which a run may not read: list it in QVL_RUNS_ENV on this machine (the "
       "runner's own credentials never)",
       false},
  };
  for (const auto& e : expansions) {
    auto r = ExpandAllowed(e.in);
    ASSERT_EQ(r.has_value(), e.ok) << e.in;
    EXPECT_EQ(r ? *r : r.error().Message(), e.want);
  }
  ::unsetenv("QVL_RUNS_ENV");
  ::unsetenv("API_KEY");
}

TEST(Gates, ChildEnvDropsTheRunnersCredentialsAndLetsLaterEntriesWin) {
  ASSERT_EQ(::setenv("TERMINAL_TOKEN", "runner-secret", 1), 0);
  ASSERT_EQ(::setenv("RUNS_ENV_KEEP", "kept", 1), 0);
  auto env = ChildEnv({"A_IN=1", "A_IN=2"});
  int a = 0;
  bool kept = false;
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("TERMINAL_TOKEN=")) << e;
    if (e.starts_with("A_IN=")) {
      ++a;
      EXPECT_EQ(e, "A_IN=2");
    }
    kept = kept || e == "RUNS_ENV_KEEP=kept";
  }
  EXPECT_EQ(a, 1);
  EXPECT_TRUE(kept);
  ::unsetenv("TERMINAL_TOKEN");
}

// The control plane's ask and notification desks, scripted by the test.
struct ControlPlane {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD path body"
  std::deque<std::pair<int, std::string>> answers;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;
  ControlPlane() {
    auto h = [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      std::lock_guard l(mu);
      EXPECT_EQ(r.Header().Get("Authorization"), "Bearer m2m");
      seen.push_back(r.Method() + " " + r.RawPath() + " " + (body ? *body : ""));
      auto [status, text] = answers.empty() ? std::pair<int, std::string>{500, "nothing scripted"} : answers.front();
      if (!answers.empty()) answers.pop_front();
      w.WriteHeader(status);
      (void)w.Write(text);
    };
    (void)mux.Handle("/api/", h);
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu);
    answers.emplace_back(status, std::move(body));
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
};

Run gatedRun() {
  runs::Run r;
  r.id = "r1";
  r.title = "Deploy";
  r.status = "gated";
  r.cursor = 1;
  Step build;
  build.spec = {.id = "build", .use = "poll"};
  build.status = "ok";
  build.out = Json{{"url", "https://x/9"}};
  Step push;
  push.spec = {.id = "push", .title = "Push", .use = "shell", .args = Json{{"cmd", "deploy {{build.url}}"}},
               .gate = "consent"};
  push.status = "gated";
  push.note = "waiting for a person: consent";
  r.steps = {build, push};
  return r;
}

TEST(CloudGate, AsksChecksAndNotifies) {
  ControlPlane cp;
  EXPECT_EQ(NewCloudGate("http://x", " ", "h"), nullptr);
  EXPECT_EQ(NewCloudGate("", "t", "h"), nullptr);
  auto gate = NewCloudGate(cp.server->URL("") + "//", "m2m", "mac-1");
  ASSERT_NE(gate, nullptr);

  cp.Answer(200, R"({"id":"q-7"})");
  runs::Run run = gatedRun();
  auto ticket = gate->Ask(Context::Background(), run, run.steps[1]);
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_EQ(*ticket, "q-7");
  auto asked = base::Unmarshal(cp.Seen()[0].substr(std::string("POST /api/ask ").size()));
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["subject"], "Deploy: step «Push» acts in the outside world. Go ahead?");
  EXPECT_EQ((*asked)["body"],
            "This step runs: deploy https://x/9\n\n1. «build» [ok]\n2. «Push» [gated] waiting for a person: consent");
  EXPECT_EQ((*asked)["origin"], (Json{{"host", "mac-1"}}));

  cp.Answer(200, R"({})");
  auto no_id = gate->Ask(Context::Background(), run, run.steps[1]);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Message(), "ask: no id in the answer");

  struct Check {
    std::string answer;
    bool answered;
    bool approved;
  };
  const Check checks[] = {
      {R"({"ask":{"status":"open"}})", false, false},
      {R"({"ask":{"status":"answered","approved":null,"answer":"hm"}})", false, false},
      {R"({"ask":{"status":"answered"}})", false, false},
      {R"({"ask":{"status":"answered","approved":true,"answer":"go"}})", true, true},
      {R"({"ask":{"status":"answered","approved":false,"answer":"no"}})", true, false},
  };
  for (const auto& c : checks) {
    cp.Answer(200, c.answer);
    auto v = gate->Check(Context::Background(), "q/7");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Answered, c.answered) << c.answer;
    EXPECT_EQ(v->Approved, c.approved) << c.answer;
  }
  EXPECT_TRUE(cp.Seen().back().starts_with("GET /api/ask/q%2F7 ")) << cp.Seen().back();

  cp.Answer(503, "  down for maintenance  ");
  auto down = gate->Check(Context::Background(), "q-7");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "GET /api/ask/q-7: status 503 down for maintenance");

  runs::Run ended = gatedRun();
  ended.status = "ok";
  cp.Answer(200, "{}");
  ASSERT_TRUE(gate->Notify(Context::Background(), ended));
  auto told = base::Unmarshal(cp.Seen().back().substr(std::string("POST /api/notifications ").size()));
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["title"], "Deploy: done");
  EXPECT_EQ((*told)["origin"], "mac-1");
  EXPECT_EQ((*told)["wake"], true);
  cp.Answer(404, "no such person");
  auto gone = gate->Notify(Context::Background(), ended);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsPermanent(gone.error()));
  cp.Answer(429, "slow down");
  auto busy = gate->Notify(Context::Background(), ended);
  ASSERT_FALSE(busy);
  EXPECT_FALSE(IsPermanent(busy.error()));
}

TEST(CloudGate, LongWordsAreCutToTheirLimits) {
  ControlPlane cp;
  auto gate = NewCloudGate(cp.server->URL(""), "m2m", "");
  runs::Run run = gatedRun();
  run.title = std::string(400, 't');
  cp.Answer(200, R"({"id":"q"})");
  ASSERT_TRUE(gate->Ask(Context::Background(), run, run.steps[1]));
  auto asked = base::Unmarshal(cp.Seen()[0].substr(std::string("POST /api/ask ").size()));
  const std::string subject = (*asked)["subject"].as_string();
  EXPECT_EQ(subject.size(), 300u);
  EXPECT_TRUE(subject.ends_with("..."));
  EXPECT_EQ(asked->find("origin"), nullptr) << "no host, no origin";
}

// What goes to the control plane (and on to the person's phone) carries the
// commands of the run and the output they printed: a secret in either is
// masked before it leaves the machine.
TEST(CloudGate, SecretsAreMaskedBeforeTheyLeave) {
  ControlPlane cp;
  auto gate = NewCloudGate(cp.server->URL(""), "m2m", "");
  runs::Run run = gatedRun();
  run.title = "Deploy with password=hunter2hunter2";
  run.steps[1].spec.args = Json{{"cmd", "curl -H 'Authorization: Bearer sk-ant-0123456789abcdefghij' {{build.url}}"}};
  cp.Answer(200, R"({"id":"q"})");
  ASSERT_TRUE(gate->Ask(Context::Background(), run, run.steps[1]));

  runs::Run failed = gatedRun();
  failed.title = "Deploy";
  failed.status = "failed";
  failed.reason = "step push: exit 1: GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd";
  failed.steps[1].status = "failed";
  failed.steps[1].reason = "exit 1: GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd";
  cp.Answer(200, "{}");
  ASSERT_TRUE(gate->Notify(Context::Background(), failed));

  const std::vector<std::string> seen = cp.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& s : seen) {
    for (std::string_view secret : {"hunter2", "0123456789abcdefghij", "0123456789abcdefABCDEF"}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }
  auto asked = base::Unmarshal(seen[0].substr(std::string("POST /api/ask ").size()));
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["subject"], "Deploy with password=«hidden» step «Push» acts in the outside world. Go ahead?");
  EXPECT_TRUE(base::Contains((*asked)["body"].as_string(), "Authorization: Bearer «hidden»' https://x/9"))
      << (*asked)["body"].as_string();
  auto told = base::Unmarshal(seen[1].substr(std::string("POST /api/notifications ").size()));
  ASSERT_TRUE(told);
  EXPECT_TRUE(base::Contains((*told)["title"].as_string(), "GITHUB_TOKEN=«hidden»")) << (*told)["title"].as_string();
  EXPECT_TRUE(base::Contains((*told)["body"].as_string(), "2. «Push» [failed]: exit 1: GITHUB_TOKEN=«hidden»"))
      << (*told)["body"].as_string();
}

// A gate the test answers by hand.
struct HandGate : Gate {
  std::mutex mu;
  std::deque<Result<std::string>> asks;
  std::deque<Result<Verdict>> checks;
  std::vector<std::string> calls;
  Result<std::string> Ask(const Context&, const Run&, const Step& s) override {
    std::lock_guard l(mu);
    calls.push_back("ask " + s.note);
    auto a = asks.front();
    asks.pop_front();
    return a;
  }
  Result<Verdict> Check(const Context&, std::string_view ticket) override {
    std::lock_guard l(mu);
    calls.push_back("check " + std::string(ticket));
    auto c = checks.front();
    checks.pop_front();
    return c;
  }
};

struct Ok1 : Handler {
  int calls = 0;
  StepResult Step(const Context&, const Call&) override {
    ++calls;
    return StepResult{.Done = true};
  }
};

TEST(GateStep, AsksThenChecksEveryPollAndGoesOnOrFails) {
  struct Case {
    Verdict verdict;
    std::string run_status;
    std::string reason;
  };
  const Case cases[] = {
      {{.Answered = true, .Approved = true}, "ok", ""},
      {{.Answered = true, .Approved = false, .Answer = "  not today "}, "failed",
       "step \"push\": declined in QOR: not today"},
      {{.Answered = true, .Approved = false, .Answer = "   "}, "failed", "step \"push\": declined in QOR"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("runs-gate-");
    Time now = Time::FromUnix(1'800'000'000);
    auto gate = std::make_shared<HandGate>();
    auto handler = std::make_shared<Ok1>();
    Config cfg{.Dir = dir.path(), .Handlers = {{"shell", handler}}, .Now = [&] { return now; }, .Gate = gate};
    auto e = Engine::New(cfg);
    ASSERT_TRUE(e);
    auto run = (*e)->Submit(Spec{.title = "Deploy", .steps = {{.id = "push", .use = "shell", .args = Json{{"cmd", "x"}}}}});
    ASSERT_TRUE(run);
    gate->asks.push_back(Fail(Error("connection refused")));
    ASSERT_EQ((*e)->Pump(Context::Background()), 1);
    auto r = (*e)->Get(run->id);
    EXPECT_EQ(r->steps[0].note, "could not reach QOR: connection refused");
    EXPECT_EQ(r->steps[0].wakeAt, now.Add(60s));
    now = now.Add(60s);
    gate->asks.push_back(std::string("q-1"));
    ASSERT_EQ((*e)->Pump(Context::Background()), 1);
    r = (*e)->Get(run->id);
    EXPECT_EQ(r->steps[0].note, "asked you in QOR (consent)");
    EXPECT_EQ(r->steps[0].gateTicket, "q-1");
    EXPECT_EQ(r->steps[0].wakeAt, now.Add(20s));
    EXPECT_EQ((*e)->Pump(Context::Background()), 0) << "looked at again only after the poll";
    now = now.Add(20s);
    gate->checks.push_back(Verdict{});
    ASSERT_EQ((*e)->Pump(Context::Background()), 1);
    now = now.Add(20s);
    gate->checks.push_back(c.verdict);
    ASSERT_EQ((*e)->Pump(Context::Background()), 1);
    (void)(*e)->Pump(Context::Background());
    r = (*e)->Get(run->id);
    EXPECT_EQ(r->status, c.run_status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(handler->calls, c.run_status == "ok" ? 1 : 0);
    EXPECT_EQ(gate->calls,
              (std::vector<std::string>{"ask waiting for a person: consent", "ask could not reach QOR: connection refused",
                                        "check q-1", "check q-1"}));
  }
}

TEST(GateStep, AStepGatedWithoutAGateIsNotAskedLaterAndAnApprovalDuringACheckWins) {
  testutil::TempDir dir("runs-gate-");
  Time now = Time::FromUnix(1'800'000'000);
  auto handler = std::make_shared<Ok1>();
  Config plain{.Dir = dir.path(), .Handlers = {{"shell", handler}}, .Now = [&] { return now; }};
  std::string id;
  {
    auto e = Engine::New(plain);
    id = (*e)->Submit(Spec{.title = "T", .steps = {{.id = "s", .use = "shell"}}})->id;
    ASSERT_EQ((*e)->Pump(Context::Background()), 0) << "gated, and not asked: nobody to ask";
  }
  auto gate = std::make_shared<HandGate>();
  Config with_gate = plain;
  with_gate.Gate = gate;
  auto e = Engine::New(with_gate);
  now = now.Add(1h);
  EXPECT_EQ((*e)->Pump(Context::Background()), 0);
  EXPECT_TRUE(gate->calls.empty()) << "no wakeAt: it waits for Approve";
  ASSERT_TRUE((*e)->Approve(id, "s"));
  ASSERT_EQ((*e)->Pump(Context::Background()), 1);
  EXPECT_EQ((*e)->Get(id)->status, "ok");
  EXPECT_EQ(handler->calls, 1);
}

TEST(GateStep, AQuestionLeftOpenByARunnerWithATokenWaitsForApproveOnARunnerWithout) {
  testutil::TempDir dir("runs-gate-");
  Time now = Time::FromUnix(1'800'000'000);
  auto handler = std::make_shared<Ok1>();
  auto gate = std::make_shared<HandGate>();
  Config with_gate{.Dir = dir.path(), .Handlers = {{"shell", handler}}, .Now = [&] { return now; }, .Gate = gate};
  std::string id;
  {
    auto e = Engine::New(with_gate);
    id = (*e)->Submit(Spec{.title = "T", .steps = {{.id = "s", .use = "shell"}}})->id;
    gate->asks.push_back(std::string("q-9"));
    ASSERT_EQ((*e)->Pump(Context::Background()), 1);
    ASSERT_FALSE((*e)->Get(id)->steps[0].wakeAt.IsZero());
  }
  Config plain = with_gate;
  plain.Gate = nullptr;
  auto e = Engine::New(plain);
  now = now.Add(20s);
  EXPECT_EQ((*e)->Pump(Context::Background()), 0) << "looked at once, nothing moved";
  auto r = (*e)->Get(id);
  EXPECT_TRUE(r->steps[0].wakeAt.IsZero());
  EXPECT_EQ(r->steps[0].status, "gated");
  now = now.Add(1h);
  EXPECT_EQ((*e)->Pump(Context::Background()), 0);
  EXPECT_EQ(handler->calls, 0);
  EXPECT_EQ(gate->calls.size(), 1u);
}

}  // namespace
}  // namespace qvl::runs
