// Feeds arbitrary bytes to the readers of what other programs write for key
// discovery: discover.json and a login shell's `env` output. Neither may
// crash, and a file read and written back reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runner/internal/capacity/accountroutes/accountroutes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = qvl::accountroutes::normalizeDiscoverFile(in);
  if (qvl::accountroutes::normalizeDiscoverFile(once) != once) std::abort();
  const auto vars = qvl::accountroutes::parseShellEnv(in);
  for (const auto& [name, value] : vars) {
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
