/*
 * Exercises the policy file, the keeper and the inhibitor count. The keeper runs against
 * FakeMachine, whose fields the test sets and whose counters show what was done to it, so no real
 * power reading or lid setting is involved. Passes are driven through Set, apply and Start instead
 * of waiting out the 30 seconds, and each one starts from the held, low and armed state the last
 * one left. The Awake tests start real child processes and watch them by process id.
 */
#include "runner/internal/service/wake/keeper.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/sys/power.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::wake {
namespace {

using namespace std::chrono_literals;

// The case's name is also its file name, so each case has a path of its own and the missing one
// simply has no file.
TEST(PolicyFile, ReadsFlagsAndFallsBackToAllFalse) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    Policy want;
  } cases[] = {
      {"missing", nullptr, {}},
      {"damaged", "{\"enabled\":tru", {}},
      {"not an object", "[true]", {}},
      {"a flag of another type", R"({"enabled":true,"lidGuard":"yes"})", {}},
      {"extra keys ignored", R"({"lanServe":true,"enabled":true,"other":7,"nested":{"enabled":false}})",
       {.Enabled = true, .LanServe = true}},
      {"null is false", R"({"enabled":null,"onBatteryToo":true})", {.OnBatteryToo = true}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".json";
    if (c.content != nullptr) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    }
    const Policy got = loadPolicy(path);
    EXPECT_EQ(got.Enabled, c.want.Enabled) << c.name;
    EXPECT_EQ(got.OnBatteryToo, c.want.OnBatteryToo) << c.name;
    EXPECT_EQ(got.LidGuard, c.want.LidGuard) << c.name;
    EXPECT_EQ(got.LanServe, c.want.LanServe) << c.name;
  }
  // No path: nothing read, nothing written.
  EXPECT_FALSE(loadPolicy("").Enabled);
  savePolicy("", {.Enabled = true});
}

TEST(PolicyFile, WritesFourKeysPrivately) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/home/.quorvel/awake.json";
  savePolicy(path, {.Enabled = true, .LanServe = true});
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(base::TrimSpace(*data), R"({"enabled":true,"onBatteryToo":false,"lidGuard":false,"lanServe":true})");
  EXPECT_EQ(testutil::ModeOf(path), 0600u);
  // The folder did not exist before; savePolicy made it, with the mode that keeps other users out.
  EXPECT_EQ(testutil::ModeOf(dir.path() + "/home/.quorvel"), 0700u);
  EXPECT_TRUE(loadPolicy(path).LanServe);
}

// A machine whose mains, battery, busy work and lid rule the test sets, and
// which counts what the keeper does to it.
struct FakeMachine {
  // Atomic, since a started keeper calls the functions from its loop's task while the test changes
  // these.
  std::atomic<bool> ac{true};
  std::atomic<int> battery{100};
  std::atomic<bool> batteryKnown{true};
  std::atomic<int64_t> busy{0};
  std::atomic<bool> lidRule{true};
  // Makes each lid change fail, apart from lidRule, which only sets what the probe answers.
  std::atomic<bool> lidFails{false};
  std::atomic<int> acquired{0}, released{0};
  std::atomic<int> lidOn{0}, lidOff{0};

  // The functions keep a bare `this`, so the machine must outlive the keeper, whose destructor may
  // still call Release and SetLid. The tests declare the machine first, and locals are destroyed
  // in reverse order.
  KeeperFuncs funcs() {
    return {
        .OnAC = [this] { return ac.load(); },
        .Battery = [this]() -> std::optional<int> {
          if (!batteryKnown) return std::nullopt;
          return battery.load();
        },
        .Acquire = [this] { ++acquired; },
        .Release = [this] { ++released; },
        .SetLid = [this](bool on) -> Result<> {
          if (lidFails) return Failf("sudo: a password is required");
          ++(on ? lidOn : lidOff);
          return Ok();
        },
        .LidInstalled = [this] { return lidRule.load(); },
    };
  }
};

