// The full-screen chat of `qvl code`: the conversation on the terminal's
// alternate screen in raw mode, with a head line, the turns of the current
// line of the conversation (and panels of other output between them), a
// hint line, the prompt and a status line. The chat is also the session's
// writer: everything printed goes into the paper of the current turn or
// panel and is drawn from there. Keys are read by the chat itself; messages
// typed while a turn runs wait in order; the gate's y/n is asked in place;
// Esc walks the turns to fold, rewrite, ask again, switch versions and copy.
//
//   if (qvl::chat::ScreenWanted(plain, 0, 1)) {
//     qvl::chat::Chat c(0, &tty, pal, unicode, qvl::chat::TerminalSizeOf(1));
//     session.Out = &c;
//     if (c.Open()) { code = c.Serve(session); c.Close(); }
//
// The keys (`chatkeys`) and the screen's lines (`chatlayout`) are their own
// packages; the chat holds their state under its lock, keeps each turn's
// and panel's output, follows the conversation's tree and runs the loop.
//     c.SpillTo(tty);   // what was written after the screen closed
//   }
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/agent/chatkeys/chatkeys.hpp"
#include "runner/internal/agent/chatlayout/chatlayout.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/styled/paper.hpp"
#include "platform/term/term.hpp"
#include "platform/safego/safego.hpp"

struct termios;

namespace qvl::chat {

// The terminal's columns and rows.
using SizeFunc = std::function<std::pair<int, int>()>;
// The size of the terminal on `fd`, or 80 by 24 when it cannot be read.
[[nodiscard]] SizeFunc TerminalSizeOf(int fd);

// Whether to open the chat: not with --plain, QVL_SCREEN off ("0", "no",
// "off", "plain"), input or output that is not a terminal, a TERM of
// "dumb", or a terminal whose size cannot be read or is smaller than 40
// columns by 12 rows.
[[nodiscard]] bool ScreenWanted(bool plain, int in_fd, int out_fd);

// On whose account a model answers: "on this machine, free", "your Claude
// subscription, through Claude Code", "your own server", "your own key
// (<source>)" or "through your Quorvel account"; "" for an id that cannot
// be routed or resolved.
[[nodiscard]] std::string WhereWords(std::string_view model_id);

// One piece of other output shown between the turns: the greeting, or a
// slash command's output.
struct Panel {
  int id = 0;     // in opening order
  int after = 0;  // the turn it follows; 0 before the first turn
  std::string title;
  std::unique_ptr<styled::Paper> out;
  bool folded = false;
};

class Chat : public term::Writer, private chatkeys::Host {
 public:
  Chat(int in_fd, term::Writer* tty, term::Palette pal, bool unicode, SizeFunc size);
  ~Chat() override;
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Into the paper of the current turn or panel (and, while the screen is
  // not on, into the spill as well).
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] bool Terminal() const override { return true; }
  // The width renderers wrap at: the columns minus 4, at least 20.
  [[nodiscard]] int Cols() const override;

  // Raw mode, the alternate screen, the painter and the key reader; the
  // error of raw mode, with nothing changed.
  [[nodiscard]] Result<> Open();
  // Gives the terminal back; once.
  void Close();
  // Writes what was written while the screen was not on and not yet shown
  // anywhere, and forgets it.
  void SpillTo(term::Writer& w);
  // Serves the conversation until the person leaves; always 0.
  int Serve(session::Session& s);

  // The frame for a terminal of `w` by `h`, as the painter draws it. It may
  // move the view (scrolling, following the end, the selection).
  [[nodiscard]] chatlayout::Screen Draw(int w, int h);
  // Handles one key as the key reader does.
  void Key(const chatkeys::Key& k);
  // Shows `s` without serving it: its turns get papers as they open, and
  // the head and status lines read it. Before `Open`, so that the first
  // frame carries the session's words; alone, for tests and benchmarks.
  void Attach(session::Session* s);
  // Recomputes the head and status words from the session and follows a
  // tree that replaced the old one.
  void Refresh();
  // Takes the next action the keys posted, waiting at most `wait`.
  [[nodiscard]] std::optional<chatkeys::Action> NextAct(std::chrono::milliseconds wait);
  // Makes a new panel after turn `after` the target of `Write`.
  Panel& OpenPanel(std::string title, int after);
  // Whether a turn runs (the hint line and the keys depend on it).
  void SetRunning(bool on);
  // Whether the gate waits for y/n; asking leaves browse mode and follows
  // the end.
  void SetAsking(bool on);
  // A one-off notice, shown in place of the hints until the next key.
  void SetNotice(std::string text);
  // After a move to another turn: `left` working-copy changes stay behind.
  void Moved(int left);

