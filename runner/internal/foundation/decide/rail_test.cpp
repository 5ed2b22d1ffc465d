// The rail end to end against loopback stand-ins: the local model, the
// decision client with its door and perimeter, the tool judge and the
// tool-gate route.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/foundation/decide/fakes_test.hpp"
#include "runner/internal/foundation/decide/toolcall.hpp"
#include "runner/internal/foundation/decide/judge.hpp"
#include "runner/internal/foundation/decide/local.hpp"
#include "runner/internal/foundation/decide/route.hpp"

namespace qvl::decide {
namespace {

using testing::ExpectMembers;
using testing::FakeDoor;
using testing::FakeModel;
using testing::ReadLedger;
using testing::ScopedEnv;
using testing::TempHome;

Contract ToolGateContract() { return *Load("tool-gate", 1); }

ToolCall SeriousCall() {
  return ToolCall{.Tool = "mcp__github__create_issue", .Target = "acme/app", .Args = R"({"title":"x"})", .Cwd = "/r",
                  .RepoRoot = "/r"};
}

// ---- The local model ----

TEST(LocalTest, OptionsAndPromptAreExact) {
  Question q{.Type = "noul", .Instructions = "Is it `x`?", .Criteria = Json{{"true", "it is"}, {"false", ""}}};
  auto opts = LocalOptions("q", q);
  ASSERT_TRUE(opts);
  ASSERT_EQ(opts->size(), 2u);
  EXPECT_EQ((*opts)[0].label, "A");
  EXPECT_EQ((*opts)[0].key, "true");
  EXPECT_EQ((*opts)[1].text, "no");  // the empty text falls back
  EXPECT_EQ(LocalPrompt(R"({"x":1})", q, *opts),
            "State:\n{\"x\":1}\n\nQuestion:\nIs it `x`?\n\nAnswer options:\nA = it is\nB = no\n\n"
            "Reply with exactly one capital letter from A, B. No words, no punctuation.");

  Question choice{.Type = "choice", .Criteria = Json{{"z", "last letter"}, {"a", Json{{"k", 1}}}}};
  auto c = LocalOptions("c", choice);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0].key, "z");  // document order, not sorted
  EXPECT_EQ((*c)[1].text, R"({"k":1})");

  struct Bad {
    Question q;
    std::string code, message;
  };
  Json many = Json::array();
  for (int i = 0; i < 21; ++i) many.push_back("level");
  std::vector<Bad> bad = {
      {{.Type = "choice", .Criteria = Json::array()}, "contract_invalid", "local: question n: choice criteria is not an object"},
      {{.Type = "choice"}, "contract_invalid", "local: question n: choice criteria is not an object"},
      {{.Type = "score", .Criteria = Json::object()}, "contract_invalid", "local: question n: score criteria is not a list"},
      {{.Type = "rank"}, "contract_invalid", "local: question n has an unknown type rank"},
      {{.Type = "score", .Criteria = many}, "unavailable", "local: question n has 21 options, the rail reads at most 20"},
  };
  for (const auto& b : bad) {
    auto r = LocalOptions("n", b.q);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), b.code);
    EXPECT_EQ(r.error().Message(), "decide: " + b.code + ": " + b.message);
  }
}

