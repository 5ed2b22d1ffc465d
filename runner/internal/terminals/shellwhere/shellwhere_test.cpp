/*
 * Covers the parsers with fixed text, BranchOf with repositories laid out in a temporary folder,
 * Probe with a clock and a lookup function of its own, and ForegroundMany with a real shell on a
 * pseudo-terminal. The last test depends on working ps and lsof programs and polls, because the
 * shell reaches each state in its own time.
 */
#include "runner/internal/terminals/shellwhere/shellwhere.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/proc/pty.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/core/spawns/spawns.hpp"

// Declared by hand because the fuzz target has no header; the signature must match its definition
// for the link to succeed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::shellwhere {
namespace {

using namespace std::chrono_literals;

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/shellwhere", LLVMFuzzerTestOneInput, 3); }

// The rows cover equal numbers in both fields, a name with a blank behind a path, process id 0 and
// a line of one field. The second name under p20 must not replace the first.
TEST(Parse, PsRowsAndLsofFolders) {
  auto rows = parsePsRows(
      "  10    10 -zsh\n"
      "  11    20 /usr/bin/My Editor\n"
      "  20    20 vim\n"
      "   0     1 kernel\n"
      "junk\n");
  EXPECT_EQ(rows[10], std::make_pair(10, std::string("-zsh")));
  EXPECT_EQ(rows[11].second, "My Editor");
  EXPECT_FALSE(rows.contains(0));
  auto cwds = parseLsofCwds("p10\nfcwd\nn/home/me\np20\nfcwd\nn/home/me/src\nn/other\n");
  EXPECT_EQ(cwds[10], "/home/me");
  EXPECT_EQ(cwds[20], "/home/me/src");
}

TEST(Branch, RepositoriesWorktreesAndDetachedHeads) {
  testutil::TempDir tmp("shellwhere");
  const std::string repo = tmp.path() + "/repo";
  ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
  ASSERT_TRUE(base::MkdirAll(repo + "/src/deep"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/HEAD", "ref: refs/heads/feature/x\n"));
  // The trailing "/." must vanish, and the climb from src/deep must end at repo.
  EXPECT_EQ(BranchOf(repo + "/src/deep/."), std::make_pair(std::string("feature/x"), repo));
  const std::string wt = tmp.path() + "/wt";
  ASSERT_TRUE(base::MkdirAll(repo + "/.git/worktrees/wt"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/worktrees/wt/HEAD", "0123456789abcdef\n"));
  ASSERT_TRUE(base::MkdirAll(wt));
  // The relative path is resolved against wt, which leads back into repo's own .git folder.
  ASSERT_TRUE(base::WriteFileAtomic(wt + "/.git", "gitdir: ../repo/.git/worktrees/wt\n"));
  EXPECT_EQ(BranchOf(wt), std::make_pair(std::string("0123456"), wt));
  EXPECT_EQ(BranchOf("relative/dir"), std::make_pair(std::string(), std::string()));
  // Holds only while no folder above the temporary one contains a .git entry.
  EXPECT_EQ(BranchOf(tmp.path()), std::make_pair(std::string(), std::string()));
}

// The clock is captured by reference, so assigning to now moves the probe's time without sleeping.
TEST(Probe, CachesForItsLifetimeUnlessEnterWasPressedSince) {
  base::Time now = base::Time::Now();
  std::atomic<int> lookups{0};
  Probe p(20s, [&] { return now; }, [&](const std::vector<int>& ids) {
    ++lookups;
    std::map<int, Fg> out;
    for (int id : ids) out[id] = Fg{.Cwd = "/tmp", .Proc = "vim"};
    return out;
  });
  // Two asks for one id need one lookup, and id 0 needs none and gets an empty answer.
  auto a = p.LookMany({{.Pid = 5}, {.Pid = 5}, {.Pid = 0}});
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(a[0].Proc, "vim");
  EXPECT_EQ(a[2].Proc, "");
  (void)p.LookMany({{.Pid = 5}});
  EXPECT_EQ(lookups.load(), 1);
  (void)p.LookMany({{.Pid = 5, .Since = now.Add(1s)}});
  // Since lies 1 s after the cached answer, which makes it stale although its age is 0.
  EXPECT_EQ(lookups.load(), 2);
  now = now.Add(21s);
  (void)p.LookMany({{.Pid = 5}});
  // 21 s exceed the lifetime of 20 s, so age alone forces the third lookup.
  EXPECT_EQ(lookups.load(), 3);
}

TEST(Foreground, AShellThatMovedAndRunsAProgram) {
  testutil::TempDir tmp("shellwhere-real");
  const std::string repo = tmp.path() + "/repo";
  ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/HEAD", "ref: refs/heads/main\n"));
  auto pty = proc::StartPty({.argv = {"/bin/sh", "-i"}, .dir = tmp.path(),
                             .env = std::vector<std::string>{"PATH=/bin:/usr/bin", "PS1=$ "}});
  ASSERT_TRUE(pty);
  const int shell = (*pty)->Pid();
  // At its prompt the shell is its own foreground: its folder, no program.
  Fg at_prompt;
  testutil::Eventually([&] {
    at_prompt = ForegroundMany({shell})[shell];
    return !at_prompt.Cwd.empty();
  });
  EXPECT_EQ(at_prompt.Cwd, base::Clean(tmp.path()));
  EXPECT_EQ(at_prompt.Proc, "");
  // One lookup of any number of shells starts one ps and one lsof, and the
  // runner's spawn counter sees both.
  auto before = spawns::Default().Snapshot().total;
  (void)ForegroundMany({shell, shell, ::getpid()});
  auto after = spawns::Default().Snapshot().total;
  // The shell is passed twice and this process once, yet each counter may rise by one only.
  EXPECT_EQ(after["ps"], before["ps"] + 1);
  EXPECT_EQ(after["lsof"], before["lsof"] + 1);
  // No shells asked: nothing started.
  EXPECT_TRUE(ForegroundMany({}).empty());
  EXPECT_EQ(spawns::Default().Snapshot().total["ps"], after["ps"]);
  ASSERT_TRUE((*pty)->Write("cd repo && sleep 5\n"));
  Fg busy;
  // Until sleep leads the foreground group, a lookup may still show the prompt, hence the wait for
  // the name and not for a folder.
  testutil::Eventually([&] {
    busy = ForegroundMany({shell})[shell];
    return busy.Proc == "sleep";
  });
  EXPECT_EQ(busy.Proc, "sleep");
  // The cd ran in the shell and sleep inherited the folder, so this path alone would not tell
  // which of the two was read; the name does.
  EXPECT_EQ(busy.Cwd, base::Clean(repo));
  EXPECT_EQ(BranchOf(busy.Cwd), std::make_pair(std::string("main"), base::Clean(repo)));
  (void)(*pty)->Close();
}

}  // namespace
}  // namespace qvl::shellwhere
