// Writes the help page of the built-in command surface to the file named by
// its one argument, at build time. `qvl help` prints these bytes as they
// are: laying the page out at every start built the whole registry (some
// eight hundred allocations) and wrapped a few thousand words, two thirds of
// the instructions of that start, for a page that only a rebuild can
// change.
#include <cstdio>
#include <string>

#include "runner/internal/agent/surface/registry.hpp"
#include "runner/internal/agent/surface/render.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qvl_help_page OUT\n", stderr);
    return 2;
  }
  const std::string page = qvl::surface::HelpText(qvl::surface::Default());
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool wrote = std::fwrite(page.data(), 1, page.size(), f) == page.size();
  if (std::fclose(f) != 0 || !wrote) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
