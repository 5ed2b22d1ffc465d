// The feature map's readers of outside text under libFuzzer: the map file
// (whatever a repository carries in .quorvel/features.yaml) and the git
// history text. The corpus replays in doc_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qvl::featuremap::DecodeYAML(text)) {
    if (doc->Version == 0) __builtin_trap();
    // What was read writes out and reads back to the same map.
    auto again = qvl::featuremap::DecodeYAML(qvl::featuremap::EncodeYAML(*doc));
    if (!again || again->Features.size() != doc->Features.size() || again->Links.size() != doc->Links.size()) {
      __builtin_trap();
    }
  }
  for (const auto& [pair, strength] : qvl::featuremap::detail::parseCoChange(text, nullptr, 50)) {
    if (!(pair.A < pair.B) || strength <= 0 || strength > 1) __builtin_trap();
  }
  return 0;
}