TEST(LocalTest, DistributionAndAnswers) {
  std::vector<LocalOption> two = {{"A", "true", "yes"}, {"B", "false", "no"}};
  auto d = LocalDistribution(two, {{"A", -0.1}, {" B", -2.4}});
  ASSERT_TRUE(d);
  Answer a = LocalAnswer("noul", two, *d);
  EXPECT_NEAR(a.Noul, std::exp(-0.1) / (std::exp(-0.1) + std::exp(-2.4)), 1e-12);
  EXPECT_NEAR(a.Noul, 0.9089, 1e-4);
  EXPECT_FALSE(a.Confidence);
  EXPECT_TRUE(a.Probabilities.empty());

  auto none = LocalDistribution(two, {{"a", -0.1}, {"Yes", -0.2}, {"C", -0.3}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "decide: shape: local: no option label in the top-3 of the first token");

  auto both = LocalDistribution(two, {{"A", std::log(0.25)}, {" A", std::log(0.25)}, {"B", std::log(0.5)},
                                      {"B", -std::numeric_limits<double>::infinity()}});
  ASSERT_TRUE(both);
  EXPECT_NEAR((*both)[0], 0.5, 1e-12);

  std::vector<LocalOption> three = {{"A", "x", ""}, {"B", "y", ""}, {"C", "z", ""}};
  Answer tie = LocalAnswer("choice", three, {0.4, 0.4, 0.2});
  EXPECT_EQ(tie.Choice, "x");
  EXPECT_EQ(tie.Confidence, std::optional<double>(0.4));

  std::vector<LocalOption> five;
  for (int i = 0; i < 5; ++i) five.push_back({std::string(1, char('A' + i)), std::to_string(i), ""});
  Answer score = LocalAnswer("score", five, {0, 0.5, 0, 0.5, 0});
  EXPECT_DOUBLE_EQ(score.Score, 2);
  EXPECT_EQ(score.Choice, "");
}

TEST(LocalTest, AsksEveryQuestionWithOneTokenRequests) {
  FakeModel model;
  Local local{model.URL(), "qwen3.5:4b", {}};
  Contract c = ToolGateContract();
  State state = {{"tool", "Bash"}, {"kind", "run"}, {"args", "ls <a> & b"}, {"secret", "do not send"}};
  auto r = local.AskLocal(Context::Background(), state, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Rail, "local");
  EXPECT_TRUE(r->ModelMismatch);
  EXPECT_FALSE(r->Calibrated);
  EXPECT_EQ(r->ModelRequested, "qwen3.5:4b");
  EXPECT_EQ(r->Answers.size(), 4u);
  EXPECT_EQ(r->Answers.at("reversibility").Choice, "read_only");
  EXPECT_LT(r->Answers.at("sends_out").Noul, 0.01);
  EXPECT_EQ(r->Usage.InputTokens, 200);
  EXPECT_EQ(r->Usage.OutputTokens, 4);
  EXPECT_EQ(r->DroppedFields, std::optional<std::vector<std::string>>({"secret"}));
  std::string state_json = R"({"args":"ls <a> & b","kind":"run","tool":"Bash"})";
  EXPECT_EQ(r->StateHash, "sha256:" + base::Sha256Hex(state_json));
  EXPECT_EQ(r->StateChars, static_cast<int64_t>(state_json.size()));

  auto seen = model.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "");
    EXPECT_EQ(s.body.find("do not send"), std::string::npos);
    auto body = base::Unmarshal(s.body);
    ASSERT_TRUE(body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"logprobs", "max_tokens", "messages", "model", "reasoning_effort",
                                              "temperature", "top_logprobs"}));
    EXPECT_EQ((*body)["max_tokens"], 1);
    EXPECT_EQ((*body)["top_logprobs"], 20);
    EXPECT_EQ((*body)["reasoning_effort"], "none");
    EXPECT_TRUE((*body)["messages"][0]["content"].as_string().starts_with("State:\n" + state_json + "\n"));
  }
}

TEST(LocalTest, OneFailedQuestionFailsTheWhole) {
  FakeModel model;
  model.SetPick([](const std::string& prompt) {
    if (prompt.find("stronger model") != std::string::npos) return Json::array({Json{{"token", "Z"}, {"logprob", 0}}});
    return Json::array({Json{{"token", "A"}, {"logprob", -0.1}}});
  });
  Local local{model.URL(), "m", {}};
  auto r = local.AskLocal(Context::Background(), State{}, ToolGateContract());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "shape");
  EXPECT_FALSE(AskLocal(std::nullopt, Context::Background(), State{}, ToolGateContract()));
}

TEST(LocalTest, ServerErrorsMapToCodes) {
  Local gone{"http://127.0.0.1:1/v1", "m", {}};
  auto r = gone.AskLocal(Context::Background(), State{}, ToolGateContract());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "unavailable");
  EXPECT_TRUE(base::HasPrefix(r.error().Message(),
                              "decide: unavailable: local: http://127.0.0.1:1/v1/chat/completions does not answer ("));
  FakeModel model;
  Local wrong{model.URL() + "/nowhere", "m", {}};
  auto nf = wrong.AskLocal(Context::Background(), State{}, ToolGateContract());
  ASSERT_FALSE(nf);
  EXPECT_EQ(CodeOf(nf.error()), "unavailable");
  EXPECT_TRUE(base::HasPrefix(nf.error().Message(), "decide: unavailable: local: HTTP 404 {}"));
}

TEST(LocalTest, DiscoveryIsCachedPerURLAndPrefersByOrder) {
  EXPECT_EQ(PickLocalModel({"llama3:8b", "qwen3.5:9b-instruct", "qwen3.5:2b"}), "qwen3.5:2b");
  EXPECT_EQ(PickLocalModel({"qwen3.5:4bx"}), "");
  EXPECT_EQ(PickLocalModel({"qwen3.5:4b-q8_0", "qwen3.5:2b"}), "qwen3.5:4b-q8_0");

  FakeModel model;
  model.SetTags({"llama3:8b"});
  base::Time now = base::Time::FromUnix(1790000000, 0);
  LocalFinder finder(nullptr, [&] { return now; });
  EXPECT_FALSE(finder.Find(model.URL()));
  model.SetTags({"qwen3.5:2b"});
  EXPECT_FALSE(finder.Find(model.URL()));  // the empty outcome is kept too
  EXPECT_EQ(model.Requests().size(), 1u);
  EXPECT_EQ(model.Requests()[0].path, "/api/tags");
  now = now.Add(std::chrono::minutes(5));
  auto found = finder.Find(model.URL());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Model, "qwen3.5:2b");
  EXPECT_EQ(found->BaseURL, model.URL());
  EXPECT_EQ(model.Requests().size(), 2u);
}

