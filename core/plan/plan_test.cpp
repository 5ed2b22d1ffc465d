/*
 * Checks both planners from their results: step order, decisions and reasons, wiring, cache
 * verdicts, placements and exact error texts. Flows are parsed from JSON or built by hand, and
 * graphs come from the demos or from a small block builder. Errors that end planning are checked
 * to leave a plan with a name and no steps, while unresolved seams must come with all the steps.
 */
#include "core/plan/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/demo/demo.hpp"
#include "core/schema/test_support.hpp"
#include "platform/base/json.hpp"

namespace qvl::plan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using schema::testing::MustParse;

// The name stays empty because the planners read nothing of a policy but its rules.
schema::Policy Rules(std::map<std::string, std::string> rules) { return {.name = "", .rules = std::move(rules)}; }

// Reduces a plan to its block names, so one matcher checks both which blocks got a step and in
// what order.
std::vector<std::string> Blocks(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.steps) out.push_back(s.block);
  return out;
}

// The result refers into `p`, so the plan must outlive it. A missing block records a failure and
// gives an empty step, which lets the test go on to its other checks.
const Step& StepOf(const Plan& p, std::string_view block) {
  for (const auto& s : p.steps) {
    if (s.block == block) return s;
  }
  ADD_FAILURE() << "no step " << block;
  // Static, because a reference to an ordinary local would dangle after the return.
  static const Step kNone;
  return kNone;
}

// A flow: a pure constant, a model draft, a pure template over the draft,
// and a mail effect.
const std::string kDraftFlow = schema::testing::ReplyFlow(R"(
    {"name": "format", "kind": "deterministic", "blade": "pure",
     "in": [{"name": "draft", "type": "Draft", "required": true}],
     "out": [{"name": "message", "type": "string"}],
     "body": {"builtin": "template", "args": {"template": "{draft}"}}},
    {"name": "send", "kind": "integration", "blade": "effect", "capabilities": ["net.http", "mail.send"],
     "in": [{"name": "message", "type": "string", "required": true}]})");

TEST(Build, WithoutPolicyEffectsAreGatedAndPureStepsRun) {
  Planned p = Build(MustParse(kDraftFlow));
  // The streamed message is evaluated only when the assertion fails, which is when there is an
  // error to read.
  ASSERT_FALSE(p.error.has_value()) << p.error->Message();
  EXPECT_EQ(p.plan.flow, "reply");
  EXPECT_THAT(Blocks(p.plan), ElementsAre("topic", "draft", "format", "send"));
  for (const auto& s : p.plan.steps) {
    EXPECT_EQ(s.gated, s.blade == "effect") << s.block;
    // Gated and decision agree here only because there is no policy; with one, a gated step may
    // also be run or denied.
    EXPECT_EQ(s.decision, s.gated ? "gated" : "run") << s.block;
    EXPECT_EQ(s.reason, s.gated ? "effect requires approval" : "pure") << s.block;
    EXPECT_THAT(s.placements, IsEmpty());
  }
  // Seams come from earlier blocks; cache verdicts fold over the wired producers.
  EXPECT_THAT(StepOf(p.plan, "draft").wiring.matches,
              ElementsAre(resolve::Match{"topic", "topic", {"topic"}, "string"}));
  // The template is pure, yet it is unsettled because it reads the draft. The cause travels on:
  // send is wired to format's message, but its source is still "draft".
  const Step& format = StepOf(p.plan, "format");
  EXPECT_EQ(format.cache.verdict, "memo");
  EXPECT_FALSE(format.cache.settled);
  EXPECT_THAT(format.cache.sources, ElementsAre("draft"));
  EXPECT_THAT(StepOf(p.plan, "send").cache.sources, ElementsAre("draft"));
  EXPECT_TRUE(StepOf(p.plan, "topic").cache.settled);
  // No placements key without a lane table.
  Json step = ToJSON(StepOf(p.plan, "topic"));
  // The keys are gathered in output order, so this checks their sequence as well as the absence of
  // "placements".
  std::vector<std::string> keys;
  for (const auto& [name, member] : step.items()) keys.push_back(name);
  EXPECT_THAT(keys, ElementsAre("block", "blade", "gated", "decision", "reason", "wiring", "cache"));
}

