// Pictures that tests make to hand to code that reads images.
//
//   std::string png = image::testing::RampPNG(64, 48, 3, 120);
#pragma once

#include <cstdint>
#include <string>

#include "platform/image/image.hpp"

namespace qvl::image::testing {

// An opaque `w` × `h` picture whose red grows by `step` a column and whose
// blue grows by `step` a row (both wrapping at 256), with `green` all over.
inline Image Ramp(int w, int h, int step, uint8_t green) {
  Image img = Image::Blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x * step);
      p[1] = green;
      p[2] = static_cast<uint8_t>(y * step);
      p[3] = 255;
    }
  }
  return img;
}

// The Ramp as PNG bytes.
inline std::string RampPNG(int w, int h, int step, uint8_t green) { return *EncodePNG(Ramp(w, h, step, green)); }

}  // namespace qvl::image::testing