 private:
  class Lines;
  // Actions the loop's queue holds; an answer waits this long for the gate.
  static constexpr size_t kActs = 32;
  static constexpr std::chrono::seconds kOffer{2};
  // One item of the body: a turn of the current line or a panel.
  struct Item {
    int turn = 0;             // the turn's id; 0 for a panel
    Panel* panel = nullptr;   // the panel, for a panel
    tree::TurnNode node;      // the turn as the tree summarises it
    int versions = 1;
    int version = 1;
    styled::Paper* out = nullptr;  // the output drawn under it
  };
  // The rows of one item as last built, and what they were built from.
  struct Built {
    std::array<int64_t, 12> sig{};
    std::string state;
    bool built = false;
    std::vector<std::string> rows;
  };

  void Touch();
  void Paint();
  void TurnOpened(int id);
  bool Again();
  bool Watched(const std::function<void(const Context&)>& work);

  // What the keys ask of the chat; called with `mu_` held except
  // `Interrupt` and `Repaint`.
  std::vector<chatlayout::Item> Items() override;
  int Rows() override { return size_().second; }
  bool Post(const chatkeys::Action& a) override;
  void Interrupt() override;
  bool HasTree() override { return tree_ != nullptr; }
  void FoldTurn(int id, bool folded) override;
  void FoldPanel(int id, bool folded) override;
  void FoldAll(bool folded) override;
  void Answer(const std::string& line) override;
  void Terminal(std::string_view bytes) override { to_tty_.append(bytes); }
  void Repaint() override { Touch(); }
  void RedrawAll() override { painted_.reset(); }

  // Layout; called with `mu_` held.
  chatlayout::Screen DrawLocked(int w, int h);
  const std::vector<Item>& ItemsLocked();
  chatlayout::TurnView ViewOf(const Item& it, bool with_output) const;
  const std::vector<std::string>& RowsLocked(const Item& it, size_t index, int w);

  int in_fd_;
  term::Writer* tty_;
  term::Palette pal_;
  bool uni_;
  SizeFunc size_;

  mutable std::mutex mu_;
  session::Session* s_ = nullptr;
  tree::Tree* tree_ = nullptr;
  bool command_ = false;    // a slash command runs: the tree may be replaced under us
  struct Facts {
    std::string model, where, root, branch, ctx, cache, mcp;
  } facts_;
  std::vector<std::unique_ptr<Panel>> panels_;
  std::map<int, std::unique_ptr<styled::Paper>> papers_;  // the output of each turn
  std::set<int> folded_;
  styled::Paper* target_ = nullptr;
  std::string spill_;
  chatlayout::State st_;  // the prompt, the view and the modes
  std::optional<history::History> hist_;
  std::chrono::steady_clock::time_point began_;
  int next_panel_ = 0;
  std::string to_tty_;  // bytes a key sends to the terminal, once the lock is let go
  std::vector<chatlayout::TurnView> key_turns_;  // what `Items` hands to the keys
  std::vector<chatlayout::Panel> key_panels_;
  bool opened_ = false;
  std::vector<Item> items_;  // the items of the last frame or key
  std::vector<int> line_;    // the turns they were built from
  bool line_dirty_ = true;   // the tree's head may have moved since
  std::map<const void*, Built> panel_rows_;
  std::map<int, Built> turn_rows_;
  std::optional<chatlayout::Screen> painted_;  // what the terminal shows now
  std::pair<int, int> painted_size_{0, 0};

  // Actions and interrupts, for the loop and the watcher.
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<chatkeys::Action> acts_;
  bool sig_ = false;
  bool work_done_ = false;
  std::unique_ptr<Lines> lines_;  // the gate's answers
  std::atomic<bool> abort_{false};  // the running work was interrupted
  std::optional<std::chrono::steady_clock::time_point> last_press_;

  // The painter's wake-up.
  std::mutex paint_mu_;
  std::condition_variable paint_cv_;
  bool dirty_ = false;

  std::function<void()> stop_;
  safego::Group tasks_;
  safego::Group answers_;
  ::termios* saved_ = nullptr;  // the terminal as it was before Open
};

}  // namespace qvl::chat
