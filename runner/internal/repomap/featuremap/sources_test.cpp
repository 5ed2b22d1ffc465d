/*
 * Checks how source files are gathered and how their imports are read. Tests on real folders pass
 * the list from Collect on to Imports, which gives counts of linked file pairs and, per file, the
 * doors: outside packages or browser globals it uses. The table tests at the end call the detail
 * helpers with values in memory and touch no disk. Cache checks compare detail::fileReads before
 * and after a call, so they rely on differences and not on absolute numbers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

namespace qvl::featuremap {
namespace {

using Sources = testing::RepoTest;

// Joins path and language into one string and keeps the order of the input, so a single comparison
// checks selection, language and sorting together.
std::vector<std::string> pathsOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path + ":" + f.Lang);
  return out;
}

// A repository in three languages with what must not be collected beside it.
void fixture(Sources& t) {
  // These two patterns are why out-build/bundle.js and web/src/api.gen.ts are missing from the
  // expected list.
  t.write(".gitignore", "out-build/\n*.gen.ts\n");
  t.write("go.mod", "// the app\nmodule example.com/app\n\ngo 1.22\n");
  // The last import stands after a func, where import reading has stopped, so
  // example.com/app/never must show up neither as a pair nor as a door.
  t.write("main.go",
          "package main\n\nimport (\n\t\"fmt\"\n\tstore \"example.com/app/internal/store\"\n\t\"net/http\"\n)\n\n"
          "func main() { fmt.Println(store.X, http.Get) }\n\nimport \"example.com/app/never\"\n");
  t.write("internal/store/b.go", "package store\n\nimport \"example.com/app\"\n");
  t.write("internal/store/a.go", "package store\n\nimport \"database/sql\"\n\nvar X = 1\n");
  // './util' matches both util.tsx and util.js beside this file. The two import lines give that
  // pair a count of 2.
  t.write("web/src/a.ts",
          "import x from './util'\nimport y from './util'\nimport { z } from \"./widgets\";\nimport 'axios';\n"
          "const r = await fetch(url)\nif (typeof localStorage !== 'undefined') {}\n");
  t.write("web/src/util.tsx", "export const u = document.cookie\n");
  // Collected like the rest, but no pair may lead to it because util.tsx wins the lookup.
  t.write("web/src/util.js", "export const shadowed = 1\n");
  // './../util' starts from web/src/widgets, so it normalizes to web/src/util and reaches
  // util.tsx.
  t.write("web/src/widgets/index.js", "const w = require('./../util')\n");
  // A bare 'util' is not a relative path and must not reach util.tsx. It is no door either, so
  // this file appears in neither expected map.
  t.write("web/src/probe.ts", "if (typeof fetch === 'function') {}\nimport k from 'util'\n");
  // A decoy: it sits nearer to py/app.py, yet "from pkg.sub" there must reach pkg/sub at the
  // repository top.
  t.write("py/pkg/sub/__init__.py", "");
  t.write("py/app.py", "from pkg.sub import x\nfrom . import y\nimport requests\n");
  t.write("pkg/sub/__init__.py", "import pkg.helpers\n");
  // Both names are doors in a script, but this is Python, so the file must get no doors.
  t.write("pkg/helpers.py", "fetch(x)\nlocalStorage.x\n");
  // Import text inside a document must not link it to web/src/a.ts.
  t.write("README.md", "import x from './web/src/a'\n");
  t.write("docs/guide.mdx", "# guide\n");
  // No ignore pattern covers node_modules or .quorvel, so leaving them out is up to Collect
  // itself.
  t.write("node_modules/dep/index.js", "x\n");
  t.write("out-build/bundle.js", "x\n");
  t.write("web/src/api.gen.ts", "x\n");
  t.write(".quorvel/tool.ts", "x\n");
  t.write("notes.txt", "x\n");
}

TEST_F(Sources, CollectsOnlyTheRepositorysOwnSource) {
  gitInit();
  fixture(*this);
  // One link to a file and one to a folder. Following them would list main.go and the whole web
  // folder a second time.
  ASSERT_EQ(::symlink((root_ + "/main.go").c_str(), (root_ + "/link.go").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/web").c_str(), (root_ + "/weblink").c_str()), 0);
  auto files = Collect(Context::Background(), root_);
  ASSERT_TRUE(files);
  // Nothing was added to git, so untracked files count too. The order is by bytes, which puts
  // README.md before docs, and .js and .tsx files share the language ts.
  EXPECT_EQ(pathsOf(*files), (std::vector<std::string>{
                                 "README.md:docs", "docs/guide.mdx:docs", "internal/store/a.go:go",
                                 "internal/store/b.go:go", "main.go:go", "pkg/helpers.py:python",
                                 "pkg/sub/__init__.py:python", "py/app.py:python", "py/pkg/sub/__init__.py:python",
                                 "web/src/a.ts:ts", "web/src/probe.ts:ts", "web/src/util.js:ts",
                                 "web/src/util.tsx:ts", "web/src/widgets/index.js:ts"}));
}

TEST_F(Sources, ImportsResolveAcrossLanguagesAndUnresolvedOnesBecomeDoors) {
  gitInit();
  fixture(*this);
  auto files = Collect(Context::Background(), root_);
  ASSERT_TRUE(files);
  auto g = Imports(Context::Background(), root_, *files);
  ASSERT_TRUE(g);
  // Some entries name the importing file first and some the imported one, so a pair carries no
  // direction. Comparing the whole map also catches pairs that should not exist.
  const std::map<Pair, int> want = {
      {Pair::Of("main.go", "internal/store/a.go"), 1},           // first .go file of the folder
      {Pair::Of("internal/store/b.go", "main.go"), 1},           // the module itself: the top folder
      {Pair::Of("web/src/a.ts", "web/src/util.tsx"), 2},         // twice, .tsx before .js
      {Pair::Of("web/src/a.ts", "web/src/widgets/index.js"), 1},
      {Pair::Of("web/src/util.tsx", "web/src/widgets/index.js"), 1},
      {Pair::Of("py/app.py", "pkg/sub/__init__.py"), 1},          // from the repository top
      {Pair::Of("pkg/helpers.py", "pkg/sub/__init__.py"), 1},
  };
  EXPECT_EQ(g->counts, want);
  const std::map<std::string, std::vector<std::string>> doors = {
      {"internal/store/a.go", {"database/sql"}},
      {"main.go", {"net/http"}},  // fmt is no door
      {"py/app.py", {"requests"}},
      {"web/src/a.ts", {"axios", "fetch"}},  // the typeof test is not a use
      {"web/src/util.tsx", {"document.cookie"}},
  };
  EXPECT_EQ(g->doors, doors);
}

TEST_F(Sources, UnchangedFilesComeFromTheCacheAndTouchedOnesAreReadAgain) {
  write("a.ts", "import b from './b'\n");
  write("b.ts", "export const b = fetch(x)\n");
  auto files = Collect(Context::Background(), root_);
  ASSERT_TRUE(files);
  // This first run fills the cache, so the counter must be taken after it.
  ASSERT_TRUE(Imports(Context::Background(), root_, *files));
  const uint64_t before = detail::fileReads();
  auto again = Imports(Context::Background(), root_, *files);
  ASSERT_TRUE(again);
  EXPECT_EQ(detail::fileReads(), before);
  EXPECT_EQ(again->doors.at("b.ts"), std::vector<std::string>{"fetch"});
  // Same size, new modification time: read again, and what it says now counts.
  write("b.ts", "export const b = Fetch(x)\n");
  // The access time is left alone. The modification time gets a fixed value because two quick
  // writes could otherwise carry the same one, and Fetch is as long as fetch, so the size would
  // not tell them apart.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/b.ts").c_str(), times, 0), 0);
  // The list is the one collected before the rewrite, so Imports itself has to notice the change.
  auto third = Imports(Context::Background(), root_, *files);
  ASSERT_TRUE(third);
  // One more read in total: b.ts is read again while a.ts still comes from the cache.
  EXPECT_EQ(detail::fileReads(), before + 1);
  EXPECT_FALSE(third->doors.contains("b.ts"));
}

// A file of megabytes (a bundle checked in whole) is read to its end a
// piece at a time: its imports at the top and a door near its end count.
TEST_F(Sources, ALargeFileStillGivesItsImportsAndItsDoors) {
  std::string big = "import x from 'axios'\nimport u from './util'\n";
  // Each filler line is 100 bytes of comment, so about 94,000 of them push the fetch line past
  // nine mebibytes without adding imports or doors.
  const std::string filler = "// " + std::string(96, 'f') + "\n";
  while (big.size() < (size_t{9} << 20)) big += filler;
  big += "const r = await fetch(url)\n";
  write("bundle.js", big);
  write("util.ts", "export const u = 1\n");
  auto files = Collect(Context::Background(), root_);
  ASSERT_TRUE(files);
  auto g = Imports(Context::Background(), root_, *files);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->doors["bundle.js"], (std::vector<std::string>{"axios", "fetch"}));
  EXPECT_EQ(g->counts[Pair::Of("bundle.js", "util.ts")], 1);
}

TEST(Resolve, Cases) {
  const std::set<std::string> known = {"src/a.ts",     "src/util.js",       "src/util/index.ts", "src/x.jsx",
                                       "pkg/sub.py",   "pkg/other/__init__.py", "svc/z.go",      "svc/y.go",
                                       "lib/m/q.go",   "top.go"};
  // Go targets name a folder and resolve to its first listed file, so example.com/app/svc gives
  // svc/y.go and not svc/z.go. The key "." is the top folder.
  const std::map<std::string, std::vector<std::string>> folders = {
      {"svc", {"svc/y.go", "svc/z.go"}}, {"lib/m", {"lib/m/q.go"}}, {".", {"top.go"}}};
  // A module path paired with its folder: example.com/lib/m drops the module path, gains "lib" and
  // ends in lib/m.
  const std::vector<detail::Module> modules = {{"example.com/app", ""}, {"example.com/lib", "lib"}};
  // './util' picks the file src/util.js over src/util/index.ts. The path
  // example.com/application/svc merely begins with the same letters as example.com/app, so a
  // module must match up to a slash.
  struct Case {
    std::string from, lang, target;
    std::optional<std::string> want;
  } cases[] = {
      {"src/a.ts", "ts", "./util", "src/util.js"},
      {"src/a.ts", "ts", "./x", "src/x.jsx"},
      {"src/b/c.ts", "ts", "../util/index", "src/util/index.ts"},
      {"src/a.ts", "ts", "util", std::nullopt},
      {"src/a.ts", "ts", "/src/util", std::nullopt},
      {"src/a.ts", "ts", "../../../etc/passwd", std::nullopt},
      {"x.py", "python", "pkg.sub", "pkg/sub.py"},
      {"x.py", "python", "pkg.other", "pkg/other/__init__.py"},
      {"x.py", "python", ".", std::nullopt},
      {"x.go", "go", "example.com/app/svc", "svc/y.go"},
      {"x.go", "go", "example.com/app", "top.go"},
      {"x.go", "go", "example.com/lib/m", "lib/m/q.go"},
      {"x.go", "go", "example.com/application/svc", std::nullopt},
      {"x.go", "go", "example.com/app//svc", "svc/y.go"},
      {"x.md", "docs", "./src/a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::resolve(c.from, c.lang, c.target, known, modules, folders), c.want)
        << c.lang << " " << c.from << " " << c.target;
  }
}

TEST(GlobalDoors, TypeTestsAreNotUsesAndOnlyScriptsHaveThem) {
  // A global counts bare or behind window, but api.fetch and myfetch are other functions. Results
  // come in byte order, so WebSocket precedes document.cookie.
  struct Case {
    std::string lang, text;
    std::vector<std::string> want;
  } cases[] = {
      {"ts", "const r = await fetch(url)", {"fetch"}},
      {"ts", "if (typeof fetch === 'function') {}", {}},
      {"ts", "if (typeof window.fetch === 'function') window.fetch(u)", {"fetch"}},
      {"ts", "api.fetch(x); myfetch(y)", {}},
      {"ts", "document.cookie = 'a'\nnew WebSocket(u)\nsessionStorage.getItem('k')", {"WebSocket", "document.cookie", "sessionStorage"}},
      {"ts", "navigator.sendBeacon(u)\nnew EventSource(u)\nindexedDB.open('x')", {"EventSource", "indexedDB", "navigator.sendBeacon"}},
      {"python", "fetch(url)\nlocalStorage.x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::globalDoorsIn(c.lang, c.text, true), c.want) << c.text;
}

TEST(Targets, ImportPatternsPerLanguage) {
  // Go targets keep the order of the text, while the Python case expects a.b before os.path
  // although the text has them the other way round. An import inside a Python string does not
  // count.
  struct Case {
    std::string lang, text;
    std::vector<std::string> want;
  } cases[] = {
      {"go", "package a\nimport \"x/one\"\nimport (\n  b \"x/two\"\n  \"x/three\"\n)\nfunc f() {}\nimport \"x/late\"\n",
       {"x/one", "x/two", "x/three"}},
      {"ts", "import a from 'm1'\nconst q = 1\nexport { b } from \"m2\"\nimport 'm3'\nconst c = require( 'm4' )\n",
       {"m1", "m2", "m3", "m4"}},
      {"ts", "import {\n  a,\n  b,\n  c,\n} from './far'\n", {"./far"}},  // a long list still ends on its from line
      {"python", "import os.path\nfrom a.b import c\n  x = 'import y'\n", {"a.b", "os.path"}},
      {"docs", "import x from 'y'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::targets(c.lang, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qvl::featuremap
