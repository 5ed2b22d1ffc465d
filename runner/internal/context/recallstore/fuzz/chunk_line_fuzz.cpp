// Feeds arbitrary bytes to the store's readers: as one chunks.jsonl line (a
// line it accepts must encode to a line that reads back as the same
// chunk), as a words.bin read whole and left in its file, and, after a
// first byte that says how many chunks it covers, as an encoded word index
// read whole and left in its file. Whatever a reader accepts must answer
// searches within its chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/context/recallstore/recallstore.hpp"

namespace {

// Bytes held in memory, read as a file is.
class Bytes : public qvl::recall::FileBytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  bool ReadAt(uint64_t at, size_t n, char* out) const override {
    if (at > b_.size() || n > b_.size() - at) return false;
    std::memcpy(out, b_.data() + at, n);
    return true;
  }

 private:
  std::string b_;
};

// Chunks named "c:0", "c:1", ...
class Named : public qvl::recall::ChunkRecords {
 public:
  explicit Named(size_t n) {
    for (size_t i = 0; i < n; ++i) keys_.push_back("c:" + std::to_string(i));
  }
  size_t Size() const override { return keys_.size(); }
  qvl::recall::Chunk At(size_t i) const override {
    qvl::recall::Chunk c;
    c.Key = keys_[i];
    return c;
  }
  std::string_view Key(size_t i) const override { return keys_[i]; }
  std::string_view SourceOf(size_t) const override { return "c"; }
  std::string_view DocOf(size_t i) const override { return std::string_view(keys_[i]).substr(2); }

 private:
  std::vector<std::string> keys_;
};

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
  // Left in its file, over a chunks file of as many bytes as it names.
  auto file = std::make_shared<Bytes>(in);
  auto chunks = std::make_shared<Bytes>(std::string(1u << 16, '\n'));
  if (auto left = qvl::recallstore::OpenWords(file, size, 1u << 16, chunks)) {
    const size_t n = left->records->Size();
    if (left->lexical->Count() != n) std::abort();
    Ask(*left->lexical, n);
    for (size_t i = 0; i < n && i < 64; ++i) {
      const auto c = left->records->At(i);
      if (c.Key != left->records->Key(i) || c.DocID != left->records->DocOf(i) ||
          c.Source != left->records->SourceOf(i))
        std::abort();
      (void)left->texts->Text(i);
    }
  }
  if (size > 0) {
    const size_t n = data[0] % 64;
    auto rest = std::make_shared<Bytes>(in.substr(1));
    if (auto lex = qvl::recall::Lexical::Open(rest, 0, size - 1, std::make_shared<Named>(n))) {
      Ask(*lex, n);
      if (auto whole = lex->Whole()) Ask(*whole, n);
    }
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("c:" + std::to_string(i));
    if (auto lex = qvl::recall::Lexical::Decode(std::make_shared<const std::string>(in.substr(1)), 0, std::move(keys))) {
      Ask(*lex, n);
      if (lex->Encode() != in.substr(1)) std::abort();
    }
  }
  return 0;
}
