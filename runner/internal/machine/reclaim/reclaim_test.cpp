// The scan, git's judgment, quiet time and the removal with receipts, on
// trees made with real git, real lsof and real child processes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"
#include "runner/internal/machine/reclaim/fixture_test.hpp"

namespace qvl::reclaim {
namespace {

using namespace std::chrono_literals;
using testing::Age;
using testing::AgeTree;
using testing::Find;
using testing::kMonth;
using testing::Lines;
using testing::MakeProject;
using testing::Sandbox;
using testing::Seams;
using testing::Q;
using testing::Write;

using testing::Bg;

// ---- small formatters and options

TEST(RoundDays, WholeDaysFrom48HoursAndWholeHoursBelow) {
  // The value is cut down, not rounded to the nearest unit: 47h54min is still below 48h and gives
  // 47h, 71h holds two whole days and gives 2d, and 59min gives 0h. The pair 47h54min and 48h
  // marks the point where the unit changes from hours to days.
  const std::vector<std::pair<base::Duration, std::string>> cases = {
      {std::chrono::days(14), "14d"}, {24h, "24h"}, {47h + 54min, "47h"}, {48h, "2d"},
      {71h, "2d"},                    {10h + 5min, "10h"}, {59min, "0h"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(roundDays(d), want) << base::FormatDuration(d);
}

TEST(OptionsIdle, HasAOneDayFloorAndFourteenDaysByDefault) {
  // Zero stands for an age that was not given and yields the default of 14 days. A value below the
  // floor is raised to 24h, and that includes the negative one: -5h becomes 24h and is not taken
  // as missing.
  const std::vector<std::pair<base::Duration, base::Duration>> cases = {
      {0s, std::chrono::days(14)}, {2h, 24h}, {-5h, 24h}, {24h, 24h}, {std::chrono::days(30), std::chrono::days(30)},
  };
  for (const auto& [older, want] : cases) {
    Options o;
    o.OlderThan = older;
    EXPECT_EQ(o.idle(), want) << base::FormatDuration(older);
  }
}

TEST(ItemClassAndLabel, FollowProviderAndRestore) {
  // The four items cover the ways a class is chosen. The cache has no Restore and is still
  // "cache", so its provider decides. The two ollama items differ in that the server has no way
  // back and becomes "judgment", while the model has a pull command and becomes "restorable".
  Item dir{.Path = "/p/node_modules", .Kind = "node_modules", .Restore = "npm install"};
  Item cache{.Provider = "cache", .Path = "/h/Library/Caches/go-build", .Kind = "go-build"};
  Item server{.Provider = "ollama", .Ref = "ollama", .Kind = "server"};
  Item model{.Provider = "ollama", .Ref = "llama3:8b", .Kind = "model", .Restore = "ollama pull llama3:8b"};
  EXPECT_EQ(dir.Class(), "restorable");
  EXPECT_EQ(cache.Class(), "cache");
  EXPECT_EQ(server.Class(), "judgment");
  EXPECT_EQ(model.Class(), "restorable");
  EXPECT_EQ(dir.Label(), "/p/node_modules");
  EXPECT_EQ(server.Label(), "ollama");
  EXPECT_EQ(model.Label(), "ollama model llama3:8b");
  // The server has no path, Keep or Note, and those keys are missing from the text, while zero
  // sizes and the empty restore are still written. An unset LastTouched comes out as the first day
  // of year 1, so a reader must not take it for a real touch.
  EXPECT_EQ(base::Marshal(ToJson(server)),
            R"({"provider":"ollama","ref":"ollama","kind":"server","bytes":0,"frees":0,)"
            R"("lastTouched":"0001-01-01T00:00:00Z","restore":""})");
}

// ---- the scan's walk

TEST(Scan, FindsBuildFoldersOnlyWhereTheWalkMayGo) {
  Sandbox box;
  Seams seams;
  seams.Open({});
  const std::string code = box.code();
  const std::string app = MakeProject(code, "app");
  // The scan reports a build folder and does not look for more inside it, so this nested
  // node_modules must not appear in the expected list. Its size belongs to the outer folder.
  Write(app + "/node_modules/inner/node_modules/x.js", "x");
  Write(app + "/packages/ui/package.json", "{}");
  Write(app + "/packages/ui/.next/x", "x");
  // The name matches a build folder, but it lies inside .git, where the walk does not go. Offering
  // it would mean offering a part of the repository's own data.
  Write(app + "/.git/node_modules/x", "x");
  const std::string rust = MakeProject(code, "rust", "target", "Cargo.toml");
  // A root named node_modules is entered; what lies inside it counts.
  const std::string nmroot = code + "/nm/node_modules";
  // This folder is passed as a root of its own below, so the walk starts inside it. That is how
  // pkg/.turbo is found although its path runs through a node_modules.
  Write(nmroot + "/pkg/package.json", "{}");
  Write(nmroot + "/pkg/.turbo/x", "x");
  // A build folder reached only through a link is not found.
  Write(box.sub("elsewhere/proj/package.json"), "{}");
  Write(box.sub("elsewhere/proj/node_modules/x"), "x");
  // The target holds a manifest and a node_modules, so it would be found if the walk followed
  // links. The link sits directly in the root, which leaves the link itself as the reason it is
  // passed over.
  ASSERT_EQ(::symlink(box.sub("elsewhere/proj").c_str(), (code + "/linked").c_str()), 0);

  // The roots overlap on purpose: app and nmroot both lie inside code. Each folder must still come
  // back once, so the exact list below also checks that a folder reached from two roots is not
  // reported twice.
  auto items = Scan(Bg(), Options{.Roots = {code, app, nmroot}});
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  std::vector<std::string> paths;
  for (const auto& it : *items) paths.push_back(it.Path);
  // Scan orders its result by Frees, so the paths are sorted here to compare the set of folders
  // apart from that order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{app + "/node_modules", app + "/packages/ui/.next", code + "/nm/node_modules",
                                             nmroot + "/pkg/.turbo", rust + "/target"}));
  // The inner root was recorded by the outer walk and stays as a root.
  EXPECT_EQ(Find(*items, nmroot).Keep, "refused " + Q(nmroot) + ": it is a root, not something inside one");
  // Largest frees first.
  for (size_t i = 1; i < items->size(); ++i) EXPECT_GE((*items)[i - 1].Frees, (*items)[i].Frees);
}

TEST(Scan, NeedsSomethingToLookAtAndRefusesAWideRoot) {
  Sandbox box;
  auto none = Scan(Bg(), Options{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "reclaim: nothing to look at: name folders, or ask for the models or the caches");
  // One wide root fails the whole scan, although the other root is acceptable. The caller gets an
  // error and no partial list.
  auto wide = Scan(Bg(), Options{.Roots = {box.code(), "/"}});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().Message(), "reclaim: root \"/\" is too wide, name a project or a folder of projects");
}

TEST(Scan, EqualFreesKeepTheWalkOrder) {
  Sandbox box;
  Seams seams;
  seams.Open({});
  // The projects are made in the order c, a, b, but the result is expected as a, b, c. The walk
  // therefore goes by name and not by creation, and the later ordering by Frees must keep ties in
  // place, since the three folders are equal at 1024 bytes.
  for (const char* name : {"c", "a", "b"}) MakeProject(box.code(), name);
  auto items = Scan(Bg(), Options{.Roots = {box.code()}});
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Path, box.code() + "/a/node_modules");
  EXPECT_EQ((*items)[1].Path, box.code() + "/b/node_modules");
  EXPECT_EQ((*items)[2].Path, box.code() + "/c/node_modules");
  for (const auto& it : *items) {
    EXPECT_EQ(it.Keep, "") << it.Path;
    EXPECT_EQ(it.Bytes, 1024);
    EXPECT_EQ(it.Restore, "install dependencies again (pnpm install, npm install or bun install)");
  }
}

