/*
 * Drives the block tools through their handlers against a temporary project, with an in-memory
 * ledger and a sandbox that does its work in C++. Arguments go in as JSON and the assertions look
 * at answer texts, at files under the project and at the booked events. The fixture builds a fresh
 * project and tool list for each test, so what one test publishes is not visible to another.
 */
#include "runner/internal/mcp/mcptools/block_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockwork/blockwork.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"
#include "runner/internal/foundation/savers/test_support.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;

using savers::testing::MemoryLedger;

// A sandbox that upper-cases the input `text` into the output `upper`,
// standing in for node: the tools' wiring is under test, not the sandbox.
struct UpperSandbox : blockloop::Sandbox {
  // Missing inputs, a missing `text` or a `text` that is not a string all count as the empty
  // string, so `upper` is always present in the result. The cast to unsigned char is needed
  // because std::toupper is undefined for negative values other than EOF.
  static model::Values upper(const std::optional<model::Values>& in) {
    std::string text;
    if (in && in->contains("text") && in->at("text").is_string()) text = in->at("text").as_string();
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {{"upper", Json(text)}};
  }
  // Neither the source nor a case's expected value is consulted: the outcomes report plain outputs
  // with no error, and judging them is left to the loop under test. The digest is taken after the
  // last outcome is added since it covers them all.
  Result<scriptlane::Report> Call(const Context&, std::string_view,
                                  const std::vector<scriptlane::Case>& cases) const override {
    scriptlane::Report r;
    for (const auto& c : cases) r.outcomes.push_back({.name = c.name, .outputs = upper(c.in), .error = ""});
    r.digest = scriptlane::Digest(r.outcomes);
    r.runtime = "node test";
    return r;
  }
  // Shares upper() with Call, so a run yields the same outputs that verification saw for the same
  // inputs.
  Result<model::Values> RunSource(const Context&, const model::BlockDef&, std::string_view,
                                  const model::Values& inputs) const override {
    return upper(inputs);
  }
};

struct BlockToolsTest : ::testing::Test {
  testutil::TempDir tmp{"block-tools"};
  // Built from `tmp`, which must therefore stay declared above it. The folder's name matters too:
  // the booking test expects "proj" as the event's project.
  std::string root = tmp.sub("proj");
  std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
  std::vector<mcplocal::Tool> tools;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root));
    tools = BlockTools(root);
    // Appending the second list after the first fixes the indexes the tests use: 0 to 3 come from
    // BlockTools, 4 to 6 from VerifiedBlockTools.
    for (auto& t : VerifiedBlockTools(root, ledger, std::make_shared<UpperSandbox>())) tools.push_back(std::move(t));
  }
  mcplocal::Answer call(std::string_view name, const Json& args) {
    return mcplocal::testing::CallNamedJSON(tools, name, args);
  }
  // Verifies the upper-case block, its definition at `version` with its
  // first `tests` test cases.
  mcplocal::Answer verify(std::string_view version, int tests) {
    return call("blocks_verify", blockwork::testing::UpperDraft({.version = version, .tests = tests}));
  }
};

TEST_F(BlockToolsTest, NamesHintsAndSchemas) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"blocks_catalog", "blocks_drafts", "blocks_compose", "blocks_wrap",
                                             "blocks_verify", "blocks_shelf", "blocks_run"}));
  for (const auto& t : tools) {
    // The expected hint is worked out from the name alone, so a new tool that only reads has to be
    // added to this condition or the loop fails for it.
    const bool reads = t.Name == "blocks_catalog" || t.Name == "blocks_drafts" || t.Name == "blocks_compose" ||
                       t.Name == "blocks_shelf";
    EXPECT_EQ(t.Annotations.ReadOnly, reads) << t.Name;
    EXPECT_EQ(t.Annotations.Destructive, std::optional<bool>(false)) << t.Name;
    EXPECT_EQ(t.Annotations.OpenWorld, std::optional<bool>(false)) << t.Name;
    EXPECT_FALSE(t.Annotations.Idempotent.has_value()) << t.Name;
    EXPECT_FALSE(t.InputSchema["additionalProperties"].as_bool()) << t.Name;
    EXPECT_TRUE(t.InputSchema["required"].is_array()) << t.Name;
  }
  EXPECT_EQ(base::Marshal(tools[2].InputSchema["required"]), R"(["id","root","blocks"])");
  EXPECT_EQ(base::Marshal(tools[1].InputSchema["properties"]["limit"]), R"({"type":"integer","minimum":1,"maximum":200})");
  // The catalog tool has no mandatory argument, which makes it the case where the list must be
  // written although it is empty.
  EXPECT_EQ(tools[0].InputSchema["required"].size(), 0u);
}

