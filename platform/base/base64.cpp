#include "platform/base/base64.hpp"

#include <array>
#include <cstdint>

namespace qvl::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(data[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) {
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum, with the same acceptance and error offsets as
// Go's encoding/base64 in its default (non-strict) mode.
Result<std::string> Decode(std::string_view src, std::string_view alphabet, bool pad) {
  std::array<uint8_t, 256> map;
  map.fill(0xff);
  for (size_t i = 0; i < alphabet.size(); ++i) map[uint8_t(alphabet[i])] = uint8_t(i);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    bool finished = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || pad) return Fail(Corrupt(si - size_t(j)));
        dlen = j;
        finished = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[uint8_t(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        --j;
        continue;
      }
      if (!pad || in != '=') return Fail(Corrupt(si - 1));
      // Padding: this is the end of the input.
      if (j == 0 || j == 1) return Fail(Corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      finished = true;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    char b0 = char(val >> 16), b1 = char(val >> 8), b2 = char(val);
    if (dlen >= 2) out += b0;
    if (dlen >= 3) out += b1;
    if (dlen == 4) out += b2;
    if (trailing_garbage) return Fail(Corrupt(garbage_at));
    if (finished) return out;
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace qvl::base
