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

}  // namespace
}  // namespace qvl::testutil
