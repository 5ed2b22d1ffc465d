/*
 * Exercises the zone rules against a real zones.json under a temporary home, with the machine's
 * profile replaced by a member that a test can change. Tests either put the file in place by hand
 * and read it back through the lookups, or change it through Set, SetMode and Run and look at what
 * is on disk. Folder answers without the machine's profile while For and Strictest also weigh it,
 * so some tests flip the profile between calls to tell them apart. The profile and path hooks live
 * outside the fixture, so whatever a test installs has to be taken out again before the next one.
 */
#include "runner/internal/foundation/zones/zones.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/egress/egress.hpp"

namespace qvl::zones {
namespace {

class ZonesTest : public ::testing::Test {
 protected:
  // The lambda reads machine_ at the time of the call, so a test can assign it halfway through and
  // the next lookup sees the new value.
  void SetUp() override {
    SetProfileFunc([this] { return machine_; });
  }
  // The installed lambda points at this fixture, which is gone after the test; left in place, a
  // later lookup would read a dead object.
  void TearDown() override {
    SetProfileFunc(nullptr);
  }

  std::string file() const { return home_ + "/.quorvel/zones.json"; }
  // Takes raw text so that damaged content can be written as well. An ASSERT that fails here
  // leaves only this helper: the failure is recorded, but the calling test goes on.
  void writeZones(std::string_view content) {
    ASSERT_TRUE(base::MkdirAll(home_ + "/.quorvel", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(file(), content, 0600));
  }
  // A usable file with these (prefix, zone) entries in this order.
  void writeEntries(const std::vector<std::pair<std::string, std::string>>& entries, std::string mode = "strict") {
    base::Json list = base::Json::array();
    for (const auto& [p, z] : entries)
      list.push_back({{"prefix", p}, {"zone", z}, {"addedAt", "2026-01-02T03:04:05Z"}});
    writeZones(base::Marshal(base::Json{{"mode", mode}, {"entries", list}}) + "\n");
  }

  // The state as read holds no entries and strict mode, is usable or not as
  // `usable` says, and puts `path`, and so every folder, in `zone`.
  void expectNoEntries(bool usable, const std::string& path, const std::string& zone) {
    // Both the loaded state and the free functions are asked, so that the two ways of reading
    // cannot drift apart.
    State s = Load();
    EXPECT_EQ(s.usable, usable);
    EXPECT_EQ(s.mode, "strict");
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(Mode(), "strict");
    EXPECT_EQ(Folder(path), zone);
    EXPECT_EQ(For(path), zone);
    EXPECT_EQ(Strictest(), zone);
  }

  // Has to stay above home_: members are initialised in order of declaration, and home_ takes its
  // path from this one.
  testutil::TempHome temp_home_{"zones-test-"};
  std::string home_ = temp_home_.path();
  std::string machine_ = "personal";
};

TEST_F(ZonesTest, WithoutAFileFoldersTakeTheMachineProfile) {
  expectNoEntries(true, "/src/x", "personal");
  machine_ = "work";
  // Folder leaves the machine out and stays personal; For on the same path rises to the machine's
  // "work".
  EXPECT_EQ(Folder("/src/x"), "personal");
  EXPECT_EQ(For("/src/x"), "work");
  EXPECT_EQ(Strictest(), "work");
}

// One bad part spoils the whole file. The second case has a good "/a" entry beside a relative
// prefix, yet no entry survives, and the "linked" in the file reads back as "strict". No case
// names "/elsewhere", so its "work" comes from the unusable state and not from a match.
TEST_F(ZonesTest, UnusableFilesMakeEverythingWork) {
  const std::string cases[] = {
      R"({"mode":"linked","entries":[{"prefix":"/a","zone":"Work"}]})",
      R"({"mode":"linked","entries":[{"prefix":"/a","zone":"work"},{"prefix":"rel/b","zone":"work"}]})",
      R"({"mode":"linked","entries":[{"prefix":"","zone":"work"}]})",
      R"({"mode":"linked","entries":[{"prefix":"/a","zone":"client:"}]})",
      R"({"mode":"linked","entries":[null]})",
      R"({"mode":"linked","entries":{}})",
      R"({"mode":7})",
      R"({"mode":"linked","entries":[{"prefix":"/a","zone":"work","addedAt":"yesterday"}]})",
      "[]",
      "not json",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    writeZones(c);
    expectNoEntries(false, "/elsewhere", "work");
  }
  // A folder in place of the file cannot be read.
  ASSERT_TRUE(base::Remove(file()));
  ASSERT_TRUE(base::MkdirAll(file(), 0700));
  // A failed read counts like bad content, not like a missing file, which would be usable and
  // leave folders personal.
  EXPECT_FALSE(Load().usable);
}

// The mode is compared by case, so "Linked" falls back to strict. The entries stay in force: an
// unknown word is tolerated, while a mode that is not a string, such as 7, makes the file
// unusable.
TEST_F(ZonesTest, AnyModeOtherThanLinkedReadsStrict) {
  writeEntries({{"/a", "work"}}, "Linked");
  EXPECT_EQ(Mode(), "strict");
  writeEntries({{"/a", "work"}}, "linked");
  EXPECT_EQ(Mode(), "linked");
  // A top-level null is accepted as an empty state, unlike the "[]" among the unusable cases.
  writeZones("null");
  EXPECT_TRUE(Load().usable);
  EXPECT_EQ(Mode(), "strict");
}

// Matching goes by whole path components on the cleaned path. "/src/workshop" begins with the
// characters of "/src/work" but is a sibling, and "/src/./work//a/../b" cleans to "/src/work/b",
// which is covered. A parent such as "/src" takes nothing from an entry below it.
TEST_F(ZonesTest, EntryCoversItsFolderAndBelowNotSiblings) {
  writeEntries({{"/src/work", "work"}});
  EXPECT_EQ(Folder("/src/work"), "work");
  EXPECT_EQ(Folder("/src/work/"), "work");
  EXPECT_EQ(Folder("/src/work/a/b"), "work");
  EXPECT_EQ(Folder("/src/./work//a/../b"), "work");
  EXPECT_EQ(Folder("/src/workshop"), "personal");
  EXPECT_EQ(Folder("/src"), "personal");
}

// Both entries cover "/a/b/c", and the longer "/a/b" decides although its zone is the weaker one.
// With the machine at "work", For lifts that personal folder to "work", while "client:acme" ranks
// equal to "work" and so keeps its own name.
TEST_F(ZonesTest, LongestPrefixWinsAndMachineIsStricter) {
  writeEntries({{"/a", "client:acme"}, {"/a/b", "personal"}});
  EXPECT_EQ(For("/a/b/c"), "personal");
  EXPECT_EQ(For("/a/x"), "client:acme");
  machine_ = "work";
  EXPECT_EQ(For("/a/b/c"), "work");
  EXPECT_EQ(For("/a/x"), "client:acme");
}

// "/a/" and "/a" clean to the same prefix, so neither is longer and the order in the file breaks
// the tie.
TEST_F(ZonesTest, EqualCleanedPrefixesKeepTheEarlierEntry) {
  writeEntries({{"/a/", "client:first"}, {"/a", "work"}});
  EXPECT_EQ(Folder("/a/z"), "client:first");
}

// The root prefix already ends in a slash; a match that added another would look for "//" and
// cover nothing.
TEST_F(ZonesTest, RootEntryCoversEveryFolder) {
  writeEntries({{"/", "work"}});
  EXPECT_EQ(Folder("/"), "work");
  EXPECT_EQ(Folder("/home/u/src"), "work");
}

// "client:x" and "work" have the same strength, so the order in the file decides. Once the machine
// itself is "work" it wins the tie, the other way round from For, where the folder's zone is kept.
TEST_F(ZonesTest, StrictestIsTheFirstNonPersonalEntry) {
  writeEntries({{"/1", "personal"}, {"/2", "client:x"}, {"/3", "work"}});
  EXPECT_EQ(Strictest(), "client:x");
  machine_ = "work";
  EXPECT_EQ(Strictest(), "work");
}

TEST_F(ZonesTest, ValidAndStrength) {
  EXPECT_TRUE(Valid("personal"));
  EXPECT_TRUE(Valid("work"));
  EXPECT_TRUE(Valid("client:a"));
  EXPECT_FALSE(Valid("client:"));
  EXPECT_FALSE(Valid("Work"));
  EXPECT_FALSE(Valid(""));
  EXPECT_FALSE(Valid("Client:a"));
  EXPECT_EQ(Strength("personal"), 0);
  EXPECT_EQ(Strength("work"), 1);
  EXPECT_EQ(Strength("client:a"), 1);
  // The empty string is no valid zone, yet it ranks with the restricted ones and is not mistaken
  // for personal.
  EXPECT_EQ(Strength(""), 1);
}

// Three calls leave two entries: "/src/b/" is stored as "/src/b", which the third call then
// replaces. "/src/a" comes second in time but first in the file.
TEST_F(ZonesTest, SetWritesSortedEntriesOnOneLine) {
  ASSERT_TRUE(Set("/src/b/", "work"));
  ASSERT_TRUE(Set("/src/a", "client:acme"));
  ASSERT_TRUE(Set("/src/b", "personal"));  // replaces the first entry
  auto data = base::ReadFile(file());
  ASSERT_TRUE(data);
  // The times vary from run to run, so only their characters are matched. The rest is pinned from
  // start to end, key order and closing newline included.
  static const base::Regex kShape = base::Regex::MustCompile(
      R"(^\{"mode":"strict","entries":\[\{"prefix":"/src/a","zone":"client:acme","addedAt":"[0-9T:.\-]+Z"\},)"
      R"(\{"prefix":"/src/b","zone":"personal","addedAt":"[0-9T:.\-]+Z"\}\]\}\n$)");
  EXPECT_TRUE(kShape.Match(*data)) << *data;
  EXPECT_EQ(base::Stat(file())->mode, 0600u);
  // Nothing in this test made the folder beforehand, so its 0700 is the work of the first Set.
  EXPECT_EQ(base::Stat(home_ + "/.quorvel")->mode, 0700u);
  State s = Load();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1].zone, "personal");
  EXPECT_FALSE(s.entries[1].addedAt.IsZero());
}

TEST_F(ZonesTest, SetKeepsModeAndOtherEntries) {
  writeEntries({{"/z", "work"}}, "linked");
  ASSERT_TRUE(Set("/m", "client:c"));
  State s = Load();
  EXPECT_EQ(s.mode, "linked");
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].prefix, "/m");
  EXPECT_EQ(s.entries[1].prefix, "/z");
  // The untouched entry keeps its time.
  EXPECT_EQ(base::FormatRFC3339Nano(s.entries[1].addedAt), "2026-01-02T03:04:05Z");
  // The raw text is checked too, since a parsed time would hide a change in how it is written.
  EXPECT_NE(base::ReadFile(file())->find(R"({"prefix":"/z","zone":"work","addedAt":"2026-01-02T03:04:05Z"})"),
            std::string::npos);
}

