// The title reader of page files, whatever a repository carries under
// pages/. The corpus replays in brisleindex_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/product/brisleindex/brisleindex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view kind : {"doc", "canvas"}) {
    const std::string title = qvl::brisleindex::titleFrom(text, kind, "fallback");
    if (title.empty() || title.size() > qvl::brisleindex::kMaxTitleBytes) __builtin_trap();
  }
  (void)qvl::brisleindex::ParentOf(text);
  (void)qvl::brisleindex::Slug(text);
  return 0;
}
