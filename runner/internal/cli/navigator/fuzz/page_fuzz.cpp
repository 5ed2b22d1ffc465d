// Feeds arbitrary bytes to the page reader of the navigator crawl, as a page
// and as a link: none may crash, and every mark has a slug and a sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/cli/navigator/navigator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto d = qvl::navigator::DraftMarks(in, "https://example.com/a/b");
  for (const auto& m : d.Marks) {
    if (m.ID.empty() || m.What.empty()) std::abort();
  }
  (void)qvl::navigator::Resolve("https://example.com/a/b?q", in);
  return 0;
}
