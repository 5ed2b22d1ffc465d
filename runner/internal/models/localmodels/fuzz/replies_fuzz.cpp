// Feeds arbitrary reply lines to the readers of the speech and embedding
// engines' answers: each gives a value or an error, never more vectors
// than the line could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/models/localmodels/localmodels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::localmodels::ReadSpeechReply("qvl-voice", in);
  auto e = qvl::localmodels::ReadEmbedReply("qvl-embed", in);
  if (e && e->vectors.size() > size) std::abort();
  return 0;
}
