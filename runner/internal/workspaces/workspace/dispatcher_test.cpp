#include "runner/internal/workspaces/workspace/dispatcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/descriptors.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {
namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("dispatcher") {}
};

void write(const std::string& path, std::string_view data) { ASSERT_TRUE(base::WriteFileAtomic(path, data, 0600)); }

// The history folder under `tmp`, owner-only, holding `files` (name, content).
std::string history(const TempDir& tmp, std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  const std::string dir = tmp.sub(".fleet-runs");
  EXPECT_TRUE(base::MkdirAll(dir, 0700));
  for (const auto& [name, data] : files) write(base::Join(dir, name), data);
  return dir;
}

TEST(Dispatcher, SlotsAndProgramDefaults) {
  for (auto [given, want] : std::vector<std::pair<int, int>>{{0, 3}, {-2, 3}, {1, 1}, {7, 7}}) {
    auto d = NewDispatcher(Manager{.Root = "/nowhere"}, nullptr, "claude", "codex", given, {"", " gem "});
    EXPECT_EQ(d->Slots(), want) << given;
    // OpenCode, not given, is the one the tool path holds, else its bare name.
    EXPECT_EQ(d->Programs(), (std::vector<std::string>{"claude", "codex", "agy", "gem", "grok",
                                                       agentprobe::ResolveAgentBin("", {"opencode"})}));
  }
}

