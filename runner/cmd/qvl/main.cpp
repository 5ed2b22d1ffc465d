// qvl: the command-line program.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "runner/cmd/qvl/entry.hpp"

int main(int argc, char** argv) {
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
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
