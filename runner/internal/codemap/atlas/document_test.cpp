/*
 * Builds small git repositories with fixed commit times, has Document draw the atlas from them,
 * and compares the result with values worked out by hand. Tests of the path and feature-file rules
 * call KindOf, CellOf, readFeatureFile and tagIn directly, without a repository. The larger tests
 * share the History fixture, whose SetUp runs again for each test, so a test may add commits
 * without disturbing the others. Samples are dated back from the newest commit, so a commit added
 * to a history moves them all and changes the expected numbers.
 */
#include "runner/internal/codemap/atlas/document.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/codemap/atlas/fuzz/feature_input.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::atlas {
namespace {

using base::Json;
constexpr int64_t T0 = 1700000000;
constexpr int64_t kOneDay = 86400;
// Takes fractions, so commits can fall between whole days: day(25.5) is T0 plus 2203200 seconds.
// The cast drops any part of a second.
int64_t day(double d) { return T0 + static_cast<int64_t>(d * kOneDay); }

// A path and the zone and sub-folder of the cell it falls in.
struct CellCase {
  std::string path, zone, sub;
};

// The rule under test is passed in as a callable, so folder cells and feature cells go through the
// same check. The checks are non-fatal and print the path, so one wrong case does not hide those
// after it.
template <class CellFn>
void expectCells(CellFn&& cellOf, const std::vector<CellCase>& cases) {
  for (const auto& c : cases) {
    const Cell cell = cellOf(c.path);
    EXPECT_EQ(cell.zone, c.zone) << c.path;
    EXPECT_EQ(cell.sub, c.sub) << c.path;
  }
}

// The pairs that look alike mark where one rule ends and the next begins. A tests folder counts
// below another folder (a/tests/x.py is 1) but not at the top (tests/top.go is 0). package.json is
// config while data/x.json is data, and infra/k8s.yaml is config while conf/app.yaml is data.
// README.MD and Logo.PNG show that the case of the ending does not matter.
TEST(Document, KindsOfPaths) {
  struct Case {
    std::string path;
    int kind;
  } cases[] = {
      {"a/b_test.go", 1},       {"web/x.test.ts", 1},     {"web/x.spec.tsx", 1},   {"a/tests/x.py", 1},
      {"a/e2e/x.ts", 1},        {"x/__tests__/y.js", 1},  {"qa/flow.yaml", 1},     {"tests/top.go", 0},
      {"README.MD", 2},         {"docs/a.rst", 2},        {"img/Logo.PNG", 5},     {"f/x.woff2", 5},
      {"web/package.json", 4},  {"Makefile", 4},          {"tsconfig.base.json", 4}, {".env", 4},
      {"a/.gitignore", 4},      {"vite.config.ts", 4},    {"Cargo.toml", 4},       {"go.sum", 4},
      {".github/ci.yml", 4},    {"infra/k8s.yaml", 4},    {"pnpm-lock.yaml", 4},   {"wrangler.jsonc", 4},
      {"data/x.json", 3},       {"api/x.proto", 3},       {"conf/app.yaml", 3},    {"src/main.go", 0},
      {"bin/tool", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.path), c.kind) << c.path;
}

// Usually the first two folders make the zone and the next one the sub-folder. The other cases are
// exceptions: src/x/y/z.go has a three-folder zone, a components folder keeps one more level when
// there is one, and a file directly in its zone gets the sub-folder "files".
TEST(Document, FolderCells) {
  expectCells([](std::string_view path) { return CellOf(path); },
              {
                  {"a/b/c/d.go", "a/b", "c"},
                  {"src/x/y/z.go", "src/x/y", "files"},
                  {"a/b.go", "a", "files"},
                  {"web/src/components/ui/button.tsx", "web/src", "components/ui"},
                  {"web/src/components/button.tsx", "web/src", "components"},
                  {"server.go", "(root)", "files"},
              });
}

TEST(Document, FeatureFilesAndTags) {
  featureMap m;
  // The text holds the awkward cases at once: a quoted domain, a second domain line that must not
  // replace the first, a comment and a blank line inside the legacy list, and a trailing comment
  // after a path. The owner line ends the list, so not/this is not taken as a legacy path.
  readFeatureFile("billing",
                  "name: billing\ndomain: \"money\"\ndomain: later\nlegacy:\n  - \"web/old/\"\n  # a note\n\n"
                  "  - api/pay.go # why\nowner: x\n  - not/this\n",
                  &m);
  readFeatureFile("plain", "legacy:\n  - x.go\n", &m);
  EXPECT_EQ(m.domain["billing"], "money");
  // A feature file without a domain line still records one, "other".
  EXPECT_EQ(m.domain["plain"], "other");
  EXPECT_EQ(m.legacy["web/old/"], "billing");
  EXPECT_EQ(m.legacy["api/pay.go"], "billing");
  EXPECT_FALSE(m.legacy.contains("not/this"));
  EXPECT_EQ(tagIn("#!/bin/sh\n  // @feature platform:auth\n"), "platform:auth");
  EXPECT_EQ(tagIn("/* @feature billing */"), "billing");
  // The tag stands on the eleventh line, just past the ten that are searched.
  EXPECT_EQ(tagIn("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n# @feature late\n"), "");
  // A tag counts only when the comment holding it opens the line, not when it follows code.
  EXPECT_EQ(tagIn("x = 1 // @feature inline\n"), "");
  m.tag["lib/auth/a.go"] = "platform:auth";
  // One case for each way a file finds its feature: its folder under src/features, its tag, a
  // legacy folder, a legacy file, and none, where the top folder becomes the sub. The tag
  // platform:auth carries its own domain before the colon, and the undeclared feature "other"
  // falls into the domain "other".
  expectCells([&m](std::string_view path) { return m.cellOf(path); },
              {
                  {"src/features/billing/x.ts", "money", "billing"},
                  {"src/features/other/x.ts", "other", "other"},
                  {"lib/auth/a.go", "platform", "auth"},
                  {"web/old/deep/x.ts", "money", "billing"},
                  {"api/pay.go", "money", "billing"},
                  {"x.go", "other", "plain"},
                  {"docs/readme.md", "(no feature yet)", "docs"},
              });
}

std::vector<int64_t> list(const Json& j) {
  std::vector<int64_t> out;
  for (const Json& v : j.as_array()) out.push_back(v.as_int());
  return out;
}

// A history of known shape; see the expectations below for what each
// commit is for.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file counts sit around the folding limits. core/db holds 66 + 4 + 3 = 73 files and stays
    // a zone, as it reaches 70, while web/app with 5 does not. Within core/db, y with 4 files is
    // just large enough to be a part and z with 3 is folded. Adding or removing files here can
    // change the cell list and every index in the expectations.
    for (int i = 0; i < 66; ++i) repo.Write("core/db/x/f" + std::to_string(i) + ".go", "x\n");
    for (int i = 1; i <= 4; ++i) repo.Write("core/db/y/g" + std::to_string(i) + ".go", "y\n");
    for (int i = 1; i <= 3; ++i) repo.Write("core/db/z/h" + std::to_string(i) + ".go", "z\n");
    for (const char* f : {"a", "b", "c", "d", "e"}) repo.Write(std::string("web/app/") + f + ".ts", "w\n");
    repo.Write("README.md", "r\n");
    // This commit has 79 files, more than the 40 an edit may have, so the files exist in the
    // samples but nothing counts as changed yet.
    repo.CommitAt("first", day(0));
    touch({"core/db/y/g1.go", "web/app/a.ts"});
    repo.CommitAt("TK-1 pair", day(20));
    touch({"core/db/y/g1.go", "web/app/a.ts"});
    repo.CommitAt("TK-2 pair", day(21));
    touch({"core/db/y/g2.go", "web/app/a.ts"});
    repo.CommitAt("TK-3 pair", day(22));
    std::vector<std::string> big;
    // One file more than the largest commit that counts, so x keeps no churn and the age -1.
    for (int i = 0; i < 41; ++i) big.push_back("core/db/x/f" + std::to_string(i) + ".go");
    touch(big);
    repo.CommitAt("TK-4 too big to count", day(23));
    repo.Write("go.sum", "s\n");
    repo.Write(".quorvel/notes.md", "n\n");
    repo.CommitAt("TK-9 bookkeeping only", day(24));
    touch({"core/db/y/g1.go"});
    // The subject names no task, so TK-5 has to come from the Task line of the message body.
    repo.CommitAt("x\n\nTask: TK-5\nSession: s1\n", day(25.5));
    touch({"core/db/y/g3.go"});
    repo.CommitAt("TK-6 last\n\nSession: s2\n", day(28));
  }
  void touch(const std::vector<std::string>& files) {
    // The counter gives each round new contents, so touching the same file again is a real change
    // for git to commit.
    ++round;
    for (const auto& f : files) repo.Write(f, "changed " + std::to_string(round) + "\n");
  }
  gittest::Repo repo;
  int round = 0;
};

