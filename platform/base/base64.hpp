// Base64 in the three alphabets the system uses: standard with padding
// (RFC 4648 section 4), URL-safe with padding and URL-safe without padding
// (section 5).
//
//   std::string s = qvl::base::Base64Encode("hi");        // "aGk="
//   auto raw = qvl::base::Base64Decode(s);
//   if (!raw) return qvl::Fail(raw.error());   // "illegal base64 data at input byte 3"
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

// Standard alphabet, padded with '='.
[[nodiscard]] std::string Base64Encode(std::string_view data);
// Decodes the standard padded alphabet. Carriage returns and newlines are
// skipped; any other stray byte or a missing or misplaced '=' gives
// "illegal base64 data at input byte N" (N counts from 0). Unused trailing
// bits are not checked.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), padded with '='.
[[nodiscard]] std::string Base64URLEncode(std::string_view data);
// Decodes the URL-safe padded alphabet; errors as Base64Decode.
[[nodiscard]] Result<std::string> Base64URLDecode(std::string_view text);

// URL-safe alphabet without padding.
[[nodiscard]] std::string Base64RawURLEncode(std::string_view data);
// Decodes the URL-safe alphabet without padding; a '=' is an error.
[[nodiscard]] Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace qvl::base
