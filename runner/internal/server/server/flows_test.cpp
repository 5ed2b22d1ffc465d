#include "runner/internal/server/server/flows.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/test_support.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::server {
namespace {

TEST(Flows, RailChoosesTheDriver) {
  std::vector<std::string> asked;
  auto have = [&](std::string_view rail) -> Result<> {
    asked.emplace_back(rail);
    return Ok();
  };
  auto lack = [](std::string_view) -> Result<> { return Fail(Error("no key of your own is stored")); };
  struct Case {
    std::string rail;
    bool can_route;
    bool keyed;
    std::string want;  // the driver, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false, true, "claude-cli", true},
      {"subscription", true, true, "claude-cli", true},
      {"auto", true, true, "auto", true},
      {"auto", false, true, "claude-cli", true},
      {"sdk", false, true, "api-sdk", true},
      {"byok", false, true, "api-byok", true},
      {"byok", true, false, R"(agent "fixer": no key of your own is stored)", false},
      {"sdk", true, false, R"(agent "fixer": no key of your own is stored)", false},
      {"cloud", true, true, R"(agent "fixer" asks for the unknown rail "cloud")", false},
  };
  for (const auto& c : cases) {
    agentdef::Def def;
    def.Name = "fixer";
    def.Prompt = "p";
    def.Rail = c.rail;
    auto got = railDriver(def, c.can_route, c.keyed ? std::function<Result<>(std::string_view)>(have)
                                                     : std::function<Result<>(std::string_view)>(lack));
    ASSERT_EQ(got.has_value(), c.ok) << c.rail;
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.rail;
  }
  // Only the key rails look for a credential.
  EXPECT_EQ(asked, (std::vector<std::string>{"sdk", "byok"}));
}

TEST(Flows, FleetRequestCarriesTheDefinition) {
  flowlanes::AgentCall call;
  call.Def.Name = "fixer";
  call.Def.Prompt = "p";
  call.Def.Model = "opus";
  call.Def.ReadOnly = true;
  call.Def.Isolation = "inplace";
  call.Def.Rail = "auto";
  call.Prompt = "do it";
  call.Outs = {"x"};
  call.Dir = "/w";
  auto req = fleetRequest("proj", true, call, {});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->RepoID, "proj");
  EXPECT_EQ(req->Scope.Instruction, "do it");
  EXPECT_EQ(req->Isolation, "inplace");
  EXPECT_EQ(req->Driver, "auto");
  EXPECT_TRUE(req->ReadOnly);
  EXPECT_EQ(req->Model, "opus");
  EXPECT_TRUE(req->Branch.empty() && req->TaskID.empty() && req->Scope.Paths.empty());
}

