#include "runner/internal/flows/blockloop/blockloop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::blockloop {
namespace {

using blockwork::testing::kUpperBody;

std::string draftJSON(std::string_view id, std::string_view side = "pure", std::string_view body = kUpperBody) {
  return base::Marshal(blockwork::testing::UpperDraft({.id = id, .side = side}, body));
}

Draft draftOf(std::string_view id, std::string_view side = "pure", std::string_view body = kUpperBody) {
  auto d = parseDraft(draftJSON(id, side, body));
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : Draft{};
}

// A sandbox that counts its calls and answers what it is told.
class FakeSandbox : public Sandbox {
 public:
  mutable int calls = 0;
  std::vector<scriptlane::Outcome> outcomes{};
  Result<scriptlane::Report> Call(const Context&, std::string_view, const std::vector<scriptlane::Case>&) const override {
    ++calls;
    return scriptlane::Report{.outcomes = outcomes, .digest = "sha256:00", .runtime = "fake"};
  }
  Result<Values> RunSource(const Context&, const model::BlockDef&, std::string_view, const Values& in) const override {
    ++calls;
    return Values{{"upper", base::Json(std::to_string(in.size()))}};
  }
};

NodeSandbox realSandbox(const std::string& root) {
  scriptlane::Node n;
  n.Root = root;
  return NodeSandbox(n);
}

TEST(Task, ValidateStopsAtTheFirstRule) {
  auto port = [](std::string name, std::string type) {
    model::Port p;
    p.name = std::move(name);
    p.type = std::move(type);
    return p;
  };
  auto ok = Task{.id = "t.1", .description = "slug it", .inputs = {}, .outputs = {port("slug", "string")}};
  EXPECT_TRUE(ok.Validate());
  struct Case {
    Task task;
    std::string message;
  };
  auto with = [&](auto f) {
    Task t = ok;
    f(t);
    return t;
  };
  for (const auto& c : std::vector<Case>{
           {with([](Task& t) { t.id = std::string(101, 'a'); }),
            "task id must use only letters, digits, dots, hyphens or underscores"},
           {with([](Task& t) { t.id = ".."; }), "task id must use only letters, digits, dots, hyphens or underscores"},
           {with([](Task& t) { t.id = "a/b"; }), "task id must use only letters, digits, dots, hyphens or underscores"},
           {with([](Task& t) { t.description = "  "; }), "task description is required"},
           {with([](Task& t) { t.outputs.clear(); }), "a task must name at least one output"},
           {with([](Task& t) {
              t.inputs = {{.name = "x", .type = "string", .value = {}}, {.name = "x", .type = "string", .value = {}}};
            }),
            "task input \"x\" needs a unique name and a type"},
           {with([&](Task& t) { t.outputs = {port("slug", "")}; }), "every task output needs a name and a type"}}) {
    auto r = c.task.Validate();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Draft, ParseReadsFromTheFirstBraceToTheLast) {
  auto d = parseDraft("Here it is:\n" + draftJSON("text.upper") + "\nHope it helps.");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->definition.id, "text.upper");
  auto none = parseDraft("no object here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the reply carries no JSON object");
  auto unknown = parseDraft(R"({"definition": {"id": "a", "entryPoint2": "x"}, "source": ""})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("the reply is not {definition, source}: ")) << unknown.error().Message();
}

TEST(Verify, DraftProblemsAreIssuesAndNoTestsRun) {
  testutil::TempDir dir;
  FakeSandbox sandbox;
  auto d = draftOf("text.upper", "effect");
  d.definition.tests.resize(1);
  auto v = Verify(Context::Background(), dir.path(), &sandbox, "human", "door", "", {}, d);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->verified);
  ASSERT_GE(v->issues.size(), 2u);
  EXPECT_EQ(v->issues[0], "a verified block is pure deterministic logic (side \"effect\", kind \"deterministic\" given)");
  EXPECT_EQ(v->issues[1], "the block must carry at least 2 tests");
  auto undeclared = draftOf("text.upper");
  (*undeclared.definition.tests[0].expect)["lower"] = base::Json("abc");
  v = Verify(Context::Background(), dir.path(), &sandbox, "human", "door", "", {}, undeclared);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->issues, std::vector<std::string>{"test \"abc\" expects undeclared output \"lower\""});
  EXPECT_EQ(sandbox.calls, 0);

