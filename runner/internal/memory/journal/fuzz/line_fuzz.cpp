// Feeds arbitrary bytes to the journal's line reader (a line it accepts must
// encode to a line that reads back as the same event) and, as the text of
// a Claude Code conversation, to the reader of its pasted pictures. All in
// memory: the file reader around the picture reader only splits lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/memory/journal/event.hpp"
#include "runner/internal/memory/journal/sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ev = qvl::journal::DecodeLine(input);
  if (ev) {
    std::string line = qvl::journal::EncodeLine(*ev);
    auto again = qvl::journal::DecodeLine(line);
    if (!again || qvl::journal::EncodeLine(*again) != line) std::abort();
  }
  for (int64_t n : {1, 2, 7}) {
    auto pic = qvl::journal::ClaudeAttachmentIn(input, n, 1 << 16);
    if (pic && pic->TooLarge != pic->Bytes.empty()) std::abort();
    if (pic && pic->Bytes.size() > (1 << 16)) std::abort();
  }
  return 0;
}
