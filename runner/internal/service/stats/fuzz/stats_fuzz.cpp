// Feeds arbitrary bytes to the readers of the machine's command output
// (pmset, vm_stat, sysctl) and of the load history file's samples. A sample
// that reads must write the same JSON after one more read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/service/stats/history.hpp"
#include "runner/internal/service/stats/machine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::stats::parsePmsetBatt(text);
  (void)qvl::stats::parsePmsetTherm(text);
  (void)qvl::stats::parseVMStat(text);
  (void)qvl::stats::parseSwapusage(text);
  (void)qvl::stats::parseLoadavg(text);
  if (auto v = qvl::base::Unmarshal(text)) {
    if (auto s = qvl::stats::SampleFromJSON(*v)) {
      const std::string once = qvl::base::Marshal(qvl::stats::ToJSON(*s));
      auto back = qvl::base::Unmarshal(once);
      if (!back) std::abort();
      auto again = qvl::stats::SampleFromJSON(*back);
      if (!again || qvl::base::Marshal(qvl::stats::ToJSON(*again)) != once) std::abort();
    }
  }
  return 0;
}
