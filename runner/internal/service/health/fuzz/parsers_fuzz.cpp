// Feeds arbitrary bytes to every reader of other programs' output in the
// health snapshot, and to the decoder of a snapshot another machine sent:
// none may crash, and a decoded snapshot must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/service/health/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::health;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseLoadavg(in);
  (void)ParseDarwinLoad(in);
  (void)ParseVMStat(in, uint64_t{1} << 34);
  (void)ParseSwapUsage(in);
  (void)ParseBoottime(in, qvl::base::Time::FromUnixNano(int64_t{1800000000} * 1000000000));
  (void)ParsePmsetBatt(in);
  (void)ParseIORegBattery(in);
  (void)ParsePmsetTherm(in);
  (void)ParsePmsetSettings(in);
  (void)DarwinPower(in, in, in, in);
  (void)ParseMeminfo(in);
  (void)ParseProcUptime(in);
  if (auto s = ParseSnapshot(in)) {
    if (!ParseSnapshot(MarshalSnapshot(*s))) std::abort();
  }
  return 0;
}
