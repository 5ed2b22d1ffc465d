/*
 * Checks the opening 33 bytes in order (signature, chunk length and type, checksum, field ranges)
 * and turns them into a PNGHeader. The first failed check ends the read with its own message, so
 * the fields are decoded only once their checksum has matched.
 */
#include "features/image-gen/runner/png.hpp"

#include <array>

namespace qvl::features::image_gen {

namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

// The uint8_t cast comes first because char may be signed: byte 0x89 would otherwise widen to
// 0xffffff89 and spoil the higher bytes.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (char ch : data) c = table[(c ^ uint8_t(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

bool depthFits(uint8_t colour, uint8_t depth) {
  switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

}  // namespace

Result<PNGHeader> ReadPNGHeader(std::string_view data) {
  // 8 signature + 4 length + 4 type + 13 data + 4 checksum = 33. The size test goes first because
  // be32 indexes without a bounds check.
  if (data.size() < 33 || data.substr(0, 8) != kSignature) return Failf("not a PNG file: no PNG signature");
  if (be32(data, 8) != 13 || data.substr(12, 4) != "IHDR") return Failf("not a PNG file: the first chunk is not IHDR");
  // The checksum covers type and data, 4 + 13 = 17 bytes from offset 12, and is stored right after
  // them at 29.
  if (crc32(data.substr(12, 17)) != be32(data, 29)) return Failf("not a PNG file: the IHDR checksum is wrong");
  PNGHeader h{.Width = be32(data, 16), .Height = be32(data, 20), .BitDepth = uint8_t(data[24]),
              .ColourType = uint8_t(data[25])};
  if (h.Width == 0 || h.Height == 0 || h.Width > 0x7fffffffu || h.Height > 0x7fffffffu) {
    return Failf("not a PNG file: a side of the picture is out of range");
  }
  if (!depthFits(h.ColourType, h.BitDepth)) return Failf("not a PNG file: an unknown bit depth or colour type");
  return h;
}

}  // namespace qvl::features::image_gen
