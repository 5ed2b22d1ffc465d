// Feeds arbitrary bytes as a working copy's .mcp.json to the door writer:
// it must never crash, never write a file it cannot read back, and when it
// says it wrote the door, the door is listed and every other server stays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One scratch folder for the run, removed at its end.
  const std::string& dir = qvl::base::FuzzScratchDir("qvl-fuzz-mcpdoor");
  if (dir.empty()) return 0;
  if (!qvl::base::WriteFileAtomic(dir + "/.mcp.json", text)) return 0;
  auto before = qvl::base::Unmarshal(text);
  auto wrote = qvl::mcpdoor::writeDoor(dir, qvl::mcpdoor::Door::kLocal);
  if (!wrote) return 0;
  auto after = qvl::mcpdoor::load(dir);
  if (!after || !qvl::mcpdoor::Installed(dir, qvl::mcpdoor::kLocalName)) std::abort();
  if (before && before->is_object()) {
    const qvl::base::Json& was = (*before)["mcpServers"];
    if (was.is_object()) {
      for (const auto& [k, v] : was.as_object()) {
        if (k == qvl::mcpdoor::kLocalName) continue;
        if (!((*after)["mcpServers"][k] == v)) std::abort();
      }
    }
  }
  return 0;
}
