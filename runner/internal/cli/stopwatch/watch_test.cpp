/*
 * Drives Watch through a Rig that plays the runner, the clock and the log, then checks what was
 * posted and what reached the state file. The press tests follow PressNow from a post the runner
 * takes to the fallback on disk: a fresh stop, a standing one, a finished one, damaged text, a
 * path that cannot be written and sixteen threads at once. The heartbeat tests follow the hotkey
 * state from Registered and Lost into the body sent to /stop/watch. The last test leaves Rig out
 * and points PostRunner at a local HTTP server.
 */
#include "runner/internal/cli/stopwatch/watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"

namespace qvl::stopwatch {
namespace {

// Takes whole seconds: At(1700000000) is 1.7e18 ns, well inside int64_t, whose limit is about
// 9.2e18.
base::Time At(int64_t unix) { return base::Time::FromUnixNano(unix * 1000000000); }

// A watch whose runner answers as the test says and whose log is kept.
struct Rig {
  // Member order matters here: `watch` comes last because its initializer reads dir.path() and its
  // callbacks use the members above, which therefore outlive it.
  testutil::TempDir dir{"stopwatch-"};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  std::vector<std::string> log;
  bool runner_up = false;
  std::string refusal = "the Quorvel runner is not answering at http://127.0.0.1:1";
  std::atomic<int64_t> clock{1700000000};
  Watch watch{[this](std::string_view path, const base::Json& body) -> Result<> {
                // BeatLoop and the concurrent presses call this from their own threads, so the
                // lock guards `posts`. The request is recorded before the refusal, so `posts`
                // counts attempts, failed ones too.
                std::lock_guard lock(mu);
                posts.emplace_back(std::string(path), base::Marshal(body));
                if (!runner_up) return Fail(Error(refusal));
                return {};
              },
              dir.path() + "/.qvl/stop/state.json", [this] { return At(clock.load()); },
              [this](std::string_view line) {
                std::lock_guard lock(mu);
                log.emplace_back(line);
              },
              "linux"};

  stopswitch::State Read() {
    stopswitch::State st;
    EXPECT_TRUE(stopswitch::Load(watch.Disk(), st));
    return st;
  }
};

TEST(Press, RunnerTakesTheStop) {
  Rig rig;
  rig.runner_up = true;
  ASSERT_TRUE(rig.watch.PressNow());
  ASSERT_EQ(rig.posts.size(), 1u);
  EXPECT_EQ(rig.posts[0], (std::pair<std::string, std::string>{"/stop", R"({"by":"hotkey"})"}));
  EXPECT_FALSE(base::Exists(rig.watch.Disk())) << "the runner writes its own state";
}

TEST(Press, WithoutRunnerTheStopIsWrittenAndAStandingStopKept) {
  Rig rig;
  stopswitch::State before;
  // Stopped is left unset, so PressNow builds a fresh state and has to carry WatchSeen over from
  // this one; losing it would show in the check for 1600000000 below.
  before.WatchSeen = At(1600000000).UTC();
  ASSERT_TRUE(stopswitch::Save(rig.watch.Disk(), before));

  ASSERT_TRUE(rig.watch.PressNow());
  stopswitch::State st = rig.Read();
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "hotkey");
  EXPECT_EQ(st.Since.Unix(), 1700000000);
  EXPECT_EQ(st.WatchSeen.Unix(), 1600000000);
  EXPECT_EQ(rig.log.back(),
            "раннер не ответил на Стоп (the Quorvel runner is not answering at http://127.0.0.1:1): Стоп записан на "
            "диск");

  const std::string first = *base::ReadFile(rig.watch.Disk());
  // The clock moves on 100 s, so a press that wrongly began a new stop would change Since, and the
  // bytes of the file with it.
  rig.clock = 1700000100;
  ASSERT_TRUE(rig.watch.PressNow());
  EXPECT_EQ(*base::ReadFile(rig.watch.Disk()), first) << "a stop that stands is written back as read";

