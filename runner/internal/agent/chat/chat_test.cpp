/*
 * Drives the chat with scripted model answers and checks the frames it draws as plain text. Most
 * tests use no terminal at all: keys go straight into `Key`, `Draw` gives the frame back, and the
 * session either runs a turn on the test's own thread or is served on a second one. With a second
 * thread, a test has to wait for words on the screen before its next key, because a key's effect
 * depends on whether a turn runs, the gate asks or the chat is idle. Tests of raw mode and
 * terminal size open a pseudo-terminal instead.
 */
#include "runner/internal/agent/chat/chat.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "runner/internal/agent/styled/styled.hpp"
#include "runner/internal/agent/surface/registry.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::chat {
namespace {

using namespace std::chrono_literals;
using chatkeys::Key;
using session::testing::Ask;
using session::testing::ChatScript;
using session::testing::Say;

// A printable key carries its code point and no name, a named key the reverse; the third field is
// the text of a paste and stays empty in both.
Key Ch(char32_t c) { return Key{"", c, ""}; }
Key Named(std::string n) { return Key{std::move(n), 0, ""}; }

// No line break follows the last row. A search for "1 turn\n" therefore matches those words only
// at the end of a row that has another below it, as the head line has.
std::string Join(const chatlayout::Screen& f) { return base::Join(f.lines, "\n"); }

// A real terminal: the chat needs one for raw mode.
class Pty {
 public:
  // The size is given to `openpty` itself, so the terminal has it from the start and
  // `ScreenWanted` can read it back. `ok` stays false when no pseudo-terminal can be made, and
  // tests assert it before using the descriptors.
  Pty(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ok = ::openpty(&master, &slave, nullptr, nullptr, &ws) == 0;
  }
  ~Pty() {
    // After a failed `openpty` both descriptors are still -1 and there is nothing to close.
    if (ok) {
      ::close(master);
      ::close(slave);
    }
  }
  bool ok = false;
  int master = -1, slave = -1;
};

// Sets up a small repository, a scripted model and a session whose output goes to the chat. The
// width and height live here as well, so a test resizes the "terminal" by assigning `w_` or `h_`.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_.sub(".git")));
    // The branch name on the head line comes from this file: frames are expected to show "trunk".
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".git/HEAD"), "ref: refs/heads/trunk\n"));
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("a.txt"), "alpha\n"));
    session::testing::Attach(s_, model_, road_, repo_.path());
    Make(true);
  }
  void TearDown() override {
    // True when a test called `Serve` and has not joined the thread through `WaitServed`. The loop
    // uses the chat and the session, so it must end before the fixture's members go.
    if (serve_.joinable()) {
      // Ctrl+D on an empty prompt leaves once the loop is free.
      if (Join(Draw()).find("walking the turns") != std::string::npos) chat_->Key(Named("esc"));
      // Ctrl+D leaves only from an empty prompt, so text left over from the test is cleared first;
      // otherwise the join below would wait for a loop that never ends.
      chat_->Key(Named("ctrl+u"));
      chat_->Key(Named("ctrl+d"));
      serve_.join();
    }
  }
  // Gives the test a fresh chat with an empty prompt, default view and no panels. The input
  // descriptor is -1, so keys can come only through `Key`. The old chat is destroyed by the
  // assignment, which is why the session's writer has to be set again right after it.
  void Make(bool unicode) {
    chat_ = std::make_unique<Chat>(-1, &tty_, term::Palette{}, unicode, Size());
    s_.Out = chat_.get();
  }
  chatlayout::Screen Draw() { return chat_->Draw(w_, h_); }
  SizeFunc Size() {
    // Reads the members at each call instead of copying them, so a later change of `w_` reaches a
    // chat that already exists. They are atomic because the chat's own threads may ask for the
    // size while the test sets it.
    return [this] { return std::make_pair(w_.load(), h_.load()); };
  }
  // Waits until the screen shows `text`; the screen either way.
  std::string WaitFor(std::string_view text) {
    std::string s;
    (void)testutil::Eventually([&] {
      s = Join(Draw());
      // A timeout is not reported here. The caller gets the last screen, checks it itself and
      // prints it when the check fails.
      return s.find(text) != std::string::npos;
    });
    return s;
  }
  // Waits until the screen shows `text` and no turn runs: the head line
  // counts the turns again (it says "working" or "waiting for your y/n"
  // while one runs). Keys that need an idle chat come after this; the
  // screen either way.
  std::string WaitIdle(std::string_view text) {
    std::string s;
    (void)testutil::Eventually([&] {
      const auto f = Draw();
      s = Join(f);
      // Styles are removed first, since an escape sequence after the last word would defeat the
      // comparison of endings.
      const std::string head = styled::StripANSI(f.lines.front());
      const bool idle = head.ends_with(" turn") || head.ends_with(" turns");
      return idle && s.find(text) != std::string::npos;
    });
    return s;
  }
  void Type(std::string_view text) {
    // Sends one key per byte, so this suits ASCII text: a character of two or more UTF-8 bytes
    // would arrive as several wrong code points. The cast keeps a byte above 127 from turning
    // negative before it is widened.
    for (const char c : text) chat_->Key(Ch(static_cast<unsigned char>(c)));
  }
  // Types `text` and presses Enter.
  void Send(std::string_view text) {
    Type(text);
    chat_->Key(Named("enter"));
  }
  void Serve() {
    serve_ = std::jthread([this] {
      // The code is stored before `served_` is set, so a test that sees `served_` true also reads
      // the final code.
      code_ = chat_->Serve(s_);
      served_ = true;
    });
    // The loop is ready (history open, gate in place) once it has shown
    // the session's words.
    WaitFor("compatible/m");
  }
  bool WaitServed() {
    (void)testutil::Eventually([&] { return served_.load(); });
    // Joins only once the loop has returned. If it has not, the thread stays joinable and
    // `TearDown` still gets its chance to make the chat quit.
    if (served_ && serve_.joinable()) serve_.join();
    return served_;
  }

  // A temporary home keeps the message history these tests write away from the real one.
  testutil::TempHome home_;
  testutil::TempDir repo_;
  ChatScript model_;
  std::unique_ptr<roads::ChatModel> road_;
  term::StringWriter tty_;
  std::atomic<int> w_{80}, h_{24};
  session::Session s_;
  std::unique_ptr<Chat> chat_;
  std::jthread serve_;
  std::atomic<bool> served_{false};
  std::atomic<int> code_{-1};
};

