// Feeds arbitrary bytes to the contracts file's reader: it must never
// crash, and a document it reads must read back to the same text once
// written (the rewrite loses nothing it understood).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/agents/runner/contracts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = qvl::features::agents::contracts;
  auto root = c::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  std::string once;
  c::Write(*root, once, "  ");
  auto again = c::Parse(once);
  if (!again) std::abort();
  std::string twice;
  c::Write(*again, twice, "  ");
  if (once != twice) std::abort();
  (void)c::Canonical(*root);
  (void)c::PendingOf(*root);
  return 0;
}