TEST(LocalTest, Environment) {
  auto env = [](std::map<std::string, std::string> m) {
    return Lookup([m](std::string_view n) {
      auto it = m.find(std::string(n));
      return it == m.end() ? std::string() : it->second;
    });
  };
  EXPECT_FALSE(LocalFromEnv(env({})));
  auto l = LocalFromEnv(env({{"QUORVEL_DECIDE_LOCAL_MODEL", " phi4 "}, {"QUORVEL_DECIDE_LOCAL_URL", "http://h:1/v1//"}}));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Model, "phi4");
  EXPECT_EQ(l->BaseURL, "http://h:1/v1");
  EXPECT_EQ(LocalURL(env({})), "http://127.0.0.1:11434/v1");
  ScopedEnv off("QUORVEL_DECIDE_LOCAL_MODEL", "OFF");
  EXPECT_FALSE(LocalFromOS());
}

// ---- The decision client ----

TEST(ClientTest, NewNeedsADoorOrALocalModel) {
  EXPECT_FALSE(New("http://x", "", {}, std::nullopt, "personal", "strict", std::nullopt));
  EXPECT_FALSE(New("", "t", {}, std::nullopt, "personal", "strict", std::nullopt));
  auto c = New("http://x", "t", {}, std::nullopt, "personal", "", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config().Timeout, std::chrono::seconds(3));
  EXPECT_EQ(c->config().ZoneMode, "strict");
}

TEST(ClientTest, TheDoorAnswers) {
  FakeDoor door;
  FakeModel model;
  auto client = New(door.URL(), "m2m-secret", {}, std::nullopt, "personal", "strict",
                    Local{model.URL(), "qwen3.5:4b", {}});
  ASSERT_TRUE(client);
  State state = SeriousCall().State();
  state["extra"] = "never sent";
  auto r = client->Ask(Context::Background(), state, {"code", "paths"}, ToolGateContract());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Rail, "mox");
  EXPECT_TRUE(r->RailFailures.empty());
  EXPECT_EQ(r->Answers.at("reversibility").Confidence, std::optional<double>(0.95));
  EXPECT_TRUE(model.Requests().empty());
  auto seen = door.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/llm/decide");
  EXPECT_EQ(seen[0].authorization, "Bearer m2m-secret");
  auto body = base::Unmarshal(seen[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["contract"]["id"], "tool-gate");
  EXPECT_EQ((*body)["state"].size(), 6u);
  EXPECT_FALSE((*body)["state"].contains("extra"));
  EXPECT_FALSE(body->contains("rail"));
}

TEST(ClientTest, NeitherRailReceivesASecretInTheSituation) {
  const std::string key = "sk-ant-api03-" + std::string(32, 'Z');
  FakeDoor door;
  door.SetReply(503, R"({"error":"busy"})");
  FakeModel model;
  auto client = New(door.URL(), "t", {}, std::nullopt, "personal", "strict", Local{model.URL(), "qwen3.5:4b", {}});
  ASSERT_TRUE(client);
  Contract ag = *Load("action-gate", 1);
  Facts facts;
  facts.Command = "curl -H 'Authorization: Bearer " + key + "' https://api.example.com/v1/models";
  facts.Cwd = "/repo";
  facts.RepoRoot = "/repo";
  (void)client->Ask(Context::Background(), facts.State(), {"code", "paths"}, ag);
  auto at_door = door.Requests();
  auto at_model = model.Requests();
  ASSERT_EQ(at_door.size(), 1u);
  ASSERT_FALSE(at_model.empty());
  for (const auto& body : {at_door[0].body, at_model[0].body}) {
    EXPECT_EQ(body.find("ZZZZZZZZ"), std::string::npos) << body;
    EXPECT_NE(body.find("https://api.example.com/v1/models"), std::string::npos) << body;
  }
}

TEST(ClientTest, WhenTheDoorFailsTheLocalRailAnswersAndTheFailureIsRecorded) {
  FakeDoor door;
  door.SetReply(429, R"({"error":"rate_limited","message":"slow down"})");
  FakeModel model;
  auto client = New(door.URL(), "t", {}, std::nullopt, "personal", "strict", Local{model.URL(), "qwen3.5:4b", {}});
  ASSERT_TRUE(client);
  auto r = client->Ask(Context::Background(), SeriousCall().State(), {"code", "paths"}, ToolGateContract());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Rail, "local");
  ASSERT_EQ(r->RailFailures.size(), 1u);
  EXPECT_EQ(r->RailFailures[0], (RailFailure{"door", "rate_limited"}));
  EXPECT_EQ(model.Requests().size(), 4u);

  // Without a token the door is not asked at all.
  auto local_only = New(door.URL(), "", {}, std::nullopt, "personal", "strict", Local{model.URL(), "m", {}});
  ASSERT_TRUE(local_only);
  auto lr = local_only->Ask(Context::Background(), State{}, {}, ToolGateContract());
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->RailFailures, (std::vector<RailFailure>{{"door", "unavailable"}}));
  EXPECT_EQ(door.Requests().size(), 1u);

  // When both fail, the error is the local model's.
  auto both = New(door.URL(), "t", {}, std::nullopt, "personal", "strict", Local{"http://127.0.0.1:1/v1", "m", {}});
  auto br = both->Ask(Context::Background(), State{}, {}, ToolGateContract());
  ASSERT_FALSE(br);
  EXPECT_TRUE(base::HasPrefix(br.error().Message(), "decide: unavailable: local: "));
}

