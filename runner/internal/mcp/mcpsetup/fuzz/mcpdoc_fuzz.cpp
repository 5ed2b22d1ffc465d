// Feeds arbitrary bytes to the readers of a door's replies: the JSON-RPC
// reply, the event-stream body, a listed tool entry and its input schema,
// and the markdown made of them. None may crash, and a rendered table
// always ends with a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcpsetup/doors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qvl::net::Header h;
  h.Set("Content-Type", "text/event-stream");
  const std::string body = qvl::mcpsetup::sseData(h, text);
  auto result = qvl::mcpsetup::rpcResult(body);
  qvl::mcpsetup::Gathered g;
  g.takenAt = "2026-09-17T00:00:00.000Z";
  if (result) {
    g.init = *result;
    const qvl::base::Json& tools = (*result)["tools"];
    if (tools.is_array()) g.tools = tools.as_array();
  }
  if (auto j = qvl::base::Unmarshal(text); j) {
    g.tools.push_back(*j);
    (void)qvl::mcpsetup::argumentsOf(*j);
  }
  const qvl::mcpsetup::Doc d = qvl::mcpsetup::buildDoc(std::move(g));
  const std::string md = qvl::mcpsetup::renderMarkdown(d);
  if (md.empty() || md.back() != '\n') std::abort();
  (void)qvl::mcpsetup::MarshalDoc(d);
  (void)qvl::mcpsetup::cell(text);
  return 0;
}
