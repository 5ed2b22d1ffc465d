// Feeds arbitrary bytes, as a sidecar's output or a picture file may hold
// them, to what the runner reads of them: the event lines, split as the
// reader splits them, the PNG header of a picture, and a card file. None
// may crash; what decodes keeps the invariants the provider relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/image-gen/runner/png.hpp"
#include "features/image-gen/runner/sidecar.hpp"
#include "features/image-gen/runner/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::features::image_gen;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  LineSplitter lines(256);
  lines.Feed(in, [](std::string_view line) {
    if (line.size() > 256 || line.find('\n') != std::string_view::npos) std::abort();
    if (auto ev = DecodeSidecarEvent(line); ev && ev->Event.empty()) std::abort();
  });
  if (auto ev = DecodeSidecarEvent(in); ev && ev->Event.empty()) std::abort();
  if (auto head = ReadPNGHeader(in)) {
    if (head->Width == 0 || head->Height == 0 || size < 33) std::abort();
  }
  (void)DecodeCard(in);
  return 0;
}
