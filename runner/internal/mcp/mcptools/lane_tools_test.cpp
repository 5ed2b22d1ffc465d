#include "runner/internal/mcp/mcptools/lane_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/mcp/mcptools/fuzz/knowledge_entry.hpp"
#include "runner/internal/mcp/mcptools/shown.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::testing::Call;
using namespace std::chrono_literals;

mcplocal::CommandResult Out(std::string output) { return mcplocal::CommandResult{.Output = std::move(output), .Err = {}}; }
mcplocal::CommandResult Bad(std::string output, std::string err) {
  return mcplocal::CommandResult{.Output = std::move(output), .Err = Error(std::move(err))};
}

// A working copy with a lane queue script, an office with the claim
// "seat-a", and the outside programs played by the test.
class LaneTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root_ + "/.git", 0755));
    ASSERT_TRUE(base::MkdirAll(root_ + "/.agent-hub", 0755));
    hub_ = agenthub::Dir(root_);
    ASSERT_TRUE(agenthub::Save(hub_, base::Time::Now(), 2h, agenthub::Claim{.ID = "seat-a", .Task = "ship it"}));
    old_ = mcplocal::SetCommandHook([this](const Context&, const std::string& dir, const std::vector<std::string>& argv,
                                           base::Duration timeout) {
      ran_.push_back(argv);
      dirs_.push_back(dir);
      limits_.push_back(timeout);
      mcplocal::CommandResult r = replies_.empty() ? mcplocal::CommandResult{} : replies_.front();
      if (!replies_.empty()) replies_.erase(replies_.begin());
      return r;
    });
  }
  void TearDown() override { (void)mcplocal::SetCommandHook(old_); }
  void Script() {
    ASSERT_TRUE(base::MkdirAll(root_ + "/scripts", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/scripts/lane-queue.mjs", "// queue\n", 0644));
  }

  testutil::TempDir dir_{"lane-tools"};
  std::string root_ = dir_.path();
  std::string hub_;
  std::vector<std::vector<std::string>> ran_;
  std::vector<std::string> dirs_;
  std::vector<base::Duration> limits_;
  std::vector<mcplocal::CommandResult> replies_;
  mcplocal::CommandHook old_;
};

TEST_F(LaneTools, SubmitRefusesInTheOrderOfItsChecks) {
  auto t = laneSubmit(root_, hub_);
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"id":"ghost","task":"qvl-1","run":["x"]})", "no claim [ghost] — call office_claim first, then speak"},
      {R"({"id":"seat-a","task":"qvl-1","run":["x"]})", "task is a card key such as QVL-123"},
      {R"({"id":"seat-a","task":"QVL","run":["x"]})", "task is a card key such as QVL-123"},
      {R"({"id":"seat-a","task":"QVL-1","lane":"Fast","run":["x"]})", "lane is a lane name such as fast"},
      {R"({"id":"seat-a","task":"QVL-1","lane":"a23456789012345678901234x","run":["x"]})",
       "lane is a lane name such as fast"},
      {R"({"id":"seat-a","task":"QVL-1","run":["  ",""]})",
       "run needs at least one test command: the queue takes proven commits only"},
      {R"({"id":"seat-a","task":"QVL-1","run":["pnpm test"]})",
       "this working copy has no lane queue (scripts/lane-queue.mjs); merge origin/dev first"},
  };
  for (const auto& c : cases) {
    auto a = Call(t, c.args);
    EXPECT_TRUE(a.IsError) << c.args;
    EXPECT_EQ(a.Text, c.want) << c.args;
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(LaneTools, SubmitProvesThenSubmitsAndStopsAtARedProof) {
  Script();
  auto t = laneSubmit(root_, hub_);
  replies_ = {Bad(std::string(4000, 'r'), "exit status 1")};
  auto red = Call(t, R"({"id":"seat-a","task":"QVL-9","run":[" pnpm test ","vitest"]})");
  EXPECT_TRUE(red.IsError);
  EXPECT_EQ(red.Text, "the proof is red, nothing was queued:\n…" + std::string(1500, 'r'));
  ASSERT_EQ(ran_.size(), 1u) << "submit never runs after a red proof";
  const std::string script = ran_[0][1];
  EXPECT_TRUE(base::HasSuffix(script, "/scripts/lane-queue.mjs")) << script;
  const std::string proof = hub_ + "/lane/proof-QVL-9.json";
  EXPECT_EQ(ran_[0], (std::vector<std::string>{"node", script, "proof", "fast", "--task", "QVL-9", "--session", "seat-a",
                                                "--out", proof, "--run", "pnpm test", "--run", "vitest"}));
  EXPECT_EQ(dirs_[0], root_);
  EXPECT_EQ(limits_[0], base::Duration(20min));
  EXPECT_EQ(::access((hub_ + "/lane").c_str(), F_OK), 0);

  ran_.clear();
  replies_ = {Out("proven\n"), Out("  queued car\n")};
  auto ok = Call(t, R"({"id":"seat-a","task":"QVL-9","lane":"env-2","run":["pnpm test"]})");
  EXPECT_FALSE(ok.IsError) << ok.Text;
  EXPECT_EQ(ok.Text, "queued car\n\nNext: lane_status with id seat-a and task QVL-9. A refusal (review findings, a "
                     "conflict, a red smoke) arrives in office_inbox; fix it and call lane_submit again within 2 h.");
  ASSERT_EQ(ran_.size(), 2u);
  EXPECT_EQ(ran_[1], (std::vector<std::string>{"node", base::Dir(script) + "/env.mjs", "submit", "env-2", "--task",
                                                "QVL-9", "--proof", proof}));
  EXPECT_LE(limits_[1], base::Duration(20min));

  ran_.clear();
  replies_ = {Out("ok"), Bad("conflict", "x")};
  auto refused = Call(t, R"({"id":"seat-a","task":"QVL-9","run":["t"]})");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Text, "submit refused:\nconflict");
}

