// The registry's start function for a real /bin/sh whose prompt is "$ ",
// for the tests and benchmarks that drive a live shell rather than a fake.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/session.hpp"

namespace qvl::terminal::testing {

// Starts /bin/sh in `cwd` (the caller's folder when empty) with only the
// system's PATH and the prompt "$ ".
inline StartFunc StartPromptedShell(std::string cwd = "") {
  return [cwd = std::move(cwd)]() -> Result<std::unique_ptr<PtySession>> {
    auto s = Start("/bin/sh", {}, cwd, std::vector<std::string>{"PATH=/usr/bin:/bin", "PS1=$ "});
    if (!s) return Fail(s.error());
    return std::unique_ptr<PtySession>(std::move(*s));
  };
}

}  // namespace qvl::terminal::testing
