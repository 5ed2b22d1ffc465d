// Where the benchmarks that start the qvl program as a whole process find
// it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvl::bench {

// The qvl program to start: $QVL_BIN, or else the one this build made, in
// bin/ beside the bench/ folder the benchmark runs from.
inline std::string QvlPath() {
  if (const char* p = std::getenv("QVL_BIN"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "qvl").string();
}

}  // namespace qvl::bench
