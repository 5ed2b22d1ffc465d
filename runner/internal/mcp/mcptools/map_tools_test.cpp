/*
 * Pins down the exact wording and the side effects of the map tools. The text tests hand small
 * documents or runner replies built in memory straight to wholeMap, onePart and indexReport and
 * compare the strings. The fixture tests call the tools by name on a small committed repository,
 * with a fake runner and a fixed clock, and then read the features file back to see what was
 * written. Steps inside the long fixture test depend on each other, because a later call works on
 * the file that an earlier one left.
 */
#include "runner/internal/mcp/mcptools/map_tools.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using featuremap::Doc;
using featuremap::Feature;
using featuremap::Link;
using mcplocal::testing::Call;
using mcplocal::testing::FakeRunner;

// Sets the four fields that the tests vary; Does, Outward and Children stay at their defaults, so
// a test that needs them fills them in on the returned value.
Feature part(std::string id, std::string name, std::string source, std::vector<std::string> members) {
  Feature f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.Source = std::move(source);
  f.Members = std::move(members);
  return f;
}

// Names run from f0.go to f(n-1).go, so files(41) ends with f40.go. The tests use the count to
// land on, or one past, the limit of 40 files shown.
std::vector<std::string> files(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("f" + std::to_string(i) + ".go");
  return out;
}

// The Cyrillic name is five characters but ten bytes in UTF-8. Its cell is padded to seven
// characters, the width of "Sign-in", so padding counted in bytes would push the files column of
// that row out of line.
TEST(MapTexts, TheWholeMapLinesUpByCharacters) {
  Doc d;
  d.Generated = "2026-03-01T09:05:00Z";
  Feature billing = part("billing", "Счета", "described", {"a.ts", "b.ts"});
  billing.Does = "Bills the month";
  billing.Children.push_back(part("refunds", "Refunds", "inferred", {"b.ts"}));
  d.Features = {billing, part("auth", "Sign-in", "declared", files(12)), part("rest-x", "rest: x", "inferred", {"x.py"})};
  d.Links = {{"billing", "auth", "imports", 0.5}, {"auth", "rest-x", "changes", 0.25}};
  // The two totals count different things. Three parts are at the top level, while the "of 4" also
  // takes in the nested refunds part; billing (described) and auth (declared) count as named, the
  // two inferred parts do not.
  EXPECT_EQ(wholeMap(d),
            "Map of this working copy: 3 parts, 2 of 4 named, taken 2026-03-01T09:05:00Z.\n\n"
            "id       name     files  source\n"
            "billing  Счета        2  described  — Bills the month  (1 inside)\n"
            "auth     Sign-in     12  declared\n"
            "rest-x   rest: x      1  inferred\n\n"
            "ties: 1 imports (a fact about the code), 1 changes (a fact about how people worked)\n"
            "Open one part with map_read {\"feature\": \"<id>\"}. Name a part with map_describe, draw one by hand with "
            "map_declare, check freshness with map_drift.");
  // A map without a time stamp still gets its first line, with "unknown" in place of the time.
  d.Generated.clear();
  EXPECT_TRUE(base::HasPrefix(wholeMap(d), "Map of this working copy: 3 parts, 2 of 4 named, taken unknown.\n"));
}