  auto blank = Verify(Context::Background(), dir.path(), &sandbox, " ", "door", "", {}, draftOf("text.upper"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "a receipt needs an author and a door (By.Author, By.Via)");
  auto no_sandbox = Verify(Context::Background(), dir.path(), nullptr, "human", "door", "", {}, draftOf("text.upper"));
  ASSERT_FALSE(no_sandbox);
  EXPECT_EQ(no_sandbox.error().Message(), "no javascript sandbox on this machine: verified blocks need `node` on PATH");
}

TEST(Verify, CompareOutputs) {
  auto def = draftOf("text.upper").definition;
  EXPECT_EQ(compareOutputs(Values{{"upper", base::Json("2")}}, Values{{"upper", base::Json(2)}}, def),
            "output \"upper\": want \"2\", got 2");
  EXPECT_EQ(compareOutputs(Values{{"upper", base::Json("A")}},
                           Values{{"upper", base::Json("A")}, {"extra", base::Json(1)}}, def),
            "undeclared output \"extra\"");
  EXPECT_EQ(compareOutputs(Values{}, Values{}, def), "missing output \"upper\"");
  auto a = base::Json::object({{"b", 1}, {"a", 2}});
  auto b = base::Json::object({{"a", 2.0}, {"b", 1}});
  EXPECT_EQ(compareOutputs(Values{{"upper", a}}, Values{{"upper", b}}, def), "");
}

TEST(Verify, ARealSandboxPublishesAPassingBlockOnce) {
  testutil::TempDir dir;
  auto sandbox = realSandbox(dir.path());
  auto v = Verify(Context::Background(), dir.path(), &sandbox, "human", "ide:blocks/loop/verify", "shout", {},
                  draftOf("text.upper"));
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->verified) << base::Marshal(ToJSON(*v));
  EXPECT_EQ(v->name, "text.upper@1.0.0");
  ASSERT_TRUE(v->receipt);
  EXPECT_EQ(v->receipt->authorModel, "human");
  EXPECT_EQ(v->receipt->authoredVia, "ide:blocks/loop/verify");
  EXPECT_EQ(v->receipt->tests, 2);
  auto shelf = blockwork::Verified(dir.path());
  ASSERT_TRUE(shelf);
  ASSERT_EQ(shelf->blocks.size(), 1u);
  EXPECT_EQ(shelf->blocks[0].status, "verified");

  auto again = Verify(Context::Background(), dir.path(), &sandbox, "human", "door", "", {}, draftOf("text.upper"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->issues, std::vector<std::string>{"text.upper@1.0.0 is already on the shelf; choose a new id or version"});

  // A failing body is judged per test, and nothing is published.
  auto wrong = Verify(Context::Background(), dir.path(), &sandbox, "human", "door", "", {},
                      draftOf("text.lower", "pure", "export function run(i) { return { upper: i.text }; }\n"));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->verified);
  ASSERT_EQ(wrong->tests.size(), 2u);
  EXPECT_EQ(wrong->tests[0].detail, "output \"upper\": want \"ABC\", got \"abc\"");
  EXPECT_TRUE(wrong->tests[1].pass);
  EXPECT_FALSE(blockwork::Exists(dir.path(), "text.lower", "1.0.0"));

