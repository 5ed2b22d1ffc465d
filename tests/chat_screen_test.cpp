// The full-screen chat end to end: the built `qvl`, bare, in a repository
// inside tmux, against a loopback model; keys go in with send-keys and the
// screen is read with capture-pane.
#include <gtest/gtest.h>

#include <memory>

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

using session::testing::ChatScript;
using session::testing::Say;

using e2e::Tmux;
using ChatScreen = e2e::ScreenTest;

// Sends `keys` to the session and waits until the screen shows `text`; the
// screen either way.
std::string KeysThenWait(Tmux& tmux, std::vector<std::string> keys, std::string_view text) {
  keys.insert(keys.begin(), {"send-keys", "-t", "s"});
  (void)tmux.Do(std::move(keys));
  return tmux.WaitFor(text);
}

std::vector<std::string> Lines(const std::string& screen) { return base::Split(screen, "\n"); }

std::string Rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(ChatScreen, BareQvlServesTheConversationOnTheAlternateScreen) {
  ASSERT_NO_FATAL_FAILURE(MakeProject(/*trunk=*/true, /*seen=*/true));
  ChatScript model;
  model.Push(Say("the answer on screen"));
  // Held back until a message has been typed while it runs.
  auto slow = Say("a slower answer");
  slow.hold = std::make_shared<session::testing::Hold>();
  model.Push(slow);
  model.Push(Say("the queued one answered"));
  const std::string qvl = base::BuiltPath("QVL_BIN_DIR") + "/qvl";
  // No words at all: the model and its server come from the environment.
  const std::string line = "cd " + repo + " && echo BEFORE && env -i HOME=" + home +
                           " PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 QUORVEL_LLM_MODEL=compatible/m "
                           "OPENAI_COMPAT_BASE_URL=" +
                           model.URL() + " " + qvl +
                           "; echo EXITED $?; stty -a | tr ' ;' '\\n\\n' | grep -qx icanon && echo COOKED; sleep 30";
  Tmux tmux("qvl-chat-" + base::RandomHex(6));
  ASSERT_EQ(tmux.Do({"new-session", "-d", "-s", "s", "-x", "100", "-y", "30", line}).exit_code, 0);

  // The head line, the hint and the status line, on the alternate screen;
  // the frame is whole once its last row, the status line, is there.
  std::string screen = tmux.WaitFor("compatible/m \u00b7 your own server \u00b7 ctx ~");
  auto rows = Lines(screen);
  ASSERT_GE(rows.size(), 30u) << screen;
  EXPECT_EQ(rows[0].rfind("^_^ qvl \u00b7 proj \u2387 trunk", 0), 0u) << screen;
  const std::string head = Rtrim(rows[0]);
  EXPECT_EQ(head.substr(head.size() - 7), "0 turns") << rows[0];
  EXPECT_EQ(rows[27].rfind("Enter send \u00b7 Esc turns: fold, edit, versions \u00b7 Ctrl+O fold", 0), 0u) << screen;
  EXPECT_EQ(rows[28].rfind(">", 0), 0u) << screen;
  EXPECT_EQ(rows[29].rfind("compatible/m \u00b7 your own server \u00b7 ctx ~", 0), 0u) << screen;
  EXPECT_EQ(screen.find("BEFORE"), std::string::npos) << "not on the alternate screen:\n" << screen;

  // A message gives one turn, and the count changes.
  screen = KeysThenWait(tmux, {"hello", "Enter"}, "the answer on screen");
  screen = tmux.WaitFor("1 turn");
  EXPECT_NE(screen.find("\u25be 1 \u00b7 you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2502 hello"), std::string::npos) << screen;
  EXPECT_EQ(Lines(screen)[0].find("0 turns"), std::string::npos) << screen;
  ASSERT_EQ(model.Requests().size(), 1u);
  EXPECT_EQ(model.Requests()[0]["messages"][1]["content"].as_string(), "hello");

  // A message typed while a turn runs waits, is counted, and goes next.
  screen = KeysThenWait(tmux, {"slow please", "Enter"}, "working");
  screen = KeysThenWait(tmux, {"and then this", "Enter"}, "1 waiting to be sent");
  EXPECT_NE(screen.find("Enter queues the next message \u00b7 1 waiting to be sent"), std::string::npos) << screen;
  slow.hold->Open();
  screen = tmux.WaitFor("the queued one answered");
  screen = tmux.WaitFor("3 turns");
  EXPECT_NE(Lines(screen)[0].find("3 turns"), std::string::npos) << screen;
  ASSERT_EQ(model.Requests().size(), 3u);

  // A resize redraws the whole screen at the new width.
  (void)tmux.Do({"resize-window", "-t", "s", "-x", "60", "-y", "20"});
  (void)testutil::Eventually([&] {
    screen = tmux.Screen();
    rows = Lines(screen);
    return !rows.empty() && base::RuneCount(Rtrim(rows[0])) == 59;
  });
  ASSERT_GE(rows.size(), 20u) << screen;
  EXPECT_EQ(base::RuneCount(Rtrim(rows[0])), 59u) << rows[0];
  EXPECT_NE(rows[0].find("3 turns"), std::string::npos) << screen;
  EXPECT_EQ(rows[18].rfind(">", 0), 0u) << screen;
  EXPECT_EQ(rows[19].rfind("compatible/m", 0), 0u) << screen;
  for (const auto& l : rows) EXPECT_LE(base::RuneCount(l), 60u) << l;

  // A lone Esc (told from a sequence by its wait) walks the turns; Space
  // folds the selected one to a row; q goes back to typing.
  screen = KeysThenWait(tmux, {"Escape"}, "walking the turns");
  EXPECT_NE(screen.find("arrows move \u00b7 Space fold"), std::string::npos) << screen;
  screen = KeysThenWait(tmux, {"Space"}, "\u25b8 3 \u00b7 and then this");
  EXPECT_NE(screen.find("\u25b8 3 \u00b7 and then this"), std::string::npos) << screen;
  (void)tmux.Do({"send-keys", "-t", "s", "q"});
  (void)testutil::Eventually([&] {
    screen = tmux.Screen();
    return screen.find("walking the turns") == std::string::npos;
  });
  EXPECT_EQ(screen.find("walking the turns"), std::string::npos) << screen;

  // One Ctrl+C says how to leave; the second within 2 s leaves with 0 and
  // gives the ordinary screen back, cooked.
  screen = KeysThenWait(tmux, {"C-c"}, "nothing to stop");
  EXPECT_NE(screen.find("nothing to stop: Ctrl+C again within 2s to leave"), std::string::npos) << screen;
  screen = KeysThenWait(tmux, {"C-c"}, "COOKED");
  EXPECT_NE(screen.find("EXITED 0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("BEFORE"), std::string::npos) << screen;
  EXPECT_NE(screen.find("COOKED"), std::string::npos) << screen;
  EXPECT_NE(screen.find("this conversation is kept"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("0 turns"), std::string::npos) << screen;
}

}  // namespace
}  // namespace qvl
