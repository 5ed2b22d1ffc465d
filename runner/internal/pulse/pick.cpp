// The runner's model pick for a pulse: the local runtime's model through
// the runner's one local pick, honouring QUORVEL_PULSE_MODEL.
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/pulse/pulse.hpp"
#include "runner/internal/runs/runsteps/models.hpp"

namespace qvl::pulse {

std::function<ModelPick(const Context&)> LocalModelPick(std::shared_ptr<localai::Runtime> runtime) {
  return [runtime = std::move(runtime)](const Context& ctx) {
    const runsteps::LocalPick got =
        runsteps::localPick(ctx, runtime.get(), base::TrimSpace(proc::Getenv("QUORVEL_PULSE_MODEL")));
    if (got.base.empty() || got.model.empty()) return ModelPick{.Base = {}, .Model = {}, .Reason = got.reason};
    return ModelPick{.Base = got.base, .Model = got.model};
  };
}

}  // namespace qvl::pulse
