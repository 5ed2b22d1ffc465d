// The reader of a repository's decisions file (.quorvel/import.yaml) under
// libFuzzer: whatever it accepts holds only valid decisions. The corpus
// replays in resolve_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/codemap/importer/decisions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = qvl::importer::ParseDecisions(text);
  if (!f) return 0;
  if (f->version == 0) __builtin_trap();
  for (const auto& d : f->decisions) {
    if (d.node.empty() || (d.side != "pure" && d.side != "effect")) __builtin_trap();
  }
  return 0;
}
