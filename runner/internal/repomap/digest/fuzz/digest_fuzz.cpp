// A naming model's answer under libFuzzer: whatever text comes back is dug
// for its JSON and read as names or as groups of packages, never more: a
// group holds only packages of the map it was asked about. The corpus
// replays in digest_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/repomap/digest/digest.hpp"
#include "runner/internal/repomap/digest/test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string payload = qvl::digest::jsonPayload(text);
  if (payload.size() > text.size()) __builtin_trap();
  if (qvl::digest::firstWords(text).size() > 160 + 3) __builtin_trap();
  (void)qvl::digest::ParseNaming(text);
  const qvl::importer::Map map = qvl::digest::testing::Packages("pkg:", {"api", "store"});
  qvl::digest::testing::CannedSummarizer model{std::string(text)};
  if (auto groups = qvl::digest::Subsystems(qvl::Context::Background(), model, map)) {
    for (const auto& g : *groups) {
      if (g.packages.empty()) __builtin_trap();
      for (const auto& p : g.packages) {
        if (p != "api" && p != "store") __builtin_trap();
      }
    }
  }
  return 0;
}