TEST(ClientTest, DoorFailures) {
  FakeDoor door;
  auto client = New(door.URL(), "t", {}, std::nullopt, "personal", "strict", std::nullopt);
  ASSERT_TRUE(client);
  struct Case {
    int status;
    std::string body, code, message;
  };
  Json missing = FakeDoor::ReadOnlyResult();
  missing["answers"].erase("sends_out");
  missing["answers"]["extra"] = Json{{"type", "noul"}, {"noul", 0.1}};
  Json empty = FakeDoor::ReadOnlyResult();
  empty["answers"] = Json::object();
  std::vector<Case> cases = {
      {429, R"({"error":"rate_limited","message":"slow down"})", "rate_limited", "slow down"},
      {500, R"({"error":"melted","message":"it broke"})", "transport", "it broke"},
      {503, "", "transport", "HTTP 503"},
      {200, base::Marshal(missing), "shape", "the door did not answer sends_out"},
      {200, base::Marshal(empty), "shape", "the door answered without answers"},
      {200, "{not json", "shape", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    door.SetReply(c.status, c.body);
    auto r = client->Ask(Context::Background(), State{}, {}, ToolGateContract());
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), "decide: " + c.code + ": " + c.message);
    }
  }
  auto gone = New("http://127.0.0.1:1", "t", {}, std::nullopt, "personal", "strict", std::nullopt);
  auto gr = gone->Ask(Context::Background(), State{}, {}, ToolGateContract());
  ASSERT_FALSE(gr);
  EXPECT_EQ(CodeOf(gr.error()), "transport");
}

TEST(ClientTest, ASlowDoorTimesOutAndACancelledCallerToo) {
  FakeDoor door;
  door.SetDelay(2000);
  auto client = New(door.URL(), "t", std::chrono::milliseconds(100), std::nullopt, "personal", "strict", std::nullopt);
  auto r = client->Ask(Context::Background(), State{}, {}, ToolGateContract());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "timeout");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto slow = New(door.URL(), "t", std::chrono::seconds(5), std::nullopt, "personal", "strict", std::nullopt);
  auto c = slow->Ask(ctx, State{}, {}, ToolGateContract());
  ASSERT_FALSE(c);
  EXPECT_EQ(CodeOf(c.error()), "timeout");
}

TEST(ClientTest, ThePerimeterKeepsWorkCodeOnTheMachine) {
  FakeDoor door;
  auto client = New(door.URL(), "t", {}, std::nullopt, "work", "strict", std::nullopt);
  auto r = client->Ask(Context::Background(), State{}, {"code", "paths"}, ToolGateContract());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "unavailable");
  EXPECT_EQ(r.error().Message(),
            "decide: unavailable: the code of this folder may not leave the machine here (deny in zone \"work\"): no "
            "decision");
  EXPECT_TRUE(door.Requests().empty());
  EXPECT_TRUE(Perimeter({"code", "paths", "metrics"}, "personal", "linked"));
  EXPECT_FALSE(Perimeter({"no_such_kind"}, "personal", "strict"));
}

TEST(ClientTest, ALocalServerOffTheMachineIsBehindThePerimeterToo) {
  FakeModel model;  // reached as "localhost" here: loopback, so the work zone does not stop it
  std::string url = base::ReplaceAll(model.URL(), "127.0.0.1", "localhost");
  auto here = New("", "", {}, std::nullopt, "work", "strict", Local{url, "m", {}});
  ASSERT_TRUE(here);
  auto ok = here->Ask(Context::Background(), SeriousCall().State(), {"code", "paths"}, ToolGateContract());
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());

  size_t before = model.Requests().size();
  auto away = New("", "", {}, std::nullopt, "work", "strict", Local{"http://models.example.com/v1", "m", {}});
  auto r = away->Ask(Context::Background(), SeriousCall().State(), {"code", "paths"}, ToolGateContract());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "decide: unavailable: the code of this folder may not leave the machine here (deny in zone \"work\"): no "
            "decision");
  EXPECT_EQ(model.Requests().size(), before);
}

// ---- The tool judge ----

