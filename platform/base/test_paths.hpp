// Paths of built programs and fixture folders that a test or benchmark
// uses, read at run time.
//
//   cmd.argv = {qvl::base::BuiltPath("QVL_HANDOVER_HELPER"), "serve"};
//
// CTest hands them over as environment variables (qvl_test_path in
// cmake/qvl.cmake) instead of the build compiling them in, so no object
// file depends on the folder the tree is checked out in and a second clone
// of the same commit compiles from ccache. The build also writes them
// beside the test's program, as "<program>.paths" (a NAME=path line each),
// so a test program run by hand finds them too.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace qvl::base {

// The value of the environment variable `name`, else the one the file
// beside this program gives it. Without either the program stops at once
// with a message that names the variable.
inline std::string BuiltPath(const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::ifstream in(std::string(self, static_cast<size_t>(n)) + ".paths");
    const std::string prefix = std::string(name) + "=";
    for (std::string line; std::getline(in, line);) {
      if (line.size() > prefix.size() && std::string_view(line).starts_with(prefix)) return line.substr(prefix.size());
    }
  }
  std::fprintf(stderr, "%s is not set: run this program through ctest, or set it to the path it names\n", name);
  std::exit(2);
}

}  // namespace qvl::base
