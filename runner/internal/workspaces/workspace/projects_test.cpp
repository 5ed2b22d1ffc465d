/*
 * Runs project creation and cloning against real git repositories in temporary folders, and checks
 * the results on disk, in git's own output and in the error messages. The fixture points HOME and
 * the global git file at private paths, so the projects folder and the commit identity follow from
 * the test. Both are environment variables of the whole process, so these tests must not run side
 * by side in one process. The failure tests look at what is left on disk as well as at the error.
 */
#include "runner/internal/workspaces/workspace/projects.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/descriptors.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::workspace {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// A private home and git setup per test: a global git file that either
// gives an identity or forbids guessing one.
struct Projects : ::testing::Test {
  // Stands before the members below because their initial values are paths inside it, and members
  // are initialised in the order of declaration.
  testutil::TempDir tmp{"projects"};
  Manager m{.Root = tmp.sub("root")};
  std::string home = tmp.sub("home");
  std::string parent = tmp.sub("parent");
  std::string old_home, old_global;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home));
    ASSERT_TRUE(base::MkdirAll(parent));
    ASSERT_TRUE(base::MkdirAll(m.Root));
    // Copied into a string before setenv runs, as a later setenv may invalidate the pointer that
    // getenv returned.
    old_home = getenv("HOME") ? getenv("HOME") : "";
    old_global = getenv("GIT_CONFIG_GLOBAL") ? getenv("GIT_CONFIG_GLOBAL") : "";
    setenv("HOME", home.c_str(), 1);
    // Each test starts without an identity; one that needs a person's name calls identity(true)
    // itself.
    identity(false);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    if (old_global.empty()) unsetenv("GIT_CONFIG_GLOBAL");
    else setenv("GIT_CONFIG_GLOBAL", old_global.c_str(), 1);
  }
  void identity(bool has) {
    const std::string cfg = tmp.sub("gitconfig");
    // useConfigOnly makes git fail where it would otherwise build a name from the account and the
    // host. That failure is what sends commitIdentity to the runner's own name.
    ASSERT_TRUE(base::WriteFileAtomic(
        cfg, has ? "[user]\n\tname = Person\n\temail = person@example.com\n" : "[user]\n\tuseConfigOnly = true\n"));
    setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
  }
  std::string git(const std::string& dir, std::vector<std::string> args) {
    // Gives back the output alone and not whether the command succeeded, so the caller's
    // comparison of the text is the check.
    return gitrun::gitOut(bg(), dir, gitrun::kDefaultTimeout, std::move(args)).text;
  }
  // Gives the bare `remote` one commit on main, of a.txt holding "one\n".
  static void seed(const gittest::Repo& remote) {
    gittest::Repo src;
    src.Write("a.txt", "one\n");
    src.Commit("first");
    // A bare repository has no work tree to commit from, so the commit is made in a throwaway
    // repository and pushed.
    gittest::RunGit(src.path(), {"push", "-q", remote.path(), "main"});
  }
};

TEST_F(Projects, CreateWithoutFilesMakesOneReadmeAndOneCommitByTheRunner) {
  // The blanks around the name belong to the case: the folder and the README title must both come
  // out as "tool".
  auto made = CreateLocal(bg(), m, parent, "  tool  ", {});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string target = parent + "/tool";
  EXPECT_EQ(made->ensured.Dir, target);
  EXPECT_EQ(made->ensured.Branch, "main");
  EXPECT_EQ(made->Files, 1);
  EXPECT_EQ(*base::ReadFile(target + "/README.md"), "# tool\n");
  // No identity is configured, so the author shown here can only come from the -c options that
  // commitIdentity returned.
  EXPECT_EQ(git(target, {"log", "--format=%s|%an|%ae"}), "first commit|Quorvel|runner@quorvel.local");
  EXPECT_EQ(made->Commit, git(target, {"rev-parse", "--short", "HEAD"}));
  // An empty status shows that the first commit took in every file and that nothing lies beside it
  // untracked.
  EXPECT_EQ(git(target, {"status", "--porcelain"}), "");
  auto json = CreatedJSON(*made);
  EXPECT_EQ(json["upstream"], "");
  EXPECT_EQ(json["files"], 1);
  // The entry in the root under the workspace's ID must lead to the very folder the person picked;
  // the project itself is not moved.
  EXPECT_EQ(physicalDir(m.Root + "/" + made->ensured.ID), physicalDir(target));
}

