// Feeds arbitrary bytes to the readers of what other programs hand the
// Claude mode: a transcript's tail, `claude --version`, `claude plugin
// list --json` and the mod's marketplace.json. None may crash, and what
// they find must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/agent/mode/hooks.hpp"
#include "runner/internal/agent/mode/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::mode::LastAssistantLine(text);
  const std::string v = qvl::mode::ParseVersion(text);
  if (!v.empty() && (!qvl::mode::LooksLikeVersion(v) || qvl::mode::Older(v, v))) std::abort();
  if (!v.empty() && qvl::mode::Older(v, "0.0")) std::abort();
  (void)qvl::mode::FindPlugin(text, "quorvel");
  (void)qvl::mode::ParseMarketVersion(text);
  return 0;
}
