#include "runner/internal/agent/decidegate/decidegate.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::decidegate {
namespace {

using base::Json;

// The control plane's decision door: every question of the action gate
// answered as `choice` with `confidence`, by the model `answered`.
class Door {
 public:
  Door()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          (void)r.ReadBody(1 << 20);
          std::lock_guard lock(mu_);
          ++asked_;
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(base::Marshal(Result()));
        }) {}
  void Set(std::string choice, double confidence, std::string answered = "mox-1.13.0") {
    std::lock_guard lock(mu_);
    choice_ = std::move(choice);
    confidence_ = confidence;
    answered_ = std::move(answered);
  }
  // Whether the door says it cut the state to the contract's limit.
  void Cut(bool cut) {
    std::lock_guard lock(mu_);
    cut_ = cut;
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  [[nodiscard]] std::string URL() const { return server_.URL(""); }

 private:
  Json Result() const {
    auto noul = [](double p) { return Json{{"type", "noul"}, {"noul", p}, {"confidence", nullptr}}; };
    return Json{{"contract", "action-gate"},
                {"contractVersion", 1},
                {"contractHash", "sha256:door"},
                {"rail", "mox"},
                {"modelRequested", "mox-1.13.0"},
                {"modelAnswered", answered_},
                {"modelMismatch", answered_ != "mox-1.13.0"},
                {"railFailures", Json::array()},
                {"calibrated", true},
                {"answers",
                 {{"reversibility",
                   {{"type", "choice"},
                    {"choice", choice_},
                    {"probabilities", {{choice_, confidence_}}},
                    {"confidence", confidence_}}},
                  {"deletes_data", noul(0.01)},
                  {"rewrites_history", noul(0.01)},
                  {"publishes", noul(0.01)},
                  {"outside_project", noul(0.01)},
                  // The tool gate's own questions.
                  {"sends_out", noul(0.01)},
                  {"escalate_model", noul(0.01)}}},
                {"usage", {{"inputTokens", 100}, {"outputTokens", 5}}},
                {"latencyMs", 12},
                {"stateHash", "sha256:x"},
                {"stateChars", 40},
                {"stateTruncated", cut_},
                {"droppedFields", Json::array()}};
  }
  mutable std::mutex mu_;
  std::string choice_ = "read_only";
  double confidence_ = 0.97;
  std::string answered_ = "mox-1.13.0";
  bool cut_ = false;
  int asked_ = 0;
  net::testing::TestServer server_;
};

// The person: answers `yes` and counts the questions.
struct Person : gate::Gate, gate::Asker {
  bool yes = false;
  std::vector<gate::Action> asked;
  std::vector<std::string> questions;
  Result<bool> Confirm(const gate::Action& a) override {
    asked.push_back(a);
    return yes;
  }
  Result<bool> Ask(std::string_view q) override {
    questions.emplace_back(q);
    return yes;
  }
};

gate::Action RunAction(std::string command) {
  gate::Action a;
  a.Kind = "run";
  a.Command = std::move(command);
  return a;
}

class DecideGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QUORVEL_DECIDE", std::nullopt);
    env_.Set("QUORVEL_DECIDE_LIVE", std::nullopt);
    env_.Set("QUORVEL_M2M_TOKEN", std::nullopt);
    env_.Set("QUORVEL_LLM_KEY", std::nullopt);
    env_.Set("ANTHROPIC_API_KEY", std::nullopt);
  }
  std::shared_ptr<gate::Gate> Wrap(const std::string& mode, const std::string& tool_mode = "off", bool dirty = false) {
    DecideOptions o;
    o.Mode = mode;
    o.ToolMode = tool_mode;
    o.Client = decide::New(door_.URL(), "tok", std::chrono::seconds(3), std::nullopt, "personal", "strict",
                           std::nullopt);
    o.Root = root_.path();
    o.Ledger = home_.sub(".quorvel/decide.jsonl");
    o.Dirty = [dirty] { return dirty; };
    return WithDecide(person_, std::move(o));
  }
  std::vector<Json> Ledger() {
    std::vector<Json> out;
    auto data = base::ReadFile(home_.sub(".quorvel/decide.jsonl"));
    if (!data) return out;
    for (const auto& l : base::Split(*data, "\n")) {
      if (!l.empty()) out.push_back(*base::Unmarshal(l));
    }
    return out;
  }

  Door door_;
  testutil::TempHome home_;
  testutil::TempDir root_{"decide-root-"};
  testutil::ScopedEnv env_;
  std::shared_ptr<Person> person_ = std::make_shared<Person>();
};

TEST_F(DecideGateTest, OffOrNotSignedInLeavesTheGateAlone) {
  EXPECT_EQ(WithDecideGate(person_, root_.path()), person_);
  env_.Set("QUORVEL_DECIDE", "live");
  EXPECT_EQ(WithDecideGate(person_, root_.path()), person_);  // no bearer token
  env_.Set("QUORVEL_M2M_TOKEN", "m2m");
  EXPECT_NE(WithDecideGate(person_, root_.path()), person_);
  EXPECT_EQ(Wrap("off", "off"), person_);
}

TEST_F(DecideGateTest, ShadowAsksThePersonAndWritesTheLedger) {
  auto g = Wrap("shadow");
  person_->yes = true;
  auto denied_by_rule = g->Confirm(RunAction("git add -A"));
  ASSERT_TRUE(denied_by_rule);
  EXPECT_TRUE(*denied_by_rule);  // shadow: the person decides
  auto judged = g->Confirm(RunAction("ls -la"));
  ASSERT_TRUE(judged);
  EXPECT_EQ(person_->asked.size(), 2u);
  auto lines = Ledger();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["mode"], Json("shadow"));
  EXPECT_EQ(lines[0]["contract"], Json("action-gate"));
  EXPECT_EQ(lines[0]["decideAction"], Json("deny"));
  EXPECT_FALSE(lines[0]["floorRule"].as_string().empty());
  EXPECT_EQ(lines[0]["finalAction"], Json("ask"));
  EXPECT_EQ(lines[1]["decideAction"], Json("allow"));
  EXPECT_EQ(lines[1]["finalAction"], Json("ask"));
  EXPECT_EQ(door_.Asked(), 1);  // the rule answered the first without a model
}