// Changes made at once, as the runner's requests and `qvl machine zone`
// make them, each keep their entry: none is written over by another
// writer's copy of the file as it was before.
TEST_F(ZonesTest, ConcurrentChangesKeepEveryEntry) {
  constexpr int kWriters = 48;
  // Sized before the threads start, so that writers fill separate slots and need no lock.
  std::vector<Result<>> results(kWriters);
  testutil::AllAtOnce(kWriters, [&](int i) {
    // Of the 48 writers, the 6 with i = 0, 8, 16, 24, 32 and 40 change the mode; the other 42 add
    // an entry, which is the size expected below.
    results[i] = i % 8 == 0 ? SetMode("linked") : Set("/src/p" + std::to_string(i), "work");
  });
  // The message is built only when the check fails, so error() is not asked of a success.
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  State s = Load();
  ASSERT_TRUE(s.usable);
  EXPECT_EQ(s.mode, "linked");
  EXPECT_EQ(s.entries.size(), size_t{kWriters - kWriters / 8});
  for (int i = 1; i < kWriters; ++i) {
    if (i % 8 != 0) EXPECT_EQ(For("/src/p" + std::to_string(i)), "work") << i;
  }
}

TEST_F(ZonesTest, SetRefusesBadInputAndWritesNothing) {
  auto r = Set("/a", "Work");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(zone must be "personal", "work" or "client:"<name>)");
  r = Set("rel/dir", "work");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a zone needs an absolute path");
  // Both refusals come before the first write, so not even an empty file appears.
  EXPECT_FALSE(base::Exists(file()));
}