TEST_F(ChatTest, FrameHasTheScreenShape) {
  // 80 columns less the margin of 4.
  EXPECT_EQ(chat_->Cols(), 76);
  (void)chat_->Write("greeting line\n");
  // The greeting was written before the session was attached. It still has a home, the first
  // panel, which carries the title "qvl" in the rows checked below.
  chat_->Attach(&s_);
  const std::string base = repo_.path().substr(repo_.path().rfind('/') + 1);
  auto f = Draw();
  ASSERT_EQ(f.lines.size(), 24u);
  // `rfind(text, 0) == 0` asks whether the row starts with the text; what follows the branch may
  // vary.
  EXPECT_EQ(f.lines[0].rfind("^_^ qvl \u00b7 " + base + " \u2387 trunk", 0), 0u) << f.lines[0];
  // The right part ends one column before the edge.
  EXPECT_EQ(styled::VisibleWidth(f.lines[0]), 79);
  EXPECT_EQ(f.lines[0].substr(f.lines[0].size() - 7), "0 turns");
  EXPECT_EQ(f.lines[1], " \u25be qvl");
  EXPECT_EQ(f.lines[2], "   greeting line");
  // The last three rows are fixed: hints at index 21, prompt at 22, status at 23. The hints do not
  // fit in 80 columns, so they are cut with an ellipsis after a style reset; at 120 columns the
  // whole row shows.
  EXPECT_EQ(f.lines[21],
            "Enter send \u00b7 Esc turns: fold, edit, versions \u00b7 Ctrl+O fold \u00b7 / commands \u00b7 Ctrl+"
            "\x1b[0m\u2026");
  EXPECT_EQ(chat_->Draw(120, 24).lines[21],
            "Enter send \u00b7 Esc turns: fold, edit, versions \u00b7 Ctrl+O fold \u00b7 / commands \u00b7 Ctrl+C "
            "twice leaves");
  EXPECT_EQ(f.lines[22], "> ");
  // Rows and columns count from 1, so row 23 is `lines[22]`. Column 3 is the first cell after the
  // two columns of "> ".
  EXPECT_EQ(f.prompt_row, 23);
  EXPECT_EQ(f.cursor_col, 3);
  EXPECT_EQ(f.lines[23].rfind("compatible/m \u00b7 your own server \u00b7 ctx ~", 0), 0u) << f.lines[23];
  EXPECT_NE(f.lines[23].find(" \u00b7 cache 0% \u00b7 mcp "), std::string::npos) << f.lines[23];
  for (const auto& l : f.lines) EXPECT_LE(styled::VisibleWidth(l), 80) << l;
  EXPECT_EQ(chat_->Draw(100, 30).lines.size(), 30u);
  // A height of 3 still yields 5 lines: the frame does not shrink below that, even when the
  // terminal has fewer rows.
  EXPECT_EQ(chat_->Draw(100, 3).lines.size(), 5u);
}

