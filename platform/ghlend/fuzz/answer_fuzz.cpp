// Feeds arbitrary bytes to the reader of the control plane's lending
// answer: it must never crash, and what it reads must be plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ghlend/ghlend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qvl::ghlend::Answer a = qvl::ghlend::ReadAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a.token.size() > size || a.login.size() > size || a.error.size() > size) std::abort();
  (void)qvl::ghlend::Sentence(a.error);
  return 0;
}
