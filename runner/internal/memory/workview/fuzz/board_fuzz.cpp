// Feeds arbitrary bytes to the reader of an office board file, which other
// programs write: it must never fail, and every claim it keeps has an id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/time.hpp"
#include "runner/internal/memory/workview/workview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const qvl::base::Time now = *qvl::base::ParseRFC3339("2026-12-27T10:00:00Z");
  for (const auto& c : qvl::workview::ParseBoard(input, now)) {
    if (c.ID.empty()) std::abort();
  }
  return 0;
}
