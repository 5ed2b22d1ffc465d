// The standard streams of a command as the agent's writers and line
// sources: a stream that is the process's own standard output or error is
// known by its descriptor, so the terminal test and the width see the real
// terminal behind it.
#pragma once

#include <istream>
#include <ostream>

#include "runner/internal/agent/gate/gate.hpp"
#include "platform/term/term.hpp"

namespace qvl::code {

// A writer over an output stream, flushed after every write.
class StreamWriter : public term::Writer {
 public:
  explicit StreamWriter(std::ostream& os);
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] int Fd() const override { return fd_; }

 private:
  std::ostream& os_;
  int fd_;
};

// Lines of an input stream.
class StreamLines : public gate::LineSource {
 public:
  explicit StreamLines(std::istream& in) : in_(in) {}
  [[nodiscard]] gate::LineRead ReadLine() override;

 private:
  std::istream& in_;
};

// Lines of a descriptor read a byte at a time, so nothing after the line
// is taken from whoever reads the descriptor next.
class ByteLines : public gate::LineSource {
 public:
  explicit ByteLines(int fd) : fd_(fd) {}
  [[nodiscard]] gate::LineRead ReadLine() override;

 private:
  int fd_;
};

// The descriptor behind `in` when it is the process's standard input, else -1.
[[nodiscard]] int InputFd(const std::istream& in);

}  // namespace qvl::code