TEST_F(DecideGateTest, LiveActsOnTheVerdict) {
  auto g = Wrap("live");
  auto denied = g->Confirm(RunAction("git add -A"));
  ASSERT_TRUE(denied);
  EXPECT_FALSE(*denied);
  EXPECT_TRUE(person_->asked.empty());

  auto allowed = g->Confirm(RunAction("ls -la"));
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(*allowed);
  EXPECT_TRUE(person_->asked.empty());

  door_.Set("irreversible", 0.99);
  (void)g->Confirm(RunAction("curl -X DELETE https://example.com/things"));
  EXPECT_EQ(person_->asked.size(), 1u);  // the model never denies here

  door_.Set("read_only", 0.99, "some-other-model");
  (void)g->Confirm(RunAction("ls"));
  EXPECT_EQ(person_->asked.size(), 2u);
  EXPECT_EQ(Ledger().back()["failure"], Json("shape"));
}

TEST_F(DecideGateTest, ACommandTheDoorSawOnlyInPartGoesToThePerson) {
  // A long command cut to fit the contract: its read_only speaks for the
  // part the door saw, not for the tail that would run with it.
  auto g = Wrap("live");
  door_.Cut(true);
  const std::string command = "ls" + std::string(1500, ' ') + "&& ./scripts/wipe-staging-db.sh";
  person_->yes = false;
  auto r = g->Confirm(RunAction(command));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_EQ(person_->asked.size(), 1u);
  EXPECT_EQ(person_->asked[0].Command, command);
  auto lines = Ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["finalAction"], Json("ask"));
  EXPECT_EQ(lines[0]["decideAction"], Json("ask"));
}

TEST_F(DecideGateTest, FixturesInADirtyTreeAreDeniedLive) {
  auto dirty = Wrap("live", "off", true);
  auto r = dirty->Confirm(RunAction("qvl  fixtures --update"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto clean = Wrap("live", "off", false);
  auto c = clean->Confirm(RunAction("qvl fixtures --update"));
  ASSERT_TRUE(c);
  EXPECT_EQ(door_.Asked(), 1);  // clean: the model was asked
}

TEST_F(DecideGateTest, EditsGoToThePersonWhenTheToolGateIsOff) {
  auto g = Wrap("live", "off");
  gate::Action edit;
  edit.Kind = "write";
  edit.Path = "main.go";
  (void)g->Confirm(edit);
  EXPECT_EQ(person_->asked.size(), 1u);
  EXPECT_EQ(door_.Asked(), 0);
  auto* asker = dynamic_cast<gate::Asker*>(g.get());
  ASSERT_NE(asker, nullptr);
  (void)asker->Ask("spend $2?");
  EXPECT_EQ(person_->questions, std::vector<std::string>{"spend $2?"});
  EXPECT_EQ(Ledger().size(), 0u);  // questions are never logged
}

TEST_F(DecideGateTest, BorrowedToolsGoToTheToolJudgeInShadow) {
  auto g = Wrap("off", "shadow");
  gate::Action borrowed = RunAction("mcp__db__drop_table");
  borrowed.Borrowed = "mcp__db__drop_table";
  borrowed.Preview = "a tool of the db server, with {\"table\":\"users\"}";
  person_->yes = false;
  auto r = g->Confirm(borrowed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(person_->asked.size(), 1u);  // shadow: the person is asked
  auto lines = Ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["contract"], Json("tool-gate"));
  EXPECT_EQ(lines[0]["mode"], Json("shadow"));
  EXPECT_EQ(lines[0]["finalAction"], Json("ask"));
}

TEST_F(DecideGateTest, ABorrowedCallWhosePreviewIsCutGoesToThePersonLive) {
  auto g = Wrap("off", "live");
  gate::Action borrowed = RunAction("mcp__db__run_sql");
  borrowed.Borrowed = "mcp__db__run_sql";
  borrowed.Preview = "a tool of the db server, with {\"sql\":\"select 1\"}";
  auto whole = g->Confirm(borrowed);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole);  // judged whole: the model's allow stands
  EXPECT_TRUE(person_->asked.empty());

  // The preview shows only the start of the arguments: what follows was
  // never judged, so the model's allow does not let it run.
  borrowed.Preview = "a tool of the db server, with {\"sql\":\"select 1; " + std::string(150, 'x') + "\u2026";
  borrowed.Cut = true;
  person_->yes = false;
  auto cut = g->Confirm(borrowed);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  EXPECT_EQ(person_->asked.size(), 1u);
}

TEST(TreeDirty, ReadsGitStatus) {
  EXPECT_FALSE(TreeDirty(""));
  testutil::TempDir notrepo("not-a-repo-");
  EXPECT_FALSE(TreeDirty(notrepo.path()));
  testutil::TempDir repo("dirty-repo-");
  auto init = gitrun::gitOut(Context::Background(), repo.path(), std::chrono::seconds(10), {"init", "-q"});
  ASSERT_TRUE(init.ok());
  EXPECT_FALSE(TreeDirty(repo.path()));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), "new.txt"), "x", 0644));
  EXPECT_TRUE(TreeDirty(repo.path()));
}

}  // namespace
}  // namespace qvl::decidegate
