#include "platform/base/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace qvl::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes into a buffer sized once: every frame relayed and every body
// carried in JSON goes through here, so no per-character append.
std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const char* a = alphabet.data();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = a[(v >> 18) & 63];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  const size_t rest = n - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(in[i]) << 16;
  if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
  *o++ = a[(v >> 18) & 63];
  *o++ = a[(v >> 12) & 63];
  if (rest == 2) {
    *o++ = a[(v >> 6) & 63];
    if (pad) *o++ = '=';
  } else if (pad) {
    *o++ = '=';
    *o++ = '=';
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Each character's value in an alphabet, 0xff for one outside it: made
// once, as every decode reads it.
using DecodeMap = std::array<uint8_t, 256>;
constexpr DecodeMap MakeMap(std::string_view alphabet) {
  DecodeMap map{};
  map.fill(0xff);
  for (size_t i = 0; i < alphabet.size(); ++i) map[uint8_t(alphabet[i])] = uint8_t(i);
  return map;
}
constexpr DecodeMap kStdMap = MakeMap(kStd);
constexpr DecodeMap kURLMap = MakeMap(kURL);

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum, with the same acceptance and error offsets as
// Go's encoding/base64 in its default (non-strict) mode.
Result<std::string> Decode(std::string_view src, const DecodeMap& map, bool pad) {
  // At most three bytes for each four characters and one partial
  // quantum: the output is written in place and cut to its length.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  size_t len = 0;
  const auto done = [&]() -> Result<std::string> {
    out.resize(len);
    return std::move(out);
  };
  size_t si = 0;
  for (;;) {
    // Whole quanta of alphabet characters, nearly all of any input, go
    // straight through; the careful loop below takes newlines, padding,
    // bad characters and the end, from the same quantum boundary.
    while (src.size() - si >= 4) {
      const uint8_t c0 = map[uint8_t(src[si])], c1 = map[uint8_t(src[si + 1])], c2 = map[uint8_t(src[si + 2])],
                    c3 = map[uint8_t(src[si + 3])];
      if (((c0 | c1 | c2 | c3) & 0xc0) != 0) break;
      const uint32_t val = uint32_t(c0) << 18 | uint32_t(c1) << 12 | uint32_t(c2) << 6 | c3;
      o[len] = char(val >> 16);
      o[len + 1] = char(val >> 8);
      o[len + 2] = char(val);
      len += 3;
      si += 4;
    }
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    bool finished = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return done();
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
    if (dlen >= 2) o[len++] = b0;
    if (dlen >= 3) o[len++] = b1;
    if (dlen == 4) o[len++] = b2;
    if (trailing_garbage) return Fail(Corrupt(garbage_at));
    if (finished) return done();
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdMap, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLMap, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, kURLMap, false); }

}  // namespace qvl::base