TEST(Flows, SlugsAndClaimIDs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fix tests!", "fix-tests"}, {"!!!", "step"},       {"Ünïcode", "n-code"},
      {"  a  b ", "a--b"},         {"", "step"},          {"run-2", "run-2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeSlug(in), want) << in;
  EXPECT_EQ(orderClaimID("nightly", "Fix tests!"), "flow-nightly-fix-tests");
}

TEST(Flows, FirstWordAndCallPrompt) {
  EXPECT_EQ(firstWord({"  ", "<nil>", " quota hit ", "later"}), "quota hit");
  EXPECT_EQ(firstWord({"", "<nil>"}), "");
  agentdef::Def def;
  def.Name = "r";
  def.Prompt = "  Review.\n";
  EXPECT_EQ(callPrompt(def, " \t"), "Review.");
  EXPECT_EQ(callPrompt(def, " fix the login page "),
            "Review.\n\nThe person calling you asks for this now:\nfix the login page");
}

TEST(Flows, HoldClaimsAndReleasesAndYieldsToOthers) {
  testutil::TempDir root;
  EXPECT_FALSE(holdFor(root.path(), "nightly"));  // no hub: no hook, no files
  const std::string hub = base::Join(root.path(), ".agent-hub");
  ASSERT_TRUE(base::MkdirAll(hub, 0755));
  auto hold = holdFor(root.path(), "nightly");
  ASSERT_TRUE(hold);

  auto release = hold("Fix tests!", {"src/a.cpp"});
  ASSERT_TRUE(release) << release.error().Message();
  auto claims = agenthub::Load(hub);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ((*claims)[0].ID, "flow-nightly-fix-tests");
  EXPECT_EQ((*claims)[0].Task, "flow nightly: Fix tests!");
  EXPECT_EQ((*claims)[0].Room, "nightly");
  // A claim of the same step left over never blocks the step.
  auto again = hold("Fix tests!", {"src"});
  ASSERT_TRUE(again) << again.error().Message();
  (*again)();
  EXPECT_TRUE(agenthub::Load(hub)->empty());

  const base::Time now = base::Time::Now();
  ASSERT_TRUE(agenthub::Save(hub, now, std::chrono::hours(1),
                             agenthub::Claim{.ID = "tidy", .Task = "tidy src", .Paths = {"src"}, .Role = "",
                                             .Room = "", .Started = "", .Heartbeat = "", .Lease = ""}));
  auto refused = hold("Fix tests!", {"README", "src/a.cpp"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "src/a.cpp is held by tidy (tidy src): agree with them before this step runs");
  EXPECT_EQ(agenthub::Load(hub)->size(), 1u);
}

TEST(Flows, WritersOfOneFlowShareOneLock) {
  auto a = flowWriteLock("/w/.quorvel/flows", "x");
  auto b = flowWriteLock("/w/.quorvel/flows", "x");
  auto c = flowWriteLock("/w/.quorvel/flows", "y");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

// A started run of a one-step human flow.
std::shared_ptr<flowrun::Run> humanRun() {
  flowfile::Pair pair;
  pair.Name = "h";
  pair.Flow.name = "h";
  schema::Block b;
  b.name = "ask";
  b.kind = "non-deterministic";
  b.blade = "effect";
  b.capabilities = {"human.review"};
  pair.Flow.blocks.push_back(b);
  lane::Offer offer;
  offer.id = "human";
  offer.effects = {"human.review"};
  pair.Run.Lanes.lanes.push_back(offer);
  flowfile::Body body;
  body.Lane = "human";
  body.Ask = "ok?";
  pair.Run.Bodies["ask"] = body;
  auto run = flowrun::Run::Start(pair, {}, {});
  EXPECT_TRUE(run) << run.error().Message();
  return run ? *run : nullptr;
}

TEST(Flows, SweepKeepsUnfinishedRunsAndTheNewestFiftyFinished) {
  FlowRuns runs;
  const base::Time now = base::Time::Now();
  auto entry = [&](base::Time at, bool stopped) {
    auto e = std::make_shared<FlowEntry>();
    e->run = humanRun();
    e->at = at;
    e->cancel = [] {};
    if (stopped) e->stop();
    return e;
  };
  // A run awaiting approval for a week stays; a finished one older than a
  // day goes.
  runs.put("waiting", entry(now.Add(-std::chrono::hours(24 * 7)), false));
  runs.put("old", entry(now.Add(-std::chrono::hours(25)), true));
  for (int i = 0; i < 51; ++i) runs.put("f" + std::to_string(i), entry(now.Add(-std::chrono::minutes(60 - i)), true));
  auto all = runs.all();
  EXPECT_EQ(all.size(), 51u);  // the waiting one and the newest fifty finished
  EXPECT_TRUE(runs.get("waiting"));
  EXPECT_FALSE(runs.get("old"));
  EXPECT_FALSE(runs.get("f0"));
  EXPECT_TRUE(runs.get("f1"));
  EXPECT_EQ(all.front().get(), runs.get("waiting").get());  // oldest start first
  // A stopped entry that never settled reads as cancelled.
  EXPECT_EQ(runs.get("f1")->state()["status"], "cancelled");
  EXPECT_EQ(runs.get("waiting")->state()["status"], "awaiting_approval");
}

// A runner without a fleet: an agent call says so once the agent loads,
// and a flow's agent steps fail with the same reason.
TEST(Flows, WithoutAFleetAgentsCannotBeCalled) {
  testutil::TempDir root;
  const std::string repo = base::Join(root.path(), "proj");
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".quorvel/agents"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".quorvel/agents/fixer.yaml"), "prompt: p\n", 0644));
  testing::RoutedServer served(root.path(), "tok");
  ASSERT_TRUE(served.Registered());
  auto run = [&](const std::string& method, const std::string& target, std::string body = "") {
    return served.Do(method, target, std::move(body));
  };
  auto [missing, missing_body] = run("POST", "/agents/nobody/run?ws=proj");
  EXPECT_EQ(missing, 404);  // the agent is looked for before the fleet
  EXPECT_EQ(missing_body["error"], "agent_unreadable");
  auto [code, body] = run("POST", "/agents/fixer/run?ws=proj");
  EXPECT_EQ(code, 503);
  EXPECT_EQ(body["error"], "no_fleet");
  EXPECT_EQ(body["message"], "this runner has no fleet to call an agent with");

  auto [put, put_body] = run("PUT", "/flows/file?ws=proj", R"({"name":"fix","flow":{"name":"fix","blocks":[
    {"name":"mend","kind":"non-deterministic","blade":"effect","capabilities":["llm.infer"],
     "out":[{"name":"summary","type":"string"}]}]},
   "run":{"lanes":{"name":"here","lanes":[{"id":"agent.claude","effects":["llm.infer"],"egress":true}]},
          "bodies":{"mend":{"lane":"agent.claude","agent":"fixer","ask":"mend"}}}})");
  ASSERT_EQ(put, 200) << base::Marshal(put_body);
  auto [started, st] = run("POST", "/flows/runs", R"({"name":"fix","ws":"proj"})");
  ASSERT_EQ(started, 200) << base::Marshal(st);
  EXPECT_EQ(st["plan"][0]["egress"], "unknown");
  const std::string id = st["id"].as_string();
  ASSERT_EQ(run("POST", "/flows/runs/" + id + "/approve").first, 200);
  base::Json got;
  testutil::Eventually([&] {
    got = run("GET", "/flows/runs/" + id).second;
    return got["status"] == "failed";
  }, std::chrono::seconds(30));
  ASSERT_EQ(got["status"], "failed") << base::Marshal(got);
  EXPECT_NE(got["steps"][0]["reason"].as_string().find(
                R"(the "agent.claude" lane cannot run here: this runner has no fleet to call an agent with)"),
            std::string::npos)
      << base::Marshal(got);
  served.server().Close();
}

}  // namespace
}  // namespace qvl::server