TEST(MapTexts, OnePartItsFilesAndItsTies) {
  Doc d;
  // Forty-one files is one more than onePart lists, so the text must end the list with "… and 1
  // more" while the heading still gives the full 41.
  Feature big = part("big", "Big", "inferred", files(41));
  big.Does = "Holds much";
  big.Outward = {"net/http", "os/exec"};
  big.Children.push_back(part("small", "Small", "described", {"f1.go"}));
  d.Features = {big, part("lone", "Lone", "declared", files(40))};
  // The part stands at the left end of one link and at the right end of the other, and both must
  // show up. They are given out of order to prove the sorting, and the weights 0.333 and 1 come
  // out as 0.33 and 1. Neither zed nor alpha is a part of this document, so a tie line needs no
  // more than the id in the link.
  d.Links = {{"big", "zed", "changes", 0.333}, {"alpha", "big", "imports", 1}};
  const auto one = onePart(d, "big");
  EXPECT_FALSE(one.IsError);
  std::string want =
      "big «Big» — inferred, 41 files\ndoes: Holds much\nleaves the machine through: net/http, os/exec\n"
      "  inside: small «Small» (1 files, described)\n\nfiles:\n";
  for (int i = 0; i < 40; ++i) want += "  f" + std::to_string(i) + ".go\n";
  want += "  … and 1 more\n\nheld together with:\n  alpha (imports, weight 1)\n  zed (changes, weight 0.33)";
  EXPECT_EQ(one.Text, want);
  // Forty files are all shown; a part tied to nothing says so.
  const auto lone = onePart(d, "lone");
  EXPECT_TRUE(base::Contains(lone.Text, "  f39.go\n\nNothing links it to the rest")) << lone.Text;
  EXPECT_FALSE(base::Contains(lone.Text, "more"));
  // The part is found although it exists only among the children of "big", so the lookup has to go
  // below the top level.
  EXPECT_TRUE(onePart(d, "small").Text.starts_with("small «Small» — described, 1 files\n\nfiles:\n  f1.go\n"));
  // The quote inside the id comes back escaped, which keeps the end of the quoted id clear in the
  // message.
  const auto none = onePart(d, "no\"pe");
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Text, "no part called \"no\\\"pe\". map_read without arguments lists the ids.");
}

TEST(MapTexts, TheIndexJobAsTheRunnerReportsIt) {
  // The replies cover odd values as well as the usual phases. A count of 7.9 is cut to 7, and
  // 1e300 and -1e300 stop at the ends of the 64-bit range, since converting them directly would be
  // undefined in C++. A phase that is not a string reads as "unknown", a text "3" is not taken as
  // a count, and a missing "named" beside two parts shows as 0.
  struct Case {
    const char* reply;
    const char* text;
  } cases[] = {
      {R"({"phase":"idle","parts":0,"named":0})", "indexing: idle"},
      {R"({"phase":"surveying"})",
       "indexing: surveying\nIt keeps going without this conversation. Call map_index {\"check\": true} to see where "
       "it got."},
      {R"({"phase":"done","parts":7.9,"named":3,"namedBy":"claude","note":"two kept their names"})",
       "indexing: done, 7 parts, 3 named, named by claude\ntwo kept their names\nmap_read shows the result."},
      {R"({"phase":"error","parts":2,"error":"no model answered"})",
       "indexing: error, 2 parts, 0 named\nit stopped: no model answered"},
      {R"({"phase":5,"parts":"3"})", "indexing: unknown"},
      {R"({"phase":"naming","parts":1e300,"named":-1e300})",
       "indexing: naming, 9223372036854775807 parts, -9223372036854775808 named\nIt keeps going without this "
       "conversation. Call map_index {\"check\": true} to see where it got."},
  };
  for (const auto& c : cases) {
    auto reply = base::Unmarshal(c.reply);
    // The reply is dereferenced next, so a case with broken JSON has to end the test here.
    ASSERT_TRUE(reply);
    EXPECT_EQ(indexReport(*reply), c.text) << c.reply;
  }
}

