/*
 * Checks the verdicts on small hand-built maps, and the reading of a person's decisions from text
 * and from disk. The verdict tests pass nodes and edges through one helper that sorts, resolves
 * and indexes them by id, then compare status, reason and non-determinism together. The decision
 * tests parse YAML text first, then load from a temporary repository whose steps must run in
 * order, since each replaces what the one before left at the same path. Reasons and parse errors
 * are compared word for word, so rewording one in the code fails here.
 */
#include "runner/internal/codemap/importer/resolve.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/codemap/importer/decisions.hpp"

// Declared at global scope with C linkage so that it links to the fuzz target's definition; inside
// the namespace below it would be easy to mistake for a local helper.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::importer {
namespace {

// Without doors the node can become an effect only through a callee or a decision, so a test that
// passes none is testing the spread, not the node.
Node CodeNode(std::string id, std::string level, bool expanded, std::vector<std::string> doors = {}) {
  Node n;
  n.ID = std::move(id);
  n.Level = std::move(level);
  n.Lang = "go";
  n.Expanded = expanded;
  n.Doors = std::move(doors);
  return n;
}

// The flag defaults to false, so an expectation written with two strings also asserts that the
// node is not marked non-deterministic.
struct Want {
  std::string status;
  std::string why;
  bool non_det = false;
};

// Takes its vectors by value because it sorts them in place. Resolve needs sorted input, so going
// through here lets each test list nodes and edges in the order that reads best.
std::map<std::string, Want> Judge(std::vector<Node> nodes, std::vector<Edge> edges,
                                   std::map<std::string, std::string> decided = {}) {
  sortNodes(nodes);
  sortEdges(edges);
  std::map<std::string, Want> out;
  for (const Node& n : Resolve(nodes, edges, decided)) out[n.ID] = {n.Status, n.Why, n.NonDet};
  return out;
}

// The ASSERT leaves only this helper, before the end iterator would be dereferenced; the calling
// test goes on to its next expectation.
void Expect(const std::map<std::string, Want>& got, const std::string& id, const Want& want) {
  auto it = got.find(id);
  ASSERT_NE(it, got.end()) << id;
  EXPECT_EQ(it->second.status, want.status) << id;
  EXPECT_EQ(it->second.why, want.why) << id;
  EXPECT_EQ(it->second.non_det, want.non_det) << id;
}

TEST(Resolve, EffectsSpreadToCallersAndStopAtPureDecisions) {
  // a opens a door and calls b, b calls a back: both effects. c calls b
  // through d, which a person vouched pure, so c stays pure.
  auto got = Judge({CodeNode("sym:x.go#a", "sym", true, {"os.Getenv"}), CodeNode("sym:x.go#b", "sym", true),
                  CodeNode("sym:x.go#c", "sym", true), CodeNode("sym:x.go#d", "sym", true, {"net/http.Get"})},
                 {{"sym:x.go#a", "sym:x.go#b", "uses"},
                  {"sym:x.go#b", "sym:x.go#a", "uses"},
                  {"sym:x.go#c", "sym:x.go#d", "uses"},
                  {"sym:x.go#d", "sym:x.go#b", "uses"}},
                 {{"sym:x.go#d", "pure"}, {"sym:gone.go#z", "effect"}});
  // a has two grounds for being an effect, its own door and its call to b; the door is the one
  // named.
  Expect(got, "sym:x.go#a", {"effect", "door: os.Getenv"});
  Expect(got, "sym:x.go#b", {"effect", "calls sym:x.go#a"});
  // The decision outweighs both d's own door and its call to the effect b.
  Expect(got, "sym:x.go#d", {"pure", "decision"});
  Expect(got, "sym:x.go#c", {"pure", "no door in its closure"});
  // A decision for an id that is not among the nodes adds no node to the answer.
  EXPECT_FALSE(got.contains("sym:gone.go#z"));
}

TEST(Resolve, NonDeterminismTravelsThroughEffectsAndDecisions) {
  // e is decided effect with no door of its own: it passes "effect" on and
  // becomes non-deterministic only because its callee reads the clock.
  auto got = Judge({CodeNode("sym:a.go#clock", "sym", true, {"time.Now"}), CodeNode("sym:a.go#e", "sym", true),
                  CodeNode("sym:a.go#top", "sym", true, {"os.Exit"}), CodeNode("sym:a.go#solo", "sym", true)},
                 {{"sym:a.go#e", "sym:a.go#clock", "uses"},
                  {"sym:a.go#top", "sym:a.go#e", "uses"},
                  {"sym:a.go#solo", "sym:a.go#e", "uses"}},
                 {{"sym:a.go#e", "effect"}, {"sym:a.go#solo", "effect"}});
  Expect(got, "sym:a.go#clock", {"effect", "door: time.Now", true});
  // The flag arrives from clock, but the reason stays "decision": the two are settled separately.
  Expect(got, "sym:a.go#e", {"effect", "decision", true});
  // top was an effect through its own door before the flag reached it.
  Expect(got, "sym:a.go#top", {"effect", "door: os.Exit", true});
  // Two calls away from the clock (solo, e, clock), so the flag must also pass through a node that
  // was itself decided.
  Expect(got, "sym:a.go#solo", {"effect", "decision", true});
  // The counterpart without the clock: the decided effect still spreads to the caller, but no flag
  // appears on either node.
  auto alone = Judge({CodeNode("sym:a.go#e", "sym", true), CodeNode("sym:a.go#c", "sym", true)},
                   {{"sym:a.go#c", "sym:a.go#e", "uses"}}, {{"sym:a.go#e", "effect"}});
  Expect(alone, "sym:a.go#e", {"effect", "decision", false});
  Expect(alone, "sym:a.go#c", {"effect", "calls sym:a.go#e", false});
}

TEST(Resolve, DoorsOutsideTheTableStillMakeAnEffect) {
  // fmt.Println is a door by the effect-member list, though not in the
  // table: the symbol that prints is not pure.
  auto got = Judge({CodeNode("sym:a.go#say", "sym", true, {"fmt.Println"}),
                  CodeNode("sym:a.go#both", "sym", true, {"fmt.Println", "math/rand.Intn"})},
                 {});
  Expect(got, "sym:a.go#say", {"effect", "door: fmt.Println"});
  // The reason names the second door, so a door outside the table does not hide one that brings
  // non-determinism, even when listed first.
  Expect(got, "sym:a.go#both", {"effect", "door: math/rand.Intn", true});
}

TEST(Resolve, UnprovenCallsAndChildrenUndoPurity) {
  // dyn has no edges, so its verdict can come only from Dynamic and Unknowns.
  Node dyn = CodeNode("sym:d.go#dyn", "sym", true);
  dyn.Dynamic = true;
  dyn.Unknowns = {"a", "b", "c", "d", "e"};
  auto got = Judge({CodeNode("pkg:go:.", "pkg", true), CodeNode("pkg:go:empty", "pkg", true), CodeNode("file:a.go", "file", true),
                  CodeNode("file:none.go", "file", true), CodeNode("sym:a.go#bad", "sym", true, {"os.Remove"}),
                  CodeNode("sym:b.go#p", "sym", true), CodeNode("sym:b.go#q", "sym", true), CodeNode("sym:c.go#lazy", "sym", false),
                  CodeNode("file:b.go", "file", true), dyn},
                 {{"pkg:go:.", "file:a.go", "contains"},
                  {"pkg:go:.", "file:none.go", "contains"},
                  {"file:a.go", "sym:a.go#bad", "contains"},
                  {"file:b.go", "sym:b.go#p", "contains"},
                  {"file:b.go", "sym:b.go#q", "contains"},
                  {"file:b.go", "sym:b.go#gone", "contains"},
                  {"sym:b.go#p", "sym:b.go#q", "uses"},
                  {"sym:b.go#q", "sym:c.go#lazy", "uses"},
                  {"sym:b.go#p", "sym:elsewhere.go#x", "uses"}});
  Expect(got, "pkg:go:empty", {"unmapped", "expanded into nothing"});
  // Unlike a package, a file that was expanded and holds nothing counts as pure.
  Expect(got, "file:none.go", {"pure", "no door in its closure"});
  Expect(got, "sym:c.go#lazy", {"unmapped", "not expanded"});
  Expect(got, "sym:b.go#q", {"unmapped", "calls unmapped sym:c.go#lazy"});
  // p has two unproven callees, and the one missing from the map is named although q sorts before
  // it.
  Expect(got, "sym:b.go#p", {"unmapped", "calls sym:elsewhere.go#x, which is not on the map"});
  // Holding an effect differs from calling one: it leaves the file unmapped instead of making it
  // an effect.
  Expect(got, "file:a.go", {"unmapped", "holds the effect sym:a.go#bad"});
  Expect(got, "file:b.go", {"unmapped", "holds sym:b.go#gone, which is not on the map"});
  // file ids sort before package ids, so the package sees the file's
  // verdict in the same pass.
  Expect(got, "pkg:go:.", {"unmapped", "holds unproven file:a.go"});
  // Five unknown calls: the first three are named and 5 - 3 = 2 are counted.
  Expect(got, "sym:d.go#dyn", {"unmapped", "calls a, b, c and 2 more — not a known door, and not vouched for"});
}

TEST(Resolve, DynamicReason) {
  Node n;
  EXPECT_EQ(dynamicReason(n), "dynamic dispatch");
  n.Unknowns = {"x.Y"};
  EXPECT_EQ(dynamicReason(n), "calls x.Y — not a known door, and not vouched for");
  // Exactly three names fit, so no "and 0 more" is added.
  n.Unknowns = {"a", "b", "c"};
  EXPECT_EQ(dynamicReason(n), "calls a, b, c — not a known door, and not vouched for");
}

TEST(Decisions, ReadAndRefused) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    size_t count = 0;
  };
  // Entries are counted from 0, so "decision 1" is the second one. Unknown keys are tolerated, but
  // a wrong type, an empty node or a capitalised side refuses the whole text.
  const std::vector<Case> cases = {
      {"", "", 0},
      {"version: 1\ndecisions:\n  - node: a\n    side: pure\n  - {node: b, side: effect, why: w, by: me}\n", "", 2},
      {"decisions:\n  - node: a\n    side: pure\n    other: kept out\nexclude: [x/]\n", "", 1},
      {"decisions:\n  - node: x\n    side: Pure\n", "decision 0 (x): side \"Pure\" must be pure or effect"},
      {"decisions:\n  - node: a\n    side: pure\n  - side: effect\n", "decision 1: empty node id"},
      {"decisions: yes\n", "decisions must be a list"},
      {"decisions:\n  - [a]\n", "decision 0 must be a mapping"},
      {"decisions:\n  - node: [a]\n", "decision 0 node must be text"},
      {"version: many\n", "version must be a whole number"},
      {"- a\n", "the decisions file must be a mapping"},
  };
  for (const auto& c : cases) {
    auto f = ParseDecisions(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.text << f.error().Message();
      // Holds for the texts without a version too, the empty one included: it defaults to 1.
      EXPECT_EQ(f->version, 1);
      EXPECT_EQ(f->decisions.size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error().Message(), c.error);
    }
  }
  // The year is quoted because a plain 2026 would be a YAML integer, and this field is text.
  auto f = ParseDecisions("decisions:\n  - {node: b, side: effect, why: w, by: me, at: '2026'}\nexclude: [gen/]\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->decisions[0].why, "w");
  EXPECT_EQ(f->decisions[0].by, "me");
  EXPECT_EQ(f->decisions[0].at, "2026");
  EXPECT_EQ(f->exclude, std::vector<std::string>{"gen/"});
}