TEST_F(Projects, CreateKeepsTheIdentityGitAlreadyHas) {
  identity(true);
  // The map sorts its keys, so b.txt is written first and src is made afterwards for main.cpp.
  std::map<std::string, std::string> files{{"src/main.cpp", "int main() {}\n"}, {"b.txt", "b"}};
  auto made = CreateLocal(bg(), m, parent, "app", files);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Files, 2);
  // `git var` succeeds with this identity, so no -c options are added and the configured person
  // signs the commit.
  EXPECT_EQ(git(parent + "/app", {"log", "--format=%an|%ae"}), "Person|person@example.com");
  EXPECT_EQ(git(parent + "/app", {"ls-files"}), "b.txt\nsrc/main.cpp");
}

TEST_F(Projects, NameAndParentRefusals) {
  struct Case {
    std::string parent, name, message;
  };
  // Each row breaks one rule and the whole message is compared, so a row stopped by the wrong
  // check fails. The NUL row gives its length, as the literal alone would end after "a". The row
  // with the root expects its physical path because outsideRoot puts the resolved root into the
  // message.
  const std::vector<Case> cases = {
      {parent, "", "name must be a folder name"},
      {parent, " . ", "name must be a folder name"},
      {parent, "..", "name must be a folder name"},
      {parent, "a/b", "name must be a single folder name without path separators"},
      {parent, "a\\b", "name must be a single folder name without path separators"},
      {parent, std::string("a\0b", 3), "name must be a single folder name without path separators"},
      {"rel/dir", "x", "parent folder must be an absolute path"},
      {"", "x", "parent folder must be an absolute path"},
      {parent + "/missing", "x", "no such folder: " + parent + "/missing"},
      {m.Root, "x", "pick a folder outside the workspaces root " + physicalDir(m.Root)},
  };
  for (const auto& c : cases) {
    auto got = CreateLocal(bg(), m, c.parent, c.name, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // Inside the root through a link.
  ASSERT_EQ(::symlink(m.Root.c_str(), (tmp.path() + "/via").c_str()), 0);
  // As written, this path lies outside the root. Only resolving the link shows where it leads, and
  // nothing may have been made there.
  auto linked = CreateLocal(bg(), m, tmp.path() + "/via", "x", {});
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrBadInput));
  EXPECT_FALSE(base::Exists(m.Root + "/x"));
  // A parent that exists but is a file takes another branch than a missing one, with another
  // message.
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/file", "x"));
  auto file_parent = CreateLocal(bg(), m, parent + "/file", "x", {});
  ASSERT_FALSE(file_parent);
  EXPECT_EQ(file_parent.error().Message(), parent + "/file is not a folder");
}