TEST(BuildWith, PolicyDecisions) {
  // Each case plans a single effect block. Its rules name only capabilities the block declares,
  // since any other would be a dead rule and end planning before a decision is made.
  struct Case {
    std::string name;
    std::vector<std::string> caps;
    std::map<std::string, std::string> rules;
    std::string decision;
    std::string reason;
  };
  // The order of the capabilities matters: it settles which deny, gate or missing rule gives the
  // reason, and the order of the names when all run.
  const Case cases[] = {
      {"all run",
       {"net.http", "mail.send"},
       {{"net.http", "run"}, {"mail.send", "run"}},
       "run",
       "policy: net.http=run, mail.send=run"},
      {"gate before a later deny",
       {"net.http", "mail.send"},
       {{"net.http", "gate"}, {"mail.send", "deny"}},
       "denied",
       "policy: mail.send=deny"},
      {"first deny wins",
       {"net.http", "mail.send"},
       {{"net.http", "deny"}, {"mail.send", "deny"}},
       "denied",
       "policy: net.http=deny"},
      {"gate",
       {"net.http", "mail.send"},
       {{"net.http", "run"}, {"mail.send", "gate"}},
       "gated",
       "policy: mail.send=gate"},
      {"no rule is closed",
       {"net.http", "mail.send"},
       {{"net.http", "run"}},
       "gated",
       "no policy rule for mail.send (default-closed)"},
      {"no capabilities", {}, {}, "gated", "effect declares no capabilities (default-closed)"},
      // The laws refuse a mode outside run, gate and deny; planned anyway, it lets nothing run.
      {"unknown mode stays closed",
       {"net.http"},
       {{"net.http", "Run"}},
       "gated",
       "no policy rule for net.http (default-closed)"},
  };
  for (const auto& c : cases) {
    // Built by hand rather than parsed, so the planner is given the unlawful cases as they stand.
    schema::Flow f;
    f.name = "f";
    f.blocks.push_back({.name = "e",
                        .kind = "integration",
                        .blade = "effect",
                        .in = {},
                        .out = {},
                        .capabilities = c.caps,
                        .cost = std::nullopt,
                        .body = std::nullopt,
                        .tests = {}});
    schema::Policy policy = Rules(c.rules);
    Planned p = BuildWith(f, &policy, nullptr, {});
    ASSERT_FALSE(p.error.has_value()) << c.name << ": " << p.error->Message();
    ASSERT_EQ(p.plan.steps.size(), 1u) << c.name;
    EXPECT_EQ(p.plan.steps[0].decision, c.decision) << c.name;
    EXPECT_EQ(p.plan.steps[0].reason, c.reason) << c.name;
    EXPECT_TRUE(p.plan.steps[0].gated) << c.name;  // an effect is a gate whatever the decision
  }
}

TEST(BuildWith, DeadRulesEndPlanning) {
  // The two dead rules are given as zeta.z, then alpha.a, but the message lists alpha.a first
  // because the rules sit in a sorted map. The flow's mail.send has no rule, and that is not
  // reported: the check goes from rules to capabilities, not back.
  schema::Policy policy = Rules({{"llm.infer", "run"}, {"zeta.z", "run"}, {"alpha.a", "gate"}, {"net.http", "deny"}});
  Planned p = BuildWith(MustParse(kDraftFlow), &policy, nullptr, {});
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->Message(),
            "policy rules for undeclared capabilities: alpha.a, zeta.z (a dead rule is a typo by another name)");
  EXPECT_EQ(p.plan.flow, "reply");
  EXPECT_THAT(p.plan.steps, IsEmpty());
}

