/*
 * Exercises the project-map command from its words down to its printed output. The first cases
 * stop at usage errors or help and so never take an inventory, the next ones check the text
 * helpers and a whole report built from a hand-made Inventory, and the last runs the command on a
 * temporary folder. Expected strings are compared exactly, so a change in spacing or wording in
 * the text form shows up here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/repomap/projectmap/projectmap.hpp"

namespace qvl::projectmap {
namespace {

using testutil::Ran;

// Hands Run two captured streams and returns its exit code with both texts, so a test can tell
// what went to which stream.
Ran run(const std::vector<std::string>& words) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return Run(words, out, err); });
}

TEST(ProjectMapCommand, Words) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Some cases hold two mistakes to fix the order of checks: with "yaml" and two paths, the format
  // is reported first. "a --format" has no word left to serve as the value, and "--format=" passes
  // flagValue with an empty value that the format check then refuses.
  const std::vector<Case> cases = {
      {{"--format", "yaml", "a", "b"}, 2, "project-map: --format must be text or json, not \"yaml\"\n"},
      {{"--format=json", "a", "b"}, 2, "project-map: one path at a time, got 2\n"},
      {{"a", "--format"}, 2, "project-map: unknown flag \"--format\" (try --help)\n"},
      {{"-x"}, 2, "project-map: unknown flag \"-x\" (try --help)\n"},
      {{"--format="}, 2, "project-map: --format must be text or json, not \"\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
    EXPECT_EQ(r.out, "");
  }
  // Two paths would be a usage error, but help returns from inside the loop, before paths are
  // counted.
  auto help = run({"a", "b", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: qvl project-map [path]\n")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(ProjectMapCommand, TextPieces) {
  EXPECT_EQ(size(512), "512 B");
  EXPECT_EQ(size(1536), "1.5 KB");
  // The shifts need int64_t: 3 << 30 does not fit a 32-bit int.
  EXPECT_EQ(size(int64_t{3} << 30), "3.0 GB");
  EXPECT_EQ(size(int64_t{2} << 40), "2.0 TB");
  EXPECT_EQ(table({{"language", "files"}, {"go", "1 234"}, {"python", "5"}}, {false, true}),
            "language   files\ngo         1 234\npython         5\n");
  // The empty last cell must leave no trailing spaces on its line.
  EXPECT_EQ(table({{"a", "b", "c"}, {"long", "x", ""}}, {false, false, false}), "a      b   c\nlong   x\n");
  // Five entries are two more than driftLines spells out, and the first three cover its new, gone
  // and counted forms.
  std::vector<featuremap::Drift> drift(5);
  for (size_t i = 0; i < drift.size(); ++i) drift[i].Name = "p" + std::to_string(i);
  drift[0].New = true;
  drift[1].Gone = true;
  drift[2].Added = {"a", "b"};
  drift[2].Removed = {"c"};
  EXPECT_EQ(driftLines(drift), (std::vector<std::string>{"p0 — new", "p1 — gone", "p2 +2 −1", "…and 2 more"}));
}

// Nothing is read from disk, so "/r" need not exist. DriftAsked and Counted keep their defaults,
// which gives the "not asked" line and no "counted" section; Parts.Top must be above zero for the
// line with the part counts to appear.
TEST(ProjectMapCommand, PrintsTheInventory) {
  Inventory inv;
  inv.Root = "/r";
  inv.Files = 1234567;
  inv.Lines = 10;
  inv.Bytes = 1536;
  inv.Langs = {LangRow{.Lang = "go", .Files = 2, .Lines = 8, .Bytes = 1, .From = "context"},
               LangRow{.Lang = "docs", .Files = 1, .Lines = 2, .Bytes = 1, .From = "features"}};
  inv.Dirs = {DirRow{.Path = "src", .Files = 3, .Lines = 10,
                     .Children = {DirRow{.Path = "src/a", .Files = 2, .Lines = 6, .Children = {}}}}};
  inv.Parts.Top = 2;
  inv.Parts.Total = 3;
  inv.Parts.Declared = 1;
  inv.Parts.Described = 1;
  inv.Parts.Inferred = 1;
  inv.Parts.Taken = "2026-01-01T00:00:00Z";
  inv.Parts.Outward = {"http", "net"};
  inv.Layers = {Layer{.Name = "context", .Where = ".quorvel/context", .Present = false, .Says = "nobody",
                      .Build = "qvl context outline"}};
  inv.Notes = {"a note"};
  std::ostringstream o;
  writeText(o, inv);
  EXPECT_EQ(o.str(),
            "project-map · /r\n"
            "1 234 567 files · 10 lines · 1.5 KB of this repository's own source\n\n"
            "language   files   lines   from\n"
            "go             2       8   context index\n"
            "docs           1       2   feature map\n\n"
            "directory   files   lines\n"
            "src             3      10\n"
            "  src/a         2       6\n\n"
            "parts     2 at the top, 3 in all — 1 declared by hand, 1 named by a model, 1 derived, taken "
            "2026-01-01T00:00:00Z\n"
            "packages  0\n"
            "outward   http · net\n\n"
            "drift     not asked — `qvl project-map --drift` walks the tree and reads git log\n\n"
            "layers\n"
            "  ! context   .quorvel/context           nobody\n"
            "      build it: qvl context outline\n"
            "\nnotes\n  · a note\n");
}

// The folder starts with no index, so this run also covers indexing a tree on first use. The two
// runs between them try both spellings of the flag, before and after the path.
TEST(ProjectMapCommand, RunsOnAWorkingCopy) {
  testutil::TempDir dir("qvl-projectmap-cmd-");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("main.go"), "package main\n"));
  auto r = run({dir.path(), "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = base::Unmarshal(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["root"].as_string(), dir.path());
  // takeAlone lists its three layers whether or not they are present, so the count holds even for
  // this nearly empty folder.
  EXPECT_EQ((*doc)["layers"].size(), 3u);
  // Fixes "root" as the first key and two spaces as the indent.
  EXPECT_TRUE(r.out.starts_with("{\n  \"root\": ")) << r.out;
  auto text = run({"--format=text", dir.path()});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("project-map · " + dir.path() + "\n")) << text.out;
}

}  // namespace
}  // namespace qvl::projectmap
