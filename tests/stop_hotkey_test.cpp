// The stop switch's hotkey end to end: an X server of its own (Xvfb), the
// built qvl-runner with a temporary HOME, the built qvl-stop holding the
// grab, and xdotool pressing Control+Alt+Super+Escape.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/version.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/proc/xserver_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kStopper = base::BuiltPath("QVL_BIN_DIR") + "/qvl-stop";
constexpr const char* kToken = "hotkey-e2e-token-0123456789";

using testutil::Eventually;

// A small screen is enough for a grab.
struct XServer : proc::testing::XServer {
  XServer() : proc::testing::XServer("320x240x24") {}
};

// One qvl-stop holding the hotkey, its standard error in a file.
class Stopper {
 public:
  Stopper(const std::string& home, int port, std::optional<std::string> display, const std::string& log_path)
      : log_(log_path) {
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "QUORVEL_PORT=" + std::to_string(port),
                                    std::string("TERMINAL_TOKEN=") + kToken};
    if (display) env.push_back("DISPLAY=" + *display);
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::StartOptions opts;
    opts.stderr_fd = fd;
    auto child = proc::Start(Context::Background(), proc::Command{.argv = {kStopper}, .env = env}, opts);
    ::close(fd);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (child) child_.emplace(std::move(*child));
  }
  [[nodiscard]] std::string Log() const { return base::ReadFile(log_).value_or(""); }
  bool Logged(std::string_view text) {
    return Eventually([&] { return Log().find(text) != std::string::npos; });
  }
  proc::Child& child() { return *child_; }

 private:
  std::string log_;
  std::optional<proc::Child> child_;
};

base::Json StopView(const e2e::RunnerProcess& runner) {
  net::ClientRequest req;
  req.url = runner.Base() + "/stop";
  req.timeout = 5s;
  req.header.Set("Authorization", std::string("Bearer ") + kToken);
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp || resp->status != 200) return {};
  return base::Unmarshal(resp->body).value_or(base::Json());
}

// Each test's runner, with a temporary HOME.
class StopHotkey : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runner.WaitHealthy()); }
  testutil::TempDir home{"stop-hotkey"};
  e2e::RunnerProcess runner{e2e::RunnerOptions{.home = home.path(), .token = kToken}};
};

// The same with an X server for the grab and xdotool to press keys on it:
// skipped without Xvfb, failed without xdotool.
class StopHotkeyUnderX : public StopHotkey {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StopHotkey::SetUp());
    if (!x.Up()) GTEST_SKIP() << "Xvfb is not installed (bash scripts/setup.sh)";
    ASSERT_TRUE(proc::LookPath("xdotool")) << "xdotool is not installed (bash scripts/setup.sh)";
  }
  XServer x;
};

// Presses the stop combination on `x`'s display.
void PressStop(const XServer& x) {
  auto key = proc::Run(Context::Background(),
                       proc::Command{.argv = {"xdotool", "key", "ctrl+alt+super+Escape"},
                                     .env = std::vector<std::string>{"DISPLAY=" + x.Display(), "PATH=/usr/bin:/bin"},
                                     .timeout = 10s});
  ASSERT_TRUE(key && key->exit_code == 0) << (key ? key->err : key.error().Message());
}

TEST_F(StopHotkeyUnderX, APressUnderXStopsTheRunnerAndASecondGrabConflicts) {
  Stopper first(home.path(), runner.port(), x.Display(), home.path() + "/first.log");
  ASSERT_TRUE(first.Logged("сочетание ⌃⌥⌘Esc стоит")) << first.Log();
  EXPECT_EQ(StopView(runner)["stopped"], false);

  ASSERT_NO_FATAL_FAILURE(PressStop(x));
  ASSERT_TRUE(Eventually([&] { return StopView(runner)["stopped"] == base::Json(true); })) << first.Log();
  EXPECT_EQ(StopView(runner)["by"], "hotkey");
  EXPECT_TRUE(first.Logged("нажат Стоп"));

  // The combination is taken: a second stop switch says so and stays up.
  Stopper second(home.path(), runner.port(), x.Display(), home.path() + "/second.log");
  EXPECT_TRUE(second.Logged(
      "сочетание не зарегистрировано: RegisterEventHotKey: 10 (сочетание занято другим приложением или система "
      "отказала)"))
      << second.Log();
  auto still = second.child().TryWait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the second switch went away";

  ASSERT_TRUE(first.child().Signal(SIGTERM));
  auto ended = first.child().Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_TRUE(first.Logged("сторожа останавливают сигналом Terminated; служба поднимет его снова")) << first.Log();
}

