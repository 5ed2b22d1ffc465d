// Feeds arbitrary bytes to the reader of the Codex sign-in file and to the
// token claims: an accepted file always carries a bearer credential and
// one of the two bases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/capacity/codexdoor/codexdoor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = qvl::base::Time::FromUnix(1'800'000'000);
  const qvl::codexdoor::Options opts;
  if (auto r = qvl::codexdoor::parseLogin(text, now, opts)) {
    if (!r->Header.Get("Authorization").starts_with("Bearer ") || r->Header.Get("Authorization").size() <= 7) {
      std::abort();
    }
    if (r->Base != opts.APIBase && r->Base != opts.ChatGPTBase) std::abort();
  }
  if (auto claims = qvl::codexdoor::jwtClaims(text); claims && !claims->is_object()) std::abort();
  if (auto exp = qvl::codexdoor::jwtExpiry(text); exp && *exp <= 0) std::abort();
  return 0;
}
