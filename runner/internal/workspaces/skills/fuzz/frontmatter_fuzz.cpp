// Feeds arbitrary bytes to the reader of a SKILL.md's frontmatter: it must
// answer and never fail otherwise; a text it finds no name in always
// carries a problem that says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/workspaces/skills/skills.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qvl::skills::Front f = qvl::skills::ParseFront(text);
  if (f.name.empty() && f.problems.empty()) std::abort();
  if (f.description.empty() && f.problems.empty()) std::abort();
  return 0;
}
