#include "platform/testutil/fixture.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/time.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::testutil {
namespace {

using namespace std::chrono_literals;

// Every entry of the tree, a link itself (not what it names) included, is
// set back by the age asked for.
TEST(AgeTree, SetsEveryEntryBack) {
  TempDir dir("age-tree-");
  ASSERT_TRUE(WriteFixture(dir.sub("tree/a/file"), "x"));
  ASSERT_TRUE(WriteFixture(dir.sub("target"), "y"));
  ASSERT_EQ(::symlink(dir.sub("target").c_str(), dir.sub("tree/link").c_str()), 0);
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(AgeTree(dir.sub("tree"), 48h));
  for (const char* name : {"tree", "tree/a", "tree/a/file", "tree/link"}) {
    auto info = base::Lstat(dir.sub(name));
    ASSERT_TRUE(info) << name;
    const base::Duration back = before.Sub(info->mtime);
    EXPECT_GE(back, 48h - 5s) << name;
    EXPECT_LE(back, 48h + 5s) << name;
  }
  auto target = base::Lstat(dir.sub("target"));
  ASSERT_TRUE(target);
  EXPECT_LT(before.Sub(target->mtime), 1h) << "the link's target keeps its times";
}

// A tree that is not there fails the test that asked for it rather than
// leaving the test to run on a fixture younger than it believes.
TEST(AgeTree, AMissingTreeFailsTheTest) {
  TempDir dir("age-tree-");
  const std::string missing = dir.sub("gone");
  bool ok = true;
  EXPECT_NONFATAL_FAILURE(ok = AgeTree(missing, 48h), "age " + missing);
  EXPECT_FALSE(ok);
}

// Both times of the entry itself, to the nanosecond; a link's target keeps
// its own.
TEST(SetFileTime, SetsBothTimesOfTheEntryItself) {
  TempDir dir("file-time-");
  ASSERT_TRUE(WriteFixture(dir.sub("target"), "y"));
  ASSERT_EQ(::symlink(dir.sub("target").c_str(), dir.sub("link").c_str()), 0);
  const base::Time when = base::Time::FromUnix(1600000000, 123456789);
  ASSERT_TRUE(SetFileTime(dir.sub("link"), when));
  auto link = base::Lstat(dir.sub("link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->mtime.UnixNano(), when.UnixNano());
  EXPECT_EQ(link->atime.UnixNano(), when.UnixNano());
  auto target = base::Lstat(dir.sub("target"));
  ASSERT_TRUE(target);
  EXPECT_NE(target->mtime.UnixNano(), when.UnixNano());
}

TEST(SetFileTime, AMissingFileFailsTheTest) {
  TempDir dir("file-time-");
  const std::string missing = dir.sub("gone");
  bool ok = true;
  EXPECT_NONFATAL_FAILURE(ok = SetFileTime(missing, base::Time::FromUnix(1600000000)), missing);
  EXPECT_FALSE(ok);
  EXPECT_NONFATAL_FAILURE(ok = AgeFile(missing, 48h), missing);
  EXPECT_FALSE(ok);
}

// An age is counted back from the real clock.
TEST(AgeFile, SetsTheFileBackByTheAge) {
  TempDir dir("file-time-");
  ASSERT_TRUE(WriteFixture(dir.sub("f"), "x"));
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(AgeFile(dir.sub("f"), 48h));
  auto info = base::Lstat(dir.sub("f"));
  ASSERT_TRUE(info);
  const base::Duration back = before.Sub(info->mtime);
  EXPECT_GE(back, 48h - 5s);
  EXPECT_LE(back, 48h + 5s);
}

// The permission bits through a link, and a missing file fails the test
// that asked rather than reading as some mode.
TEST(ModeOf, ReadsThePermissionBitsAndAMissingFileFailsTheTest) {
  TempDir dir("mode-of-");
  ASSERT_TRUE(WriteFixture(dir.sub("file"), "x"));
  ASSERT_TRUE(base::Chmod(dir.sub("file"), 04751));
  ASSERT_EQ(::symlink(dir.sub("file").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_EQ(ModeOf(dir.sub("file")), 0751u);
  EXPECT_EQ(ModeOf(dir.sub("link")), 0751u);
  const std::string missing = dir.sub("gone");
  mode_t mode = 0777;
  EXPECT_NONFATAL_FAILURE(mode = ModeOf(missing), "stat " + missing);
  EXPECT_EQ(mode, 0u);
}

// The script as a program beside folders it made; one that cannot be
// written fails the test that asked for it.
TEST(WriteScript, WritesAnExecutableShellScript) {
  TempDir dir("write-script-");
  EXPECT_EQ(WriteScript(dir.sub("bin/tool"), "echo hi\n"), dir.sub("bin/tool"));
  EXPECT_EQ(base::ReadFile(dir.sub("bin/tool")).value_or(""), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ModeOf(dir.sub("bin/tool")), 0755u);
  const std::string below_a_file = dir.sub("bin/tool/x");
  EXPECT_NONFATAL_FAILURE(WriteScript(below_a_file, "exit 0\n"), "write the script " + below_a_file);
  EXPECT_FALSE(base::Exists(below_a_file));
}

}  // namespace
}  // namespace qvl::testutil
