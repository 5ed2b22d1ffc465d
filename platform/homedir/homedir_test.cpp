/*
 * Checks the choice between the new and the legacy root by creating folders step by step in a
 * temporary home and asking again after each step. The order within a test matters, because each
 * expectation rests on what the earlier lines created.
 */
#include "platform/homedir/homedir.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::homedir {
namespace {

class HomedirTest : public ::testing::Test {
 protected:
  // The path is relative to the temporary home.
  void mkdir(const std::string& rel) { ASSERT_TRUE(base::MkdirAll(base::Join(home_, rel), 0700)); }

  qvl::testutil::TempDir temp_{"homedir-test-"};
  // Declared after temp_ because it is initialised from it.
  std::string home_ = temp_.path();
};

TEST_F(HomedirTest, DirFallsBackEntryByEntry) {
  const std::string fresh = home_ + "/.qvl/models";
  const std::string legacy = home_ + "/.qx/models";

  // Neither exists: the new path.
  EXPECT_EQ(Dir(home_, "models"), fresh);

  // Only the legacy entry exists, even though ~/.qvl itself does.
  mkdir(".qvl");
  // With both roots present, only a check of the entry itself can give the legacy path.
  mkdir(".qx/models");
  EXPECT_EQ(Dir(home_, "models"), legacy);
  // An entry missing from both stays under ~/.qvl.
  EXPECT_EQ(Dir(home_, "recall"), home_ + "/.qvl/recall");

  // Both exist: the new one wins.
  mkdir(".qvl/models");
  EXPECT_EQ(Dir(home_, "models"), fresh);
}

TEST_F(HomedirTest, DirCountsFilesAsEntries) {
  ASSERT_TRUE(base::MkdirAll(home_ + "/.qx", 0700));
  // A plain file, not a folder, must trigger the fallback too.
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.qx/runner-token", "t\n", 0600));
  EXPECT_EQ(Dir(home_, "runner-token"), home_ + "/.qx/runner-token");
}

TEST_F(HomedirTest, RootPrefersNewThenLegacy) {
  EXPECT_EQ(Root(home_), home_ + "/.qvl");
  // Root looks at the folders themselves, so an empty legacy root is enough.
  mkdir(".qx");
  EXPECT_EQ(Root(home_), home_ + "/.qx");
  mkdir(".qvl");
  EXPECT_EQ(Root(home_), home_ + "/.qvl");
}

TEST_F(HomedirTest, CandidatesNeverConsultTheDisk) {
  auto c = Candidates(home_, "runner-token");
  EXPECT_EQ(c[0], home_ + "/.qvl/runner-token");
  EXPECT_EQ(c[1], home_ + "/.qx/runner-token");
  EXPECT_FALSE(base::Exists(c[0]));
  EXPECT_FALSE(base::Exists(c[1]));
}

TEST_F(HomedirTest, ProductHomeHasNoFallback) {
  mkdir(".qx");
  // The legacy folder exists here and must make no difference.
  EXPECT_EQ(ProductHome(home_), home_ + "/.quorvel");
}

}  // namespace
}  // namespace qvl::homedir