  // Stopped stays true and Finished joins it, which sends PressNow down the `!st.Stopped ||
  // st.Finished` branch to a new stop with the later time.
  st.Finished = true;
  ASSERT_TRUE(stopswitch::Save(rig.watch.Disk(), st));
  ASSERT_TRUE(rig.watch.PressNow());
  st = rig.Read();
  EXPECT_EQ(st.Since.Unix(), 1700000100) << "a finished stop gives way to a new one";
  EXPECT_FALSE(st.Finished);
}

// The runner's refusal is logged with its control bytes shown.
TEST(Press, TheRunnersRefusalIsLoggedWithItsControlBytesShown) {
  Rig rig;
  // The escape byte 0x1b opens a terminal control sequence and the bell 0x07 ends it. The log must
  // hold them as the printable texts \e and \x07 instead of the raw bytes.
  rig.refusal = "the runner at http://127.0.0.1:1 refused /stop: \x1b]52;c;aGk=\a";
  ASSERT_TRUE(rig.watch.PressNow());
  EXPECT_EQ(rig.log.back(),
            "раннер не ответил на Стоп (the runner at http://127.0.0.1:1 refused /stop: \\e]52;c;aGk=\\x07): Стоп "
            "записан на диск");
}

TEST(Press, UnreadableStateStaysStopped) {
  Rig rig;
  ASSERT_TRUE(base::MkdirAll(base::Dir(rig.watch.Disk()), 0700));
  // Load reports damaged text as a stop by "unreadable". That counts as a standing stop, so the
  // press writes it back and does not put "hotkey" in its place.
  ASSERT_TRUE(base::WriteFileAtomic(rig.watch.Disk(), "{broken", 0600));
  ASSERT_TRUE(rig.watch.PressNow());
  stopswitch::State st = rig.Read();
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "unreadable");
}

TEST(Press, UnwritableStateIsLogged) {
  Rig rig;
  // With a plain file at .qvl the folder below it cannot be made. PressNow ignores that failure,
  // and the error comes out at Save; its tail depends on the system, so just the prefix is
  // compared.
  ASSERT_TRUE(base::WriteFileAtomic(rig.dir.path() + "/.qvl", "a file where the folder goes", 0600));
  EXPECT_FALSE(rig.watch.PressNow());
  EXPECT_TRUE(rig.log.back().starts_with("Стоп не записан на диск: ")) << rig.log.back();
}

// Without a home folder the stop cannot reach the file the runner reads:
// the press says it was not written, and nothing lands where the program
// happens to run.
TEST(Press, WithoutAHomeFolderTheStopIsNotWrittenAnywhere) {
  testutil::ScopedEnv env;
  for (const char* home : {"", "~", "relative/home"}) {
    env.Set("HOME", home);
    EXPECT_EQ(NewWatch().Disk(), "") << home;
  }
  env.Unset("HOME");
  EXPECT_EQ(NewWatch().Disk(), "");
  std::vector<std::string> log;
  Watch watch([](std::string_view, const base::Json&) -> Result<> { return Fail(Error("no runner")); }, "",
              [] { return At(1700000000); }, [&log](std::string_view line) { log.emplace_back(line); }, "linux");
  testutil::TempDir cwd("stopwatch-cwd-");
  // The descriptor is opened before the chdir, so the way back needs no path. The working folder
  // belongs to the whole process, hence the return to it before the result of the press is
  // checked.
  const int was = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(was, 0);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  auto pressed = watch.PressNow();
  ASSERT_EQ(::fchdir(was), 0);
  ::close(was);
  EXPECT_FALSE(pressed);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Стоп не записан на диск: no home folder to keep the stop state in");
  // PressNow gives up at its IsAbs check, before it makes a folder, so a relative write would be
  // the one thing to leave an entry here.
  EXPECT_TRUE(base::ReadDir(cwd.path()).value().empty());
}

// Many presses at once while the runner is down: every read sees a whole
// file, and no temporary file is left behind.
TEST(Press, ConcurrentPressesNeverTearTheFile) {
  Rig rig;
  std::vector<std::jthread> presses;
  for (int i = 0; i < 16; ++i) presses.emplace_back([&] { EXPECT_TRUE(rig.watch.PressNow()); });
  // Destroying a jthread joins it, so all 16 presses are over before the file is read.
  presses.clear();
  stopswitch::State st = rig.Read();
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "hotkey");
  auto entries = base::ReadDir(base::Dir(rig.watch.Disk()));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    // The lock is taken on the folder itself, so it adds no file of its own to this listing.
    EXPECT_EQ(e.name, "state.json");
  }
}

