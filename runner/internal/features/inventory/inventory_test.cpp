#include "runner/internal/features/inventory/inventory.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::inventory {
namespace {

using base::Json;
using namespace std::chrono_literals;

class Copy {
 public:
  void Put(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(dir_.sub(rel))));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub(rel), text));
  }
  void Link(const std::string& rel, const std::string& target) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(dir_.sub(rel))));
    ASSERT_EQ(::symlink(target.c_str(), dir_.sub(rel).c_str()), 0);
  }
  Json Load(const Limits& limits = DefaultLimits()) const {
    auto inv = LoadWith(Context::Background(), dir_.path(), limits);
    EXPECT_TRUE(inv) << inv.error().Message();
    return inv ? ToJSON(*inv) : Json();
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
};

constexpr std::string_view kSkill = "---\nname: review\ndescription: |\n  Looks at a change\n  closely.\n---\nbody\n";

TEST(Inventory, NothingThereIsEmptyAndMissing) {
  Copy copy;
  EXPECT_EQ(base::Marshal(copy.Load()),
            R"({"logic":{"source":{"path":"src/apps/api/edge/admin/src/data/atlas.snapshot.json","state":"missing",)"
            R"("command":"node scripts/repo/product-atlas.mjs"},"joints":[],"domains":[],"features":[],"gaps":[]},)"
            R"("skills":{"homes":[],"skills":[],"truncated":false},)"
            R"("map":{"source":{"path":"docs/map/graph.json","state":"missing","command":"pnpm map"},"nodes":[],"edges":[]}})");
}

TEST(Inventory, SkillsWithHomesAliasesAndMerging) {
  Copy copy;
  copy.Put("SKILL.md", kSkill);                  // in the root: not a skill
  copy.Put("one/SKILL.md", kSkill);              // one folder deep: not a skill
  copy.Put(".claude/skills/review/SKILL.md", kSkill);
  copy.Put(".agents/skills/review/SKILL.md", kSkill);  // same name, same bytes: merged
  copy.Put(".agents/skills/other/SKILL.md", std::string(kSkill) + "changed\n");  // same name, other bytes
  copy.Put(".claude/skills/bare/SKILL.md", "---\nname: x\nno closing line\n");
  copy.Put(".claude/skills/sync.mjs", "");
  copy.Put("node_modules/pkg/skills/x/SKILL.md", kSkill);  // never entered
  copy.Link("docs/skills", "../.claude/skills");
  copy.Link("docs/agent", "../.claude");
  copy.Link("docs/out", "/tmp");                   // out of the copy: ignored
  copy.Link("docs/file", "../.claude/skills/sync.mjs");  // a file: ignored
  copy.Link(".claude/skills/linked/SKILL.md", "../review/SKILL.md");  // a link is not read
  const Json inv = copy.Load();
  const Json& skills = inv["skills"];
  EXPECT_EQ(base::Marshal(skills["homes"]),
            R"([{"path":".agents/skills","aliases":[],"count":2},)"
            R"({"path":".claude/skills","aliases":["docs/agent/skills","docs/skills"],"sync":".claude/skills/sync.mjs",)"
            R"("count":2}])");
  EXPECT_EQ(base::Marshal(skills["skills"]),
            R"([{"name":"review","description":"Looks at a change closely.","homes":[".agents/skills"],)"
            R"("files":[".agents/skills/other/SKILL.md"]},)"
            R"({"name":"review","description":"Looks at a change closely.","homes":[".agents/skills",".claude/skills"],)"
            R"("files":[".agents/skills/review/SKILL.md",".claude/skills/review/SKILL.md"]},)"
            R"({"name":"bare","description":"","homes":[".claude/skills"],"files":[".claude/skills/bare/SKILL.md"]}])");
  EXPECT_EQ(skills["truncated"], Json(false));
}

