/*
 * Exercises the map file and its edits from outside: text is decoded, maps are saved into a
 * temporary working copy and loaded back, and `Declare` is run on maps built in memory. The file
 * tests share a fixture that supplies the root folder and can turn it into a git repository or a
 * work machine, so those setup calls must come before the `Save` they are meant to affect. The
 * declaration tests touch no disk. The last test feeds stored inputs to the fuzz entry point,
 * which checks decoding and the co-change parser by trapping.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/testutil/corpus.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

// Declared at global scope with C linkage so that it names the same symbol as the definition in
// the fuzz target; inside the namespace below it would be a poor match for a reader looking for
// that symbol.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::featuremap {
namespace {

using MapFile = testing::RepoTest;

using testing::feat;

// A feature as a caller declares it.
Feature asked(std::string id, std::string name, std::vector<std::string> members = {}) {
  // `Source` and `Does` stay empty here, so whatever a test later finds in them was put there by
  // `Declare`.
  Feature f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.Members = std::move(members);
  return f;
}

// Top-level ids in map order, so a comparison checks placement as well as presence; children are
// not listed.
std::vector<std::string> ids(const Doc& d) {
  std::vector<std::string> out;
  for (const auto& f : d.Features) out.push_back(f.ID);
  return out;
}

TEST_F(MapFile, MissingMapLoadsAsVersionOneAndSavesTheMinimalFile) {
  gitInit();
  auto d = Load(root_);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Version, 1);
  EXPECT_TRUE(d->Features.empty());
  EXPECT_TRUE(d->Links.empty());
  ASSERT_TRUE(Save(Context::Background(), root_, *d));
  auto text = base::ReadFile(root_ + "/.quorvel/features.yaml");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "version: 1\nfeatures: []\n");
  auto info = base::Stat(root_ + "/.quorvel/features.yaml");
  ASSERT_TRUE(info);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(info->mode & 0777, 0644);
}

TEST_F(MapFile, VersionZeroOrAbsentReadsAsOneAndBadFilesAreErrors) {
  for (const char* text : {"version: 0\nfeatures: []\n", "features: []\n", ""}) {
    auto d = DecodeYAML(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->Version, 1) << text;
  }
  // One wrong shape each: a word for a number, a mapping for a list (twice), a word for a weight,
  // a list at the top, and a flow list that is never closed.
  for (const char* text : {"version: one\n", "features: {a: 1}\n", "features:\n  - members: {x: 1}\n",
                           "links:\n  - weight: heavy\n", "[1, 2]\n", "features: [\n"}) {
    EXPECT_FALSE(DecodeYAML(text)) << text;
  }
  // Unknown keys are ignored.
  auto d = DecodeYAML("version: 1\nextra: 3\nfeatures:\n  - id: a\n    name: A\n    colour: red\n    members: [x.go]\n");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Features.size(), 1u);
  EXPECT_EQ(d->Features[0].Members, std::vector<std::string>{"x.go"});
}

TEST_F(MapFile, SavedMapReadsBackTheSame) {
  Doc d;
  d.Generated = "2026-01-02T03:04:05Z";
  // The strings are ones plain YAML would misread: ": " starts a mapping value, " #" starts a
  // comment, and bare `yes` or `true` can turn into booleans. They survive only if the encoder
  // quotes them.
  Feature f = feat("auth", {"src/a: b.ts", "src/auth/login.ts"});
  f.Does = "Signs people in: with #tokens";
  f.Outward = {"fetch"};
  f.Children = {feat("auth-login", {"src/auth/login.ts"})};
  d.Features = {f, feat("yes", {"true"})};
  // The sum is 0.30000000000000004 as a double, so a writer that rounds to fewer than 17
  // significant digits gives back a different weight.
  d.Links = {Link{"auth", "yes", "imports", 0.1 + 0.2}};
  ASSERT_TRUE(Save(Context::Background(), root_, d));
  auto back = Load(root_);
  ASSERT_TRUE(back) << back.error().Message();
  // `Doc` and `Link` have no equality operator, so the two maps are compared by their JSON text.
  EXPECT_EQ(base::Marshal(ToJSON(*back)), base::Marshal(ToJSON(d)));
}

TEST_F(MapFile, WorkMachineRefusesAMapGitDoesNotIgnore) {
  gitInit();
  workMachine();
  auto r = Save(Context::Background(), root_, Doc{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), profile::ErrWorkMachine)) << r.error().Message();
  EXPECT_NE(r.error().Message().find(".quorvel/features.yaml is not git-ignored"), std::string::npos);
  // Looks for the folder and not just the file, since the refusal has to come before the folder is
  // made.
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel"));
  // Once git ignores it, the map is written.
  write(".gitignore", ".quorvel/\n");
  EXPECT_TRUE(Save(Context::Background(), root_, Doc{}));
  EXPECT_TRUE(base::Exists(root_ + "/.quorvel/features.yaml"));
}

TEST_F(MapFile, SaveNeverWritesThroughALinkOutOfTheRoot) {
  const std::string outside = temp_.path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/.quorvel").c_str()), 0);
  EXPECT_FALSE(Save(Context::Background(), root_, Doc{}));
  EXPECT_FALSE(base::Exists(outside + "/features.yaml"));
  // The linked folder holds no map, so a `Load` that followed the link would report a missing file
  // as an empty map; an error shows the link itself was refused.
  EXPECT_FALSE(Load(root_));
}

// A map larger than a reader takes is not written: the map already there
// still loads, rather than every reader (and the next survey) failing.
TEST_F(MapFile, AMapPastTheReadLimitIsRefusedAndTheOldOneStays) {
  Doc small;
  small.Features = {feat("auth", {"src/auth/login.ts"})};
  ASSERT_TRUE(Save(Context::Background(), root_, small));
  Doc big;
  std::vector<std::string> members;
  // Long paths, so that few members make the size: the encoder's time goes
  // by the member.
  const std::string deep = "packages/app/src/" + std::string(220, 'g') + "/file";
  members.reserve(75000);
  // Each path is 251 bytes (242 of prefix, six digits, ".ts"), so the members alone come to about
  // 18.8 MB. Zero padding keeps them unique and already sorted.
  for (int i = 0; i < 75000; ++i) members.push_back(fmt::format("{}{:06}.ts", deep, i));
  big.Features = {feat("generated", std::move(members))};
  auto saved = Save(Context::Background(), root_, big);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("is not written"), std::string::npos) << saved.error().Message();
  auto back = Load(root_);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ids(*back), std::vector<std::string>{"auth"});
}

TEST(Declare, RefusesWithoutIdNameOrMembers) {
  Doc d;
  d.Features = {feat("a", {"x"})};
  // Each case gets past the checks before it, so the messages also fix their order: id, name,
  // members. The quote in the last id shows that the message escapes it.
  struct Case {
    Feature f;
    std::string want;
  } cases[] = {
      {asked("", "n", {"x"}), "a feature needs an id"},
      {asked("b", "", {"x"}), "a feature needs a name a person would say"},
      {asked("b\"c", "n"), "feature \"b\\\"c\" is new, so it needs members"},
  };
  for (const auto& c : cases) {
    auto r = Declare(d, c.f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Declare, ExistingIdWithoutMembersKeepsMembersDoesAndPlace) {
  Doc d;
  Feature a = feat("a", {"x", "y"});
  a.Does = "old does";
  d.Features = {a, feat("b", {"z"})};
  auto r = Declare(d, asked("a", "Alpha"));
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Features[0].Name, "Alpha");
  EXPECT_EQ(r->Features[0].Source, "declared");
  EXPECT_EQ(r->Features[0].Members, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->Features[0].Does, "old does");
  // With members, nothing is carried over.
  auto s = Declare(d, asked("a", "Alpha", {"y", "q", "q"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Features[0].Members, (std::vector<std::string>{"q", "y"}));
  EXPECT_EQ(s->Features[0].Does, "");
}

TEST(Declare, NewFeatureTakesMembersFromOthersAndTheirLinksGo) {
  Doc d;
  Feature b = feat("b", {"b1", "shared"});
  b.Children = {feat("a", {"shared"})};  // an id that exists only as a child
  d.Features = {feat("x", {"x1"}), b, feat("c", {"c1"})};
  d.Links = {Link{"b", "x", "imports", 1}, Link{"c", "x", "changes", 0.5}, Link{"b", "c", "imports", 2}};
  // "x" loses its only file and goes, "b" keeps "b1", and "a" is appended because no top-level
  // feature has that id. Both links to "x" go with it, leaving only "b" to "c".
  auto r = Declare(d, asked("a", "A", {"x1", "shared"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(r->Features[0].Members, std::vector<std::string>{"b1"});
  EXPECT_TRUE(r->Features[0].Children.empty());  // the child lost its only member
  ASSERT_EQ(r->Links.size(), 1u);
  EXPECT_EQ(r->Links[0].From, "b");
  EXPECT_EQ(r->Links[0].To, "c");
}

TEST(FeatureMapFuzz, CorpusReplays) {
  // A broken rule in the fuzz target traps, which ends the whole test process instead of failing
  // one expectation.
  testutil::ExpectCorpusReplays("/fuzz/corpus/featuremap", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::featuremap