// ---- the measure

TEST(Measure, HardLinkedFilesCountInBytesButNotInFrees) {
  Sandbox box;
  const std::string nm = box.sub("p/node_modules");
  // Bytes is 100 + 1000 = 1100, as the linked file counts in full. Frees is 100, because the data
  // of the shared file has a second name in store and stays on disk when this one goes. The
  // symlink's 5000-byte target and the fifo add nothing to either number.
  Write(nm + "/one", std::string(100, 'x'));
  Write(box.sub("store/shared"), std::string(1000, 's'));
  ASSERT_EQ(::link(box.sub("store/shared").c_str(), (nm + "/linked").c_str()), 0);
  Write(box.sub("outside"), std::string(5000, 'o'));
  ASSERT_EQ(::symlink(box.sub("outside").c_str(), (nm + "/symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((nm + "/fifo").c_str(), 0600), 0);
  auto sizes = measure(nm, deviceOf);
  ASSERT_TRUE(sizes.has_value()) << sizes.error().Message();
  EXPECT_EQ(sizes->first, 1100);
  EXPECT_EQ(sizes->second, 100);
}

TEST(Measure, RefusesATreeThatHoldsAMountPoint) {
  Sandbox box;
  const std::string nm = box.sub("p/node_modules");
  Write(nm + "/deep/inner/x", "x");
  // The lookup is passed in, so a mount point can be played without mounting anything. Every path
  // reports device 1 except deep/inner, which reports 9, and that change of device below the top
  // folder is what makes measure refuse the tree.
  auto sizes = measure(nm, [&](const std::string& p) -> Result<uint64_t> { return p == nm + "/deep/inner" ? 9 : 1; });
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().Message(), "refused " + Q(nm) + ": it holds a mount point at " + nm + "/deep/inner");
  // A folder that is gone gives a refusal that carries the lstat error, not a size of zero. A
  // caller can't mistake a vanished folder for an empty one.
  auto gone = measure(box.sub("none"), deviceOf);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Message().starts_with("refused " + Q(box.sub("none")) + ": lstat "));
}

// ---- git's judgment

TEST(GitJudge, KeepsWhatGitDoesNotCallDisposable) {
  Sandbox box;
  const std::string code = box.code();
  // Not a repository at all.
  Write(code + "/plain/package.json", "{}");
  Write(code + "/plain/node_modules/x", "x");
  // A committed node_modules.
  const std::string committed = MakeProject(code, "committed");
  // The -f is needed because the project's ignore rules cover node_modules, and git add would
  // otherwise refuse the file. Once committed, b.js is tracked although its folder is still
  // ignored, so being ignored is not enough to be disposable.
  gittest::RunGit(committed, {"add", "-f", "node_modules/b.js"});
  gittest::RunGit(committed, {"commit", "-q", "-m", "vendor"});
  // A target that .gitignore does not cover.
  const std::string unignored = MakeProject(code, "unignored", "target", "Cargo.toml");
  // Emptying .gitignore takes target out of the ignore rules. The change is committed next, so the
  // missing rule is what remains for git to report about the folder.
  Write(unignored + "/.gitignore", "");
  gittest::RunGit(unignored, {"commit", "-q", "-am", "no ignores"});
  // Status shows a staged removal inside an ignored folder.
  const std::string staged = MakeProject(code, "staged");
  gittest::RunGit(staged, {"add", "-f", "node_modules/b.js"});
  gittest::RunGit(staged, {"commit", "-q", "-m", "vendor"});
  // With --cached the file leaves the index but stays on disk. git ls-files then lists nothing
  // tracked inside, while git status still shows the staged deletion. This is the case that the
  // tracked-file check alone would let through.
  gittest::RunGit(staged, {"rm", "-q", "--cached", "node_modules/b.js"});
  const std::string fine = MakeProject(code, "fine");
  // An index git cannot read: the run's own error is the reason.
  const std::string broken = MakeProject(code, "broken");
  Write(broken + "/.git/index", "garbage");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {code + "/plain/node_modules", "refused " + Q(code + "/plain/node_modules") + ": not inside a git repository"},
      {committed + "/node_modules",
       "refused " + Q(committed + "/node_modules") + ": a tracked file lives inside (node_modules/b.js)"},
      {unignored + "/target", "refused " + Q(unignored + "/target") + ": not ignored by git"},
      {staged + "/node_modules", "refused " + Q(staged + "/node_modules") + ": git status is not empty inside it"},
      {fine + "/node_modules", ""},
  };
  // The broken index is checked outside the table because its message holds git's own text, which
  // may differ between git releases. The test pins the start, the exit status at the end, and that
  // the command name is not written twice in a row.
  auto unreadable = gitJudge(Bg(), broken + "/node_modules");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("refused " + Q(broken + "/node_modules") + ": git ls-files: "))
      << unreadable.error().Message();
  EXPECT_TRUE(unreadable.error().Message().ends_with(": exit status 128")) << unreadable.error().Message();
  EXPECT_EQ(unreadable.error().Message().find("git ls-files: git ls-files"), std::string::npos);
  for (const auto& [path, want] : cases) {
    auto r = gitJudge(Bg(), path);
    if (want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error().Message(), want);
    }
  }
}

TEST(GitJudge, WithoutGitOnThePathEveryFolderStays) {
  Sandbox box;
  const std::string app = MakeProject(box.code(), "app");
  // The project has to be made before this line, since building it runs git. From here on PATH
  // names a folder without a git in it, and the judgment must turn that into a refusal instead of
  // treating silence as consent.
  testutil::ScopedEnv env("PATH", box.sub("empty-bin"));
  auto r = gitJudge(Bg(), app + "/node_modules");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("refused " + Q(app + "/node_modules") + ": git cannot run: "))
      << r.error().Message();
  Seams seams;
  seams.Open({});
  // The scan as a whole still succeeds without git. The failure is recorded per folder in Keep, so
  // the user sees each folder together with the reason it stays.
  auto items = Scan(Bg(), Options{.Roots = {box.code()}});
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(Find(*items, app + "/node_modules").Keep.starts_with("refused " + Q(app + "/node_modules") + ": git cannot run: "));
}

