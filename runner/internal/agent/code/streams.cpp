#include "runner/internal/agent/code/streams.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

namespace qvl::code {

StreamWriter::StreamWriter(std::ostream& os) : os_(os), fd_(&os == &std::cout ? 1 : (&os == &std::cerr ? 2 : -1)) {}

Result<size_t> StreamWriter::Write(std::string_view data) {
  os_.write(data.data(), static_cast<std::streamsize>(data.size()));
  os_.flush();
  if (!os_) return Fail(Error("write: the output stream failed"));
  return data.size();
}

gate::LineRead StreamLines::ReadLine() {
  std::string line;
  if (std::getline(in_, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return {line, std::nullopt};
  }
  return {line, Error(ErrEOF)};
}

gate::LineRead ByteLines::ReadLine() {
  std::string line;
  while (line.size() < 4096) {
    char c = 0;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {line, Error(ErrEOF)};
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {line, std::nullopt};
}

int InputFd(const std::istream& in) { return &in == &std::cin ? 0 : -1; }

}  // namespace qvl::code
