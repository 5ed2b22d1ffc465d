// Feeds arbitrary bytes, line by line, to the reader of Claude Code's
// stream-json output: it must never fail but through its own refusals, and
// the text it hands on must be the reply's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/models/claude/claude.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string streamed;
  int calls = 0;
  qvl::claude::ClaudeReader reader(
      [&](const qvl::message::Delta& d) {
        streamed += d.Text;
        return qvl::Ok();
      },
      [&] { ++calls; });
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (!reader.Line(line)) break;
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  if (streamed != reader.reply().Text) std::abort();
  return 0;
}