TEST_F(History, FoldersLayerCountsEditsOverWeeklySamples) {
  auto doc = Document(repo.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  const Json j = ToJSON(**doc);
  EXPECT_EQ(j["head"].as_string(), repo.Git({"rev-parse", "HEAD"}));
  // Without an origin the name is the last element of the repository's path.
  EXPECT_EQ(j["repo"].as_string(), "repo");
  EXPECT_EQ(base::Marshal(j["kinds"]), R"j(["code","tests","docs","data","config","assets"])j");
  ASSERT_EQ(j["layers"].as_array().size(), 1u);
  const Json& l = j["layers"][0];
  EXPECT_EQ(l["id"].as_string(), "folders");
  EXPECT_EQ(l["name"].as_string(), "Folders");
  EXPECT_EQ(base::Marshal(l["cells"]),
            R"j([{"zone":"core/db","sub":"x"},{"zone":"core/db","sub":"y"},{"zone":"core/db","sub":"(small parts)"},)j"
            R"j({"zone":"(small zones)","sub":"web/app"},{"zone":"(small zones)","sub":"(root)"},)j"
            R"j({"zone":"(small zones)","sub":".quorvel"}])j");
  // Samples every seven days back from the newest commit, after the oldest.
  const auto& versions = l["versions"].as_array();
  ASSERT_EQ(versions.size(), 4u);
  std::vector<int64_t> times, commits;
  for (const Json& v : versions) {
    times.push_back(v["t"].as_int());
    commits.push_back(v["commits"].as_int());
  }
  EXPECT_EQ(times, (std::vector<int64_t>{day(7), day(14), day(21), day(28)}));
  // The 41-file commit and the bookkeeping one are no edits.
  EXPECT_EQ(commits, (std::vector<int64_t>{0, 0, 2, 3}));
  // Nothing was committed between day 0 and day 20, so the samples of day 7 and day 14 both show
  // the first commit.
  EXPECT_EQ(versions[0]["rev"], versions[1]["rev"]);
  EXPECT_EQ(versions[3]["rev"].as_string(), j["head"].as_string().substr(0, 8));

  const Json& v = versions[3];
  // The 79 files of the first commit plus go.sum and the notes file make 81. Bookkeeping files are
  // left out of the edits but still counted here.
  EXPECT_EQ(list(v["n"]), (std::vector<int64_t>{66, 4, 3, 5, 2, 1}));
  // Six cells of six kinds, flattened as cell * 6 + kind: README.md in the root cell 4 is docs, at
  // 4 * 6 + 2 = 26, and go.sum is config, at 28.
  std::vector<int64_t> k(36, 0);
  k[0 * 6 + 0] = 66, k[1 * 6 + 0] = 4, k[2 * 6 + 0] = 3, k[3 * 6 + 0] = 5;
  k[4 * 6 + 2] = 1, k[4 * 6 + 4] = 1, k[5 * 6 + 2] = 1;
  EXPECT_EQ(list(v["k"]), k);
  // For y, g1 changed in TK-1, TK-2 and TK-5, g2 in TK-3 and g3 in TK-6, which makes 5; a.ts
  // changed in the three pair commits.
  EXPECT_EQ(list(v["churn"]), (std::vector<int64_t>{0, 5, 0, 3, 0, 0}));
  // In the last week y was edited by TK-3 without a session and by TK-5 and TK-6 in the sessions
  // s1 and s2, which count as three authors.
  EXPECT_EQ(list(v["crowd"]), (std::vector<int64_t>{0, 3, 0, 1, 0, 0}));
  EXPECT_EQ(list(v["age"]), (std::vector<int64_t>{-1, 0, -1, 6, -1, -1}));
  EXPECT_EQ(list(v["tasks"]), (std::vector<int64_t>{0, 5, 0, 3, 0, 0}));
  // Of y's five tasks, TK-5 and TK-6 stayed in core/db.
  EXPECT_EQ(list(v["alone"]), (std::vector<int64_t>{-1, 40, -1, -1, -1, -1}));
  // g2.go and g3.go changed once each and are not listed.
  EXPECT_EQ(base::Marshal(v["top"]), R"j({"1":[{"f":"g1.go","e":3}],"3":[{"f":"a.ts","e":3}]})j");
  EXPECT_EQ(base::Marshal(v["links"]), "[[1,3,3]]");
  // Three and a half days after its last edit a cell is three days old.
  const Json& week3 = versions[2];
  EXPECT_EQ(list(week3["age"]), (std::vector<int64_t>{-1, 0, -1, 0, -1, -1}));
  // By day 21 only TK-1 and TK-2 had changed both cells, too few for a link; TK-3 makes it three
  // and the link [1,3,3] appears in the next sample.
  EXPECT_EQ(base::Marshal(week3["links"]), "[]");
  EXPECT_EQ(base::Marshal(week3["top"]), R"j({"1":[{"f":"g1.go","e":2}],"3":[{"f":"a.ts","e":2}]})j");
  EXPECT_EQ(base::Marshal(l["why"]), "{}");
  // The key order of the document.
  std::vector<std::string> keys;
  for (const auto& [key, _] : j.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "head", "generated", "kinds", "layers"}));
  keys.clear();
  for (const auto& [key, _] : v.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "rev", "commits", "n", "k", "churn", "crowd", "age", "alone",
                                            "tasks", "top", "links"}));
}

