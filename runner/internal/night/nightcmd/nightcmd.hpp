// `qvl night`: the night shift from a shell, through the same Redis state
// the runner's shift reads on its next tick.
//
//   int code = nightcmd::RunCLI({"seed", "look", "at", "the", "picker"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/night/nightshift/state.hpp"

namespace qvl::nightcmd {

// The usage text.
[[nodiscard]] std::string_view Usage();

// A Redis address with its password shown as xxxxx.
[[nodiscard]] std::string Redacted(std::string_view url);

// Runs one verb against `st` at `now`; its failure is the verb's error.
[[nodiscard]] Result<> RunVerb(const Context& ctx, nightshift::State& st, const std::string& verb,
                               const std::vector<std::string>& words, base::Time now, std::ostream& out);

// `qvl night`: the words after it; the exit code.
int RunCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::nightcmd
