#include "runner/cmd/qvl/engine.hpp"

#include <ostream>

#include "core/cli/cli.hpp"

namespace qvl::entry {
namespace {

constexpr std::string_view kEngineWords[] = {"validate", "plan",    "run",     "test",    "demo",
                                             "resolve",  "hash",    "cache",   "privacy", "fixtures"};

}  // namespace

std::span<const std::string_view> engineWords() { return kEngineWords; }

int runEngine(std::string_view name, const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              std::ostream& err) {
  return cli::Run(name, words, in, out, err);
}

}  // namespace qvl::entry
