// The steps the lower layers leave to the program, as qvl installs them.
// The runner installs its own at the start of serving; a layer both
// programs reach is wired in both, or a command here would answer as if
// the step were absent.
#include "runner/cmd/qvl/entry.hpp"

#include "runner/internal/delivery/lanegather/lanegather.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"

namespace qvl::entry {

void installPorts() {
  // `qvl lane` reads the board and the delivery feed on the control plane
  // with this machine's credential, as the runner's lanes do; without the
  // caller every gathering would report the machine as not signed in.
  lanegather::setDefaultCloud(featurehost::laneCloud);
}

}  // namespace qvl::entry
