/*
 * Runs Survey on a small git repository and checks the resulting map, its drift against an earlier
 * map, and saving. The shop helper builds the repository and its history, declaredReports supplies
 * a declared feature, and maps are compared as JSON or YAML text. Several tests feed the result of
 * one Survey into the next, so the order of steps inside them matters. The last three tests need
 * no repository and check slugs, assembling and links on plain values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/test_paths.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

namespace qvl::featuremap {
namespace {

using SurveyTest = testing::RepoTest;

// A small shop in three languages, with what is not its source beside it,
// and a history of 50 commits in which the invoice and the catalog's items
// always change together.
void shop(SurveyTest& t) {
  // Has to come first, because the script at the end commits into this repository.
  t.gitInit();
  t.write(".gitignore", "generated-site/\n");
  t.write("go.mod", "module example.com/shop\n");
  t.write("server/main.go", "package main\n\nimport (\n\t\"example.com/shop/server/catalog\"\n\t\"net/http\"\n)\n");
  t.write("server/catalog/items.go", "package catalog\n\nimport \"database/sql\"\n");
  t.write("server/catalog/prices.go", "package catalog\n");
  t.write("server/catalog/stock.go", "package catalog\n");
  t.write("web/src/billing/invoice.ts", "import { s } from '../auth/session'\nexport const i = await fetch('/i')\n");
  t.write("web/src/billing/refund.ts", "import { i } from './invoice'\n");
  // A typeof test alone, so checkout.ts gets no door from it.
  t.write("web/src/billing/checkout.ts", "import { s } from '../auth/session'\nif (typeof fetch) {}\n");
  t.write("web/src/auth/login.ts", "import { s } from './session'\n");
  t.write("web/src/auth/logout.ts", "import { s } from './session'\n");
  t.write("web/src/auth/session.ts", "export const s = localStorage.getItem('s')\n");
  t.write("py/report/__init__.py", "");
  t.write("py/report/daily.py", "import requests\nfrom py.report import weekly\n");
  t.write("py/report/weekly.py", "");
  t.write("py/report/monthly.py", "");
  t.write("docs/billing-guide.md", "# Billing\n");
  t.write("README.md", "# Shop\n");
  // Committed with the rest, since .gitignore does not name it. That it stays out of the map is
  // therefore not git's doing.
  t.write("node_modules/left-pad/index.js", "module.exports = 1\n");
  t.write("generated-site/app.js", "fetch('/x')\n");
  t.write(".quorvel/notes.ts", "x\n");
  // The counter goes from 1 to 50, which gives 49 commits after the first one. Each appends a line
  // to both files, so invoice.ts and items.go get a strong co-change score without any import
  // between them.
  t.sh("git add -A && git commit -qm start && i=1; while [ $i -lt 50 ]; do i=$((i+1)); "
       "echo \"// $i\" >> web/src/billing/invoice.ts; echo \"// $i\" >> server/catalog/items.go; "
       "git commit -qam c$i; done");
}

// Returns a Doc, so it cannot use ASSERT, which needs a void function. A failed Declare is
// reported by EXPECT and an empty map is handed back.
Doc declaredReports() {
  Feature reports;
  reports.ID = "reports";
  reports.Name = "Reports";
  reports.Does = "Sums the day, the week and the month";
  reports.Members = {"py/report/weekly.py", "py/report/daily.py", "py/report/monthly.py", "py/report/__init__.py"};
  auto d = Declare(Doc{}, reports);
  EXPECT_TRUE(d);
  return d ? *d : Doc{};
}

// Searches top-level features, not children. The pointer leads into d, so it is valid only while d
// lives and its Features are not resized.
const Feature* byID(const Doc& d, std::string_view id) {
  for (const auto& f : d.Features) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

TEST_F(SurveyTest, DerivesFeaturesKeepsDeclaredOnesAndSavesTheGoldenMap) {
  shop(*this);
  // Saved and loaded again, so Survey starts from a map that has been through the file.
  ASSERT_TRUE(Save(Context::Background(), root_, declaredReports()));
  auto prev = Load(root_);
  ASSERT_TRUE(prev);
  // A Preset of 0 makes Survey take DefaultOptions, so the zeros never reach the slicing.
  auto s = Survey(Context::Background(), root_, Options{0, 0, 0, 0}, *prev);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(Save(Context::Background(), root_, s->map));
  auto text = base::ReadFile(root_ + "/.quorvel/features.yaml");
  ASSERT_TRUE(text);
  auto want = base::ReadFile(base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/survey.golden.yaml");
  ASSERT_TRUE(want) << want.error().Message();
  // On a mismatch the whole produced text is printed, which shows what the golden file would have
  // to contain.
  EXPECT_EQ(*text, *want) << *text;

  // The declared feature is first and exactly as declared.
  ASSERT_FALSE(s->map.Features.empty());
  EXPECT_EQ(base::Marshal(ToJSON(s->map.Features[0])), base::Marshal(ToJSON(prev->Features[0])));
  // No file sits in two top-level features, and nothing from outside the source.
  std::set<std::string> seen;
  for (const auto& f : s->map.Features) {
    for (const auto& m : f.Members) {
      // insert reports false for a path already seen, so a file in two features fails here with
      // its name.
      EXPECT_TRUE(seen.insert(m).second) << m;
      EXPECT_FALSE(base::HasPrefix(m, "node_modules/") || base::HasPrefix(m, "generated-site/") ||
                   base::HasPrefix(m, ".quorvel/"))
          << m;
    }
  }
  // Every derived feature is new the first time.
  for (const auto& d : s->drift) EXPECT_TRUE(d.New) << d.Feature;
}

TEST_F(SurveyTest, AResurveyCarriesAPersonsNameAndReportsTheDrift) {
  shop(*this);
  auto first = Survey(Context::Background(), root_, DefaultOptions(), Doc{});
  ASSERT_TRUE(first);
  Doc named = first->map;
  const Feature* auth = byID(named, "auth");
  ASSERT_NE(auth, nullptr);
  // Changes the Name and leaves Source as Survey set it, so the new name has to survive without
  // the feature being declared.
  for (auto& f : named.Features) {
    if (f.ID == "auth") f.Name = "Sign-in";
  }

  // The same HEAD: the history is not read again; the files come from the cache.
  const uint64_t history_reads = detail::historyReads();
  const uint64_t file_reads = detail::fileReads();
  // Same files and same commit as the first run, so neither counter may move and there is no drift
  // to report.
  auto same = Survey(Context::Background(), root_, DefaultOptions(), named);
  ASSERT_TRUE(same);
  EXPECT_EQ(detail::historyReads(), history_reads);
  EXPECT_EQ(detail::fileReads(), file_reads);
  EXPECT_TRUE(same->drift.empty());

  write("web/src/auth/reset.ts", "import { s } from './session'\n");
  // The commit moves HEAD, which is what makes the next survey read the history once more.
  sh("git add -A && git commit -qm reset");
  auto next = Survey(Context::Background(), root_, DefaultOptions(), named);
  ASSERT_TRUE(next);
  EXPECT_EQ(detail::historyReads(), history_reads + 1);
  EXPECT_EQ(detail::fileReads(), file_reads + 1);  // only the new file is read
  const Feature* carried = byID(next->map, "auth");
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->Name, "Sign-in");
  // README.md says nothing by name and follows the folder votes at the top,
  // where auth now ties billing and comes first in byte order.
  ASSERT_EQ(next->drift.size(), 2u);
  // README.md moves between features, so it is reported twice: as added here and as removed from
  // billing below. Empty lists are left out of the JSON.
  EXPECT_EQ(base::Marshal(ToJSON(next->drift[0])),
            R"({"feature":"auth","name":"Sign-in","added":["README.md","web/src/auth/reset.ts"]})");
  EXPECT_EQ(base::Marshal(ToJSON(next->drift[1])), R"({"feature":"billing","name":"billing","removed":["README.md"]})");
}

// A rebuild saves over the map as it is when it ends: what a person
// declared or described after the rebuild loaded its copy is kept.
TEST_F(SurveyTest, ARebuildKeepsWhatWasDeclaredAndDescribedWhileItRan) {
  shop(*this);
  const Context ctx = Context::Background();
  ASSERT_TRUE(Save(ctx, root_, declaredReports()));
  auto first = Survey(ctx, root_, DefaultOptions(), declaredReports());
  ASSERT_TRUE(first);
  ASSERT_TRUE(Save(ctx, root_, first->map));
  // This copy stands for what the rebuild started from. It must stay unchanged below, so that
  // SaveRebuilt can be given a base older than the map on disk.
  auto base = Load(root_);
  ASSERT_TRUE(base);
  auto rebuilt = Survey(ctx, root_, DefaultOptions(), *base);
  ASSERT_TRUE(rebuilt);

  // Nothing changed meanwhile: the rebuild is written as it is.
  auto same = SaveRebuilt(ctx, root_, *base, rebuilt->map);
  ASSERT_TRUE(same) << same.error().Message();
  // With no edits in between, SaveRebuilt must hand back the rebuilt map unaltered.
  EXPECT_EQ(EncodeYAML(*same), EncodeYAML(rebuilt->map));

  // While the rebuild runs, a person declares sign-in and names billing.
  {
    // The inner block ends the life of held before SaveRebuilt is called further down.
    auto held = LockMap(root_);
    ASSERT_TRUE(held);
    // Loads a fresh copy to edit, as a second process would, and leaves base alone.
    auto now = Load(root_);
    ASSERT_TRUE(now);
    Feature sign_in;
    sign_in.ID = "sign-in";
    sign_in.Name = "Sign-in";
    // The rebuild ran before this declaration, so it was free to put login.ts into a derived
    // feature.
    sign_in.Members = {"web/src/auth/login.ts"};
    auto declared = Declare(*now, sign_in);
    ASSERT_TRUE(declared) << declared.error().Message();
    for (auto& f : declared->Features) {
      if (f.ID == "billing") {
        f.Name = "Billing";
        f.Source = "described";
      }
    }
    ASSERT_TRUE(Save(ctx, root_, *declared));
  }
  // Both arguments are now out of date: neither base nor the rebuilt map knows of sign-in or the
  // new billing name.
  auto saved = SaveRebuilt(ctx, root_, *base, rebuilt->map);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto after = Load(root_);
  ASSERT_TRUE(after);
  EXPECT_EQ(EncodeYAML(*after), EncodeYAML(*saved));
  ASSERT_GE(after->Features.size(), 2u);
  // Declared features lead the map, here in the order in which they were declared.
  EXPECT_EQ(after->Features[0].ID, "reports");
  EXPECT_EQ(after->Features[1].ID, "sign-in");
  EXPECT_EQ(after->Features[1].Source, "declared");
  const Feature* billing = byID(*after, "billing");
  ASSERT_NE(billing, nullptr);
  EXPECT_EQ(billing->Name, "Billing");
  EXPECT_EQ(billing->Source, "described");
  // login.ts now belongs to sign-in, so it must be gone from each other feature.
  for (const auto& f : after->Features) {
    if (f.ID == "sign-in") continue;
    EXPECT_EQ(std::count(f.Members.begin(), f.Members.end(), "web/src/auth/login.ts"), 0) << f.ID;
  }
}

// A .txt file has no language and is not collected. Survey then returns an empty result before it
// merges, which is why the declared feature is absent and no drift is reported.
TEST_F(SurveyTest, NoSourceFilesGiveAnEmptyMapEvenWithDeclaredFeatures) {
  write("notes.txt", "x\n");
  auto s = Survey(Context::Background(), root_, DefaultOptions(), declaredReports());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->map.Version, 1);
  EXPECT_TRUE(s->map.Features.empty());
  EXPECT_TRUE(s->drift.empty());
}

TEST_F(SurveyTest, FilesThatFormNoSliceLeaveOnlyTheDeclaredFeatures) {
  write("alpha.ts", "import b from './beta'\n");
  write("beta.ts", "\n");
  write("py/report/daily.py", "\n");
  Doc prev = declaredReports();
  // The default source of feat is "inferred", so alpha.ts and beta.ts are not withheld from
  // slicing. They form no slice, and "old" ends up gone.
  prev.Features.push_back(testing::feat("old", {"alpha.ts", "beta.ts"}));
  auto s = Survey(Context::Background(), root_, DefaultOptions(), prev);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->map.Features.size(), 1u);
  EXPECT_EQ(s->map.Features[0].ID, "reports");
  ASSERT_EQ(s->drift.size(), 1u);
  EXPECT_EQ(base::Marshal(ToJSON(s->drift[0])),
            R"({"feature":"old","name":"old","removed":["alpha.ts","beta.ts"],"gone":true})");
  // alpha.ts does import beta.ts, but neither file has an owning feature any more, so the pair
  // gives no link.
  EXPECT_TRUE(s->map.Links.empty());
}

// The cases share one taken set, so their order matters: api_client comes second and gets "-2",
// the final api-client gets "-3", and the empty text gets "feature-2" because "日本" already took
// "feature".
TEST(UniqueSlug, Cases) {
  std::set<std::string> taken;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"api-client", "api-client"}, {"api_client", "api-client-2"}, {"Other in src", "other-in-src"},
      {"auth-login/form", "auth-login-form"}, {"__x..y__", "x--y"}, {"Ünïcode", "ncode"},
      {"日本", "feature"}, {"", "feature-2"}, {"api-client", "api-client-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::uniqueSlug(c.in, taken), c.want) << c.in;
}

TEST(Assemble, SlicesBecomeFeaturesWithChildren) {
  // The children keep the order of this list, so login/form stays ahead of login. Auth gathers
  // four members from three slices and therefore sorts before the single file of rest:src.
  const std::vector<Slice> slices = {{"auth/login/form", {"a1", "a2"}}, {"auth", {"a3"}}, {"rest:src", {"r1"}},
                                     {"auth/login", {"a4"}}};
  // a1 and a3 both use fetch, and the feature must list it once.
  const std::map<std::string, std::vector<std::string>> doors = {{"a1", {"fetch"}}, {"a3", {"axios", "fetch"}}};
  auto fs = detail::assemble(slices, doors);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].ID, "auth");
  EXPECT_EQ(fs[0].Members, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(fs[0].Outward, (std::vector<std::string>{"axios", "fetch"}));
  ASSERT_EQ(fs[0].Children.size(), 2u);
  EXPECT_EQ(fs[0].Children[0].ID, "auth-login-form");
  EXPECT_EQ(fs[0].Children[0].Name, "login/form");
  EXPECT_EQ(fs[0].Children[1].ID, "auth-login");
  EXPECT_EQ(fs[1].ID, "other-in-src");
  EXPECT_EQ(fs[1].Name, "other in src");
}

TEST(LinkFeatures, SumsAcrossFeaturesAndSkipsWithin) {
  // Listed with b first, yet the links must run from a to b, since the IDs are put in order.
  std::vector<Feature> fs = {testing::feat("b", {"b1", "b2"}), testing::feat("a", {"a1"})};
  // a1 to b1 and a1 to b2 add up to 2 + 1 = 3. The pair inside b is skipped despite its 5, and zz
  // has no owner.
  const std::map<Pair, int> imports = {
      {Pair::Of("a1", "b1"), 2}, {Pair::Of("a1", "b2"), 1}, {Pair::Of("b1", "b2"), 5}, {Pair::Of("a1", "zz"), 1}};
  const std::map<Pair, double> changes = {{Pair::Of("a1", "b2"), 0.25}};
  auto links = detail::linkFeatures(fs, imports, changes);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON(links[0])), R"({"from":"a","to":"b","kind":"changes","weight":0.25})");
  EXPECT_EQ(base::Marshal(ToJSON(links[1])), R"({"from":"a","to":"b","kind":"imports","weight":3})");
}

}  // namespace
}  // namespace qvl::featuremap
