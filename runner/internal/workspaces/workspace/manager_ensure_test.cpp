// `ensure` against real git: an existing working copy, a new empty one, a
// clone and its refusals.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {
namespace {

struct Ensure : ::testing::Test {
  testutil::TempDir tmp{"ensure"};
  Manager m{.Root = tmp.sub("root")};
  // A repository to clone from, with one commit on main.
  gittest::Repo origin;
  void SetUp() override {
    origin.Write("README", "hi\n");
    origin.Commit("first");
  }
};

TEST_F(Ensure, ExistingWorkingCopyIsUsedAsItIs) {
  ASSERT_TRUE(base::MkdirAll(base::Join(m.Root, "proj"), 0755));
  gittest::RunGit(base::Join(m.Root, "proj"), {"init", "-q", "-b", "trunk"});
  gittest::RunGit(base::Join(m.Root, "proj"), {"commit", "-q", "--allow-empty", "-m", "x"});
  // Another address is not even looked at.
  auto e = m.ensure(Context::Background(), "proj", "https://nowhere.invalid/x.git", "", true);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_FALSE(e->Fresh);
  EXPECT_EQ(e->Branch, "trunk");
  ASSERT_TRUE(base::MkdirAll(base::Join(m.Root, "plain"), 0755));
  auto plain = m.ensure(Context::Background(), "plain", "", "", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), base::Join(m.Root, "plain") + " exists but is not a git worktree");
}

TEST_F(Ensure, NewEmptyRepositoryOrNotHere) {
  auto missing = m.ensure(Context::Background(), "fresh", "", "", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotOnMachine(missing.error()));
  EXPECT_FALSE(base::Exists(base::Join(m.Root, "fresh")));
  auto made = m.ensure(Context::Background(), "fresh", "", "", true);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->Fresh);
  const std::string dir = base::Join(m.Root, "fresh");
  EXPECT_EQ(gittest::RunGit(dir, {"log", "--format=%s|%an"}), "workspace|Quorvel");
  EXPECT_EQ(gittest::RunGit(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), made->Branch);
}

TEST_F(Ensure, CloneAndItsRefusals) {
  auto cloned = m.ensure(Context::Background(), "copy", origin.path(), "main", false);
  ASSERT_TRUE(cloned) << cloned.error().Message();
  EXPECT_TRUE(cloned->Fresh);
  EXPECT_EQ(cloned->Branch, "main");
  EXPECT_EQ(base::ReadFile(base::Join(m.Root, "copy", "README")).value_or(""), "hi\n");

  auto bad_ref = m.ensure(Context::Background(), "other", origin.path(), "no-such-branch", false);
  ASSERT_FALSE(bad_ref);
  EXPECT_FALSE(base::Exists(base::Join(m.Root, "other")));  // the clone is removed again

  struct Case {
    std::string id, url, ref, message;
  };
  const std::vector<Case> cases = {
      {"a/b", origin.path(), "", std::string(kBadIDMessage)},
      {"x", "--upload-pack=touch /tmp/owned", "", std::string(kDashURLMessage)},
      {"x", origin.path(), "-evil", std::string(kBadRefMessage)},
  };
  for (const auto& c : cases) {
    auto r = m.ensure(Context::Background(), c.id, c.url, c.ref, false);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrBadInput));
  }
}

// A clone of a repository without a commit yet is no workspace; its folder
// goes again, so that once the remote has a commit the same request clones it
// instead of finding the empty copy and failing on it for good.
TEST_F(Ensure, AFailedCloneOfAnEmptyRepositoryLeavesNoFolder) {
  testutil::TempDir bare{"ensure-bare"};
  gittest::RunGit(bare.path(), {"init", "-q", "--bare", "-b", "main"});
  auto empty = m.ensure(Context::Background(), "later", bare.path(), "", false);
  ASSERT_FALSE(empty);
  EXPECT_FALSE(base::Lstat(base::Join(m.Root, "later")));
  origin.Git({"push", "-q", bare.path(), "main"});
  auto cloned = m.ensure(Context::Background(), "later", bare.path(), "", false);
  ASSERT_TRUE(cloned) << cloned.error().Message();
  EXPECT_TRUE(cloned->Fresh);
  EXPECT_EQ(cloned->Branch, "main");
  EXPECT_EQ(base::ReadFile(base::Join(m.Root, "later", "README")).value_or(""), "hi\n");
}

}  // namespace
}  // namespace qvl::workspace
