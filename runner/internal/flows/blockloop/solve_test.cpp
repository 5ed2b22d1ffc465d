/*
 * Runs the solving loop from task to result with a scripted composer in place of a model, while
 * the shelf, the checking and the script sandbox are the real ones. The fixture verifies one
 * upper-casing block into a temporary directory, and most tests then queue composer replies, call
 * Solve, and compare status, attempts, need and outputs with what those replies should lead to.
 * Replies are used in the order of the requests, so a test that solves twice has to clear the
 * recorded requests first. The last test calls pull directly on hand-made values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/model/build.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"

namespace qvl::blockloop {
namespace {

// A composer lane that answers from a script and keeps what it was given.
class ScriptedComposer : public Composer {
 public:
  // One local placement by default. Tests set egress on it to make the loop refuse the lane before
  // it runs.
  std::vector<lane::Placement> placements{{.need = {}, .lane = "local", .egress = false, .where = "", .placed = true,
                                           .reason = ""}};
  std::vector<Result<Values>> replies{};
  bool egress_on_run = false;
  // Mutable because Run is const. Its size also picks the next reply, so clearing it restarts the
  // script.
  mutable std::vector<Values> asked{};

  std::vector<lane::Placement> Place(const model::BlockDef&) const override { return placements; }
  lane::ClassRun Run(const Context&, const model::BlockDef&, const Values& inputs) const override {
    asked.push_back(inputs);
    lane::Placement p = placements.front();
    p.egress = egress_on_run;
    // The request has just been added, so the first call reads reply 0. A call past the end of the
    // script acts as a lane failure, which lets a test queue one reply and still cover the second
    // attempt.
    if (asked.size() > replies.size()) return {.outputs = Fail(Errorf("no reply")), .placement = p};
    return {.outputs = replies[asked.size() - 1], .placement = p};
  }
};

// Its ports match the block on the shelf by name and type, text in and upper out, so one instance
// is enough to answer it.
Task shout() {
  return Task{.id = "shout",
              .description = "upper case the text",
              .inputs = {{.name = "text", .type = "string", .value = base::Json("hi")}},
              .outputs = {model::build::P("upper", "string")}};
}

// Passing a null blocks value gives the reply of a composer that found nothing.
Values plan(base::Json blocks, std::string root, std::string missing = "") {
  return Values{{"blocks", std::move(blocks)}, {"root", base::Json(root)}, {"missing", base::Json(missing)}};
}

struct Solving : ::testing::Test {
  testutil::TempDir dir;
  std::shared_ptr<ScriptedComposer> composer = std::make_shared<ScriptedComposer>();
  // Made of the block file's path under the repo, a "#" and the block id. It has to match what
  // Verify stores in SetUp, or the picks would be refused as unknown candidates.
  std::string key = ".quorvel/blocks/text.upper@1.0.0.json#text.upper";

  // Puts the block on the shelf through the real Verify, which runs it in the sandbox, so these
  // tests need a working Node.
  void SetUp() override {
    scriptlane::Node n;
    n.Root = dir.path();
    NodeSandbox sandbox(n);
    auto d = parseDraft(base::Marshal(blockwork::testing::UpperDraft()));
    ASSERT_TRUE(d);
    auto v = Verify(Context::Background(), dir.path(), &sandbox, "human", "test", "", {}, *d);
    ASSERT_TRUE(v && v->verified);
  }
  // Sets no ranker and no authoring model, so candidates keep their own order and a missing block
  // stays missing.
  Loop loop() const {
    Loop l;
    l.Repo = dir.path();
    l.Local = composer;
    return l;
  }
};

TEST_F(Solving, WithoutALocalLane) {
  Loop l = loop();
  l.Local = nullptr;
  SolveResult out;
  auto r = l.Solve(Context::Background(), shout(), false, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoLocalLane));
  // The lane is tested before the shelf is read, so there are no candidates yet, while the task id
  // is already set.
  EXPECT_TRUE(out.candidates.empty());
  EXPECT_TRUE(out.attempts.empty());
  EXPECT_EQ(out.task, "shout");
}

TEST_F(Solving, APlacementThatLeavesTheMachineStops) {
  composer->placements[0].egress = true;
  composer->placements[0].where = "Anthropic";
  SolveResult out;
  auto r = loop().Solve(Context::Background(), shout(), false, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoLocalLane));
  EXPECT_EQ(r.error().Message(), std::string(ErrNoLocalLane.message) +
                                     ": lane local leaves this machine (Anthropic); composition runs only on a local lane");
  // The shelf was read before the placement was refused, which leaves one candidate. The composer
  // was never run, so there is no attempt.
  EXPECT_EQ(out.candidates.size(), 1u);
  EXPECT_TRUE(out.attempts.empty());
}

TEST_F(Solving, TwoInstancesOfOneBlockRunTwiceAndCountOnce) {
  auto picks = base::Json::array({base::Json::object({{"key", key}, {"as", "up"}, {"uses", base::Json::array({"task"})}}),
                                  base::Json::object({{"key", key}, {"as", "up2"}, {"uses", base::Json::array({"up", "task"})}})});
  // Rooted at "up", the second instance lies outside the closure: refused,
  // and a lane failure after a refusal still names the missing block.
  composer->replies = {plan(picks, "up")};
  SolveResult out;
  ASSERT_TRUE(loop().Solve(Context::Background(), shout(), false, out));
  EXPECT_EQ(out.status, "needs_block");
  EXPECT_EQ(out.attempts[0].issues, std::vector<std::string>{"instance \"up2\" is outside root's executable uses closure"});
  EXPECT_EQ(out.need->missing, "no lawful composition from the verified blocks: local lane: no reply");

  // Restarts the script, since otherwise the next request would look for a third reply.
  composer->asked.clear();
  composer->replies = {plan(picks, "up2")};
  ASSERT_TRUE(loop().Solve(Context::Background(), shout(), false, out));
  ASSERT_EQ(out.status, "solved") << base::Marshal(ToJSON(out));
  EXPECT_EQ(base::Marshal(model::ToJSON(out.outputs)), R"({"upper":"HI"})");
  ASSERT_EQ(out.reused.size(), 1u);
  // Both instances ran, but they share one key, so the count rises by 1 and the ledger gains one
  // line. The refused solve before it wrote none.
  EXPECT_EQ(out.reused[0].reuseCount, 1);
  auto ledger = base::ReadFile(base::Join(dir.path(), std::string(blockwork::kLedger)));
  ASSERT_TRUE(ledger);
  EXPECT_EQ(std::count(ledger->begin(), ledger->end(), '\n'), 1);
  EXPECT_NE(ledger->find("\"composition\":\"shout\""), std::string::npos);
}

TEST_F(Solving, SolvedTask) {
  composer->replies = {
      plan(base::Json::array({base::Json::object({{"key", key}, {"as", "up"}, {"uses", base::Json::array({"task"})}})}),
           "up")};
  SolveResult out;
  auto r = loop().Solve(Context::Background(), shout(), false, out);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(out.status, "solved") << base::Marshal(ToJSON(out));
  EXPECT_EQ(base::Marshal(model::ToJSON(out.outputs)), R"({"upper":"HI"})");
  ASSERT_EQ(out.reused.size(), 1u);
  EXPECT_EQ(out.reused[0].reuseCount, 1);
  // The composer never sees the input values.
  ASSERT_EQ(composer->asked.size(), 1u);
  EXPECT_EQ(base::Marshal(composer->asked[0].at("task")["inputs"]), R"([{"name":"text","type":"string"}])");
  EXPECT_EQ(composer->asked[0].at("feedback").as_string(), "");
}

TEST_F(Solving, NoPicksAndNoMissingNeedsABlock) {
  // The blocks are null and the missing text is a single space, which counts as blank, so the
  // default wording appears. One reply is enough, as an empty plan isn't retried.
  composer->replies = {plan(base::Json(), "", " ")};
  SolveResult out;
  // Authoring is asked for here but no model is set, which adds the second half of the reason.
  auto r = loop().Solve(Context::Background(), shout(), true, out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out.status, "needs_block");
  ASSERT_TRUE(out.need);
  EXPECT_EQ(out.need->missing, "the local model found no composition and named no missing block");
  EXPECT_EQ(out.reason,
            "no composition of verified blocks answers this task; no authoring model is configured to write the "
            "missing block");
}

TEST_F(Solving, RefusedPlansGiveFeedbackThenANeed) {
  // The first plan fails while being decoded, because of the unknown key. The second decodes but
  // fails in check, where the unknown candidate and the empty root are reported together. The
  // reserved name "task" isn't mentioned, since a pick with an unknown key is skipped before its
  // name is looked at.
  composer->replies = {
      plan(base::Json::array({base::Json::object({{"key", key}, {"as", "up"}, {"extra", 1}})}), "up"),
      plan(base::Json::array({base::Json::object({{"key", "nope"}, {"as", "task"}})}), "")};
  SolveResult out;
  auto r = loop().Solve(Context::Background(), shout(), false, out);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(composer->asked.size(), 2u);
  EXPECT_TRUE(composer->asked[1].at("feedback").as_string().starts_with(
      "Your previous plan was refused: blocks must be a list of {key, as, uses}: "))
      << composer->asked[1].at("feedback").as_string();
  EXPECT_EQ(out.status, "needs_block");
  ASSERT_EQ(out.attempts.size(), 2u);
  EXPECT_EQ(out.attempts[1].issues,
            (std::vector<std::string>{"\"nope\" is not one of the verified candidates; copy a candidate key exactly",
                                      "root must name the instance whose outputs answer the task"}));
  // The need quotes the second attempt and not the first.
  EXPECT_TRUE(out.need->missing.starts_with("no lawful composition from the verified blocks: \"nope\""));
}

// No plan was ever read, so nothing can be said about a missing block and the call fails. The
// second request shows the feedback used after a lane failure.
TEST_F(Solving, TwoLaneFailuresAreAnError) {
  composer->replies = {Fail(Errorf("boom")), Fail(Errorf("boom"))};
  SolveResult out;
  auto r = loop().Solve(Context::Background(), shout(), false, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the local lane did not produce a plan: local lane: boom");
  EXPECT_EQ(composer->asked[1].at("feedback").as_string(), "Reply with exactly the keys blocks, root and missing.");
}

TEST_F(Solving, AnEditedBodyFailsTheRun) {
  composer->replies = {
      plan(base::Json::array({base::Json::object({{"key", key}, {"as", "up"}, {"uses", base::Json::array({"task"})}})}),
           "up")};
  Loop l = loop();
  SolveResult first;
  // Shows that the plan is accepted while the body is unchanged, so the different outcome below
  // comes from the edit.
  ASSERT_TRUE(l.compose(Context::Background(), shout(), first));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir.path(), ".quorvel/blocks/src/text.upper@1.0.0.mjs"),
                                    "export function run() { return { upper: 'x' }; }\n"));
  // Lets the same reply be given again. Its key is now refused, the second attempt finds no reply,
  // and the result is a need. The run never starts, so the digest test in PinnedLane isn't what
  // stops it.
  composer->asked.clear();
  SolveResult out;
  auto r = l.Solve(Context::Background(), shout(), false, out);
  ASSERT_TRUE(r) << r.error().Message();
  // The shelf now judges the block stale, so it is no longer a candidate.
  EXPECT_EQ(out.status, "needs_block") << base::Marshal(ToJSON(out));
}

TEST(Pull, DescendsRecordsOnly) {
  std::map<std::string, Values> values{{"a", Values{{"o", base::Json::object({{"f", base::Json::array()}})}}}};
  EXPECT_EQ(pull(values, "b", {"o"}).error().Message(), "producer b has no values yet");
  EXPECT_EQ(pull(values, "a", {"x"}).error().Message(), "producer a emitted no output \"x\"");
  // Output o holds a record whose field f is a list. Going on to g fails because f isn't a record,
  // and the message names the step that couldn't be taken, g.
  EXPECT_EQ(pull(values, "a", {"o", "f", "g"}).error().Message(), "path o.f.g: \"g\" is not a record");
  EXPECT_EQ(pull(values, "a", {"o", "h"}).error().Message(), "path o.h: field \"h\" missing");
  // A list is accepted as the last value on a path, though not as something to step into.
  EXPECT_TRUE(pull(values, "a", {"o", "f"}));
}

}  // namespace
}  // namespace qvl::blockloop
