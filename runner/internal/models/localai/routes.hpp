// The runtime's routes under /local-ai/: its status and the person's model
// choice. The program serves them behind the route guard in the place of
// the local AI group; a runner without a runtime (no home folder) answers
// them 503 "local_ai_unavailable".
//
//   server->ServeRoute("registerLocalAI", "/local-ai/runtime", localai::RuntimeRoute(runtime));
#pragma once

#include <memory>
#include <optional>

#include "runner/internal/foundation/journal/store.hpp"

#include "platform/runnerkit/feature.hpp"

namespace qvl::localai {

class Runtime;

// GET /local-ai/runtime: the runtime's Status, not to be cached.
[[nodiscard]] runnerkit::Methods RuntimeRoute(std::shared_ptr<Runtime> runtime);

// POST /local-ai/runtime/model {"model": tag}: stores the tag and answers
// {"model": the model now saved}; a body without a model, or a model that
// is not an Ollama tag, answers 400 "bad_request".
[[nodiscard]] runnerkit::Methods ModelRoute(std::shared_ptr<Runtime> runtime);

// POST /local-ai/runtime/start {confirm, how, image, port, gpu}: asks
// first (409 "needs_confirmation" with what would happen), then starts the
// host server or the container, journals it and answers 202 with the
// status. A bad image or port is refused before asking.
[[nodiscard]] runnerkit::Methods StartRoute(std::shared_ptr<Runtime> runtime,
                                            std::shared_ptr<const journal::Appender> journal);

// POST /local-ai/runtime/stop {confirm}: asks first, then stops the
// container, journals it and answers 200 with the status.
[[nodiscard]] runnerkit::Methods StopRoute(std::shared_ptr<Runtime> runtime,
                                           std::shared_ptr<const journal::Appender> journal);

// POST /local-ai/up {confirm, by}: without confirm, 409
// "needs_confirmation" with the setup plan (200 with the status when there
// is nothing to do); then the runtime's Up for `by` ("person" when blank),
// journaled, 202 with the status whose `setup` shows the progress. Already
// on: 200; being turned on: 202; 507 "no_space", 503 "no_host_binary",
// 503 "no_package" (no checked Ollama build for this system), else 500
// "up_failed".
[[nodiscard]] runnerkit::Methods UpRoute(std::shared_ptr<Runtime> runtime,
                                         std::shared_ptr<const journal::Appender> journal);

// The body of a POST that may come without one, read up to 64 KiB: empty or
// blank reads as {}; past the limit, not JSON or not an object is answered
// 400 "bad_request" "body must be JSON" and reads as nothing.
[[nodiscard]] std::optional<base::Json> OptionalObjectBody(net::ResponseWriter& w, net::Request& r);

// POST /local-ai/models/pull {"model": tag}: starts (or joins) the download
// into the working endpoint; 202 {model, status "downloading"}; a refusal
// 400 "pull_refused".
[[nodiscard]] runnerkit::Methods PullRoute(std::shared_ptr<Runtime> runtime);

}  // namespace qvl::localai
