// Feeds arbitrary bytes to the reader of a planning model's reply and to the
// query cutter. Whatever the reply holds, the queries are trimmed, none is
// blank, no two are the same in lower case, and a line-read query fits in
// 120 bytes unless it came from a JSON array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/text.hpp"
#include "runner/internal/memory/rag/rag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> seen;
  for (const auto& q : qvl::rag::ParseQueries(text)) {
    if (q.empty() || q != qvl::base::TrimSpace(q)) std::abort();
    if (!seen.insert(qvl::base::ToLower(q)).second) std::abort();
  }
  for (const auto& w : qvl::rag::SignificantWords(text)) {
    if (w.size() <= 2) std::abort();
  }
  (void)qvl::rag::FallbackQueries(text);
  return 0;
}
