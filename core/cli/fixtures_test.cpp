/*
 * Pins the fixture documents at three levels: the issue texts the laws give for the catalogue, the
 * compact JSON of selected values, and the files on disk. Cases are looked up partly by name and
 * partly by position, so adding one in the middle of the catalogue shifts the indices used here.
 * The emission tests work in a temporary directory; one compares two complete runs and then probes
 * selected contents, the other checks that a blocked start leaves the directory as it was.
 */
#include "core/cli/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Shared because the same text is expected once for the single block case and twice inside the
// interleaved graph.
constexpr std::string_view kPureCaps =
    "block acme.slug: a pure block declares no capabilities (the effect surface is the RIGHT side)";

TEST(UnlawfulFixture, EveryCaseReportsItsLaws) {
  const UnlawfulFixture f = BuildUnlawfulFixture();
  ASSERT_THAT(f.blocks, SizeIs(22));
  ASSERT_THAT(f.graphs, SizeIs(2));
  std::map<std::string, std::vector<std::string>> issues;
  for (const auto& c : f.blocks) issues[c.name] = c.issues;
  // Equal names would collapse into one map entry, so a count of 22 proves them distinct. It has
  // to be checked before the lookups below, because operator[] inserts an entry for a name it
  // doesn't find.
  ASSERT_EQ(issues.size(), 22u) << "case names repeat";

  EXPECT_THAT(issues["pure-claims-a-capability"], ElementsAre(kPureCaps));
  EXPECT_THAT(issues["pure-is-priced"], ElementsAre("block acme.slug: a pure block is free by law, got cost model \"fixed\""));
  EXPECT_THAT(issues["sideways-side"],
              ElementsAre("block acme.thing: side must be \"pure\" or \"effect\", got \"sideways\""));
  // Stops the test unless there is exactly one issue, since the next line reads element 0.
  ASSERT_THAT(issues["non-determinism-without-a-source"], SizeIs(1));
  const std::string no_source = issues["non-determinism-without-a-source"][0];
  EXPECT_THAT(no_source, StartsWith("block acme.ai: "));
  // The second issue is the one saved above with its block prefix exchanged: the 15 characters of
  // "block acme.ai: " are cut off and "block acme.slug: " is put in front. The two cases must
  // agree on the wording, whatever it is.
  EXPECT_THAT(issues["pure-under-a-non-deterministic-kind"],
              ElementsAre("block acme.slug: side \"pure\" requires kind \"deterministic\", got \"non-deterministic\"",
                          "block acme.slug: " + no_source.substr(std::string("block acme.ai: ").size())));
  EXPECT_THAT(issues["kind-outside-its-category"],
              ElementsAre("block acme.db: kind \"data\" belongs to category \"resource\", not \"logic\""));
  EXPECT_THAT(issues["unknown-kind"], ElementsAre("block acme.thing: unknown kind \"widget\""));
  EXPECT_THAT(issues["missing-id"], ElementsAre("block : id is required"));
  EXPECT_THAT(issues["unknown-category"],
              ElementsAre("block acme.cat: kind \"deterministic\" belongs to category \"logic\", not \"furniture\"",
                          "block acme.cat: unknown category \"furniture\""));
  EXPECT_THAT(issues["model-call-under-reproducible-kind"],
              ElementsAre("block acme.ai: capabilities[0]: \"llm.infer\" is a non-deterministic effect \u2014 kind "
                          "must be \"non-deterministic\", got \"integration\""));
  EXPECT_THAT(issues["vendor-scope"],
              ElementsAre("block acme.ai: capabilities[0]: \"llm.infer\" scope \"gpt-4o\" is runtime-specific \u2014 a "
                          "llm.* scope names a neutral capability class (\"class:<name>\"), never a vendor, model id, "
                          "endpoint or person"));
  EXPECT_THAT(issues["neutral-capability-class"], IsEmpty());
  EXPECT_THAT(issues["empty-capability-effect"],
              ElementsAre("block acme.cap: capabilities[0]: effect must be a non-empty abstract id"));
  // Inputs are reported before outputs. An unnamed port is identified by its index, as in
  // inputs[2], while a port with a name is identified by that name.
  EXPECT_THAT(issues["broken-ports"],
              ElementsAre("block acme.dup: inputs: duplicate port name \"a\"",
                          "block acme.dup: inputs[2]: port name is required",
                          "block acme.dup: inputs \"c\": port type is required",
                          "block acme.dup: outputs \"rec\": duplicate field name \"f\"",
                          "block acme.dup: outputs \"rec\": field name is required",
                          "block acme.dup: outputs \"rec\".g: field type is required"));
  EXPECT_THAT(issues["nested-record"],
              ElementsAre("block acme.nest: inputs \"cfg\".deep: flat records only in v0 \u2014 a field cannot have "
                          "fields"));
  // Fixes the number of issues at one and the block it names, but leaves the wording open.
  EXPECT_THAT(issues["metered-without-a-unit"], ElementsAre(StartsWith("block acme.cost: ")));
  EXPECT_THAT(issues["metered-without-a-surface"],
              ElementsAre("block acme.cost: cost model \"metered\" requires the metered surface"));
  EXPECT_THAT(issues["fixed-without-a-surface"],
              ElementsAre("block acme.cost: cost model \"fixed\" requires the fixed surface"));
  EXPECT_THAT(issues["unknown-cost-model"], ElementsAre("block acme.cost: unknown cost model \"auction\""));
  EXPECT_THAT(issues["broken-refs"], ElementsAre("block acme.ref: ref to \"other\" has unknown kind \"borrows\"",
                                                 "block acme.ref: duplicate uses ref to \"twin\""));
  EXPECT_THAT(issues["tests-on-an-effect-block"],
              ElementsAre("block acme.eff: only pure blocks may carry tests (effect is non-deterministic)"));
  EXPECT_THAT(issues["broken-tests"],
              ElementsAre("block acme.t: tests[0]: name is required", "block acme.t: tests: duplicate test name \"dup\"",
                          "block acme.t: tests[2]: in (input values) is required",
                          "block acme.t: tests[2]: expect (output values) is required"));

  EXPECT_EQ(f.graphs[0].name, "graph-laws-interleaved-with-block-laws");
  // The repeated block is judged both times, with the duplicate id reported just before the second
  // verdict; the root is checked after all the blocks.
  EXPECT_THAT(f.graphs[0].issues,
              ElementsAre("graph: id is required", kPureCaps, "graph: duplicate block id \"acme.slug\"", kPureCaps,
                          "graph: root \"nope\" is not among the blocks"));
  EXPECT_EQ(f.graphs[1].name, "empty-graph");
  EXPECT_THAT(f.graphs[1].issues, ElementsAre("graph: root is required", "graph: at least one block is required"));
}

