/*
 * Answers command paths that are not built, with registry help or a refusal, and forwards the
 * flows engine's words to cli::Run unchanged.
 */
#include "runner/cmd/qvl/pending.hpp"

#include <ostream>

#include "core/cli/cli.hpp"
#include "runner/internal/cli/surface/render.hpp"

namespace qvl::entry {
namespace {

bool IsHelpFlag(std::string_view w) { return w == "-h" || w == "-help" || w == "--help"; }

// Help was asked for: "help" as the first word, or a help flag before "--".
bool AsksHelp(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "help") return true;
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (IsHelpFlag(a)) return true;
  }
  return false;
}

constexpr std::string_view kEngineWords[] = {"validate", "plan",    "run",     "test",    "demo",
                                             "resolve",  "hash",    "cache",   "privacy", "fixtures"};

}  // namespace

int notBuilt(std::string_view path, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (AsksHelp(args)) {
    // The registry is searched by first word only: "machine update" looks up "machine", and a path
    // without a space is kept whole, since find then gives npos.
    const std::string_view verb = path.substr(0, path.find(' '));
    const surface::Registry reg = surface::Default();
    if (const surface::Verb* v = reg.FindVerb(verb)) {
      surface::VerbHelp(out, *v);
      return 0;
    }
  }
  // A help request whose verb the registry lacks also ends here, with 1.
  err << "qvl " << path << ": not in this build yet\n";
  return 1;
}

// The span views a constant of static storage, so callers may keep it.
std::span<const std::string_view> engineWords() { return kEngineWords; }

int runEngine(std::string_view name, const std::vector<std::string>& words, std::istream& in, std::ostream& out,
              std::ostream& err) {
  return cli::Run(name, words, in, out, err);
}

}  // namespace qvl::entry
