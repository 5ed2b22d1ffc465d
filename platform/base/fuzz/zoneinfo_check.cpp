// What the TZif fuzz target checks, shared with zoneinfo_test.cpp, which
// replays the corpus through it: any bytes read as a TZif file or as a
// POSIX rule either fail cleanly or give a zone whose lookups and civil
// conversions stay in range and keep the instant they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/base/zoneinfo.hpp"

namespace qvl::base::fuzzcheck {

namespace {

void exercise(const Zone& z, size_t seed) {
  constexpr int64_t kInstants[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1, 1'700'000'000, 2'200'000'000,
                                   4'102'444'800, 253'402'300'799};
  for (int64_t u : kInstants) {
    Time t = Time::FromUnix(u + static_cast<int64_t>(seed % 86400));
    ZoneOffset off = z.Lookup(t);
    if (off.seconds < -26 * 3600 || off.seconds > 26 * 3600) std::abort();
    Time wall = z.In(t);
    if (!(wall == t)) std::abort();
    CivilTime c = wall.Civil();
    Time back = z.FromCivil(c);
    // Away from a change of offset the reading comes back to the instant;
    // near one it may land a few hours off, never further.
    int64_t d = back.Unix() - t.Unix();
    if (d < -2 * 26 * 3600 || d > 2 * 26 * 3600) std::abort();
  }
}

}  // namespace

int ZoneinfoOne(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto z = Zone::FromTZif("fuzz", in)) exercise(*z, size);
  if (auto r = Zone::FromPosixRule("fuzz", in)) exercise(*r, size);
  return 0;
}

}  // namespace qvl::base::fuzzcheck
