// Whatever the hub sends, reading it as an envelope returns a value or an
// error, and what it reads writes back as JSON that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/service/relay/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = qvl::relay::ParseEnvelope(text);
  if (!env) return 0;
  auto again = qvl::relay::ParseEnvelope(qvl::relay::MarshalEnvelope(*env));
  if (!again || again->Type != env->Type || again->ID != env->ID || again->Body != env->Body ||
      again->Every != env->Every) {
    __builtin_trap();
  }
  return 0;
}
