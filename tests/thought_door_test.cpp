// The thought tools through the built `qvl mcp serve` in a git repository:
// a conclusion noted by one agent is recalled fresh by the next (which
// books the saving in the savers ledger of the home), goes stale when its
// file moves, and a plan is found again by its task alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

// Drives the thought tools through two doors opened on one repository with one environment, so the
// second finds the note through what the first stored. The test is one ordered story: a note is
// saved and recalled, a note without evidence is refused, then cart.go is rewritten and the saved
// note turns stale. The plan comes last, when its evidence already points at the rewritten file.
struct ThoughtDoor : e2e::DoorShopTest {
  ThoughtDoor() : DoorShopTest("thought-door", {{"cart.go", "package cart\n"}}) {}
};

TEST_F(ThoughtDoor, NoteRecallStaleAndPlans) {
  e2e::Door first(repo, env());
  auto [noted, note_failed] = first.Call(
      "think_note", R"({"question":"where is the cart total computed?","answer":"in cart.go, Total",)"
                    R"("evidence":[{"kind":"file","path":"cart.go"}],"by":"codex","cost":{"in":900,"out":100}})");
  ASSERT_FALSE(note_failed) << noted;
  auto card = base::Unmarshal(noted);
  ASSERT_TRUE(card) << noted;
  const std::string id = (*card)["id"].as_string();
  EXPECT_TRUE(base::Exists(base::Join(repo, ".quorvel", "thoughts", id + ".json")));

  e2e::Door next(repo, env());
  // The question has two spaces before "computed" where the note had one, so the match must not
  // depend on exact spacing.
  auto [recalled, recall_failed] = next.Call(
      "think_recall",
      R"({"question":"where is the cart total  computed?","evidence":[{"kind":"file","path":"cart.go"}]})");
  ASSERT_FALSE(recall_failed) << recalled;
  EXPECT_EQ(base::Unmarshal(recalled).value_or(base::Json())["state"], "fresh") << recalled;
  auto event = e2e::OneSaverEvent(home.path());
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["saver"], "thought_shelf");
  EXPECT_EQ((*event)["project"], "shop");
  // The saving is the whole cost given with the note: 900 in plus 100 out makes 1000.
  EXPECT_EQ((*event)["saved"], 1000);
  EXPECT_EQ((*event)["key"], id);

  auto [refused, refused_failed] = next.Call("think_note", R"({"question":"q","answer":"a","evidence":[]})");
  EXPECT_TRUE(refused_failed);
  EXPECT_EQ(refused, "thoughts: улик нет — вывод без них не сохраняется и не ищется");

  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "cart.go"), "package cart // moved\n"));
  auto [stale, stale_failed] = next.Call("think_stale", "{}");
  ASSERT_FALSE(stale_failed) << stale;
  auto report = base::Unmarshal(stale);
  ASSERT_TRUE(report) << stale;
  // Still 1 after the refused note above, so a refusal adds nothing to the count.
  EXPECT_EQ((*report)["total"], 1);
  ASSERT_EQ((*report)["stale"].size(), 1u);
  EXPECT_EQ((*report)["stale"][0]["drifted"][0]["path"], "cart.go");

  auto [planned, plan_failed] = next.Call(
      "plan_note", R"({"task":"add a discount","steps":[{"title":"read the cart","rung":"local",)"
                   R"("evidence":[{"kind":"file","path":"cart.go"}]},{"title":"decide the rule",)"
                   R"("evidence":[{"kind":"decision","id":"d9"}]}]})");
  ASSERT_FALSE(plan_failed) << planned;
  // No evidence is passed here, and the task differs in spacing from the noted one.
  auto [plan, plan_recall_failed] = next.Call("plan_recall", R"({"task":" add a  discount"})");
  ASSERT_FALSE(plan_recall_failed) << plan;
  auto verdict = base::Unmarshal(plan);
  ASSERT_TRUE(verdict) << plan;
  EXPECT_EQ((*verdict)["state"], "fresh");
  // Steps are numbered from 1 and joined by newlines; the second was given no rung, so it has no
  // brackets.
  EXPECT_EQ((*verdict)["plan"]["answer"], "1. read the cart [local]\n2. decide the rule");
  ASSERT_EQ((*verdict)["steps"].size(), 2u);
}

}  // namespace
}  // namespace qvl
