// A stream buffer that writes to a file descriptor through WriteAll: what
// a program prints to its standard output reaches a non-blocking pipe or
// terminal whole (the C library's own stream gives up at the first EAGAIN
// and drops what it held), after short and interrupted writes alike.
//
//   base::FdOutBuf out(STDOUT_FILENO);
//   std::streambuf* const old = std::cout.rdbuf(&out);
//   ... std::cout << answer; ...
//   std::cout.flush();
//   std::cout.rdbuf(old);
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

namespace qvl::base {

class FdOutBuf : public std::streambuf {
 public:
  enum class Buffering {
    kAuto,  // line by line on a terminal, in pieces of `kPiece` elsewhere
    kNone,  // every write goes out at once, as standard error does
  };
  static constexpr size_t kPiece = 4096;  // as the C library buffers a pipe or file

  explicit FdOutBuf(int fd, Buffering buffering = Buffering::kAuto);
  ~FdOutBuf() override;
  FdOutBuf(const FdOutBuf&) = delete;
  FdOutBuf& operator=(const FdOutBuf&) = delete;

  // The errno of the first write that failed, 0 while none has.
  [[nodiscard]] int failed() const;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes out what is held; false once a write has failed.
  bool flushLocked();

  mutable std::mutex mu_;  // the standard streams may be written from several threads
  const int fd_;
  bool by_line_ = false;
  bool unbuffered_ = false;
  int failed_ = 0;
  std::string held_;
};

}  // namespace qvl::base
