// qvl: the command-line program.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/base/fd_out.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/keptmode.hpp"
#include "runner/cmd/qvl/entry.hpp"

namespace {

// Standard error as the commands write to it, passed on unbuffered, write
// by write, and remembering whether anything was said: a command that
// named its own failure to write its answer is not told again over it.
class SaidBuf : public std::streambuf {
 public:
  explicit SaidBuf(std::streambuf* to) : to_(to) {}
  [[nodiscard]] bool said() const { return said_.load(std::memory_order_relaxed); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    said_.store(true, std::memory_order_relaxed);
    return to_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > 0) said_.store(true, std::memory_order_relaxed);
    return to_->sputn(s, n);
  }
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
  std::atomic<bool> said_{false};
};

}  // namespace

int main(int argc, char** argv) {
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  // A command stopped by the person (Ctrl+C, or a SIGTERM from whatever
  // started it) ends what it started with it: every child leads a group of
  // its own, out of reach of the terminal's interrupt, and would run on
  // (a command the model asked for doing its work after all); a terminal
  // it left raw gets its mode back.
  qvl::proc::EndChildrenOnSignals({SIGINT, SIGTERM, SIGHUP}, &qvl::term::PutBackKeptModes);
  std::vector<std::string> words(argv + 1, argv + argc);
  qvl::entry::installPorts();
  // Both streams write through the one write loop: a pipe or terminal that
  // another program made non-blocking, and that is read slowly, still gets
  // every byte instead of the first few KiB.
  qvl::base::FdOutBuf out_fd(STDOUT_FILENO);
  qvl::base::FdOutBuf err_fd(STDERR_FILENO, qvl::base::FdOutBuf::Buffering::kNone);
  std::streambuf* const plain_out = std::cout.rdbuf(&out_fd);
  SaidBuf said(&err_fd);
  std::streambuf* const plain_err = std::cerr.rdbuf(&said);
  const int code = qvl::entry::run(words, std::cin, std::cout, std::cerr, interactive);
  std::cout.flush();
  // An answer that never left (standard output full, or closed) is no
  // success: a script that checks the status would take the nothing it
  // got for the whole answer. A command that ended with a status of its
  // own keeps it, but not in silence, unless it said why itself: its 1
  // alone would read as its own answer ("work at risk", "not found").
  const bool lost = !std::cout;
  std::cout.rdbuf(plain_out);
  if (lost && (code == 0 || !said.said())) {
    std::cerr << "qvl: standard output could not be written\n";
    std::cerr.flush();
    std::cerr.rdbuf(plain_err);
    return code == 0 ? 1 : code;
  }
  std::cerr.flush();
  std::cerr.rdbuf(plain_err);
  return code;
}