  // Runs: by id@version and by key, with no inputs, and not on the shelf.
  auto ran = RunVerified(Context::Background(), dir.path(), "text.upper@1.0.0",
                         Values{{"text", base::Json("hi")}}, &sandbox, "ide:blocks/loop/run", {});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(base::Marshal(model::ToJSON(ran->outputs)), R"({"upper":"HI"})");
  auto by_key = RunVerified(Context::Background(), dir.path(), ".quorvel/blocks/text.upper@1.0.0.json#text.upper",
                            Values{{"text", base::Json("x")}}, &sandbox, "door", {});
  ASSERT_TRUE(by_key) << by_key.error().Message();
  auto missing = RunVerified(Context::Background(), dir.path(), "text.nope@1", std::nullopt, &sandbox, "door", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "text.nope@1 is not on the verified shelf; `blocks_shelf` lists what is");
  shelf = blockwork::Verified(dir.path());
  ASSERT_TRUE(shelf);
  EXPECT_EQ(shelf->blocks[0].reuseCount, 2);
  auto ledger = base::ReadFile(base::Join(dir.path(), std::string(blockwork::kLedger)));
  ASSERT_TRUE(ledger);
  EXPECT_NE(ledger->find("\"composition\":\"run:ide:blocks/loop/run\""), std::string::npos);
}

TEST(RunVerified, AStaleBlockRunsNothingAndNoInputsIsAnEmptyObject) {
  testutil::TempDir dir;
  FakeSandbox fake;
  fake.outcomes = {{.name = "abc", .outputs = {{"upper", base::Json("ABC")}}, .error = {}},
                   {.name = "empty", .outputs = {{"upper", base::Json("")}}, .error = {}}};
  auto v = Verify(Context::Background(), dir.path(), &fake, "human", "door", "", {}, draftOf("text.upper"));
  ASSERT_TRUE(v && v->verified);
  fake.calls = 0;
  auto ran = RunVerified(Context::Background(), dir.path(), "text.upper@1.0.0", std::nullopt, &fake, "door", {});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(base::Marshal(model::ToJSON(ran->outputs)), R"({"upper":"0"})");
  const std::string body = base::Join(dir.path(), blockwork::BodyPath("text.upper", "1.0.0"));
  ASSERT_TRUE(base::WriteFileAtomic(body, "export function run() { return { upper: 1 }; }\n"));
  fake.calls = 0;
  auto stale = RunVerified(Context::Background(), dir.path(), "text.upper@1.0.0", std::nullopt, &fake, "door", {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "text.upper@1.0.0 does not run: the body changed after verification");
  EXPECT_EQ(fake.calls, 0);
}

// A model that answers from a list and keeps what it was asked.
class ScriptedModel : public Expensive {
 public:
  std::vector<std::string> replies{};
  std::vector<std::string> prompts{};
  Result<std::string> Complete(const Context&, std::string_view system, std::string_view user, int) override {
    EXPECT_EQ(system, AuthorSystem());
    prompts.emplace_back(user);
    if (prompts.size() > replies.size()) return Fail(Errorf("no more replies"));
    return replies[prompts.size() - 1];
  }
  std::string Model() const override { return "big-model"; }
};

TEST(Author, SendsTheRefusalBackOnce) {
  testutil::TempDir dir;
  FakeSandbox fake;
  fake.outcomes = {{.name = "abc", .outputs = {{"upper", base::Json("ABC")}}, .error = {}},
                   {.name = "empty", .outputs = {{"upper", base::Json("")}}, .error = {}}};
  ScriptedModel model;
  model.replies = {"sure: " + draftJSON("text.upper", "effect"), draftJSON("text.upper")};
  Need need{.task = "upper-case a text", .missing = "an upper-caser", .inputs = std::nullopt,
            .outputs = std::vector<model::Port>{}};
  auto a = Author(Context::Background(), dir.path(), need, &model, &fake, {});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->verified);
  EXPECT_EQ(a->model, "big-model");
  ASSERT_EQ(a->attempts.size(), 2u);
  ASSERT_EQ(model.prompts.size(), 2u);
  EXPECT_EQ(model.prompts[0],
            "Task: upper-case a text\nThe block that is missing: an upper-caser\nPorts the task has (a reusable block "
            "may take a subset and name ports generally): {\"available inputs\":null,\"wanted outputs\":[]}\n");
  EXPECT_TRUE(model.prompts[1].ends_with(
      "\nYour previous draft was refused:\n- a verified block is pure deterministic logic (side \"effect\", kind "
      "\"deterministic\" given)\n- block text.upper: only pure blocks may carry tests (effect is "
      "non-deterministic)\nFix it and reply with the whole JSON object again.\n"))
      << model.prompts[1];
  ASSERT_TRUE(a->receipt);
  EXPECT_EQ(a->receipt->authorModel, "big-model");
  EXPECT_EQ(a->receipt->task, "upper-case a text");

  auto none = Author(Context::Background(), dir.path(), need, nullptr, &fake, {});
  ASSERT_FALSE(none);
  auto silent = Author(Context::Background(), dir.path(), Need{.task = "x", .missing = {}, .inputs = {}, .outputs = {}},
                       &model, &fake, {});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Message().starts_with("the authoring model did not answer: ")) << silent.error().Message();
}

