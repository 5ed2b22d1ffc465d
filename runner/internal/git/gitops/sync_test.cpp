#include "runner/internal/git/gitops/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitops {
namespace {

const Context kSync = Context::Background();

TEST(RemoteFailure, Table) {
  struct Case {
    std::string text, code;
  } cases[] = {
      {"", ""},
      {"fatal: could not read Username for 'https://x': terminal prompts disabled", "auth_required"},
      {"remote: Repository not found.\nfatal: repository 'x' not found", "auth_required"},
      {"fatal: Authentication failed for 'https://x/'", "auth_required"},
      {"ssh: Could not resolve hostname x: Name or service not known\nfatal: Could not resolve host", "network"},
      {"fatal: '/nowhere' does not appear to be a git repository", "not_found"},
      {"error: failed to push some refs", "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteFailure(c.text), c.code) << c.text;
}

TEST(Checks, StashRefHashAndPushArgs) {
  EXPECT_TRUE(validStashRef("stash@{0}"));
  EXPECT_TRUE(validStashRef("stash@{12}"));
  for (const char* bad : {"stash@{a}", "1", "", "stash@{}", "xstash@{0}", "stash@{0}x", "stash@{-1}"}) {
    auto r = validStashRef(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "ref must look like stash@{0}");
  }
  EXPECT_TRUE(validHash("abcd"));
  EXPECT_TRUE(validHash(std::string(40, 'f')));
  EXPECT_FALSE(validHash(std::string(41, '1')));
  EXPECT_FALSE(validHash("abc"));
  EXPECT_FALSE(validHash("ABCD"));
  EXPECT_EQ(stashPushArgs("  ", true, {}), (std::vector<std::string>{"stash", "push", "--include-untracked"}));
  EXPECT_EQ(stashPushArgs(" wip ", false, {"a", "b"}),
            (std::vector<std::string>{"stash", "push", "--message=wip", "--", "a", "b"}));
}

TEST(StashPush, AMessageThatLooksLikeTheSeparatorStashesOnlyThePaths) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("a.txt", "a\n");
  repo.Write("b.txt", "b\n");
  repo.Commit("first");
  repo.Write("a.txt", "a changed\n");
  repo.Write("b.txt", "b changed\n");
  for (const char* message : {"--", "-m", "--include-untracked"}) {
    SCOPED_TRACE(message);
    auto pushed = gitrun::gitCombined(kSync, repo.path(), gitrun::kDefaultTimeout, stashPushArgs(message, true, {"a.txt"}));
    ASSERT_TRUE(pushed.ok()) << pushed.text;
    EXPECT_EQ(base::TrimSpace(repo.Git({"stash", "list", "-1", "--format=%s"})), "On main: " + std::string(message));
    EXPECT_EQ(*base::ReadFile(repo.path() + "/a.txt"), "a\n");
    EXPECT_EQ(*base::ReadFile(repo.path() + "/b.txt"), "b changed\n");
    repo.Git({"stash", "pop"});
  }
}

TEST(Restore, TrackedBackUntrackedGone) {
  gittest::Repo repo;
  repo.Write("t.txt", "one\n");
  repo.Commit("first");
  repo.Write("t.txt", "changed\n");
  repo.Git({"add", "t.txt"});
  repo.Write("new.txt", "new\n");
  ASSERT_TRUE(restorePaths(kSync, repo.path(), {"t.txt", "new.txt"}));
  EXPECT_EQ(*base::ReadFile(repo.path() + "/t.txt"), "one\n");
  EXPECT_FALSE(base::Exists(repo.path() + "/new.txt"));
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");

  repo.Write("dir/untracked.txt", "x\n");
  auto r = restorePaths(kSync, repo.path(), {"dir"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "remove dir: ")) << r.error().Message();
}

// Only git's own "not in the index" makes a path untracked, and so removed:
// a look-up that failed for any other reason (the request gone, an index
// git cannot read) says nothing of the path, and a tracked file with the
// person's work in it stays where it is while the discard fails.
TEST(Restore, AFailedLookUpRemovesNothingAndIsNoSuccess) {
  struct Case {
    std::string name;
    bool cancelled;
    bool unreadable_index;
  } cases[] = {
      {"the request was cancelled", true, false},
      {"the index cannot be read", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gittest::Repo repo;
    repo.Identify();
    repo.Write("t.txt", "one\n");
    repo.Commit("first");
    repo.Write("t.txt", "the person's work\n");
    if (c.unreadable_index) {
      ASSERT_TRUE(base::WriteFileAtomic(repo.path() + "/.git/index", "not an index", 0644));
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancelled) cancel();
    auto r = restorePaths(ctx, repo.path(), {"t.txt"});
    cancel();
    EXPECT_FALSE(r) << "a discard that never reached git answered success";
    auto left = base::ReadFile(repo.path() + "/t.txt");
    ASSERT_TRUE(left) << "a tracked file was removed as if it were untracked";
    EXPECT_EQ(*left, "the person's work\n");
  }
}

// A merge in which main changed f.txt and side deleted it.
struct DeletedByTheirs {
  gittest::Repo repo;
  DeletedByTheirs() {
    repo.Write("f.txt", "base\n");
    repo.Write("g.txt", "base\n");
    repo.Commit("base");
    repo.Git({"checkout", "-q", "-b", "side"});
    repo.Git({"rm", "-q", "f.txt"});
    repo.Write("g.txt", "side\n");
    repo.Commit("side");
    repo.Git({"checkout", "-q", "main"});
    repo.Write("f.txt", "main\n");
    repo.Write("g.txt", "main\n");
    repo.Commit("main");
    repo.Git({"merge", "side"}, false);
  }
};

TEST(Resolve, SidesLabelsAndResolutions) {
  DeletedByTheirs m;
  auto sides = conflictSides(kSync, m.repo.path(), "g.txt");
  ASSERT_TRUE(sides) << sides.error().Message();
  EXPECT_EQ(sides->Base, "base\n");
  EXPECT_EQ(sides->Ours, "main\n");
  EXPECT_EQ(sides->Theirs, "side\n");
  EXPECT_TRUE(base::Contains(sides->Merged, "<<<<<<<"));
  EXPECT_EQ(sides->OursLabel, "main");
  EXPECT_EQ(sides->TheirsLabel, "side");

  auto left = resolveWith(kSync, m.repo.path(), "f.txt", "theirs", std::nullopt);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, std::vector<std::string>{"g.txt"});
  EXPECT_FALSE(base::Exists(m.repo.path() + "/f.txt"));

  auto none = resolveWith(kSync, m.repo.path(), "g.txt", "", std::string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*base::ReadFile(m.repo.path() + "/g.txt"), "");
  EXPECT_FALSE(resolveWith(kSync, m.repo.path(), ".git/config", "ours", std::nullopt));
}

// A settled conflict on a script stays a script: the file keeps its mode
// whichever way it is settled, and so does what git stages.
TEST(Resolve, ASettledFileKeepsItsMode) {
  for (const char* take : {"ours", "theirs", ""}) {
    SCOPED_TRACE(take);
    gittest::Repo repo;
    const auto script = [&](std::string_view branch) {
      repo.Write("run.sh", std::string(branch) + "\n");
      ASSERT_EQ(::chmod((repo.path() + "/run.sh").c_str(), 0755), 0);
    };
    script("base");
    repo.Commit("base");
    repo.Diverge(script);
    repo.Git({"merge", "side"}, false);
    auto left = resolveWith(kSync, repo.path(), "run.sh", take, std::string("settled\n"));
    ASSERT_TRUE(left) << left.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat((repo.path() + "/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(base::HasPrefix(repo.Git({"ls-files", "-s", "--", "run.sh"}), "100755 "));
  }
}

// A side taken of a conflict on a link is that link, not a file holding
// the place it leads to.
TEST(Resolve, ALinkTakenStaysALink) {
  for (const char* take : {"ours", "theirs"}) {
    SCOPED_TRACE(take);
    gittest::Repo repo;
    // Each commit's link leads to "<branch>.txt".
    const auto link = [&](std::string_view branch) {
      (void)base::Remove(repo.path() + "/ln");
      ASSERT_EQ(::symlink((std::string(branch) + ".txt").c_str(), (repo.path() + "/ln").c_str()), 0);
    };
    link("base");
    repo.Commit("base");
    repo.Diverge(link);
    repo.Git({"merge", "side"}, false);
    auto left = resolveWith(kSync, repo.path(), "ln", take, std::nullopt);
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_TRUE(left->empty());
    char to[64] = {};
    ASSERT_GT(::readlink((repo.path() + "/ln").c_str(), to, sizeof to - 1), 0) << "the link became a file";
    EXPECT_EQ(std::string(to), std::string(take) == "ours" ? "main.txt" : "side.txt");
    EXPECT_TRUE(base::HasPrefix(repo.Git({"ls-files", "-s", "--", "ln"}), "120000 "));
    auto names = base::ReadDir(repo.path());
    ASSERT_TRUE(names);
    for (const auto& e : *names) EXPECT_FALSE(base::Contains(e.name, ".link-")) << e.name;
  }
}

// The view is JSON text: a side that is not UTF-8 would come out with its
// bytes replaced, and a merged text edited from it would save them so. The
// view refuses such a file, and a side settles it byte for byte.
TEST(Resolve, AFileThatIsNotUTF8IsSettledWithASideNotShown) {
  gittest::Repo repo;
  repo.Write("l.txt", "caf\xE9\n");
  repo.Commit("base");
  repo.Diverge([&](std::string_view branch) {
    repo.Write("l.txt", branch == "side" ? "caf\xE9 side \xFF\n" : "caf\xE9 main\n");
  });
  repo.Git({"merge", "side"}, false);
  auto sides = conflictSides(kSync, repo.path(), "l.txt");
  ASSERT_FALSE(sides) << "the view would carry " << sides->Merged;
  EXPECT_EQ(sides.error().Message(), "l.txt is not UTF-8 text on a side of the conflict; settle it with ours or theirs");
  auto left = resolveWith(kSync, repo.path(), "l.txt", "theirs", std::nullopt);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*base::ReadFile(repo.path() + "/l.txt"), "caf\xE9 side \xFF\n");
}

// The view shows a side empty only where that side deleted the file: a side
// that has the file but cannot be read fails the view, rather than showing
// the file as deleted there.
TEST(Resolve, TheViewShowsASideEmptyOnlyWhereItDeletedTheFile) {
  DeletedByTheirs m;
  auto deleted = conflictSides(kSync, m.repo.path(), "f.txt");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->Base, "base\n");
  EXPECT_EQ(deleted->Ours, "main\n");
  EXPECT_EQ(deleted->Theirs, "");
  const std::string ours = base::TrimSpace(m.repo.Git({"rev-parse", ":2:g.txt"}));
  ASSERT_TRUE(base::Remove(m.repo.path() + "/.git/objects/" + ours.substr(0, 2) + "/" + ours.substr(2)));
  auto unread = conflictSides(kSync, m.repo.path(), "g.txt");
  ASSERT_FALSE(unread) << "our side, its object gone, was shown as \"" << unread->Ours << "\"";
}

// A name so long that ":2:" before it is no file name at all still has its
// sides read, and taking one writes it.
TEST(Resolve, TheSidesOfALongName) {
  gittest::Repo repo;
  const std::string name(253, 'n');
  repo.Write(name, "base\n");
  repo.Commit("base");
  repo.Diverge(name);
  repo.Git({"merge", "side"}, false);
  auto sides = conflictSides(kSync, repo.path(), name);
  ASSERT_TRUE(sides) << sides.error().Message();
  EXPECT_EQ(sides->Base, "base\n");
  EXPECT_EQ(sides->Ours, "main\n");
  EXPECT_EQ(sides->Theirs, "side\n");
  auto left = resolveWith(kSync, repo.path(), name, "theirs", std::nullopt);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(*base::ReadFile(base::Join(repo.path(), name)), "side\n");
}

// Only a side that has no stage deleted the file. A side that git cannot
// read, or a file with no conflict at all, is an error, and the file and
// the index stay as they were.
TEST(Resolve, TakingASideRemovesTheFileOnlyWhenThatSideDeletedIt) {
  DeletedByTheirs m;
  const std::string g = m.repo.path() + "/g.txt";
  const std::string merged = *base::ReadFile(g);
  // Our side of g.txt, its object gone from the store.
  const std::string ours = base::TrimSpace(m.repo.Git({"rev-parse", ":2:g.txt"}));
  ASSERT_TRUE(base::Remove(m.repo.path() + "/.git/objects/" + ours.substr(0, 2) + "/" + ours.substr(2)));
  auto unread = resolveWith(kSync, m.repo.path(), "g.txt", "ours", std::nullopt);
  ASSERT_FALSE(unread);
  ASSERT_TRUE(base::Exists(g));
  EXPECT_EQ(*base::ReadFile(g), merged);
  EXPECT_NE(m.repo.Git({"ls-files", "-u", "--", "g.txt"}), "");

  m.repo.Write("h.txt", "kept\n");
  m.repo.Git({"add", "h.txt"});
  for (const char* take : {"ours", "theirs"}) {
    auto plain = resolveWith(kSync, m.repo.path(), "h.txt", take, std::nullopt);
    ASSERT_FALSE(plain) << take;
    EXPECT_EQ(plain.error().Message(), "h.txt is not in conflict");
    ASSERT_TRUE(base::Exists(m.repo.path() + "/h.txt"));
    EXPECT_EQ(*base::ReadFile(m.repo.path() + "/h.txt"), "kept\n");
  }
  EXPECT_EQ(m.repo.Git({"ls-files", "--", "h.txt"}), "h.txt");
}

// A side of a conflict is the repository's content: past the cap the view
// refuses it by its size instead of holding it (a sparse file costs the
// disk nothing, yet read whole it would not fit in memory), and says how
// the file can still be settled.
TEST(Resolve, ASidePastTheCapIsRefused) {
  const std::string refusal =
      "g.txt is larger than 67108864 bytes on a side of the conflict; settle it with ours or theirs";
  {
    DeletedByTheirs m;
    const std::string merged = m.repo.path() + "/g.txt";
    const int fd = ::open(merged.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int sized = ::ftruncate(fd, off_t{1} << 41);
    ::close(fd);
    ASSERT_EQ(sized, 0);
    auto sides = conflictSides(kSync, m.repo.path(), "g.txt");
    ASSERT_FALSE(sides);
    EXPECT_EQ(sides.error().Message(), refusal);
    EXPECT_TRUE(Is(sides.error(), ErrTooLarge));
  }
  // One byte past the cap on our side, the file in the working copy small.
  gittest::Repo repo;
  repo.Write("g.txt", "base\n");
  repo.Commit("base");
  repo.Git({"checkout", "-q", "-b", "side"});
  repo.Write("g.txt", "side\n");
  repo.Commit("side");
  repo.Git({"checkout", "-q", "main"});
  ASSERT_EQ(::truncate((repo.path() + "/g.txt").c_str(), (off_t{64} << 20) + 1), 0);
  repo.Commit("main");
  repo.Git({"merge", "side"}, false);
  repo.Write("g.txt", "small\n");
  auto sides = conflictSides(kSync, repo.path(), "g.txt");
  ASSERT_FALSE(sides);
  EXPECT_EQ(sides.error().Message(), refusal);
  auto left = resolveWith(kSync, repo.path(), "g.txt", "theirs", std::nullopt);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(*base::ReadFile(repo.path() + "/g.txt"), "side\n");
}

TEST(Resolve, RebaseLabelsOntoAnUnnamedCommit) {
  gittest::Repo repo;
  repo.Write("f.txt", "base\n");
  repo.Commit("base");
  const std::string onto = repo.Diverge("f.txt");
  repo.Git({"reset", "-q", "--hard", "HEAD~1"});
  repo.Git({"checkout", "-q", "side"});
  repo.Git({"rebase", onto}, false);
  auto [ours, theirs] = conflictLabels(kSync, repo.path());
  EXPECT_EQ(ours, "onto " + onto.substr(0, 7));
  EXPECT_EQ(theirs, "your commits (side)");
}

TEST(BranchAndTag, ChecksBeforeGit) {
  gittest::Repo repo;
  repo.Identify();
  repo.Commit("first");
  auto blank = branchOp(kSync, repo.path(), "create", "a b", "", false, "", "");
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->Message(), "ref must be a plain git ref (no leading dash, no whitespace)");
  auto bad_op = branchOp(kSync, repo.path(), "explode", "ok", "", false, "", "");
  ASSERT_TRUE(bad_op.error);
  EXPECT_EQ(bad_op.error->Message(), "op must be create, delete, rename or track");
  auto lock = branchOp(kSync, repo.path(), "create", "x.lock", "", false, "", "");
  ASSERT_TRUE(lock.error);
  EXPECT_EQ(lock.error->Message(), "\"x.lock\" is not a valid branch name");
  EXPECT_FALSE(branchOp(kSync, repo.path(), "create", "topic", "", false, "", "main").error);
  EXPECT_FALSE(branchOp(kSync, repo.path(), "rename", "topic", "renamed", false, "", "").error);
  EXPECT_FALSE(branchOp(kSync, repo.path(), "delete", "renamed", "", true, "", "").error);

  EXPECT_FALSE(tagCreate(kSync, repo.path(), "v1", "--upload-pack=x", "release one").error);
  EXPECT_EQ(repo.Git({"cat-file", "-t", "v1"}), "tag");  // annotated
  EXPECT_EQ(repo.Git({"rev-list", "-n", "1", "v1"}), repo.Git({"rev-parse", "HEAD"}));  // dashed ref dropped
  auto bad_tag = tagCreate(kSync, repo.path(), "v..1", "", "");
  ASSERT_TRUE(bad_tag.error);
  EXPECT_EQ(bad_tag.error->Message(), "\"v..1\" is not a valid tag name");
}

TEST(Stash, ListNewestFirst) {
  gittest::Repo repo;
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  repo.Write("a.txt", "2\n");
  repo.Git({"stash", "push", "-q", "-m", "one"});
  repo.Write("a.txt", "3\n");
  repo.Git({"stash", "push", "-q", "-m", "two"});
  auto list = stashList(kSync, repo.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Ref, "stash@{0}");
  EXPECT_EQ((*list)[0].Msg, "On main: two");
  EXPECT_GT((*list)[0].At, 0);
}

}  // namespace
}  // namespace qvl::gitops
