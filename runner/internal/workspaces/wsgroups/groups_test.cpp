/*
 * Exercises the group store and the folder browser against real files in temporary folders. A
 * second Groups made on the same root stands for a restart: each instance reads groups.json once,
 * at its first use, so a fresh one shows what reached the disk. The browser tests point HOME at a
 * temporary home for their duration, because Browse lists and marks relative to it. The macOS area
 * rules are checked by naming the system, which works on any machine.
 */
#include "runner/internal/workspaces/wsgroups/groups.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/testutil/cpu_time.hpp"

namespace qvl::wsgroups {
namespace {

// The root lies one level below the temporary folder, since Groups keeps its file beside the root:
// groups.json ends up directly in tmp.path().
struct GroupsTest : ::testing::Test {
  testutil::TempDir tmp{"groups"};
  std::string root = tmp.sub("ws");
  void SetUp() override {
    for (const char* id : {"api", "web", "solo", "gone"}) ASSERT_TRUE(base::MkdirAll(root + "/" + id));
  }
};

TEST_F(GroupsTest, AssignTrimsClearsAndOutlivesTheProcess) {
  {
    Groups g(root);
    ASSERT_TRUE(g.Assign("api", "  backend "));
    ASSERT_TRUE(g.Assign("web", "backend"));
    ASSERT_TRUE(g.Assign("solo", "x"));
    // A blank name clears the group, so "solo" must be gone from the map and not be stored with an
    // empty name.
    ASSERT_TRUE(g.Assign("solo", "  "));
    EXPECT_EQ(g.Of("api"), "backend");
    EXPECT_EQ(g.Of("solo"), "");
    auto members = g.Members("api");
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"api", "web"}));
    // An id without a group is its own only member; the list is never empty.
    EXPECT_EQ(g.Members("solo"), std::vector<std::string>{"solo"});
  }
  const std::string file = tmp.path() + "/groups.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This instance has nothing in memory, so its answer comes from the file written above.
  Groups again(root);
  EXPECT_EQ(again.All(), (std::map<std::string, std::string>{{"api", "backend"}, {"web", "backend"}}));
}

// An assignment costs in proportion to the groups there are: with four
// times the workspaces grouped, twenty assignments take about four times
// the work (the thread's processor time, the least of three rounds), not
// sixteen, as they did when the file's object was built key by key.
TEST_F(GroupsTest, AnAssignmentCostsInProportionToTheGroups) {
  const std::string file = tmp.path() + "/groups.json";
  auto assign_cost = [&](int grouped) {
    base::Json a = base::Json::object();
    // The entries are appended straight to the object and the file is written directly, so
    // preparing thousands of groups does not itself go through Assign.
    for (int i = 0; i < grouped; ++i) a.as_object().emplace_back("ws-" + std::to_string(i), "group-" + std::to_string(i % 7));
    EXPECT_TRUE(base::WriteFileAtomic(file, base::Marshal(base::Json{{"assignments", a}}), 0600));
    Groups g(root);
    // All also triggers the one-time load, which keeps reading and parsing the file out of the
    // measured time.
    EXPECT_EQ(g.All().size(), static_cast<size_t>(grouped));
    double least = 0;
    for (int round = 0; round < 3; ++round) {
      const double from = testutil::ThreadCPUNanos();
      // Each name differs from the one before, running from group-0 to group-59 over the three
      // rounds of twenty.
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(g.Assign("api", "group-" + std::to_string(round * 20 + i)));
      const double spent = testutil::ThreadCPUNanos() - from;
      // The least of the rounds is kept, since disturbance from outside can add to a round but
      // hardly shorten it.
      if (round == 0 || spent < least) least = spent;
    }
    // The last name is 2 * 20 + 19 = 59; a fresh instance finding it shows that the measured
    // assignments did reach the file.
    EXPECT_EQ(Groups(root).Of("api"), "group-59");
    return least;
  };
  const double small = assign_cost(1000);
  const double large = assign_cost(4000);
  // Linear cost gives a factor near 4 and quadratic cost one near 16, so a bound of 8 tells them
  // apart with room for noise on both sides.
  EXPECT_LT(large, 8 * small) << "1,000 grouped: " << small / 1e6 << " ms; 4,000 grouped: " << large / 1e6 << " ms";
}

