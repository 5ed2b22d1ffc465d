// The runner's one door to the machine's Ollama server: every request under
// /local-llm/ is forwarded, with inference taking a foreground slot of the
// shared compute pool, a cold chat or generate load refused when it would
// leave the machine short of memory, and the first answer of a cold model
// timed into the warm log.
//
//   server->ServeRoute("registerMachine", "/local-llm/", localai::LocalLlmRoute({.runtime = rt}));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runnerkit/feature.hpp"

namespace qvl::stats {
struct Machine;
}  // namespace qvl::stats

namespace qvl::localcompute {
class Pool;
}  // namespace qvl::localcompute

namespace qvl::localai {

class Runtime;

struct LocalLlmDeps {
  std::shared_ptr<Runtime> runtime{};  // may be null
  // The compute pool; null means the process's shared one.
  localcompute::Pool* pool = nullptr;
  // The machine's memory figures; default stats::MachineInfo.
  std::function<stats::Machine(const Context&)> machine{};
  // The Ollama origin when OLLAMA_HOST is set, else "" (the runtime's
  // endpoint, then the default origin, are used). Default: read OLLAMA_HOST.
  std::function<std::string()> ollamaHost{};
};

// GET, POST, PUT and DELETE of /local-llm/.
[[nodiscard]] runnerkit::Methods LocalLlmRoute(LocalLlmDeps deps);

// Whether a path under /local-llm/ (percent-decoded, the prefix cut) is
// allowed: it begins with "/" and holds no "..".
[[nodiscard]] bool LocalLlmPathAllowed(std::string_view rest);

// Whether a request relayed from another machine may do this: never a
// DELETE, never /api/delete, /api/create, /api/push or /api/copy.
[[nodiscard]] bool RelayMayDo(std::string_view method, std::string_view rest);

}  // namespace qvl::localai
