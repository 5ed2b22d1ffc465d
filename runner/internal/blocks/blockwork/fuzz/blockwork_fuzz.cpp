// Feeds arbitrary bytes to the strict block document reader, the receipt
// reader and the reuse ledger tally: what the shelf reads from disk.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/blocks/blockwork/blockwork.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qvl::model::BlockGraph graph;
  if (qvl::blockwork::Decode(text, graph)) (void)qvl::blockwork::Lawful(graph);
  qvl::blockwork::Receipt receipt;
  if (qvl::blockwork::Decode(text, receipt)) (void)qvl::blockwork::ToJSON(receipt);
  std::map<std::string, qvl::blockwork::Usage> tally;
  std::vector<std::string> issues;
  qvl::blockwork::TallyLedger(text, tally, issues);
  return 0;
}
