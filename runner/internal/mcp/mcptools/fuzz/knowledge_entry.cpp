/*
 * Feeds arbitrary bytes to the lane and memory formatters and aborts when a limit or the status
 * prefix is broken. The tail is cut from the raw bytes, so it is tested before the input has to be
 * a JSON object.
 */
#include "runner/internal/mcp/mcptools/fuzz/knowledge_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcptools/lane_tools.hpp"
#include "runner/internal/mcp/mcptools/memory_tools.hpp"

namespace qvl::mcptools {

int fuzzKnowledge(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string tail = laneTail(in, 800);
  // The ellipsis is 3 bytes in UTF-8, so 803 bytes still pass.
  if (tail.size() > 800 + std::string_view("…").size()) std::abort();
  auto j = base::Unmarshal(in);
  if (!j || !j->is_object()) return 0;
  const std::string text = laneStatusText("fast", *j, "QVL-1", "seat-a", true, {"  t lane-queue-x: hi"});
  if (!base::HasPrefix(text, "env/fast: ")) std::abort();
  const recalled r = hitsOfReply(*j, 30);
  if (r.hits.size() > 30) std::abort();
  (void)formatMemoryHits(r.hits, memgraph::Graph{});
  return 0;
}

}  // namespace qvl::mcptools
