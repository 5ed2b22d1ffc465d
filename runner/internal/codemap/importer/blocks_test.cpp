/*
 * Checks the block graph from its parts up to the whole: first the fields blockFor fills in, then
 * the choice made by rootOf, then Project with unproven nodes and loose edges mixed in. The first
 * two tests run tables of cases, so a new rule is mostly a new row. BlockNode builds the nodes for
 * all three, with one language and a reason that follows from the status.
 */
#include "runner/internal/codemap/importer/blocks.hpp"

#include <gtest/gtest.h>

namespace qvl::importer {
namespace {

// NonDet is left at its default, so a test that needs a non-deterministic symbol sets it
// afterwards, as the first test does with nd.
Node BlockNode(std::string id, std::string level, std::string path, std::string status, std::string name = "") {
  Node n;
  n.ID = std::move(id);
  n.Level = std::move(level);
  n.Path = std::move(path);
  n.Name = std::move(name);
  n.Lang = "go";
  n.Status = std::move(status);
  // Reads n.Status because the parameter `status` was moved from on the line above.
  n.Why = n.Status == "unmapped" ? "not expanded" : "decision";
  return n;
}

// The rows without a name cover the fallback to the last path element: "svc/api" gives "api",
// "web/" loses its slash, "/" stays as it is, and an empty path gives ".". The cost note follows
// the status alone, so the effect file and the effect symbol both carry it.
TEST(Blocks, BlockForEachKindOfNode) {
  struct Case {
    Node node;
    std::string name, category, kind, notes;
  };
  Node nd = BlockNode("sym:a.go#Roll", "sym", "a.go", "effect", "Roll");
  nd.NonDet = true;
  const std::vector<Case> cases = {
      {BlockNode("pkg:go:svc/api", "pkg", "svc/api", "pure", "example.com/api"), "example.com/api", "resource", "repository", ""},
      {BlockNode("pkg:go:svc/api", "pkg", "svc/api", "pure"), "api", "resource", "repository", ""},
      {BlockNode("pkg:go:web/", "pkg", "web/", "pure"), "web", "resource", "repository", ""},
      {BlockNode("pkg::x", "pkg", "/", "pure"), "/", "resource", "repository", ""},
      {BlockNode("pkg::y", "pkg", "", "pure"), ".", "resource", "repository", ""},
      {BlockNode("pkg::.", "pkg", ".", "pure"), ".", "resource", "repository", ""},
      {BlockNode("file:lib/a.go", "file", "lib/a.go", "effect"), "a.go", "resource", "repository", "imported: cost not declared"},
      {BlockNode("sym:a.go#Sum", "sym", "a.go", "pure", "Sum"), "Sum", "logic", "deterministic", ""},
      {nd, "Roll", "logic", "non-deterministic", "imported: cost not declared"},
  };
  for (const auto& c : cases) {
    // One reference is enough to show that the list passed in reaches the block; its target "x"
    // names no node, as blockFor does not check targets.
    model::BlockDef d = blockFor(c.node, {{.kind = "uses", .to = "x", .as = ""}});
    EXPECT_EQ(d.id, c.node.ID);
    EXPECT_EQ(d.name, c.name) << c.node.ID << " " << c.node.Path;
    EXPECT_EQ(d.version, "0.0.0-import");
    EXPECT_EQ(d.category, c.category) << c.node.ID;
    EXPECT_EQ(d.kind, c.kind) << c.node.ID;
    EXPECT_EQ(d.side, c.node.Status);
    EXPECT_EQ(d.cost.model, "free");
    EXPECT_EQ(d.cost.notes, c.notes) << c.node.ID;
    EXPECT_TRUE(d.cost.currency.empty());
    EXPECT_FALSE(d.cost.fixed || d.cost.metered);
    // blockFor never sets inputs or outputs, so this pins the defaults of BlockDef: empty lists
    // that are not null.
    EXPECT_TRUE(d.inputs.empty() && !d.inputs.IsNull());
    EXPECT_TRUE(d.outputs.empty() && !d.outputs.IsNull());
    ASSERT_EQ(d.refs.size(), 1u);
    EXPECT_EQ(d.metadata.at("import.path"), base::Json(c.node.Path));
    EXPECT_EQ(d.metadata.at("import.lang"), base::Json("go"));
    EXPECT_EQ(d.metadata.at("import.why"), base::Json(c.node.Why));
    EXPECT_TRUE(d.tests.empty() && d.language.empty() && d.entrypoint.empty() && d.capabilities.empty() &&
                d.hash.empty());
  }
}

// The first two rows have no package at all, which must give an empty root even when symbols and
// files are proven. The others set depth against id: "z" has no slash and beats "a/b" with one,
// although its id sorts later.
TEST(Blocks, RootIsTheShallowestProvenPackage) {
  struct Case {
    std::vector<Node> nodes;
    std::string root;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{BlockNode("sym:a.go#f", "sym", "a.go", "pure"), BlockNode("file:a.go", "file", "a.go", "pure")}, ""},
      // "." counts as -1, below a top folder's 0.
      {{BlockNode("pkg:go:web", "pkg", "web", "pure"), BlockNode("pkg:ts:.", "pkg", ".", "effect")}, "pkg:ts:."},
      {{BlockNode("pkg:go:a/b", "pkg", "a/b", "pure"), BlockNode("pkg:go:z", "pkg", "z", "pure")}, "pkg:go:z"},
      // Ties go to the smaller id, whatever the order given.
      {{BlockNode("pkg:ts:b", "pkg", "b", "pure"), BlockNode("pkg:go:c", "pkg", "c", "pure")}, "pkg:go:c"},
      {{BlockNode("pkg:ts:.", "pkg", ".", "pure"), BlockNode("pkg:go:.", "pkg", ".", "pure")}, "pkg:go:."},
  };
  for (const auto& c : cases) {
    std::vector<const Node*> ptrs;
    // Points into c.nodes, which outlives ptrs, since rootOf takes pointers and copies only the id
    // it returns.
    for (const auto& n : c.nodes) ptrs.push_back(&n);
    EXPECT_EQ(rootOf(ptrs), c.root);
  }
}

TEST(Blocks, OnlyProvenNodesAndRefsBetweenThem) {
  // The root package and two symbols are proven; a file between them is not.
  const std::vector<Node> nodes = {
      BlockNode("file:a.go", "file", "a.go", "unmapped"), BlockNode("pkg:go:.", "pkg", ".", "pure", "m"),
      BlockNode("pkg:go:lib", "pkg", "lib", "unmapped"), BlockNode("sym:a.go#Load", "sym", "a.go", "effect", "Load"),
      BlockNode("sym:a.go#Sum", "sym", "a.go", "pure", "Sum")};
  // Two of the six edges survive. The first starts at the unmapped file, the next two end at
  // unmapped nodes, and the last ends at an id no node has; each lacks an entry at one end.
  const std::vector<Edge> edges = {{"file:a.go", "sym:a.go#Load", "contains"},
                                   {"pkg:go:.", "file:a.go", "contains"},
                                   {"pkg:go:.", "pkg:go:lib", "uses"},
                                   {"pkg:go:.", "sym:a.go#Sum", "contains"},
                                   {"sym:a.go#Load", "sym:a.go#Sum", "uses"},
                                   {"sym:a.go#Load", "sym:b.go#gone", "uses"}};
  model::BlockGraph g = Project("import:m", nodes, edges);
  EXPECT_EQ(g.id, "import:m");
  EXPECT_EQ(g.root, "pkg:go:.");
  // Must stop the test on a mismatch, because the lines below index the blocks.
  ASSERT_EQ(g.blocks.size(), 3u);
  EXPECT_EQ(g.blocks[0].id, "pkg:go:.");
  EXPECT_EQ(g.blocks[1].id, "sym:a.go#Load");
  EXPECT_EQ(g.blocks[2].id, "sym:a.go#Sum");
  EXPECT_EQ(g.blocks[0].refs, (model::List<model::BlockRef>{{.kind = "contains", .to = "sym:a.go#Sum", .as = ""}}));
  EXPECT_EQ(g.blocks[1].refs, (model::List<model::BlockRef>{{.kind = "uses", .to = "sym:a.go#Sum", .as = ""}}));
  // Sum is only ever a target here: an edge adds a reference to its source, never one back from
  // its target.
  EXPECT_TRUE(g.blocks[2].refs.empty());
  EXPECT_EQ(g.blocks[1].cost.notes, "imported: cost not declared");
  // Nothing proven: no blocks, an empty root, and the list written as [].
  model::BlockGraph none = Project("import:m", {nodes[0]}, edges);
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_EQ(none.root, "");
  // Checks the written form as well, since a reader of the JSON would see null and [] as
  // different.
  EXPECT_EQ(model::ToJSON(none)["blocks"], base::Json::array());
}

}  // namespace
}  // namespace qvl::importer
