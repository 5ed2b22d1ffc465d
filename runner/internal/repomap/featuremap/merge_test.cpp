/*
 * Pins how a freshly surveyed feature map is joined with the previous one, and how edits made
 * during a rebuild are carried into its result. Merge takes the previous and the fresh document
 * and returns the joined map with a drift list, which the tests compare as JSON lines, so order
 * and omitted fields count as much as values. The pairing step is also called directly with two
 * feature lists. The Rebase test hands over three documents, the common base, the map as it stands
 * now and the rebuilt one, and compares encoded YAML.
 */
#include <gtest/gtest.h>

#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

namespace qvl::featuremap {
namespace {

using Strings = std::vector<std::string>;

using testing::feat;

Doc docOf(std::vector<Feature> fs) {
  Doc d;
  d.Features = std::move(fs);
  return d;
}

// Writes one JSON object per line in drift order, so an expected string also pins which empty
// fields are left out.
std::string show(const std::vector<Drift>& ds) {
  std::string out;
  for (const auto& d : ds) out += base::Marshal(ToJSON(d)) + "\n";
  return out;
}

// With nothing to pair against, both features are new and list all their files as added, in the
// order of the fresh document.
TEST(Merge, EmptyPreviousMapReportsEveryFeatureNew) {
  auto m = Merge(Doc{}, docOf({feat("a", {"x", "y"}), feat("b", {"z"})}));
  EXPECT_EQ(show(m.drift),
            "{\"feature\":\"a\",\"name\":\"a\",\"added\":[\"x\",\"y\"],\"new\":true}\n"
            "{\"feature\":\"b\",\"name\":\"b\",\"added\":[\"z\"],\"new\":true}\n");
}

// Three shared files of five distinct ones give 3 / (4 + 4 - 3) = 0.6, enough to pair. The id,
// name and description come from the previous feature, the members from the fresh one.
TEST(Merge, ANamedFeatureKeepsItsIdentityByOverlap) {
  Feature billing = feat("payments", {"a", "b", "c", "d"});
  billing.Name = "Billing";
  billing.Does = "Takes money";
  Feature same = feat("same", {"s1", "s2"});
  auto m = Merge(docOf({billing, same}), docOf({feat("pay", {"a", "b", "c", "e"}), feat("same2", {"s1", "s2"})}));
  ASSERT_EQ(m.map.Features.size(), 2u);
  EXPECT_EQ(m.map.Features[0].ID, "payments");
  EXPECT_EQ(m.map.Features[0].Name, "Billing");
  EXPECT_EQ(m.map.Features[0].Does, "Takes money");
  EXPECT_EQ(m.map.Features[0].Members, (Strings{"a", "b", "c", "e"}));
  // An unchanged feature gives no drift.
  EXPECT_EQ(show(m.drift), "{\"feature\":\"payments\",\"name\":\"Billing\",\"added\":[\"e\"],\"removed\":[\"d\"]}\n");
}

// The overlap is shared files over distinct files, and the limit of one half is inclusive. A
// feature that misses it shows up twice in the drift: first as new under its fresh id, then as
// gone under the old one.
TEST(Merge, HalfOverlapMatchesAndJustBelowDoesNot) {
  // 2 / (3 + 3 - 2) = 0.5
  auto at = Merge(docOf({feat("old", {"a", "b", "c"})}), docOf({feat("new", {"a", "b", "x"})}));
  EXPECT_EQ(at.map.Features[0].ID, "old");
  // 3 / (4 + 6 - 3) = 0.43
  auto below = Merge(docOf({feat("old", {"a", "b", "c", "d"})}), docOf({feat("new", {"a", "b", "c", "x", "y", "z"})}));
  EXPECT_EQ(below.map.Features[0].ID, "new");
  EXPECT_EQ(show(below.drift),
            "{\"feature\":\"new\",\"name\":\"new\",\"added\":[\"a\",\"b\",\"c\",\"x\",\"y\",\"z\"],\"new\":true}\n"
            "{\"feature\":\"old\",\"name\":\"old\",\"removed\":[\"a\",\"b\",\"c\",\"d\"],\"gone\":true}\n");
}

// The result has one entry per fresh feature: the position of its previous feature, or -1. In the
// first call f1 scores 3/4 and f2 4/4, so the later one wins; in the second both score 3/4 and the
// earlier one does. A previous feature is given to one fresh feature only.
TEST(Match, HigherOverlapWinsThenTheFirstFreshFeature) {
  const std::vector<Feature> prev = {feat("p", {"a", "b", "c", "d"})};
  EXPECT_EQ(detail::match(prev, {feat("f1", {"a", "b", "c"}), feat("f2", {"a", "b", "c", "d"})}),
            (std::vector<int>{-1, 0}));
  EXPECT_EQ(detail::match(prev, {feat("f1", {"a", "b", "c"}), feat("f2", {"b", "c", "d"})}),
            (std::vector<int>{0, -1}));
}

// The declared feature stands second in the previous document but first in the result. The fresh
// "big" loses d1 to it and keeps x1 and x2, and "old" shares no file with anything fresh, so it is
// gone.
TEST(Merge, DeclaredFeaturesComeFirstUnchangedAndTakeTheirFiles) {
  Feature mine = feat("mine", {"d1", "d2"}, "declared");
  mine.Does = "kept";
  const Doc prev = docOf({feat("old", {"o1", "o2"}), mine});
  auto m = Merge(prev, docOf({feat("big", {"x1", "x2", "d1"}), feat("only-declared", {"d1", "d2"})}));
  ASSERT_EQ(m.map.Features.size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON(m.map.Features[0])), base::Marshal(ToJSON(mine)));
  EXPECT_EQ(m.map.Features[1].ID, "big");
  EXPECT_EQ(m.map.Features[1].Members, (Strings{"x1", "x2"}));
  // The fresh feature made only of declared files disappears without a drift.
  EXPECT_EQ(show(m.drift),
            "{\"feature\":\"big\",\"name\":\"big\",\"added\":[\"x1\",\"x2\"],\"new\":true}\n"
            "{\"feature\":\"old\",\"name\":\"old\",\"removed\":[\"o1\",\"o2\"],\"gone\":true}\n");
}

// Carried and declared ids are settled before newcomers get theirs, and the suffixes start at 2.
// Otherwise the fresh "auth" holding q could take the id that belongs to the feature with files a
// and b.
TEST(Merge, ANewcomerWithACarriedIdMovesToTheNextFreeSuffix) {
  Feature named = feat("auth", {"a", "b"});
  const Doc prev = docOf({named, feat("core", {"z"}, "declared")});
  // "login" carries "auth"; the fresh feature that slugged to "auth" and the
  // one that slugged to the declared "core" are newcomers.
  auto m = Merge(prev, docOf({feat("login", {"a", "b"}), feat("auth", {"q"}), feat("core", {"r"})}));
  Strings ids;
  for (const auto& f : m.map.Features) ids.push_back(f.ID);
  EXPECT_EQ(ids, (Strings{"core", "auth", "auth-2", "core-2"}));
}

// Children are paired inside their paired parent: p-k2 has the files of p-kid and takes its id and
// name, while the order stays that of the fresh children. The drift is empty although p-other is
// new, because the parent's own files did not change.
TEST(Merge, ChildrenCarryTheirIdentityToo) {
  Feature parent = feat("p", {"a", "b", "c"});
  Feature kid = feat("p-kid", {"a", "b"});
  kid.Name = "Named kid";
  parent.Children = {kid};
  Feature fresh = feat("p", {"a", "b", "c"});
  fresh.Children = {feat("p-other", {"c"}), feat("p-k2", {"a", "b"})};
  auto m = Merge(docOf({parent}), docOf({fresh}));
  ASSERT_EQ(m.map.Features[0].Children.size(), 2u);
  EXPECT_EQ(m.map.Features[0].Children[0].ID, "p-other");
  EXPECT_EQ(m.map.Features[0].Children[1].ID, "p-kid");
  EXPECT_EQ(m.map.Features[0].Children[1].Name, "Named kid");
  EXPECT_TRUE(m.drift.empty());
}

// What the map gained while a rebuild ran rides into the rebuilt map by the
// rule the survey keeps for what was there before it began.
TEST(Rebase, CarriesWhatWasDeclaredOrDescribedMeanwhile) {
  // The cases below address these features by position: 0 is the declared login, 1 is pay, 2 is
  // auth.
  Feature auth = feat("auth", {"a1", "a2"});
  auth.Children = {feat("auth-x", {"a1"})};
  Doc base = docOf({feat("login", {"l1"}, "declared"), feat("pay", {"p1", "p2", "p3"}), auth});
  // The survey over `base`, then named: pay gained a file and a model name.
  Doc rebuilt = base;
  rebuilt.Features[1].Members.push_back("p4");
  rebuilt.Features[1].Name = "Payments";
  rebuilt.Features[1].Source = "described";
  // One link touches auth and the other does not, so a case that removes auth can show that only
  // the first is dropped.
  rebuilt.Links = {{"auth", "pay", "imports", 0.6}, {"login", "pay", "changes", 0.25}};
  // A refused declaration is recorded as a failure and yields the base, so the table of cases can
  // still be built.
  auto declared = [&](Feature f) {
    auto d = Declare(base, std::move(f));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : base;
  };
  // Takes both files of auth, listed in another order, which leaves auth with none.
  Feature sessions = feat("sessions", {"a2", "a1"});
  sessions.Name = "Sessions";
  // Takes only a2 from auth, so auth lives on with a1, and so does its child, whose one file is
  // a1.
  Feature relogin = feat("login", {"l1", "a2"});
  relogin.Name = "Log-in";
  Feature cards = feat("pay", {"p1"});
  cards.Name = "Cards";

  struct Case {
    std::string name;
    Doc now;
    // The rebuilt map's features and links as they must be written.
    std::vector<Feature> features;
    std::vector<Link> links;
  };
  Feature auth_a1 = auth;
  auth_a1.Members = {"a1"};
  // Once it is no longer declared, login loses its place at the front and is expected after pay
  // and auth.
  Feature undeclared = base.Features[0];
  undeclared.Source = "inferred";
  Feature described = auth;
  described.Name = "Sign-in";
  described.Does = "lets people in";
  described.Source = "described";
  described.Children[0].Name = "Tokens";
  described.Children[0].Source = "described";
  Doc described_now = base;
  described_now.Features[2] = described;
  Doc undeclared_now = base;
  undeclared_now.Features[0].Source = "inferred";
  const Feature pay = rebuilt.Features[1];
  // The rebuilt pay holds p1 to p4. When p1 is declared under the id "pay", the other three stay
  // together as pay-2 and keep the name and source the rebuild gave them.
  Feature pay_rest = pay;
  pay_rest.ID = "pay-2";
  pay_rest.Members = {"p2", "p3", "p4"};
  const std::vector<Case> cases = {
      {"nothing changed", base, rebuilt.Features, rebuilt.Links},
      // auth gives up every file and goes, and so does its link.
      {"a feature declared", declared(sessions), {base.Features[0], declared(sessions).Features.back(), pay},
       {rebuilt.Links[1]}},
      {"a feature declared again with other files", declared(relogin),
       {declared(relogin).Features[0], pay, auth_a1}, rebuilt.Links},
      // The rest of the part declared under its own id takes the next id.
      {"a derived part declared with some of its files", declared(cards),
       {base.Features[0], declared(cards).Features[1], pay_rest, auth}, rebuilt.Links},
      // The link of login stays: login is still on the map.
      {"a feature undeclared", undeclared_now, {pay, auth, undeclared}, rebuilt.Links},
      {"a part and its child described", described_now, {base.Features[0], pay, described}, rebuilt.Links},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the rebuilt map means that everything except features and links must come out
    // exactly as the rebuild left it.
    Doc want = rebuilt;
    want.Features = c.features;
    want.Links = c.links;
    EXPECT_EQ(EncodeYAML(Rebase(base, c.now, rebuilt)), EncodeYAML(want));
  }
}

}  // namespace
}  // namespace qvl::featuremap
