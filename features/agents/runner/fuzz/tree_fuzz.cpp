// Feeds arbitrary bytes to the contracts file's reader: it must never
// crash, and what it writes must read back. The first rewrite may merge
// keys that differed only in bytes that are not UTF-8 (both become U+FFFD);
// from the second on, a rewrite gives the same text again.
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
  auto third = c::Parse(twice);
  if (!third) std::abort();
  std::string thrice;
  c::Write(*third, thrice, "  ");
  if (twice != thrice) std::abort();
  (void)c::Canonical(*root);
  (void)c::PendingOf(*root);
  return 0;
}
