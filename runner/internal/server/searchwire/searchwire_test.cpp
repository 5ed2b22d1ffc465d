// The workspace roots the index reads, the sources it is built from, and
// the kicker's timing on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/searchwire/searchwire.hpp"

namespace qvl::searchwire {
namespace {

using namespace std::chrono_literals;

// Checks the folder listing and source selection against real temporary folders and a map that
// stands in for the environment, and the kicker against a clock moved by hand. For the timing
// tests a Harness runs a real Kicker on its own thread with a rebuild that records its start time
// and fails. At and KickAt move the clock, wake the task and wait for Settled before the test
// looks at the count. The minute given to Eventually is real time, a limit for slow machines, and
// has no part in the simulated times.
TEST(WorkspaceRoots, ListsFoldersResolvedButNeverHomeHiddenOrTheHomeFolder) {
  testutil::TempDir dir;
  const std::string root = dir.sub("ws");
  const std::string home = dir.sub("person");
  const std::string elsewhere = dir.sub("elsewhere");
  for (const auto& d : {root + "/b-repo", root + "/home", root + "/.cache", root + "/a-repo", home, elsewhere}) {
    ASSERT_TRUE(base::MkdirAll(d));
  }
  ASSERT_TRUE(base::WriteFileAtomic(root + "/notes.txt", "not a folder"));
  // This link has an innocent name and leads to the home folder, so only the comparison of
  // resolved paths can leave it out.
  ASSERT_EQ(::symlink(home.c_str(), (root + "/me").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((dir.sub("gone")).c_str(), (root + "/dangling").c_str()), 0);
  // The linked folder comes last because "linked" sorts after "b-repo", and it is reported by its
  // target path.
  EXPECT_EQ(WorkspaceRoots(root, home),
            (std::vector<std::string>{root + "/a-repo", root + "/b-repo", elsewhere}));
  // A home folder reached through a link is still the home folder.
  ASSERT_EQ(::symlink(home.c_str(), dir.sub("home-link").c_str()), 0);
  // Still three: were the home not resolved first, "me" would slip in as a fourth.
  EXPECT_EQ(WorkspaceRoots(root, dir.sub("home-link")).size(), 3u);
  EXPECT_TRUE(WorkspaceRoots(dir.sub("missing"), home).empty());
}

TEST(BuildRecall, AssemblesTheSourcesThatArePresentAndNeedsAFolder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool memory;
    std::string home;
    std::vector<std::string> ids;
    bool built;
  };
  // No case sets a web archive, so "web" is not among the expected ids. The "no home, no folder"
  // case shows that ids are listed even where BuildRecall returns null.
  const std::vector<Case> cases = {
      {"bare", {}, false, "/h", {"files", "media", "agent_memory"}, true},
      {"no home, no folder", {}, true, "", {"files", "media", "memory"}, false},
      {"no home, RECALL_DIR", {{"RECALL_DIR", "/tmp/x"}}, true, "", {"files", "media", "memory"}, true},
      {"docs and cloud",
       {{"RECALL_DOCS_DIR", "/d"}, {"RECALL_CLOUD_URL", "http://c/"}, {"RECALL_CLOUD_TOKEN", "t"}},
       true,
       "/h",
       {"files", "media", "memory", "agent_memory", "docs", "cloud"},
       true},
      {"cloud needs both", {{"RECALL_CLOUD_URL", "http://c"}}, false, "/h", {"files", "media", "agent_memory"}, true},
      {"agent memory off", {{"RECALL_AGENT_MEMORY", "0"}}, true, "/h", {"files", "media", "memory"}, true},
      {"only exactly 0 is off", {{"RECALL_AGENT_MEMORY", "00"}}, false, "/h", {"files", "media", "agent_memory"}, true},
      {"false is not off", {{"RECALL_AGENT_MEMORY", "false"}}, false, "/h", {"files", "media", "agent_memory"}, true},
  };
  for (const auto& c : cases) {
    RecallConfig cfg{.workspaces = "/ws",
                     .home = c.home,
                     .memory = c.memory ? std::make_shared<memory::FileStore>("/nowhere/memory.jsonl") : nullptr,
                     .env = [&c](std::string_view k) {
                       // Reads the case through a reference, which holds because cfg lives no
                       // longer than one pass of the loop.
                       auto it = c.env.find(std::string(k));
                       return it == c.env.end() ? std::string() : it->second;
                     }};
    EXPECT_EQ(RecallSourceIDs(cfg), c.ids) << c.name;
    EXPECT_EQ(BuildRecall(cfg) != nullptr, c.built) << c.name;
  }
  RecallConfig hints{.home = "/h", .env = [](std::string_view) { return std::string(); }};
  const auto h = WhisperModelHints(hints);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], "") << "an unset WHISPER_MODEL keeps its place";
  EXPECT_EQ(h[1], "/h/Library/Application Support/com.quorvel.desktop/models");
  EXPECT_EQ(h[3], "/h/.quorvel/models");
  hints.home = "";
  EXPECT_EQ(WhisperModelHints(hints).size(), 1u);
  // The home is empty here, so the setting alone must be enough to give a folder.
  RecallConfig with_dir{.env = [](std::string_view k) { return k == "RECALL_DIR" ? std::string("/r") : std::string(); }};
  EXPECT_EQ(RecallDir(with_dir).value_or(""), "/r");
}

