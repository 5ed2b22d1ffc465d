#include "platform/sys/procstats.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::sys::procstats {
namespace {

TEST(Parse, FieldsNamesWithBlanksAndBadLines) {
  Snapshot s = Parse(
      "    1     0 18860  2.3 init\n"
      "   10     1   512  0.0 tmux: server\n"
      "   11    10     0 12.5 bash\n"
      "garbage line\n"
      "   12    x     0  0.0 broken\n"
      "   13    10\n"
      "   14    11   100  1.0 sleep\n"
      "   15    14     8  0.0\n");
  ASSERT_EQ(s.Procs.size(), 5u);
  EXPECT_EQ(s.Procs.at(15).Name, "");
  EXPECT_EQ(s.Procs.at(10).Name, "tmux: server");
  EXPECT_EQ(s.Procs.at(10).RSSKb, 512);
  EXPECT_DOUBLE_EQ(s.Procs.at(11).CPU, 12.5);
  EXPECT_EQ(s.Procs.at(14).PPid, 11);
  EXPECT_EQ(s.Children.at(10), (std::vector<int>{11}));
  EXPECT_FALSE(s.Children.contains(13));
}

TEST(Subtree, DepthFirstEachPidOnceAndMissingPid) {
  Snapshot s = Parse(
      "1 0 0 0 init\n"
      "5 1 0 0 a\n"
      "6 5 0 0 b\n"
      "7 5 0 0 c\n"
      "8 6 0 0 d\n"
      "9 1 0 0 other\n");
  EXPECT_EQ(s.Subtree(5), (std::vector<int>{5, 6, 8, 7}));
  EXPECT_EQ(s.Subtree(8), (std::vector<int>{8}));
  EXPECT_TRUE(s.Subtree(4242).empty());
  // A damaged table with a parent loop still ends.
  Snapshot loop = Parse("20 21 0 0 x\n21 20 0 0 y\n");
  EXPECT_EQ(loop.Subtree(20), (std::vector<int>{20, 21}));
}

TEST(TreeOf, SumsTheTreeOnceAndZerosForAMissingPid) {
  Snapshot s = Parse(
      "0 0 10 1.0 kernel\n"
      "1 0 100 0.5 init\n"
      "5 1 200 10.0 a\n"
      "6 5 300 20.5 b\n"
      "7 6 400 0.0 c\n"
      "9 1 999 50.0 other\n");
  Tree t = s.TreeOf(5);
  EXPECT_EQ(t.RSSKb, 900);
  EXPECT_DOUBLE_EQ(t.CPU, 30.5);
  EXPECT_EQ(t.Procs, 3);
  // A process listed as its own parent is counted once.
  Tree k = s.TreeOf(0);
  EXPECT_EQ(k.Procs, 6);
  EXPECT_EQ(k.RSSKb, 2009);
  Tree none = s.TreeOf(4242);
  EXPECT_EQ(none.Procs, 0);
  EXPECT_EQ(none.RSSKb, 0);
  EXPECT_EQ(base::Marshal(ToJSON(t)), R"({"rssKb":900,"cpu":30.5,"procs":3})");
}

TEST(Top, ByMemoryAndByCpuTiesByPidWithoutPidZeroOrOne) {
  Snapshot s = Parse(
      "0 0 9000 90.0 kernel\n"
      "1 0 9000 90.0 init\n"
      "30 1 500 5.0 c\n"
      "20 1 500 7.0 b\n"
      "40 1 800 5.0 d\n"
      "10 1 100 7.0 a\n");
  auto [mem, cpu] = s.Top(3, {20});
  auto pids = [](const std::vector<TopProc>& l) {
    std::vector<int> out;
    for (const auto& p : l) out.push_back(p.Pid);
    return out;
  };
  EXPECT_EQ(pids(mem), (std::vector<int>{40, 20, 30}));
  EXPECT_EQ(pids(cpu), (std::vector<int>{10, 20, 30}));
  EXPECT_TRUE(mem[1].Ours);
  EXPECT_FALSE(mem[0].Ours);
  EXPECT_EQ(base::Marshal(ToJSON(mem[1])), R"({"pid":20,"name":"b","rssKb":500,"cpu":7,"ours":true})");
  auto [all_mem, all_cpu] = s.Top(10, {});
  EXPECT_EQ(all_mem.size(), 4u);
  EXPECT_EQ(all_cpu.size(), 4u);
  auto [none_mem, none_cpu] = s.Top(0, {});
  EXPECT_TRUE(none_mem.empty());
  EXPECT_TRUE(none_cpu.empty());
}

TEST(Take, SeesARealProcessTreeAndIsShared) {
  proc::Command cmd{.argv = {"sh", "-c", "sleep 30 & sleep 30 & wait"}};
  auto child = proc::Start(Context::Background(), cmd);
  ASSERT_TRUE(child) << child.error().Message();
  const int pid = child->Pid();
  // The shell has started both sleeps once it shows two children.
  std::vector<int> tree;
  for (int i = 0; i < 100 && tree.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto fresh = Parse([] {
      auto out = proc::Run(Context::Background(), {.argv = {"ps", "-axo", "pid=,ppid=,rss=,pcpu=,comm="}});
      return out ? out->out : std::string();
    }());
    tree = fresh.Subtree(pid);
  }
  ASSERT_EQ(tree.size(), 3u);
  auto snap = Take(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  // Either this snapshot already shows the tree or it was taken just
  // before; the next one within 2 s is the very same snapshot.
  auto again = Take(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(snap->get(), again->get());
  EXPECT_TRUE((*snap)->Procs.contains(static_cast<int>(::getpid())));
  EXPECT_EQ((*snap)->Procs.at(static_cast<int>(::getpid())).PPid, static_cast<int>(::getppid()));
  (void)child->SignalGroup(SIGKILL);
  (void)child->Wait();
}

TEST(Take, LetsGoOfTheTableOnceItIsNoLongerHandedOut) {
  // A table of every process on the machine is kept only while it may be
  // handed out again: past that, a process at rest must not hold it.
  auto fresh = TakeFresh(Context::Background());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  std::weak_ptr<const Snapshot> table = *fresh;
  auto again = Take(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), fresh->get());
  fresh->reset();
  again->reset();
  EXPECT_FALSE(table.expired());
  const auto until = std::chrono::steady_clock::now() + kReuse + std::chrono::seconds(3);
  while (!table.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(table.expired()) << "the table is still held after its reuse window";
  // A later look takes a new table and hands it out as before.
  auto next = Take(Context::Background());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE((*next)->Procs.contains(static_cast<int>(::getpid())));
  auto same = Take(Context::Background());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), next->get());
}

TEST(Take, ReadsPsWhateverThePersonsLocale) {
  // A ps under a German locale prints "12,5" for its CPU share, which no
  // number parser here reads: the stand-in prints as a localized ps does.
  testutil::TempDir bin("procstats-ps-");
  ASSERT_TRUE(base::WriteFileAtomic(bin.sub("ps"),
                              "#!/bin/sh\n"
                              "case \"${LC_ALL:-${LC_NUMERIC:-$LANG}}\" in\n"
                              "  de_*) echo '  4242     1  1000 12,5 stand-in' ;;\n"
                              "  *) echo '  4242     1  1000 12.5 stand-in' ;;\n"
                              "esac\n",
                              0755));
  {
    testutil::ScopedEnv env("PATH", bin.path() + ":" + proc::Getenv("PATH"));
    env.Set("LANG", "de_DE.UTF-8");
    env.Set("LC_ALL", "de_DE.UTF-8");
    env.Unset("LC_NUMERIC");
    auto snap = TakeFresh(Context::Background());
    ASSERT_TRUE(snap) << snap.error().Message();
    ASSERT_TRUE((*snap)->Procs.contains(4242)) << "the line with a decimal comma was dropped";
    EXPECT_DOUBLE_EQ((*snap)->Procs.at(4242).CPU, 12.5);
  }
  // The stand-in's table is not handed to the tests after this one.
  ASSERT_TRUE(TakeFresh(Context::Background()));
}

}  // namespace
}  // namespace qvl::sys::procstats
