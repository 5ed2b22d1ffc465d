// Feeds arbitrary bytes to the retrieval index manifest reader, to the
// reader of the runner's recursive answers, and as a
// glob and a query to the matchers: what the report reads from disk and
// what an agent names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sstream>

#include "runner/internal/blocks/rlmhome/ask.hpp"
#include "runner/internal/blocks/rlmhome/rlmhome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::rlmhome::indexNote(text, true, "x");
  // The runner's answer to a recursive ask.
  if (auto v = qvl::base::Unmarshal(text)) {
    std::ostringstream out;
    qvl::rlmhome::PrintAnswer(out, true, qvl::rlmhome::ReadAskResult(*v));
    (void)qvl::rlmhome::ToJSON(qvl::rlmhome::ReadAskResult(*v));
  }
  const std::string_view head = text.substr(0, 256);
  (void)qvl::rlmhome::matchesGlob(head, "a/b/SKILL.md");
  (void)qvl::rlmhome::Match(head);
  (void)qvl::rlmhome::MatchInstruction(head);
  return 0;
}
