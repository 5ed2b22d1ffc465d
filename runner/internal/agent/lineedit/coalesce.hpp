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
};

// A queue of lines between the reader task and the turn loop.
class LineQueue : public LineSource {
 public:
  // Adds a line; ignored once closed.
  void Push(std::string line);
  // No more lines come; waiting readers wake up.
  void Close();
  [[nodiscard]] std::optional<std::string> Next() override;
  [[nodiscard]] Status NextWithin(std::chrono::milliseconds gap, std::string& line) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// One message from `lines` (each losing one trailing CR); "" when the
// source is closed before a line comes.
[[nodiscard]] std::string Coalesce(LineSource& lines, std::chrono::milliseconds gap);

}  // namespace qvl::lineedit