TEST(Author, SecretsNeverReachTheModel) {
  // The task names a credential, and a red test's detail echoes another: the
  // model is off the machine, so neither reaches it.
  testutil::TempDir dir;
  FakeSandbox fake;
  fake.outcomes = {{.name = "abc", .outputs = {}, .error = "login as ghp_0123456789abcdefXYZ0123 refused"},
                   {.name = "empty", .outputs = {{"upper", base::Json("")}}, .error = {}}};
  ScriptedModel model;
  model.replies = {draftJSON("text.upper"), "no"};
  Need need{.task = "upper-case a text; the key is sk-ant-abcdefgh12345678", .missing = {}, .inputs = std::nullopt,
            .outputs = std::nullopt};
  auto a = Author(Context::Background(), dir.path(), need, &model, &fake, {});
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(model.prompts.size(), 2u);
  for (const std::string& p : model.prompts) {
    EXPECT_EQ(p.find("sk-ant-abcdefgh12345678"), std::string::npos) << p;
    EXPECT_EQ(p.find("ghp_0123456789abcdefXYZ0123"), std::string::npos) << p;
  }
  EXPECT_TRUE(model.prompts[0].starts_with("Task: upper-case a text; the key is \u00abhidden\u00bb\n")) << model.prompts[0];
  EXPECT_NE(model.prompts[1].find("login as \u00abhidden\u00bb refused"), std::string::npos) << model.prompts[1];
}

TEST(Shelf, TokensFilterAndCandidates) {
  EXPECT_EQ(tokens("convert the text into a slug"), (std::set<std::string>{"convert", "text", "slug"}));
  auto block = [](std::string key, std::string id, std::string status, int64_t reuse) {
    blockwork::VerifiedBlock b;
    b.key = std::move(key);
    b.id = std::move(id);
    b.name = "Parse json";
    b.description = "Reads a JSON document";
    b.status = std::move(status);
    b.reuseCount = reuse;
    model::Port out;
    out.name = "value";
    out.type = "object";
    b.outputs = {out};
    return b;
  };
  blockwork::Shelf shelf{.blocks = {block("b", "json.parse", "verified", 0), block("a", "json.read", "stale", 0),
                                    block("c", "csv.read", "verified", 5)},
                         .issues = {"one issue"}};
  shelf.blocks[2].name = "CSV";
  shelf.blocks[2].description = "";
  auto f = Filter(shelf, "Parse  JSON");
  ASSERT_EQ(f.blocks.size(), 2u);
  EXPECT_EQ(f.blocks[1].id, "json.read");  // a stale block is listed too
  EXPECT_EQ(f.issues, std::vector<std::string>{"one issue"});
  EXPECT_EQ(Filter(shelf, " ").blocks.size(), 3u);

  model::Port value;
  value.name = "value";
  value.type = "object";
  Task t{.id = "t", .description = "nothing shared", .inputs = {}, .outputs = {value}};
  auto c = Candidates(shelf.blocks, t, 0);
  ASSERT_EQ(c.size(), 2u);  // the stale block never
  EXPECT_EQ(c[0].key, "c");  // equal scores: the more reused first
  EXPECT_EQ(c[0].score, 3 + 2);  // same type and name, and the wanted word "value"
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/blockloop", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::blockloop
