// Feeds arbitrary bytes to the reader of the Claude sign-in file (a file
// the person's Claude Code writes): an accepted file gives a token, and
// the same file read a day later is never better than now.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/capacity/claudedoor/claudedoor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = qvl::base::Time::FromUnix(1'800'000'000);
  auto token = qvl::claudedoor::parseLogin(text, now);
  if (token && token->empty()) std::abort();
  auto later = qvl::claudedoor::parseLogin(text, now.Add(std::chrono::hours(24)));
  if (later && !token) std::abort();
  return 0;
}