// A help word wins wherever it stands after "zone", even where the other words would name a zone
// or a folder. The usage goes to the normal output with exit code 0.
TEST_F(ZonesTest, AskingForHelpSetsNoZone) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"zone", "work", "--help"}, {"zone", "-h", "/a"}, {"zone", "work", "help"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(zones::Run(words, out, err), 0) << words[2];
    EXPECT_NE(out.str().find("qvl machine zone"), std::string::npos) << out.str();
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_FALSE(base::Exists(file()));
}

TEST_F(ZonesTest, SetModeWithoutAFileWritesNullEntries) {
  ASSERT_TRUE(SetMode("linked"));
  // With no file there was no list to keep, so the entries are written as null; the Mode call
  // after it shows that this form reads back as usable.
  EXPECT_EQ(*base::ReadFile(file()), "{\"mode\":\"linked\",\"entries\":null}\n");
  EXPECT_EQ(Mode(), "linked");
  auto r = SetMode("Linked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(mode must be "strict" or "linked")");
  EXPECT_EQ(Mode(), "linked");
}

// Rewriting an unusable file would drop entries nobody can see any more and
// turn folders that now count as work back into personal ones.
TEST_F(ZonesTest, ChangesRefuseAnUnusableFileAndLeaveItAlone) {
  // The first entry is good and the second has a zone in the wrong case, which is enough to make
  // the file unusable.
  const std::string damaged =
      R"({"mode":"linked","entries":[{"prefix":"/employer","zone":"work"},{"prefix":"/x","zone":"Work"}]})";
  writeZones(damaged);
  // The new folder has nothing to do with the bad entry, and the change is refused all the same.
  auto r = Set("/mine", "personal");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(file()), std::string::npos) << r.error().Message();
  r = SetMode("strict");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(file()), std::string::npos) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(file()), damaged);
  // This is "work" because an unusable file makes everything work, not because the good entry was
  // picked out.
  EXPECT_EQ(For("/employer/repo"), "work");
}

