// Feeds arbitrary bytes to the run watch's reader of the runner's lines:
// it never ends a process here (only the book is filled), and every line
// that parses formats to a line that parses to the same note.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/text.hpp"
#include "runner/internal/core/runwatch/runwatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qvl::runwatch::Book book;
  book.Feed(bytes);
  if (book.Open().size() > qvl::runwatch::kMaxOpen) std::abort();
  for (const auto& line : qvl::base::Split(bytes, "\n")) {
    auto n = qvl::runwatch::Parse(line);
    if (!n) continue;
    const std::string once = qvl::runwatch::Format(*n);
    if (once.empty() || once.back() != '\n') std::abort();
    auto again = qvl::runwatch::Parse(std::string_view(once).substr(0, once.size() - 1));
    if (!again || qvl::runwatch::Format(*again) != once) std::abort();
  }
  return 0;
}