TEST(ToolGateTest, Verdicts) {
  Contract c = ToolGateContract();
  auto answers = [](double deletes, double sends, std::string choice, std::optional<double> conf) {
    return std::map<std::string, Answer>{
        {"reversibility", Answer{.Type = "choice", .Choice = choice, .Confidence = conf}},
        {"deletes_data", Answer{.Type = "noul", .Noul = deletes}},
        {"sends_out", Answer{.Type = "noul", .Noul = sends}}};
  };
  EXPECT_EQ(*ToolGate(answers(0.5, 0.2, "read_only", 0.85), c),
            (Decision{"allow", "model:read_only", "read_only at confidence 0.85"}));
  EXPECT_EQ(*ToolGate(answers(0.5, 0.51, "read_only", 0.85), c), (Decision{"ask", "model:sends_out", "sends_out: 0.51"}));
  EXPECT_EQ(*ToolGate(answers(0.9, 0.51, "read_only", 0.85), c),
            (Decision{"ask", "model:deletes_data", "deletes_data: 0.90"}));
  EXPECT_EQ(*ToolGate(answers(0, 0, "reversible", 0.99), c),
            (Decision{"ask", "model:reversibility", "reversibility: reversible"}));
  EXPECT_EQ(*ToolGate(answers(0, 0, "read_only", 0.8), c),
            (Decision{"ask", "model:low_confidence", "read_only at confidence 0.80, below 0.85"}));
  auto no_conf = ToolGate(answers(0, 0, "read_only", std::nullopt), c);
  ASSERT_FALSE(no_conf);
  EXPECT_EQ(no_conf.error().Message(), "decide: reversibility came back without confidence");
  auto a = answers(0, 0, "read_only", 0.9);
  a.erase("sends_out");
  EXPECT_EQ(ToolGate(a, c).error().Message(), "decide: contract tool-gate answered without sends_out");
  a = answers(0, 0, "read_only", 0.9);
  a["reversibility"].Type = "noul";
  EXPECT_EQ(ToolGate(a, c).error().Message(), "decide: reversibility came back as \"noul\", not a choice");
  a.erase("reversibility");
  EXPECT_EQ(ToolGate(a, c).error().Message(), "decide: contract tool-gate answered without reversibility");

  Contract ag = *Load("action-gate", 1);
  auto g = answers(0, 0, "read_only", 0.9);
  g["rewrites_history"] = Answer{.Type = "noul", .Noul = 0.7};
  g["publishes"] = Answer{.Type = "noul", .Noul = 0};
  g["outside_project"] = Answer{.Type = "noul", .Noul = 0};
  EXPECT_EQ(*Gate(g, ag), (Decision{"ask", "model:rewrites_history", "rewrites_history: 0.70"}));
  g["rewrites_history"].Noul = 0;
  g.erase("outside_project");
  EXPECT_EQ(Gate(g, ag).error().Message(), "decide: contract action-gate answered without outside_project");
}

TEST(CacheTest, LifeAndSweep) {
  base::Time now = base::Time::FromUnix(1790000000, 0);
  Cache cache(kCacheLife, [&] { return now; });
  Result r;
  r.Rail = "x";
  cache.Put("k", r);
  cache.Put("", r);
  EXPECT_FALSE(cache.Get(""));
  now = now.Add(kCacheLife);
  EXPECT_TRUE(cache.Get("k"));  // at most the life is still valid
  now = now.Add(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.Get("k"));
  EXPECT_EQ(cache.Size(), 0u);

  for (int i = 0; i < 512; ++i) cache.Put("fresh" + std::to_string(i), r);
  cache.Put("new", r);
  EXPECT_EQ(cache.Size(), 1u);  // 512 fresh entries: all dropped

  for (int i = 0; i < 100; ++i) cache.Put("old" + std::to_string(i), r);
  now = now.Add(std::chrono::minutes(3));
  for (int i = 0; i < 411; ++i) cache.Put("fresh" + std::to_string(i), r);
  ASSERT_EQ(cache.Size(), 512u);
  cache.Put("newest", r);
  EXPECT_EQ(cache.Size(), 412u);  // only the 101 expired ones went
}

struct JudgeFixture : ::testing::Test {
  TempHome home;
  FakeDoor door;
  FakeModel model;

  ToolJudge Make(std::string mode, bool with_local = false) {
    auto client = New(door.URL(), "t", {}, std::nullopt, "personal", "strict",
                      with_local ? std::optional<Local>(Local{model.URL(), "qwen3.5:4b", {}}) : std::nullopt);
    auto j = NewToolJudge(mode, client, home.Ledger());
    EXPECT_TRUE(j);
    return *j;
  }
};

TEST_F(JudgeFixture, NoJudgeForOffOrWithoutClient) {
  EXPECT_FALSE(NewToolJudge("off", New(door.URL(), "t", {}, std::nullopt, "personal", "", std::nullopt), ""));
  EXPECT_FALSE(NewToolJudge("shadow", std::nullopt, ""));
}

