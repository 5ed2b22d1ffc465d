// qvl-runner: the runner daemon.
#include <cstdio>
#include <string_view>

#include "platform/base/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version" || a == "version" || a == "-v") {
      std::printf("qvl-runner %.*s\n", int(qvl::base::Version().size()), qvl::base::Version().data());
      return 0;
    }
  }
  std::printf("qvl-runner %.*s\n", int(qvl::base::Version().size()), qvl::base::Version().data());
  std::fprintf(stderr, "qvl-runner: serving is not in this build yet\n");
  return 1;
}
