// Paths of built programs that a test or benchmark runs, read at run time.
//
//   cmd.argv = {qvl::base::BuiltPath("QVL_HANDOVER_HELPER"), "serve"};
//
// CTest hands them over as environment variables (qvl_test_env in
// cmake/qvl.cmake) instead of the build compiling them in, so no object
// file depends on the folder the tree is checked out in and a second clone
// of the same commit compiles from ccache.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvl::base {

// The value of the environment variable `name`. Without it the program
// stops at once with a message that names the variable: a test run by
// hand rather than through ctest must set it.
inline std::string BuiltPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run this program through ctest, or set it to the path it names\n", name);
    std::exit(2);
  }
  return v;
}

}  // namespace qvl::base