TEST_F(BlockToolsTest, ArgumentsAreReadStrictly) {
  auto a = call("blocks_catalog", Json::object({{"q", "x"}}));
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(json: unknown field "q")");
  auto b = call("blocks_drafts", Json::object({{"limit", "many"}}));
  EXPECT_TRUE(b.IsError);
  EXPECT_NE(b.Text.find("cannot unmarshal string"), std::string::npos) << b.Text;
  auto c = call("blocks_catalog", Json::object());
  EXPECT_FALSE(c.IsError) << c.Text;
  // A project with no block files is an ordinary state: the answer holds two empty lists and is
  // not an error.
  EXPECT_EQ(c.Text, R"({"entries":[],"issues":[]})");
}

TEST_F(BlockToolsTest, DraftsCutAtTwoHundred) {
  Json scripts = Json::object();
  // Gives 250 scripts, s000 to s249, which is 50 more than the cap. Asking for 500 then shows both
  // that the handler lowers the limit to 200 and that the counts still cover what was cut.
  for (int i = 0; i < 250; ++i) scripts[fmt::format("s{:03}", i)] = "echo " + std::to_string(i);
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, "package.json"),
                                    base::Marshal(Json::object({{"name", "p"}, {"scripts", scripts}})), 0644));
  auto a = call("blocks_drafts", Json::object({{"limit", 500}}));
  ASSERT_FALSE(a.IsError) << a.Text.substr(0, 300);
  auto doc = base::Unmarshal(a.Text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["drafts"].size(), 200u);
  EXPECT_TRUE((*doc)["truncated"].as_bool());
  EXPECT_EQ((*doc)["counts"]["all"].as_int(), 250);
}

TEST_F(BlockToolsTest, ComposeRefusesAStaleSelection) {
  // The project has no blocks, so the key cannot match any entry. Only the refusal and a non-empty
  // message are asserted, which leaves Compose free to word it.
  auto a = call("blocks_compose",
                Json::object({{"id", "g"},
                              {"root", "a"},
                              {"blocks", Json::array({Json::object(
                                             {{"key", "x#y"}, {"revision", "sha256:00"}, {"as", "a"}})})}}));
  EXPECT_TRUE(a.IsError);
  EXPECT_FALSE(a.Text.empty());
}