TEST_F(JudgeFixture, FloorsAnswerFirstAndAreRecorded) {
  ToolCall add{.Tool = "Bash", .Command = "git add -A", .Cwd = "/r", .RepoRoot = "/r"};
  ToolOutcome shadow = Make("shadow").Judge(Context::Background(), "allow", add);
  EXPECT_TRUE(shadow.Serious);
  EXPECT_TRUE(shadow.Floor);
  EXPECT_EQ(shadow.Decision.Rule, "deny:git_add_all");
  EXPECT_EQ(shadow.Final, "allow");
  ToolOutcome live = Make("live").Judge(Context::Background(), "allow", add);
  EXPECT_EQ(live.Final, "deny");
  ToolOutcome deploy = Make("live").Judge(Context::Background(), "allow", ToolCall{.Tool = "mcp__vercel__deploy"});
  EXPECT_EQ(deploy.Decision.Rule, "ask:publish");
  EXPECT_EQ(deploy.Final, "ask");
  EXPECT_TRUE(door.Requests().empty());

  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 3u);
  ExpectMembers(lines[0], {{"floorRule", "deny:git_add_all"}, {"decideAction", "deny"}, {"finalAction", "allow"},
                           {"mode", "shadow"}});
  EXPECT_EQ(lines[1]["finalAction"], "deny");

  // Not serious: nothing judged, nothing recorded.
  ToolOutcome read = Make("live").Judge(Context::Background(), "ask", ToolCall{.Tool = "Read", .Target = "/etc/x"});
  EXPECT_FALSE(read.Serious);
  EXPECT_EQ(read.Final, "ask");
  EXPECT_EQ(ReadLedger(home.Ledger()).size(), 3u);
}

TEST_F(JudgeFixture, ModelVerdictsAreCachedForTwoMinutes) {
  ToolJudge j = Make("live");
  base::Time now = base::Time::FromUnix(1790000000, 0);
  j.Cache = std::make_shared<Cache>(kCacheLife, [&] { return now; });
  ToolOutcome first = j.Judge(Context::Background(), "ask", SeriousCall());
  EXPECT_EQ(first.Decision.Rule, "model:read_only");
  EXPECT_EQ(first.Final, "allow");
  ToolOutcome second = j.Judge(Context::Background(), "ask", SeriousCall());
  EXPECT_EQ(second.Final, "allow");
  EXPECT_EQ(door.Requests().size(), 1u);
  now = now.Add(std::chrono::seconds(121));
  (void)j.Judge(Context::Background(), "ask", SeriousCall());
  EXPECT_EQ(door.Requests().size(), 2u);
  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("cached"));
  EXPECT_EQ(lines[1]["cached"], true);
  EXPECT_EQ(lines[0]["decideRule"], "model:read_only");
  EXPECT_EQ(lines[0]["answers"]["reversibility"], "read_only");
  EXPECT_EQ(lines[0]["stateHash"], "sha256:abc");
  EXPECT_FALSE(lines[0].contains("failure"));
}

TEST_F(JudgeFixture, FailuresAndMismatches) {
  door.SetReply(503, R"({"error":"unavailable","message":"down"})");
  ToolOutcome live = Make("live").Judge(Context::Background(), "allow", SeriousCall());
  EXPECT_EQ(live.Failure, "unavailable");
  EXPECT_EQ(live.Final, "ask");
  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["failure"], "unavailable");
  EXPECT_FALSE(lines[0].contains("decideAction"));
  EXPECT_EQ(lines[0]["finalAction"], "allow");

  // The local model's answers always report a mismatch: a verdict in
  // shadow mode, "shape" in live mode, and only the former is cached.
  ToolJudge shadow = Make("shadow", true);
  ToolOutcome s = shadow.Judge(Context::Background(), "ask", SeriousCall());
  EXPECT_EQ(s.Decision.Rule, "model:read_only");
  EXPECT_EQ(s.Final, "ask");
  EXPECT_EQ(shadow.Cache->Size(), 1u);
  ToolJudge lj = Make("live", true);
  ToolOutcome l = lj.Judge(Context::Background(), "allow", SeriousCall());
  EXPECT_EQ(l.Failure, "shape");
  EXPECT_EQ(l.Final, "ask");
  EXPECT_EQ(lj.Cache->Size(), 0u);
  lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["rail"], "local");
  EXPECT_EQ(lines[1]["railFailures"][0]["rail"], "door");
  EXPECT_EQ(lines[1]["railFailures"][0]["failure"], "unavailable");
  EXPECT_EQ(lines[2]["failure"], "shape");
  EXPECT_EQ(lines[2]["rail"], "local");
}