TEST(BuildWith, OnlyEarlierBlocksFeedAndGapsComeWithTheWholePlan) {
  constexpr std::string_view kLate = R"({
    "name": "late",
    "blocks": [
      {"name": "first", "kind": "deterministic", "blade": "pure"},
      {"name": "second", "kind": "deterministic", "blade": "pure",
       "in": [{"name": "t", "type": "T", "required": true}, {"name": "u", "type": "U", "required": true}]},
      {"name": "third", "kind": "deterministic", "blade": "pure", "out": [{"name": "t", "type": "T"}],
       "in": [{"name": "x", "type": "X", "required": true}]},
      {"name": "fourth", "kind": "deterministic", "blade": "pure", "in": [{"name": "t", "type": "T"}]}
    ]
  })";
  // second needs a T before third has offered one, so it stays a gap even though a later block
  // exposes that type. No block exposes U or X. The gap lines follow step order, then input order
  // within a step.
  Planned p = Build(MustParse(kLate));
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->Message(),
            "unresolved seams:\n"
            "  second.t: no producer output exposes type T\n"
            "  second.u: no producer output exposes type U\n"
            "  third.x: no producer output exposes type X");
  ASSERT_EQ(p.plan.steps.size(), 4u);
  // fourth comes after third, so the same input that failed in second is wired here.
  EXPECT_THAT(p.plan.steps[3].wiring.matches, ElementsAre(resolve::Match{"t", "third", {"t"}, "T"}));

  // The same input, optional, is left unwired without an error.
  constexpr std::string_view kOptional = R"({"name": "o", "blocks": [
      {"name": "second", "kind": "deterministic", "blade": "pure", "in": [{"name": "t", "type": "T"}]},
      {"name": "third", "kind": "deterministic", "blade": "pure", "out": [{"name": "t", "type": "T"}]}]})";
  // Without "required", the T that comes too late gives neither a match nor a gap.
  Planned o = Build(MustParse(kOptional));
  EXPECT_FALSE(o.error.has_value());
  EXPECT_THAT(o.plan.steps[0].wiring.matches, IsEmpty());
}

// The workstation lanes without any model lane.
std::vector<lane::Offer> NoModelLanes() {
  // No offer lists llm.infer or any class, so a need for a class of model finds no cover, while
  // net.http can still be placed on "net".
  return {
      {.id = "store", .effects = {"sql.read", "kv.read"}, .classes = {}, .egress = false, .where = "this machine"},
      {.id = "person", .effects = {"human.approval"}, .classes = {}, .egress = false, .where = "this machine"},
      {.id = "net", .effects = {"net.http"}, .classes = {}, .egress = true, .where = "a shared service"},
  };
}

TEST(BuildGraphWith, LaneVerdictDeniesAnUncoveredClassNeed) {
  // Every capability may run, so the denial of the draft below can come only from the lanes.
  schema::Policy policy =
      Rules({{"sql.read", "run"}, {"llm.infer", "run"}, {"human.approval", "run"}, {"net.http", "run"}});
  const auto offers = NoModelLanes();
  Planned p = BuildGraphWith(demo::LLMDraft(), &policy, &offers, {.prefer = "local", .denyEgress = false});
  ASSERT_FALSE(p.error.has_value()) << p.error->Message();
  EXPECT_EQ(p.plan.flow, "llm-draft");
  EXPECT_THAT(Blocks(p.plan), ElementsAre("ticket.load", "ticket.normalize", "reply.draft", "system/approval",
                                          "reply.format", "reply.send"));
  const Step& draft = StepOf(p.plan, "reply.draft");
  EXPECT_EQ(draft.decision, "denied");
  EXPECT_EQ(draft.reason, "no lane covers llm.infer class:reasoning");
  ASSERT_EQ(draft.placements.size(), 1u);
  EXPECT_FALSE(draft.placements[0].placed);
  // Each step is decided by itself: the denied draft earlier in the plan does not stop this one
  // from being run.
  EXPECT_EQ(StepOf(p.plan, "reply.send").decision, "run");
  EXPECT_EQ(StepOf(p.plan, "reply.send").placements[0].lane, "net");
  EXPECT_EQ(StepOf(p.plan, "system/approval").reason, "policy: human.approval=run");
  // A lane table alone adds no placements; a block without needs has none to place.
  EXPECT_THAT(StepOf(p.plan, "reply.format").placements, IsEmpty());
  EXPECT_THAT(StepOf(p.plan, "reply.format").cache.sources, ElementsAre("reply.draft", "system/approval"));
  // Reading the last item also checks that "placements" is written after all other keys.
  EXPECT_EQ(ToJSON(draft).items().back().second.size(), 1u);  // placements, last key

  // A policy denial keeps its own reason.
  schema::Policy deny = Rules({{"llm.infer", "deny"}});
  // The lanes would deny this step too, so the reason shows that the policy's verdict comes first
  // and is kept.
  Planned d = BuildGraphWith(demo::LLMDraft(), &deny, &offers, {});
  EXPECT_EQ(StepOf(d.plan, "reply.draft").reason, "policy: llm.infer=deny");

  // An empty lane list is still a lane table: class needs are denied, a
  // need without a class only shows its unplaced placement.
  const std::vector<lane::Offer> none;
  // A null pointer would skip the lane check, but a pointer to an empty list does not. With no
  // policy the draft starts as gated, so this also shows a lane denial replacing gated.
  Planned e = BuildGraphWith(demo::LLMDraft(), nullptr, &none, {});
  EXPECT_EQ(StepOf(e.plan, "reply.draft").decision, "denied");
  // Gated here comes from the missing policy; the unplaced need has no class and changes nothing.
  EXPECT_EQ(StepOf(e.plan, "reply.send").decision, "gated");
  EXPECT_EQ(StepOf(e.plan, "reply.send").placements[0].reason, "no lane covers this need");
}

