/*
 * Checks that a project keeps its identity where it should and changes it where it must, using
 * real git repositories and temporary folders. Git identities are compared across clones and later
 * commits, shapes across edits, renames and spellings of a name.
 */
#include "runner/internal/workspaces/projectid/projectid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::projectid {
namespace {

// Only the first line of an address counts, so "\nextra" falls away.
TEST(ProjectID, NormaliseRemoteMakesTheTwoFormsEqual) {
  EXPECT_EQ(normaliseRemote("git@Host.example:Acme/Shop.git\nextra"), "host.example/acme/shop");
  EXPECT_EQ(normaliseRemote(" https://user:pw@host.example/acme/shop/ "), "host.example/acme/shop");
  EXPECT_EQ(normaliseRemote("https://host.example/acme/shop"), "host.example/acme/shop");
  EXPECT_EQ(normaliseRemote(""), "");
}

TEST(ProjectID, TwoClonesWithDifferentlyWrittenOriginsShareTheGitIdentity) {
  gittest::Repo a;
  a.Write("x.txt", "x");
  a.Commit("first");
  gittest::Repo b;
  gittest::RunGit(b.path(), {"fetch", "-q", a.path(), "main"});
  // The second repository now stands on the very commit fetched from the first. Both therefore
  // share a root, and only the spelling of their origins differs.
  gittest::RunGit(b.path(), {"reset", "-q", "--hard", "FETCH_HEAD"});
  gittest::RunGit(a.path(), {"remote", "add", "origin", "git@host.example:acme/shop.git"});
  gittest::RunGit(b.path(), {"remote", "add", "origin", "https://host.example/acme/shop"});
  const Identity ia = Of(Context::Background(), a.path());
  const Identity ib = Of(Context::Background(), b.path());
  EXPECT_EQ(ia.kind, "git");
  EXPECT_EQ(ia.id, ib.id);
  EXPECT_EQ(ia.id.size(), 64u);
}

// A file called "HEAD" in the working tree leaves the git identity alone.
TEST(ProjectID, AFileCalledHEADKeepsTheGitIdentity) {
  gittest::Repo a;
  a.Write("x.txt", "x");
  a.Commit("first");
  const Identity before = Of(Context::Background(), a.path());
  a.Write("HEAD", "a file");
  // A later commit leaves the root commit as it was, so the id must stay the same.
  a.Commit("second");
  const Identity after = Of(Context::Background(), a.path());
  EXPECT_EQ(after.kind, "git");
  EXPECT_EQ(after.id, before.id);
}

TEST(ProjectID, ShapeFollowsNamesNotContents) {
  testutil::TempDir tmp{"shape"};
  const std::string dir = tmp.sub("p");
  ASSERT_TRUE(base::MkdirAll(dir + "/node_modules/m"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/a.txt", "one"));
  const Identity first = Of(Context::Background(), dir);
  // Holds only while the temporary folder lies outside any git repository with commits, since git
  // also searches the parent folders.
  EXPECT_EQ(first.kind, "shape");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/a.txt", "changed"));
  // New content in a.txt and a new file below node_modules must both go unnoticed.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/node_modules/m/i.js", "x"));
  EXPECT_EQ(Shape(dir), first.id);
  ASSERT_TRUE(base::Rename(dir + "/a.txt", dir + "/b.txt"));
  EXPECT_NE(Shape(dir), first.id);
  // Decomposed and composed forms of one name give one shape.
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2");
  ASSERT_TRUE(base::MkdirAll(d1));
  ASSERT_TRUE(base::MkdirAll(d2));
  // Here the accented letter is a single code point; in the other folder it is a plain "e"
  // followed by a combining accent.
  ASSERT_TRUE(base::WriteFileAtomic(d1 + "/caf\xC3\xA9", ""));
  ASSERT_TRUE(base::WriteFileAtomic(d2 + "/cafe\xCC\x81", ""));
  EXPECT_EQ(Shape(d1), Shape(d2));
  EXPECT_EQ(Shape(tmp.path() + "/missing"), base::Sha256Hex(""));
  // A repository without commits has a shape.
  gittest::Repo empty;
  // HEAD names no commit yet, so rev-list yields no root and the names decide.
  EXPECT_EQ(Of(Context::Background(), empty.path()).kind, "shape");
}

}  // namespace
}  // namespace qvl::projectid
