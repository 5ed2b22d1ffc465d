// Feeds arbitrary bytes to the reader of vectors.f32: the first byte picks
// the dimension, the rest is the file. What it accepts must encode back to
// the same bytes and answer a search over itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/memory/recall/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int dim = static_cast<int>(data[0] % 17) - 1;  // -1 .. 15
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto v = qvl::recall::ReadVectors(bytes, dim);
  if (!v) return 0;
  if (v->Bytes() != bytes || v->Len() * 4 * static_cast<size_t>(dim) != bytes.size()) std::abort();
  if (v->Len() > 0) {
    auto hits = v->Search(v->Row(0), 3);
    if (hits.empty() || hits.size() > 3) std::abort();
  }
  return 0;
}