TEST(BuildGraphWith, OrdersWhatTheRootUses) {
  Planned p = BuildGraphWith(demo::QuotePipeline(), nullptr, nullptr, {});
  ASSERT_FALSE(p.error.has_value()) << p.error->Message();
  // quote.summarize is used by nobody and gets no step.
  EXPECT_THAT(Blocks(p.plan), ElementsAre("cart.load", "subtotal.sum", "customer.lookup", "discount.apply", "tax.for",
                                          "total.assemble", "quote.send"));
  // The two inputs come from different producers, and the second is found inside an output: the
  // path goes through "customer" to its "email".
  EXPECT_THAT(StepOf(p.plan, "quote.send").wiring.matches,
              ElementsAre(resolve::Match{"quote", "total.assemble", {"quote"}, "Quote"},
                          resolve::Match{"email", "customer.lookup", {"customer", "email"}, "string"}));
  EXPECT_EQ(StepOf(p.plan, "quote.send").decision, "gated");

  Planned a = BuildGraphWith(demo::AmbiguousSeams(), nullptr, nullptr, {});
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->Message(),
            "unresolved seams:\n"
            "  charge.send.amount: ambiguous seam: 2 outputs of type Money (price.a.discounted, price.a.discount) — "
            "rename one for an exact name+type match\n"
            "  charge.send.email: ambiguous seam: 2 outputs named email of type string (contact.a.email, "
            "contact.b.email)");
  // All steps are present although charge.send has two unresolved inputs.
  EXPECT_EQ(a.plan.steps.size(), 4u);
}

// The capabilities choose the rest: with none the block is a pure deterministic one, with any it
// is an effect.
model::BlockDef Def(std::string id, std::vector<model::BlockRef> refs, std::vector<model::Capability> caps = {}) {
  model::BlockDef d;
  d.id = std::move(id);
  d.kind = caps.empty() ? "deterministic" : "integration";
  d.side = caps.empty() ? "pure" : "effect";
  d.refs = std::move(refs);
  d.capabilities = std::move(caps);
  return d;
}

TEST(BuildGraphWith, ErrorsThatEndPlanning) {
  const model::BlockRef uses_a{"uses", "a", ""};
  const model::BlockRef uses_r{"uses", "r", ""};
  struct Case {
    std::string name;
    model::BlockGraph graph;
    std::string want;
  };
  // Each graph fails at a different stage: the root lookup, the walk over "uses", or the cache
  // verdicts. In the missing dependency case a is walked and finished first, so the path is back
  // at r when ghost is looked up, and the message names r. In the last case the walk ignores
  // "contains" and orders a, r, and the loop is found only by the cache.
  const Case cases[] = {
      {"missing root", {.id = "g", .root = "nope", .blocks = {Def("r", {})}}, R"(root "nope" is not among the blocks)"},
      {"cycle",
       {.id = "g", .root = "r", .blocks = {Def("r", {uses_a}), Def("a", {uses_r})}},
       "dependency cycle: r → a → r"},
      {"self cycle", {.id = "g", .root = "r", .blocks = {Def("r", {uses_r})}}, "dependency cycle: r → r"},
      {"missing dependency",
       {.id = "g", .root = "r", .blocks = {Def("r", {uses_a, {"uses", "ghost", ""}}), Def("a", {})}},
       R"(block "r" uses missing dependency "ghost")"},
      {"cache cycle through contains",
       {.id = "g", .root = "r", .blocks = {Def("r", {uses_a}), Def("a", {{"contains", "r", ""}})}},
       R"(cache: dependency cycle through "a")"},  // ordered a, r: the walk starts at a
  };
  for (const auto& c : cases) {
    Planned p = BuildGraphWith(c.graph, nullptr, nullptr, {});
    ASSERT_TRUE(p.error.has_value()) << c.name;
    EXPECT_EQ(p.error->Message(), c.want) << c.name;
    EXPECT_EQ(p.plan.flow, "g") << c.name;
    EXPECT_THAT(p.plan.steps, IsEmpty()) << c.name;
  }
}