TEST_F(Projects, ExistingTargets) {
  ASSERT_TRUE(base::MkdirAll(parent + "/full"));
  // One hidden entry is enough for the folder to count as not empty.
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/full/.hidden", "x"));
  auto full = CreateLocal(bg(), m, parent, "full", {});
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrFolderNotEmpty));
  EXPECT_EQ(full.error().Message(), parent + "/full: that folder already exists and is not empty");
  // A repository holds entries as well, so getting ErrAlreadyGitRepo here shows that .git is
  // looked for before the emptiness test.
  gittest::RunGit(parent, {"init", "-q", "repo"});
  auto repo = CreateLocal(bg(), m, parent, "repo", {});
  ASSERT_FALSE(repo);
  EXPECT_TRUE(Is(repo.error(), ErrAlreadyGitRepo));
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/plain", "x"));
  auto file = CreateLocal(bg(), m, parent, "plain", {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), parent + "/plain is a file");
  // An empty folder is used, and counts as found.
  ASSERT_TRUE(base::MkdirAll(parent + "/empty"));
  auto empty = CreateLocal(bg(), m, parent, "empty", {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(base::Exists(parent + "/empty/README.md"));
}

TEST_F(Projects, RefusedFilePathsWriteNothingAndRemoveOnlyAFolderTheCallMade) {
  // The three paths break different rules: one goes into .git, one climbs out with "..", and one
  // has .git in capitals below a subfolder. All rounds use the target "fresh", which works because
  // each refusal removes the folder again.
  for (const std::string bad : {".git/hooks/post-commit", "src/../../escape", "x/.GIT/config"}) {
    // The good a.txt stands next to the bad path, so a folder that is gone afterwards shows that
    // one refusal stops the good file too.
    std::map<std::string, std::string> files{{"a.txt", "a"}, {bad, "#!/bin/sh\n"}};
    auto made = CreateLocal(bg(), m, parent, "fresh", files);
    ASSERT_FALSE(made) << bad;
    EXPECT_TRUE(Is(made.error(), ErrBadInput));
    EXPECT_TRUE(made.error().Message().starts_with(bad + ": ")) << made.error().Message();
    EXPECT_FALSE(base::Exists(parent + "/fresh")) << bad;
  }
  EXPECT_FALSE(base::Exists(tmp.path() + "/escape"));
  // A found empty folder stays after a failure.
  ASSERT_TRUE(base::MkdirAll(parent + "/kept"));
  auto kept = CreateLocal(bg(), m, parent, "kept", {{"../out", "x"}});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(base::Exists(parent + "/kept"));
}

// Short of descriptors, a project's files are written or the write fails
// as such: a good path is never refused as if it were a bad one.
TEST_F(Projects, OutOfDescriptorsAGoodPathIsNotRefused) {
  const std::map<std::string, std::string> files{{"src/a.txt", "a"}};
  {
    ASSERT_TRUE(base::MkdirAll(parent + "/warm"));
    // With descriptors to spare, the good path is written and the climbing one is refused. The
    // rounds below differ from this only in the shortage.
    auto warm = writeProjectFiles(parent + "/warm", files);
    ASSERT_FALSE(warm.error) << warm.error->Message();
    ASSERT_TRUE(writeProjectFiles(parent + "/warm", {{"../out", "x"}}).refused);
  }
  size_t failed = 0;
  // A few more spare descriptors let the write get further before it runs out, so the shortage can
  // strike at different steps: the path check, the parent folder, the file or the final flush.
  for (size_t spare = 0; spare < 8; ++spare) {
    const std::string folder = parent + "/p" + std::to_string(spare);
    ASSERT_TRUE(base::MkdirAll(folder));
    WriteOutcome out;
    bool full = false;
    {
      // Lives only in this block, so the asserts and the read below run outside its scope. `full`
      // is taken inside and tested afterwards for the same reason.
      testutil::NoFreeDescriptors no_room(spare);
      full = no_room.Full();
      out = writeProjectFiles(folder, files);
    }
    ASSERT_TRUE(full) << spare;
    if (out.error) {
      ++failed;
      EXPECT_FALSE(out.refused) << spare << ": " << out.error->Message();
      EXPECT_FALSE(Is(*out.error, ErrBadInput)) << spare << ": " << out.error->Message();
      continue;
    }
    // A round that reports no error must have written the whole text, so a shortage that was
    // passed over in silence would show here.
    EXPECT_EQ(base::ReadFile(folder + "/src/a.txt").value_or(""), "a") << spare;
  }
  // Keeps the test from proving nothing: had all eight rounds succeeded, no shortage would have
  // been met.
  EXPECT_GT(failed, 0u);
}

// A write that fails after the repository was made in a found empty folder
// (a file where a later path needs a folder) empties the folder again: the
// next try is not refused as "already a repository". A folder the call made
// goes whole.
TEST_F(Projects, AFailedWriteTakesBackWhatWasPutIntoTheFolder) {
  // In byte order "a" is written as a file first, then "a/b" needs a folder of that name and
  // fails, and "src/c.txt" is never reached. The path check lets all three pass because the folder
  // is still empty then, so the failure comes after git init.
  const std::map<std::string, std::string> clash{{"a", "x"}, {"a/b", "y"}, {"src/c.txt", "c"}};
  ASSERT_TRUE(base::MkdirAll(parent + "/found"));
  // The two names cover both values of `made` in CreateLocal: "found" exists already, "made" does
  // not.
  for (const std::string name : {"found", "made"}) {
    auto failed = CreateLocal(bg(), m, parent, name, clash);
    ASSERT_FALSE(failed) << name;
    EXPECT_NE(failed.error().Message().find("a/b"), std::string::npos) << failed.error().Message();
  }
  auto left = base::ReadDir(parent + "/found");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->size() << " entries left, the first " << left->front().name;
  EXPECT_FALSE(base::Lstat(parent + "/made"));
  // Can succeed only if neither .git nor the file "a" stayed behind from the failed call.
  auto again = CreateLocal(bg(), m, parent, "found", {{"a/b", "y"}});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*base::ReadFile(parent + "/found/a/b"), "y");
}

