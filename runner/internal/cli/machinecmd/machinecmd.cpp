#include "runner/internal/cli/machinecmd/machinecmd.hpp"

#include <istream>
#include <ostream>

#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::machinecmd {

bool Handles(std::string_view word) { return word == "profile" || word == "zone" || word == "mode"; }

int Run(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "zone" || args[0] == "mode")) return zones::Run(args, out, err);
  // The profile command also answers a bare `qvl machine` with the usage.
  return profile::Run(args, out, err);
}

}  // namespace qvl::machinecmd
