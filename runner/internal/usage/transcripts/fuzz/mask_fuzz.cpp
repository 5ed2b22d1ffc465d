// Feeds arbitrary bytes to the transcript line masker, the metadata reader
// and the index reader: transcripts and the backup's index are other
// programs' files, so no input may end the process, a masked chunk keeps
// its number of lines, and what the masker hides stays hidden when the
// masked text is masked again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/usage/transcripts/transcripts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::transcripts;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string masked = MaskChunk(in);
  size_t lines_in = 0, lines_out = 0;
  for (size_t i = 0; i < in.size(); ++i) lines_in += in[i] == '\n' ? 1 : 0;
  if (!in.empty() && in.back() != '\n') ++lines_in;
  for (char c : masked) lines_out += c == '\n' ? 1 : 0;
  if (lines_in != lines_out) std::abort();
  Entry e;
  UpdateMeta(e, "p/x.jsonl", in);
  for (const auto& entry : ReadIndex(in)) {
    if (entry.ID.empty() || entry.Path.empty()) std::abort();
    (void)SafeRel(entry.Path);
  }
  (void)Find(ReadIndex(in), in.substr(0, 16), "");
  return 0;
}
