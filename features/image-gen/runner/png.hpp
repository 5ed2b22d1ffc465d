// The header of a PNG file: the signature and the first chunk, IHDR,
// which gives the picture's size. Reads only those 33 bytes of whatever it
// is given, so it is safe on any bytes from outside.
//
//   auto head = ReadPNGHeader(bytes);
//   if (!head) return Fail(head.error());   // "not a PNG file: ..."
//   head->Width, head->Height
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::features::image_gen {

struct PNGHeader {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t BitDepth = 0;
  uint8_t ColourType = 0;
};

// The header of `data`; an error for anything that does not open as a
// PNG with a well-formed IHDR (size 1 to 2^31-1 each way, a known bit
// depth and colour type, its CRC right).
[[nodiscard]] Result<PNGHeader> ReadPNGHeader(std::string_view data);

}  // namespace qvl::features::image_gen