TEST(UnlawfulFixture, JSONFormOfTheBaseAndTheEmptyGraph) {
  const base::Json j = ToJSON(BuildUnlawfulFixture());
  const base::Json& first = j["blocks"][0];
  // Shows the lawful base in full, with the one added capability at the end. Comparing the
  // marshalled string also pins the key order.
  EXPECT_EQ(base::Marshal(first["block"]),
            R"({"id":"acme.slug","name":"Block","version":"1.0.0","category":"logic","kind":"deterministic",)"
            R"("side":"pure","inputs":[],"outputs":[],"refs":[],"cost":{"model":"free"},)"
            R"("capabilities":[{"effect":"net.http"}]})");
  // An unset root is still written, as an empty string, and the empty block list appears as [].
  const base::Json& empty = j["graphs"][1]["graph"];
  EXPECT_EQ(base::Marshal(empty), R"({"id":"canvas","root":"","blocks":[]})");
  // Index 11 is neutral-capability-class, the catalogue's lawful case, whose issues must be an
  // empty array and not null. Index 21 below is the last case.
  EXPECT_EQ(base::Marshal(j["blocks"][11]["issues"]), "[]");
  // The third test of broken-tests has neither inputs nor expectations.
  EXPECT_EQ(base::Marshal(j["blocks"][21]["block"]["tests"][2]), R"({"name":"dup","in":null,"expect":null})");
}

// The expected text shows what the lane encoding leaves out: egress appears only where it is true,
// and classes only where the list isn't empty.
TEST(Workstation, LaneTable) {
  EXPECT_EQ(base::Marshal(lane::ToJSON(WorkstationLanes())),
            R"({"name":"workstation","lanes":[)"
            R"({"id":"on-device-model","effects":["llm.infer","llm.embed"],"classes":["embed","reasoning","summarize"],"where":"this machine"},)"
            R"({"id":"on-device-rules","effects":["llm.infer"],"classes":["classify"],"where":"this machine"},)"
            R"({"id":"on-device-store","effects":["sql.read","kv.read"],"where":"this machine"},)"
            R"({"id":"the-person-here","effects":["human.approval"],"where":"this machine"},)"
            R"({"id":"shared-service","effects":["llm.infer","llm.embed","net.http","sql.read","kv.read"],)"
            R"("classes":["classify","embed","reasoning","summarize","vision"],"egress":true,"where":"a shared service"}]})");
}

// The test framework constructs this anew for each test, so the tests don't share a directory.
class Emit : public ::testing::Test {
 protected:

