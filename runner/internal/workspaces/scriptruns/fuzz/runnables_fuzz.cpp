// Feeds arbitrary bytes to the readers of a workspace's package.json and
// Makefile: they must answer without failing, and a name they give must be
// one the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& t : qvl::scriptruns::makeTargets(text)) {
    if (t.empty() || text.find(t) == std::string_view::npos) std::abort();
  }
  (void)qvl::scriptruns::packageScripts(text);
  return 0;
}
