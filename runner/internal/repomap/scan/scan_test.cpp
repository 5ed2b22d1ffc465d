/*
 * Tests the repository scan from the first map to the finished output. The build tests feed a
 * scripted import service and a temporary folder to `Build`, then read the notes, parts and token
 * counts in the document it returns. The render tests skip the build: they start from one
 * hand-made document and compare the markdown, text, HTML and JSON made from it with exact text or
 * golden files. The command test runs the whole command on a real folder, and the last test
 * replays a fuzz corpus. The scripted service keeps its map between calls, so a second build on
 * the same service starts from whatever the first one opened.
 */
#include "runner/internal/repomap/scan/scan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/repomap/digest/test_support.hpp"

// C linkage keeps the name unmangled, so this matches the fuzz entry point linked into the test
// binary; the last test passes it on as a function pointer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::scan {
namespace {

importer::Node node(std::string id, std::string level, std::string path, std::string lang,
                    std::string status = "unmapped") {
  importer::Node n;
  n.ID = std::move(id);
  n.Level = std::move(level);
  n.Path = std::move(path);
  // The name is the last path segment: "web/app.ts" gives "app.ts". Without a slash `rfind`
  // returns npos, and npos + 1 wraps to 0, so "web" stays whole.
  n.Name = n.Path.substr(n.Path.rfind('/') + 1);
  n.Lang = std::move(lang);
  n.Status = std::move(status);
  return n;
}

// An import service whose maps are scripted: each package opens into
// `files_per_pkg` files; `cut` nodes are reported truncated; `stall` makes
// every expansion wait for the context to end.
class ScriptedService : public importer::Service {
 public:
  ScriptedService(std::vector<importer::Node> pkgs, int files_per_pkg)
      : importer::Service({}, {}), files_(files_per_pkg) {
    map_.Nodes = std::move(pkgs);
  }
  using importer::Service::Expand;
  // Hands out a copy of the map as it stands and never resets it, so nodes added by earlier
  // expansions are still there on a second import.
  Result<importer::Map> Import(const Context&, const std::string& root) override {
    if (fail_import) return Failf("no skeleton");
    map_.Root = root;
    map_.Progress = importer::ProgressOf(map_.Nodes);
    return map_;
  }
  Result<importer::Map> Expand(const Context&, const std::string&, const std::string& id) override {
    // Recorded before anything can fail, so an expansion that runs into the deadline is listed as
    // well.
    opened.push_back(id);
    if (stall) {
      stall();  // the deadline passes while this expansion runs
      return Failf("deadline");
    }
    if (id.starts_with("pkg:")) {
      for (int i = 0; i < files_; ++i) {
        // The package's path is what follows the last colon: "pkg:go:a" gives "a/f0.go", "a/f1.go"
        // and so on. Files add nothing when opened, so a "sym" descent ends at them.
        const std::string path = id.substr(id.rfind(':') + 1) + "/f" + std::to_string(i) + ".go";
        map_.Nodes.push_back(node("file:" + path, "file", path, "go"));
        map_.Edges.push_back({id, "file:" + path, "contains"});
      }
    }
    // Runs for files as well as packages, so each opened node that is on the map is marked as
    // expanded.
    for (auto& n : map_.Nodes) {
      if (n.ID == id) n.Expanded = true;
    }
    map_.Truncated = cut;
    map_.Progress = importer::ProgressOf(map_.Nodes);
    return map_;
  }
  Result<model::BlockGraph> Blocks(const Context&, const std::string&) override {
    if (fail_blocks) return Failf("no blocks");
    return model::BlockGraph{};
  }
  std::vector<std::string> opened;
  // An empty function tests as false, so expansions succeed unless a test sets this.
  std::function<void()> stall;
  bool fail_import = false, fail_blocks = false;
  int cut = 0;

