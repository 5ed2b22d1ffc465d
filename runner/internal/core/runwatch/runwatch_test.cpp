#include "runner/internal/core/runwatch/runwatch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::runwatch {
namespace {

using namespace std::chrono_literals;

// Started as "<this test> runwatch", the test program is the watch.
[[maybe_unused]] const int kWatchMode = [] {
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (cmdline) {
    auto parts = base::Split(*cmdline, std::string_view("\0", 1));
    if (parts.size() > 1 && parts[1] == kModeWord) std::_Exit(Main(STDIN_FILENO));
  }
  return 0;
}();

std::string selfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The live processes whose starting environment holds `entry`.
std::vector<pid_t> carrying(const std::string& entry) {
  std::vector<pid_t> out;
  auto list = base::ReadDir("/proc");
  if (!list) return out;
  for (const auto& e : *list) {
    if (e.name.empty() || e.name[0] < '1' || e.name[0] > '9') continue;
    auto stat = base::ReadFile("/proc/" + e.name + "/stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || stat->substr(close + 2, 1) == "Z") continue;
    auto env = base::ReadFile("/proc/" + e.name + "/environ");
    if (!env) continue;
    for (const auto& v : base::Split(*env, std::string_view("\0", 1))) {
      if (v == entry) out.push_back(std::stoi(e.name));
    }
  }
  return out;
}

// A piece of work: a group led by a sleep, and a process that left the
// group for a session of its own; both carry `entry`.
struct Work {
  std::string entry;
  std::optional<proc::Child> leader;
  proc::GroupMark group;

  explicit Work(const std::string& key) : entry("QVL_WATCH_TEST=" + key) {
    auto child = proc::Start(Context::Background(),
                             proc::Command{.argv = {"/bin/sh", "-c", "setsid sleep 61 & exec sleep 60"},
                                           .env = std::vector<std::string>{"PATH=/usr/bin:/bin", entry}});
    EXPECT_TRUE(child);
    if (!child) return;
    leader.emplace(std::move(*child));
    EXPECT_TRUE(testutil::Eventually([&] { return carrying(entry).size() == 2; }, 10s));
    if (auto g = proc::MarkGroup(leader->Pid())) group = *g;
  }
  ~Work() {
    for (pid_t p : carrying(entry)) ::kill(p, SIGKILL);
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
};

TEST(Parse, ReadsTheThreeLinesAndRefusesTheRest) {
  struct Case {
    std::string line;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"B run-A QVL_RUN_ID=run-A", true},
      {"G run-A 4242 99 0f0e-boot", true},
      {"E run-A", true},
      {"", false},
      {"B run-A", false},
      {"B run-A novalue", false},
      {"B run-A =x", false},
      {"B run-A QVL_RUN_ID=run-A extra", false},
      {"B  run-A QVL_RUN_ID=run-A", false},
      {"B run\x01 A=b", false},
      {"G run-A 1 99 boot", false},
      {"G run-A -5 99 boot", false},
      {"G run-A 12x 99 boot", false},
      {"G run-A 4242 99", false},
      {"G run-A 4242 99999999999999999999999 boot", false},
      {"E run-A more", false},
      {"X run-A", false},
      {"BB run-A A=b", false},
      {"B " + std::string(129, 'k') + " A=b", false},
      {"B k " + std::string(300, 'v') + "=1", false},
  };
  for (const auto& c : cases) {
    auto n = Parse(c.line);
    EXPECT_EQ(static_cast<bool>(n), c.ok) << c.line;
    if (n) {
      EXPECT_EQ(Format(*n), c.line + "\n");
    }
  }
}

TEST(Book, KeepsWhatIsOpenAcrossPiecesAndSkipsALongLineWhole) {
  Book b;
  const std::string text = "B run-1 M=1\nB run-2 M=2\nG run-2 4242 7 boot\nE run-1\nB run-3 M=3\n";
  // One byte at a time: lines are whole only at their line feed.
  for (char c : text) b.Feed(std::string_view(&c, 1));
  EXPECT_EQ(b.Open(), (std::vector<std::string>{"run-2", "run-3"}));
  // A line past the limit goes whole, also the end that it seems to hold.
  b.Feed("E run-2" + std::string(kMaxLine, ' ') + "\nE run-3\n");
  EXPECT_EQ(b.Open(), (std::vector<std::string>{"run-2"}));
  // An end of work never begun, a group of unknown work: nothing changes.
  b.Feed("E run-9\nG run-9 4242 7 boot\nB run-2 M=other\n");
  EXPECT_EQ(b.Open(), (std::vector<std::string>{"run-2"}));
}

TEST(Main, TheEndOfItsInputEndsTheOpenWorkAndLeavesTheEndedAlone) {
  Work open("main-open");
  Work ended("main-ended");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::jthread watch([fd = sv[1]] {
    (void)Main(fd);
    ::close(fd);
  });
  std::string lines;
  for (Work* w : {&open, &ended}) {
    const std::string key = w->entry.substr(w->entry.find('=') + 1);
    lines += Format({.kind = Note::Kind::kBegin, .key = key, .entry = w->entry, .group = {}});
    lines += Format({.kind = Note::Kind::kGroup, .key = key, .entry = {}, .group = w->group});
  }
  lines += "E main-ended\n";
  ASSERT_EQ(::write(sv[0], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(sv[0]);  // as the kernel does when the runner dies
  watch.join();
  EXPECT_EQ(carrying(open.entry), std::vector<pid_t>{});
  EXPECT_EQ(carrying(ended.entry).size(), 2u);
  ASSERT_TRUE(open.leader);
  auto st = open.leader->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL);
}

TEST(Watch, AGoneRunnerEndsItsWorkAndAWatchThatDiedIsStartedAgainAndToldAll) {
  Work first("watch-first");
  Work second("watch-second");
  Work done("watch-done");
  pid_t watch_pid = 0;
  {
    Watch w(selfExe());
    w.Begin("watch-first", first.entry);
    watch_pid = w.Pid();
    ASSERT_GT(watch_pid, 0);
    w.Group("watch-first", first.group);
    // The watch dies while the runner lives: the next note starts another,
    // which hears of the work begun before too.
    ASSERT_EQ(::kill(watch_pid, SIGKILL), 0);
    // Dead once it is a zombie (or gone): its memory, and so its command
    // line, goes earlier in its exit than its descriptors, and a note
    // written before those close still reaches the dying watch.
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto stat = base::ReadFile("/proc/" + std::to_string(watch_pid) + "/stat");
          if (!stat) return true;
          const size_t close = stat->rfind(')');
          return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
        },
        10s));
    w.Begin("watch-second", second.entry);
    w.Begin("watch-done", done.entry);
    w.End("watch-done");
    EXPECT_NE(w.Pid(), watch_pid);
    EXPECT_GT(w.Pid(), 0);
    // Leaving closes the runner's end, as its death would.
  }
  EXPECT_EQ(carrying(first.entry), std::vector<pid_t>{});
  EXPECT_EQ(carrying(second.entry), std::vector<pid_t>{});
  EXPECT_EQ(carrying(done.entry).size(), 2u);
}

TEST(Watch, WithoutAProgramNothingStarts) {
  Watch w("");
  w.Begin("k", "A=b");
  EXPECT_EQ(w.Pid(), 0);
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput, 3); }

}  // namespace
}  // namespace qvl::runwatch
