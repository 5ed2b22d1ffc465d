// A file's constant pattern, compiled the first time it is used.
//
// A namespace-scope constant of this type is initialised at compile time,
// so it costs the program nothing at start-up, and compiles its pattern
// once, from whichever thread asks first, as a function-local static
// would. A pattern that is not valid aborts the process on that first use,
// naming it (`Regex::MustCompile`).
//
//   constinit const qvl::base::LazyRegex kSha("^[0-9a-f]{40}$");
//   if (kSha->FullMatch(text)) ...
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/base/regex.hpp"

namespace qvl::base {

class LazyRegex {
 public:
  // `pattern` is a constant (a literal); it is not copied.
  explicit consteval LazyRegex(std::string_view pattern) : pattern_(pattern) {}
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;

  // The compiled pattern; the first call compiles it.
  [[nodiscard]] const Regex& operator*() const {
    std::call_once(once_, [this] { compiled_.emplace(Regex::MustCompile(pattern_)); });
    return *compiled_;
  }
  [[nodiscard]] const Regex* operator->() const { return &**this; }

 private:
  std::string_view pattern_;
  mutable std::once_flag once_;
  mutable std::optional<Regex> compiled_;
};

}  // namespace qvl::base
