// Feeds arbitrary bytes as an agent's output: split into lines in two
// pieces at a point the input chooses, the lines must equal those of the
// whole; then the stream reducers read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace {

std::vector<std::string> split(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> lines;
  qvl::agentproc::LineSplitter s([&](std::string_view l) { lines.emplace_back(l); }, 4096);
  for (auto p : pieces) {
    if (!s.Feed(p)) return {"<too long>"};
  }
  s.Finish();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t at = text.empty() ? 0 : data[0] % (text.size() + 1);
  const auto whole = split({text});
  if (split({text.substr(0, at), text.substr(at)}) != whole) std::abort();
  (void)qvl::drivers::parseStreamResult(whole);
  (void)qvl::drivers::CodexAgentMessages(whole);
  (void)qvl::drivers::stripFences(text);
  (void)qvl::drivers::parseCodexVersion(text);
  (void)qvl::drivers::reduceGrok(whole, "xai-grok-cli");
  (void)qvl::drivers::parseOpenCodeResult(whole);
  (void)qvl::drivers::stripOpenCodeFences(text);
  return 0;
}
