// The readers of what a repository holds for the code map under libFuzzer:
// its decisions file (.quorvel/import.yaml), whatever of it is accepted
// holding only valid decisions that write out and read back the same, and
// its saved survey (.quorvel/map.json),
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
    // What was accepted writes out and reads back as the same decisions.
    auto again = qvl::importer::ParseDecisions(qvl::importer::EncodeDecisions(*f));
    if (!again || again->decisions.size() != f->decisions.size() || again->exclude != f->exclude) __builtin_trap();
    for (size_t i = 0; i < f->decisions.size(); ++i) {
      const auto& a = f->decisions[i];
      const auto& b = again->decisions[i];
      if (a.node != b.node || a.side != b.side || a.why != b.why || a.by != b.by || a.at != b.at) __builtin_trap();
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