TEST(Dispatcher, MissingHistoryFolderIsFineButOnlyOnce) {
  TempDir tmp;
  auto d = NewDispatcher(Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  ASSERT_TRUE(d->RestoreHistory(base::Join(tmp.path(), ".fleet-runs")));
  EXPECT_TRUE(d->Runs().empty());
  auto again = d->RestoreHistory(base::Join(tmp.path(), ".fleet-runs"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kHistoryLateMessage);
}

TEST(Dispatcher, RestoreTakesCheckpointsAndMarksCutOffRuns) {
  TempDir tmp;
  const std::string dir =
      history(tmp, {{"run-AAA.json", R"({"id":"run-AAA","isolation":"worktree","status":"running"})"},
                    {"run-BBB.json", R"({"id":"run-BBB","isolation":"container","status":"succeeded"})"},
                    {"run-CCC.json", R"({"id":"run-CCC","isolation":"worktree","status":"cancelled"})"},
                    {"run-AAA.jsonl", "\"line\"\n"},  // events: not a checkpoint
                    {".run-AAA.x.tmp", "{"},          // a leftover temporary
                    {"notes.json", "{"}});            // not a run name

  auto d = NewDispatcher(Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  ASSERT_TRUE(d->RestoreHistory(dir));
  auto runs = d->Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["error"], kRestartedMessage);
  EXPECT_EQ(runs[0]["interrupted"], true);
  EXPECT_EQ(runs[1]["status"], "succeeded");
  EXPECT_FALSE(runs[1].contains("interrupted"));
  // A cancelled run whose driver never returned keeps its status.
  EXPECT_EQ(runs[2]["status"], "cancelled");
  EXPECT_EQ(runs[2]["interrupted"], true);
  EXPECT_EQ(d->activeRuns(), 0);

  // The cut-off run's checkpoint was rewritten, owner-only.
  auto saved = base::ReadFile(dir + "/run-AAA.json");
  ASSERT_TRUE(saved);
  auto j = base::Unmarshal(*saved);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["status"], "failed");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/run-AAA.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Dispatcher, BadCheckpointsFailTheHistoryAndStopWrites) {
  TempDir tmp;
  const std::string dir =
      history(tmp, {{"run-ONE.json", R"({"id":"run-TWO","isolation":"worktree","status":"queued"})"},
                    {"run-INP.json", R"({"id":"run-INP","isolation":"inplace","status":"queued"})"},
                    {"run-OK1.json", R"({"id":"run-OK1","isolation":"worktree","status":"queued"})"}});
  ASSERT_EQ(::symlink((dir + "/run-OK1.json").c_str(), (dir + "/run-LNK.json").c_str()), 0);

  auto d = NewDispatcher(Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  auto r = d->RestoreHistory(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "fleet history run-INP.json: invalid history checkpoint\n"
            "fleet history run-LNK.json: not a regular history file\n"
            "fleet history run-ONE.json: invalid history checkpoint");
  ASSERT_TRUE(d->HistoryErr());
  ASSERT_EQ(d->Runs().size(), 1u);
  // It was still waiting for a slot: it never ran, so it is not an unknown
  // outcome but a run that never started.
  EXPECT_EQ(d->Runs()[0]["status"], "cancelled");
  EXPECT_EQ(d->Runs()[0]["error"], kNeverStartedMessage);
  EXPECT_FALSE(d->Runs()[0].contains("interrupted"));
  // A failed history is never written again: the file on disk is unchanged.
  auto saved = base::ReadFile(dir + "/run-OK1.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"queued\""), std::string::npos);
}

TEST(Dispatcher, UnreadableFolderIsAnError) {
  TempDir tmp;
  const std::string file = base::Join(tmp.path(), ".fleet-runs");
  write(file, "not a folder");
  auto d = NewDispatcher(Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  auto r = d->RestoreHistory(file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read fleet history: ")) << r.error().Message();
}

// A listing that could not ask git about a repository (no descriptor left
// to start it with) fails; it never answers without that repository. With
// a few descriptors to spare a listing may get as far as git, or through.
TEST(ManagerList, OutOfDescriptorsFailsRatherThanLeavesOut) {
  TempDir tmp;
  constexpr size_t kTries = 16;
  // Each try lists a root of its own: a repository's status, once read, is
  // remembered.
  std::vector<Manager> roots;
  for (size_t i = 0; i <= kTries; ++i) {
    Manager m{.Root = base::Join(tmp.path(), "ws" + std::to_string(i))};
    const std::string repo = m.Root + "/repo";
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    gittest::RunGit(repo, {"init", "-q", "-b", "main"});
    gittest::RunGit(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    roots.push_back(std::move(m));
  }
  auto warm = roots[kTries].List(Context::Background());
  ASSERT_TRUE(warm) << warm.error().Message();
  ASSERT_EQ(warm->size(), 1u);
  size_t failed = 0;
  for (size_t spare = 0; spare < kTries; ++spare) {
    Result<std::vector<Summary>> list;
    bool full = false;
    {
      testutil::NoFreeDescriptors no_room(spare);
      full = no_room.Full();
      list = roots[spare].List(Context::Background());
    }
    ASSERT_TRUE(full) << spare;
    if (!list) {
      ++failed;
      EXPECT_NE(list.error().Message().find("too many open files"), std::string::npos) << list.error().Message();
      continue;
    }
    ASSERT_EQ(list->size(), 1u) << "with " << spare << " descriptors to spare";
    EXPECT_EQ((*list)[0].ID, "repo");
  }
  EXPECT_GT(failed, 0u);
}

TEST(ManagerList, GitWorkspacesOnly) {
  TempDir tmp;
  Manager m{.Root = base::Join(tmp.path(), "ws")};
  auto none = m.List(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(base::MkdirAll(m.Root + "/plain", 0755));
  ASSERT_TRUE(base::MkdirAll(m.Root + "/repo", 0755));
  auto init = proc::Run(Context::Background(),
                        proc::Command{.argv = {"git", "init", "-q", "-b", "main", m.Root + "/repo"}});
  ASSERT_TRUE(init);
  ASSERT_EQ(init->exit_code, 0) << init->err;
  auto commit = proc::Run(Context::Background(),
                          proc::Command{.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit",
                                                 "-q", "--allow-empty", "-m", "first"},
                                        .dir = m.Root + "/repo"});
  ASSERT_TRUE(commit);
  ASSERT_EQ(commit->exit_code, 0) << commit->err;
  write(m.Root + "/repo/a.txt", "x");
  ASSERT_EQ(::symlink((m.Root + "/repo").c_str(), (m.Root + "/alias").c_str()), 0);
  write(m.Root + "/file", "x");

  auto list = m.List(Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "alias");
  EXPECT_EQ((*list)[1].ID, "repo");
  for (const auto& s : *list) {
    EXPECT_EQ(s.Branch, "main");
    EXPECT_TRUE(s.Dirty);  // a.txt is untracked
    EXPECT_EQ(s.Upstream, "");
    EXPECT_EQ(s.Path, *base::EvalSymlinks(m.Root + "/repo"));
  }
  // A listing right after a change of branch and remote shows both: the
  // shared status cache sees HEAD and the config move.
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = proc::Run(Context::Background(), proc::Command{.argv = args, .dir = m.Root + "/repo"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
  };
  git({"checkout", "-q", "-b", "other"});
  git({"remote", "add", "origin", "https://example.com/repo.git"});
  auto again = m.List(Context::Background());
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[1].Branch, "other");
  EXPECT_EQ((*again)[1].Upstream, "https://example.com/repo.git");

  // The root's entries are remembered while nothing is made, removed or
  // renamed in it; each of those shows in the very next listing.
  ASSERT_EQ(::symlink((m.Root + "/repo").c_str(), (m.Root + "/second").c_str()), 0);
  auto added = m.List(Context::Background());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[2].ID, "second");
  ASSERT_EQ(::rename((m.Root + "/second").c_str(), (m.Root + "/moved").c_str()), 0);
  auto renamed = m.List(Context::Background());
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->size(), 3u);
  EXPECT_EQ((*renamed)[1].ID, "moved");
  ASSERT_EQ(::unlink((m.Root + "/alias").c_str()), 0);
  auto removed = m.List(Context::Background());
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].ID, "moved");
}

}  // namespace
}  // namespace qvl::workspace