TEST(Decisions, LoadedFromTheRepositoryOnly) {
  testutil::TempDir repo("decide-");
  testutil::TempDir outside("decide-out-");
  auto none = LoadDecisions(repo.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->decisions.empty());
  // A .quorvel that is a file holds no decisions either.
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".quorvel"), "x"));
  auto file = LoadDecisions(repo.path());
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(file->decisions.empty());
  // The plain file has to go first, as a directory cannot be made under a name already taken.
  ASSERT_TRUE(base::Remove(repo.sub(".quorvel")));
  ASSERT_TRUE(base::MkdirAll(repo.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".quorvel/import.yaml"), "decisions:\n  - node: a\n    side: maybe\n"));
  // The loader puts the file's path before the parser's own message.
  auto bad = LoadDecisions(repo.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            repo.sub(".quorvel/import.yaml") + ": decision 0 (a): side \"maybe\" must be pure or effect");
  // A link that leads out of the repository is not read.
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("import.yaml"), "decisions:\n  - node: a\n    side: pure\n"));
  // symlink fails when its target name exists, so the bad file is removed before the link takes
  // its place.
  ASSERT_TRUE(base::Remove(repo.sub(".quorvel/import.yaml")));
  ASSERT_EQ(::symlink(outside.sub("import.yaml").c_str(), repo.sub(".quorvel/import.yaml").c_str()), 0);
  // The linked text is valid, so only where it lies can cause the failure. It is an error and not
  // an empty list, unlike a missing file.
  EXPECT_FALSE(LoadDecisions(repo.path()));
}

TEST(Decisions, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/importer", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::importer
