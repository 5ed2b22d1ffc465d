// What the value-reader fuzz target checks, shared with text_test.cpp,
// which replays the corpus through it: the readers of numbers, durations,
// booleans and hardware addresses that configuration files and other
// programs' output go through. A value that reads writes back as text that
// reads as the same value, and normalising text twice changes nothing more.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/hwaddr.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace qvl::base::fuzzcheck {

namespace {

void RequireValue(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

int ValuesOne(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (int base : {0, 2, 8, 10, 16, 36}) {
    for (int bits : {8, 32, 64}) {
      const int back = base == 0 ? 10 : base;
      if (auto v = ParseInt(in, base, bits)) {
        RequireValue(bits == 64 || (*v >= -(int64_t{1} << (bits - 1)) && *v < (int64_t{1} << (bits - 1))));
        auto again = ParseInt(FormatInt(*v, back), back, bits);
        RequireValue(again && *again == *v);
      }
      if (auto v = ParseUint(in, base, bits)) {
        RequireValue(bits == 64 || *v < (uint64_t{1} << bits));
        auto again = ParseUint(FormatUint(*v, back), back, bits);
        RequireValue(again && *again == *v);
      }
    }
  }
  if (auto v = Atoi(in)) {
    auto again = Atoi(FormatInt(*v));
    RequireValue(again && *again == *v);
  }
  (void)ParseDecimal<int64_t>(in);
  (void)ParseBool(in);
  if (auto v = ParseFloat(in); v && !std::isnan(*v)) {
    auto again = ParseFloat(FormatFloat(*v, 'g', -1));
    RequireValue(again && *again == *v);
  }
  if (auto d = ParseDuration(in)) {
    auto again = ParseDuration(FormatDuration(*d));
    RequireValue(again && *again == *d);
  }
  for (HardwareAddrForms forms : {HardwareAddrForms{}, HardwareAddrForms{true, true}}) {
    if (auto a = ParseHardwareAddr(in, forms)) {
      const auto& b = *a;
      auto again = ParseHardwareAddr(
          fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]));
      RequireValue(again && *again == b);
    }
  }
  if (ValidUTF8(in)) {
    const std::string nfc = NormalizeNFC(in);
    RequireValue(NormalizeNFC(nfc) == nfc);
    const std::string nfkc = NormalizeNFKC(in);
    RequireValue(NormalizeNFKC(nfkc) == nfkc);
  }
  (void)DecodeRunes(in);
  return 0;
}

}  // namespace qvl::base::fuzzcheck
