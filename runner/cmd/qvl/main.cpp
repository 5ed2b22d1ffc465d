// qvl: the command-line program.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "runner/cmd/qvl/entry.hpp"

int main(int argc, char** argv) {
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  std::vector<std::string> words(argv + 1, argv + argc);
  const int code = qvl::entry::run(words, std::cin, std::cout, std::cerr, interactive);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