TEST_F(BlockToolsTest, VerifyShelfRunAndBooking) {
  // One test case is below the minimum of two. The refusal must leave nothing on the shelf, or the
  // second attempt below could not publish the same version 1.0.0.
  auto refused = verify("1.0.0", 1);
  EXPECT_TRUE(refused.IsError);
  EXPECT_TRUE(refused.Text.starts_with("refused: ")) << refused.Text;
  EXPECT_NE(refused.Text.find("the block must carry at least 2 tests"), std::string::npos) << refused.Text;
  EXPECT_FALSE(blockwork::Exists(root, "text.upper", "1.0.0"));

  auto green = verify("1.0.0", 2);
  ASSERT_FALSE(green.IsError) << green.Text;
  EXPECT_TRUE(green.Text.starts_with("verified text.upper@1.0.0: 2/2 tests green, receipt sha256:")) << green.Text;

  auto shelf = call("blocks_shelf", Json::object({{"query", "upper"}}));
  ASSERT_FALSE(shelf.IsError) << shelf.Text;
  auto listed = base::Unmarshal(shelf.Text);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["blocks"].size(), 1u);
  EXPECT_EQ((*listed)["blocks"][0]["receipt"]["authoredVia"].as_string(), "mcp:blocks_verify");
  EXPECT_EQ((*listed)["blocks"][0]["receipt"]["authorModel"].as_string(), "agent");

  auto ran = call("blocks_run", Json::object({{"name", "text.upper@1.0.0"}, {"inputs", Json::object({{"text", "hi"}})}}));
  ASSERT_FALSE(ran.IsError) << ran.Text;
  auto doc = base::Unmarshal(ran.Text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["outputs"]["upper"].as_string(), "HI");
  // Exactly one event after a refused verification, a successful one, a shelf listing and a run:
  // of these only the run books.
  ASSERT_EQ(ledger->events.size(), 1u);
  const savers::Event& e = ledger->events[0];
  EXPECT_EQ(e.Saver, "verified_blocks");
  EXPECT_EQ(e.Project, "proj");
  EXPECT_EQ(e.Key, "text.upper@1.0.0");
  EXPECT_TRUE(e.Estimated);
  EXPECT_EQ(e.Spent, static_cast<int64_t>(ran.Text.size() / 4));
  EXPECT_EQ(e.Saved, static_cast<int64_t>(blockwork::testing::kUpperBody.size() / 4));
  auto reuse = base::ReadFile(base::Join(root, ".quorvel/blocks/reuse.jsonl"));
  ASSERT_TRUE(reuse);
  EXPECT_NE(reuse->find(R"("composition":"run:mcp:blocks_run")"), std::string::npos) << *reuse;

  // A body changed after verification does not run and books nothing.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, ".quorvel/blocks/src/text.upper@1.0.0.mjs"), "x", 0644));
  // No inputs are sent, yet the message is about the changed body. The event count afterwards must
  // still be 1, the one from the earlier run.
  auto stale = call("blocks_run", Json::object({{"name", "text.upper@1.0.0"}}));
  EXPECT_TRUE(stale.IsError);
  EXPECT_TRUE(stale.Text.starts_with("text.upper@1.0.0 does not run: ")) << stale.Text;
  EXPECT_EQ(ledger->events.size(), 1u);

  auto missing = call("blocks_run", Json::object({{"name", "nope@1"}}));
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Text, "nope@1 is not on the verified shelf; `blocks_shelf` lists what is");
}

TEST_F(BlockToolsTest, MeasureRunSkipsAnUnreadableBody) {
  // The receipt names a block that was never published, so its body cannot be read. With a body
  // present, the 400 passed below would have been booked as Spent 100.
  blockloop::Ran ran{.name = "gone@1", .key = "k", .outputs = {}, .receipt = {}};
  ran.receipt.block = "gone";
  ran.receipt.version = "1";
  measureRun(ledger.get(), root, 400, ran);
  EXPECT_TRUE(ledger->events.empty());
}

// Index 0 is blocks_verify and index 2 is blocks_run. The shelf is empty here, so equal messages
// also show that the run reports the missing sandbox before it complains about an unknown block.
TEST_F(BlockToolsTest, NoSandboxFailsWithTheLoopsMessage) {
  auto bare = VerifiedBlockTools(root, ledger, nullptr);
  auto a = bare[0].Handle(Context::Background(), blockwork::testing::UpperDraft());
  EXPECT_TRUE(a.IsError);
  auto b = bare[2].Handle(Context::Background(), Json::object({{"name", "text.upper@1.0.0"}}));
  EXPECT_TRUE(b.IsError);
  EXPECT_EQ(a.Text, b.Text);
}

}  // namespace
}  // namespace qvl::mcptools
