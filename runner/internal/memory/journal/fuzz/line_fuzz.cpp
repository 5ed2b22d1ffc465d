// Feeds arbitrary bytes to the journal's line reader (a line it accepts must
// encode to a line that reads back as the same event) and, as the file of
// a Claude Code conversation, to the reader of its pasted pictures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "runner/internal/memory/journal/event.hpp"
#include "runner/internal/memory/journal/sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = qvl::journal::DecodeLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ev) {
    std::string line = qvl::journal::EncodeLine(*ev);
    auto again = qvl::journal::DecodeLine(line);
    if (!again || qvl::journal::EncodeLine(*again) != line) std::abort();
  }
  // One scratch file for the run, removed at its end.
  static const struct Scratch {
    std::string path;
    Scratch() {
      auto f = qvl::base::MakeTempFile("qvl-fuzz-conversation-*.jsonl");
      if (f) path = *f;
    }
    ~Scratch() {
      if (!path.empty()) (void)qvl::base::Remove(path);
    }
  } scratch;
  const std::string& conversation = scratch.path;
  if (!conversation.empty() &&
      qvl::base::WriteFileAtomic(conversation, std::string_view(reinterpret_cast<const char*>(data), size), 0600)) {
    for (int64_t n : {1, 2, 7}) {
      auto pic = qvl::journal::ClaudeAttachment(conversation, n, 1 << 16);
      if (pic && pic->TooLarge != pic->Bytes.empty()) std::abort();
      if (pic && pic->Bytes.size() > (1 << 16)) std::abort();
    }
  }
  return 0;
}