// A chain as deep as it is long: root uses b1, b1 uses b2, and so on. The
// walk and the cache verdicts go down 50,000 blocks without a stack of
// that depth, in order; a cycle closed at the bottom names the whole path.
TEST(BuildGraphWith, AChainDeeperThanAStackPlansInOrder) {
  constexpr int kDepth = 50000;
  model::BlockGraph g{.id = "deep", .root = "b0", .blocks = {}};
  g.blocks.reserve(kDepth);
  for (int i = 0; i < kDepth; ++i) {
    std::vector<model::BlockRef> refs;
    // The last block gets no reference, which ends the chain at b49999.
    if (i + 1 < kDepth) refs.push_back({"uses", "b" + std::to_string(i + 1), ""});
    g.blocks.push_back(Def("b" + std::to_string(i), std::move(refs)));
  }
  // Only the bottom is non-deterministic, so an unsettled root proves that the verdict was carried
  // up through every link.
  g.blocks.back().kind = "non-deterministic";
  Planned p = BuildGraphWith(g, nullptr, nullptr, {});
  // Cut short because a cycle message would hold the whole path of 50,000 ids.
  ASSERT_FALSE(p.error.has_value()) << p.error->Message().substr(0, 200);
  ASSERT_EQ(p.plan.steps.size(), size_t{kDepth});
  // Each block follows what it uses, so the bottom comes first and the root last.
  EXPECT_EQ(p.plan.steps.front().block, "b" + std::to_string(kDepth - 1));
  EXPECT_EQ(p.plan.steps.back().block, "b0");
  // The bottom's non-determinism reaches the root.
  EXPECT_EQ(p.plan.steps.back().cache.verdict, "memo");
  EXPECT_FALSE(p.plan.steps.back().cache.settled);

  // The bottom now uses the root, which turns the whole chain into one loop.
  g.blocks.back().refs.push_back({"uses", "b0", ""});
  Planned cyc = BuildGraphWith(g, nullptr, nullptr, {});
  ASSERT_TRUE(cyc.error.has_value());
  const std::string msg = cyc.error->Message();
  // Only the two ends are compared, enough to show that the path starts at the root, reaches the
  // bottom and returns to b0.
  EXPECT_TRUE(msg.starts_with("dependency cycle: b0 → b1 → b2 → ")) << msg.substr(0, 80);
  EXPECT_TRUE(msg.ends_with(" → b" + std::to_string(kDepth - 1) + " → b0")) << msg.substr(msg.size() - 80);
}

TEST(BuildGraphWith, ContainedBlocksGetNoStepButTheirCapabilitiesCount) {
  // r reaches part only through "contains", so part is not walked. Its net.http still counts as
  // declared; were it left out, the rule below would be dead and planning would end with an error.
  model::BlockGraph g{.id = "g",
                      .root = "r",
                      .blocks = {Def("r", {{"contains", "part", ""}}),
                                 Def("part", {}, {{.effect = "net.http", .scope = "", .notes = ""}})}};
  schema::Policy policy = Rules({{"net.http", "run"}});
  Planned p = BuildGraphWith(g, &policy, nullptr, {});
  ASSERT_FALSE(p.error.has_value()) << p.error->Message();
  EXPECT_THAT(Blocks(p.plan), ElementsAre("r"));
}

}  // namespace
}  // namespace qvl::plan