TEST(Inventory, DocumentStates) {
  Copy copy;
  copy.Put("src/apps/api/edge/admin/src/data/atlas.snapshot.json",
           R"({"totals":{"n":1.5},"joints":null,"features":[{"name":"a","part":"p"}],"gaps":[{"rule":"r"}],"x":1})");
  copy.Put("docs/map/graph.json", R"({"nodes":[{"id":"n","kind":"k","name":"m"}],"edges":"no"})");
  copy.Put("docs/map/MAP.md", "# map");
  const Json inv = copy.Load();
  EXPECT_EQ(base::Marshal(inv["logic"]),
            R"({"source":{"path":"src/apps/api/edge/admin/src/data/atlas.snapshot.json","state":"ok",)"
            R"("command":"node scripts/repo/product-atlas.mjs"},"totals":{"n":1.5},"joints":[],"domains":[],)"
            R"("features":[{"name":"a","title":"","summary":"","domain":"","status":"","part":"p","joints":{},"hosts":[]}],)"
            R"("gaps":[{"rule":"r","features":[]}]})");
  EXPECT_EQ(inv["map"]["source"]["state"], Json("unreadable"));  // edges is no list
  EXPECT_EQ(inv["map"]["doc"], Json("docs/map/MAP.md"));

  Copy big;
  big.Put("src/apps/api/edge/admin/src/data/atlas.snapshot.json", std::string((size_t{2} << 20) + 1, ' '));
  big.Link("docs/map/graph.json", "../../src/apps/api/edge/admin/src/data/atlas.snapshot.json");
  const Json b = big.Load();
  EXPECT_EQ(b["logic"]["source"]["state"], Json("unreadable"));
  EXPECT_EQ(b["map"]["source"]["state"], Json("unreadable"));  // a link is not read
}

TEST(Inventory, TheWalkStopsAtItsEntryLimit) {
  Copy copy;
  for (int i = 0; i < 30; ++i) copy.Put("a" + std::to_string(100 + i) + "/s/SKILL.md", kSkill);
  const Json inv = copy.Load(Limits{.Entries = 20, .Time = 4s, .Skills = 2000});
  EXPECT_EQ(inv["skills"]["truncated"], Json(true));
  EXPECT_LT(inv["skills"]["homes"].size(), 30u);
  const Json few = copy.Load(Limits{.Entries = 200000, .Time = 4s, .Skills = 3});
  EXPECT_EQ(few["skills"]["truncated"], Json(true));
  EXPECT_EQ(few["skills"]["homes"].size(), 3u);  // a100, a101, a102: the first three files
}

