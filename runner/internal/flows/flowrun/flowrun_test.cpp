/*
 * Drives whole runs with a scripted lane in place of real work and a journal held in memory, then
 * checks step states, messages and recorded events. Blocks and bodies are put together into a
 * pair, Run::Start plans it, and nothing is executed until Approve. The walk goes on after Approve
 * returns, so tests wait for it through settle() or Follow(), and both fakes guard their records
 * with a mutex. What the lane recorded tells which steps reached it; what the journal recorded
 * tells what the run reported.
 */
#include "runner/internal/flows/flowrun/flowrun.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::flowrun {
namespace {

using namespace std::chrono_literals;

// Bounds each wait in these tests, so a run that hangs fails its test after a minute instead of
// stalling the suite.
constexpr auto kLimit = 60s;

// A journal in memory.
class Memory : public journal::Appender {
 public:
  // An event that fails its own validation is refused before it is stored, so a malformed event
  // from the run would be missing from what the tests read back.
  Result<> Append(const journal::Event& ev) const override {
    if (auto ok = ev.Validate(); !ok) return ok;
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    return {};
  }
  // Hands out a copy made under the lock, so a test can walk it while the run is still appending.
  std::vector<journal::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable because Append and Events are const but still have to lock, and Append has to push.
  mutable std::mutex mu_;
  mutable std::vector<journal::Event> events_;
};

// A lane that answers from a table by step name, or waits for the context.
class Scripted : public Lane {
 public:
  // Run looks at block first, then error, then out, so a reply with block set ignores the other
  // two. An error means the lane could not do the step at all, which stops the walk; an Out with
  // Failed set is a step that ran and failed, after which the walk goes on.
  struct Reply {
    Out out{};
    std::optional<std::string> error{};
    bool block = false;  // wait until the context ends, then fail
  };
  explicit Scripted(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {}
  std::string ID() const override { return "scripted"; }
  // The call is recorded before it is answered, and the lock is released before a blocking reply
  // waits. Seen() would otherwise hang while a step is blocked, which is just when the
  // cancellation test polls it.
  Result<Out> Run(const Context& ctx, const In& in) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(in);
    }
    // at() throws for a step without a scripted reply, so an unforeseen step cannot pass with a
    // default answer. The table does not change after construction and is read without the lock.
    const Reply& r = replies_.at(in.Step);
    if (r.block) {
      (void)ctx.WaitFor(base::Duration(kLimit));
      return Out{.Failed = true, .Reason = "stopped"};
    }
    if (r.error) return Fail(Error(*r.error));
    return r.out;
  }
  std::vector<In> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::map<std::string, Reply> replies_;
  mutable std::mutex mu_;
  std::vector<In> seen_;
};

// The capability declared here is the effect that the x.one offer in pairOf covers.
schema::Block effect(std::string name, std::vector<model::Port> in, std::vector<model::Port> out) {
  schema::Block b;
  b.name = std::move(name);
  b.kind = "compute";
  b.blade = "effect";
  b.in = std::move(in);
  b.out = std::move(out);
  b.capabilities = {"shell.exec"};
  return b;
}

// Tests wire two blocks by giving an output and an input the same name and type, such as log and
// Log. A required input that nothing produces makes the plan fail.
model::Port port(std::string name, std::string type, bool required = true) {
  model::Port p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.required = required;
  return p;
}

// The pair offers the single lane x.one whatever lanes the bodies name. The lane objects are
// passed to Run::Start separately, so a body can name x.two to provoke a lane that is not there.
flowfile::Pair pairOf(std::vector<schema::Block> blocks, std::map<std::string, flowfile::Body> bodies) {
  flowfile::Pair p{.Name = "demo"};
  p.Flow.name = "demo";
  p.Flow.blocks = std::move(blocks);
  p.Run.Lanes.lanes = {lane::Offer{.id = "x.one", .effects = {"shell.exec"}}};
  p.Run.Bodies = std::move(bodies);
  return p;
}

