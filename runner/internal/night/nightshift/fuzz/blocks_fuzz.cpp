// The claim and review block parser under libFuzzer; the corpus replays in
// claims_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/text.hpp"
#include "runner/internal/night/nightshift/claims.hpp"

// Any bytes are legal input, empty or binary included. Whatever comes out must still hold:
// non-empty, valid UTF-8 claim texts and evidence references, and reviews that name a claim with
// one of three verdicts. A trap turns a broken rule into a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto [claims, reviews] = qvl::nightshift::ParseBlocks(reply);
  for (const auto& c : claims) {
    if (c.Text.empty() || !qvl::base::ValidUTF8(c.Text)) __builtin_trap();
    for (const auto& e : c.Evidence) {
      if (e.Ref.empty() || !qvl::base::ValidUTF8(e.Ref)) __builtin_trap();
    }
  }
  for (const auto& r : reviews) {
    if (r.Claim.empty() || (r.Verdict != "agree" && r.Verdict != "disagree" && r.Verdict != "cannot-check")) {
      __builtin_trap();
    }
  }
  return 0;
}