TEST(Beat, CarriesTheHotkeyStateAndRegistrationBeatsAtOnce) {
  Rig rig;
  ASSERT_FALSE(rig.watch.BeatOnce());  // the runner is down: the error is the caller's to drop
  {
    auto body = base::Unmarshal(rig.posts.back().second);
    ASSERT_TRUE(body);
    EXPECT_EQ(rig.posts.back().first, "/stop/watch");
    EXPECT_EQ((*body)["hotkey"], "failed");
    EXPECT_EQ((*body)["detail"], "сочетание ещё не зарегистрировано");
    EXPECT_EQ((*body)["platform"], "linux");
    // Compared with what base::BuildID() returns, so this literal has to move together with the
    // build's version.
    EXPECT_EQ((*body)["version"], "0.9.58");
    EXPECT_GT((*body)["pid"].as_int(), 0);
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread loop([&, c = ctx] { rig.watch.BeatLoop(c); });
  auto beats = [&] {
    std::lock_guard lock(rig.mu);
    return rig.posts.size();
  };
  // Waits at most 100 times 10 ms, about a second. The count is 2 because the direct BeatOnce
  // above made the first post and the loop's opening heartbeat the second.
  for (int i = 0; i < 100 && beats() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(beats(), 2u) << "the first heartbeat goes out at once";
  rig.watch.Registered(Fail(Error("RegisterEventHotKey: 10 (сочетание занято другим приложением или система отказала)")));
  // A third post within this second cannot come from the 5 s timer; it shows that Registered set
  // beat_ and woke the loop.
  for (int i = 0; i < 100 && beats() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(beats(), 3u) << "registration is followed by a heartbeat, not 5 s later";
  // BeatLoop ends with its context, which it checks at least every 100 ms while waiting, so the
  // cancel has to come before the join.
  cancel();
  loop.join();
  std::lock_guard lock(rig.mu);
  auto body = base::Unmarshal(rig.posts.back().second);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["hotkey"], "failed");
  EXPECT_TRUE((*body)["detail"].as_string().starts_with("RegisterEventHotKey: "));
  EXPECT_EQ(rig.log.back(),
            "сочетание не зарегистрировано: RegisterEventHotKey: 10 (сочетание занято другим приложением или система "
            "отказала)");
}

TEST(Beat, RegisteredHotkey) {
  Rig rig;
  // An empty Result is success: the state becomes "ok" and the detail is cleared.
  rig.watch.Registered({});
  EXPECT_EQ(rig.watch.Hotkey(), (std::pair<std::string, std::string>{"ok", ""}));
  EXPECT_EQ(rig.log.back(), "сочетание ⌃⌥⌘Esc стоит");
  // The grab goes with its display: the heartbeat says so from then on,
  // until the grab is made again.
  rig.watch.Lost(Error("RegisterEventHotKey: дисплей X11 \":5\" закрылся, сочетание потеряно"));
  EXPECT_EQ(rig.watch.Hotkey(),
            (std::pair<std::string, std::string>{"failed", "RegisterEventHotKey: дисплей X11 \":5\" закрылся, сочетание потеряно"}));
  EXPECT_EQ(rig.log.back(), "сочетание потеряно: RegisterEventHotKey: дисплей X11 \":5\" закрылся, сочетание потеряно");
  rig.runner_up = true;
  ASSERT_TRUE(rig.watch.BeatOnce());
  {
    std::lock_guard lock(rig.mu);
    auto body = base::Unmarshal(rig.posts.back().second);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["hotkey"], "failed");
  }
  // A later success replaces the "failed" state and its detail, as happens when the display comes
  // back.
  rig.watch.Registered({});
  EXPECT_EQ(rig.watch.Hotkey(), (std::pair<std::string, std::string>{"ok", ""}));
}

// The program's own runner connection: a refused token counts as no
// answer, like no runner at all.
TEST(PostRunner, RefusedTokenIsAFailure) {
  // Atomic because the handler reads it while serving a request and the test changes it between
  // calls; declared before the server, whose handler refers to it.
  std::atomic<int> status{401};
  net::testing::TestServer runner{[&](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody(1 << 20);
    w.WriteHeader(status.load());
    (void)w.Write(R"({"error":"unauthorized","message":"no"})");
  }};
  testutil::TempHome home("stopwatch-door-");
  testutil::ScopedEnv env;
  // PostRunner looks for the runner anew on each call, so the variables have to be set before the
  // first one.
  env.Set("QUORVEL_RUNNER_URL", runner.URL(""));
  env.Set("TERMINAL_TOKEN", "t");
  base::Json body = base::Json::object();
  body["by"] = "hotkey";
  EXPECT_FALSE(PostRunner("/stop", body));
  // The handler's body stays the same error text, so the change of result comes from the status
  // alone.
  status = 200;
  EXPECT_TRUE(PostRunner("/stop", body));
}

}  // namespace
}  // namespace qvl::stopwatch