// Waits on a context of its own, so giving up here does not cancel the run. A timeout is a
// non-fatal failure, and the status returned is then whatever the run has reached.
std::string settle(Run& run) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), base::Duration(kLimit));
  EXPECT_TRUE(run.Done().Wait(ctx)) << "the run never settled";
  cancel();
  return run.Status();
}

// Joins status and reason as in "failed | cannot start"; a step without a reason gives the bare
// status, such as "ok". The map orders steps by name, not by plan order.
std::map<std::string, std::string> statuses(const Run& run) {
  std::map<std::string, std::string> out;
  for (const StepState& s : run.Steps()) out[s.Step] = s.Status + (s.Reason.empty() ? "" : " | " + s.Reason);
  return out;
}

TEST(Run, FailedStepsLetTheWalkGoOnAndWhenPicksTheBranch) {
  // a fails with output; b runs only when a failed and reads a's value; c
  // runs only when a was ok and is skipped; d is wired to c and skipped in turn.
  auto lane = std::make_shared<Scripted>(std::map<std::string, Scripted::Reply>{
      {"a", {.out = Out{.Values = {{"log", "boom"}}, .Failed = true, .Reason = "  "}}},
      {"b", {.out = Out{.Values = {{"fixed", "yes"}}}}},
      {"c", {.out = Out{.Values = {{"note", "n"}}}}},
      {"d", {.out = Out{}}},
  });
  auto pair = pairOf({effect("a", {}, {port("log", "Log")}), effect("b", {port("log", "Log")}, {port("fixed", "Fix")}),
                      effect("c", {}, {port("note", "Note")}), effect("d", {port("note", "Note")}, {})},
                     {{"a", {.Lane = "x.one"}},
                      {"b", {.Lane = "x.one", .When = flowfile::When{.Step = "a", .Is = "failed"}}},
                      {"c", {.Lane = "x.one", .When = flowfile::When{.Step = "a", .Is = "ok"}}},
                      {"d", {.Lane = "x.one"}}});
  auto journal = std::make_shared<Memory>();
  auto run = Run::Start(pair, {{"x.one", lane}}, {.Dir = "/work/demo", .ID = "run-test", .Journal = journal});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ((*run)->Status(), kAwaitingApproval);
  ASSERT_TRUE((*run)->Approve(Context::Background()));
  // One failed step makes the whole run failed, even though b ran because of it and ended ok.
  EXPECT_EQ(settle(**run), kFailed);
  // The reason scripted for a is only blanks, which counts as none, so the run supplies a text
  // that names the lane.
  EXPECT_EQ(statuses(**run), (std::map<std::string, std::string>{
                                 {"a", "failed | the x.one lane failed and did not say why"},
                                 {"b", "ok"},
                                 {"c", "skipped | a is failed, not ok"},
                                 {"d", "skipped | c was skipped, and its value never arrived"},
                             }));
  const std::vector<In> seen = lane->Seen();
  // Only a and b reached the lane, so the second call is b's; skipped steps are settled without
  // calling it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Inputs, (ValueMap{{"log", "boom"}}));
  EXPECT_EQ(seen[1].Outs, (std::vector<std::string>{"fixed"}));
  EXPECT_EQ(seen[1].Dir, "/work/demo");

  const auto events = journal->Events();
  ASSERT_FALSE(events.empty());
  // Start writes this event itself, before any approval.
  EXPECT_EQ(events.front().Body, "plan has 4 steps and awaits approval");
  EXPECT_EQ(events.front().Title, "flow demo: awaiting_approval, 4 steps");
  EXPECT_EQ(events.back().Title, "flow demo: failed, 4 steps");
  EXPECT_EQ(events.back().Body, "a: the x.one lane failed and did not say why");
  for (const auto& ev : events) {
    EXPECT_EQ(ev.ID, "run-test");
    EXPECT_EQ(ev.Source, "flow");
    EXPECT_EQ(ev.Kind, "run");
    EXPECT_EQ(ev.ProjectPath, "/work/demo");
  }
  // The plan is event 0 and the start of a is event 2, anchored to the step's node.
  EXPECT_EQ(events[2].Body, "step a started on lane x.one");
  ASSERT_EQ(events[2].Anchors.size(), 1u);
  EXPECT_EQ(events[2].Anchors[0].NodeID, "a");

  // Approval works once: a run that has ended refuses it and names its present status.
  auto again = (*run)->Approve(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "run run-test is failed, not waiting for approval");
}

