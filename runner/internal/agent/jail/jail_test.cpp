/*
 * Runs the path jail against a real directory tree in a temporary folder, with links that stay in
 * the repository, lead out of it or point at nothing. The fixture builds the tree anew for each
 * test. Its two helpers turn a result into a plain string, the resolved path or the refusal's
 * message, and their callers compare it whole, so the wording of a refusal is checked too. Tests
 * that need another root call the jail directly.
 */
#include "runner/internal/agent/jail/jail.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::jail {
namespace {

class JailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("repo");
    ASSERT_TRUE(base::MkdirAll(root_ + "/a/b"));
    // A sibling of the repository, so that a link out of the root has an existing target.
    ASSERT_TRUE(base::MkdirAll(dir_.sub("outside")));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("outside/secret"), "s"));
    ASSERT_EQ(::symlink(dir_.sub("outside").c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/a/b").c_str(), (root_ + "/in").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/missing-target").c_str(), (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret", (root_ + "/a/up").c_str()), 0);
  }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; after a
  // failure the "" makes the caller's comparison fail too.
  std::string Ok(std::string_view rel) {
    auto r = Inside(root_, rel);
    EXPECT_TRUE(r) << rel << ": " << (r ? "" : r.error().Message());
    return r ? *r : "";
  }
  std::string Refused(std::string_view rel) {
    auto r = Inside(root_, rel);
    EXPECT_FALSE(r) << rel << " gave " << (r ? *r : "");
    return r ? "" : r.error().Message();
  }
  testutil::TempDir dir_;
  std::string root_;
};

TEST_F(JailTest, Accepts) {
  // Results are spelled with the resolved root, so comparing with `root_` needs a temporary folder
  // whose own path holds no link.
  EXPECT_EQ(Ok(""), root_);
  EXPECT_EQ(Ok("."), root_);
  // "a/.." is cancelled in the text before the disk is looked at; "b" does not exist and is
  // appended.
  EXPECT_EQ(Ok("a/../b"), root_ + "/b");
  EXPECT_EQ(Ok("  a/b  "), root_ + "/a/b");
  EXPECT_EQ(Ok("new/deep/file.txt"), root_ + "/new/deep/file.txt");
  EXPECT_EQ(Ok("in"), root_ + "/a/b");
  // The link is the existing part and gets resolved, then the missing "x.go" is added to its
  // target.
  EXPECT_EQ(Ok("in/x.go"), root_ + "/a/b/x.go");
  EXPECT_EQ(Ok("a//b/./"), root_ + "/a/b");
}

TEST_F(JailTest, Refuses) {
  // Cleans to "../x" and is refused on that, but the message quotes the path as given.
  EXPECT_EQ(Refused("a/../../x"), "path leaves the repository: \"a/../../x\"");
  EXPECT_EQ(Refused(".."), "path leaves the repository: \"..\"");
  EXPECT_EQ(Refused(" /etc/hosts "), "path must be relative to the repository root: \"/etc/hosts\"");
  EXPECT_EQ(Refused("out"), "path leaves the repository: \"out\"");
  EXPECT_EQ(Refused("out/secret"), "path leaves the repository: \"out/secret\"");
  // Nothing named "new" exists, so the walk up stops at "out", whose target lies outside.
  EXPECT_EQ(Refused("out/new/file"), "path leaves the repository: \"out/new/file\"");
  EXPECT_EQ(Refused("a/up"), "path leaves the repository: \"a/up\"");
  // Lstat sees the link itself although its target is missing, so the walk stops on it and
  // resolving it fails.
  EXPECT_EQ(Refused("dangling"), "path leaves the repository: \"dangling\"");
  EXPECT_EQ(Refused("dangling/x"), "path leaves the repository: \"dangling/x\"");
  auto none = Inside("  ", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no repository root");
  auto gone = Inside(dir_.sub("nope"), "x");
  ASSERT_FALSE(gone);
  // Only the beginning is compared, as the rest comes from the underlying error.
  EXPECT_EQ(gone.error().Message().rfind("repository root is unreadable: ", 0), 0u);
}

// A git folder lies inside the repository's folder but is not its working
// copy: what a tool wrote there (a hook, core.fsmonitor) would run at the
// next git command, outside any gate.
TEST_F(JailTest, RefusesTheGitFolders) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/.git/hooks"));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.git/config", "[core]\n"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/sub/.git"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/.github"));
  // Neither link has ".git" in its own name; they are caught because the check looks at the
  // resolved path.
  ASSERT_EQ(::symlink((root_ + "/.git/hooks").c_str(), (root_ + "/hk").c_str()), 0);
  ASSERT_EQ(::symlink(".git", (root_ + "/g").c_str()), 0);
  for (std::string_view rel : {".git", ".git/", ".git/config", ".git/hooks/pre-commit", "a/../.git/HEAD",
                               " .GIT/config ", ".Git/hooks/new/x", "sub/.git/config", "new/.git/hooks/post-checkout",
                               "hk/post-checkout", "hk", "g/config"}) {
    // The message quotes the trimmed path with its case and trailing slash kept, as in ".git/".
    const std::string shown = base::TrimSpace(rel);
    EXPECT_EQ(Refused(rel), "path is in the repository's git folder: \"" + shown + "\"") << rel;
  }
  // Names that only begin like it are the working copy's own.
  EXPECT_EQ(Ok(".github/workflows/ci.yml"), root_ + "/.github/workflows/ci.yml");
  EXPECT_EQ(Ok(".gitignore"), root_ + "/.gitignore");
  EXPECT_EQ(Ok("a/.gitkeep"), root_ + "/a/.gitkeep");
  // A name that only ends like it is no git folder either.
  EXPECT_EQ(Ok("a/x.git"), root_ + "/a/x.git");
  // A repository whose own folder lies in a folder named .git is still
  // reachable below its root.
  const std::string nested = dir_.sub("x/.git/repo");
  ASSERT_TRUE(base::MkdirAll(nested));
  auto r = Inside(nested, "main.go");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, nested + "/main.go");
}

TEST_F(JailTest, RootThroughALink) {
  const std::string link = dir_.sub("via");
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  auto r = Inside(link, "a/b");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root_ + "/a/b");
}

}  // namespace
}  // namespace qvl::jail
