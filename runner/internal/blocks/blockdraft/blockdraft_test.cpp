/*
 * Exercises the draft scanner from its small helpers up to the command. Text-level tests pass
 * package.json bytes to readScripts and check ids, names and issue texts exactly. Scan tests build
 * a real folder on disk, some with a git repository in it, and check counts, order, cuts and
 * issues. The command tests compare exit codes and what lands on the two output streams. ScanTest
 * writes a fresh tree for each of its tests, so the expected counts there depend on the files its
 * SetUp writes.
 */
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

// Declared outside the namespace with C linkage so it matches the definition in the fuzz folder.
// Two files there define this name, so a test binary can link just one of them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::blockdraft {
namespace {

// ASSERT_TRUE returns from this helper only. A failed write is reported as fatal, but the calling
// test goes on to its next line.
void put(const std::string& root, const std::string& rel, const std::string& text) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), text));
}

TEST(SafeID, Cases) {
  struct Case {
    std::vector<std::string> parts;
    std::string id;
  };
  for (const Case& c : std::vector<Case>{
           {{"go", "a/b", "Name"}, "go.a.b.Name"},
           {{"script", ".", "build"}, "script.build"},
           {{"script", "web", "build"}, "script.web.build"},
           {{"script", "my pkg", "t\xc3\xa9st"}, "script.my_pkg.t_st"},
           {{"x", "\xe2\x82\xac\xe2\x82\xac"}, "x.__"},
           {{"..a..", "", "b:c"}, "a.b.c"},
       }) {
    EXPECT_EQ(safeID(c.parts), c.id);
  }
  // The joined text is 6 + 1 + 120 + 1 + 10 = 138 bytes. Its last 100 are 89 times "a", a dot and
  // the ten "b", so the end of a long id survives and the "script" prefix is lost.
  const std::string longID = safeID({"script", std::string(120, 'a') + "." + std::string(10, 'b')});
  EXPECT_EQ(longID.size(), 100u);
  EXPECT_TRUE(longID.ends_with(".bbbbbbbbbb"));
  // The last 100 bytes begin with dots: they are trimmed.
  EXPECT_EQ(safeID({std::string(50, 'a'), "...", std::string(99, 'c')}), std::string(99, 'c'));
}

TEST(Scripts, DraftsOfOnePackageFile) {
  // Three scripts go in and two drafts come out: a script of blanks alone gives no draft and no
  // issue. The command text is trimmed before it reaches why, doc and notes.
  auto [drafts, issue] = readScripts("web/package.json",
                                     R"({"scripts":{"dev":"vite","build":"  vite build ","blank":"   "}})");
  EXPECT_EQ(issue, "");
  ASSERT_EQ(drafts.size(), 2u);
  // Byte order of the script names; the folder names a package without one.
  EXPECT_EQ(drafts[0].id, "script.web.build");
  EXPECT_EQ(drafts[0].definition.name, "web:build");
  EXPECT_EQ(drafts[0].why, "starts a process: vite build");
  EXPECT_EQ(drafts[0].doc, "vite build");
  EXPECT_EQ(drafts[0].definition.entrypoint, "./web/package.json#scripts.build");
  EXPECT_EQ(drafts[0].definition.capabilities.at(0).notes, "runs: vite build");
  EXPECT_EQ(rank(drafts[0]), 55);
  EXPECT_EQ(signature(drafts[0]), "() -> boolean");
  EXPECT_EQ(drafts[1].id, "script.web.dev");

  // The keys "Name" and "SCRIPTS" are matched without regard to case. An empty name counts as
  // none, so the folder "." stands in. It shows in the block name, while the id drops it as a part
  // made of dots.
  auto [root, none] = readScripts("package.json", R"({"Name":"","SCRIPTS":{"test":"go test"}})");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].definition.name, ".:test");
  EXPECT_EQ(root[0].id, "script.test");

  // In the id "@" becomes "_" and "/" becomes ".", so the scope and the package name turn into
  // separate segments.
  auto [named, ok] = readScripts("a/package.json", R"({"name":"@x/y","scripts":{"b":"c"}})");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].id, "script._x.y.b");
}