// The X server goes away under a held grab: the heartbeat reports the
// hotkey failed (the runner no longer shows a working switch), and when a
// server answers on the display again the grab is made again and works.
TEST_F(StopHotkeyUnderX, TheGrabIsReportedLostWithItsDisplayAndMadeAgainWhenItReturns) {
  Stopper s(home.path(), runner.port(), x.Display(), home.path() + "/s.log");
  ASSERT_TRUE(s.Logged("сочетание ⌃⌥⌘Esc стоит")) << s.Log();
  ASSERT_TRUE(Eventually([&] { return StopView(runner)["watch"]["hotkey"] == base::Json("ok"); }));

  x.Kill();
  EXPECT_TRUE(s.Logged("сочетание потеряно: RegisterEventHotKey: дисплей X11 \"" + x.Display() +
                       "\" закрылся, сочетание потеряно"))
      << s.Log();
  EXPECT_TRUE(Eventually([&] { return StopView(runner)["watch"]["hotkey"] == base::Json("failed"); }))
      << base::Marshal(StopView(runner));
  auto alive = s.child().TryWait();
  ASSERT_TRUE(alive);
  ASSERT_FALSE(alive->has_value()) << "the switch ended with its display: " << s.Log();

  ASSERT_TRUE(x.Restart());
  ASSERT_TRUE(Eventually([&] {
    const std::string log = s.Log();
    const size_t first = log.find("сочетание ⌃⌥⌘Esc стоит");
    return first != std::string::npos && log.find("сочетание ⌃⌥⌘Esc стоит", first + 1) != std::string::npos;
  })) << s.Log();
  EXPECT_TRUE(Eventually([&] { return StopView(runner)["watch"]["hotkey"] == base::Json("ok"); }));
  ASSERT_NO_FATAL_FAILURE(PressStop(x));
  EXPECT_TRUE(Eventually([&] { return StopView(runner)["stopped"] == base::Json(true); })) << s.Log();
  ASSERT_TRUE(s.child().Signal(SIGTERM));
  (void)s.child().Wait();
}

// Without a display the hotkey fails, and the heartbeat still tells the
// runner so.
TEST_F(StopHotkey, NoDisplayIsARegistrationFailureAndTheHeartbeatGoesOn) {
  Stopper s(home.path(), runner.port(), std::nullopt, home.path() + "/s.log");
  EXPECT_TRUE(s.Logged("сочетание не зарегистрировано: RegisterEventHotKey: нет дисплея X11 (DISPLAY=\"\")"))
      << s.Log();
  // The runner heard the watch: its state file records the first heartbeat.
  ASSERT_TRUE(Eventually([&] {
    auto data = base::ReadFile(home.path() + "/.qvl/stop/state.json");
    if (!data) return false;
    auto st = base::Unmarshal(*data);
    return st && (*st)["watchSeen"].as_string() != "0001-01-01T00:00:00Z";
  }));
  ASSERT_TRUE(s.child().Signal(SIGINT));
  auto ended = s.child().Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
}

TEST(StopVersion, PrintsTheBuildAndFailsWhenItCannotBeWritten) {
  auto shown = proc::Run(Context::Background(), proc::Command{.argv = {kStopper, "version"}, .timeout = 10s});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->exit_code, 0);
  EXPECT_EQ(shown->out, std::string(base::BuildID()) + "\n");
  for (const char* redirect : {">/dev/full", ">&-"}) {
    auto lost = proc::Run(Context::Background(),
                          proc::Command{.argv = {"/bin/sh", "-c", std::string("\"$0\" version ") + redirect, kStopper},
                                        .timeout = 10s});
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->exit_code, 1) << redirect;
    EXPECT_EQ(lost->err, "qvl-stop: standard output could not be written\n") << redirect;
  }
}

}  // namespace
}  // namespace qvl
