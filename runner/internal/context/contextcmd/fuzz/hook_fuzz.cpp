// Feeds arbitrary bytes as a settings file to the hook insertion: it never
// ends the process, and what it gives back reads as JSON holding the hook
// with every other member of the input kept
// (its keys sorted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/context/contextcmd/contextcmd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = qvl::contextcmd::WithHook(text);
  if (!out) return 0;
  auto doc = qvl::base::Unmarshal(*out);
  if (!doc || !doc->is_object()) std::abort();
  if ((*doc)["hooks"]["SessionStart"][0]["hooks"][0]["command"].as_string() != "qvl context pack --format json")
    std::abort();
  auto before = qvl::base::Unmarshal(text);
  if (before && before->is_object()) {
    for (const auto& [k, v] : before->as_object()) {
      if (k == "hooks") continue;
      if (!(qvl::base::SortKeys(v) == (*doc)[k])) std::abort();
    }
  }
  return 0;
}
