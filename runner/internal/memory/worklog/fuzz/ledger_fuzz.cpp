// Feeds arbitrary bytes to the work log's reader of the decide ledger,
// which clients of the runner append to: line by line in memory, and as a
// whole ledger file through Read. Every entry it gives is a typed one that
// encodes, and Read never gives more than its limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/memory/worklog/worklog.hpp"

namespace {

// A ledger file holding `input`.
const std::string& ledgerFile(std::string_view input) {
  return qvl::base::FuzzInputFile("qvl-fuzz-ledger", "decide.jsonl", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : qvl::base::Split(input, "\n")) {
    auto e = qvl::worklog::LedgerEntry(line, "ledger");
    if (!e) continue;
    if (e->Kind != "typed") std::abort();
    if (!qvl::base::Unmarshal(qvl::base::Marshal(qvl::worklog::ToJSON(*e)))) std::abort();
  }
  qvl::worklog::Sources sources;
  sources.DecidePath = ledgerFile(input);
  auto entries = qvl::worklog::Read(sources, {.Limit = 3});
  if (entries.size() > 3) std::abort();
  for (const auto& e : entries) {
    if (e.Kind != "typed") std::abort();
  }
  return 0;
}