TEST(DefaultBranch, PrefersOriginHeadThenMainThenMaster) {
  gittest::Repo repo;
  repo.Write("a", "1");
  repo.Commit("first");
  EXPECT_EQ(defaultBranch(Bg(), repo.path()), "refs/heads/main");
  // Renaming the branch, rather than adding one, leaves a single local name at each step: main,
  // then master, then trunk. The name trunk is not one that is tried, so the answer is empty until
  // a remote HEAD exists.
  repo.Git({"branch", "-m", "main", "master"});
  EXPECT_EQ(defaultBranch(Bg(), repo.path()), "refs/heads/master");
  repo.Git({"branch", "-m", "master", "trunk"});
  EXPECT_EQ(defaultBranch(Bg(), repo.path()), "");
  repo.Git({"update-ref", "refs/remotes/origin/trunk", "HEAD"});
  // refs/remotes/origin/HEAD is a symbolic ref, and the answer is the ref it points to, not its
  // own name. This is how a default branch called trunk can be found at all.
  repo.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  EXPECT_EQ(defaultBranch(Bg(), repo.path()), "refs/remotes/origin/trunk");
}

// ---- quiet time

class Quiet : public ::testing::Test {
 protected:
  void SetUp() override {
    seams_.Open({});
    app_ = MakeProject(box_.code(), "app");
    nm_ = app_ + "/node_modules";
  }
  // Judges the one folder nm_ as if no file were open and the listing had worked, so Keep can come
  // only from the guard, git, the measure or the quiet time. Any Roots in opts are replaced by the
  // sandbox root; the other options are used as given.
  Item Judge(Options opts = {}) {
    opts.Roots = {box_.code()};
    auto guard = NewGuard(opts.Roots);
    EXPECT_TRUE(guard.has_value());
    return evaluate(Bg(), *guard, nm_, opts, {}, std::nullopt);
  }
  Sandbox box_;
  Seams seams_;
  std::string app_;
  std::string nm_;
};

TEST_F(Quiet, EveryPlaceThatShowsActivityCounts) {
  Item quiet = Judge();
  EXPECT_EQ(quiet.Keep, "");
  EXPECT_EQ(quiet.Bytes, 1024);
  EXPECT_EQ(quiet.Frees, 1024);

  struct Case {
    std::string path;
    base::Duration ago;
    std::string want;
  };
  // The signs are the folder itself, its direct entries, the project's manifest, and git's index
  // and HEAD log. The texts follow the cut to whole units: 50h reads 2d, while 30h is below 48h
  // and stays 30h.
  const std::vector<Case> cases = {
      {nm_, 10h, "touched 10h ago, offered after 14d of quiet"},
      {nm_ + "/b.js", 50h, "touched 2d ago, offered after 14d of quiet"},
      {nm_ + "/a", 5h, "touched 5h ago, offered after 14d of quiet"},
      {app_ + "/package.json", std::chrono::days(3), "touched 3d ago, offered after 14d of quiet"},
      {app_ + "/.git/index", std::chrono::days(2), "touched 2d ago, offered after 14d of quiet"},
      {app_ + "/.git/logs/HEAD", 30h, "touched 30h ago, offered after 14d of quiet"},
  };
  for (const auto& c : cases) {
    // One path at a time is made recent and then set back to a month, so each case sees only its
    // own sign. Without the reset, an earlier and newer touch would hide the later ones.
    Age(c.path, c.ago);
    Item it = Judge();
    EXPECT_EQ(it.Keep, c.want) << c.path;
    Age(c.path, kMonth);
  }
  // Deeper entries and folders beside it are not signs of activity.
  Age(nm_ + "/a/index.js", 1h);
  // Creating the file renews the time of src, so the two folders are aged again below. The new
  // file itself keeps its fresh time, and the folder must still be offered: work on the sources
  // does not count until it shows in git or the manifest.
  Write(app_ + "/src/new.js", "x");
  Age(app_ + "/src", kMonth);
  Age(app_, kMonth);
  EXPECT_EQ(Judge().Keep, "");
}

TEST_F(Quiet, ARepositoryPulseNewerThanTheFolderIsItsLastTouch) {
  // The rest of the project is a month old, so HEAD at 20 days is the newest sign. It is past the
  // 14 days and the folder is still offered, but LastTouched must report the 20 days and not the
  // folder's own age. The hour of tolerance covers the time the test takes.
  Age(app_ + "/.git/HEAD", std::chrono::days(20));
  Item it = Judge();
  EXPECT_EQ(it.Keep, "");
  EXPECT_NEAR(double(base::Time::Now().Sub(it.LastTouched).count()), double(base::Duration(std::chrono::days(20)).count()),
              double(base::Duration(1h).count()));
}

TEST_F(Quiet, TheQuietTimeHasAOneDayFloor) {
  // The 2h asked for is raised to 24h. An age of 30h passes, and 20h does not, although it is ten
  // times what was asked. The message names the 24h that were applied, not the 2h.
  AgeTree(app_, 30h);
  EXPECT_EQ(Judge(Options{.OlderThan = 2h}).Keep, "");
  AgeTree(app_, 20h);
  EXPECT_EQ(Judge(Options{.OlderThan = 2h}).Keep, "touched 20h ago, offered after 24h of quiet");
}

TEST_F(Quiet, AFailedListingOrAnOpenFileKeepsTheFolder) {
  auto guard = NewGuard({box_.code()});
  ASSERT_TRUE(guard.has_value());
  // The last argument is the error from listing open files. When it is set, nothing is known about
  // who uses the folder, so the folder is kept even though the list of open files is empty.
  Item failed = evaluate(Bg(), *guard, nm_, {}, {}, Error("cannot list open files: lsof printed nothing"));
  EXPECT_EQ(failed.Keep, "refused " + Q(nm_) + ": cannot list open files: lsof printed nothing");
  // node_modules2/x begins with the same characters as the folder's path but is not inside it. The
  // match has to end at a path separator, so the reason must name the second file, not the first.
  Item held = evaluate(Bg(), *guard, nm_, {}, {app_ + "/node_modules2/x", nm_ + "/a/index.js"}, std::nullopt);
  EXPECT_EQ(held.Keep, "in use: a process has " + nm_ + "/a/index.js open");
  // A file of the project outside the folder does not count (not a worktree).
  Item beside = evaluate(Bg(), *guard, nm_, {}, {app_ + "/src/main.js"}, std::nullopt);
  EXPECT_EQ(beside.Keep, "");
}