TEST(Scripts, IssuesAndNothing) {
  // Each pair is a document and the end of its issue: the JSON kind that was found, then the field
  // and the type it should have had.
  const std::pair<std::string_view, std::string_view> wrong[] = {
      {R"({"scripts":{"a":1}})", "number into packageFile.scripts of type string"},
      {R"({"scripts":["a"]})", "array into packageFile.scripts of type map of string"},
      {R"({"name":true,"scripts":{}})", "bool into packageFile.name of type string"},
      {R"("a")", "string into packageFile of type object"},
  };
  for (const auto& [doc, what] : wrong) {
    EXPECT_EQ(readScripts("p/package.json", doc).second, "p/package.json: json: cannot unmarshal " + std::string(what))
        << doc;
  }
  // For broken JSON only the path prefix is checked, so the parser's own wording may change
  // without failing this test.
  EXPECT_TRUE(readScripts("p/package.json", "{").second.starts_with("p/package.json: "));
  // A package file without scripts is ordinary: no drafts, and no issue either.
  for (std::string_view empty : {R"({})", R"({"scripts":null})", R"({"scripts":{}})"}) {
    auto [d, issue] = readScripts("package.json", empty);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(issue, "");
  }
}

TEST(Rank, Table) {
  Draft d;
  d.origin = "go-func";
  d.status = "pure";
  d.definition.name = "NewThing";
  EXPECT_EQ(rank(d), 20);
  d.definition.name = "Thing";
  d.doc = "x";
  d.unknowns = {"a", "b"};
  model::Port p;
  p.name = "v";
  p.type = "number";
  d.definition.inputs = std::vector<model::Port>(6, p);
  d.definition.outputs = std::vector<model::Port>{p};
  // The sum is 80, against 20 for the bare NewThing draft above. The doc, the ports and the two
  // unknowns all differ between the two calls.
  EXPECT_EQ(rank(d), 60 + 15 + 15 - 6 - 4);
  EXPECT_EQ(signature(d), "(v number, v number, v number, v number, v number, v number) -> number");
}

TEST(SourceSurface, Folders) {
  EXPECT_TRUE(sourceSurface("package.json"));
  EXPECT_TRUE(sourceSurface("web/app/package.json"));
  EXPECT_FALSE(sourceSurface("node_modules/x/package.json"));
  EXPECT_FALSE(sourceSurface("a/.hidden/b.go"));
  EXPECT_FALSE(sourceSurface("a/vendor/b.go"));
}

// Member order matters: root is initialised from dir, so dir has to be declared first.
struct ScanTest : ::testing::Test {
  testutil::TempDir dir{"blockdraft-"};
  std::string root = dir.path();
  // The tree holds four readable scripts and one pure Go function, which makes the five drafts
  // counted below. bad/package.json yields an issue instead of a draft, and the scripts under
  // node_modules and .cache must not show up.
  void SetUp() override {
    put(root, "package.json", R"({"name":"app","scripts":{"build":"make","test":"make test","lint":"eslint ."}})");
    put(root, "web/package.json", R"({"scripts":{"dev":"vite"}})");
    put(root, "bad/package.json", R"({"scripts":{"a":[1]}})");
    put(root, "node_modules/dep/package.json", R"({"scripts":{"hidden":"x"}})");
    put(root, ".cache/package.json", R"({"scripts":{"hidden":"x"}})");
    put(root, "lib/num.go", "package lib\n\nfunc Clamp(v, max int) int { return v }\n");
  }
};

TEST_F(ScanTest, WalkCountsFiltersAndCuts) {
  // A limit of 0 means the default of 60, so the five drafts fit and nothing is cut.
  auto all = Scan(root, "", "", 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->counts, (std::map<std::string, int64_t>{{"all", 5},
                                                          {"effect", 4},
                                                          {"origin:go-func", 1},
                                                          {"origin:package-script", 4},
                                                          {"pure", 1}}));
  ASSERT_EQ(all->drafts.size(), 5u);
  // The pure function ranks first; equal ranks go by id.
  EXPECT_EQ(all->drafts[0].id, "go.lib.Clamp");
  // The four script drafts have equal rank and follow in id order: app.build, app.lint, app.test,
  // web.dev.
  EXPECT_EQ(all->drafts[1].id, "script.app.build");
  EXPECT_EQ(all->drafts[4].id, "script.web.dev");
  EXPECT_FALSE(all->truncated);
  ASSERT_EQ(all->issues.size(), 1u);
  EXPECT_TRUE(all->issues[0].starts_with("bad/package.json: json: cannot unmarshal array")) << all->issues[0];

  // The counts are taken before the cut, so with one draft returned they still describe the five
  // that were found.
  auto one = Scan(root, "", "", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->drafts.size(), 1u);
  EXPECT_TRUE(one->truncated);
  EXPECT_EQ(one->counts, all->counts);

  // Both words must occur, in any case. "make" fits the build and test scripts of app, but "test"
  // leaves only one of them.
  auto query = Scan(root, "MAKE Test", "", 0);
  ASSERT_TRUE(query);
  ASSERT_EQ(query->drafts.size(), 1u);
  EXPECT_EQ(query->drafts[0].id, "script.app.test");

  // "all" is a key of the counts and not a status, so filtering by it keeps nothing. The counts
  // are not narrowed by the filter.
  auto none = Scan(root, "", "all", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->drafts.empty());
  EXPECT_EQ(none->counts, all->counts);
  auto pure = Scan(root, "", "pure", 0);
  ASSERT_TRUE(pure);
  ASSERT_EQ(pure->drafts.size(), 1u);
  EXPECT_EQ(pure->drafts[0].id, "go.lib.Clamp");
  EXPECT_EQ(pure->counts, all->counts);
}

