/*
 * Drives both routers with a fake executor that returns a fixed reply and counts its calls. The
 * count shows what an error message cannot: whether a refusal came before the executor ran or
 * after it. Shared helpers build one block shape with two inputs and two outputs, and each test
 * varies its capabilities, its language, the values passed in or the reply. Errors are checked by
 * exact text, and by kind where callers are meant to test for one.
 */
#include "core/lane/router.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qvl::lane {
namespace {

// An executor that answers what it was built to answer and counts calls.
struct Fake : port::Lane, port::ClassExecutor {
  // Serves as both the language and the lane name, so one fake can be registered with either
  // router.
  std::string id;
  port::Values reply;
  std::atomic<int> calls{0};
  Fake(std::string i, port::Values r) : id(std::move(i)), reply(std::move(r)) {}
  std::string Language() const override { return id; }
  std::string Lane() const override { return id; }
  // Both ports declare Run with this signature, so a single override serves them both. The block
  // and its inputs are ignored, which lets a test hand back outputs that do not fit the block.
  Result<port::Values> Run(const Context&, const model::BlockDef&, const port::Values&) override {
    ++calls;
    return reply;
  }
};

model::Capability Cap(std::string effect, std::string scope) {
  model::Capability c;
  c.effect = std::move(effect);
  c.scope = std::move(scope);
  return c;
}

// The type is filled in but plays no part in these tests, since the routers compare names only.
model::Port P(std::string name, bool required = false) {
  model::Port p;
  p.name = std::move(name);
  p.type = "string";
  p.required = required;
  return p;
}

// "subject" is the one required port. Neither output is marked required, yet both must be produced
// for a run to succeed. The language matters to Router alone, and the capabilities to ClassRouter
// alone.
model::BlockDef Block(std::vector<model::Capability> caps) {
  model::BlockDef d;
  d.id = "b1";
  d.language = "shell";
  d.inputs = {P("subject", true), P("note")};
  d.outputs = {P("approved"), P("changes")};
  d.capabilities = std::move(caps);
  return d;
}

// Names exactly the two declared outputs; the empty text for "changes" still counts as produced.
const port::Values kGood = {{"approved", base::Json("x")}, {"changes", base::Json("")}};
// Leaves out "note", so each successful run with it also shows that an optional input may be
// missing.
const port::Values kIn = {{"subject", base::Json("x")}};

TEST(Router, RegistersOneLanePerLanguage) {
  auto a = std::make_shared<Fake>("shell", kGood);
  auto b = std::make_shared<Fake>("shell", kGood);
  // The second lane's clash makes New fail as a whole, even though the first was accepted.
  EXPECT_FALSE(Router::New({a, b}).has_value());
  Router r;
  // The same fake can be registered again, because a language is held per router and not by the
  // executor.
  ASSERT_TRUE(r.Register(a));
  auto again = r.Register(b);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrLaneAlreadyRegistered));
  EXPECT_EQ(again.error().Message(), "execution lane already registered: \"shell\"");
  EXPECT_EQ(r.Register(nullptr).error().Message(), "execution lane adapter is nil");
}

TEST(Router, MissingLanguageIsNotFoundByKind) {
  auto router = Router::New({std::make_shared<Fake>("shell", kGood)});
  ASSERT_TRUE(router);
  model::BlockDef d = Block({});
  d.language = "python";
  auto out = (*router)->Run(Context::Background(), kIn, d);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrLaneNotFound));
  EXPECT_EQ(out.error().Message(), "execution lane not found: \"python\"");
  // Changing only the language back makes the same block run, so nothing else about it caused the
  // refusal.
  d.language = "shell";
  EXPECT_TRUE((*router)->Run(Context::Background(), kIn, d));
}

TEST(Router, ChecksPortNamesAroundTheRun) {
  struct Case {
    std::string name;
    port::Values in;
    port::Values reply;
    std::string want;  // "" for success
    int calls;
  };
  // The calls column tells the two checks apart. Input faults expect 0, because the executor must
  // not be reached. Output faults expect 1, because the reply can be judged only after the run.
  const std::vector<Case> cases = {
      {"undeclared input", {{"subject", base::Json("x")}, {"evil", base::Json(1)}}, kGood,
       "block b1 received undeclared input \"evil\"", 0},
      {"missing required", {{"note", base::Json("n")}}, kGood, "block b1 missing required input \"subject\"", 0},
      {"null counts as present", {{"subject", base::Json()}}, kGood, "", 1},
      {"missing output", kIn, {{"approved", base::Json("x")}}, "block b1 produced no declared output \"changes\"", 1},
      {"extra output", kIn, {{"approved", base::Json("x")}, {"changes", base::Json("")}, {"x", base::Json(1)}},
       "block b1 produced undeclared output \"x\"", 1},
  };
  for (const Case& c : cases) {
    // A new fake for each case starts the count at zero.
    auto lane = std::make_shared<Fake>("shell", c.reply);
    auto router = Router::New({lane});
    ASSERT_TRUE(router);
    auto out = (*router)->Run(Context::Background(), c.in, Block({}));
    // The error is read only when the run failed; success compares as the empty text.
    EXPECT_EQ(out ? "" : out.error().Message(), c.want) << c.name;
    EXPECT_EQ(lane->calls.load(), c.calls) << c.name;
  }
}