TEST_F(History, DecisionsExplainTheCellsTheyName) {
  const std::string dir = decisions::Dir(repo.path());
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  // ASSERT_TRUE returns from the function it stands in, so the lambda must return void, and a
  // failed write ends only the lambda, not the test.
  auto write = [&](int num, std::string title, std::string at, std::vector<std::string> paths) {
    decisions::Decision d;
    d.ID = fmt::format("{:04d}", num);
    d.At = std::move(at);
    d.Title = std::move(title);
    d.Paths = std::move(paths);
    d.Why = "because";
    d.Alternatives = "the other way";
    ASSERT_TRUE(decisions::WriteFile(base::Join(dir, decisions::FileName(num, d.Title)), d));
  };
  // The slashes around the folder are deliberate: the path must match core/db all the same.
  write(1, "keep the pool", "2023-11-20T00:00:00Z", {"/core/db/"});
  write(2, "one query file", "2023-12-01T00:00:00Z", {"core/db/y/g1.go"});
  repo.CommitAt("TK-7 decisions", day(28.5));
  auto doc = Document(repo.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  const Json j = ToJSON(**doc);
  const Json& why = j["layers"][0]["why"];
  // The folder reaches x, y and the small parts of core/db; y has both, newest first.
  EXPECT_EQ(base::Marshal(why),
            R"j({"0":[{"t":1700438400,"title":"keep the pool","file":"0001-keep-the-pool.md"}],)j"
            R"j("1":[{"t":1701388800,"title":"one query file","file":"0002-one-query-file.md"},)j"
            R"j({"t":1700438400,"title":"keep the pool","file":"0001-keep-the-pool.md"}],)j"
            R"j("2":[{"t":1700438400,"title":"keep the pool","file":"0001-keep-the-pool.md"}]})j");
}

TEST_F(History, KeptPerHeadAndRebuiltWhenHeadMoves) {
  auto first = Document(repo.path());
  ASSERT_TRUE(first) << first.error().Message();
  auto again = Document(repo.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  touch({"web/app/b.ts"});
  const std::string moved = repo.CommitAt("TK-8 one more", day(29));
  auto rebuilt = Document(repo.path());
  ASSERT_TRUE(rebuilt);
  // The comparison means something because first still holds the old atlas, so its address cannot
  // be reused for the new one.
  EXPECT_NE(first->get(), rebuilt->get());
  EXPECT_EQ((*rebuilt)->head, moved);
  // Samples count back from the newest commit, so the last one moves to day 29 rather than staying
  // on the old weekly grid.
  EXPECT_EQ((*rebuilt)->layers[0].versions.back().t, day(29));
  // A folder inside the working copy reads the same repository.
  auto sub = Document(repo.path() + "/core");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->head, moved);
}

TEST(Document, AFolderDecisionReachingSevenCellsExplainsNone) {
  gittest::Repo repo;
  for (const char* z : {"a", "b", "c", "d", "e", "f", "g"}) repo.Write(std::string("lib/") + z + "/x.go", "x\n");
  repo.CommitAt("first", day(0));
  const std::string dir = decisions::Dir(repo.path());
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  auto write = [&](int num, std::string title, std::vector<std::string> paths) {
    decisions::Decision d;
    d.ID = fmt::format("{:04d}", num);
    d.At = "2023-12-01T00:00:00Z";
    d.Title = std::move(title);
    d.Paths = std::move(paths);
    d.Why = "because";
    d.Alternatives = "the other way";
    ASSERT_TRUE(decisions::WriteFile(base::Join(dir, decisions::FileName(num, d.Title)), d));
  };
  write(1, "all of lib", {"lib"});
  write(2, "just a", {"lib/a/x.go"});
  // The second commit is needed for a sample as well as for the decisions: with a single commit
  // there would be no layer to look at.
  repo.CommitAt("second", day(2));
  auto doc = Document(repo.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  const Layer& l = (*doc)->layers.at(0);
  ASSERT_EQ(l.cells.size(), 8u);  // seven small zones and the decisions' own
  // Must hold before the next line reads the first entry of the map.
  ASSERT_EQ(l.why.size(), 1u);
  const auto& [cell, reasons] = *l.why.begin();
  // In a folded zone the sub-folder is the former zone, so lib/a/x.go lies in the cell with the
  // sub lib/a.
  EXPECT_EQ(l.cells[static_cast<size_t>(cell)].sub, "lib/a");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].title, "just a");
}

