/*
 * Runs the link-aware tree functions on real temporary folders: one reads a path's own metadata,
 * two walk a tree and one removes it. Most tests set up two folders, the tree under test and one
 * outside it reached through a symbolic link, so following a link would show up as an extra entry
 * or a lost file. The two walks share one fixture but report in different orders, and each test
 * pins its order exactly.
 */
#include "platform/base/tree.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::base {
namespace {

// The parent folder is made first so that nested paths work in one call. A failed ASSERT leaves
// only this helper, not the test that called it.
void Write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MkdirAll(Dir(path), 0755).has_value());
  ASSERT_TRUE(WriteFileAtomic(path, data, 0644).has_value());
}

TEST(Lstat, ReportsDeviceLinkCountAndAccessTime) {
  testutil::TempDir dir("tree-test-");
  Write(dir.sub("a"), "x");
  // A hard link gives the same inode a second name, which raises the link count to 2.
  ASSERT_EQ(::link(dir.sub("a").c_str(), dir.sub("b").c_str()), 0);
  // The first element is the access time and the second the modification time; different values
  // show a mix-up of the two.
  struct timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 5}, {.tv_sec = 1100000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.sub("a").c_str(), times, 0), 0);
  auto info = Lstat(dir.sub("a"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->nlink, 2u);
  EXPECT_EQ(info->atime.Unix(), 1000000000);
  EXPECT_EQ(info->atime.Nanosecond(), 5);
  EXPECT_EQ(info->mtime.Unix(), 1100000000);
  struct stat st{};
  ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(Lstat(dir.path())->dev, uint64_t(st.st_dev));
}

// The walks' tree: files and folders whose byte order differs from their
// letter order, a folder to skip and a link to a folder in `outside`.
void WriteWalkTree(const testutil::TempDir& dir, const testutil::TempDir& outside) {
  Write(outside.sub("secret/file"), "s");
  Write(dir.sub("b/inner"), "1");
  Write(dir.sub("a/z"), "2");
  Write(dir.sub("skip/hidden"), "3");
  Write(dir.sub("B"), "4");
  ASSERT_EQ(::symlink(outside.sub("secret").c_str(), dir.sub("link").c_str()), 0);
}

