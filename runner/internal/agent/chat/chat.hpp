// The full-screen chat of `qvl code`: the conversation on the terminal's
// alternate screen in raw mode, with a head line, the turns of the current
// line of the conversation, a hint line, the prompt and a status line. The
// chat is also the session's writer: everything printed goes into the paper
// of the current turn or panel and is drawn from there.
//
//   if (qvl::chat::ScreenWanted(plain, 0, 1)) {
//     qvl::chat::Chat c(0, &tty, pal, unicode, qvl::chat::TerminalSizeOf(1));
//     session.Out = &c;
//     if (c.Open()) { code = c.Serve(session); c.Close(); }
//   }
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/agent/chatkeys/chatkeys.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/styled/paper.hpp"
#include "runner/internal/agent/term/term.hpp"
#include "runner/internal/core/safego/safego.hpp"

struct termios;

namespace qvl::chat {

// The terminal's columns and rows.
using SizeFunc = std::function<std::pair<int, int>()>;
// The size of the terminal on `fd`, or 80 by 24 when it cannot be read.
[[nodiscard]] SizeFunc TerminalSizeOf(int fd);

// Whether to open the chat: not with --plain, QVL_SCREEN off, a TERM of
// "dumb", input or output that is not a terminal, or a terminal smaller
// than 40 columns by 12 rows.
[[nodiscard]] bool ScreenWanted(bool plain, int in_fd, int out_fd);

class Chat : public term::Writer {
 public:
  Chat(int in_fd, term::Writer* tty, term::Palette pal, bool unicode, SizeFunc size);
  ~Chat() override;
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Into the paper of the current turn or panel.
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] bool Terminal() const override { return true; }
  // The width renderers wrap at: the columns minus 4, at least 20.
  [[nodiscard]] int Cols() const override;

  // Raw mode, the alternate screen, the painter and the key reader.
  [[nodiscard]] Result<> Open();
  // Gives the terminal back; once.
  void Close();
  // Serves the conversation until the person leaves; always 0.
  int Serve(session::Session& s);

  // The screen lines for a terminal of `w` by `h` (for tests and the painter).
  [[nodiscard]] std::vector<std::string> Frame(int w, int h);
  // Handles one key as the key reader does (for tests and benchmarks).
  void Type(const chatkeys::Key& k) { Key(k); }
  // Shows `s` without serving it (for tests and benchmarks).
  void Attach(session::Session* s);

 private:
  class ChatGate;
  void Touch();
  void Paint();
  void Key(const chatkeys::Key& k);
  void OpenTurn(int id);
  bool WaitAct(std::function<bool()> pred, std::chrono::milliseconds wait);

  int in_fd_;
  term::Writer* tty_;
  term::Palette pal_;
  bool uni_;
  SizeFunc size_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  session::Session* s_ = nullptr;
  std::unique_ptr<styled::Paper> first_;
  std::map<int, std::unique_ptr<styled::Paper>> papers_;
  std::map<int, std::pair<std::string, std::vector<std::string>>> rows_cache_;
  styled::Paper* target_ = nullptr;
  std::u32string input_;
  size_t pos_ = 0;
  int top_ = 0;
  bool follow_ = true;
  bool running_ = false;
  bool asking_ = false;
  std::chrono::steady_clock::time_point began_;
  std::string notice_;
  std::deque<std::string> sends_;
  std::optional<std::string> answer_;
  bool quit_ = false;
  int interrupts_ = 0;
  bool opened_ = false;

  std::atomic<bool> dirty_{false};
  std::function<void()> stop_;
  safego::Group tasks_;
  ::termios* saved_ = nullptr;  // the terminal as it was before Open
};

}  // namespace qvl::chat
