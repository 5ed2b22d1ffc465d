// Feeds arbitrary edit blocks and file text (split at the first zero byte)
// to the parser, the applier and the diff: the counts must agree with the
// diff rows, and an applied change must diff back to the same counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/agent/edits/edits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t z = in.find('\0');
  const std::string_view blocks = in.substr(0, z);
  const std::string file(z == std::string_view::npos ? "" : in.substr(z + 1));
  const auto parsed = qvl::edits::ParseBlocks("f", blocks);
  const auto got = qvl::edits::ApplyFileEdit(file, "f", parsed);
  if (got.outcome == qvl::edits::kApplied) {
    const auto rows = qvl::edits::DiffRows(file, got.text, 0);
    int add = 0, del = 0;
    for (const auto& r : rows) {
      if (r.Kind == "add") ++add;
      if (r.Kind == "del") ++del;
      if (r.Kind == "ctx") std::abort();
    }
    if (qvl::edits::CountChanges(file, got.text) != std::make_pair(add, del)) std::abort();
    (void)qvl::edits::RenderDiff(qvl::edits::DiffRows(file, got.text, 2), qvl::term::ColorPalette());
  }
  return 0;
}
