// Feeds arbitrary bytes to the store's readers: as one chunks.jsonl line (a
// line it accepts must encode to a line that reads back as the same
// chunk), as a words.bin, and, after a first byte that says how many
// chunks it covers, as an encoded word index. Whatever a reader accepts
// must answer searches within its chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "runner/internal/context/recallstore/recallstore.hpp"

namespace {

void Ask(const qvl::recall::Lexical& lex, size_t chunks) {
  for (const char* q : {"retry", "backoff wait", "\xd1\x80\xd0\xb5\xd0\xba\xd0\xbe\xd0\xbb\xd0\xbb", "a 1"}) {
    for (const auto& h : lex.Search(q, 8))
      if (h.index >= chunks) std::abort();
    for (size_t i : lex.ChunksWith(q))
      if (i >= chunks) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  qvl::recall::Chunk c;
  if (qvl::recallstore::DecodeChunk(in, c)) {
    std::string line = qvl::recallstore::EncodeChunk(c);
    qvl::recall::Chunk again;
    if (!qvl::recallstore::DecodeChunk(line, again) || qvl::recallstore::EncodeChunk(again) != line) std::abort();
  }
  if (auto w = qvl::recallstore::DecodeWords(in, 1u << 16)) {
    std::vector<std::string> keys;
    for (const auto& ch : w->chunks) keys.push_back(ch.Key);
    if (w->lines.size() != w->chunks.size()) std::abort();
    for (const auto& [at, len] : w->lines)
      if (at + len > (1u << 16)) std::abort();
    const size_t n = keys.size();
    if (auto lex = qvl::recall::Lexical::Decode(std::make_shared<const std::string>(in), w->index_at, std::move(keys)))
      Ask(*lex, n);
  }
  if (size > 0) {
    const size_t n = data[0] % 64;
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("c:" + std::to_string(i));
    if (auto lex = qvl::recall::Lexical::Decode(std::make_shared<const std::string>(in.substr(1)), 0, std::move(keys))) {
      Ask(*lex, n);
      if (lex->Encode() != in.substr(1)) std::abort();
    }
  }
  return 0;
}