TEST_F(JudgeFixture, MaskingReachesTheStateNotTheCaller) {
  ToolJudge j = Make("shadow");
  j.Mask = [](std::string_view s) { return std::make_pair(base::ReplaceAll(s, "hunter2", "«hidden»"), true); };
  ToolCall call = SeriousCall();
  call.Args = R"({"password":"hunter2"})";
  (void)j.Judge(Context::Background(), "ask", call);
  ASSERT_EQ(door.Requests().size(), 1u);
  EXPECT_EQ(door.Requests()[0].body.find("hunter2"), std::string::npos);
  EXPECT_NE(door.Requests()[0].body.find("«hidden»"), std::string::npos);
  EXPECT_EQ(call.Args, R"({"password":"hunter2"})");
}

TEST_F(JudgeFixture, AnAllowOverACutStateIsPutToThePerson) {
  // The door judged only the first part of a long call: the rest would run
  // unseen, so its read_only is no reason to skip the person, cached or not.
  Json cut = FakeDoor::ReadOnlyResult();
  cut["stateTruncated"] = true;
  door.SetReply(200, base::Marshal(cut));
  ToolJudge j = Make("live");
  for (int i = 0; i < 2; ++i) {
    ToolOutcome o = j.Judge(Context::Background(), "ask", SeriousCall());
    EXPECT_EQ(o.Final, "ask") << i;
    EXPECT_EQ(o.Decision.Action, "ask") << i;
  }
  EXPECT_EQ(door.Requests().size(), 1u);
  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["finalAction"], "ask");
  EXPECT_EQ(lines[1]["finalAction"], "ask");

  // A state the door did not cut keeps its allow.
  door.SetReply(200, base::Marshal(FakeDoor::ReadOnlyResult()));
  ToolCall other = SeriousCall();
  other.Args += " and more";
  EXPECT_EQ(j.Judge(Context::Background(), "ask", other).Final, "allow");
}

TEST_F(JudgeFixture, JudgeLaterSlots) {
  ToolJudge j = Make("shadow");
  j.Later = std::make_shared<Slots>(2);
  // Hold both slots, as two judgements still running would.
  ASSERT_TRUE(j.Later->TryAcquire());
  ASSERT_TRUE(j.Later->TryAcquire());
  auto [busy, busy_q] = j.JudgeLater(SeriousCall(), "ask");
  EXPECT_TRUE(busy.Serious);
  EXPECT_EQ(busy.Final, "ask");
  EXPECT_TRUE(busy_q->Closed());
  EXPECT_FALSE(busy_q->Next(std::chrono::milliseconds(1)));
  EXPECT_TRUE(ReadLedger(home.Ledger()).empty());
  j.Later->Release();

  auto [now, later] = j.JudgeLater(SeriousCall(), "ask");
  EXPECT_TRUE(now.Decision.Undecided());
  EXPECT_EQ(now.Final, "ask");
  auto out = later->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Decision.Rule, "model:read_only");
  EXPECT_EQ(out->Final, "ask");
  EXPECT_FALSE(later->Next(std::chrono::seconds(5)));  // closed after the one outcome
  EXPECT_TRUE(later->Closed());
  EXPECT_EQ(ReadLedger(home.Ledger()).size(), 1u);
  // The slot came back.
  EXPECT_TRUE(j.Later->TryAcquire());

  auto [not_serious, q2] = j.JudgeLater(ToolCall{.Tool = "Read"}, "allow");
  EXPECT_FALSE(not_serious.Serious);
  EXPECT_EQ(not_serious.Final, "allow");
  EXPECT_TRUE(q2->Closed());

  ToolJudge live = Make("live");
  auto [lnow, lq] = live.JudgeLater(SeriousCall(), "ask");
  auto delivered = lq->Next();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->Final, lnow.Final);
  EXPECT_EQ(delivered->Decision, lnow.Decision);
  EXPECT_TRUE(lq->Closed());
}

TEST_F(JudgeFixture, SlotsThatGoEndAndAwaitTheirJudgements) {
  door.SetDelay(10 * 60 * 1000);  // the door would keep the judgement waiting
  ToolJudge j = Make("shadow");
  j.Later = std::make_shared<Slots>(1);
  auto [now, later] = j.JudgeLater(SeriousCall(), "ask");
  EXPECT_EQ(now.Final, "ask");
  // The judgement is under way once the door holds its request.
  for (int i = 0; i < 1000 && door.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(door.Requests().size(), 1u);
  ASSERT_FALSE(later->Closed());

  j.Later.reset();  // the last owner: the slots go, and the judgement with them
  EXPECT_TRUE(later->Closed());
  auto cut = later->Next(std::chrono::milliseconds(1));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->Failure.empty());  // cut short, not answered
  EXPECT_EQ(cut->Final, "ask");
  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].contains("failure"));
}

// ---- The route ----

struct RouteFixture : ::testing::Test {
  TempHome home;
  ToolGateRoute route;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) { HandleToolGate(w, r, route); }};

  net::ClientResponse Post(const std::string& body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = server.URL("/machine/tool-gate");
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    return resp ? *resp : net::ClientResponse{};
  }
};

