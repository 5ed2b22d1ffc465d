// Feeds arbitrary bytes to the ledger's line reader, to the readers of
// agent output and to the readers of the price table and the economy
// settings: an accepted ledger line must encode to a line that reads back
// the same, accepted settings must save as a text that reads back the same,
// and no input may end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/capacity/broker/economy.hpp"
#include "runner/internal/capacity/broker/usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ev = qvl::broker::DecodeUsageLine(in)) {
    const std::string line = qvl::base::Marshal(qvl::broker::ToJSON(*ev));
    auto again = qvl::broker::DecodeUsageLine(line);
    if (!again || qvl::base::Marshal(qvl::broker::ToJSON(*again)) != line) std::abort();
  }
  const std::vector<std::string> lines = qvl::base::Split(in, "\n");
  for (const char* driver : {"claude-cli", "codex-cli", "grok-cli", "opencode-local"}) {
    (void)qvl::broker::Observe(driver, lines);
  }
  if (auto table = qvl::broker::ParsePriceTable(in)) {
    if (table->Version.empty()) std::abort();
  }
  if (auto subs = qvl::broker::ParseEconomyConfig(in)) {
    const std::string text = qvl::base::MarshalIndent(qvl::broker::EconomyConfigJSON(*subs));
    auto again = qvl::broker::ParseEconomyConfig(text);
    if (!again || *again != *subs) {
      // NaN cannot come out of JSON, so equal maps must read back equal.
      std::abort();
    }
  }
  return 0;
}