TEST_F(LaneTools, AScriptLinkThatLeadsOutIsNotRun) {
  testutil::TempDir outside("lane-outside");
  ASSERT_TRUE(base::WriteFileAtomic(outside.path() + "/evil.mjs", "//", 0644));
  ASSERT_TRUE(base::MkdirAll(root_ + "/scripts", 0755));
  ASSERT_EQ(::symlink((outside.path() + "/evil.mjs").c_str(), (root_ + "/scripts/lane-queue.mjs").c_str()), 0);
  auto a = Call(laneStatus(root_, hub_), "{}");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, "leads out of this working copy")) << a.Text;
  EXPECT_TRUE(ran_.empty());
}

TEST_F(LaneTools, StatusShowsCarsHoldsAndTheCallersPlace) {
  Script();
  auto t = laneStatus(root_, hub_);
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(agenthub::Post(hub_, "seat-a", "lane-queue-bot", "say", "answer " + std::to_string(i),
                               base::Time::FromUnix(1700000000 + i)));
  ASSERT_TRUE(agenthub::Post(hub_, "seat-a", "seat-b", "say", "not the queue", base::Time::Now()));
  replies_ = {Out(
      R"({"lane":"fast","cars":[{"key":"QVL-1","sha":"aaaaaaaaaaaa"},{"key":"QVL-2","sha":"bbbbbbbbbbbb"},)"
                R"({"key":"QVL-3","sha":"cc"}],"held":{"QVL-2":{"sha":"bbbbbbbbbbbb","reason":"flaky"},)"
                R"("QVL-3":{"sha":"other","reason":"stale"}},"blocked":{"key":"QVL-0","reason":"red main"},)"
                R"("deploy":{"key":"QVL-1"},"history":[{"at":"t1","key":"QVL-2","outcome":"dropped","reason":"late"}]})")};
  auto a = Call(t, R"({"id":"seat-a","task":"QVL-2"})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(ran_[0], (std::vector<std::string>{"node", ran_[0][1], "status", "fast", "--json", "--repo", root_}));
  EXPECT_EQ(limits_[0], base::Duration(60s));
  std::string want =
      "env/fast: 3 car(s) waiting\n"
      "  1. QVL-1 aaaaaaaaa\n"
      "  2. QVL-2 bbbbbbbbb  on hold: flaky  (yours)\n"
      "  3. QVL-3 cc\n"
      "the lane is STOPPED by QVL-0 until the owner clears it: red main\n"
      "a deploy of dev for QVL-1 holds the queue: the next car waits for it\n"
      "QVL-2 is number 2 in the queue\n"
      "  t1 dropped late\n"
      "the lane queue to seat-a:\n";
  EXPECT_TRUE(base::HasPrefix(a.Text, want)) << a.Text;
  EXPECT_FALSE(base::Contains(a.Text, "answer 1\n")) << "only the last five answers";
  EXPECT_TRUE(base::Contains(a.Text, "lane-queue-bot: answer 2\n")) << a.Text;
  EXPECT_TRUE(base::HasSuffix(a.Text, "lane-queue-bot: answer 6")) << a.Text;
  EXPECT_FALSE(base::Contains(a.Text, "not the queue"));

  replies_ = {Out(R"({"workerState":false,"cars":[]})")};
  auto remote = Call(t, R"({"task":"QVL-5"})");
  EXPECT_TRUE(base::HasSuffix(remote.Text, "QVL-5 is not waiting in the queue; whether it merged or was refused shows "
                                           "in your inbox (the history lives on the worker)"))
      << remote.Text;
  replies_ = {Out(R"({"cars":[],"rejected":{"QVL-5":{"reason":"review found 2"}}})")};
  EXPECT_EQ(Call(t, R"({"task":"QVL-5","id":"ghost"})").Text,
            "env/fast: 0 car(s) waiting\nQVL-5 was refused and is waiting for you: review found 2");
  replies_ = {Out(std::string(4000, 'z'))};
  auto garbled = Call(t, "{}");
  EXPECT_TRUE(garbled.IsError);
  EXPECT_EQ(garbled.Text, "lane status gave no readable answer:\n…" + std::string(800, 'z'));
  replies_ = {Bad("boom", "exit status 2")};
  EXPECT_EQ(Call(t, "{}").Text, "lane status failed:\nboom");
  EXPECT_EQ(Call(t, R"({"task":"x-1"})").Text, "task is a card key such as QVL-123");
}

TEST(LaneTail, MaskedBeforeTheTailIsCut) {
  EXPECT_EQ(laneTail("  ok \n", 10), "ok");
  EXPECT_EQ(laneTail("abcdef", 3), "…def");
  // The tail starts on a whole letter, never with the end of one.
  EXPECT_EQ(laneTail("Стоп записан на диск", 7), "…иск");
  EXPECT_EQ(laneTail("Стоп записан на диск", 8), "…диск");
  // The cut lands inside the token: what the agent is shown keeps none of
  // its end, which the mask would not know without its head.
  const std::string out = "x ghp_abcdefghijklmnopqrstuvwxyz0123 " + std::string(1480, 'y');
  const std::string shown = Shown(laneTail(out, 1500));
  EXPECT_EQ(shown.find("uvwxyz0123"), std::string::npos) << shown.substr(0, 40);
  EXPECT_TRUE(shown.ends_with(" " + std::string(1480, 'y'))) << shown.substr(0, 40);
}

TEST(KnowledgeFuzz, CorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/knowledge", fuzzKnowledge);
}

}  // namespace
}  // namespace qvl::mcptools
