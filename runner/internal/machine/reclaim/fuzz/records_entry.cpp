// The readers of what lies on the disk or comes from Ollama, as one fuzz
// entry: a manifest, a receipt line, a model name and an OLLAMA_HOST value.
// Run by the fuzz target and replayed by record_test.cpp.
#include "runner/internal/machine/reclaim/fuzz/records_entry.hpp"

#include <string_view>

#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {

int fuzzRecords(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto blobs = parseManifest(text)) {
    for (size_t i = 0; i < blobs->size(); ++i) {
      // Each digest is counted once.
      for (size_t j = i + 1; j < blobs->size(); ++j) {
        if ((*blobs)[i].first == (*blobs)[j].first) __builtin_trap();
      }
    }
  }
  if (auto r = decodeReceipt(text)) {
    // What was read back writes out and reads back the same.
    auto again = decodeReceipt(EncodeReceipt(*r));
    if (!again || again->Path != r->Path || again->Ref != r->Ref || again->Frees != r->Frees) __builtin_trap();
  }
  const std::string path = registryPath(text);
  if (!path.empty() && (path.find("..") != std::string::npos || !plainName(text))) __builtin_trap();
  if (auto api = localAPI(text); api && !api->starts_with("http://")) __builtin_trap();
  return 0;
}

}  // namespace qvl::reclaim