// The place text follows from egress, so a test cannot build an offer whose two fields disagree.
Offer MakeOffer(std::string id, std::vector<std::string> effects, std::vector<std::string> classes, bool egress = false) {
  return Offer{.id = std::move(id), .effects = model::List<std::string>(std::move(effects)),
               .classes = std::move(classes), .egress = egress, .where = egress ? "elsewhere" : "this machine"};
}

TEST(ClassRouter, RegistrationIsCheckedBeforeAnythingIsStored) {
  ClassRouter r({.prefer = "local"});
  EXPECT_EQ(r.Register(MakeOffer("a", {"llm.infer"}, {}), nullptr).error().Message(),
            "lane \"a\": executor adapter is nil");
  // The offer says "a" while the executor answers "b". Accepting the pair would send work placed
  // on one lane to another lane's executor.
  EXPECT_EQ(r.Register(MakeOffer("a", {"llm.infer"}, {}), std::make_shared<Fake>("b", kGood)).error().Message(),
            "lane offer \"a\" does not match its adapter \"b\"");
  // Both refusals above must leave no trace, which also keeps the id "a" free for the next
  // registration.
  EXPECT_TRUE(r.Offers().empty());
  ASSERT_TRUE(r.Register(MakeOffer("a", {"llm.infer"}, {}), std::make_shared<Fake>("a", kGood)));
  auto again = r.Register(MakeOffer("a", {"llm.infer"}, {}), std::make_shared<Fake>("a", kGood));
  EXPECT_TRUE(Is(again.error(), ErrLaneAlreadyRegistered));
  auto offers = r.Offers();
  // A second lane with the same effect is fine; only the id has to be unique.
  ASSERT_TRUE(r.Register(MakeOffer("c", {"llm.infer"}, {}), std::make_shared<Fake>("c", kGood)));
  EXPECT_EQ(offers.size(), 1u) << "a list handed out does not grow";
  EXPECT_EQ(r.Offers().size(), 2u);
}

TEST(ClassRouter, RunsOnTheOneLaneThatCoversEveryNeed) {
  ClassRouter r({.prefer = "local"});
  auto model = std::make_shared<Fake>("model", kGood);
  auto person = std::make_shared<Fake>("person", kGood);
  // Each lane covers one of the two effects, so a block that needs both cannot run on either.
  ASSERT_TRUE(r.Register(MakeOffer("model", {"llm.infer"}, {"vision"}), model));
  ASSERT_TRUE(r.Register(MakeOffer("person", {"human.approval"}, {"vision"}), person));

  // No capability at all: nothing to place, even with a language.
  auto none = r.Run(Context::Background(), kIn, Block({}));
  EXPECT_EQ(none.outputs.error().Message(), "block b1 declares no capability to place (a class lane runs effects)");

  // Each need finds a lane by itself, model for the first and person for the second, and the run
  // is refused because the two differ.
  auto split = r.Run(Context::Background(), kIn,
                     Block({Cap("llm.infer", "class:vision"),
                            Cap("human.approval", "class:vision")}));
  ASSERT_FALSE(split.outputs);
  EXPECT_EQ(split.outputs.error().Message(),
            "block b1: no single lane covers every declared capability (llm.infer class:vision → model, "
            "human.approval class:vision → person)");
  // On a split, the placement handed back is the first need's.
  EXPECT_EQ(split.placement.lane, "model");

  // Neither offer lists net.http, so the need fails at placement and the result carries the
  // unplaced entry.
  auto unplaced = r.Run(Context::Background(), kIn, Block({Cap("net.http", "")}));
  EXPECT_EQ(unplaced.outputs.error().Message(), "block b1: net.http: no lane covers this need");
  EXPECT_FALSE(unplaced.placement.placed);

  auto ok = r.Run(Context::Background(), kIn, Block({Cap("human.approval", "class:vision")}));
  ASSERT_TRUE(ok.outputs) << ok.outputs.error().Message();
  EXPECT_EQ(ok.placement.lane, "person");
  // These totals cover every run so far, so they also show that the three refusals above reached
  // neither executor.
  EXPECT_EQ(person->calls.load(), 1);
  EXPECT_EQ(model->calls.load(), 0);

  // The required "subject" is present, so the undeclared "x" is the only fault. Placement has
  // already happened by then, so the lane is reported while the count stays at 1.
  auto bad_in = r.Run(Context::Background(), {{"x", base::Json(1)}, {"subject", base::Json("s")}},
                      Block({Cap("human.approval", "class:vision")}));
  EXPECT_EQ(bad_in.outputs.error().Message(), "block b1 received undeclared input \"x\"");
  EXPECT_EQ(bad_in.placement.lane, "person");
  EXPECT_EQ(person->calls.load(), 1);
}

TEST(ClassRouter, DeniedEgressLeavesANeedUnplaced) {
  ClassRouter r({.prefer = "local", .denyEgress = true});
  // The only lane covers the need in effect and class, so its egress is the sole ground for
  // refusal.
  ASSERT_TRUE(r.Register(MakeOffer("cloud", {"llm.infer"}, {"vision"}, true), std::make_shared<Fake>("cloud", kGood)));
  auto run = r.Run(Context::Background(), kIn, Block({Cap("llm.infer", "class:vision")}));
  EXPECT_EQ(run.outputs.error().Message(), std::string("block b1: llm.infer class:vision: ") +
                                               std::string(kReasonEgressDenied));
  // Place does not fail as Run does: it returns one entry per need, placed or not.
  EXPECT_EQ(r.Place(Block({Cap("llm.infer", "class:vision")})).size(), 1u);
}

}  // namespace
}  // namespace qvl::lane
