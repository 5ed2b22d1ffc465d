/*
 * Checks the four graphs in two ways: one test runs the whole table of them through the schema
 * laws, the hasher and a JSON round trip, and the others pin down chosen values, the written JSON
 * and the independence of calls. Several checks address blocks by position, so reordering a
 * graph's blocks breaks them. Marshalled JSON is compared as text, so key order and number
 * spelling count.
 */
#include "core/demo/demo.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/cas/cas.hpp"
#include "core/schema/laws.hpp"
#include "platform/base/json.hpp"

namespace qvl::demo {
namespace {

struct Expected {
  const char* name;
  // Holds the builder rather than a finished graph, so building happens inside the test and not
  // during static initialization.
  std::function<model::BlockGraph()> build;
  const char* id;
  const char* root;
  size_t blocks;
};

const Expected kGraphs[] = {
    {"QuotePipeline", QuotePipeline, "quote-pipeline", "quote.send", 8},
    {"AmbiguousSeams", AmbiguousSeams, "ambiguous-seams", "charge.send", 4},
    {"ApprovalGate", ApprovalGate, "approval-gate", "release.publish", 3},
    {"LLMDraft", LLMDraft, "llm-draft", "reply.send", 6},
};

TEST(Demo, GraphsAreLawfulAndHash) {
  for (const auto& e : kGraphs) {
    model::BlockGraph g = e.build();
    EXPECT_EQ(g.id, e.id) << e.name;
    EXPECT_EQ(g.root, e.root) << e.name;
    EXPECT_EQ(g.blocks.size(), e.blocks) << e.name;
    auto issues = schema::ValidateGraph(g);
    // The streamed message is evaluated only when the check fails, which is when `issues` has a
    // first element to show.
    EXPECT_TRUE(issues.empty()) << e.name << ": " << issues.front().String();
    auto h = cas::HashGraph(g);
    // ASSERT rather than EXPECT, because `h` is dereferenced next. A failure ends the whole test,
    // so the graphs after this one go unchecked.
    ASSERT_TRUE(h) << e.name << ": " << h.error().Message();
    EXPECT_EQ(h->hashes.size(), e.blocks) << e.name;
    // Every value round-trips through the strict reader.
    auto back = model::FromJSON<model::BlockGraph>(model::ToJSON(g));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, g) << e.name;
  }
}

TEST(Demo, EachCallGivesAFreshGraph) {
  model::BlockGraph a = QuotePipeline();
  a.blocks[0].name = "changed";
  EXPECT_EQ(QuotePipeline().blocks[0].name, "Load Cart");
}

TEST(Demo, WrittenFormMatchesTheRecords) {
  base::Json q = model::ToJSON(QuotePipeline());
  const base::Json& send = q["blocks"][6];
  EXPECT_EQ(send["id"], "quote.send");
  EXPECT_EQ(send["capabilities"][0]["scope"], "https://" + std::string(kMailHost) + "/*");
  EXPECT_EQ(base::Marshal(send["cost"]), R"({"model":"fixed","currency":"USD","fixed":{"amount":0.001}})");
  // Lists that `Reader` never fills are still written as [], whereas an empty `language` leaves no
  // key at all.
  EXPECT_EQ(q["blocks"][0]["inputs"], base::Json::array());
  EXPECT_EQ(q["blocks"][0]["refs"], base::Json::array());
  EXPECT_FALSE(q["blocks"][0].contains("language"));
  EXPECT_EQ(base::Marshal(q["blocks"][2]["tests"]),
            R"([{"name":"sums two seats","in":{"items":[{"qty":2,"sku":"seat","unit":{"amount":50,"currency":"USD"}}]},"expect":{"subtotal":{"amount":100,"currency":"USD"}}}])");
  base::Json a = model::ToJSON(AmbiguousSeams());
  EXPECT_NE(base::Marshal(a).find(R"("name":"Charge \u0026 Send")"), std::string::npos);
  base::Json d = model::ToJSON(LLMDraft());
  EXPECT_EQ(d["blocks"][3]["language"], "system");
  EXPECT_EQ(d["blocks"][3]["refs"][0]["to"], "reply.draft");
  EXPECT_EQ(d["blocks"][2]["capabilities"][0]["notes"],
            "A capability class, not a model id — the adapter picks the provider.");
}

TEST(Demo, TheApprovalBlockIsTheSameInBothGraphsButItsReference) {
  model::BlockDef in_gate = ApprovalGate().blocks[1];
  model::BlockDef in_draft = LLMDraft().blocks[3];
  EXPECT_EQ(in_gate.inputs, in_draft.inputs);
  EXPECT_EQ(in_gate.outputs, in_draft.outputs);
  EXPECT_EQ(in_gate.metadata, in_draft.metadata);
  // Levels the one expected difference, "release.draft" against "reply.draft", so that comparing
  // the whole records covers the remaining members.
  in_gate.refs = in_draft.refs;
  EXPECT_EQ(in_gate, in_draft);
}

}  // namespace
}  // namespace qvl::demo