// Unlike a step that reports Failed, these failures end the run and leave later steps pending. In
// the missing output case a itself ends ok, and the failure lands on b, whose input could not be
// filled.
TEST(Run, StructuralFailuresStopTheWalk) {
  struct Case {
    std::string name;
    flowfile::Pair pair;
    std::string want_a;
    std::string want_b;
  };
  // One lane serves all the cases because replies go by step name. The erroring step is therefore
  // called a0, as a already has an ordinary reply.
  auto lane = std::make_shared<Scripted>(std::map<std::string, Scripted::Reply>{
      {"a", {.out = Out{.Values = {{"other", 1}}}}},
      {"b", {.out = Out{}}},
      {"a0", {.error = "cannot start"}},
  });
  const std::vector<Case> cases = {
      {"unknown lane",
       pairOf({effect("a", {}, {}), effect("b", {}, {})}, {{"a", {.Lane = "x.two"}}, {"b", {.Lane = "x.one"}}}),
       "unknown_lane | this build does not know the lane \"x.two\"", "pending"},
      {"no body", pairOf({effect("a", {}, {}), effect("b", {}, {})}, {{"b", {.Lane = "x.one"}}}),
       "failed | this run file gives step \"a\" no body", "pending"},
      {"missing output",
       pairOf({effect("a", {}, {port("log", "Log")}), effect("b", {port("log", "Log")}, {})},
              {{"a", {.Lane = "x.one"}}, {"b", {.Lane = "x.one"}}}),
       "ok", "failed | b.log: producer a emitted no output \"log\""},
      {"lane error",
       pairOf({effect("a0", {}, {}), effect("b", {}, {})}, {{"a0", {.Lane = "x.one"}}, {"b", {.Lane = "x.one"}}}),
       "failed | cannot start", "pending"},
  };
  for (const Case& c : cases) {
    auto journal = std::make_shared<Memory>();
    auto run = Run::Start(c.pair, {{"x.one", lane}}, {.Journal = journal});
    ASSERT_TRUE(run) << c.name << ": " << run.error().Message();
    ASSERT_TRUE((*run)->Approve(Context::Background()));
    EXPECT_EQ(settle(**run), kFailed) << c.name;
    auto st = statuses(**run);
    // Both a and a0 sort before b, so the first entry is the first step under either name.
    EXPECT_EQ(st.begin()->second, c.want_a) << c.name;
    EXPECT_EQ(st["b"], c.want_b) << c.name;
    EXPECT_FALSE(journal->Events().back().Body.empty()) << c.name;
  }
}

