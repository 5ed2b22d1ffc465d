// Whatever path the hub sends, reading it and judging it returns an answer,
// and the path the rules judge is rooted and clean.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/internal/service/relaygate/relaygate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = qvl::relaygate::parseRequestURI(text);
  (void)qvl::relaygate::relayRefusal("POST", text, "work", "");
  (void)qvl::relaygate::socketRefused(text, "personal", true);
  (void)qvl::relaygate::encodeQuery(qvl::relaygate::parseQuery(text));
  if (u) {
    const std::string cleaned = qvl::relaygate::cleanRelayPath(text);
    if (cleaned.empty() || cleaned.front() != '/' || cleaned.find("//") != std::string::npos) __builtin_trap();
  }
  return 0;
}
