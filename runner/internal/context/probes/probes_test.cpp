/*
 * Tests the language probes at each level of expansion. Package tests run on real folders with no
 * symbol source, the symbol test on a table of fixed answers, and the last test on a real gopls
 * behind the live service. Expected values are node IDs and edges, since those are what tie one
 * level of the map to the next.
 */
#include "runner/internal/context/probes/probes.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"

namespace qvl::probes {
namespace {

using ctxpack::CallTarget;
using ctxpack::LspSymbol;

using ctxpack::testing::Put;

// Answers fixed symbols and calls, and remembers where it was asked.
class TableSource : public ctxpack::LspSource {
 public:
  std::vector<LspSymbol> syms;
  std::vector<CallTarget> calls;
  // Starting at -1 tells a source that was not asked from one asked at position zero.
  int asked_line = -1, asked_char = -1;
  Result<std::vector<LspSymbol>> DocumentSymbols(const Context&, const std::string&, const std::string&) override {
    return syms;
  }
  Result<std::vector<CallTarget>> OutgoingCalls(const Context&, const std::string&, const std::string&,
                                                const std::string&, int line, int ch) override {
    asked_line = line;
    asked_char = ch;
    return calls;
  }
  Result<std::vector<ctxpack::Reference>> References(const Context&, const std::string&, const std::string&, int,
                                                     int) override {
    // The probes do not use this query or the next; they are answered empty to complete the
    // interface.
    return std::vector<ctxpack::Reference>{};
  }
  Result<std::vector<LspSymbol>> WorkspaceSymbols(const Context&, const std::string&, const std::string&) override {
    return std::vector<LspSymbol>{};
  }
};

importer::Node Pkg(std::string path, std::string lang) {
  importer::Node n;
  // The ID is made before path and lang are moved from. For "." and "go" it is "pkg:go:.".
  n.ID = importer::NodeID("pkg", path, lang);
  n.Level = "pkg";
  n.Path = std::move(path);
  n.Lang = std::move(lang);
  return n;
}

TEST(Probes, OnePerLanguage) {
  auto all = All(nullptr);
  // The count and the first and last names follow the language table, so adding a language changes
  // this test. A null source will do, because neither Lang nor Doors touches it.
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all.front()->Lang(), "c");
  EXPECT_EQ(all.back()->Lang(), "ts");
  LangProbe go("go", nullptr);
  EXPECT_EQ(go.Doors().size(), 10u);
}

TEST(Probes, PackageExpansionListsItsOwnFilesOfItsLanguage) {
  testutil::TempDir dir("probes-");
  const std::string& r = dir.path();
  Put(r, {{"go.mod", "module m\n"},
          {"a.go", "package m\n"},
          {"web/x.ts", "export {}\n"},
          {"inner/b.go", "package inner\n"},
          {"sub/go.mod", "module m/sub\n"},
          {"sub/c.go", "package sub\n"},
          {"vendor/v.go", "package v\n"}});
  // Expanding a package reads the disk alone, so no source is needed.
  LangProbe go("go", nullptr);
  auto out = go.Expand(Context(), r, Pkg(".", "go"));
  ASSERT_TRUE(out);
  std::vector<std::string> ids;
  for (const auto& n : out->nodes) ids.push_back(n.ID);
  // The root's go.mod is not Go source and web/x.ts is another language. The folder sub has its
  // own go.mod, and vendor holds dependencies. The folder inner has no manifest, so its file
  // belongs to the root package.
  EXPECT_EQ(ids, (std::vector<std::string>{"file:a.go", "file:inner/b.go"}));
  ASSERT_EQ(out->edges.size(), 2u);
  EXPECT_EQ(out->edges[0].From, "pkg:go:.");
  EXPECT_EQ(out->edges[0].Kind, "contains");
  // A folder that does not exist gives an empty expansion and no error.
  auto missing = go.Expand(Context(), r, Pkg("nowhere", "go"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->nodes.empty());
}

TEST(Probes, SymbolExpansionJudgesEveryCall) {
  auto src = std::make_shared<TableSource>();
  // The one symbol known to the source is not the one expanded, so the lookup by name finds
  // nothing.
  src->syms = {{"Other", "", 12, 2, 0, 3, 0, "", false, ""}};
  auto ext = [](std::string module, std::string name) {
    CallTarget t;
    t.Name = std::move(name);
    t.Module = std::move(module);
    t.External = true;
    return t;
  };
  CallTarget local;
  local.Name = "helper";
  local.File = "util.go";
  CallTarget unresolved;
  unresolved.Name = "x";
  unresolved.Unresolved = true;
  // One call or more for each way a target is judged: a door twice, an unknown module twice, a
  // pure function, a target in the repository and an unresolved one.
  src->calls = {ext("net/http", "Get"), ext("net/http", "Get"), ext("example.com/lib", "Do"),
                ext("example.com/lib", "Do"), ext("strings", "Split"), local, unresolved};
  LangProbe go("go", src);
  importer::Node n;
  // Line and Char are left at zero, which makes the probe look the name up first.
  n.ID = "sym:main.go#run";
  n.Level = "sym";
  n.Path = "main.go";
  n.Name = "run";
  n.Lang = "go";
  auto out = go.Expand(Context(), "/r", n);
  ASSERT_TRUE(out);
  // The only node is the expanded symbol itself; helper appears just as the end of an edge.
  ASSERT_EQ(out->nodes.size(), 1u);
  const auto& got = out->nodes[0];
  EXPECT_TRUE(got.Expanded);
  // The same door called twice is listed twice, while the repeated unknown below is listed once.
  // The call to strings.Split shows in neither.
  EXPECT_EQ(got.Doors, (std::vector<std::string>{"net/http.Get", "net/http.Get"}));
  EXPECT_EQ(got.Unknowns, std::vector<std::string>{"example.com/lib.Do"});
  // Both the unknown module and the unresolved call set this, so it does not show which of them
  // did.
  EXPECT_TRUE(got.Dynamic);
  ASSERT_EQ(out->edges.size(), 1u);
  EXPECT_EQ(out->edges[0].To, "sym:util.go#helper");
  EXPECT_EQ(out->edges[0].Kind, "uses");
  EXPECT_EQ(src->asked_line, 0) << "a name not among the file's symbols is asked at position zero";
  EXPECT_EQ(src->asked_char, 0);
}

TEST(Probes, LiveServiceExpandsAPackageAndItsFilesThroughARealServer) {
  // A missing gopls fails the test instead of skipping it, so the live path cannot go untested
  // unnoticed.
  if (!lspclient::FindProgram("gopls")) GTEST_FAIL() << "gopls is not installed: run scripts/setup.sh";
  testutil::TempHome home("probes-home-");
  testutil::TempDir dir("probes-live-");
  const std::string& r = dir.path();
  Put(r, "go.mod", "module example.com/m\n\ngo 1.19\n");
  Put(r, "store.go", "package m\n\ntype Store struct{}\n\nfunc (s *Store) Get() int { return 1 }\n\nfunc New() *Store "
                     "{ return &Store{} }\n");
  auto svc = NewLiveService();
  Context ctx;
  auto pkg = svc->Expand(ctx, r, Pkg(".", "go"));
  ASSERT_TRUE(pkg) << pkg.error().Message();
  ASSERT_EQ(pkg->nodes.size(), 1u);
  // Listing the package needed no server; this step does, so it gets a deadline of its own that
  // covers starting gopls and loading the module.
  auto [fctx, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  auto file = svc->Expand(fctx, r, pkg->nodes[0]);
  cancel();
  ASSERT_TRUE(file) << file.error().Message();
  std::vector<std::string> ids;
  for (const auto& n : file->nodes) ids.push_back(n.ID);
  // Membership is checked, not the full list, because the server reports other symbols too, such
  // as the method Get.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "sym:store.go#Store"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "sym:store.go#New"), ids.end());
  // No probe exists for this language, so the request fails, unlike a missing folder in a known
  // language, which gives an empty result.
  auto none = svc->Expand(ctx, r, Pkg(".", "cobol"));
  ASSERT_FALSE(none);
  // Closing runs the pool's CloseAll, which ends the server while its repository folder still
  // exists.
  svc->Close();
}

}  // namespace
}  // namespace qvl::probes
