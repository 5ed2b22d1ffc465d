// The readers of what a repository holds for the code map under libFuzzer:
// its decisions file (.quorvel/import.yaml), whatever of it is accepted
// holding only valid decisions, and its saved survey (.quorvel/map.json),
// whose nodes all have ids. The corpus replays in resolve_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/codemap/importer/decisions.hpp"
#include "runner/internal/codemap/importer/survey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = qvl::importer::ParseDecisions(text); f) {
    if (f->version == 0) __builtin_trap();
    for (const auto& d : f->decisions) {
      if (d.node.empty() || (d.side != "pure" && d.side != "effect")) __builtin_trap();
    }
  }
  if (auto s = qvl::importer::ParseStoredSurvey(text); s) {
    if (s->truncated < 0) __builtin_trap();
    for (const auto& n : s->nodes) {
      if (n.ID.empty()) __builtin_trap();
    }
  }
  return 0;
}
