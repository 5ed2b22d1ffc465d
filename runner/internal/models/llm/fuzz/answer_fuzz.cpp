// Feeds arbitrary bytes to the readers of the facade's answers: the text,
// the usage figures and the error text must never end the process, a
// usage that was not reported carries no figures, and an error text is
// never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/models/llm/llm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)qvl::llm::ParseCompletion(body);
  const qvl::llm::Usage u = qvl::llm::ParseUsage(body);
  if (!u.Reported && (u.InputTokens != 0 || u.OutputTokens != 0)) std::abort();
  if (qvl::llm::ErrorText(body, 502).empty()) std::abort();
  return 0;
}
