/*
 * Runs the opening of local folders against real folders and git repositories in a temporary
 * directory. The workspaces root lies beside the test folders, so those count as outside it. The
 * fixture only names the root: registering creates it, and tests that need a name taken put a
 * folder there first. Results are checked both in the returned values and on disk.
 */
#include "runner/internal/workspaces/workspace/local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::workspace {
namespace {

struct LocalFixture : ::testing::Test {
  testutil::TempDir tmp{"local-ws"};
  // Built from `tmp`, which must stay declared above it, as members are initialised in the order
  // of declaration.
  Manager m{.Root = tmp.path() + "/root"};
  std::string dir(const std::string& name) {
    std::string p = tmp.path() + "/" + name;
    EXPECT_TRUE(base::MkdirAll(p));
    return p;
  }
  std::string git(const std::string& folder, std::vector<std::string> args) {
    // The outcome is not checked here; a failed command shows only in the text that the caller
    // compares.
    auto out = gitrun::gitOut(Context::Background(), folder, gitrun::kDefaultTimeout, std::move(args));
    return out.text;
  }
};

TEST_F(LocalFixture, FreshFolderBecomesARepositoryOnMainWithOneEmptyCommit) {
  const std::string folder = dir("Fresh Project!");
  // Written before the repository exists, so that the status below can show that the first commit
  // did not take it in.
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/notes.txt", "mine"));
  auto refused = OpenLocal(Context::Background(), m, folder, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNotGitRepo));
  EXPECT_EQ(refused.error().Message(), folder + ": directory is not a git repository");
  auto got = OpenLocal(Context::Background(), m, folder, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "Fresh-Project");
  EXPECT_EQ(got->Branch, "main");
  EXPECT_TRUE(got->Fresh);
  // A single line means a single commit, made under the runner's identity.
  EXPECT_EQ(git(folder, {"log", "--format=%s|%an"}), "workspace|Quorvel");
  EXPECT_EQ(git(folder, {"status", "--porcelain"}), "?? notes.txt");
  // The same folder, spelled differently, is the same workspace.
  auto again = OpenLocal(Context::Background(), m, folder + "/./", false);
  // Cleaning drops "/./", so the path equals the stored link target; `initGit` can be false
  // because `.git` exists by now.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "Fresh-Project");
  EXPECT_FALSE(again->Fresh);
  // Both sides are resolved, as the temporary directory may itself be reached through a link.
  EXPECT_EQ(physicalDir(m.Root + "/Fresh-Project"), physicalDir(folder));
}

TEST_F(LocalFixture, RefusalsOfOpenLocal) {
  const std::string file = tmp.path() + "/file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  // The folder really exists, so its refusal comes from where it lies and not from its absence.
  ASSERT_TRUE(base::MkdirAll(m.Root + "/inside"));
  struct Case {
    std::string path;
    const Sentinel* kind;
    std::string message;
  };
  const Case cases[] = {
      {"work/app", &ErrBadInput, "path must be absolute"},
      {"", &ErrBadInput, "path must be absolute"},
      {m.Root, &ErrBadInput, "path must live outside the workspaces root " + m.Root},
      {m.Root + "/inside", &ErrBadInput, "path must live outside the workspaces root " + m.Root},
      {tmp.path() + "/missing", &ErrNotFound, "no such directory: " + tmp.path() + "/missing"},
      {file, &ErrBadInput, file + " is not a directory"},
  };
  for (const auto& c : cases) {
    // With `initGit` true, no case can be refused merely for lacking a repository.
    auto got = OpenLocal(Context::Background(), m, c.path, true);
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(Is(got.error(), *c.kind)) << c.path;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // A sibling whose name begins with the root's is outside.
  const std::string sibling = dir("rootling");
  EXPECT_TRUE(OpenLocal(Context::Background(), m, sibling, true));
}

// A NUL after a folder's name names no folder: the checks cannot be made
// on the folder before it (which is no repository here), and nothing is
// registered for it.
TEST_F(LocalFixture, APathWithANulInsideOpensNothing) {
  const std::string plain = dir("plain");
  // The explicit length of 3 keeps the NUL and what follows; without it the string would end at
  // the NUL and the path would be just "plain/".
  auto got = OpenLocal(Context::Background(), m, plain + std::string("\0/x", 3), false);
  ASSERT_FALSE(got) << "opened as " << got->ID;
  // ErrNotGitRepo here would mean that the check had been made on "plain".
  EXPECT_TRUE(Is(got.error(), ErrNotFound)) << got.error().Message();
  // The root may not exist at all, since registering is what creates it; a failed read is
  // therefore as good as an empty list.
  auto entries = base::ReadDir(m.Root);
  EXPECT_TRUE(!entries || entries->empty()) << "a workspace was registered: " << entries->front().name;
}

TEST_F(LocalFixture, TakenIdsMoveOnAndIdsAreCleaned) {
  const std::string a = dir("a/notes");
  const std::string b = dir("b/notes");
  const std::string c = dir("c/notes");
  auto ra = registerLocal(m, a);
  auto rb = registerLocal(m, b);
  ASSERT_TRUE(base::MkdirAll(m.Root + "/notes-3"));  // a folder of the manager's own
  // "notes" and "notes-2" link to other folders and "notes-3" is no link, so the search goes on to
  // "notes-4".
  auto rc = registerLocal(m, c);
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_EQ(ra->first, "notes");
  EXPECT_EQ(rb->first, "notes-2");
  EXPECT_EQ(rc->first, "notes-4");
  EXPECT_EQ(localID("My Project!"), "My-Project");
  EXPECT_EQ(localID("!!!"), "workspace");
  EXPECT_EQ(localID(".."), "workspace");
  // An id passed in directly is checked, not slugged, so it is refused instead of being cleaned to
  // something usable.
  EXPECT_FALSE(registerLocalAs(m, "../x", a));
}

TEST_F(LocalFixture, RepositoryWithoutCommitKeepsItsLinkAndFailsAgain) {
  const std::string folder = dir("empty-repo");
  // Init alone makes no commit, so HEAD names a branch that does not exist yet and reading it
  // fails on both calls.
  ASSERT_TRUE(gitrun::gitInitMain(Context::Background(), folder, gitrun::kDefaultTimeout));
  auto first = OpenLocal(Context::Background(), m, folder, false);
  ASSERT_FALSE(first);
  auto second = OpenLocal(Context::Background(), m, folder, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Exists(m.Root + "/empty-repo"));
}

TEST_F(LocalFixture, HomeOpensAsHomeWithoutGit) {
  const std::string home = dir("home-folder");
  testutil::ScopedEnv env("HOME", home);
  ASSERT_TRUE(base::MkdirAll(m.Root + "/home"));  // taken by a folder of the manager's own
  auto got = OpenHome(m);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "home-2");
  EXPECT_EQ(got->Dir, home);
  EXPECT_EQ(got->Branch, "");
  // The same home folder, now as the root itself: the link would have to be made inside the folder
  // it points to.
  Manager at_home{.Root = home};
  auto refused = OpenHome(at_home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "home directory is the workspaces root " + home);
}

}  // namespace
}  // namespace qvl::workspace