// Nothing is committed here, so the files are listed as untracked ones. Ignoring web/ removes one
// draft of the five and leaves 4.
TEST_F(ScanTest, GitListingLeavesIgnoredFilesOut) {
  put(root, ".gitignore", "web/\n");
  gittest::RunGit(root, {"init", "-q", "-b", "main"});
  auto r = Scan(root, "", "", 0);
  ASSERT_TRUE(r);
  for (const auto& d : r->drafts) EXPECT_NE(d.id, "script.web.dev");
  EXPECT_EQ(r->counts.at("all"), 4);
}

// The bound of git's listing is spent on the source surface only: a
// working copy that tracks more than the bound of installed or vendored
// files still has its own files read.
TEST(Scan, FoldersLeftOutTakeNoRoomInTheListing) {
  testutil::TempDir dir{"blockdraft-vendored-"};
  const std::string root = dir.path();
  gittest::RunGit(root, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "node_modules"), 0755));
  // Links to nothing: listed by git as files, and quick to make.
  for (size_t i = 0; i <= kMaxPaths; ++i) {
    // The loop includes its upper end and makes 40001 links, one more than the bound. Zero padding
    // keeps the names the same length, so they sort by number.
    const std::string path = base::Join(root, fmt::format("node_modules/f{:05}.go", i));
    ASSERT_EQ(::symlink("missing", path.c_str()), 0) << path;
  }
  // "zz" sorts after "node_modules", so this file would fall behind the bound if the links used up
  // room in the listing.
  put(root, "zz/num.go", "package zz\n\nfunc Clamp(v, max int) int { return v }\n");
  auto r = Scan(root, "", "", 0);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->drafts.size(), 1u);
  EXPECT_EQ(r->drafts[0].id, "go.zz.Clamp");
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(r->issues.empty()) << r->issues.front();
}

// A listing cut at its bound says so, as the walk does: drafts counted over
// part of the working copy are not the whole answer. (The files are links
// to nothing: listed by git, and cheap to pass over.)
TEST(Scan, AGitListingPastItsBoundSaysItWasCut) {
  testutil::TempDir dir{"blockdraft-many-"};
  const std::string root = dir.path();
  gittest::RunGit(root, {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "p"), 0755));
  for (size_t i = 0; i <= kMaxPaths; ++i) {
    const std::string path = base::Join(root, fmt::format("p/f{:05}.go", i));
    ASSERT_EQ(::symlink("missing", path.c_str()), 0) << path;
  }
  // A cut listing is not an error: Scan succeeds and reports the cut among its issues.
  auto cut = Scan(root, "", "", 0);
  ASSERT_TRUE(cut) << cut.error().Message();
  const std::string said = fmt::format("scan stopped at {} files; the rest was not read", kMaxPaths);
  EXPECT_NE(std::find(cut->issues.begin(), cut->issues.end(), said), cut->issues.end())
      << (cut->issues.empty() ? std::string("no issues") : cut->issues.front());
  // Exactly at the bound nothing was left out.
  ASSERT_EQ(::unlink(base::Join(root, "p/f00000.go").c_str()), 0);
  // With one link removed exactly 40000 paths remain. This catches a bound that is off by one and
  // reports a cut where none took place.
  auto whole = Scan(root, "", "", 0);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(std::find(whole->issues.begin(), whole->issues.end(), said), whole->issues.end());
}

TEST(Scan, RootErrors) {
  testutil::TempDir dir{"blockdraft-root-"};
  put(dir.path(), "f", "x");
  auto file = Scan(base::Join(dir.path(), "f"), "", "", 0);
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrInvalid));
  // The message carries the path as it was passed in, followed by the text of the error kind.
  EXPECT_EQ(file.error().Message(), "scan " + base::Join(dir.path(), "f") + ": invalid argument");
  EXPECT_FALSE(Scan(base::Join(dir.path(), "missing"), "", "", 0));

  testutil::TempDir empty{"blockdraft-empty-"};
  auto none = Scan(empty.path(), "", "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->drafts.empty());
  // An empty folder still has the "all" count, while statuses and origins with no drafts have no
  // key. The lists in the JSON form are [] and not null.
  EXPECT_EQ(none->counts, (std::map<std::string, int64_t>{{"all", 0}}));
  EXPECT_TRUE(none->issues.empty());
  EXPECT_EQ(base::Marshal(ToJSON(*none)), R"({"drafts":[],"counts":{"all":0},"truncated":false,"issues":[]})");
}