  // Reads a folder into a map from file name to content, so that two runs can be compared with one
  // equality check. A file that can't be read gets a placeholder, which fails the check on how a
  // body must end.
  std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> out;
    auto entries = base::ReadDir(folder);
    // An ASSERT macro can't be used in a function that returns a value, so the failure is recorded
    // here and the empty map is returned below.
    EXPECT_TRUE(entries.has_value());
    if (!entries) return out;
    for (const auto& e : *entries) out[e.name] = base::ReadFile(base::Join(folder, e.name)).value_or("<unreadable>");
    return out;
  }

  // Must stay above dir_, whose initializer reads the path: members are initialized in the order
  // they are declared.
  qvl::testutil::TempDir temp_{"qvl-fixtures-"};
  std::string dir_ = temp_.path();
};

TEST_F(Emit, WritesTwentyThreeStableFiles) {
  // Neither level exists yet, so the emitter has to create the parent as well.
  const std::string folder = base::Join(dir_, "golden", "blocks");
  ASSERT_TRUE(EmitBlockFixtures(folder).has_value());
  const auto first = Files(folder);
  // Four graphs with five files each, plus three shared documents, make 23. With the names checked
  // below, the exact count also rules out extra files.
  ASSERT_EQ(first.size(), 23u);
  for (const char* stem : {"quote-pipeline", "ambiguous", "approval-gate", "llm-draft"}) {
    for (const char* suffix : {".json", ".wirings.json", ".hashes.json", ".cache.json", ".privacy.json"}) {
      EXPECT_TRUE(first.contains(std::string(stem) + suffix)) << stem << suffix;
    }
  }
  for (const char* name : {"lanes.json", "unlawful.json", "approve.json"}) EXPECT_TRUE(first.contains(name)) << name;
  for (const auto& [name, body] : first) {
    EXPECT_TRUE(body.ends_with("}\n") || body.ends_with("]\n")) << name;
    auto info = base::Stat(base::Join(folder, name));
    ASSERT_TRUE(info.has_value());
    // The mask keeps the permission bits and drops any others in the mode.
    EXPECT_EQ(info->mode & 0777, 0644u) << name;
  }

  // The second run writes over the first. Equal maps mean the same names and the same bytes, so
  // the output depends neither on the run nor on files already present.
  ASSERT_TRUE(EmitBlockFixtures(folder).has_value());
  EXPECT_EQ(Files(folder), first);

  const std::string& ambiguous = first.at("ambiguous.json");
  EXPECT_TRUE(ambiguous.starts_with("{\n  \"id\": \"ambiguous-seams\",\n")) << ambiguous.substr(0, 80);
  // The encoder writes an ampersand as a six-character escape. The doubled backslash makes the
  // search look for that escape in the raw text and not for the character itself.
  EXPECT_NE(ambiguous.find("Charge \\u0026 Send"), std::string::npos);
  auto wirings = base::Unmarshal(first.at("ambiguous.wirings.json"));
  ASSERT_TRUE(wirings.has_value());
  // The loop skips the other consumers, so without this flag the test would pass even if
  // charge.send were absent.
  bool found = false;
  for (const auto& w : wirings->as_array()) {
    if (w["consumer"] != "charge.send") continue;
    found = true;
    // The ambiguous consumer is left unwired: its two inputs to settle appear as gaps and no match
    // is chosen.
    EXPECT_EQ(w["gaps"].size(), 2u);
    EXPECT_TRUE(w["matches"].empty());
  }
  EXPECT_TRUE(found);
  const std::string& unlawful = first.at("unlawful.json");
  // Searches the raw file, where the quotes inside the issue text are escaped and the angle
  // brackets of "<name>" are written as unicode escapes.
  EXPECT_NE(unlawful.find("(\\\"class:\\u003cname\\u003e\\\")"), std::string::npos);
  auto approve = base::Unmarshal(first.at("approve.json"));
  ASSERT_TRUE(approve.has_value());
  // These pin the sizes of the three tables, not their contents.
  EXPECT_EQ((*approve)["decide"].size(), 56u);
  EXPECT_EQ((*approve)["apply"].size(), 30u);
  EXPECT_EQ((*approve)["words"].size(), 15u);
}

// A regular file sits where the folder should go, so creating the folder fails and the emitter
// returns at its first step. The file must keep its content and remain the directory's single
// entry.
TEST_F(Emit, AFileInTheWayWritesNothing) {
  const std::string path = base::Join(dir_, "taken");
  ASSERT_TRUE(base::WriteFileAtomic(path, "x", 0644).has_value());
  EXPECT_FALSE(EmitBlockFixtures(path).has_value());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "x");
  auto entries = base::ReadDir(dir_);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
}

}  // namespace
}  // namespace qvl::cli
