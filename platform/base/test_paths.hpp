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

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    const std::string file = std::string(self, static_cast<size_t>(n)) + ".paths";
    std::string text;
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (size_t{1} << 20);) {
        text.append(buf, static_cast<size_t>(got));
      }
      ::close(fd);
    }
    const std::string prefix = std::string(name) + "=";
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      if (line.size() > prefix.size() && line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
      at = end + 1;
    }
  }
  std::fprintf(stderr, "%s is not set: run this program through ctest, or set it to the path it names\n", name);
  std::exit(2);
}

}  // namespace qvl::base
