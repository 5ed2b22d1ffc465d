// Feeds arbitrary bytes to the reader of the control plane's lending
// answer: it must never crash, and what it reads must be plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ghlend/ghlend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qvl::ghlend::Answer a = qvl::ghlend::ReadAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  // The decoder turns each byte that is not UTF-8 into U+FFFD (three
  // bytes), so a field can grow to three times the input and no more.
  const size_t most = 3 * size;
  if (a.token.size() > most || a.login.size() > most || a.error.size() > most) std::abort();
  (void)qvl::ghlend::Sentence(a.error);
  return 0;
}
