// Feeds arbitrary bytes to the readers of the quota answers other programs
// send: the Codex server's rate-limit answer and the Code Assist quota
// answer. Neither may crash; every pool they make has an id and a state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/capacity/accounts/quota_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = qvl::base::Time::FromUnix(1766138400);
  if (auto v = qvl::base::Unmarshal(text)) {
    for (const auto& p : qvl::accounts::parseCodexQuotaReading(*v, now).Pools) {
      if (p.ID.empty() || p.State.empty()) std::abort();
    }
  }
  for (const auto& p : qvl::accounts::parseGeminiQuota(text, now)) {
    if (p.ID.empty() || p.State.empty()) std::abort();
  }
  return 0;
}
