#include "runner/cmd/qvl/engine.hpp"

#include <ostream>

#include "core/cli/cli.hpp"
#include "runner/cmd/qvl/visible_stream.hpp"

namespace qvl::entry {
namespace {

constexpr std::string_view kEngineWords[] = {"validate", "plan",    "run",     "test",    "demo",
                                             "resolve",  "hash",    "cache",   "privacy", "fixtures"};

}  // namespace

std::span<const std::string_view> engineWords() { return kEngineWords; }

int runEngine(std::string_view name, const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              std::ostream& err) {
  // Flows name their blocks, tests and reasons, and a run prints what its
  // blocks made of their inputs: what the engine answers reaches the terminal
  // with its controls shown. Its standard error is the caller's to filter.
  const VisibleStream shown(out);
  return cli::Run(name, words, in, out, err);
}

}  // namespace qvl::entry
