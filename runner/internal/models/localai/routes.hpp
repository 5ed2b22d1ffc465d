// The runtime's routes under /local-ai/: its status and the person's model
// choice. The program serves them behind the route guard in the place of
// the local AI group; a runner without a runtime (no home folder) answers
// them 503 "local_ai_unavailable".
//
//   server->ServeRoute("registerLocalAI", "/local-ai/runtime", localai::RuntimeRoute(runtime));
#pragma once

#include <memory>

#include "platform/runnerkit/feature.hpp"

namespace qvl::localai {

class Runtime;

// GET /local-ai/runtime: the runtime's Status, not to be cached.
[[nodiscard]] runnerkit::Methods RuntimeRoute(std::shared_ptr<Runtime> runtime);

// POST /local-ai/runtime/model {"model": tag}: stores the tag and answers
// {"model": the model now saved}; a body without a model, or a model that
// is not an Ollama tag, answers 400 "bad_request".
[[nodiscard]] runnerkit::Methods ModelRoute(std::shared_ptr<Runtime> runtime);

}  // namespace qvl::localai