TEST_F(Projects, NormalizeRemoteMakesSshAndHttpsFormsEqual) {
  EXPECT_EQ(normalizeRemote(" https://Host.example/Me/Tool.git/ "), "host.example/me/tool");
  EXPECT_EQ(normalizeRemote("git@host.example:me/tool.git"), "host.example/me/tool");
  EXPECT_EQ(normalizeRemote("ssh://git@host.example/me/tool"), "host.example/me/tool");
  EXPECT_EQ(normalizeRemote("http://host.example/me/tool"), "host.example/me/tool");
  // An ssh or git address without a user names the same repository.
  EXPECT_EQ(normalizeRemote("ssh://host.example/me/tool.git"), "host.example/me/tool");
  EXPECT_EQ(normalizeRemote("git://host.example/me/tool"), "host.example/me/tool");
  // An address that merely begins alike must stay different, as whole strings are compared.
  EXPECT_NE(normalizeRemote("https://host.example/me/tool2"), "host.example/me/tool");
}

TEST_F(Projects, FreshDirTakesTheFirstFreeName) {
  auto a = freshDir(parent, "t");
  // Meets the folder the first call has just made, so it moves on to the number 2.
  auto b = freshDir(parent, "t");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, parent + "/t");
  EXPECT_EQ(*b, parent + "/t-2");
  // With t and t-2 made above, this fills the remaining names up to t-99, the last one that is
  // tried.
  for (int i = 3; i <= 99; ++i) ASSERT_TRUE(base::MkdirAll(parent + "/t-" + std::to_string(i)));
  auto none = freshDir(parent, "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no free folder name for t in " + parent);
}

TEST_F(Projects, CloneLandsInTheProjectsFolderUnderAFreshName) {
  gittest::Repo remote(true);
  seed(remote);
  const std::string url = remote.path();
  ASSERT_TRUE(base::MkdirAll(home + "/QuorvelProjects/repo"));  // taken already
  // The slash at the end must not lead to an empty name. It is dropped before the last element is
  // taken, which gives "repo", and as that is taken, "repo-2".
  auto got = CloneIntoProjects(bg(), m, "", url + "/", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Dir, home + "/QuorvelProjects/repo-2");
  EXPECT_TRUE(got->Fresh);
  EXPECT_EQ(*base::ReadFile(got->Dir + "/a.txt"), "one\n");
  // The same remote written another way is the workspace already there.
  auto again = CloneIntoProjects(bg(), m, "other", url + ".git", "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ID, got->ID);
  EXPECT_FALSE(again->Fresh);
  // That no folder has the new name shows that the match was found before one was made.
  EXPECT_FALSE(base::Exists(home + "/QuorvelProjects/other"));
}

TEST_F(Projects, CloneRefusalsAndFailuresLeaveNoFolder) {
  gittest::Repo remote(true);
  seed(remote);
  // The first three calls are refused before the projects folder is made, in the order of the
  // checks: the address, the ref, then the name.
  auto dash = CloneIntoProjects(bg(), m, "", "--upload-pack=touch /tmp/x", "");
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().Message(), "gitUrl must not start with '-'");
  auto ref = CloneIntoProjects(bg(), m, "", remote.path(), "-b");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Message(), "ref must be a plain git ref (no leading dash, no whitespace)");
  auto name = CloneIntoProjects(bg(), m, "a b", remote.path(), "");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "folder name may use letters, digits, '.', '_' and '-' only");
  // Here the clone succeeds and the checkout fails, so a complete cloned tree has to be removed.
  auto missing_ref = CloneIntoProjects(bg(), m, "t", remote.path(), "no-such-ref");
  ASSERT_FALSE(missing_ref);
  EXPECT_FALSE(base::Exists(home + "/QuorvelProjects/t"));
  // Here git fails after freshDir has made the folder, whose name is the address's last element
  // without ".git".
  auto missing = CloneIntoProjects(bg(), m, "", tmp.path() + "/nothing-here.git", "");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Exists(home + "/QuorvelProjects/nothing-here"));
  // `undo` removes the clone's own folder and leaves the shared one around it.
  EXPECT_TRUE(base::Exists(home + "/QuorvelProjects"));
}

}  // namespace
}  // namespace qvl::workspace
