/*
 * Checks the path and id helpers on plain strings, then runs the survey on a small repository
 * written to a temporary folder. That fixture mixes two manifests, a language without one, a
 * dependency folder and a folder that is too deep, so one expected list covers the filters
 * together.
 */
#include "runner/internal/codemap/importer/importer.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::importer {
namespace {

// A failed write ends only this helper; the test records the failure and carries on.
void Put(const std::string& root, const std::string& rel, const std::string& text) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), text));
}

TEST(Importer, DependencyPathsAndNodeIDs) {
  EXPECT_TRUE(IsDependencyPath("a/node_modules/b"));
  EXPECT_TRUE(IsDependencyPath("build"));
  EXPECT_FALSE(IsDependencyPath("build.go"));
  EXPECT_FALSE(IsDependencyPath("src/builds/x"));
  EXPECT_EQ(NodeID("sym", "a\\b.go", "T.m"), "sym:a/b.go#T.m");
  EXPECT_EQ(NodeID("pkg", ".", "go"), "pkg:go:.");
  EXPECT_EQ(NodeID("file", "x.py", "ignored"), "file:x.py");
}

TEST(Importer, SkeletonFindsPackagesAndLanguagesWithoutManifest) {
  testutil::TempDir dir("importer-");
  const std::string root = dir.path();
  Put(root, "go.mod", "module example.com/m // the module\n\nrequire (\n  example.com/web v1\n)\n");
  Put(root, "main.go", "package main\n");
  Put(root, "web/package.json", R"({"name":"example.com/web","dependencies":{"left-pad":"1"}})");
  Put(root, "web/app.ts", "export const a = 1\n");
  Put(root, "tools/x.py", "print(1)\n");
  Put(root, "node_modules/dep/package.json", R"({"name":"dep"})");
  // Five folders down, one past the depth limit, so "deep" must not appear.
  Put(root, "a/b/c/d/e/package.json", R"({"name":"deep"})");
  Context ctx;
  auto sk = Skeleton(ctx, root);
  ASSERT_TRUE(sk) << sk.error().Message();
  std::vector<std::string> ids;
  for (const auto& n : sk->nodes) ids.push_back(n.ID);
  // Packages come in visit order, root first; Python follows because it has a file but no
  // manifest.
  EXPECT_EQ(ids, (std::vector<std::string>{"pkg:go:.", "pkg:ts:web", "pkg:python:."}));
  EXPECT_EQ(sk->nodes[0].Name, "example.com/m");
  // Only the go.mod requirement matches a package name; left-pad matches none and gives no edge.
  ASSERT_EQ(sk->edges.size(), 1u);
  EXPECT_EQ(sk->edges[0].From, "pkg:go:.");
  EXPECT_EQ(sk->edges[0].To, "pkg:ts:web");
  EXPECT_TRUE(HasManifestFor(base::Join(root, "web"), "ts"));
  EXPECT_FALSE(HasManifestFor(base::Join(root, "web"), "go"));
  EXPECT_FALSE(Skeleton(ctx, base::Join(root, "missing")));
}

}  // namespace
}  // namespace qvl::importer
