// The phone's copy and patch against real git repositories: bases that are
// no commit id, a base fetched from the remote, a blank patch, patches that
// do not fit, that write installed packages or wrangler's files, that make
// or pass through symbolic links, and the empty-tree project; after every
// refusal nothing is left in the scratch folder or the worktree list.
#include "runner/internal/workspaces/pocketrun/patch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::pocketrun {
namespace {

// The identity is passed with -c, so commits work on a machine where git has no user set up. A
// failed command marks the test as failed but does not stop it, and the caller then goes on with
// whatever was printed, possibly "".
std::string git(const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "protocol.file.allow=always"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.timeout = std::chrono::seconds(30);
  auto out = proc::Run(Context::Background(), cmd);
  // EXPECT and not ASSERT: gtest's fatal checks return without a value, which a function returning
  // a string can not do.
  EXPECT_TRUE(out && out->exit_code == 0) << base::Join(args, " ") << (out ? out->err : "");
  return out ? base::TrimSpace(out->out) : "";
}

// Adds src/new.txt and expects nothing to be there before, so the same patch fits both the base
// commit and the empty tree.
const std::string kNewFile =
    "diff --git a/src/new.txt b/src/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/src/new.txt\n@@ -0,0 +1 @@\n+hello\n";

// gtest builds a new fixture for each test, so each one has its own repository and scratch path
// and can not see what another left.
struct Patch : ::testing::Test {
  // Declared first: members are initialised in this order, and the paths below are taken from it.
  testutil::TempDir tmp{"pocket-patch-"};
  std::string local = tmp.sub("local");
  // Only a path: the folder is not made here, so a test can tell whether the code under test made
  // it.
  std::string scratch = tmp.sub("scratch");
  std::string head;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(local + "/sub", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(local + "/a.txt", "one\n", 0644));
    // Git does not record empty folders; this file is what puts sub into the commit, so lnk has a
    // target in a copy too.
    ASSERT_TRUE(base::WriteFileAtomic(local + "/sub/keep.txt", "k\n", 0644));
    // The target is relative, so in a copy the link leads to that copy's own sub and not to this
    // one.
    ASSERT_EQ(::symlink("sub", (local + "/lnk").c_str()), 0);
    git(local, {"init", "-q", "-b", "main"});
    git(local, {"add", "-A"});
    git(local, {"commit", "-q", "-m", "base"});
    head = git(local, {"rev-parse", "HEAD"});
  }

  // Nothing of a job is left: no folder or patch file in the scratch
  // folder, no copy in the worktree list.
  void expectClean() {
    // A scratch folder that can not be listed was normally never made, and that counts as clean.
    auto entries = base::ReadDir(scratch);
    // The streamed name is evaluated only when the check fails, and then there is a first entry to
    // name.
    if (entries) EXPECT_TRUE(entries->empty()) << (*entries)[0].name;
    // The list has a line for the main working copy as well, so one line means that no copy is
    // registered.
    EXPECT_EQ(base::Split(git(local, {"worktree", "list"}), "\n").size(), 1u);
  }

  // Gives the text of an expected refusal. If the patch is applied after all, the copy is closed,
  // so the caller's later checks do not trip over it, and "" comes back. An empty `from` stands
  // for `local`, so a call without any working copy has to go to ApplyPocketPatch directly.
  std::string refusal(const std::string& base, const std::string& patch, const std::string& from = "") {
    auto copy = ApplyPocketPatch(Context::Background(), from.empty() ? local : from, base, patch, scratch);
    if (copy) {
      copy->Close();
      ADD_FAILURE() << "applied";
      return "";
    }
    EXPECT_TRUE(Is(copy.error(), ErrPatch)) << copy.error().Message();
    return copy.error().Message();
  }
};

TEST_F(Patch, BasesThatAreNoCommitIdAreRefusedBeforeAnyFolder) {
  // Near misses of the rule: 6 digits are one too few, 65 one too many, then upper case and
  // nothing at all.
  for (const std::string& bad : {std::string("abc123"), std::string(65, 'a'), std::string("ABCDEF1"), std::string("")}) {
    EXPECT_EQ(refusal(bad, ""), "base " + base::Quote(bad) + " is not a commit id: the computer runs a patch over a pushed commit");
  }
  // Still absent after four refusals: the base is checked before the scratch folder is made.
  EXPECT_FALSE(base::Exists(scratch));
  EXPECT_TRUE(ValidBase(" abcdef1 "));
  // Well formed, but no such commit exists and this repository has no remote to get it from. The
  // message shows the first nine digits.
  EXPECT_EQ(refusal("abcdef1234", ""), "commit abcdef123 is not in the computer's copy, even after a fetch: push it, or run on this device");
  auto none = ApplyPocketPatch(Context::Background(), "", head, "", scratch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "this project is not on the computer: open it in Quorvel there first");
  expectClean();
}