class MapToolsTest : public ::testing::Test {
 protected:
  // Lays out files whose imports cross directories: the server imports the catalog package through
  // the module path from go.mod, and the billing files import the session file of auth. The commit
  // gives the survey a git history to read as well.
  void SetUp() override {
    repo_.Write("go.mod", "module example.com/shop\n");
    repo_.Write("server/main.go", "package main\n\nimport \"example.com/shop/server/catalog\"\n");
    for (const char* f : {"items", "prices", "stock"})
      repo_.Write(std::string("server/catalog/") + f + ".go", "package catalog\n");
    for (const char* f : {"invoice", "refund", "checkout"})
      repo_.Write(std::string("web/src/billing/") + f + ".ts", "import { s } from '../auth/session'\n");
    for (const char* f : {"login", "logout", "session"})
      repo_.Write(std::string("web/src/auth/") + f + ".ts", "export const s = 1\n");
    repo_.Commit("start");
    // Fixes the clock so that the time written into the map is known: these seconds fall at
    // 09:05:00 UTC, the stamp that the tests look for. The hook that was set before is kept for
    // TearDown.
    previous_ = mcplocal::SetClockHook([] { return base::Time::FromUnix(1772355900); });
  }
  // The hook outlives the fixture object, so leaving it in place would freeze the clock for tests
  // that run later in the same process.
  void TearDown() override { (void)mcplocal::SetClockHook(previous_); }
  mcplocal::Answer Tool(std::string_view name, std::string_view args = "{}") {
    return mcplocal::testing::CallNamed(tools_, name, args);
  }
  // A missing file reads as an empty string, which lets a test compare with "" to prove that
  // nothing was written.
  std::string Map() { return base::ReadFile(base::Join(repo_.path(), ".quorvel/features.yaml")).value_or(""); }
  testutil::TempHome home_{"map-home-"};
  gittest::Repo repo_;
  FakeRunner runner_;
  // Must stay below repo_ and runner_: members are initialised in the order of declaration, and
  // this initialiser uses both.
  std::vector<mcplocal::Tool> tools_ = MapTools(runner_.Client(), repo_.path());
  mcplocal::ClockHook previous_;
};