TEST_F(ScanTest, Command) {
  std::ostringstream out, err;
  // The heading counts the five drafts although the limit shows two, and the last line tells how
  // to see more.
  EXPECT_EQ(blockdraft::Run({"drafts", "--dir", root, "--limit", "2"}, out, err), 0);
  EXPECT_EQ(out.str(),
            "5 drafts: 1 pure, 4 effect, 0 unmapped\n\n"
            "pure     Clamp(v number, max number) -> number\n"
            "         lib/num.go:3\n"
            "         only vouched computation and proven local calls\n"
            "effect   app:build() -> boolean\n"
            "         package.json\n"
            "         starts a process: make\n"
            "\nshowing the first 2; narrow with a query, --status, or raise --limit\n");
  // Issues go to the error stream, which keeps the listing on the output stream free of them.
  EXPECT_NE(err.str().find("note: bad/package.json: "), std::string::npos) << err.str();
}

TEST_F(ScanTest, CommandWords) {
  struct Case {
    std::vector<std::string> words;
    int code;
  };
  // Missing or wrong words, and the request for help, end with 2 and leave the output stream
  // empty. A scan that fails ends with 1, as the last case of this test shows.
  for (const Case& c : std::vector<Case>{{{}, 2}, {{"help"}, 2}, {{"drafts", "--nope"}, 2}, {{"drafts", "-h"}, 2}}) {
    std::ostringstream out, err;
    EXPECT_EQ(blockdraft::Run(c.words, out, err), c.code);
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(blockdraft::Run({}, out, err), 2);
  EXPECT_TRUE(err.str().starts_with("usage: qvl blocks drafts [--status pure|effect|unmapped]"));

  // --json after a query word is a query word: text, and no draft holds it.
  std::ostringstream text, terr;
  EXPECT_EQ(blockdraft::Run({"drafts", "--dir", root, "make", "--json"}, text, terr), 0);
  EXPECT_TRUE(text.str().starts_with("5 drafts: ")) << text.str();
  // The two spaces matter: the heading holds "4 effect," as well, but only a draft row pads the
  // status with spaces.
  EXPECT_EQ(text.str().find("effect  "), std::string::npos);

  std::ostringstream json, jerr;
  EXPECT_EQ(blockdraft::Run({"drafts", "--dir", root, "--json", "--status", "effect"}, json, jerr), 0);
  auto doc = base::Unmarshal(json.str());
  ASSERT_TRUE(doc) << json.str();
  EXPECT_EQ((*doc)["drafts"].size(), 4u);
  // With --json no note is printed for bad/package.json, although the text form prints one for the
  // same tree.
  EXPECT_EQ(jerr.str(), "");

  std::ostringstream missing, merr;
  EXPECT_EQ(blockdraft::Run({"drafts", "--dir", base::Join(root, "nowhere")}, missing, merr), 1);
  EXPECT_TRUE(merr.str().starts_with("qvl blocks drafts: ")) << merr.str();
}

// The working copy's names and scripts reach the terminal as text: a
// script, a package name or a file name that holds escape sequences is
// shown, never obeyed.
TEST(Scan, CommandShowsTheRepositorysControlBytes) {
  testutil::TempDir dir{"blockdraft-escapes-"};
  const std::string root = dir.path();
  // The JSON escapes become real ESC and BEL bytes once the file is decoded. The folder name in
  // the next line holds a raw ESC byte, so both ways into the output are covered.
  put(root, "package.json", R"({"name":"app\u001b]0;owned\u0007","scripts":{"build":"make\u001b[2J"}})");
  put(root, "bad\x1b[31m/package.json", R"({"scripts":{"a":[1]}})");
  std::ostringstream out, err;
  ASSERT_EQ(blockdraft::Run({"drafts", "--dir", root}, out, err), 0) << err.str();
  // ESC is shown as \e and BEL as \x07. The last two checks make sure no raw ESC is left on either
  // stream.
  EXPECT_NE(out.str().find("effect   app\\e]0;owned\\x07:build() -> boolean\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("starts a process: make\\e[2J\n"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("note: bad\\e[31m/package.json: "), std::string::npos) << err.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(err.str().find('\x1b'), std::string::npos);
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/blockdraft", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::blockdraft
