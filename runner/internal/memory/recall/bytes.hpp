// Little-endian integers of the index's saved files, the same on every
// machine.
//
//   std::string out;
//   recall::PutU32(out, count);               // four bytes, low first
//   uint32_t back = recall::GetU32(out.data());
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace qvl::recall {

inline void PutU32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}

inline void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}

// Writes `v` over the four bytes at `p`, which the caller has made room for.
inline void SetU32(char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// The four bytes at `p`, which the caller has checked are there.
inline uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline uint64_t GetU64(const char* p) { return GetU32(p) | (static_cast<uint64_t>(GetU32(p + 4)) << 32); }

}  // namespace qvl::recall