TEST(Document, FeaturesLayerFromFeatureFilesTagsAndLegacyPaths) {
  gittest::Repo repo;
  repo.Git({"remote", "add", "origin", "git@forge.example:owner/shop.git"});
  repo.Write("src/features/billing/feature.yaml", "domain: money\nlegacy:\n  - web/old/\n");
  repo.Write("src/features/billing/pay.ts", "p\n");
  repo.Write("web/old/x.ts", "o\n");
  repo.Write("lib/auth/a.go", "package auth\n// @feature platform:auth\n");
  repo.Write("docs/readme.md", "d\n");
  repo.CommitAt("first", day(0));
  repo.Write("docs/readme.md", "d2\n");
  repo.CommitAt("second", day(3));
  auto doc = Document(repo.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  const Json j = ToJSON(**doc);
  EXPECT_EQ(j["repo"].as_string(), "owner/shop");
  ASSERT_EQ(j["layers"].as_array().size(), 2u);
  const Json& f = j["layers"][1];
  EXPECT_EQ(f["id"].as_string(), "features");
  // Features are not folded for being small, as platform/auth keeps its cell with one file, but
  // the docs folder, which has no feature, goes into "(small folders)".
  EXPECT_EQ(base::Marshal(f["cells"]),
            R"j([{"zone":"money","sub":"billing"},{"zone":"(no feature yet)","sub":"(small folders)"},)j"
            R"j({"zone":"platform","sub":"auth"}])j");
  // Billing's three files are feature.yaml, pay.ts and web/old/x.ts, the last through the legacy
  // folder.
  EXPECT_EQ(list(f["versions"][0]["n"]), (std::vector<int64_t>{3, 1, 1}));
}

// A file called "HEAD" in the working tree leaves the samples alone.
TEST(Document, AFileCalledHEADLeavesTheSamples) {
  gittest::Repo repo;
  repo.Write("src/a.go", "a\n");
  // Git can take the word HEAD for either the revision or this file, and refuses commands where it
  // cannot tell which, so the samples would be lost if a command left that open.
  repo.Write("HEAD", "a file\n");
  repo.CommitAt("first", day(0));
  repo.Write("src/a.go", "b\n");
  repo.CommitAt("second", day(8));
  auto doc = Document(repo.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  const Json j = ToJSON(**doc);
  EXPECT_EQ(j["head"].as_string(), repo.Git({"rev-parse", "HEAD"}));
  ASSERT_EQ(j["layers"].as_array().size(), 1u) << base::Marshal(j);
  EXPECT_FALSE(j["layers"][0]["versions"].as_array().empty());
}

TEST(Document, NoSampleNoHistoryNoRepository) {
  gittest::Repo one;
  one.Write("a.go", "a\n");
  one.CommitAt("only", day(0));
  auto doc = Document(one.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  // A sample must be later than the oldest commit. With one commit there is none, so the atlas
  // succeeds but has no head and no layers.
  EXPECT_EQ((*doc)->head, "");
  EXPECT_TRUE((*doc)->layers.empty());
  const Json j = ToJSON(**doc);
  EXPECT_EQ(base::Marshal(j["layers"]), "[]");
  EXPECT_GT(j["generated"].as_int(), 0);

  gittest::Repo empty;
  // A repository without commits has no HEAD to read, so it gives the same error as a plain folder
  // or a missing one.
  EXPECT_EQ(Document(empty.path()).error().Message(), "the atlas needs a git repository");
  testutil::TempDir plain("atlas-plain");
  EXPECT_EQ(Document(plain.path()).error().Message(), "the atlas needs a git repository");
  EXPECT_EQ(Document(plain.sub("missing")).error().Message(), "the atlas needs a git repository");
}

TEST(FeatureFuzzCorpus, Replays) {
  // The wrapper returns 0 whatever happens, so a bad input has to show itself inside
  // FuzzFeatureInput and not through the result.
  testutil::ExpectCorpusReplays("/fuzz/corpus/feature", [](const uint8_t* d, size_t s) {
    FuzzFeatureInput(d, s);
    return 0;
  });
}

}  // namespace
}  // namespace qvl::atlas