TEST(MemoryBlock, ThePromptOfWhatIsRememberedNowOrNothing) {
  testutil::TempDir dir;
  auto mem = std::make_shared<memory::Service>(memory::Service::Config{
      .Store = std::make_shared<memory::FileStore>(dir.sub("memory.jsonl")), .Summarizer = nullptr, .Now = nullptr});
  auto block = MemoryBlock(mem);
  // With nothing remembered the block is the prompt of an empty list; "" is kept for an absent
  // service or a failed read.
  EXPECT_EQ(block(), memory::Prompt({}));
  ASSERT_TRUE(mem->Remember({.Kind = "fact", .Text = "deploys go through the staging lane"}));
  // Read anew at each call: what was remembered since is in the block.
  const std::string now = block();
  EXPECT_NE(now.find("deploys go through the staging lane"), std::string::npos) << now;
  EXPECT_EQ(now, memory::Prompt(*mem->Recall(0)));
  EXPECT_EQ(MemoryBlock(nullptr)(), "");
  // A ledger that cannot be read gives no block rather than a failure.
  ASSERT_TRUE(base::MkdirAll(dir.sub("fifo")));
  ASSERT_EQ(::mkfifo(dir.sub("fifo/memory.jsonl").c_str(), 0600), 0);
  auto broken = std::make_shared<memory::Service>(memory::Service::Config{
      .Store = std::make_shared<memory::FileStore>(dir.sub("fifo/memory.jsonl")), .Summarizer = nullptr, .Now = nullptr});
  EXPECT_EQ(MemoryBlock(broken)(), "");
}

// A clock that only the test moves; every move wakes the kicker.
struct ManualClock {
  // Atomic because the test thread writes it while the kicker's thread reads it.
  std::atomic<int64_t> ns{0};
  Kicker* kicker = nullptr;
  std::chrono::nanoseconds Now() const { return std::chrono::nanoseconds(ns.load()); }
  void Set(std::chrono::nanoseconds t) {
    // The new time is stored before the poke; the other way round the task could wake, read the
    // old time and sleep again.
    ns.store(t.count());
    kicker->Poke();
  }
};

// Owns everything one timing test needs. `mu` guards `starts` and `log`, which the kicker's thread
// fills and the test reads.
struct Harness {
  ManualClock clock;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> starts;
  std::unique_ptr<Kicker> kicker;
  std::pair<Context, std::function<void()>> ctx = WithCancel(Context::Background());
  std::jthread task;

