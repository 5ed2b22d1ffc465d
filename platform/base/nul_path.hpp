// Paths this library hands to the system as C strings. A NUL inside one
// would cut the string the kernel sees, so "keep\0/x" would name "keep":
// a stat would answer for it, a removal would remove it. Every call that
// takes a path refuses such a one first, as the system refuses such a
// string where it sees the whole of it.
#pragma once

#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

// "<op> <path up to the NUL>: invalid argument" (kind ErrInvalid) when
// `path` holds a NUL; nothing otherwise.
[[nodiscard]] inline std::optional<Error> NulInPath(std::string_view op, std::string_view path) {
  const size_t at = path.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return Error(ErrnoError(op, path.substr(0, at), EINVAL).Message(), ErrInvalid);
}

}  // namespace qvl::base