TEST(Keeper, OnMainsOnlyHoldsWhilePluggedIn) {
  FakeMachine m;
  auto k = NewKeeperWith("", m.funcs());
  Status s = k->Set({.Enabled = true});
  EXPECT_TRUE(s.Holding);
  EXPECT_EQ(m.acquired, 1);
  m.ac = false;
  k->apply();
  EXPECT_FALSE(k->Status().Holding);
  EXPECT_EQ(m.released, 1);
  // The charge is still 100 here: the hold ended for want of mains, not for a low battery.
  EXPECT_FALSE(k->Status().LowBattery);
  m.ac = true;
  k->apply();
  EXPECT_TRUE(k->Status().Holding);
  EXPECT_EQ(m.acquired, 2);
  // Applying again changes nothing.
  k->apply();
  EXPECT_EQ(m.acquired, 2);
  EXPECT_EQ(m.released, 1);
}

// The steps share one keeper and depend on their order. After 19 the readings 22 and 24 stay low
// and 25 ends it. The second 19 is low again, the 10 on mains clears it, and so the 21 that
// follows on battery holds, where straight after 19 it would not.
TEST(Keeper, LowBatteryLetsGoUntilTwentyFive) {
  FakeMachine m;
  m.ac = false;
  auto k = NewKeeperWith("", m.funcs());
  struct Step {
    bool ac;
    int pct;
    bool holding;
    bool low;
  } steps[] = {
      {false, 30, true, false}, {false, 19, false, true}, {false, 22, false, true}, {false, 24, false, true},
      {false, 25, true, false}, {false, 19, false, true}, {true, 10, true, false},  {false, 21, true, false},
  };
  m.battery = steps[0].pct;
  (void)k->Set({.Enabled = true, .OnBatteryToo = true});
  for (const auto& st : steps) {
    m.ac = st.ac;
    m.battery = st.pct;
    k->apply();
    const Status s = k->Status();
    EXPECT_EQ(s.Holding, st.holding) << st.pct << (st.ac ? " on mains" : " on battery");
    EXPECT_EQ(s.LowBattery, st.low) << st.pct << (st.ac ? " on mains" : " on battery");
  }
  // An unknown reading on battery is not low.
  m.ac = false;
  m.batteryKnown = false;
  k->apply();
  EXPECT_TRUE(k->Status().Holding);
}

TEST(Keeper, OnMainsTheLastLowReadingDoesNotShow) {
  FakeMachine m;
  m.ac = false;
  m.battery = 10;
  auto k = NewKeeperWith("", m.funcs());
  EXPECT_TRUE(k->Set({.Enabled = true, .OnBatteryToo = true}).LowBattery);
  m.ac = true;
  // No pass has run since the mains came back, so the stored reading is still low; Status masks it
  // with the mains read now.
  EXPECT_FALSE(k->Status().LowBattery);
}

TEST(Keeper, LidGuardFollowsBusyWorkUnlessPhonesAreServed) {
  FakeMachine m;
  auto k = NewKeeperWith("", m.funcs());
  k->WithBusy([&m] { return m.busy.load(); });
  Status s = k->Set({.Enabled = true, .LidGuard = true});
  // Enabled and asked for, yet not armed: nothing is busy and no phones are served. The rule was
  // probed all the same.
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_TRUE(s.LidGuardInstalled);
  m.busy = 2;
  k->apply();
  s = k->Status();
  EXPECT_TRUE(s.LidGuardArmed);
  EXPECT_EQ(s.Busy, 2);
  EXPECT_EQ(m.lidOn, 1);
  m.busy = 0;
  k->apply();
  EXPECT_FALSE(k->Status().LidGuardArmed);
  EXPECT_EQ(m.lidOff, 1);
  // Serving phones arms it with nothing busy, also on battery without
  // OnBatteryToo (holding is off then).
  m.ac = false;
  s = k->Set({.Enabled = true, .LidGuard = true, .LanServe = true});
  EXPECT_TRUE(s.LidGuardArmed);
  EXPECT_FALSE(s.Holding);
  // A low battery disarms it.
  (void)k->Set({.Enabled = true, .OnBatteryToo = true, .LidGuard = true, .LanServe = true});
  // 15 is under 20, so the pass marks the battery low before it looks at the lid guard.
  m.battery = 15;
  k->apply();
  EXPECT_FALSE(k->Status().LidGuardArmed);
}

