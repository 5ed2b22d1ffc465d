// The steps the lower layers leave to the program, as qvl installs them.
// The runner installs its own at the start of serving; a layer both
// programs reach is wired in both, or a command here would answer as if
// the step were absent.
#include "runner/cmd/qvl/entry.hpp"

#include <string_view>
#include <utility>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/delivery/lanegather/lanegather.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"

namespace qvl::entry {

void installPorts() {
  // `qvl lane` reads the board and the delivery feed on the control plane
  // with this machine's credential, as the runner's lanes do; without the
  // caller every gathering would report the machine as not signed in.
  lanegather::setDefaultCloud([](const Context& ctx, std::string_view method, std::string_view path,
                                 const base::Json* body) -> Result<std::pair<int, std::string>> {
    auto reply = featurehost::cloudCall(ctx, method, path,
                                        body != nullptr ? runnerkit::CloudBody::JSON(*body) : runnerkit::CloudBody{});
    if (!reply) return Fail(reply.error());
    return std::pair{reply->status, std::move(reply->body)};
  });
}

}  // namespace qvl::entry