TEST_F(ChatTest, TurnsCountAndBlankPanelsStayHidden) {
  chat_->Attach(&s_);
  model_.Push(Say("first answer"));
  model_.Push(Say("second answer"));
  // The turn runs to its end on this thread, with no loop behind it. Attaching first is what gives
  // the turn a paper to write into.
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello there"));
  std::string screen = Join(Draw());
  EXPECT_NE(screen.find("1 turn\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" \u25be 1 \u00b7 you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("   \u2502 hello there"), std::string::npos) << screen;
  EXPECT_NE(screen.find("first answer"), std::string::npos) << screen;
  // A panel shows only once something is written to it; panels never count.
  chat_->OpenPanel("/cost", 1);
  screen = Join(Draw());
  EXPECT_EQ(screen.find("/cost"), std::string::npos) << screen;
  (void)chat_->Write("spent nothing\n");
  screen = Join(Draw());
  EXPECT_NE(screen.find(" \u25be /cost\n   spent nothing"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 turn\n"), std::string::npos) << screen;
  ASSERT_TRUE(s_.Turn(Context::Background(), "again"));
  EXPECT_NE(Join(Draw()).find("2 turns"), std::string::npos);
}

TEST_F(ChatTest, AsciiTerminalGlyphs) {
  // The chat is replaced, so this has to come before `Attach` and before any typing.
  Make(false);
  chat_->Attach(&s_);
  model_.Push(Say("ok"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hi"));
  Type("a");
  chat_->Key(Named("newline"));
  Type("b");
  const std::string screen = Join(Draw());
  EXPECT_NE(screen.find("^_^ qvl - "), std::string::npos) << screen;
  EXPECT_NE(screen.find("@ trunk"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" v 1 - you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("   | hi"), std::string::npos) << screen;
  // The line break in the prompt shows as a backslash and an "n", two plain characters, where a
  // Unicode terminal gets one return symbol.
  EXPECT_NE(screen.find("> a\\nb"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enter send - Esc turns"), std::string::npos) << screen;
}

TEST_F(ChatTest, NarrowInputScrollsWithTheCursor) {
  w_ = 10;
  Type("abcdefghijklmnop");
  auto f = Draw();
  const std::string& input = f.lines[static_cast<size_t>(f.prompt_row - 1)];
  // Of 10 columns the last stays free. "> " takes 2 and the six letters "klmnop" take 6, which
  // leaves column 9 for the cursor behind the text. With the cursor at the start no such cell is
  // needed, so seven letters fit.
  EXPECT_EQ(input, "> klmnop");
  EXPECT_EQ(f.cursor_col, 9);
  chat_->Key(Named("home"));
  f = Draw();
  EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 1)], "> abcdefg");
  EXPECT_EQ(f.cursor_col, 3);
  // Sixteen steps take the cursor from before "a" to behind "p", so both the part without
  // scrolling and the part with it are covered.
  for (int i = 0; i < 16; ++i) {
    chat_->Key(Named("right"));
    f = Draw();
    EXPECT_GE(f.cursor_col, 3);
    EXPECT_LE(f.cursor_col, 9);
    EXPECT_LE(styled::VisibleWidth(f.lines[static_cast<size_t>(f.prompt_row - 1)]), 9);
  }
}

TEST_F(ChatTest, ContextWordBeforeAndAfterARequest) {
  s_.Window = 128000;
  // Before the first request there is no count from the model, and the tilde marks the figure as
  // an estimate.
  EXPECT_EQ(chatlayout::ContextWord(s_).substr(0, 1), "~");
  EXPECT_EQ(chatlayout::CacheShare(s_), "0%");
  model_.Push(Say("ok", 12800, 10));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hi"));
  // 12800 tokens of a window of 128000 are 10%, and the tilde is gone because the answer brought a
  // real count.
  EXPECT_EQ(chatlayout::ContextWord(s_), "12.8k (10%)");
}

TEST_F(ChatTest, LineEditingKeys) {
  struct Case {
    std::string typed;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"one two  ", {"ctrl+w"}, "one "},
      {"abc", {"left", "left", "ctrl+k"}, "a"},
      {"abc", {"home", "delete"}, "bc"},
      {"abc", {"backspace", "ctrl+a", "backspace"}, "ab"},
      {"abc", {"ctrl+u"}, ""},
      {"ab", {"left", "left", "left", "ctrl+e", "backspace"}, "a"},
  };
  for (const auto& c : cases) {
    // A new chat for each case, so no text or cursor position carries over from the one before.
    Make(true);
    Type(c.typed);
    for (const auto& k : c.keys) chat_->Key(Named(k));
    auto f = Draw();
    EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 1)], "> " + c.want) << c.typed;
  }
  // A paste keeps its line breaks and sends nothing.
  Make(true);
  chat_->Key(Key{"paste", 0, "a\nb"});
  auto f = Draw();
  EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 1)], "> a\u23ceb");
  // A wait of zero only looks into the queue. Had the line break in the paste counted as Enter, a
  // message would be waiting here.
  EXPECT_FALSE(chat_->NextAct(0ms));
  // Ctrl+D leaves only from an empty prompt.
  chat_->Key(Named("ctrl+d"));
  EXPECT_FALSE(chat_->NextAct(0ms));
  chat_->Key(Named("ctrl+u"));
  chat_->Key(Named("ctrl+d"));
  auto a = chat_->NextAct(0ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, chatkeys::Action::Kind::Quit);
}