TEST(Keeper, AFailedLidChangeIsTriedAgain) {
  FakeMachine m;
  m.lidFails = true;
  m.lidRule = false;
  auto k = NewKeeperWith("", m.funcs());
  Status s = k->Set({.Enabled = true, .LidGuard = true, .LanServe = true});
  // The refused change left the guard marked as not armed, so the next apply sees a difference and
  // tries again without a new Set.
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_FALSE(s.LidGuardInstalled);
  m.lidFails = false;
  m.lidRule = true;
  k->apply();
  s = k->Status();
  EXPECT_TRUE(s.LidGuardArmed);
  EXPECT_TRUE(s.LidGuardInstalled);
}

TEST(Keeper, SetAllFalseAndStopLetGo) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/awake.json";
  FakeMachine m;
  auto k = NewKeeperWith(path, m.funcs());
  (void)k->Set({.Enabled = true, .LidGuard = true, .LanServe = true});
  EXPECT_EQ(m.acquired, 1);
  EXPECT_EQ(m.lidOn, 1);
  Status s = k->Set({});
  EXPECT_FALSE(s.Holding);
  EXPECT_FALSE(s.LidGuardArmed);
  EXPECT_EQ(m.released, 1);
  EXPECT_EQ(m.lidOff, 1);
  EXPECT_EQ(base::TrimSpace(*base::ReadFile(path)),
            R"({"enabled":false,"onBatteryToo":false,"lidGuard":false,"lanServe":false})");

  // Started: applied at once; stopped: let go of both.
  (void)k->Set({.Enabled = true, .LidGuard = true, .LanServe = true});
  k->Start();
  k->Start();
  // The second hold came from the Set above. Start's own pass finds it already held, and the
  // second Start returns early, so the count stays at 2.
  EXPECT_EQ(m.acquired, 2);
  k->Stop();
  EXPECT_EQ(m.released, 2);
  EXPECT_EQ(m.lidOff, 2);
  EXPECT_FALSE(k->Status().Holding);
  // A keeper made anew reads the saved policy.
  EXPECT_TRUE(NewKeeperWith(path, m.funcs())->Status().Policy.LanServe);
}

// Signal 0 only probes. It still succeeds for a killed child that has not been reaped, so a
// failure means the wait has run too; that happens on another task, hence the polling.
bool gone(pid_t pid) {
  return testutil::Eventually([pid] { return ::kill(pid, 0) != 0; });
}

TEST(Awake, CountsHoldersAroundOneInhibitor) {
  Awake a({"sleep", "1000"});
  EXPECT_TRUE(a.Supported());
  EXPECT_EQ(a.Pid(), 0);
  a.Acquire();
  const pid_t first = a.Pid();
  ASSERT_GT(first, 0);
  a.Acquire();
  EXPECT_EQ(a.Pid(), first);
  a.Release();
  EXPECT_EQ(a.Pid(), first);
  EXPECT_EQ(::kill(first, 0), 0);
  a.Release();
  EXPECT_EQ(a.Pid(), 0);
  EXPECT_TRUE(gone(first));  // killed and reaped
  a.Release();               // one too many does nothing
  a.Acquire();
  const pid_t second = a.Pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  a.Release();
  EXPECT_TRUE(gone(second));
}

TEST(Awake, WithoutACommandOrAStartItOnlyCounts) {
  Awake none(std::vector<std::string>{});
  EXPECT_FALSE(none.Supported());
  none.Acquire();
  EXPECT_EQ(none.Pid(), 0);
  none.Release();

  Awake broken({"/nonexistent/inhibitor"});
  broken.Acquire();
  EXPECT_EQ(broken.Pid(), 0);
  // The count is already 1 after the failed start, so this makes it 2 and tries no start.
  broken.Acquire();
  broken.Release();
  broken.Release();
}

TEST(Awake, ItsEndKillsTheInhibitor) {
  pid_t pid = 0;
  {
    Awake a({"sleep", "1000"});
    a.Acquire();
    pid = a.Pid();
    ASSERT_GT(pid, 0);
  }
  // Checked once, without polling: the destructor returns only after the child has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Awake, TheSystemInhibitorIsTiedToThisProcess) {
  Awake a;
  const auto argv = sys::power::InhibitorCommand(getpid());
  EXPECT_EQ(a.Supported(), !argv.empty());
  if (!argv.empty()) {
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--pid=" + std::to_string(getpid())), argv.end());
  }
}

}  // namespace
}  // namespace qvl::wake
