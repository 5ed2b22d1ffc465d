// Hides credentials in free text before it is shown, stored or sent.
//
// Each secret is replaced by the marker "«hidden»": tokens of well-known
// shapes (model-provider keys, GitHub, Slack, AWS, Google and Doppler
// tokens, JSON Web Tokens), the credential after a "Bearer" or "Basic"
// scheme word, and the value after a secret-sounding name such as
// `password=` or `api_key:`. Names, scheme words and quotes stay as written.
//
//   auto m = qvl::secretmask::Mask("export GITHUB_TOKEN=ghp_0123456789abcdefXYZ");
//   // m.text == "export GITHUB_TOKEN=«hidden»", m.changed == true
//
// Safe from any number of threads; the patterns are compiled once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::secretmask {

// What replaces each secret (ten bytes of UTF-8).
inline constexpr std::string_view kMarker = "\xC2\xABhidden\xC2\xBB";

// The masked text and whether it differs from the input.
struct Masked {
  std::string text;
  bool changed = false;
};

// The masked texts, in input order, and whether any of them changed.
struct MaskedAll {
  std::vector<std::string> texts;
  bool changed = false;
};

// Masks the secrets in `text`. Never fails; a text without secrets comes
// back unchanged with `changed` false.
[[nodiscard]] Masked Mask(std::string_view text);

// Masks each of `texts`.
[[nodiscard]] MaskedAll MaskAll(const std::vector<std::string>& texts);

// Masks every string of `v` in place, at any depth the decoder lets
// through, and keeps its shape: the mask runs on each string, never on the
// encoded document, so what a reader gets stays valid JSON. Keys are names
// and stay as written.
//
//   base::Json body = ...;                  // {"log":["token=ghp_..."]}
//   secretmask::MaskStrings(body);          // {"log":["token=«hidden»"]}
void MaskStrings(base::Json& v);

}  // namespace qvl::secretmask
