/*
 * Checks both body readers on literal JSON: what is dropped, what is kept and what is refused. A
 * last test replays a stored corpus through the fuzz entry point, so those inputs also run as an
 * ordinary unit test.
 */
#include "runner/internal/flows/graphbody/graphbody.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

// Declared by hand because the fuzz entry point has no header; the corpus test passes it on as a
// plain function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::graphbody {
namespace {

// Each record level carries an undeclared key, from note at the top to z inside a nested field.
// One that survived would make the strict conversion fail, so success alone shows that they were
// dropped.
TEST(DecodeGraphLoose, UnknownKeysAtAnyDepthAreDroppedAndKnownOnesKept) {
  auto g = DecodeGraphLoose(R"({"id":"g","root":"a","note":"x","blocks":[
    {"ID":"a","name":"A","kind":"compute","side":"pure","colour":"red",
     "inputs":[{"name":"x","type":"string","hint":1,"fields":[{"name":"y","type":"number","z":0}]}],
     "refs":[{"kind":"uses","to":"b","why":"?"}],"cost":{"model":"free","fixed":{"amount":1,"per":2}},
     "capabilities":[{"effect":"net.fetch","x":1}],"tests":[{"name":"t","in":{"x":"1"},"expect":{},"k":1}]}]})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->id, "g");
  ASSERT_EQ(g->blocks.size(), 1u);
  EXPECT_EQ(g->blocks[0].id, "a") << "a key in another letter case still names its field";
  ASSERT_EQ(g->blocks[0].inputs.size(), 1u);
  ASSERT_EQ(g->blocks[0].inputs[0].fields.size(), 1u);
  EXPECT_EQ(g->blocks[0].inputs[0].fields[0].name, "y");
  EXPECT_EQ(g->blocks[0].refs[0].to, "b");
  EXPECT_EQ(g->blocks[0].capabilities[0].effect, "net.fetch");
}

TEST(DecodeGraphLoose, WrongShapesAndNonJSONStillFail) {
  for (std::string_view bad : {"", "not json", R"({"id":1})", R"({"blocks":{"a":1}})", R"({"blocks":[{"name":7}]})"}) {
    EXPECT_FALSE(DecodeGraphLoose(bad)) << bad;
  }
  // An empty object is a valid graph: the reader requires no field.
  auto empty = DecodeGraphLoose("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->blocks.empty());
}

TEST(DecodeInvoke, ReadsTheBlockItsInputsAndSecretsAndRefusesTheRest) {
  auto req = DecodeInvoke(R"({"block":{"name":"echo","language":"shell","entrypoint":"echo hi","x":1},
    "inputs":{"who":"me","n":2},"secrets":{"TOKEN":"s3"},"extra":[1]})");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->block.name, "echo");
  EXPECT_EQ(req->block.language, "shell");
  EXPECT_EQ(req->inputs.at("who"), base::Json("me"));
  EXPECT_EQ(req->secrets.at("TOKEN"), "s3");

  // no_name marks bodies whose block is an object but whose name is missing or blank. Those must
  // give exactly kNoBlockName, and the others must give a different message.
  struct Case {
    std::string_view body;
    bool no_name;
  };
  for (const Case& c : {Case{"{}", false}, Case{R"({"block":"x"})", false}, Case{R"({"block":[]})", false},
                        Case{R"({"block":{"name":"a"},"inputs":3})", false},
                        Case{R"({"block":{"name":"a"},"secrets":{"A":1}})", false}, Case{"[1]", false},
                        Case{R"({"block":{}})", true}, Case{R"({"block":{"name":"  "}})", true}}) {
    auto r = DecodeInvoke(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message() == kNoBlockName, c.no_name) << c.body << ": " << r.error().Message();
  }
}

TEST(GraphBodyFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/graphbody", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::graphbody