 private:
  // Shared state of the three overrides: `Import` sets the root, `Expand` adds nodes and edges,
  // and both recompute the progress from the current nodes.
  importer::Map map_;
  int files_;
};

// Three packages with a language, and c without one. The descent passes over c, so counts of
// unopened nodes in the expected notes start from three, not four.
std::vector<importer::Node> threePackages() {
  return {node("pkg:go:a", "pkg", "a", "go"), node("pkg:go:b", "pkg", "b", "go"), node("pkg::c", "pkg", "c", ""),
          node("pkg:go:d", "pkg", "d", "go")};
}

// gtest makes a new fixture for each test, so every test starts with an empty folder, while builds
// within one test share it.
class Built : public ::testing::Test {
 protected:
  // Runs without a summarizer, so these builds get no grouping and no note about it.
  Result<Document> build(ScriptedService& svc, std::string depth, int budget, Context ctx = Context::Background()) {
    return Build(ctx, svc, dir_.path(), std::move(depth), budget, std::chrono::seconds(60), nullptr);
  }
  testutil::TempDir dir_{"scan-"};
};

TEST_F(Built, DescentFollowsDepthBudgetAndLanguage) {
  {
    ScriptedService svc(threePackages(), 2);
    // The packages are already on the first map, so depth "pkg" opens nothing, spends none of its
    // budget of 1 and leaves no note.
    auto doc = build(svc, "pkg", 1);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(svc.opened.empty());
    EXPECT_TRUE(doc->Notes.empty());
  }
  {
    ScriptedService svc(threePackages(), 2);
    auto doc = build(svc, "file", 1);
    ASSERT_TRUE(doc);
    // The single expansion goes to a. That leaves b and d, the 2 nodes of the note; c is not
    // counted.
    EXPECT_EQ(svc.opened, std::vector<std::string>{"pkg:go:a"});
    EXPECT_EQ(doc->Notes, std::vector<std::string>{"descent stopped: budget of 1 expansions spent, 2 nodes left "
                                                   "unopened (raise it with --budget)"});
  }
  {
    // Depth first: a package's files are opened before the next package;
    // the package without a language never is; budget 0 means 400.
    ScriptedService svc(threePackages(), 2);
    // Nine expansions in all: three packages with two files each. That is within the default
    // budget, so no note is expected.
    auto doc = build(svc, "sym", 0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(svc.opened, (std::vector<std::string>{"pkg:go:a", "file:a/f0.go", "file:a/f1.go", "pkg:go:b",
                                                     "file:b/f0.go", "file:b/f1.go", "pkg:go:d", "file:d/f0.go",
                                                     "file:d/f1.go"}));
    EXPECT_TRUE(doc->Notes.empty());
    EXPECT_EQ(doc->Depth, "sym");
    EXPECT_EQ(doc->Languages, std::vector<std::string>{"go"});
  }
}

TEST_F(Built, TimeoutAndCapBecomeNotes) {
  ScriptedService svc(threePackages(), 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling from inside the first expansion stands for the deadline passing, so the test
  // doesn't have to wait for a real one. The lambda holds `cancel` by reference, which therefore
  // has to outlive the build.
  svc.stall = [&cancel] { cancel(); };
  auto doc = Build(ctx, svc, dir_.path(), "", 400, std::chrono::seconds(60), nullptr);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Depth, "file");
  // The failed expansion counts as the 1, leaving b and d unopened. The 60 seconds passed in
  // appear as "1m0s".
  EXPECT_EQ(doc->Notes, std::vector<std::string>{"descent stopped: the 1m0s timeout ran out after 1 expansions, 2 "
                                                 "nodes left unopened (raise it with --timeout)"});
  ScriptedService capped(threePackages(), 1);
  capped.cut = 37;
  auto doc2 = build(capped, "file", 400);
  ASSERT_TRUE(doc2);
  // Each of the three expansions reports 37 truncated nodes, and the note still says 37, not 111.
  EXPECT_EQ(doc2->Notes, std::vector<std::string>{"37 nodes are not on this map: one expansion hit the 500-node cap"});
}

TEST_F(Built, ImportOrBlocksFailingFailsTheBuild) {
  ScriptedService a(threePackages(), 1);
  a.fail_import = true;
  EXPECT_FALSE(build(a, "file", 1));
  // A fresh service, because the failure flag stays set on the first one; here the import has to
  // work for the block graph to be what fails.
  ScriptedService b(threePackages(), 1);
  b.fail_blocks = true;
  EXPECT_FALSE(build(b, "file", 1));
}

TEST_F(Built, GroupingNotes) {
  digest::testing::CannedSummarizer model("not json");
  ScriptedService one({node("pkg:go:.", "pkg", ".", "go")}, 0);
  auto doc = Build(Context::Background(), one, dir_.path(), "pkg", 1, std::chrono::seconds(1), &model);
  ASSERT_TRUE(doc);
  // With one package the note is written without asking the model, so its unusable answer plays no
  // part.
  EXPECT_EQ(model.calls, 0);
  EXPECT_EQ(doc->Notes,
            std::vector<std::string>{"not grouped: this repository is one package, and subsystems are groups of packages"});
  ScriptedService many(threePackages(), 0);
  auto doc2 = Build(Context::Background(), many, dir_.path(), "pkg", 1, std::chrono::seconds(1), &model);
  ASSERT_TRUE(doc2);
  ASSERT_EQ(doc2->Notes.size(), 1u);
  // `rfind` from position 0 matches only at the start, which leaves the rest of the message free
  // to change.
  EXPECT_EQ(doc2->Notes[0].rfind("grouping failed: the model did not answer with the JSON it was asked for", 0), 0u);
  model.answer = R"([{"name":"Core","does":"the core","packages":["a","b"]}])";
  // `many` can be used again because depth "pkg" opened nothing and its map is still the four
  // packages.
  auto doc3 = Build(Context::Background(), many, dir_.path(), "pkg", 1, std::chrono::seconds(1), &model);
  ASSERT_TRUE(doc3);
  ASSERT_EQ(doc3->Groups.size(), 1u);
  EXPECT_NE(Markdown(*doc3).find("\n## Subsystems\n\ngrouped by a model from the structure below — a reading aid, "
                                 "not a proof\n\n### Core\nthe core\npackages: a, b\n"),
            std::string::npos);
}

TEST_F(Built, AboutPartsActionsAndTokensFromTheTree) {
  // The title, the badge and the fenced block are passed over. The two prose lines are joined and
  // lose their markup, and the blank line ends the paragraph.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("README.md"),
                                    "# Title\n\n[![ci](x)](y)\n\n```\ncode here is not prose\n```\n"
                                    "A **small** tool that [reads](http://x) <b>maps</b> of code.\nSecond line.\n\n"
                                    "Later paragraph.\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("go.mod"), "module x\n"));
  ASSERT_TRUE(base::MkdirAll(dir_.sub("billing")));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("billing/invoice.go"), "package billing\n"));  // 16 bytes
  for (const char* f : {"billing/invoice_tax.go", "billing/invoice_pdf.go", "auth/login.go", "auth/login_test.go"}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(dir_.sub(f))));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub(f), "package x\n"));  // 10 bytes: 3 tokens
  }
  ASSERT_TRUE(base::MkdirAll(dir_.sub("node_modules/x")));
  // A dependency's source, there to be left out: the file count below stays at 5.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("node_modules/x/i.js"), "module.exports = 1\n"));
  ScriptedService svc({node("pkg:go:.", "pkg", ".", "go")}, 0);
  auto doc = build(svc, "pkg", 1);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->About.Says, "A small tool that reads maps of code. Second line.");
  EXPECT_EQ(doc->About.From, "README.md");
  ASSERT_EQ(doc->Actions.size(), 2u);
  EXPECT_EQ(doc->Tokens.Files, 5);
  // Tokens are rounded up file by file: 16 bytes give 4, and four files of 10 bytes give 3 each,
  // 16 in all. Rounding the 56 bytes once would give 14.
  EXPECT_EQ(doc->Tokens.Source, 4 + 4 * 3);
  Document unmeasured = *doc;  // the map is measured before its own count is in it
  unmeasured.Tokens.Map = 0;
  EXPECT_EQ(doc->Tokens.Map, (static_cast<int64_t>(Markdown(unmeasured).size()) + 3) / 4);
  EXPECT_TRUE(doc->OutwardRead);
  ASSERT_FALSE(doc->Parts.empty());
  EXPECT_EQ(doc->Parts[0].Name, "billing");  // the slicer's word for the biggest group
  EXPECT_GE(doc->Parts[0].Files, 3);
  EXPECT_FALSE(doc->Parts[0].Said);
  // A feature map with a declared child names the parts itself.
  ASSERT_TRUE(base::MkdirAll(dir_.sub(".quorvel")));
  // Money is inferred with one member and a declared child; Entry is declared, describes itself
  // and has two members.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub(".quorvel/features.yaml"),
                                    "version: 1\nfeatures:\n    - id: money\n      name: Money\n      source: inferred\n"
                                    "      members:\n          - billing/invoice.go\n      children:\n"
                                    "          - id: tax\n            name: Tax\n            source: declared\n"
                                    "    - id: entry\n      name: Entry\n      does: lets people in\n"
                                    "      source: declared\n      members:\n          - auth/login.go\n"
                                    "          - auth/login_test.go\n"));
  auto said = build(svc, "pkg", 1);
  ASSERT_TRUE(said);
  // Only the top features become parts, so Tax is not one of them. Entry comes first although the
  // file lists it second.
  ASSERT_EQ(said->Parts.size(), 2u);
  EXPECT_EQ(said->Parts[0].Name, "Entry");
  EXPECT_EQ(said->Parts[0].Does, "lets people in");
  EXPECT_TRUE(said->Parts[0].Said);
  EXPECT_EQ(said->Parts[1].Name, "Money");
  // Money is inferred and has no description of its own, and its declared child does not make it
  // count as said.
  EXPECT_FALSE(said->Parts[1].Said);
}