  Harness() {
    kicker = std::make_unique<Kicker>(
        [this](const Context&) -> Result<> {
          std::lock_guard lock(mu);
          starts.push_back(clock.Now());
          // Failing on purpose shows that an error reaches the log and does not stop the loop:
          // later rebuilds still come.
          return Fail(Error("disk full"));
        },
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          log.emplace_back(line);
        },
        KickerOptions{.now = [this] { return clock.Now(); }});
    clock.kicker = kicker.get();
    task = std::jthread([this] { kicker->Run(ctx.first); });
    // Run sets its first fifteen-minute mark from the clock as it starts, so the clock may not
    // move until the task is waiting.
    EXPECT_TRUE(testutil::Eventually([this] { return kicker->Settled(); }, 1min));
  }
  ~Harness() {
    // Cancel comes before join, since Run ends only with its context. The join must be over before
    // the members that the callbacks use are destroyed.
    ctx.second();
    task.join();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  // Moves the clock and waits until the task has taken it in.
  void At(std::chrono::nanoseconds t) {
    clock.Set(t);
    ASSERT_TRUE(testutil::Eventually([this] { return kicker->Settled(); }, 1min));
  }
  void KickAt(std::chrono::nanoseconds t) {
    clock.Set(t);
    kicker->Kick();
    ASSERT_TRUE(testutil::Eventually([this] { return kicker->Settled(); }, 1min));
  }
  // Although declared after `task`, it exists before the constructor's body starts the thread.
  std::vector<std::string> log;
};

TEST(Kicker, ABurstOfKicksGivesOneRebuildAfterTheQuietSpell) {
  Harness h;
  for (int i = 0; i < 10; ++i) h.KickAt(std::chrono::milliseconds(500 * i));  // the last at 4.5 s
  // 24.4 s is a tenth of a second short of the 24.5 s at which the last kick's quiet spell ends.
  h.At(4500ms + 19900ms);
  EXPECT_EQ(h.count(), 0u) << "rebuilt before the quiet spell was over";
  h.At(4500ms + 20s);
  ASSERT_TRUE(testutil::Eventually([&] { return h.count() == 1; }, 1min));
  // Far past the quiet spell and the gap but short of fifteen minutes, so a second rebuild here
  // could only come from a kick that was not merged.
  h.At(200s);
  EXPECT_EQ(h.count(), 1u) << "one burst, one rebuild";
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.starts[0], 24500ms);
  // The log can be read now: the task does not count as settled during a rebuild, and the failure
  // is logged before it waits again.
  ASSERT_FALSE(h.log.empty());
  EXPECT_EQ(h.log[0], "recall: refresh failed: disk full");
}

TEST(Kicker, TwoRefreshesStartAtLeastTheGapApart) {
  Harness h;
  h.KickAt(0s);
  h.At(20s);
  ASSERT_TRUE(testutil::Eventually([&] { return h.count() == 1; }, 1min));
  h.KickAt(50s);  // 30 s after the rebuild; its quiet spell ends at 70 s
  // The quiet spell is over, but the last start was at 20 s, so the refresh is held until 20 + 60
  // = 80 s.
  h.At(70s);
  EXPECT_EQ(h.count(), 1u) << "the second refresh came less than a minute after the first";
  h.At(79s);
  EXPECT_EQ(h.count(), 1u);
  h.At(80s);
  ASSERT_TRUE(testutil::Eventually([&] { return h.count() == 2; }, 1min));
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.starts[1] - h.starts[0], 60s);
}

TEST(Kicker, RefreshesEveryFifteenMinutesWithoutKicks) {
  Harness h;
  h.At(14min + 59s);
  EXPECT_EQ(h.count(), 0u);
  h.At(15min);
  ASSERT_TRUE(testutil::Eventually([&] { return h.count() == 1; }, 1min));
  // A kick's refresh does not move the cadence.
  h.KickAt(16min);
  // 80 s after the refresh at 15 min, so the gap adds no delay to this one.
  h.At(16min + 20s);
  ASSERT_TRUE(testutil::Eventually([&] { return h.count() == 2; }, 1min));
  // Had the kick's refresh restarted the period, the next would be due only at 31 min 20 s.
  h.At(30min);
  ASSERT_TRUE(testutil::Eventually([&] { return h.count() == 3; }, 1min));
}

}  // namespace
}  // namespace qvl::searchwire
