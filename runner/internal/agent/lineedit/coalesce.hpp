// Message assembly: the lines the reader task takes from the person are
// joined into one message before a turn starts. Lines that arrive within a
// short gap of each other (a paste the terminal did not bracket) are one
// message, a line ending in a backslash is continued by the next one, and a
// block between two lines of three double quotes is taken as it is.
//
//   qvl::lineedit::LineQueue lines;              // the reader task pushes
//   std::string msg = qvl::lineedit::Coalesce(lines, std::chrono::milliseconds(40));
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qvl::lineedit {

// Where `Coalesce` takes its lines from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // What `NextWithin` found.
  enum class Status { kLine, kGap, kClosed };
  // The next line, waiting as long as it takes; nullopt once closed.
  [[nodiscard]] virtual std::optional<std::string> Next() = 0;
  // The next line if one comes within `gap`; kGap when the gap passed first.
  [[nodiscard]] virtual Status NextWithin(std::chrono::milliseconds gap, std::string& line) = 0;
  // Puts `line` back to be the next line read.
  virtual void Unget(std::string line) = 0;
};

// A queue of lines between the reader task and the turn loop.
class LineQueue : public LineSource {
 public:
  // Adds a line; ignored once closed.
  void Push(std::string line);
  // No more lines come; waiting readers wake up.
  void Close();
  // False once closed and emptied.
  [[nodiscard]] bool Open();
  [[nodiscard]] std::optional<std::string> Next() override;
  [[nodiscard]] Status NextWithin(std::chrono::milliseconds gap, std::string& line) override;
  void Unget(std::string line) override;
  // True while the first line waiting is one `Unget` put back: it is held
  // for the next message, not for whoever asks meanwhile.
  [[nodiscard]] bool FirstPutBack();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool put_back_ = false;
};

// Decides whether a line that arrives within the gap starts a message of
// its own instead of joining the one being gathered.
using StartsOwn = std::function<bool(std::string_view line)>;

// One message from `lines` (each losing one trailing CR); "" when the
// source is closed before a line comes. A line for which `own` is true is
// never joined to the message before it: it is put back and becomes the
// next message (so piped slash commands stay commands).
[[nodiscard]] std::string Coalesce(LineSource& lines, std::chrono::milliseconds gap, const StartsOwn& own = nullptr);

}  // namespace qvl::lineedit