TEST_F(Built, ReadmeLinkOutOfTheRootIsNotRead) {
  testutil::TempDir outside;
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("secret.md"), "This text lives outside the repository root.\n"));
  ASSERT_EQ(::symlink(outside.sub("secret.md").c_str(), dir_.sub("README.md").c_str()), 0);
  ScriptedService svc({node("pkg:go:.", "pkg", ".", "go")}, 0);
  auto doc = build(svc, "pkg", 1);
  ASSERT_TRUE(doc);
  // A readme that leads out of the root counts as having no text; the build itself still succeeds.
  EXPECT_TRUE(doc->About.Says.empty());
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("docs.md"), "This text lives inside the repository root.\n"));
  // `symlink` fails when the name already exists, so the first link has to go before the second is
  // made. The new target is relative and resolves next to the link, inside the root, so this one
  // is read.
  ASSERT_TRUE(base::Remove(dir_.sub("README.md")));
  ASSERT_EQ(::symlink("docs.md", dir_.sub("README.md").c_str()), 0);
  auto doc2 = build(svc, "pkg", 1);
  ASSERT_TRUE(doc2);
  EXPECT_EQ(doc2->About.Says, "This text lives inside the repository root.");
}

TEST(Forms, JoinHumanAndHuman) {
  EXPECT_EQ(joinHuman({}), "");
  EXPECT_EQ(joinHuman({"a"}), "a");
  EXPECT_EQ(joinHuman({"a", "b"}), "a and b");
  EXPECT_EQ(joinHuman({"a", "b", "c"}), "a, b and c");
  // The unit is picked from the number before rounding: 999999 is still below a million, so it
  // becomes "1000k" and not "1.0M". Thousands carry no decimal, millions carry one.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1k"}, {1400, "1k"}, {999999, "1000k"}, {1000000, "1.0M"}, {2345678, "2.3M"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(human(n), want) << n;
}