TEST_F(ZonesTest, ReplaceablePathFunction) {
  // When the file's place cannot be told, reading acts as with an unusable file, and Set hands
  // back the path function's own message.
  auto old = SetPathFunc([]() -> Result<std::string> { return Fail(Error("no home")); });
  EXPECT_FALSE(Load().usable);
  EXPECT_EQ(Folder("/a"), "work");
  auto r = Set("/a", "work");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no home");
  SetPathFunc(nullptr);
  EXPECT_TRUE(Load().usable);
  (void)old;
}

// The mode matters for some kinds of content only: a work folder's paths are stripped under strict
// and allowed under linked, while its code is denied even when linked.
TEST_F(ZonesTest, EgressAskedWithZoneAndMode) {
  writeEntries({{"/w", "work"}});
  EXPECT_EQ(egress::Judge("paths", For("/w/repo"), Mode()), "strip");
  EXPECT_EQ(egress::Judge("paths", For("/home"), Mode()), "allow");
  ASSERT_TRUE(SetMode("linked"));
  EXPECT_EQ(egress::Judge("paths", For("/w/repo"), Mode()), "allow");
  EXPECT_EQ(egress::Judge("code", For("/w/repo"), Mode()), "deny");
}

}  // namespace
}  // namespace qvl::zones
