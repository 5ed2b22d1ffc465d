// `qvl tokens`: where the tokens of this machine went and what they would
// have cost through the API, by kind, day, project, session, model, agent,
// payer and prompt, with the state of each journal read; `sources` shows
// the journals, `window` the context-window study.
//
//   return tokenscmd::Run(args, out, err);   // the words after "tokens"
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/usage/tokens/report.hpp"

namespace qvl::tokenscmd {

[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The text report; `by` is empty or one of day, project, session, model,
// agent and prompt.
void Print(std::ostream& out, const tokens::Report& r, std::string_view by);

}  // namespace qvl::tokenscmd