TEST_F(Patch, BlankAndFittingPatchesGiveACopyThatCloseRemoves) {
  // Whitespace alone counts as a blank patch.
  auto blank = ApplyPocketPatch(Context::Background(), local, head, " \n", scratch);
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(base::ReadFile(blank->Dir + "/a.txt").value_or(""), "one\n");
  EXPECT_TRUE(base::HasPrefix(base::Base(blank->Dir), "run-"));
  // One line for the person's copy and one for the new one.
  EXPECT_EQ(base::Split(git(local, {"worktree", "list"}), "\n").size(), 2u);
  blank->Close();
  expectClean();

  const std::string edit = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n" + kNewFile;
  auto copy = ApplyPocketPatch(Context::Background(), local, head, edit, scratch);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(base::ReadFile(copy->Dir + "/a.txt").value_or(""), "two\n");
  EXPECT_EQ(base::ReadFile(copy->Dir + "/src/new.txt").value_or(""), "hello\n");
  // The patch text must be gone as soon as it is applied, not only at Close.
  EXPECT_FALSE(base::Exists(copy->Dir + ".patch"));
  // The person's own copy is untouched.
  EXPECT_EQ(base::ReadFile(local + "/a.txt").value_or(""), "one\n");
  copy->Close();
  expectClean();
}

TEST_F(Patch, RefusedPatchesLeaveNothingBehind) {
  const std::string shortID = head.substr(0, 9);
  // Expects the line "other" where the base has "one", so the hunk finds no place.
  const std::string misfit = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-other\n+two\n";
  EXPECT_TRUE(base::HasPrefix(refusal(head, misfit), "the patch does not fit commit " + shortID + ", nothing was applied: "));
  expectClean();

  // The harmless file comes first: one forbidden path refuses the whole patch. The odd capitals
  // and the parent folder web show that the name is matched without regard to case and below the
  // top level.
  const std::string packages = kNewFile +
                               "diff --git a/web/Node_Modules/x.js b/web/Node_Modules/x.js\nnew file mode 100644\n"
                               "--- /dev/null\n+++ b/web/Node_Modules/x.js\n@@ -0,0 +1 @@\n+x\n";
  EXPECT_EQ(refusal(head, packages),
            "the patch writes web/Node_Modules/x.js: installed packages and wrangler's own files come from the "
            "computer, not from the phone");
  expectClean();
  // A rename without any hunk: the forbidden name appears only as the target, so both paths of a
  // rename have to be looked at.
  const std::string rename =
      "diff --git a/a.txt b/.wrangler/a.txt\nsimilarity index 100%\nrename from a.txt\nrename to .wrangler/a.txt\n";
  EXPECT_EQ(refusal(head, rename),
            "the patch writes .wrangler/a.txt: installed packages and wrangler's own files come from the computer, "
            "not from the phone");
  expectClean();

  // Mode 120000 is git's mode for a symbolic link, with the target as the file's content. The path
  // itself is a plain one, so looking at paths alone would not catch it.
  const std::string link = "diff --git a/link b/link\nnew file mode 120000\n--- /dev/null\n+++ b/link\n@@ -0,0 +1 @@\n"
                           "+/etc/passwd\n\\ No newline at end of file\n";
  EXPECT_EQ(refusal(head, link), "the patch makes link a symbolic link: the computer runs only plain files from a phone");
  expectClean();

  // Through the committed link lnk -> sub: never written into sub.
  const std::string through = "diff --git a/lnk/x.txt b/lnk/x.txt\nnew file mode 100644\n--- /dev/null\n+++ b/lnk/x.txt\n"
                              "@@ -0,0 +1 @@\n+x\n";
  // The wording is left open here; refusal() has already checked that the error is of kind
  // ErrPatch.
  EXPECT_FALSE(refusal(head, through).empty());
  EXPECT_FALSE(base::Exists(local + "/sub/x.txt"));
  expectClean();
  const std::string climb = "diff --git a/../x.txt b/../x.txt\nnew file mode 100644\n--- /dev/null\n+++ b/../x.txt\n"
                            "@@ -0,0 +1 @@\n+x\n";
  EXPECT_FALSE(refusal(head, climb).empty());
  // From a copy at scratch/run-..., one step up is the scratch folder itself; the next check looks
  // one folder higher.
  EXPECT_FALSE(base::Exists(tmp.sub("scratch/x.txt")));
  EXPECT_FALSE(base::Exists(tmp.sub("x.txt")));
  expectClean();
}

TEST_F(Patch, ABaseOnlyTheRemoteHasIsFetched) {
  const std::string origin = tmp.sub("origin.git");
  // Bare, because git by default refuses a push to the branch that a normal repository has checked
  // out.
  git(tmp.path(), {"clone", "-q", "--bare", local, origin});
  const std::string other = tmp.sub("other");
  git(tmp.path(), {"clone", "-q", origin, other});
  ASSERT_TRUE(base::WriteFileAtomic(other + "/b.txt", "later\n", 0644));
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "later"});
  git(other, {"push", "-q", "origin", "HEAD:main"});
  const std::string later = git(other, {"rev-parse", "HEAD"});
  // The remote is added but not fetched, so `later` is still unknown to `local` and only a fetch
  // by ApplyPocketPatch can bring it in.
  git(local, {"remote", "add", "origin", origin});
  auto copy = ApplyPocketPatch(Context::Background(), local, later, "", scratch);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(base::ReadFile(copy->Dir + "/b.txt").value_or(""), "later\n");
  copy->Close();
  expectClean();
}

