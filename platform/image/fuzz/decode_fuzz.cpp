// Feeds arbitrary bytes, as a picture file from outside may hold them, to
// the decoders, under tight limits so that each input stays cheap. None
// may crash; what decodes has as many pixels as it says, and survives the
// operations the proofs run on pictures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  image::Limits limits;
  limits.max_side = 2048;
  limits.max_pixels = 1 << 20;
  limits.max_frames = 64;
  auto check = [](const image::Image& img) {
    if (img.width <= 0 || img.height <= 0 || img.rgba.size() != size_t(img.width) * size_t(img.height) * 4) {
      std::abort();
    }
  };
  if (auto img = image::Decode(in, limits)) {
    check(*img);
    if (img->width > limits.max_side || img->height > limits.max_side) std::abort();
    const image::Image small = image::Fit(*img, 48);
    check(small);
    if (small.width > 48 || small.height > 48) std::abort();
    (void)image::Dither(small, image::Plan9());
    (void)image::Shrink(*img, 40);
  }
  if (auto anim = image::DecodeGIF(in, limits)) {
    if (anim->frames.empty() || int(anim->frames.size()) > limits.max_frames) std::abort();
    for (const auto& f : anim->frames) check(f.picture);
  }
  return 0;
}