TEST(Run, HumanAnswerAndCancellation) {
  auto lane = std::make_shared<Scripted>(std::map<std::string, Scripted::Reply>{
      {"ask", {.out = Out{.Waiting = true}}},
      {"slow", {.block = true}},
  });
  // The slow step consumes the verdict that ask outputs, so it cannot start until the answer
  // supplies that value.
  auto pair = pairOf({effect("ask", {}, {port("verdict", "Verdict")}), effect("slow", {port("verdict", "Verdict")}, {})},
                     {{"ask", {.Lane = "x.one", .Ask = "ship it?"}}, {"slow", {.Lane = "x.one"}}});
  auto run = Run::Start(pair, {{"x.one", lane}}, {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run.value()->Plan().steps.size(), 2u);
  // Before approval no question is open, so an answer is refused and the run can still be
  // approved.
  auto refused = (*run)->Answer("ask", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("run {} is awaiting_approval and asks nothing", (*run)->ID()));
  // The walk runs under this context, which is what lets the later cancel() reach a step already
  // inside the lane.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*run)->Approve(ctx));
  // Follow until the run waits.
  int64_t next = 0;
  auto [deadline, stop] = WithTimeout(Context::Background(), base::Duration(kLimit));
  while ((*run)->Status() != kWaiting) {
    auto [events, changed] = (*run)->Follow(next);
    // Counts the events already read: three events from position 0 make the next call ask from 3.
    next += static_cast<int64_t>(events.size());
    // The status is read again because the run may have begun waiting after the loop test but
    // before Follow. The signal would then belong to a later change, and none comes until somebody
    // answers.
    if ((*run)->Status() == kWaiting) break;
    ASSERT_TRUE(changed.Wait(deadline)) << "the run never waited";
  }
  auto wrong = (*run)->Answer("slow", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), fmt::format("run {} waits on \"ask\", not on \"slow\"", (*run)->ID()));
  EXPECT_EQ((*run)->Status(), kWaiting);
  ASSERT_TRUE((*run)->Answer("ask", {{"verdict", "ship"}}));
  // The slow step starts with the answered value; then the context ends.
  // The lane is called after the step's start is recorded, so no event of
  // the run tells when it has been: its calls are looked at instead.
  ASSERT_TRUE(testutil::Eventually([&] { return lane->Seen().size() >= 2; }, std::chrono::seconds(60)))
      << "the slow step never started";
  // The first call is ask, the second is slow, and the human's value arrives as an ordinary input.
  EXPECT_EQ(lane->Seen()[1].Inputs, (ValueMap{{"verdict", "ship"}}));
  cancel();
  EXPECT_EQ(settle(**run), kCancelled);
  auto st = statuses(**run);
  EXPECT_EQ(st["ask"], "ok");
  // The lane's own reason, "stopped", does not show; a cancelled run puts its own text on the
  // step.
  EXPECT_EQ(st["slow"], "cancelled | the run was cancelled");
  stop();

  // A negative position reads from the start.
  auto [all, sig] = (*run)->Follow(-5);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().Seq, 0);
  EXPECT_EQ(all.back().Status, kCancelled);
  // Sequence numbers start at 0 without gaps, which is why the loop above may advance by counting
  // events.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Seq, static_cast<int64_t>(i));
  auto [none, sig2] = (*run)->Follow(1000);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(sig2.Closed());
}

TEST(Run, UnplannableFlowsAreRefused) {
  // Nothing produces the log that b requires, so Start fails at planning.
  auto pair = pairOf({effect("b", {port("log", "Log")}, {})}, {{"b", {.Lane = "x.one"}}});
  auto run = Run::Start(pair, {}, {});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Message().starts_with("plan: unresolved seams")) << run.error().Message();
}

TEST(Run, OneStepPlanSaysOneStep) {
  auto journal = std::make_shared<Memory>();
  // Start succeeds with no lane objects at all; a lane that cannot be found shows up as a step
  // status once the walk gets there.
  auto run = Run::Start(pairOf({effect("a", {}, {})}, {{"a", {.Lane = "x.one"}}}), {}, {.Journal = journal});
  ASSERT_TRUE(run);
  EXPECT_EQ(journal->Events().at(0).Body, "plan has 1 step and awaits approval");
  EXPECT_TRUE((*run)->ID().starts_with("run-"));
  // The prefix "run-" takes 4 characters, leaving 16 for the generated part.
  EXPECT_EQ((*run)->ID().size(), 20u);
}

}  // namespace
}  // namespace qvl::flowrun
