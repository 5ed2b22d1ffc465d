// qvl: the command-line program.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "platform/proc/proc.hpp"
#include "platform/term/keptmode.hpp"
#include "runner/cmd/qvl/entry.hpp"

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
  const int code = qvl::entry::run(words, std::cin, std::cout, std::cerr, interactive);
  std::cout.flush();
  // An answer that never left (standard output full, or closed) is no
  // success: a script that checks the status would take the nothing it
  // got for the whole answer.
  if (code == 0 && !std::cout) {
    std::cerr << "qvl: standard output could not be written\n";
    std::cerr.flush();
    return 1;
  }
  std::cerr.flush();
  return code;
}