TEST_F(ChatTest, TabCompletesSlashCommands) {
  const auto names = surface::Default().Slash;
  // The expected text is worked out from the registry, so adding a command does not break this
  // test. `common` starts as the first name and is cut to the part it shares with each further
  // one; the names include their slash.
  std::string common = names.front().Name;
  for (const auto& n : names) {
    size_t i = 0;
    while (i < common.size() && i < n.Name.size() && common[i] == n.Name[i]) ++i;
    common.resize(i);
  }
  // Wide enough that the hint row is not cut before the words about Tab.
  w_ = 400;
  Type("/");
  auto f = Draw();
  // `prompt_row` counts from 1, so minus 1 is the index of the prompt and minus 2 that of the hint
  // row above it.
  EXPECT_NE(f.lines[static_cast<size_t>(f.prompt_row - 2)].find("Tab completes"), std::string::npos);
  chat_->Key(Named("tab"));
  f = Draw();
  EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 1)], "> " + common);
  // A beginning that only one name has completes it and adds a blank.
  Make(true);
  Type("/ex");
  chat_->Key(Named("tab"));
  f = Draw();
  EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 1)], "> /exit ");
  // "/exit " is six characters, and an empty prompt has its cursor at column 3.
  EXPECT_EQ(f.cursor_col, 3 + 6);
  // Names that share a beginning complete to it, without a blank.
  Make(true);
  Type("/v");
  chat_->Key(Named("tab"));
  f = Draw();
  EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 1)], "> /ver");
}

TEST_F(ChatTest, BrowseModeFoldsCopiesAndSaysWhatItCannot) {
  chat_->Attach(&s_);
  s_.Pal = term::ColorPalette();  // the answer's styles land in the paper
  model_.Push(Say("the **bold** answer"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "question"));
  chat_->Key(Named("esc"));
  auto f = Draw();
  // Column 0 means no cursor: while the turns are walked there is no text to edit.
  EXPECT_EQ(f.cursor_col, 0);
  std::string screen = Join(f);
  EXPECT_NE(screen.find("\u258c\u25be 1 \u00b7 you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  walking the turns"), std::string::npos) << screen;
  EXPECT_NE(screen.find("arrows move \u00b7 Space fold \u00b7 e edit \u00b7 r ask again \u00b7 y copy \u00b7 Esc back"),
            std::string::npos)
      << screen;
  // "l" asks for the next version. With a single one there is nowhere to go, and the chat answers
  // with a notice instead of ignoring the key.
  chat_->Key(Ch(U'l'));
  EXPECT_NE(Join(Draw()).find("this message has one version: e rewrites it, r asks it again"), std::string::npos);
  // Space folds the turn to one row with its answer.
  chat_->Key(Ch(U' '));
  screen = Join(Draw());
  EXPECT_NE(screen.find("\u25b8 1 \u00b7 question  \u2192 the"), std::string::npos) << screen;
  // y copies the output without styles through the terminal's clipboard.
  chat_->Key(Ch(U'y'));
  const std::string sent = tty_.str();
  // OSC 52 is the terminal sequence that sets the clipboard: this seven-byte opening, the text in
  // Base64, then a BEL. Hence the `at + 7` and the search for the BEL from `at` on.
  const auto at = sent.find("\x1b]52;c;");
  ASSERT_NE(at, std::string::npos);
  const auto end = sent.find('\x07', at);
  auto copied = base::Base64Decode(sent.substr(at + 7, end - at - 7));
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->find("bold answer"), std::string::npos) << *copied;
  // The paper holds the bold style because of the colour palette above, so this shows that styles
  // are stripped on copying and not merely absent.
  EXPECT_EQ(copied->find('\x1b'), std::string::npos) << *copied;
  EXPECT_NE(copied->back(), '\n');
  EXPECT_NE(Join(Draw()).find("copied"), std::string::npos);
  // While a turn runs, e keeps browse mode and says why.
  chat_->SetRunning(true);
  chat_->Key(Ch(U'e'));
  screen = Join(Draw());
  EXPECT_NE(screen.find("a turn is running: wait for it, or stop it with Ctrl+C"), std::string::npos) << screen;
  EXPECT_NE(screen.find("walking the turns"), std::string::npos) << screen;
  chat_->SetRunning(false);
  chat_->Key(Ch(U'q'));
  EXPECT_EQ(Join(Draw()).find("walking the turns"), std::string::npos);
}