TEST(Forms, FirstProseAndClean) {
  // Three texts of 300 characters, over the limit of 240, each cut differently: this one after the
  // full stop at 200, the next in mid-word at 240 for want of a space, and the last back at its
  // only space, after 100.
  const std::string p300 = std::string(199, 'a') + "." + std::string(100, 'b');
  const std::string flat = std::string(300, 'x');
  const std::string spaced = std::string(100, 'w') + " " + std::string(199, 'v');
  const std::pair<std::string, std::string> cases[] = {
      {"# Title\n[![b](i)](l)\n![x](y)\n", ""},
      {"short one\n", ""},
      {"> quote line that is long enough\n- item that is long enough too\n| a | b |\n", ""},
      {"<p align=center>\n\nThe real *first* paragraph, `code` and __bold__.\n", "The real first paragraph, code and bold."},
      {"~~~\nfenced text long enough to count\n~~~\nAfter the fence comes the prose.\n", "After the fence comes the prose."},
      {"Line one of prose here\nline two\n\nnot this\n", "Line one of prose here line two"},
      {p300, std::string(199, 'a') + "."},
      {flat, std::string(240, 'x') + "…"},
      {spaced, std::string(100, 'w') + "…"},
      {"  spaced   out\t words  in a line  \n", "spaced out words in a line"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstProse(in), want) << in;
  // Code points, not bytes, are counted.
  const std::string wide = std::string(30, ' ') + [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "é";
    return s;
  }();
  // The leading spaces are dropped first, then 240 of the 250 letters stay and the ellipsis makes
  // 241. Each letter takes two bytes, so a limit in bytes would have kept only 120.
  EXPECT_EQ(base::RuneCount(clean(wide)), 241u);
}

// The document behind the render tests. Node order matters: the text test keeps the first two
// nodes, both packages, and the markdown test clears the doors of the node at index 3. A change to
// any value here can change the golden file.
Document sample() {
  Document d;
  d.Root = "/work/repo/";
  d.Depth = "file";
  d.Languages = {"go", "ts"};
  auto root = node("pkg:go:.", "pkg", ".", "go");
  auto web = node("pkg:ts:web", "pkg", "web", "ts");
  auto f1 = node("file:main.go", "file", "main.go", "go");
  auto f2 = node("file:web/app.ts", "file", "web/app.ts", "ts");
  f2.Doors = {"fetch"};
  std::vector<importer::Node> syms;
  for (int i = 0; i < 10; ++i) syms.push_back(node("sym:main.go#E" + std::to_string(i), "sym", "main.go", "go", "effect"));
  d.Map.Nodes = {root, web, f1, f2};
  for (auto& s : syms) {
    // `node` took the name from the path, which would call all ten "main.go"; the part of the ID
    // after '#' gives E0 to E9.
    s.Name = s.ID.substr(s.ID.find('#') + 1);
    d.Map.Nodes.push_back(s);
    d.Map.Edges.push_back({f1.ID, s.ID, "contains"});
  }
  d.Map.Nodes.push_back(node("sym:main.go#p", "sym", "main.go", "go", "pure"));
  d.Map.Nodes.back().Name = "p";
  d.Map.Edges.push_back({f1.ID, "sym:main.go#p", "contains"});
  d.Map.Edges.push_back({root.ID, f1.ID, "contains"});
  d.Map.Edges.push_back({web.ID, f2.ID, "contains"});
  d.Map.Edges.push_back({web.ID, root.ID, "uses"});
  // Counted only once all 15 nodes are in: four packages and files, ten effect symbols and a pure
  // one.
  d.Map.Progress = importer::ProgressOf(d.Map.Nodes);
  for (int i = 0; i < 15; ++i) {
    // Spreads the 15 actions over four folders: two at the root, four each in sub0 and sub1, and
    // five in sub2.
    const std::string dir = i < 2 ? "." : "sub" + std::to_string(i % 3);
    d.Actions.push_back({"make t" + std::to_string(i), "t" + std::to_string(i), "run",
                         dir == "." ? "Makefile" : dir + "/Makefile", dir, ""});
  }
  d.Actions[0].Assumed = "no lockfile in this folder — npm assumed";
  // The closing script tag is there for the HTML test, which checks that it cannot end the data
  // element early.
  d.About = {"A tool that reads maps </script> of code.", "README.md"};
  d.Outward = {"a", "b", "c", "d", "e", "f", "g"};
  d.OutwardRead = true;
  d.Notes = {"descent stopped: budget of 1 expansions spent, 2 nodes left unopened (raise it with --budget)"};
  // Fixed by hand rather than measured, so the golden text does not depend on its own length.
  d.Tokens = {.Map = 999, .Source = 2345678, .Files = 12};
  return d;
}

// Compares `got` with testdata/<name>; QVL_UPDATE_GOLDEN=1 rewrites the file
// instead (review the diff before committing it).
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/" + name;
  if (proc::Getenv("QVL_UPDATE_GOLDEN") == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(path, got));
    return;
  }
  auto text = base::ReadFile(path);
  // A failed ASSERT returns from this helper only, and the calling test goes on to its next check.
  ASSERT_TRUE(text) << name;
  EXPECT_EQ(got, *text) << name;
}