TEST(FinishedWorktree, AMergedCleanLinkedWorktreeGoesAfterOneDay) {
  Sandbox box;
  Seams seams;
  seams.Open({});
  const std::string main = MakeProject(box.code(), "app");
  const std::string wt = box.code() + "/app-feature";
  // The new branch starts at main's current commit, so everything on it is already in the default
  // branch. With no edits in the worktree, it counts as finished from the start.
  gittest::RunGit(main, {"worktree", "add", "-q", "-b", "feature", wt});
  Write(wt + "/node_modules/x.js", std::string(10, 'x'));
  Write(main + "/node_modules/y.js", "y");
  // Three days lies between the two limits in play: more than the one day for a finished worktree
  // and less than the 30 days asked for in opts. The same age therefore gives different answers
  // for the worktree and the main copy.
  AgeTree(box.code(), std::chrono::days(3));

  Options opts{.Roots = {box.code()}, .OlderThan = kMonth};
  auto guard = NewGuard(opts.Roots);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(finishedWorktree(Bg(), wt + "/node_modules"), wt);
  // The main working copy is never a finished worktree.
  EXPECT_EQ(finishedWorktree(Bg(), main + "/node_modules"), std::nullopt);

  Item it = evaluate(Bg(), *guard, wt + "/node_modules", opts, {}, std::nullopt);
  EXPECT_EQ(it.Keep, "");
  EXPECT_EQ(it.Note, "finished worktree: its branch is in the default branch and nothing is uncommitted");
  Item in_main = evaluate(Bg(), *guard, main + "/node_modules", opts, {}, std::nullopt);
  EXPECT_EQ(in_main.Keep, "touched 3d ago, offered after 30d of quiet");
  EXPECT_EQ(in_main.Note, "");

  // The busy check covers the whole worktree.
  Item busy_wt = evaluate(Bg(), *guard, wt + "/node_modules", opts, {wt + "/src/main.js"}, std::nullopt);
  EXPECT_EQ(busy_wt.Keep, "in use: a process has " + wt + "/src/main.js open");

  // One modified file and it is not finished.
  Write(wt + "/src/main.js", "changed\n");
  // The write above made the file recent, so the times are set back to three days. What differs
  // from the first judgment is then the uncommitted change, and the folder falls back to the
  // ordinary 30 days.
  AgeTree(wt, std::chrono::days(3));
  EXPECT_EQ(finishedWorktree(Bg(), wt + "/node_modules"), std::nullopt);
  Item dirty = evaluate(Bg(), *guard, wt + "/node_modules", opts, {}, std::nullopt);
  EXPECT_EQ(dirty.Keep, "touched 3d ago, offered after 30d of quiet");
  // A commit that main does not have: not finished either.
  gittest::RunGit(wt, {"commit", "-q", "-am", "work"});
  EXPECT_EQ(finishedWorktree(Bg(), wt + "/node_modules"), std::nullopt);
}

// ---- the real busy check in a scan

TEST(ScanBusy, AFileHeldOpenByAChildKeepsItsFolderAndNotTheSiblings) {
  Sandbox box;
  const std::string held = MakeProject(box.code(), "held");
  const std::string other = MakeProject(box.code(), "other");
  Write(other + "/node_modules2/open.bin", "x");
  AgeTree(other, kMonth);
  proc::Command cmd;
  // The shell opens both files on descriptors 3 and 4, and exec replaces it with sleep in the same
  // process, which keeps them open. The word sh after the script fills $0, so the two paths arrive
  // as $1 and $2. The second file lies in node_modules2, and holding it must not block
  // node_modules next to it.
  cmd.argv = {"sh", "-c", "exec 3<\"$1\" 4<\"$2\"; echo ready; exec sleep 600", "sh", held + "/node_modules/b.js",
              other + "/node_modules2/open.bin"};
  auto child = proc::Start(Bg(), cmd, proc::StartOptions{.stdout_mode = proc::Stdio::kPipe});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // Reading this line is the handshake: ready is printed after both redirections succeeded, so the
  // files are known to be open before the scan asks lsof. Without it the scan could run first and
  // find nothing.
  ASSERT_EQ(child->ReadStdout().value_or(""), "ready\n");

  auto items = Scan(Bg(), Options{.Roots = {box.code()}});
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  EXPECT_EQ(Find(*items, held + "/node_modules").Keep, "in use: a process has " + held + "/node_modules/b.js open");
  EXPECT_EQ(Find(*items, other + "/node_modules").Keep, "");
  (void)child->Kill();
  (void)child->Wait();
}

TEST(ScanBusy, AnLsofThatPrintsNothingKeepsEveryFolder) {
  Sandbox box;
  const std::string a = MakeProject(box.code(), "a");
  const std::string b = MakeProject(box.code(), "b", "target", "Cargo.toml");
  Write(box.sub("bin/lsof"), "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod(box.sub("bin/lsof").c_str(), 0755), 0);
  testutil::ScopedEnv env("PATH", box.sub("bin") + ":" + proc::Getenv("PATH"));
  auto items = Scan(Bg(), Options{.Roots = {box.code()}});
  ASSERT_TRUE(items.has_value());
  // There is one failed listing, and it is the reason on both folders, whatever their kind.
  // Neither is singled out, since the missing list says nothing about either.
  EXPECT_EQ(Find(*items, a + "/node_modules").Keep,
            "refused " + Q(a + "/node_modules") + ": cannot list open files: exit status 1");
  EXPECT_EQ(Find(*items, b + "/target").Keep, "refused " + Q(b + "/target") + ": cannot list open files: exit status 1");
}

// ---- removal with receipts

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seams_.Open({});
    // Apply refuses to work as root, so the user id it sees is set to an ordinary one. This lets
    // the removal tests run the same way when the test program itself runs as root.
    seams_.Uid(1000);
    receipts_ = box_.sub("home/.quorvel/reclaim/receipts.jsonl");
  }
  Options Opts() const { return Options{.Roots = {box_.code()}, .ReceiptPath = receipts_}; }
  Sandbox box_;
  Seams seams_;
  std::string receipts_;
};