TEST(WalkNoFollow, GoesDepthFirstInByteOrderAndNeverEntersALink) {
  testutil::TempDir dir("tree-test-");
  testutil::TempDir outside("tree-out-");
  // Without this wrapper a failed setup would return from the helper and the walk would run on
  // half a tree.
  ASSERT_NO_FATAL_FAILURE(WriteWalkTree(dir, outside));
  std::vector<std::string> seen;
  auto r = WalkNoFollow(dir.path(), [&](const WalkEntry& e) -> Result<WalkNext> {
    // The root is reported by its full path and shown as "."; below it the prefix and one slash
    // are cut off.
    std::string rel = e.path == dir.path() ? "." : e.path.substr(dir.path().size() + 1);
    if (e.info.is_symlink) rel += "@";
    seen.push_back(rel);
    if (e.info.is_dir && Base(e.path) == "skip") return WalkNext::kSkipDir;
    return WalkNext::kContinue;
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // "B" (0x42) sorts before "a" (0x61). "skip" is itself visited but not "skip/hidden", and
  // "link@" has no entries after it.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "B", "a", "a/z", "b", "b/inner", "link@", "skip"}));
}

TEST(WalkNoFollow, AVisitorErrorEndsTheWalkAndAMissingRootIsTheError) {
  testutil::TempDir dir("tree-test-");
  Write(dir.sub("a/x"), "1");
  Write(dir.sub("b/y"), "2");
  int visited = 0;
  auto r = WalkNoFollow(dir.path(), [&](const WalkEntry& e) -> Result<WalkNext> {
    ++visited;
    if (Base(e.path) == "a") return Fail(Error("stop here"));
    return WalkNext::kContinue;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "stop here");
  // The root and "a" were visited; the error at "a" kept the walk from "a/x" and from the sibling
  // "b".
  EXPECT_EQ(visited, 2);

  auto missing = WalkNoFollow(dir.sub("none"), [](const WalkEntry&) -> Result<WalkNext> { return WalkNext::kContinue; });
  EXPECT_FALSE(missing.has_value());
}

TEST(WalkRelative, FollowsTheRootButNoLinkBelowAndReadsEachFolderWhenItComesOffTheStack) {
  testutil::TempDir dir("tree-test-");
  testutil::TempDir outside("tree-out-");
  ASSERT_NO_FATAL_FAILURE(WriteWalkTree(dir, outside));
  Write(dir.sub("b/d/e"), "5");
  Write(dir.sub("c"), "6");
  ASSERT_EQ(::symlink(dir.path().c_str(), outside.sub("root").c_str()), 0);
  // The root's entries come in descending byte order, with folders put aside on a stack. "a/" is
  // pushed after "b/", so it comes off first and "a/z" precedes "b/inner". The link appears
  // neither as a folder nor as a file.
  const std::vector<std::string> want{"skip/", "c", "b/", "a/", "B", "a/z", "b/inner", "b/d/", "b/d/e"};
  // The second root is a link to the first. Both must give the same list, as names are relative to
  // the root.
  for (const std::string& root : {dir.path(), outside.sub("root")}) {
    std::vector<std::string> seen;
    WalkRelative(
        root,
        [&](const std::string& rel) {
          seen.push_back(rel + "/");
          // False keeps the walk out of the folder, though the folder has been reported by then.
          return rel != "skip";
        },
        [&](const std::string& rel) { seen.push_back(rel); });
    EXPECT_EQ(seen, want) << root;
  }
  int calls = 0;
  WalkRelative(
      dir.sub("none"), [&](const std::string&) { return ++calls > 0; }, [&](const std::string&) { ++calls; });
  // A root that does not exist calls neither callback.
  EXPECT_EQ(calls, 0);
}

TEST(RemoveTreeNoFollow, RemovesTheTreeButNeverWhatALinkInsideNames) {
  testutil::TempDir dir("tree-test-");
  testutil::TempDir outside("tree-out-");
  Write(outside.sub("keep/file"), "precious");
  Write(dir.sub("tree/a/b/c"), "x");
  // One link names a folder and one a file, at different depths, so both kinds are met during the
  // removal.
  ASSERT_EQ(::symlink(outside.sub("keep").c_str(), dir.sub("tree/a/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(outside.sub("keep/file").c_str(), dir.sub("tree/to-file").c_str()), 0);
  Write(dir.sub("sibling/x"), "stays");

  auto r = RemoveTreeNoFollow(dir.sub("tree"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(Lstat(dir.sub("tree")).has_value());
  // A missing file reads as "" here and fails the comparison.
  EXPECT_EQ(ReadFile(outside.sub("keep/file")).value_or(""), "precious");
  EXPECT_TRUE(Exists(dir.sub("sibling/x")));
  // Gone already: no error.
  EXPECT_TRUE(RemoveTreeNoFollow(dir.sub("tree")).has_value());
  // Missing parents count as already gone too, not just a missing last element.
  EXPECT_TRUE(RemoveTreeNoFollow(dir.sub("never/was/here")).has_value());
}

TEST(RemoveTreeNoFollow, RefusesALinkOnTheWayAndPathsOfTheWrongShape) {
  testutil::TempDir dir("tree-test-");
  testutil::TempDir outside("tree-out-");
  Write(outside.sub("real/node_modules/f"), "x");
  ASSERT_EQ(::symlink(outside.sub("real").c_str(), dir.sub("linked").c_str()), 0);

  // Here the link is a parent in the path, not its last element, so going on would delete inside
  // the outside folder.
  auto through = RemoveTreeNoFollow(dir.sub("linked/node_modules"));
  EXPECT_FALSE(through.has_value());
  EXPECT_TRUE(Exists(outside.sub("real/node_modules/f")));

  // In turn: a relative path, a "." element, a trailing slash and the root itself.
  for (const std::string& bad : {std::string("relative/x"), dir.path() + "/./x", dir.path() + "/x/", std::string("/")}) {
    auto r = RemoveTreeNoFollow(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << bad;
  }
  // The link itself as the path: the link goes, its target stays.
  ASSERT_TRUE(RemoveTreeNoFollow(dir.sub("linked")).has_value());
  EXPECT_FALSE(Lstat(dir.sub("linked")).has_value());
  EXPECT_TRUE(Exists(outside.sub("real/node_modules/f")));
}

}  // namespace
}  // namespace qvl::base
