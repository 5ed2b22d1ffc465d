// Feeds arbitrary output of a sign-in program to the output catcher, cut
// into chunks at the positions the first bytes name: what it reports is a
// whole https address, a device code and a bounded failure text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/capacity/agentlogin/agentlogin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  int told = 0;
  qvl::agentlogin::loginTap tap([&](const std::string& url, const std::string&) {
    ++told;
    if (!url.starts_with("https://") || url.size() <= 8) std::abort();
  });
  while (!rest.empty()) {
    const size_t n = std::min(step, rest.size());
    if (tap.Write(rest.substr(0, n)) != n) std::abort();
    rest.remove_prefix(n);
  }
  const std::string url = tap.url();
  if (!url.empty() && url.find_first_of(std::string_view(" \t\n\r\f\v\"'<>\x1b", 11)) != std::string::npos) std::abort();
  const std::string code = tap.code();
  if (!code.empty() && (code.size() < 9 || code.size() > 10 || code[4] != '-')) std::abort();
  if (tap.failureText().size() > qvl::agentlogin::kLastErrorBytes) std::abort();
  if (told > 2) std::abort();
  return 0;
}