TEST_F(ApplyTest, RemovesAnIgnoredQuietFolderAfterItsReceiptAndNothingElse) {
  const std::string app = MakeProject(box_.code(), "app");
  Write(app + "/node_modules2/keep.js", "keep");
  Write(box_.sub("precious"), "outside the root");
  // A link inside the folder points at a file outside every root. The removal must delete the link
  // and leave its target, which is read back after Apply.
  ASSERT_EQ(::symlink(box_.sub("precious").c_str(), (app + "/node_modules/to-outside").c_str()), 0);
  Write(box_.sub("store/shared"), std::string(4096, 's'));
  ASSERT_EQ(::link(box_.sub("store/shared").c_str(), (app + "/node_modules/linked").c_str()), 0);
  // The writes and links above renewed the times of the folder, so the tree is aged again.
  // Otherwise the scan would keep it as touched 0h ago and nothing would be removed.
  AgeTree(app, kMonth);

  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Keep, "");
  // The hard-linked file adds its 4096 bytes to Bytes, giving 5120, but not to Frees, which stays
  // at 1024. Its data survives under the name in store, and that is checked after the removal.
  EXPECT_EQ((*items)[0].Bytes, 1024 + 4096);
  EXPECT_EQ((*items)[0].Frees, 1024);

  Applied done = Apply(Bg(), *items, Opts());
  ASSERT_FALSE(done.error.has_value()) << done.error->Message();
  EXPECT_TRUE(done.skips.empty());
  ASSERT_EQ(done.removed.size(), 1u);
  EXPECT_FALSE(base::Lstat(app + "/node_modules").has_value());
  EXPECT_EQ(base::ReadFile(box_.sub("precious")).value_or(""), "outside the root");
  EXPECT_EQ(base::ReadFile(box_.sub("store/shared")).value_or("").size(), 4096u);
  EXPECT_TRUE(base::Exists(app + "/node_modules2/keep.js"));
  EXPECT_TRUE(base::Exists(app + "/package.json"));
  EXPECT_TRUE(base::Exists(app + "/src/main.js"));
  // With --ignored, git would print a line for a remaining node_modules. The single line left is
  // the untracked node_modules2, so the ignored folder is gone and no tracked file was changed or
  // deleted.
  EXPECT_EQ(gittest::RunGit(app, {"status", "--porcelain", "--ignored"}), "?? node_modules2/");

  const auto lines = Lines(receipts_);
  ASSERT_EQ(lines.size(), 1u);
  auto rec = base::Unmarshal(lines[0]);
  ASSERT_TRUE(rec.has_value()) << lines[0];
  const std::string run = base::Field(*rec, "run")->as_string();
  // The run id has the form 20250314T091502Z: eight digits, a T, six digits and a Z, which makes
  // 16 characters with the T at index 8.
  EXPECT_EQ(run.size(), 16u);
  EXPECT_EQ(run[8], 'T');
  EXPECT_EQ(run.back(), 'Z');
  EXPECT_TRUE(base::Field(*rec, "at")->as_string().ends_with("Z"));
  EXPECT_EQ(base::Field(*rec, "path")->as_string(), app + "/node_modules");
  EXPECT_EQ(base::Field(*rec, "kind")->as_string(), "node_modules");
  EXPECT_EQ(base::Field(*rec, "bytes")->as_int(), 1024 + 4096);
  EXPECT_EQ(base::Field(*rec, "frees")->as_int(), 1024);
  EXPECT_EQ(base::Field(*rec, "restore")->as_string(), buildKind("node_modules")->Restore);
  // Field gives a null pointer for a key that is not there. A plain build folder has no provider,
  // and a removal that worked has no failure, so both keys are left out rather than written empty.
  EXPECT_EQ(base::Field(*rec, "failed"), nullptr);
  EXPECT_EQ(base::Field(*rec, "provider"), nullptr);

  struct stat file{}, folder{};
  ASSERT_EQ(::stat(receipts_.c_str(), &file), 0);
  ASSERT_EQ(::stat(base::Dir(receipts_).c_str(), &folder), 0);
  // The receipts hold paths from the user's machine, so the file and the folder that Apply creates
  // are open to their owner alone.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(ApplyTest, WhatChangedSinceTheScanIsSkippedWithoutAReceipt) {
  const std::string busy_app = MakeProject(box_.code(), "busy");
  const std::string touched = MakeProject(box_.code(), "touched");
  const std::string tracked = MakeProject(box_.code(), "tracked");
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  for (const auto& it : *items) ASSERT_EQ(it.Keep, "") << it.Path;

  // Meanwhile: a process opens a file in one, a file is written in another,
  // and the third becomes tracked.
  proc::Command cmd;
  cmd.argv = {"sh", "-c", "exec 3<\"$1\"; echo ready; exec sleep 600", "sh", busy_app + "/node_modules/b.js"};
  auto child = proc::Start(Bg(), cmd, proc::StartOptions{.stdout_mode = proc::Stdio::kPipe});
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->ReadStdout().value_or(""), "ready\n");
  Write(touched + "/node_modules/fresh.js", "x");
  // The file is staged but not committed, and that is already enough for git to call it tracked.
  // Staging also writes the index, which counts as activity, so the tree is aged afterwards to
  // leave tracking as the reason.
  gittest::RunGit(tracked, {"add", "-f", "node_modules/b.js"});
  AgeTree(tracked, kMonth);

  // Puts the real listing back in place of the one set in SetUp, so Apply can see the child's open
  // file. The scan above ran with the fixed listing.
  openFiles = listOpenFiles;
  Applied done = Apply(Bg(), *items, Opts());
  ASSERT_FALSE(done.error.has_value()) << done.error->Message();
  EXPECT_TRUE(done.removed.empty());
  ASSERT_EQ(done.skips.size(), 3u);
  std::map<std::string, std::string> why;
  // Reasons are looked up by label, so the test does not depend on the order in which Apply
  // reports the skips.
  for (const auto& s : done.skips) why[s.Label] = s.Why;
  EXPECT_EQ(why[busy_app + "/node_modules"], "in use: a process has " + busy_app + "/node_modules/b.js open");
  EXPECT_EQ(why[touched + "/node_modules"], "touched 0h ago, offered after 14d of quiet");
  EXPECT_EQ(why[tracked + "/node_modules"],
            "refused " + Q(tracked + "/node_modules") + ": a tracked file lives inside (node_modules/b.js)");
  // All three were offered by the scan and refused on the second look. The check comes before the
  // receipt line, so a skipped folder leaves no trace in a file that is meant to list removals.
  EXPECT_TRUE(Lines(receipts_).empty());
  EXPECT_TRUE(base::Exists(busy_app + "/node_modules/b.js"));
  EXPECT_TRUE(base::Exists(touched + "/node_modules/b.js"));
  (void)child->Kill();
  (void)child->Wait();
}

