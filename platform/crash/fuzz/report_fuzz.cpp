// Feeds arbitrary bytes to the crash text reader, as a crash file left by
// any process would be read at the next start: the frames demangled, the
// failure line and stack found, redacted, cut and named by a report id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crash/crash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace crash = qvl::crash;
  crash::Parsed p = crash::ParsePanicText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.found) return 0;
  std::string message(crash::CutBytes(crash::Redact(p.message, "/home/someone"), crash::kMaxMessage));
  std::string stack = crash::Redact(p.stack, "/home/someone");
  (void)crash::ReportID(message, stack);
  (void)crash::CutBytes(stack, crash::kMaxStack);
  return 0;
}