TEST_F(GroupsTest, BrokenFileReadsAsNoGroupsAndIsKeptAsideWhenReplaced) {
  const std::string file = tmp.path() + "/groups.json";
  // Three ways to be broken: JSON cut short, valid JSON of the wrong shape, and 5 MiB of blanks,
  // which is past the 4 MiB that load takes.
  for (const std::string& broken : {std::string("{\"assignments\": {\"api\": "), std::string("[1,2]"),
                                   std::string(size_t{5} << 20, ' ')}) {
    // Cut to 20 characters, or a failure in the third case would print 5 MiB.
    SCOPED_TRACE(broken.substr(0, 20));
    (void)base::Remove(file + ".broken");
    ASSERT_TRUE(base::WriteFileAtomic(file, broken));
    Groups g(root);
    EXPECT_TRUE(g.All().empty());
    ASSERT_TRUE(g.Assign("web", "front"));
    // The second assignment must not set the file aside again: by then it is a good one, and
    // moving it would replace the kept copy that is compared below.
    ASSERT_TRUE(g.Assign("api", "back"));
    Groups again(root);
    EXPECT_EQ(again.All(), (std::map<std::string, std::string>{{"api", "back"}, {"web", "front"}}));
    auto kept = base::ReadFile(file + ".broken");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, broken);
  }
}

// With no file at all there is nothing to keep, so load must tell "not there" apart from "does not
// read".
TEST_F(GroupsTest, AMissingFileIsNoBrokenOne) {
  Groups g(root);
  ASSERT_TRUE(g.Assign("web", "front"));
  EXPECT_FALSE(base::ReadFile(tmp.path() + "/groups.json.broken"));
}

// One request's group name, each "<" written as six bytes, made a file
// past what a start reads: every group was gone after the restart.
TEST_F(GroupsTest, AGroupThatWouldOutgrowTheFileIsRefusedAndTheOthersStay) {
  Groups g(root);
  ASSERT_TRUE(g.Assign("api", "backend"));
  // 1 MiB of "<" grows to 6 MiB once escaped, past the 4 MiB limit, although the name itself is
  // well below it. The size check therefore has to look at the written text.
  auto big = g.Assign("web", std::string(size_t{1} << 20, '<'));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  // The refusal comes before the map in memory is replaced, so the running instance and the file
  // still agree.
  EXPECT_EQ(g.Of("web"), "");
  Groups again(root);
  EXPECT_EQ(again.All(), (std::map<std::string, std::string>{{"api", "backend"}}));
}

TEST_F(GroupsTest, ContourRootsLeaveOutMissingWorkspaces) {
  Groups g(root);
  ASSERT_TRUE(g.Assign("api", "b"));
  ASSERT_TRUE(g.Assign("gone", "b"));
  // "gone" keeps its group but loses its folder: its path no longer resolves, and contourRoots
  // drops it without failing the others.
  ASSERT_TRUE(base::RemoveAll(root + "/gone"));
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/elsewhere"));
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_TRUE(g.Assign("linked", "b"));
  auto roots = g.contourRoots("api");
  std::sort(roots.begin(), roots.end());
  // The expected paths are resolved too, because the temporary folder may itself be reached
  // through a link.
  auto real = [](const std::string& p) { return *base::EvalSymlinks(p); };
  EXPECT_EQ(roots, (std::vector<std::string>{real(tmp.path() + "/elsewhere"), real(root + "/api")}));
}

struct BrowseTest : ::testing::Test {
  testutil::TempDir tmp{"browse"};
  std::string home = tmp.sub("home");
  std::string old_home;
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home));
    // Copied into a string before HOME changes, as setenv may invalidate what getenv returned.
    old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }
};

