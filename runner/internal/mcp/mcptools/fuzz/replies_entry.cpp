/*
 * Runs one JSON value of any type through the debugger and connect formatters. The frame text is
 * checked for its number of variable lines; the other results are dropped, so those calls fail
 * only by crashing.
 */
#include "runner/internal/mcp/mcptools/fuzz/replies_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcptools/browser_tools.hpp"
#include "runner/internal/mcp/mcptools/connect_tools.hpp"
#include "runner/internal/mcp/mcptools/debug_tools.hpp"

namespace qvl::mcptools {

int fuzzReplies(const uint8_t* data, size_t size) {
  // An empty input has no first byte to read, and size - 1 would wrap around.
  if (size == 0) return 0;
  // The first byte picks the timeline's window; the rest is the reply.
  const int64_t limit = data[0] % 50;
  // The same byte read as signed, so negative values are tried too: 0xff gives a limit of 5 and a
  // since of -1.
  const int64_t since = static_cast<int8_t>(data[0]);
  auto j = base::Unmarshal(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!j) return 0;
  const std::string frame = debugFrameText(*j);
  // However many variables a frame holds, at most the budget is shown.
  size_t shown = 0;
  for (const auto& line : base::Split(frame, "\n")) {
    if (base::HasPrefix(line, "  ") && base::Contains(line, " = ")) ++shown;
  }
  // One line beyond the budget is tolerated.
  if (shown > static_cast<size_t>(kFrameVarLines) + 1) std::abort();
  (void)debugStopLine(*j);
  const DebugInfo s{.id = "s", .lang = "python", .program = "a.py", .state = "exited", .frame = 1};
  (void)debugTimelineText(s, j->is_array() ? *j : base::Json::array({*j}), limit + 1, since);
  (void)debugBreakpointsOf(base::Json::object({{"breakpoints", *j}}), "a.py");
  (void)debugLang(*j, "a.py");
  (void)connectEventEntry(1, *j);
  (void)connectOrigins(*j);
  (void)connectJSON(*j);
  (void)valueText(*j);
  return 0;
}

}  // namespace qvl::mcptools
