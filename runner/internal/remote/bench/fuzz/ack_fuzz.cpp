// The hub's acknowledgements and the refusal of a handshake under
// libFuzzer; the corpus replays in bench_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/remote/bench/bench.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = qvl::remotebench::decodeAck(text); a && a->Type != "probe_ack") __builtin_trap();
  const std::string why = qvl::remotebench::refusalText(400, text, qvl::Error("handshake refused"));
  if (!why.starts_with("HTTP 400: ")) __builtin_trap();
  (void)qvl::remotebench::ProbeURL(text, text);
  return 0;
}
