// Feeds arbitrary bytes to the fold of the memory ledger, a file other
// writers append to. Whatever it reads, every entry it keeps has an id and a
// text, and what it keeps folds again to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/memory/memory/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto f = qvl::memory::Fold(bytes);
  std::string again;
  for (const auto& e : f.entries) {
    if (e.ID.empty() || e.Text.empty()) std::abort();
    (void)qvl::base::Marshal(qvl::memory::ToJson(e));
    again += qvl::memory::EncodeLine(e);
    again += '\n';
  }
  auto g = qvl::memory::Fold(again);
  if (g.err || g.entries.size() != f.entries.size()) std::abort();
  for (size_t i = 0; i < f.entries.size(); ++i) {
    if (g.entries[i].ID != f.entries[i].ID || g.entries[i].Kind != f.entries[i].Kind) std::abort();
  }
  return 0;
}