TEST_F(ApplyTest, SkipsKeptItemsUnjudgedAndWhatThisRunWasNotAskedAbout) {
  const std::string app = MakeProject(box_.code(), "app");
  // The first item already carries a reason, which must come back unchanged. The other three are
  // offered, but these options name neither models nor caches, and the provider "other" is
  // unknown. The last one even points at a folder that would pass as a build folder, so its
  // provider is looked at before its path.
  const std::vector<Item> items = {
      Item{.Path = app + "/node_modules", .Kind = "node_modules", .Keep = "a reason from the scan"},
      Item{.Provider = "ollama", .Ref = "llama3:8b", .Kind = "model", .Restore = "ollama pull llama3:8b"},
      Item{.Provider = "cache", .Path = box_.sub("home/Library/Caches/go-build"), .Kind = "go-build"},
      Item{.Provider = "other", .Path = app + "/node_modules", .Kind = "node_modules"},
  };
  Applied done = Apply(Bg(), items, Opts());
  ASSERT_FALSE(done.error.has_value());
  ASSERT_EQ(done.skips.size(), 4u);
  EXPECT_EQ(done.skips[0].Why, "a reason from the scan");
  EXPECT_EQ(done.skips[1].Label, "ollama model llama3:8b");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(done.skips[i].Why, "this run was not asked to look there") << i;

  // A build folder without roots in the options.
  Options no_roots = Opts();
  no_roots.Roots.clear();
  Applied bare = Apply(Bg(), {Item{.Path = app + "/node_modules", .Kind = "node_modules"}}, no_roots);
  ASSERT_EQ(bare.skips.size(), 1u);
  EXPECT_EQ(bare.skips[0].Why, "this run was not asked to look there");
  EXPECT_TRUE(base::Exists(app + "/node_modules/b.js"));
  EXPECT_TRUE(Lines(receipts_).empty());
}

TEST_F(ApplyTest, AnOfferedItemIsCheckedByTheGuardAgain) {
  const std::string app = MakeProject(box_.code(), "app");
  Write(box_.sub("outside/package.json"), "{}");
  Write(box_.sub("outside/node_modules/x"), "x");
  // Both items have an empty Keep, as if a scan had offered them. The first has the right name but
  // lies outside the root. The second lies inside, but its path ends in src, and the Kind it
  // claims does not help: the guard goes by the path itself.
  const std::vector<Item> forged = {
      Item{.Path = box_.sub("outside/node_modules"), .Kind = "node_modules"},
      Item{.Path = app + "/src", .Kind = "node_modules"},
  };
  Applied done = Apply(Bg(), forged, Opts());
  ASSERT_EQ(done.skips.size(), 2u);
  EXPECT_EQ(done.skips[0].Why, "refused " + Q(box_.sub("outside/node_modules")) + ": outside every root");
  EXPECT_EQ(done.skips[1].Why, "refused " + Q(app + "/src") + ": not a known build directory");
  EXPECT_TRUE(base::Exists(box_.sub("outside/node_modules/x")));
  EXPECT_TRUE(base::Exists(app + "/src/main.js"));

  // remove asks its wall right before the removal.
  auto guard = NewGuard({box_.code()});
  ASSERT_TRUE(guard.has_value());
  // Calls remove directly, past the checks in Apply, to show that it asks the guard on its own. A
  // null guard is refused too, so leaving the argument out can't turn the check off.
  auto refused = remove(&*guard, box_.sub("outside/node_modules"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "refused " + Q(box_.sub("outside/node_modules")) + ": outside every root");
  auto nowall = remove(nullptr, app + "/node_modules");
  ASSERT_FALSE(nowall.has_value());
  EXPECT_EQ(nowall.error().Message(), "refused " + Q(app + "/node_modules") + ": no wall to check it against");
  EXPECT_TRUE(base::Exists(app + "/node_modules/b.js"));
}

TEST_F(ApplyTest, RefusesWithoutAReceiptPathAndWhenTheReceiptCannotBeWritten) {
  const std::string app = MakeProject(box_.code(), "app");
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());

  Options no_path = Opts();
  // Without a path the whole run ends in an error, not in one skip per item. The items are never
  // considered, because no removal could be recorded.
  no_path.ReceiptPath.clear();
  Applied none = Apply(Bg(), *items, no_path);
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->Message(), "reclaim: no receipt path, and nothing is removed without a record");

  Options dir_path = Opts();
  // The receipt path is an existing directory here, so the failure comes from opening the file,
  // before any line is written.
  dir_path.ReceiptPath = box_.code();
  Applied dir = Apply(Bg(), *items, dir_path);
  ASSERT_TRUE(dir.error.has_value());
  EXPECT_TRUE(dir.error->Message().starts_with("reclaim: receipt: open " + box_.code())) << dir.error->Message();

  // A line that cannot be written stops the removal before it starts.
  Options full = Opts();
  // On Linux /dev/full can be opened, but each write to it fails for lack of space. The open step
  // therefore succeeds and the failure falls on the receipt line. The folder being intact
  // afterwards proves that the line is written before the removal and not after it.
  full.ReceiptPath = "/dev/full";
  Applied stopped = Apply(Bg(), *items, full);
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_TRUE(stopped.error->Message().starts_with("reclaim: receipt: write /dev/full")) << stopped.error->Message();
  EXPECT_TRUE(stopped.removed.empty());
  EXPECT_TRUE(base::Exists(app + "/node_modules/b.js"));

  Options wide = Opts();
  // Apply checks the roots again and does not rely on the scan having done so. Items found under a
  // narrow root can't be removed under options that name a wide one.
  wide.Roots = {"/"};
  Applied refused = Apply(Bg(), *items, wide);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->Message(), "reclaim: root \"/\" is too wide, name a project or a folder of projects");
  EXPECT_TRUE(base::Exists(app + "/node_modules/b.js"));
}

