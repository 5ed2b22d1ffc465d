/*
 * Drives Deepen and Run against an in-memory service, so neither a language server nor a real
 * repository is needed. The fake holds the whole map: a test seeds its nodes, each successful
 * Expand changes that map and hands it back, and the recorded ids show the order in which Deepen
 * asked. The Run tests compare exit codes and the exact text of both streams, so a change of
 * wording or column width in the command shows up here.
 */
#include "runner/internal/codemap/importcmd/importcmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::importcmd {
namespace {

importer::Node node(std::string id, std::string level, std::string lang = "go") {
  importer::Node n;
  n.ID = std::move(id);
  n.Level = std::move(level);
  n.Lang = std::move(lang);
  return n;
}

// A service whose map grows by a rule: expanding a package "p<k>" adds a file and a
// symbol under it; expanding anything else adds nothing. "bad" fails.
struct FakeService final : importer::Service {
  FakeService() : importer::Service(importer::Registry{}, {}) {}
  importer::Map map;
  std::vector<std::string> expanded;
  bool growForever = false;
  int orphans = 0;

  Result<importer::Map> Import(const Context&, const std::string& root) override {
    map.Root = root;
    // Appended on every call, so a second Import on the same fake would double the count.
    for (int i = 0; i < orphans; ++i) map.Orphans.push_back({});
    return map;
  }
  Result<importer::Map> Expand(const Context&, const std::string&, const std::string& id) override {
    expanded.push_back(id);
    // Fails after the id is recorded but before the map changes, so a failed expansion shows in
    // the order and leaves no nodes.
    if (id == "bad") return Fail(Error("no server"));
    for (auto& n : map.Nodes) {
      if (n.ID == id) n.Expanded = true;
    }
    // The slash test ends the growth: "p1" gains "p1/f" and "p1/s", which gain nothing themselves.
    if ((id.starts_with("p") && id.find('/') == std::string::npos) || growForever) {
      map.Nodes.push_back(node(id + "/f", "file"));
      map.Nodes.push_back(node(id + "/s", "sym"));
    }
    map.Progress = importer::ProgressOf(map.Nodes);
    return map;
  }
  Result<model::BlockGraph> Blocks(const Context&, const std::string&) override {
    model::BlockGraph g;
    g.blocks.resize(2);
    return g;
  }
};

TEST(Deepen, PackagesFirstThenSymbolsBeforeFiles) {
  FakeService svc;
  svc.map.Nodes = {node("p1", "pkg"), node("bad", "pkg"), node("p2", "pkg"), node("nolang", "pkg", ""),
                   node("f0", "file")};
  auto [map, made] = Deepen(Context::Background(), svc, "/r", svc.map);
  // "f0" waits until the first expansion, because only packages are stacked at the start. After
  // "p1" the stack holds, top first, p1/s, f0, p1/f, bad, p2. "nolang" is never expanded, so five
  // seeded nodes plus two each from p1 and p2 make nine.
  EXPECT_EQ(svc.expanded,
            (std::vector<std::string>{"p1", "p1/s", "f0", "p1/f", "bad", "p2", "p2/s", "p2/f"}));
  EXPECT_EQ(made, 8);  // the failed one counts
  EXPECT_EQ(map.Nodes.size(), 9u);
}

TEST(Deepen, StopsAtTheBudget) {
  FakeService svc;
  // Each expansion takes one id off the stack and adds two, so only the budget can end the loop.
  svc.growForever = true;
  svc.map.Nodes = {node("p1", "pkg")};
  auto [map, made] = Deepen(Context::Background(), svc, "/r", svc.map);
  EXPECT_EQ(made, kBudget);
  EXPECT_EQ(svc.expanded.size(), static_cast<size_t>(kBudget));
}

TEST(Run, PrintsNodesSummaryAndBlocks) {
  testutil::TempDir dir("importcmd");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("file.txt"), "x"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  FakeService empty;
  const Case cases[] = {
      {{}, 2, "", "usage: qvl-runner import <path>\n"},
      {{dir.sub("file.txt"), "ignored"}, 1, "", "not a directory: " + dir.sub("file.txt") + "\n"},
      {{dir.sub("missing")}, 1, "", "not a directory: " + dir.sub("missing") + "\n"},
      {{dir.path()}, 0, "\n0 nodes: 0 mapped, 0 unmapped (descended into 0)\n2 of them are kernel blocks\n", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(importcmd::Run(empty, c.args, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }

  FakeService svc;
  svc.orphans = 3;
  svc.map.Nodes = {node("p1", "pkg")};
  std::ostringstream out, err;
  ASSERT_EQ(importcmd::Run(svc, {dir.path()}, out, err), 0) << err.str();
  // Nodes print in map order, file before symbol, although the symbol was expanded first.
  EXPECT_EQ(out.str(),
            "unmapped  pkg        p1\n"
            "unmapped  file       p1/f\n"
            "unmapped  sym        p1/s\n"
            "\n3 nodes: 0 mapped, 3 unmapped (descended into 3)\n"
            "2 of them are kernel blocks\n"
            "3 recorded decisions no longer find their node\n");

  // A file named with an escape sequence is listed as text.
  FakeService named;
  // With no package to start from, nothing is expanded and the name reaches the listing as seeded.
  named.map.Nodes = {node("file:evil\x1b]0;pwned\x07.go", "file")};
  std::ostringstream shown, complaint;
  ASSERT_EQ(importcmd::Run(named, {dir.path()}, shown, complaint), 0) << complaint.str();
  EXPECT_EQ(shown.str().find('\x1b'), std::string::npos) << shown.str();
  EXPECT_NE(shown.str().find("unmapped  file       file:evil\\e]0;pwned\\x07.go\n"), std::string::npos) << shown.str();
}

}  // namespace
}  // namespace qvl::importcmd
