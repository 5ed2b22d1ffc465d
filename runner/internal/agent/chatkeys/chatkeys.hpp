// The keyboard of the full-screen chat: raw terminal bytes turned into keys
// (named keys, printable characters and bracketed pastes), and each key
// into a change of the chat's state or an action for the chat's loop. A
// lone Esc is told from the start of a sequence by a short wait for the
// next byte.
//
//   qvl::chatkeys::ReadKeys(ctx, in_fd, [&](const qvl::chatkeys::Key& k) {
//     if (k.name == "ctrl+c") return qvl::chatkeys::HandleKey(state, host, k);  // no lock
//     std::lock_guard lock(chat_mu);
//     qvl::chatkeys::HandleKey(state, host, k);
//   });
//   host.Post({qvl::chatkeys::Action::Kind::Quit});   // the input ended
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/agent/chatlayout/chatlayout.hpp"

namespace qvl::chatkeys {

// One key: a name ("enter", "up", "ctrl+c", "paste", ...; empty for a
// printable character), the character, and the text of a paste.
struct Key {
  std::string name;
  char32_t ch = 0;
  std::string paste;
  friend bool operator==(const Key&, const Key&) = default;
};

// Where the decoder takes bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte, waiting at most `wait` (forever when `wait` is zero or
  // less); nullopt when none came in time or the source closed and is empty.
  [[nodiscard]] virtual std::optional<unsigned char> Next(std::chrono::milliseconds wait) = 0;
  // True once closed and drained.
  [[nodiscard]] virtual bool Done() = 0;
};

// A bounded queue of bytes between the reading task and the decoder.
class ByteQueue : public ByteSource {
 public:
  explicit ByteQueue(size_t cap = 1024) : cap_(cap) {}
  // Adds bytes, waiting while the queue is full.
  void Push(std::string_view bytes);
  void Close();
  [[nodiscard]] std::optional<unsigned char> Next(std::chrono::milliseconds wait) override;
  [[nodiscard]] bool Done() override;
  // The bytes waiting to be taken.
  [[nodiscard]] size_t Pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<unsigned char> q_;
  size_t cap_;
  bool closed_ = false;
};

// The name of a control byte, or "" for one that has none.
[[nodiscard]] std::string_view KeyName(unsigned char b);
// The key of an escape sequence's final byte and parameters, or "".
[[nodiscard]] std::string CsiKey(char final, std::string_view params);
// The text of a bracketed paste, read up to its end mark (each byte within
// `wait`); CR LF and lone CR become LF.
[[nodiscard]] std::string ReadPaste(ByteSource& in, std::chrono::milliseconds wait);
// As above, keeping at most `max` bytes of the paste (8 MiB above); the
// rest is read up to the end mark and dropped, so none of it is typed.
[[nodiscard]] std::string ReadPaste(ByteSource& in, std::chrono::milliseconds wait, size_t max);
// Decodes keys from `in` until it is done, handing each to `on_key`.
void DecodeKeys(ByteSource& in, const std::function<void(const Key&)>& on_key, std::chrono::milliseconds wait);

// The key reader: a pump task reads `fd` up to 256 bytes at a time into a
// queue of 1024 bytes while `DecodeKeys` hands the keys to `on_key` with a
// wait of 40 ms. Returns when the input ends, a read fails or `ctx` ends.
void ReadKeys(const Context& ctx, int fd, const std::function<void(const Key&)>& on_key);

// What the keys hand to the chat's loop.
struct Action {
  enum class Kind { Quit, Send, Again, Version };
  Kind kind = Kind::Quit;
  std::string text;  // Send: the message, not trimmed
  int turn = 0;      // Send: the turn it rewrites (0: a new message); Again, Version: the turn
  int dir = 0;       // Version: -1 or +1
  friend bool operator==(const Action&, const Action&) = default;
};

// What the keys need of the chat beyond its state. Every call but
// `Interrupt` and `Repaint` is made with the chat's lock held.
class Host {
 public:
  virtual ~Host() = default;
  // The items of the body, in screen order; they stay valid while the key
  // is handled.
  [[nodiscard]] virtual std::vector<chatlayout::Item> Items() = 0;
  // The terminal's rows.
  [[nodiscard]] virtual int Rows() = 0;
  // Hands `a` to the chat's loop without waiting; false when its queue was
  // full and the action was dropped.
  virtual bool Post(const Action& a) = 0;
  // One interrupt for the loop, dropped when one is already pending.
  virtual void Interrupt() = 0;
  // Whether the conversation has a tree of turns yet.
  [[nodiscard]] virtual bool HasTree() = 0;
  // Folds (true) or opens a turn through the tree, a panel by its own flag.
  virtual void FoldTurn(int id, bool folded) = 0;
  virtual void FoldPanel(int id, bool folded) = 0;
  // Folds or opens every turn of the current line.
  virtual void FoldAll(bool folded) = 0;
  // The gate's answer: echoed into the current output and offered to the
  // gate apart from the key reader, dropped when not taken within 2 s.
  virtual void Answer(const std::string& line) = 0;
  // Writes `bytes` to the terminal at once, not through the frame.
  virtual void Terminal(std::string_view bytes) = 0;
  // Asks the painter for a new frame.
  virtual void Repaint() = 0;
  // The next frame is drawn whole, not only the lines that changed.
  virtual void RedrawAll() {}
  // The slash command names Tab completes.
  [[nodiscard]] virtual const std::vector<std::string>& Slashes() { return chatlayout::SlashNames(); }
};

// The notices keys show.
inline constexpr std::string_view kBusy = "a turn is running: wait for it, or stop it with Ctrl+C";
inline constexpr std::string_view kOneVersion = "this message has one version: e rewrites it, r asks it again";
inline constexpr std::string_view kCopied = "copied";

// Handles one key: Ctrl+C hands an interrupt over and nothing else (call
// it without the chat's lock); any other key clears the notice, scrolls by
// a page, folds every turn, or goes to browse or typing mode. Every key
// ends with a repaint request.
void HandleKey(chatlayout::State& st, Host& h, const Key& k);
// A key in typing mode: line editing, history, sending, scrolling, Tab.
void TypeKey(chatlayout::State& st, Host& h, const Key& k);
// A key in browse mode: moving, folding, rewriting, asking again, versions
// and copying.
void BrowseKey(chatlayout::State& st, Host& h, const Key& k);
// Enter: the gate's answer while it asks, else the message is sent (or
// queued behind the running turn).
void Enter(chatlayout::State& st, Host& h);
// Tab on a "/" word: the longest common beginning of the slash names that
// begin with it, and a blank when only one does.
void Complete(chatlayout::State& st, const std::vector<std::string>& names);
// Ctrl+T: folds every turn of the line while any is open, else opens all.
void FoldEvery(Host& h);
// The terminal's clipboard sequence (OSC 52) carrying `text`.
[[nodiscard]] std::string CopySequence(std::string_view text);

// Inserts `text` at the cursor and moves the cursor after it.
void Insert(chatlayout::State& st, std::u32string_view text);
// Replaces the input with `text`, the cursor at its end.
void SetInput(chatlayout::State& st, std::string_view text);
// Moves the body by `rows` (up when negative) and stops following the end;
// nothing in browse mode.
void ScrollBy(chatlayout::State& st, int rows);

}  // namespace qvl::chatkeys