TEST_F(ChatTest, FoldKeys) {
  chat_->Attach(&s_);
  model_.Push(Say("one"));
  model_.Push(Say("two"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "first"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "second"));
  // Ctrl+O folds the last turn only.
  chat_->Key(Named("ctrl+o"));
  std::string screen = Join(Draw());
  EXPECT_NE(screen.find("\u25be 1 \u00b7 you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u25b8 2 \u00b7 second"), std::string::npos) << screen;
  // Ctrl+T folds every turn while one is open, then opens them all.
  chat_->Key(Named("ctrl+t"));
  screen = Join(Draw());
  // Turn 2 was folded already by Ctrl+O, so turn 1 is the one whose state tells that all were
  // folded.
  EXPECT_NE(screen.find("\u25b8 1 \u00b7 first"), std::string::npos) << screen;
  chat_->Key(Named("ctrl+t"));
  screen = Join(Draw());
  EXPECT_NE(screen.find("\u25be 1 \u00b7 you"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u25be 2 \u00b7 you"), std::string::npos) << screen;
}

TEST_F(ChatTest, ScrollingUpStopsFollowingUntilTheEnd) {
  // With 12 rows, six turns are longer than the body, so there is something to scroll.
  h_ = 12;
  chat_->Attach(&s_);
  for (int i = 0; i < 6; ++i) {
    model_.Push(Say("answer " + std::to_string(i)));
    ASSERT_TRUE(s_.Turn(Context::Background(), "q" + std::to_string(i)));
  }
  EXPECT_EQ(Join(Draw()).find("scrolled up"), std::string::npos);
  chat_->Key(Named("pgup"));
  chat_->SetRunning(true);
  std::string screen = Join(Draw());
  EXPECT_NE(screen.find("scrolled up \u00b7 working 0s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Ctrl+C stops \u00b7 arrows scroll \u00b7 Enter queues the next message"), std::string::npos);
  // More steps than there are rows to go down. Surplus ones do no harm, and reaching the end makes
  // the view follow new output again.
  for (int i = 0; i < 40; ++i) chat_->Key(Named("down"));
  screen = Join(Draw());
  EXPECT_EQ(screen.find("scrolled up"), std::string::npos) << screen;
  EXPECT_NE(screen.find("answer 5"), std::string::npos) << screen;
}

TEST_F(ChatTest, MovedSaysHowOftenTheWorkingCopyChanged) {
  struct Case {
    int left;
    std::string want;
  } cases[] = {
      {0, "Enter send"},
      {1, "the version you left changed the working copy once: files stay as they are, only the conversation moved"},
      {3, "the version you left changed the working copy 3 times: files stay as they are, only the conversation moved"},
  };
  // The longer notice has over 100 characters and would be cut at 80 columns.
  w_ = 140;
  for (const auto& c : cases) {
    Make(true);
    chat_->Moved(c.left);
    auto f = Draw();
    EXPECT_EQ(f.lines[static_cast<size_t>(f.prompt_row - 2)].substr(0, c.want.size()), c.want) << c.left;
  }
}

TEST_F(ChatTest, MessageWhileATurnRunsWaitsItsTurn) {
  auto slow = Say("slow answer");
  // Keeps the first answer back until `Open`, so the second message is certain to be sent while a
  // turn runs. The hold is shared, so opening it here also releases the copy given to the model.
  slow.hold = std::make_shared<session::testing::Hold>();
  model_.Push(slow);
  model_.Push(Say("queued answer"));
  w_ = 120;
  Serve();
  Send("first");
  WaitFor("working");
  Send("second");
  std::string screen = Join(Draw());
  EXPECT_NE(screen.find("Enter queues the next message \u00b7 1 waiting to be sent"), std::string::npos) << screen;
  slow.hold->Open();
  // The answer's text shows while its turn still runs; the count of turns
  // once it has ended.
  screen = WaitFor("2 turns");
  EXPECT_NE(screen.find("2 turns"), std::string::npos) << screen;
  EXPECT_NE(screen.find("queued answer"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("waiting to be sent"), std::string::npos) << screen;
  // One request for each message: the queued one was neither dropped nor sent twice.
  ASSERT_EQ(model_.Requests().size(), 2u);
}

TEST_F(ChatTest, CtrlCIdleSaysSoAndTwiceLeaves) {
  Serve();
  chat_->Key(Named("ctrl+c"));
  std::string screen = WaitFor("nothing to stop");
  EXPECT_NE(screen.find("nothing to stop: Ctrl+C again within 2s to leave"), std::string::npos) << screen;
  // Ctrl+C leaves the notice in place; another key clears it.
  EXPECT_FALSE(served_);
  chat_->Key(Named("ctrl+c"));
  ASSERT_TRUE(WaitServed());
  EXPECT_EQ(code_, 0);
}

TEST_F(ChatTest, CtrlCStopsTheRunningTurn) {
  // The answer is held back until the script goes: only the stop ends the turn.
  auto slow = Say("too late");
  slow.hold = std::make_shared<session::testing::Hold>();
  model_.Push(slow);
  Serve();
  Send("slow");
  // Waits until the request has reached the model. Pressed earlier, Ctrl+C could find the chat
  // still idle and test the other case.
  ASSERT_TRUE(testutil::Eventually([&] { return !model_.Requests().empty(); }));
  chat_->Key(Named("ctrl+c"));
  // The turn's own row says "stopped" before the notice is drawn: wait for the notice.
  std::string screen = WaitFor("stopped \u2014 Ctrl+C again within 2s to leave");
  EXPECT_NE(screen.find("stopped \u2014 Ctrl+C again within 2s to leave"), std::string::npos) << screen;
  // A stopped turn stays in the conversation and is counted.
  screen = WaitFor("1 turn\n");
  EXPECT_NE(screen.find("1 turn\n"), std::string::npos) << screen;
  EXPECT_FALSE(served_);
}

TEST_F(ChatTest, GateAsksInPlace) {
  // Builds the arguments of one `edit_file` call: a search and replace block on a.txt. The second
  // edit looks for "gamma", so it fits the file only after the first one was allowed.
  auto edit = [](std::string from, std::string to) {
    return base::Marshal(base::Json{
        {"path", "a.txt"}, {"blocks", "<<<<<<< SEARCH\n" + from + "\n=======\n" + to + "\n>>>>>>> REPLACE"}});
  };
  auto first = Ask({{"c1", "edit_file", edit("alpha", "gamma")}});
  // Holds the model's answer back so that there is time to enter browse mode before the question
  // comes.
  first.hold = std::make_shared<session::testing::Hold>();
  model_.Push(first);
  model_.Push(Say("edited"));
  model_.Push(Ask({{"c2", "edit_file", edit("gamma", "delta")}}));
  model_.Push(Say("left alone"));
  Serve();
  Send("change it");
  // The person walks the turns while the model thinks; the question
  // brings the prompt back.
  WaitFor("working");
  chat_->Key(Named("esc"));
  EXPECT_NE(Join(Draw()).find("walking the turns"), std::string::npos);
  first.hold->Open();
  // The question is on the screen by the time the chat waits for its answer.
  std::string screen = WaitFor("waiting for your y/n");
  EXPECT_NE(screen.find("apply? type y and press Enter (anything else is no):"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("walking the turns"), std::string::npos) << screen;
  EXPECT_NE(screen.find("type y and Enter to allow it \u00b7 anything else is no \u00b7 Ctrl+C stops the turn"),
            std::string::npos)
      << screen;
  Send("y");
  screen = WaitFor("edited");
  // The answer is written behind the question, so the turn's output keeps what was decided.
  EXPECT_NE(screen.find("(anything else is no): y"), std::string::npos) << screen;
  EXPECT_EQ(*base::ReadFile(repo_.sub("a.txt")), "gamma\n");
  // An empty answer is no.
  Send("again");
  WaitFor("waiting for your y/n");
  chat_->Key(Named("enter"));
  screen = WaitFor("left alone");
  // The file still says "gamma": the edit to "delta" was not applied.
  EXPECT_EQ(*base::ReadFile(repo_.sub("a.txt")), "gamma\n");
}

TEST_F(ChatTest, HistoryWalksBackAndReturnsToTheDraft) {
  model_.Push(Say("one"));
  model_.Push(Say("two"));
  Serve();
  for (const char* m : {"first message", "second message"}) {
    Type(m);
    chat_->Key(Named("enter"));
    WaitFor(std::string(m) == "first message" ? "one" : "two");
  }
  // Waits for the end of the second turn, not just its text, before the draft is typed.
  WaitFor("2 turns");
  Type("draft");
  auto input = [&] {
    auto f = Draw();
    return f.lines[static_cast<size_t>(f.prompt_row - 1)];
  };
  chat_->Key(Named("ctrl+p"));
  EXPECT_EQ(input(), "> second message");
  chat_->Key(Named("ctrl+p"));
  EXPECT_EQ(input(), "> first message");
  chat_->Key(Named("ctrl+n"));
  EXPECT_EQ(input(), "> second message");
  chat_->Key(Named("ctrl+n"));
  // Walking forward past the newest message brings back the unsent text, so looking through the
  // history costs no typing.
  EXPECT_EQ(input(), "> draft");
  const std::string key = history::RepoKey(s_.Root);
  auto file = base::ReadFile(home_.sub(".quorvel/history/" + key + ".txt"));
  ASSERT_TRUE(file);
  // One message per line, oldest first, in a file named after the repository. The draft was never
  // sent and is not in it.
  EXPECT_EQ(*file, "first message\nsecond message\n");
}

TEST_F(ChatTest, SlashCommandsGetAPanelAndQuitLeaves) {
  model_.Push(Say("hello back"));
  Serve();
  Send("hello");
  WaitFor("hello back");
  Send("/new");
  // Only the panel of /new is left, in front of the new conversation.
  std::string screen = WaitFor("0 turns");
  EXPECT_NE(screen.find(" \u25be /new"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("hello back"), std::string::npos) << screen;
  // The greeting's panel belonged to the old conversation and goes with it.
  EXPECT_EQ(screen.find(" \u25be qvl"), std::string::npos) << screen;
  Send("/quit");
  ASSERT_TRUE(WaitServed());
  EXPECT_EQ(code_, 0);
}

TEST_F(ChatTest, RewriteAndVersions) {
  model_.Push(Say("answer one"));
  model_.Push(Say("answer two"));
  model_.Push(Say("answer three"));
  w_ = 140;
  Serve();
  Send("ask");
  WaitIdle("answer one");
  // e puts the message back on the prompt; Enter sends a new version.
  chat_->Key(Named("esc"));
  chat_->Key(Ch(U'e'));
  std::string screen = Join(Draw());
  EXPECT_NE(screen.find("rewriting message 1 \u00b7 Enter sends it as a new version, the old one stays \u00b7 "
                        "Esc cancels"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("> ask"), std::string::npos);
  // The old message is already on the prompt with the cursor behind it, so this sends "ask
  // better".
  Send(" better");
  screen = WaitIdle("answer two");
  EXPECT_NE(screen.find("\u2039 2/2 \u203a"), std::string::npos) << screen;
  // A new version takes the place of the old one on the current line, so the count does not grow.
  EXPECT_NE(screen.find("1 turn\n"), std::string::npos) << screen;
  // r asks the same message again: a third version.
  chat_->Key(Named("esc"));
  chat_->Key(Ch(U'r'));
  screen = WaitIdle("answer three");
  EXPECT_NE(screen.find("\u2039 3/3 \u203a"), std::string::npos) << screen;
  // h walks back one version at a time and stops at the first.
  chat_->Key(Named("esc"));
  chat_->Key(Ch(U'h'));
  screen = WaitFor("\u2039 2/3 \u203a");
  EXPECT_NE(screen.find("answer two"), std::string::npos) << screen;
  chat_->Key(Ch(U'h'));
  screen = WaitFor("\u2039 1/3 \u203a");
  EXPECT_NE(screen.find("answer one"), std::string::npos) << screen;
  chat_->Key(Ch(U'h'));
  EXPECT_FALSE(chat_->NextAct(50ms));
  // Three messages were sent, and stepping between versions added no request: the stored output is
  // shown again.
  ASSERT_EQ(model_.Requests().size(), 3u);
  // The rewrite went out without the old version's exchange.
  EXPECT_EQ(model_.Requests()[1]["messages"].as_array().size(), 2u);
}

TEST_F(ChatTest, ReplaysTheTurnsOfALoadedConversation) {
  s_.LogDir = repo_.sub("logs");
  {
    term::StringWriter out;
    session::Session first;
    first.Root = s_.Root;
    // The first session writes to its own buffer, so the chat has never seen this output. What it
    // shows later can come only from the log.
    first.Model = road_.get();
    first.Tools = tools::StandardTools();
    first.Out = &out;
    first.ModelName = "compatible/m";
    first.LogDir = s_.LogDir;
    model_.Push(Ask({{"c1", "read_file", R"({"path":"a.txt"})"}}));
    model_.Push(Say("it says **alpha**"));
    ASSERT_TRUE(first.Turn(Context::Background(), "what is in a.txt"));
    ASSERT_TRUE(first.Log);
    const std::string path = first.Log->Path();
    (void)first.Close();
    // The conversation is adopted before the chat is attached, so the turn is already in the tree
    // when the chat first looks and no turn opens in front of it.
    ASSERT_TRUE(s_.Adopt(path));
  }
  chat_->Attach(&s_);
  const std::string screen = Join(Draw());
  EXPECT_NE(screen.find("1 turn\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2502 what is in a.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("read_file a.txt"), std::string::npos) << screen;
  // The answer was logged with its asterisks but shows without them, so the replay renders
  // Markdown as a live turn does.
  EXPECT_NE(screen.find("it says alpha"), std::string::npos) << screen;
}

TEST_F(ChatTest, OpenPaintsChangesOnlyAndCloseGivesTheScreenBack) {
  Pty pty(80, 24);
  ASSERT_TRUE(pty.ok);
  // Raw mode needs the real terminal on `slave`, while the painted bytes go to `tty_`, where the
  // test can read them.
  chat_ = std::make_unique<Chat>(pty.slave, &tty_, term::Palette{}, true, Size());
  (void)chat_->Write("before open\n");
  ::termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  ASSERT_TRUE(chat_->Open());
  ::termios raw{};
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ICANON, 0u);
  // Input is raw but output processing stays on, so a line feed printed by anything else still
  // returns to the first column.
  EXPECT_NE(raw.c_oflag & OPOST, 0u);
  auto wait_for = [&](std::string_view text) {
    return testutil::Eventually([&] { return tty_.str().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for("before open"));
  const std::string first = tty_.str();
  // In order: the alternate screen, bracketed paste, and wheel turns sent as arrow keys.
  EXPECT_EQ(first.rfind("\x1b[?1049h\x1b[?2004h\x1b[?1007h", 0), 0u);
  // Each frame is bracketed by the synchronized update mode 2026, with the cursor hidden while the
  // rows are written, so a half-drawn screen does not show. The frame ends by placing the cursor
  // on the prompt, at row 23 and column 3.
  EXPECT_NE(first.find("\x1b[?2026h\x1b[?25l\x1b[H"), std::string::npos);
  EXPECT_NE(first.find("\x1b[23;3H\x1b[?25h\x1b[?2026l"), std::string::npos);
  // A key typed on the terminal changes the prompt line alone.
  ASSERT_EQ(::write(pty.master, "x", 1), 1);
  ASSERT_TRUE(wait_for("\x1b[23;1H> x"));
  const std::string next = tty_.str().substr(first.size());
  // A jump to the top left marks a full redraw. Its absence, and that of the greeting's text,
  // shows that unchanged rows were not written again.
  EXPECT_EQ(next.find("\x1b[H"), std::string::npos) << next;
  EXPECT_EQ(next.find("before open"), std::string::npos) << next;
  // A new size draws the whole screen again.
  // (What is written from here on: the painter may notice the size at once.)
  const size_t mark = tty_.str().size();
  // No signal is sent: the painter has to notice the new width by asking for the size itself.
  w_ = 60;
  EXPECT_TRUE(testutil::Eventually([&] { return tty_.str().find("\x1b[H", mark) != std::string::npos; }));
  chat_->Close();
  const std::string restore = "\x1b[?2004l\x1b[?25h\x1b[?1049l";
  // Leaving the alternate screen comes last, so the earlier contents of the terminal return after
  // the modes are back to normal.
  EXPECT_EQ(tty_.str().substr(tty_.str().size() - restore.size()), restore);
  ::termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // Before open nothing is left to print; after close it is.
  (void)chat_->Write("after close\n");
  term::StringWriter out;
  chat_->SpillTo(out);
  // "before open" was already shown on the screen and is not printed a second time. Text written
  // once the screen is gone would be lost if the spill did not keep it.
  EXPECT_EQ(out.str(), "after close\n");
  chat_->Close();  // once only
}

// The keyboard going away while the gate waits must not leave the turn
// waiting for an answer that cannot come: the question is answered no and
// the chat ends.
TEST_F(ChatTest, EndOfKeyboardDuringAQuestionAnswersNoAndLeaves) {
  auto pty = std::make_unique<Pty>(80, 24);
  ASSERT_TRUE(pty->ok);
  chat_ = std::make_unique<Chat>(pty->slave, &tty_, term::Palette{}, true, Size());
  // `Serve` runs turns that print, so the session must write to this chat and not to the one from
  // `SetUp`, which the line above destroyed.
  s_.Out = chat_.get();
  model_.Push(Ask({{"c1", "run_command", R"({"command":"touch made.txt"})"}}));
  model_.Push(Say("not run"));
  ASSERT_TRUE(chat_->Open());
  Serve();
  // In raw mode the Enter key arrives as a carriage return, not as a line feed.
  ASSERT_EQ(::write(pty->master, "go\r", 3), 3);
  WaitFor("waiting for your y/n");
  ::close(pty->master);
  // The descriptor was closed by hand to end the keyboard. Putting a valid one in its place keeps
  // the destructor of `Pty` from closing a number that is no longer its own.
  pty->master = ::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(WaitServed());
  EXPECT_EQ(code_, 0);
  chat_->Close();
  EXPECT_FALSE(base::Stat(repo_.sub("made.txt")));
  // The second request shows that the turn went on after the "no" and ended in the normal way,
  // instead of being cut off.
  ASSERT_EQ(model_.Requests().size(), 2u);
}

TEST_F(ChatTest, OpenFailsWithoutATerminalAndKeepsTheSpill) {
  (void)chat_->Write("greeting\n");
  // Descriptor -1 cannot be put into raw mode. The failure leaves the chat without a screen, so
  // the greeting must still be there to print the ordinary way.
  EXPECT_FALSE(chat_->Open());
  term::StringWriter out;
  chat_->SpillTo(out);
  EXPECT_EQ(out.str(), "greeting\n");
}

TEST(ScreenWanted, NeedsALargeEnoughRealTerminal) {
  struct Case {
    int cols, rows;
    const char* screen;
    const char* term;
    bool plain;
    bool want;
  } cases[] = {
      {80, 24, nullptr, "xterm", false, true},   {40, 12, nullptr, "xterm", false, true},
      {39, 24, nullptr, "xterm", false, false},  {80, 11, nullptr, "xterm", false, false},
      {80, 24, "Off", "xterm", false, false},    {80, 24, " plain ", "xterm", false, false},
      {80, 24, nullptr, "dumb", false, false},   {80, 24, nullptr, "xterm", true, false},
  };
  testutil::ScopedEnv env;
  for (const auto& c : cases) {
    Pty pty(c.cols, c.rows);
    ASSERT_TRUE(pty.ok);
    env.Set("QVL_SCREEN", c.screen != nullptr ? std::optional<std::string>(c.screen) : std::nullopt);
    env.Set("TERM", c.term);
    EXPECT_EQ(ScreenWanted(c.plain, pty.slave, pty.slave), c.want) << c.cols << "x" << c.rows << " " << c.term;
  }
  env.Unset("QVL_SCREEN");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // `TERM` is still "xterm" from the last case and `QVL_SCREEN` is unset, so the refusal comes
  // from the pipe not being a terminal.
  EXPECT_FALSE(ScreenWanted(false, p[0], p[1]));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(WhereWords, SaysOnWhoseAccount) {
  testutil::TempHome home;
  testutil::ScopedEnv env;
  // Keys and tokens from the environment the tests run in would change the answers, so all three
  // are cleared first.
  env.Unset("QUORVEL_LLM_KEY");
  env.Unset("ANTHROPIC_API_KEY");
  env.Unset("QUORVEL_M2M_TOKEN");
  EXPECT_EQ(WhereWords("local/qwen"), "on this machine, free");
  EXPECT_EQ(WhereWords("claude/sonnet"), "your Claude subscription, through Claude Code");
  EXPECT_EQ(WhereWords("compatible/m"), "your own server");
  EXPECT_EQ(WhereWords("nonsense"), "");
  // This id can be routed, unlike the one above, but nothing is set to pay for it, and that gives
  // the same empty answer.
  EXPECT_EQ(WhereWords("anthropic/claude-sonnet-5"), "");
  env.Set("ANTHROPIC_API_KEY", "k");
  // The words name the variable the key came from, so a person with several can tell which one is
  // used.
  EXPECT_EQ(WhereWords("anthropic/claude-sonnet-5"), "your own key (ANTHROPIC_API_KEY)");
  env.Unset("ANTHROPIC_API_KEY");
  env.Set("QUORVEL_M2M_TOKEN", "t");
  EXPECT_EQ(WhereWords("anthropic/claude-sonnet-5"), "through your Quorvel account");
}

}  // namespace
}  // namespace qvl::chat
