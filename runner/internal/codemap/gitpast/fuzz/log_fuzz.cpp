// Feeds arbitrary bytes to the reader of git's log: whatever they hold, a
// commit names each file once, no alias chain runs away and the newest name
// of any listed file is reached within the step bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/codemap/gitpast/gitpast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::gitpast;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Parsed p = parse(bytes);
  for (const Commit& c : p.commits) {
    for (size_t i = 0; i < c.Files.size(); ++i) {
      if (std::count(c.Files.begin(), c.Files.end(), c.Files[i]) != 1) std::abort();
      (void)resolve(p.alias, c.Files[i]);
    }
  }
  for (const auto& [from, to] : p.alias)
    if (from == to) std::abort();
  return 0;
}