TEST_F(BrowseTest, ListsFoldersOnlyUpToTheCapSortedWithoutCase) {
  const std::string dir = tmp.sub("many");
  // Starting at 1000 gives every name four digits, so byte order is also number order.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(base::MkdirAll(dir + "/d" + std::to_string(1000 + i)));
  ASSERT_TRUE(base::MkdirAll(dir + "/B"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/a-file", "x"));
  auto got = Browse(dir, false);
  ASSERT_TRUE(got) << got.error().Message();
  const auto& entries = (*got)["entries"].as_array();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ((*got)["truncated"], true);
  // The first 500 in byte order are kept ("B" among them), then ordered
  // without regard to case.
  EXPECT_EQ(entries[0]["name"], "B");
  // "B" sorts before "d" in bytes and takes the first place, leaving 499 for d1000 to d1498.
  EXPECT_EQ(entries[499]["name"], "d1498");
  for (const auto& e : entries) EXPECT_NE(e["name"], "a-file");
}

TEST_F(BrowseTest, HiddenLinksRepositoriesAndPlaces) {
  ASSERT_TRUE(base::MkdirAll(home + "/.config"));
  ASSERT_TRUE(base::MkdirAll(home + "/repo/.git"));
  ASSERT_TRUE(base::MkdirAll(home + "/wt"));
  // The ".git" file of a linked worktree; its target need not exist, as just the kind of the entry
  // is looked at.
  ASSERT_TRUE(base::WriteFileAtomic(home + "/wt/.git", "gitdir: /elsewhere\n"));
  ASSERT_TRUE(base::MkdirAll(home + "/Desktop"));
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/target"));
  ASSERT_EQ(::symlink((tmp.path() + "/target").c_str(), (home + "/link").c_str()), 0);
  // The repository behind "link" is reached through two links, the folder's own and that of its
  // ".git".
  ASSERT_EQ(::symlink((home + "/repo/.git").c_str(), (tmp.path() + "/target/.git").c_str()), 0);
  auto got = Browse("  ", false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["path"], home);
  std::map<std::string, bool> repo;
  for (const auto& e : (*got)["entries"].as_array()) {
    repo[e["name"].as_string()] = e["isRepo"].as_bool();
    // Linux guards no area.
    EXPECT_FALSE(e.contains("guarded"));
  }
  EXPECT_EQ(repo, (std::map<std::string, bool>{{"Desktop", false}, {"link", true}, {"repo", true}, {"wt", true}}));
  auto with_hidden = Browse(home, true);
  ASSERT_TRUE(with_hidden);
  // The four visible folders and .config.
  EXPECT_EQ((*with_hidden)["entries"].as_array().size(), 5u);
  const auto& places = (*got)["places"].as_array();
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0]["name"], "Home");
  EXPECT_EQ(places[1]["name"], "Desktop");
  EXPECT_EQ((*got)["parent"], tmp.path());
}

TEST_F(BrowseTest, Refusals) {
  ASSERT_TRUE(base::WriteFileAtomic(home + "/file", "x"));
  EXPECT_TRUE(Is(Browse("~/x", false).error(), ErrBrowseInvalid));
  EXPECT_TRUE(Is(Browse("rel", false).error(), ErrBrowseInvalid));
  EXPECT_TRUE(Is(Browse(home + "/file", false).error(), ErrBrowseInvalid));
  // Absolute, yet refused for its line break before the disk is asked.
  EXPECT_TRUE(Is(Browse(home + "/a\nb", false).error(), ErrBrowseInvalid));
  EXPECT_TRUE(Is(Browse(home + "/missing", false).error(), ErrBrowseMissing));
  // Root reads folders whatever their mode, so the refusal cannot be provoked there.
  if (::geteuid() != 0) {
    ASSERT_TRUE(base::MkdirAll(home + "/closed"));
    ASSERT_EQ(::chmod((home + "/closed").c_str(), 0), 0);
    EXPECT_TRUE(Is(Browse(home + "/closed", false).error(), ErrBrowseForbidden));
    ASSERT_EQ(::chmod((home + "/closed").c_str(), 0755), 0);
  }
}

TEST(PrivacyAreas, OnlyMacOSGuardsAndOnlyFromOutside) {
  EXPECT_EQ(privacyAreaFor("darwin", "/Users/me/Desktop/x", "/Users/me").kind, "desktop");
  EXPECT_EQ(privacyAreaFor("darwin", "/Users/me/Desktop/x", "/Users/me").root, "/Users/me/Desktop");
  EXPECT_EQ(privacyAreaFor("darwin", "/Volumes/usb", "/Users/me").kind, "volumes");
  // A shared beginning of the name is not enough: the match has to end at a path separator.
  EXPECT_EQ(privacyAreaFor("darwin", "/Users/me/DesktopX", "/Users/me").kind, "");
  EXPECT_EQ(privacyAreaFor("linux", "/home/me/Desktop", "/home/me").kind, "");
}

}  // namespace
}  // namespace qvl::wsgroups
