/*
 * One loop serves both widths, which differ only in type, offset and prime.
 */
#include "platform/base/fnv.hpp"

namespace qvl::base {

namespace {

template <class H>
H Fnv1a(std::string_view data, H offset, H prime) {
  H h = offset;
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the high bits of h.
  for (unsigned char c : data) {
    h ^= c;
    h *= prime;
  }
  return h;
}

}  // namespace

uint32_t Fnv1a32(std::string_view data) { return Fnv1a<uint32_t>(data, 2166136261u, 16777619u); }

uint64_t Fnv1a64(std::string_view data) { return Fnv1a<uint64_t>(data, 14695981039346656037ull, 1099511628211ull); }

}  // namespace qvl::base