TEST_F(Patch, TheEmptyTreeStartsAFreshRepository) {
  auto copy = ApplyPocketPatch(Context::Background(), "", std::string(kEmptyTree), kNewFile, scratch);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(base::ReadFile(copy->Dir + "/src/new.txt").value_or(""), "hello\n");
  EXPECT_TRUE(base::Exists(copy->Dir + "/.git"));
  copy->Close();
  // No working copy takes part, so there is no worktree list to check, only the folder.
  EXPECT_FALSE(base::Exists(copy->Dir));
}

// The scratch folder holds the person's code and the phone's patch: it is
// made private, and one that someone else could reach is never used.
TEST_F(Patch, OnlyAPrivateScratchFolderTakesACopy) {
  auto made = ApplyPocketPatch(Context::Background(), local, head, kNewFile, scratch);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private";
  made->Close();

  // Ours and only readable by others: closed to them and used.
  ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
  auto tightened = ApplyPocketPatch(Context::Background(), local, head, "", scratch);
  ASSERT_TRUE(tightened) << tightened.error().Message();
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  tightened->Close();

  // Private and ours, so the link case below can fail only for being a link.
  const std::string elsewhere = tmp.sub("elsewhere");
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0700));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string says;
  };
  // The line is drawn at write access: 0755 above is tightened and used, while 0770 and 0777 are
  // refused. The modes are set with chmod because the umask can take bits away from a mode given
  // to mkdir.
  std::vector<Case> cases = {
      {"open to everyone", [](const std::string& d) { ASSERT_TRUE(base::MkdirAll(d, 0700)); ::chmod(d.c_str(), 0777); },
       "is open to other users"},
      {"writable by its group", [](const std::string& d) { ASSERT_TRUE(base::MkdirAll(d, 0700)); ::chmod(d.c_str(), 0770); },
       "is open to other users"},
      {"a link to a private folder", [&](const std::string& d) { ASSERT_EQ(::symlink(elsewhere.c_str(), d.c_str()), 0); },
       "is not a folder of its own"},
      {"a file", [](const std::string& d) { ASSERT_TRUE(base::WriteFileAtomic(d, "x", 0600)); }, "is not a folder of its own"},
  };
  if (::geteuid() == 0) {
    // Only root can give a folder to another user here.
    cases.push_back({"another user's",
                     [](const std::string& d) {
                       // Mode 0700 leaves the owner as the only ground for a refusal.
                       ASSERT_TRUE(base::MkdirAll(d, 0700));
                       ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
                     },
                     "belongs to another user"});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string dir = tmp.sub("scratch-" + std::to_string(i));
    // A failed ASSERT inside `make` leaves only that function; the loop goes on.
    cases[i].make(dir);
    auto copy = ApplyPocketPatch(Context::Background(), local, head, kNewFile, dir);
    ASSERT_FALSE(copy) << cases[i].name;
    // Service::Run turns ErrPatch into a refusal shown to the phone, so a fault of this computer's
    // folder must not have that kind.
    EXPECT_FALSE(Is(copy.error(), ErrPatch)) << cases[i].name << ": not the phone's fault";
    EXPECT_NE(copy.error().Message().find(cases[i].says), std::string::npos) << cases[i].name << ": "
                                                                               << copy.error().Message();
    auto entries = base::ReadDir(elsewhere);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty()) << cases[i].name << ": a copy went through the link";
    EXPECT_EQ(base::Split(git(local, {"worktree", "list"}), "\n").size(), 1u) << cases[i].name;
    // For the plain file there is nothing to list, and the check is skipped.
    if (auto inside = base::ReadDir(dir)) EXPECT_TRUE(inside->empty()) << cases[i].name << ": a copy was made there";
  }
}

TEST(PatchWords, NumstatPathsAndFirstLines) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, where a plain C string would end at the first. The text is
  // split in two because "\0" followed directly by "0" would be read as one octal escape. The
  // second entry has an empty path field, which marks a rename: the old and the new path follow,
  // each ended by a NUL.
  const std::string out = "1\t0\tsrc/a.txt\0"s + "0\t0\t\0old.txt\0new/n.txt\0"s;
  EXPECT_EQ(NumstatPaths(out), (std::vector<std::string>{"src/a.txt", "old.txt", "new/n.txt"}));
  EXPECT_EQ(FirstLine("\n  error: x\nmore\n"), "error: x");
  EXPECT_EQ(FirstLine(" \n"), "git said nothing");
  // A whole path component has to match, so a longer name that merely begins with node_modules is
  // allowed.
  EXPECT_EQ(ForbiddenPath("a/node_modulesx/b"), "");
}

}  // namespace
}  // namespace qvl::pocketrun