TEST(Render, MarkdownMatchesGolden) {
  Document d = sample();
  expectGolden("sample.md", Markdown(d));
  // With no doors on the map, the outward list speaks; seven are cut to six.
  d.Map.Nodes[3].Doors.clear();
  const std::string md = Markdown(d);
  EXPECT_NE(md.find("Its imports reach a, b, c, d, e, f and 1 more — that is where the risk lives."),
            std::string::npos);
  d.Outward = {"Fetch"};
  EXPECT_NE(Markdown(d).find("Its imports and global calls reach Fetch — "), std::string::npos);
  Document empty;
  empty.Depth = "sym";
  expectGolden("empty.md", Markdown(empty));
}

TEST(Render, TextListing) {
  Document d = sample();
  d.Map.Nodes.resize(2);
  // The progress still counts all 15 nodes after the resize, and the expected line says 2, so it
  // has to be computed again.
  d.Map.Progress = importer::ProgressOf(d.Map.Nodes);
  std::ostringstream out;
  writeText(out, d);
  EXPECT_EQ(out.str(),
            "unmapped  pkg        pkg:go:.\nunmapped  pkg        pkg:ts:web\n\n2 nodes: 0 mapped, 2 unmapped · 0 kernel "
            "blocks\nnote: descent stopped: budget of 1 expansions spent, 2 nodes left unopened (raise it with "
            "--budget)\n");
}

