// `qvl code` in a real terminal: the built qvl runs inside tmux against a
// loopback model; keys are sent with send-keys and the screen is read with
// capture-pane. Shows the first-run greeting, the line editor and the
// input history across two runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using session::testing::ChatScript;
using session::testing::Say;

using e2e::Tmux;
using CodeTerminal = e2e::ScreenTest;

// The screen with the blanks at the ends of its lines kept: capture-pane
// drops them otherwise, and the prompt is "> " on a line of its own.
std::string FullScreen(Tmux& tmux) { return tmux.Do({"capture-pane", "-p", "-N", "-t", "s"}).out; }

// Waits until `shows` holds for the screen; the screen either way. The
// limit only ends a test whose program never gets there, and is far above
// what a slow machine needs.
std::string WaitScreen(Tmux& tmux, const std::function<bool(const std::string&)>& shows) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (true) {
    std::string s = FullScreen(tmux);
    if (shows(s) || std::chrono::steady_clock::now() >= end) return s;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits until the screen shows `text`.
std::string WaitText(Tmux& tmux, std::string_view text) {
  return WaitScreen(tmux, [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// The shell line that runs `qvl code` in `repo` with nothing of this
// environment but `home`, against the model server at `url`, then says how
// it ended and stays a while.
std::string CodeLine(const std::string& repo, const std::string& home, const std::string& url) {
  const std::string qvl = base::BuiltPath("QVL_BIN_DIR") + "/qvl";
  return "cd " + repo + " && env -i HOME=" + home + " PATH=/usr/bin:/bin TERM=xterm-256color " +
         "LANG=C.UTF-8 NO_COLOR=1 " + qvl + " code --plain --model compatible/m --base-url " + url +
         "; echo EXITED $?; sleep 30";
}

// Waits until the line editor shows its empty prompt.
std::string WaitPrompt(Tmux& tmux) {
  return WaitScreen(tmux, [](const std::string& s) {
    return s.starts_with("> \n") || s.find("\n> \n") != std::string::npos;
  });
}

TEST_F(CodeTerminal, GreetingEditorAndHistory) {
  ASSERT_NO_FATAL_FAILURE(MakeProject(/*trunk=*/true, /*seen=*/false));
  ChatScript model;
  model.Push(Say("hi from the model"));
  model.Push(Say("second answer"));
  const std::string line = CodeLine(repo, home, model.URL());
  Tmux tmux("qvl-test-" + base::RandomHex(6));
  auto started = tmux.Do({"new-session", "-d", "-s", "s", "-x", "120", "-y", "40", line});
  ASSERT_EQ(started.exit_code, 0) << started.err;

  std::string screen = WaitPrompt(tmux);
  EXPECT_NE(screen.find("first time here. proj \u00b7 trunk"), std::string::npos) << screen;
  EXPECT_NE(screen.find("runs nothing without your y/n"), std::string::npos) << screen;
  // The editor: type, move left, insert, send.
  (void)tmux.Do({"send-keys", "-t", "s", "helo", "Left", "l", "Enter"});
  screen = WaitText(tmux, "hi from the model");
  EXPECT_NE(screen.find("hi from the model"), std::string::npos) << screen;
  ASSERT_FALSE(model.Requests().empty());
  EXPECT_EQ(model.Requests()[0]["messages"][1]["content"].as_string(), "hello");
  (void)tmux.Do({"send-keys", "-t", "s", "/exit", "Enter"});
  (void)WaitText(tmux, "EXITED");  // qvl has ended, its history written
  (void)tmux.Do({"kill-session", "-t", "s"});

  // The history file holds what was typed, one encoded line each.
  const std::string key = base::HexEncode(base::Sha256(repo).substr(0, 8));
  auto hist = base::ReadFile(home + "/.quorvel/history/" + key + ".txt");
  ASSERT_TRUE(hist);
  EXPECT_EQ(*hist, "hello\n/exit\n");

  // A second run: no greeting, and the up key walks back to the message.
  // The server quits with its last session, and a client that reaches it
  // while it shuts down is turned away; a new server is then started.
  for (int i = 0; i < 50; ++i) {
    started = tmux.Do({"new-session", "-d", "-s", "s", "-x", "120", "-y", "40", line});
    if (started.exit_code == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(started.exit_code, 0) << started.err;
  screen = WaitPrompt(tmux);
  EXPECT_EQ(screen.find("first time here."), std::string::npos) << screen;
  (void)tmux.Do({"send-keys", "-t", "s", "Up", "Up", "Enter"});
  screen = WaitText(tmux, "second answer");
  ASSERT_EQ(model.Requests().size(), 2u) << screen;
  EXPECT_EQ(model.Requests()[1]["messages"][1]["content"].as_string(), "hello");
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

TEST_F(CodeTerminal, CtrlCStopsATurnAndTwiceLeaves) {
  ASSERT_NO_FATAL_FAILURE(MakeProject(/*trunk=*/false, /*seen=*/true));
  ChatScript model;
  auto slow = Say("too late");
  slow.delay_ms = 3000;
  model.Push(slow);
  const std::string line = CodeLine(repo, home, model.URL());
  Tmux tmux("qvl-test-" + base::RandomHex(6));
  ASSERT_EQ(tmux.Do({"new-session", "-d", "-s", "s", "-x", "120", "-y", "40", line}).exit_code, 0);
  std::string screen = WaitPrompt(tmux);
  (void)tmux.Do({"send-keys", "-t", "s", "slow one", "Enter"});
  for (auto end = std::chrono::steady_clock::now() + 30s;
       model.Requests().empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(model.Requests().empty());
  (void)tmux.Do({"send-keys", "-t", "s", "C-c"});
  screen = WaitText(tmux, "stopped \u2014 Ctrl+C again within 2s to leave");
  EXPECT_NE(screen.find("stopped \u2014 Ctrl+C again within 2s to leave"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("too late"), std::string::npos) << screen;
  // After the 2 s have passed, one Ctrl+C at the prompt only says so; the
  // second within 2 s leaves with 0.
  std::this_thread::sleep_for(2200ms);
  (void)tmux.Do({"send-keys", "-t", "s", "C-c"});
  screen = WaitText(tmux, "(nothing to stop");
  EXPECT_NE(screen.find("(nothing to stop \u2014 Ctrl+C again within 2s to leave)"), std::string::npos) << screen;
  (void)tmux.Do({"send-keys", "-t", "s", "C-c"});
  screen = WaitText(tmux, "EXITED");
  EXPECT_NE(screen.find("EXITED 0"), std::string::npos) << screen;
}

}  // namespace
}  // namespace qvl