TEST_F(ApplyTest, AnEmptyListMakesTheReceiptFileAndWritesNothing) {
  // The receipt file is opened before the items are looked at, so it exists afterwards even for an
  // empty list, with nothing in it.
  Applied done = Apply(Bg(), {}, Opts());
  ASSERT_FALSE(done.error.has_value());
  auto text = base::ReadFile(receipts_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
}

TEST_F(ApplyTest, RefusesAsTheSuperuser) {
  MakeProject(box_.code(), "app");
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  // The id is changed after the scan, because scanning is allowed for any user and only the
  // removal is refused.
  seams_.Uid(0);
  Applied seam = Apply(Bg(), *items, Opts());
  ASSERT_TRUE(seam.error.has_value());
  EXPECT_EQ(seam.error->Message(), "reclaim: refusing to remove anything as root");
  // The refusal comes before the receipt is opened. Not even the folder for it is made, which
  // matters because root would own it and the user could not write there later.
  EXPECT_FALSE(base::Lstat(base::Dir(receipts_)).has_value());
  if (::geteuid() != 0) GTEST_SKIP() << "the real refusal needs a run as root";
  effectiveUid = [] { return ::geteuid(); };
  Applied real = Apply(Bg(), *items, Opts());
  ASSERT_TRUE(real.error.has_value());
  EXPECT_EQ(real.error->Message(), "reclaim: refusing to remove anything as root");
  EXPECT_FALSE(base::Lstat(base::Dir(receipts_)).has_value());
  EXPECT_TRUE(base::Exists(box_.code() + "/app/node_modules/b.js"));
}

TEST(Receipt, EncodesInFieldOrderWithHtmlSafeEscapes) {
  Receipt r{.Run = "20250314T091502Z",
            .At = base::Time::FromUnix(1741943702, 120000000),
            .Path = "/p/<a&b>/node_modules",
            .Kind = "node_modules",
            .Bytes = 10,
            .Frees = 5,
            .Restore = "npm install",
            .Failed = "boom"};
  EXPECT_EQ(EncodeReceipt(r),
            R"({"run":"20250314T091502Z","at":"2025-03-14T09:15:02.12Z","path":"/p/\u003ca\u0026b\u003e/node_modules",)"
            R"("kind":"node_modules","bytes":10,"frees":5,"restore":"npm install","failed":"boom"})");
  EXPECT_EQ(r.Label(), "/p/<a&b>/node_modules");
  EXPECT_EQ((Receipt{.Provider = "ollama", .Ref = "m:1"}).Label(), "ollama model m:1");
}

// ---- children: a whole removal as an ordinary user, and real mounts

// Runs this test program again with only `test` selected and `name` in
// QVL_RECLAIM_CHILD, under the `prefix` command (setpriv, unshare); the
// child's exit status is the verdict.
void RunChild(const std::vector<std::string>& prefix, const std::string& test, const std::string& name,
              const std::vector<std::string>& env_extra) {
  // The link is resolved here, in this process. Passed on as it is, /proc/self/exe would be read
  // by the prefix command and name that command's own program instead of this test.
  auto self = base::EvalSymlinks("/proc/self/exe");
  ASSERT_TRUE(self.has_value());
  proc::Command cmd;
  cmd.argv = prefix;
  cmd.argv.push_back(*self);
  cmd.argv.push_back("--gtest_filter=" + test);
  std::vector<std::string> env = proc::SetEnv(proc::ChildEnv(), "QVL_RECLAIM_CHILD", name);
  for (const auto& e : env_extra) {
    // Splits at the first equals sign, so a value may hold further ones. Each entry must contain
    // at least one.
    const size_t eq = e.find('=');
    env = proc::SetEnv(std::move(env), e.substr(0, eq), e.substr(eq + 1));
  }
  cmd.env = env;
  cmd.timeout = std::chrono::seconds(240);
  auto out = proc::Run(Bg(), cmd);
  // A child that ran and failed still gives a value here; an error means it could not be run to
  // its end. The exit status is therefore checked separately, with the child's output as the
  // message.
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  // GoogleTest also exits with 0 when the filter matches nothing or the test was skipped.
  // Requiring one passed test catches a renamed test or a child that skipped itself.
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out << out->err;
}

bool ChildIs(const char* name) {
  const char* v = std::getenv("QVL_RECLAIM_CHILD");
  return v != nullptr && std::string_view(v) == name;
}

// The part that runs as an ordinary user: a whole scan and removal with the
// real user id, real lsof and real git, and a removal that fails.
TEST(ReclaimChild, AsOrdinaryUser) {
  // In a normal run of the whole program the variable is unset and this test skips itself. Its
  // body runs when RunChild starts the program again with the variable set.
  if (!ChildIs("user")) GTEST_SKIP() << "runs as the child of AppliesAsAnOrdinaryUser";
  ASSERT_NE(::geteuid(), 0u);
  Sandbox box;
  const std::string app = MakeProject(box.code(), "app");
  const std::string stuck = MakeProject(box.code(), "stuck");
  // A folder inside that this user may not empty: the removal fails.
  Write(stuck + "/node_modules/locked/f", "x");
  // Deleting an entry needs write permission on the folder that holds it, and 0555 takes that
  // away. Root is not bound by this, so the failure can be produced only as an ordinary user.
  ASSERT_EQ(::chmod((stuck + "/node_modules/locked").c_str(), 0555), 0);
  AgeTree(box.code(), kMonth);
  const std::string receipts = box.sub("home/.quorvel/reclaim/receipts.jsonl");
  Options opts{.Roots = {box.code()}, .ReceiptPath = receipts};

  auto items = Scan(Bg(), opts);
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  // Both folders are offered, the locked one included. The scan does not foresee that a removal
  // will fail, so the failure has to be handled during Apply.
  for (const auto& it : *items) ASSERT_EQ(it.Keep, "") << it.Path;
  Applied done = Apply(Bg(), *items, opts);
  ASSERT_FALSE(done.error.has_value()) << done.error->Message();
  ASSERT_EQ(done.removed.size(), 1u);
  EXPECT_EQ(done.removed[0].Path, app + "/node_modules");
  EXPECT_FALSE(base::Lstat(app + "/node_modules").has_value());
  ASSERT_EQ(done.skips.size(), 1u);
  EXPECT_EQ(done.skips[0].Label, stuck + "/node_modules");
  EXPECT_TRUE(done.skips[0].Why.starts_with("removal failed: ")) << done.skips[0].Why;

  const auto lines = Lines(receipts);
  // One line for app and two for stuck: the line written before the attempt, and a second one with
  // the error once it failed. A failed removal is recorded by adding a line, not by changing the
  // first.
  ASSERT_EQ(lines.size(), 3u);
  std::vector<base::Json> recs;
  for (const auto& l : lines) recs.push_back(base::Unmarshal(l).value_or(base::Json()));
  const std::string run = base::Field(recs[0], "run")->as_string();
  for (const auto& r : recs) EXPECT_EQ(base::Field(r, "run")->as_string(), run);
  // The failed removal: two lines with the same time, the second with `failed`.
  int failed_at = base::Field(recs[1], "failed") != nullptr ? 1 : 2;
  ASSERT_NE(base::Field(recs[failed_at], "failed"), nullptr);
  EXPECT_EQ(base::Field(recs[failed_at - 1], "path")->as_string(), stuck + "/node_modules");
  EXPECT_EQ(base::Field(recs[failed_at - 1], "failed"), nullptr);
  EXPECT_EQ(base::Field(recs[failed_at], "path")->as_string(), stuck + "/node_modules");
  EXPECT_EQ(base::Field(recs[failed_at], "at")->as_string(), base::Field(recs[failed_at - 1], "at")->as_string());
  EXPECT_EQ("removal failed: " + base::Field(recs[failed_at], "failed")->as_string(), done.skips[0].Why);
  // Write permission is given back so the sandbox can be deleted afterwards.
  ASSERT_EQ(::chmod((stuck + "/node_modules/locked").c_str(), 0755), 0);
}

TEST(ReclaimRemoval, AppliesAsAnOrdinaryUser) {
  // A child started by RunChild has the variable set and must not start children of its own.
  if (std::getenv("QVL_RECLAIM_CHILD") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) {
    // Already an ordinary user: the child's part runs here as it is.
    RunChild({}, "ReclaimChild.AsOrdinaryUser", "user", {});
    return;
  }
  auto setpriv = proc::LookPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "no setpriv on this machine";
  // A folder the unprivileged user owns, reachable through ours.
  testutil::TempDir outer("reclaim-user-");
  // Mode 0711 lets other users pass through this folder to tmp without listing it. The inner
  // folder is then handed to the unprivileged user, which needs root and is why this path comes
  // after the check of the user id.
  ASSERT_EQ(::chmod(outer.path().c_str(), 0711), 0);
  const std::string tmp = outer.sub("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp, 0700).has_value());
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  // Changing the user id alone is not enough: root's extra groups are cleared as well, so that
  // file permissions apply to the child as they would to an ordinary user.
  const std::vector<std::string> as_user = {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--inh-caps=-all"};
  // The test program must be reachable for that user where this build lies.
  auto self = base::EvalSymlinks("/proc/self/exe");
  ASSERT_TRUE(self.has_value());
  proc::Command probe;
  probe.argv = as_user;
  // Asks, as the target user, whether the folder is writable and the test program executable. A
  // build below a private home folder would fail the second part, and the test is then skipped,
  // since the child could not even start.
  for (const char* a : {"sh", "-c", "test -w \"$1\" && test -x \"$2\"", "sh"}) probe.argv.emplace_back(a);
  probe.argv.push_back(tmp);
  probe.argv.push_back(*self);
  probe.timeout = std::chrono::seconds(30);
  auto can = proc::Run(Bg(), probe);
  if (!can || can->exit_code != 0) GTEST_SKIP() << "an unprivileged user cannot reach this build";
  // TMPDIR and HOME point at the folder this user owns, as the inherited values may name places it
  // can't write to.
  RunChild(as_user, "ReclaimChild.AsOrdinaryUser", "user", {"TMPDIR=" + tmp, "HOME=" + tmp});
}

// The part that runs in a private mount namespace: real volumes mounted on
// a build folder and deep inside one.
TEST(ReclaimChild, InMountNamespace) {
  if (!ChildIs("mounts")) GTEST_SKIP() << "runs as the child of MountPointsAreNeverCrossed";
  Sandbox box;
  Seams seams;
  seams.Open({});
  // Mounting needs root, while Apply refuses root. The user id that Apply sees is therefore set to
  // 1000 although the process keeps its real rights.
  seams.Uid(1000);
  const std::string on = MakeProject(box.code(), "on");
  const std::string deep = MakeProject(box.code(), "deep");
  ASSERT_TRUE(base::MkdirAll(deep + "/node_modules/pkg/inner", 0755).has_value());
  // Mounting over node_modules hides the files the project was made with. The files written below
  // land on the mounted volumes, and finding them afterwards shows that neither volume was
  // emptied.
  ASSERT_EQ(::mount("tmpfs", (on + "/node_modules").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", (deep + "/node_modules/pkg/inner").c_str(), "tmpfs", 0, "size=1m"), 0);
  Write(on + "/node_modules/on-volume", "v");
  Write(deep + "/node_modules/pkg/inner/on-volume", "v");
  // This has to follow the mounts and the writes, since a new volume has a fresh time at its top.
  // The folders are then old enough, and the mounts are what keeps them.
  AgeTree(box.code(), kMonth);

  Options opts{.Roots = {box.code()}, .ReceiptPath = box.sub("home/receipts.jsonl")};
  auto items = Scan(Bg(), opts);
  ASSERT_TRUE(items.has_value());
  // The two cases give different reasons: the build folder is itself a mount point, or it holds
  // one further down. The second names the inner path, so the user knows what to unmount.
  EXPECT_EQ(Find(*items, on + "/node_modules").Keep, "refused " + Q(on + "/node_modules") + ": it is a mount point");
  EXPECT_EQ(Find(*items, deep + "/node_modules").Keep, "refused " + Q(deep + "/node_modules") +
                                                           ": it holds a mount point at " + deep +
                                                           "/node_modules/pkg/inner");
  // Handed over as if offered, they are still refused; so is the bare removal.
  Applied done = Apply(Bg(),
                       {Item{.Path = on + "/node_modules", .Kind = "node_modules"},
                        Item{.Path = deep + "/node_modules", .Kind = "node_modules"}},
                       opts);
  EXPECT_TRUE(done.removed.empty());
  EXPECT_EQ(done.skips.size(), 2u);
  // This call has no guard and no measure in front of it. The tree removal must notice the mount
  // by itself, as the last barrier if a volume appears after the checks.
  auto bare = base::RemoveTreeNoFollow(deep + "/node_modules/pkg");
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(Is(bare.error(), ErrInvalid));
  EXPECT_TRUE(base::Exists(on + "/node_modules/on-volume"));
  EXPECT_TRUE(base::Exists(deep + "/node_modules/pkg/inner/on-volume"));
  EXPECT_TRUE(Lines(opts.ReceiptPath).empty());

  // A bind mount of a folder of the same volume keeps the device number;
  // the removal still stops at it.
  Write(box.sub("bound/precious"), "p");
  ASSERT_TRUE(base::MkdirAll(box.sub("tree/node_modules/inner"), 0755).has_value());
  // Both sides of a bind mount report the same device number, so comparing devices, as measure
  // does, can't tell them apart. If the removal went on, it would delete bound/precious through
  // the second path.
  ASSERT_EQ(::mount(box.sub("bound").c_str(), box.sub("tree/node_modules/inner").c_str(), nullptr, MS_BIND, nullptr), 0);
  auto bound = base::RemoveTreeNoFollow(box.sub("tree/node_modules"));
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(Is(bound.error(), ErrInvalid));
  EXPECT_TRUE(base::Exists(box.sub("bound/precious")));
  (void)::umount2(box.sub("tree/node_modules/inner").c_str(), MNT_DETACH);
  (void)::umount2((deep + "/node_modules/pkg/inner").c_str(), MNT_DETACH);
  (void)::umount2((on + "/node_modules").c_str(), MNT_DETACH);
}

TEST(ReclaimRemoval, MountPointsAreNeverCrossed) {
  if (std::getenv("QVL_RECLAIM_CHILD") != nullptr) GTEST_SKIP();
  auto unshare = proc::LookPath("unshare");
  if (!unshare) GTEST_SKIP() << "no unshare on this machine";
  proc::Command probe;
  // Tries a real mount and unmount in a namespace of its own, as containers often forbid one or
  // the other. Private propagation keeps these mounts from reaching the rest of the system.
  probe.argv = {*unshare, "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs tmpfs \"$1\" && umount \"$1\"", "sh", "/mnt"};
  probe.timeout = std::chrono::seconds(30);
  auto can = proc::Run(Bg(), probe);
  if (!can || can->exit_code != 0) GTEST_SKIP() << "no private mount namespace here; the device lookup tests stand in";
  // The child runs in a new mount namespace, so mounts it leaves behind disappear when its last
  // process ends, even if an assertion stops it before its own unmounts.
  RunChild({*unshare, "-m", "--propagation", "private"}, "ReclaimChild.InMountNamespace", "mounts", {});
}

}  // namespace
}  // namespace qvl::reclaim
