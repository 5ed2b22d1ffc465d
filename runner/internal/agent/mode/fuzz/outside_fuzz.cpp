// Feeds arbitrary bytes to the readers of what other programs hand the
// Claude mode: a transcript's tail, `claude --version`, `claude plugin
// list --json`, the mod's marketplace.json and a project's Claude Code
// settings. None may crash, and what they find must hold together: the
// gate spliced into a settings file is there, and taken out again is gone,
// with every other setting as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/agent/mode/command.hpp"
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

  using qvl::base::Json;
  auto settings = qvl::mode::ParseSettings("settings.json", std::string(text));
  if (!settings) return 0;
  auto others = [](Json doc) {
    (void)doc.erase("hooks");
    return qvl::base::Marshal(qvl::base::SortKeys(std::move(doc)));
  };
  auto with = qvl::mode::ParseSettings("settings.json", qvl::mode::WithGate(*settings));
  if (!with || !qvl::mode::HoldsGate(with->Doc) || others(with->Doc) != others(settings->Doc)) std::abort();
  const std::string out = qvl::mode::WithoutGate(*with);
  auto without = qvl::mode::ParseSettings("settings.json", out);
  if (out.empty() || !without || qvl::mode::HoldsGate(without->Doc)) std::abort();
  if (others(without->Doc) != others(settings->Doc)) std::abort();
  return 0;
}
