// Feeds arbitrary bytes to the reader of one chunks.jsonl line: a line it
// accepts must encode to a line that reads back as the same chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/context/recallstore/recallstore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvl::recall::Chunk c;
  if (qvl::recallstore::DecodeChunk(std::string_view(reinterpret_cast<const char*>(data), size), c)) {
    std::string line = qvl::recallstore::EncodeChunk(c);
    qvl::recall::Chunk again;
    if (!qvl::recallstore::DecodeChunk(line, again) || qvl::recallstore::EncodeChunk(again) != line) std::abort();
  }
  return 0;
}