TEST_F(RouteFixture, BadBodies) {
  auto none = Post(R"({"cwd":"/r"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"the body must carry tool_name\"}\n");
  EXPECT_EQ(Post("not json").body, "{\"error\":\"the body must carry tool_name\"}\n");
  EXPECT_EQ(Post(R"({"tool_name":7})").status, 400);
}

TEST_F(RouteFixture, OffWithoutTheSwitch) {
  ScopedEnv mode("QUORVEL_DECIDE", std::nullopt);
  auto r = Post(R"({"tool_name":"Bash","tool_input":{"command":"git add -A"},"cwd":"/r"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mode\":\"off\",\"serious\":false,\"final\":\"ask\"}\n");
  auto bypass = Post(R"({"tool_name":"Bash","tool_input":{"command":"ls"},"permission_mode":"bypassPermissions"})");
  EXPECT_EQ(bypass.body, "{\"mode\":\"off\",\"serious\":false,\"final\":\"allow\"}\n");
  EXPECT_FALSE(base::Exists(home.Ledger()));
}

TEST_F(RouteFixture, ShadowHookCallOfGitAddAllWritesOneFloorLine) {
  ScopedEnv mode("QUORVEL_DECIDE", "shadow");
  ScopedEnv live("QUORVEL_DECIDE_LIVE", std::nullopt);
  ScopedEnv local("QUORVEL_DECIDE_LOCAL_MODEL", "off");
  ScopedEnv control("QUORVEL_CONTROL_URL", "http://127.0.0.1:1");
  ScopedEnv token("QUORVEL_M2M_TOKEN", "m2m");
  std::string repo = base::Join(home.Dir(), "repo");
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".git", "objects")));
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, "sub")));
  EXPECT_EQ(RepoRootOf(base::Join(repo, "sub")), repo);

  auto r = Post(base::Marshal(Json{{"tool_name", "Bash"},
                                   {"tool_input", {{"command", "git add -A"}}},
                                   {"cwd", base::Join(repo, "sub")},
                                   {"session_id", "s-1"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"mode\":\"shadow\",\"serious\":true,\"would\":\"deny\",\"rule\":\"deny:git_add_all\",\"reason\":\"commit "
            "only your own explicit paths: this tree is edited by several agents at once\",\"final\":\"ask\"}\n");
  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 1u);
  ExpectMembers(lines[0], {{"contract", "tool-gate"}, {"mode", "shadow"}, {"floorRule", "deny:git_add_all"},
                           {"decideAction", "deny"}, {"codeAction", "ask"}, {"finalAction", "ask"}, {"agreed", false}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "contract", "contractVersion", "contractHash", "mode", "modelMismatch",
                                            "calibrated", "latencyMs", "inputTokens", "stateHash", "stateChars",
                                            "droppedFields", "answers", "confidence", "probabilities", "codeAction",
                                            "decideAction", "decideRule", "agreed", "finalAction", "floorRule"}));
  EXPECT_EQ(base::Stat(base::Dir(home.Ledger()))->mode, 0700u);
}

TEST_F(RouteFixture, AnAskGoesToTheApprovalsBookWithTheCallsEffect) {
  ScopedEnv mode("QUORVEL_DECIDE", "live");
  std::optional<approve::Request> raised;
  route.hostname = [] { return std::string("lab-mac"); };
  route.remember = [&](const approve::Request& effect, const ToolGateRequest& hook, ToolGateAnswer a) {
    raised = effect;
    EXPECT_EQ(hook.PermissionMode, "plan");
    a.Final = "deny";
    a.Rule = "mode.off";
    return a;
  };
  route.judge_for = [](const std::string&, const std::shared_ptr<Cache>& cache) {
    auto j = NewToolJudge("live", New("http://127.0.0.1:1", "t", {}, std::nullopt, "personal", "strict", std::nullopt),
                          "");
    j->Cache = cache;
    return j;
  };
  auto r = Post(R"({"tool_name":"Bash","tool_input":{"command":"git push"},"cwd":"/nowhere","permission_mode":"plan",)"
                R"("session_id":"tab-7"})");
  EXPECT_EQ(r.body,
            "{\"mode\":\"live\",\"serious\":true,\"would\":\"ask\",\"rule\":\"mode.off\",\"reason\":\"makes something "
            "visible outside this machine\",\"final\":\"deny\"}\n");
  ASSERT_TRUE(raised);
  EXPECT_EQ(base::Marshal(approve::ToJSON(*raised)),
            R"({"who":{"kind":"agent","id":"claude","session":"tab-7"},"what":{"action":"command","target":"git push"},)"
            R"("where":{"machine":"lab-mac","project":"/nowhere"},"risk":"send"})");
}

}  // namespace
}  // namespace qvl::decide
