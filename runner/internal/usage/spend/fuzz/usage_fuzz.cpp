// Feeds arbitrary bytes to the usage ledger's reader, the tariffs file's
// reader and the readers of the machine probe's outputs: all are other
// programs' or the person's files, so no input may end the process, and a
// call read from the ledger never has a negative count or duration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/usage/spend/spend.hpp"
#include "runner/internal/usage/spend/tariffs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::spend;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = ParseUsage(in);
  for (const auto& c : u.Calls) {
    if (c.Input < 0 || c.Output < 0 || c.CachedInput < 0 || c.Duration.count() < 0 || c.Provider.empty()) std::abort();
  }
  if (auto t = ParseTariffs(in)) {
    // What validates saves and reads back the same.
    auto again = ParseTariffs(qvl::base::MarshalIndent(ToJSON(*t)));
    if (!again || again->Currency != t->Currency) std::abort();
  }
  (void)ParseBootTime(in);
  (void)ParseLoadAvg(in);
  (void)ParsePmset(in);
  return 0;
}