TEST(Render, HtmlKeepsTheDataInsideItsElement) {
  auto html = reportHTML(sample());
  ASSERT_TRUE(html);
  EXPECT_EQ(html->find("</script> of code"), std::string::npos);
  // The angle brackets are written as JSON escapes: the HTML parser sees no closing tag, and the
  // script still reads the same text back.
  EXPECT_NE(html->find(R"(maps \u003c/script\u003e of code)"), std::string::npos);
  EXPECT_EQ(html->find("id=\"scan-data\">null<"), std::string::npos);
  // The viewer puts text on the page through `textContent`, so markup in a repository's prose is
  // shown and not parsed.
  EXPECT_NE(html->find("textContent"), std::string::npos);
  EXPECT_EQ(html->find("innerHTML"), std::string::npos);
  auto bad = reportHTMLWith("<html></html>", sample());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "scan: viewer.html is missing the scan-data placeholder");
}

TEST(Render, ReportReplacesAPlantedLink) {
  testutil::TempDir tmp;
  testutil::ScopedEnv env;
  // Has to be set before the report is written, since the report's folder is taken from it.
  env.Set("TMPDIR", tmp.path());
  const std::string victim = tmp.sub("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep me"));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.sub("qvl-scan.html").c_str()), 0);
  auto path = writeReportHTML(sample());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, tmp.sub("qvl-scan.html"));
  EXPECT_EQ(*base::ReadFile(victim), "keep me");
  // `Lstat` does not follow links, so a link still standing at this name would not pass as a
  // regular file.
  auto st = base::Lstat(*path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(st->mode, 0600u);
}

TEST(Render, JsonLeavesEmptyOptionalKeysOut) {
  Document d;
  d.Depth = "pkg";
  const std::string j = base::Marshal(ToJSON(d));
  EXPECT_EQ(j.rfind(R"({"root":"","depth":"pkg","languages":[],"map":{)", 0), 0u) << j;
  EXPECT_NE(j.find(R"("about":{},"tokens":{"map":0,"source":0,"files":0}})"), std::string::npos) << j;
  for (const char* k : {"groups", "actions", "parts", "outward", "outwardRead", "notes"}) {
    // The closing quote is part of the search, so "outward" cannot be found inside "outwardRead".
    EXPECT_EQ(j.find(std::string("\"") + k + "\""), std::string::npos) << k;
  }
}

// A repository's names and prose reach the terminal as text: an escape
// sequence in its readme or in a folder's name is shown, not obeyed.
TEST(Command, TheRepositorysEscapesAreShownNotSent) {
  testutil::TempDir dir("scan-esc-");
  // A terminal sequence that sets the window title, ended by the bell character. Both are legal in
  // a Unix file name.
  const std::string evil = "evil\x1b]0;pwned\x07";
  ASSERT_TRUE(base::MkdirAll(dir.sub(evil)));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(evil + "/go.mod"), "module example.com/evil\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("README.md"),
                                    "# T\n\nThis repository clears \x1b[2J\x1b[31m your screen and says more.\n"));
  // Markdown and text are rendered by separate functions, so each is checked for raw control
  // characters.
  for (const char* format : {"md", "text"}) {
    std::ostringstream out, err;
    ASSERT_EQ(scan::Run({"--depth", "pkg", "--format", format, dir.path()}, out, err), 0) << format << err.str();
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << format << ": " << out.str();
    EXPECT_EQ(out.str().find('\x07'), std::string::npos) << format << ": " << out.str();
    // The escape character comes out as a backslash and an e, so the folder's name stays
    // recognisable instead of being dropped.
    EXPECT_NE(out.str().find("evil\\e]0;pwned"), std::string::npos) << format << ": " << out.str();
  }
}

// Runs the stored fuzz inputs through the entry point declared at the top, so they are checked in
// an ordinary test run too.
TEST(ScanFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/scan", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::scan
