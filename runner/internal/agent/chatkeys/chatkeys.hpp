// The keyboard of the full-screen chat: raw terminal bytes turned into keys
// (named keys, printable characters and bracketed pastes). A lone Esc is
// told from the start of a sequence by a short wait for the next byte.
//
//   qvl::chatkeys::ByteQueue q;                    // a pump task pushes bytes
//   qvl::chatkeys::DecodeKeys(q, [&](const qvl::chatkeys::Key& k) { chat.Key(k); },
//                             std::chrono::milliseconds(40));
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace qvl::chatkeys