// A working copy may hold folders nested far deeper than any real tree:
// the walk goes through them within its limits and never runs out of
// stack, and a skill at the bottom of the chain is found.
TEST(Inventory, AChainOfFoldersDeeperThanTheStackIsWalked) {
  // One descriptor is held per level on the way down, as many as the
  // process may have open.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int depth = static_cast<int>(std::min<rlim_t>(rl.rlim_cur - 200, 10000));
  ASSERT_GT(depth, 3000);
  Copy copy;
  copy.Put(".claude/skills/review/SKILL.md", kSkill);
  // Made and unmade through descriptors: the path of the bottom is far
  // longer than any path the system takes whole.
  std::vector<int> fds;
  fds.push_back(::open(copy.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fds.back(), 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), "d", 0755), 0) << i;
    const int next = ::openat(fds.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    fds.push_back(next);
  }
  ASSERT_EQ(::mkdirat(fds.back(), "skills", 0755), 0);
  const int skills = ::openat(fds.back(), "skills", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::mkdirat(skills, "deep", 0755), 0);
  const int deep = ::openat(skills, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int file = ::openat(deep, "SKILL.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(deep);
  ::close(skills);
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  fds.resize(1);

  const Json inv = copy.Load();
  EXPECT_EQ(inv["skills"]["truncated"], Json(false));
  EXPECT_EQ(inv["skills"]["homes"].size(), 2u) << base::Marshal(inv["skills"]["homes"]);

  // Taken down level by level from the bottom, each from its parent.
  std::vector<int> down = {fds[0]};
  for (int i = 0; i < depth; ++i) {
    const int next = ::openat(down.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    down.push_back(next);
  }
  {
    const int s = ::openat(down.back(), "skills", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int d = ::openat(s, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::unlinkat(d, "SKILL.md", 0), 0);
    ::close(d);
    ASSERT_EQ(::unlinkat(s, "deep", AT_REMOVEDIR), 0);
    ::close(s);
    ASSERT_EQ(::unlinkat(down.back(), "skills", AT_REMOVEDIR), 0);
  }
  for (size_t i = down.size() - 1; i > 0; --i) {
    ::close(down[i]);
    ASSERT_EQ(::unlinkat(down[i - 1], "d", AT_REMOVEDIR), 0) << i;
  }
  ::close(down[0]);
}

TEST(Inventory, OneWalkForConcurrentRequestsAndAGiveUpLeavesIt) {
  Copy copy;
  copy.Put("z/s/SKILL.md", kSkill);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  SetWalkHookForTest([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  });
  const int64_t before = WalksStarted();
  auto [quit_ctx, quit] = WithCancel(Context::Background());
  Result<Inventory> gave_up = Fail(Error("not yet"));
  Json a, b;
  {
    std::jthread first([&, ctx = quit_ctx] { gave_up = LoadWith(ctx, copy.path(), DefaultLimits()); });
    ASSERT_TRUE(testutil::Eventually([&] { return WaitingFor(copy.path()) == 1; }, 1min));
    std::jthread second([&] { a = copy.Load(); });
    std::jthread third([&] { b = copy.Load(); });
    ASSERT_TRUE(testutil::Eventually([&] { return WaitingFor(copy.path()) == 3; }, 1min));
    quit();  // the first gives up; the walk goes on for the others
    ASSERT_TRUE(testutil::Eventually([&] { return WaitingFor(copy.path()) == 2; }, 1min));
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  SetWalkHookForTest(nullptr);
  EXPECT_EQ(WalksStarted() - before, 1);
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(Is(gave_up.error(), ErrCanceled));
  EXPECT_EQ(a["skills"]["skills"].size(), 1u);
  EXPECT_EQ(base::Marshal(a), base::Marshal(b));
  // A later request starts a walk of its own.
  EXPECT_EQ(copy.Load()["skills"]["skills"].size(), 1u);
  EXPECT_EQ(WalksStarted() - before, 2);
}

// A walk runs on a task of its own, past the request that started it, and
// takes itself out of the table of walks in flight as it ends: the table
// must outlast the exit handlers. Here the process exits while a request
// still waits for a walk held by the hook; the handler registered first
// runs after the table is torn down, lets the walk end, and holds the exit
// open while the walk and its request finish.
std::atomic<bool> g_release{false};
std::atomic<bool> g_answered{false};

void ExitWhileAWalkIsInFlight() {
  char tmpl[] = "/tmp/inventory-exit-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::_Exit(2);
  static const std::string root = tmpl;
  if (!base::MkdirAll(root + "/z/s") || !base::WriteFileAtomic(root + "/z/s/SKILL.md", kSkill)) std::_Exit(2);
  std::atexit([] {
    g_release = true;
    // The walk and its request end before the sanitizer's last checks.
    for (int i = 0; i < 5000 && !g_answered.load(); ++i) std::this_thread::sleep_for(1ms);
    (void)base::RemoveAll(root);
  });
  SetWalkHookForTest([] {
    while (!g_release.load()) std::this_thread::sleep_for(1ms);
  });
  // Never joined: it must still run while the process exits.
  (void)new std::jthread([] {
    auto inv = LoadWith(Context::Background(), root, DefaultLimits());
    if (!inv || inv->skills.skills.size() != 1) std::_Exit(3);
    g_answered = true;
    for (;;) std::this_thread::sleep_for(1s);
  });
  for (int i = 0; i < 60000 && WaitingFor(root) != 1; ++i) std::this_thread::sleep_for(1ms);
  std::exit(0);
}

TEST(Inventory, AWalkStillInFlightAsTheProcessExitsReadsNoFreedTable) {
  // A fresh process: the handler must be registered before the table is built.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileAWalkIsInFlight(), ::testing::ExitedWithCode(0), "");
}

TEST(Inventory, AnEndedContextIsTheOnlyError) {
  Copy copy;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = LoadWith(ctx, copy.path(), DefaultLimits());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  auto none = LoadWith(Context::Background(), copy.path() + "/not-there", DefaultLimits());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->skills.homes.empty());
}

}  // namespace
}  // namespace qvl::inventory