TEST_F(MapToolsTest, TheSixToolsTheirSchemasAndHints) {
  std::vector<std::string> names;
  for (const auto& t : tools_) names.push_back(t.Name);
  // The order is part of the check, because the assertions below and the last test pick tools by
  // position, with map_index at 5.
  EXPECT_EQ(names, (std::vector<std::string>{"map_read", "map_describe", "map_declare", "map_drift", "map_apply",
                                             "map_index"}));
  const auto hints = [&](size_t i) { return base::Marshal(mcplocal::ToJSON(tools_[i].Annotations)); };
  EXPECT_EQ(hints(0), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  EXPECT_EQ(hints(1), R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(hints(2), hints(1));
  EXPECT_EQ(hints(3), hints(0));
  EXPECT_EQ(hints(4), hints(1));
  EXPECT_EQ(hints(5), R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
  // Keys are sorted before the comparison, so the order in which the schema lists its properties
  // does not matter here. The empty schema of map_drift below is compared unsorted and therefore
  // does fix its key order.
  EXPECT_EQ(base::Marshal(base::SortKeys(tools_[2].InputSchema)),
            R"({"additionalProperties":false,"properties":{"does":{"description":"one line: what it does","type":"string"},)"
            R"("id":{"description":"short slug; an existing one replaces that part","type":"string"},)"
            R"("members":{"description":"repo-relative files","items":{"type":"string"},"type":"array"},)"
            R"("name":{"description":"what a person would call it","type":"string"}},"required":["id","name"],)"
            R"("type":"object"})");
  EXPECT_EQ(base::Marshal(tools_[3].InputSchema), R"({"type":"object","properties":{},"additionalProperties":false})");
  for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(tools_[i].Remote) << tools_[i].Name;
  EXPECT_TRUE(tools_[5].Remote);
}

TEST_F(MapToolsTest, WithoutAMapThenAppliedThenNamedAndDeclared) {
  // A missing map is an ordinary answer that says how to build one, not a failure; compare the
  // damaged map further down, which is an error.
  const auto none = Tool("map_read");
  EXPECT_FALSE(none.IsError);
  EXPECT_EQ(none.Text,
            "This working copy has no map yet (.quorvel/features.yaml is absent).\nBuild it with map_apply: the survey "
            "is free — no model, no network, a few seconds.");
  const auto drift = Tool("map_drift");
  EXPECT_FALSE(drift.IsError) << drift.Text;
  // With no map on disk the surveyed parts count as arrivals, hence the "+" on the first line. The
  // number of parts is left out of the check so that it does not depend on how the survey cuts the
  // repository.
  EXPECT_TRUE(base::Contains(drift.Text, " parts differ from what the repository says about itself:\n\n  + "))
      << drift.Text;
  EXPECT_TRUE(base::HasSuffix(drift.Text, "\n\nNothing was written. map_apply accepts this; map_index accepts it and "
                                          "asks a model for names."));
  EXPECT_EQ(Map(), "") << "map_drift writes nothing";

  const auto applied = Tool("map_apply");
  ASSERT_FALSE(applied.IsError) << applied.Text;
  EXPECT_TRUE(base::HasPrefix(applied.Text, "Written: ")) << applied.Text;
  EXPECT_TRUE(base::HasSuffix(applied.Text, " changed since the last one.\nThe file is in the repository and travels "
                                            "with the code — add it to your commit. map_index names what is still "
                                            "technical, through the subscription."));
  EXPECT_TRUE(base::Contains(Map(), "2026-03-01T09:05:00Z")) << Map();
  // Nothing in the code changed since map_apply, so a new survey must agree with the file just
  // written.
  EXPECT_EQ(Tool("map_drift").Text, "The map matches the code: nothing arrived, nothing left.");

  auto doc = featuremap::Load(repo_.path());
  ASSERT_TRUE(doc);
  ASSERT_FALSE(doc->Features.empty());
  // The id is read from the file because the survey chooses it. The check for an empty list comes
  // first, as front() on an empty vector is undefined.
  const std::string id = doc->Features.front().ID;
  const auto read = Tool("map_read");
  EXPECT_TRUE(base::HasPrefix(read.Text, "Map of this working copy: ")) << read.Text;
  EXPECT_TRUE(base::Contains(read.Text, "taken 2026-03-01T09:05:00Z.")) << read.Text;

  const auto described = Tool("map_describe", R"({"id":")" + id + R"(","name":"Shop front","does":"Sells"})");
  ASSERT_FALSE(described.IsError) << described.Text;
  EXPECT_EQ(described.Text, id + " is now «Shop front» (described). It stays this name across rebuilds: a survey "
                                 "carries names across by membership, and never charges for the same part twice.");
  EXPECT_TRUE(base::Contains(Tool("map_read", R"({"feature":")" + id + R"("})").Text,
                             id + " «Shop front» — described, "));
  // A rebuild keeps the name it was given.
  ASSERT_FALSE(Tool("map_apply").IsError);
  EXPECT_TRUE(base::Contains(Tool("map_read", R"({"feature":")" + id + R"("})").Text, "«Shop front»"));

  // Two of the four members count: the empty string and the number 7 are skipped without failing
  // the call, and the answer reports 2 files.
  const auto declared =
      Tool("map_declare", R"({"id":"catalog","name":"Catalog","members":[" server/catalog/items.go ","",7,)"
                          R"("server/catalog/prices.go"]})");
  ASSERT_FALSE(declared.IsError) << declared.Text;
  EXPECT_EQ(declared.Text, "declared catalog «Catalog» with 2 files. The next survey will not re-cut it, and the files "
                           "it took are gone from wherever they were.");
  // map_describe may not rename a declared part, whereas map_declare with the same id may, as the
  // next step shows.
  const auto refused = Tool("map_describe", R"({"id":"catalog","name":"Wares"})");
  EXPECT_TRUE(refused.IsError);
  EXPECT_TRUE(base::HasPrefix(refused.Text, "\"catalog\" was declared by a person, and derivation does not argue with "
                                            "a human."));
  // A declared part renamed without members keeps its files and its line.
  const std::string before = Map();
  const auto renamed = Tool("map_declare", R"({"id":"catalog","name":"Wares"})");
  EXPECT_EQ(renamed.Text, "declared catalog «Wares» with 2 files. The next survey will not re-cut it, and the files it "
                          "took are gone from wherever they were.");
  EXPECT_NE(Map(), before);
  // These refusals also show the order of the checks. Id "x" has neither a name nor members, yet
  // the answer asks for the name, so the name is looked at before the members.
  EXPECT_EQ(Tool("map_declare", R"({"id":"new-one","name":"New"})").Text, "feature \"new-one\" is new, so it needs members");
  EXPECT_EQ(Tool("map_declare", R"({"id":"x"})").Text, "a feature needs a name a person would say");
  EXPECT_EQ(Tool("map_describe", R"({"id":"nope","name":"N"})").Text, "no part called \"nope\". map_read lists the ids.");
  EXPECT_TRUE(Tool("map_describe", R"({"id":")" + id + R"("})").IsError);
}

// Parts declared at once, as agents in sessions of their own declare them,
// are all kept: no declaration writes the map as it was before another.
TEST_F(MapToolsTest, PartsDeclaredAtOnceAreAllKept) {
  constexpr int kAgents = 24;
  // Sized before the threads start, so that each one writes to its own element and the vector
  // needs no lock.
  std::vector<mcplocal::Answer> answers(kAgents);
  testutil::AllAtOnce(kAgents, [&](int i) {
    const std::string n = std::to_string(i);
    // For i = 3 this declares id "p3" with the single file "m3.go"; distinct ids and files mean
    // that no declaration replaces another or takes its files.
    const std::string args = R"({"id":"p)" + n + R"(","name":"Part )" + n + R"(","members":["m)" + n + R"(.go"]})";
    answers[i] = Tool("map_declare", args);
  });
  for (const auto& a : answers) EXPECT_FALSE(a.IsError) << a.Text;
  auto doc = featuremap::Load(repo_.path());
  ASSERT_TRUE(doc) << doc.error().Message();
  // Looks for the declared ids rather than comparing a count, and reads them from the file, since
  // a successful answer alone would not show that a later write kept the part.
  std::set<std::string> ids;
  for (const auto& f : doc->Features) ids.insert(f.ID);
  for (int i = 0; i < kAgents; ++i) EXPECT_TRUE(ids.contains("p" + std::to_string(i))) << i;
}

TEST_F(MapToolsTest, ADamagedMapIsAnsweredWithWhyAndNeverRewritten) {
  ASSERT_TRUE(base::MkdirAll(base::Join(repo_.path(), ".quorvel")));
  // The opening bracket is never closed, so the text is not valid YAML. After the calls below,
  // map_apply and map_describe among them, the file must still hold exactly these bytes.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo_.path(), ".quorvel/features.yaml"), "features: [\n"));
  for (const char* name : {"map_read", "map_drift", "map_apply"}) EXPECT_TRUE(Tool(name).IsError) << name;
  EXPECT_TRUE(Tool("map_describe", R"({"id":"a","name":"A"})").IsError);
  EXPECT_EQ(Map(), "features: [\n");
}

TEST_F(MapToolsTest, IndexAsksTheRunnerForThisWorkingCopy) {
  // The working copy is recognised by its path in the workspace list, and the id "w1" found there
  // then appears in the index requests.
  runner_.Answer("GET /workspaces", 200, R"({"items":[{"id":"w1","path":")" + repo_.path() + R"("}]})");
  runner_.Answer("POST /workspaces/w1/features/index", 202, R"({"phase":"surveying","parts":0,"named":0})");
  runner_.Answer("GET /workspaces/w1/features/index", 200, R"({"phase":"idle","parts":0,"named":0})");
  const auto started = Tool("map_index");
  EXPECT_FALSE(started.IsError) << started.Text;
  EXPECT_TRUE(base::HasPrefix(started.Text, "indexing: surveying\n")) << started.Text;
  EXPECT_EQ(Tool("map_index", R"({"check":true})").Text, "indexing: idle");
  // Only the boolean true is a check.
  EXPECT_TRUE(base::HasPrefix(Tool("map_index", R"({"check":"true"})").Text, "indexing: surveying"));
  std::vector<std::string> asked;
  for (const auto& s : runner_.Requests()) asked.push_back(s.method + " " + s.path);
  // Two starts are expected, from the call without arguments and from the one with the text
  // "true"; the single GET belongs to the boolean check.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /workspaces/w1/features/index"), 2);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /workspaces/w1/features/index"), 1);

  // Points the client at a local port where nothing is expected to listen, to get the answer for
  // an unreachable runner. That text names the address that was tried and the tool that works
  // without it.
  auto elsewhere = MapTools(mcplocal::runnerClient{.base = "http://127.0.0.1:1"}, repo_.path());
  const auto down = Call(elsewhere[5], "{}");
  EXPECT_TRUE(down.IsError);
  EXPECT_EQ(down.Text,
            "the Quorvel runner at http://127.0.0.1:1 is not answering, or does not have this working copy open — "
            "naming needs it. map_apply still rebuilds the map here, without a model and without the runner.");
}

}  // namespace
}  // namespace qvl::mcptools
