// Lenient readers of decoded event fields, shared by the decoders: a
// missing key or a value of another kind reads as empty or 0.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/json.hpp"

namespace qvl::stream::internal {

inline std::string Str(const base::Json& v) { return v.is_string() ? v.as_string() : std::string(); }
inline int64_t Int(const base::Json& v) { return v.is_number() ? v.as_int() : 0; }

}  // namespace qvl::stream::internal
