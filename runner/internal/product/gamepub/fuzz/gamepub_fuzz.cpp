// What the outside hands `qvl game`: a game's passport and the shelf's
// reply. The corpus replays in gamepub_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/product/gamepub/gamepub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::gamepub::DecodeManifest(text);
  if (auto games = qvl::gamepub::DecodeShelf(text)) {
    for (const auto& g : *games) (void)qvl::gamepub::humanBytes(g.Bytes);
  }
  // A key is only ever a-z, 0-9 and inner single dashes.
  const std::string slug = qvl::gamepub::SlugOf(text);
  for (size_t i = 0; i < slug.size(); ++i) {
    const char c = slug[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0 && i + 1 < slug.size() &&
                                                                          slug[i - 1] != '-');
    if (!ok) __builtin_trap();
  }
  if (qvl::gamepub::NextVersion(text).empty()) __builtin_trap();
  return 0;
}
