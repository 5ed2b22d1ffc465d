// Feeds arbitrary bytes to the ledger reader as a whole file. Whatever it
// holds, a listing keeps to its limit and its kind, and every entry it
// answers writes a line that reads back as the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/memory/memledger/memledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::memledger;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto all = ParseLedger(bytes, {.Kind = "", .From = {}, .Limit = 7});
  if (all && all->size() > 7) std::abort();
  auto kind = ParseLedger(bytes, {.Kind = "fact", .From = {}, .Limit = 0});
  if (kind) {
    for (const auto& e : *kind) {
      if (e.Kind != "fact") std::abort();
      MemoryEntry back;
      if (!FromLine(qvl::base::Marshal(ToJSON(e)), back) || back.ID != e.ID || back.Fact != e.Fact) std::abort();
    }
  }
  return 0;
}
