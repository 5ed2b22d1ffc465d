// The runner's one door to the machine's Ollama server: every request under
// /local-llm/ is forwarded, with inference taking a foreground slot of the
// shared compute pool, a cold chat or generate load refused when it would
// leave the machine short of memory, and the first answer of a cold model
// timed into the warm log.
//
//   server->ServeRoute("registerMachine", "/local-llm/", localai::LocalLlmRoute({.runtime = rt}));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/safego/safego.hpp"

#include "platform/runnerkit/feature.hpp"

namespace qvl::stats {
struct Machine;
}  // namespace qvl::stats

namespace qvl::localcompute {
class Pool;
}  // namespace qvl::localcompute

namespace qvl::localai {

class Runtime;

// A foreground slot of the compute pool for one inference request, held
// until the slot object ends. `Take` waits at most 30 s for one under the
// request's context; when none frees up in time it answers 429 (the queue
// is full, with "Retry-After: 2") or 408, both "local_compute_busy", and
// returns false.
//
//   localai::InferenceSlot slot;
//   if (inference && !slot.Take(w, r, pool)) return;
class InferenceSlot {
 public:
  InferenceSlot() = default;
  ~InferenceSlot() { release_(); }
  InferenceSlot(const InferenceSlot&) = delete;
  InferenceSlot& operator=(const InferenceSlot&) = delete;

  [[nodiscard]] bool Take(net::ResponseWriter& w, const net::Request& r, localcompute::Pool& pool);

 private:
  std::function<void()> release_ = [] {};
};

struct LocalLlmDeps {
  std::shared_ptr<Runtime> runtime{};  // may be null
  // The compute pool; null means the process's shared one.
  localcompute::Pool* pool = nullptr;
  // The machine's memory figures; default stats::MachineInfo.
  std::function<stats::Machine(const Context&)> machine{};
  // The Ollama origin when OLLAMA_HOST is set, else "" (the runtime's
  // endpoint, then the default origin, are used). Default: read OLLAMA_HOST.
  std::function<std::string()> ollamaHost{};
  // Filled by LocalLlmRoute when empty: the download tracker, the pulls'
  // tasks and their life (ended and waited for when the route goes).
  std::shared_ptr<class PullTracker> pulls{};
  std::shared_ptr<safego::Group> tasks{};
  std::shared_ptr<std::pair<Context, std::function<void()>>> life{};
};

// One model download started through /local-llm/pulls.
struct PullState {
  std::string tag{};
  std::string status{};
  int64_t completed = 0;
  int64_t total = 0;
  std::string error{};
  bool done = false;
  int64_t startedAt = 0;  // Unix milliseconds
  int64_t endedAt = 0;    // 0 while running
};

[[nodiscard]] base::Json ToJSON(const PullState& p);

// The downloads of /local-llm/pulls: one record per tag, a finished one
// listed for 10 minutes after its end.
class PullTracker {
 public:
  // The tag's record, and whether a new pull began (false: one runs).
  [[nodiscard]] std::pair<PullState, bool> begin(const std::string& tag, int64_t now_ms);
  void update(const std::string& tag, const std::function<void(PullState&)>& change);
  [[nodiscard]] std::vector<PullState> snapshot(int64_t now_ms);

 private:
  std::mutex mu_;
  std::map<std::string, PullState> pulls_;
};

// GET, POST, PUT and DELETE of /local-llm/.
[[nodiscard]] runnerkit::Methods LocalLlmRoute(LocalLlmDeps deps);

// Whether a path (under /local-llm/ with the prefix cut, or a model
// route's) is one of the seven whose POSTs are inference.
[[nodiscard]] bool IsInferencePath(std::string_view rest);

// Whether a path under /local-llm/ (percent-decoded, the prefix cut) is
// allowed: it begins with "/" and holds no "..".
[[nodiscard]] bool LocalLlmPathAllowed(std::string_view rest);

// Whether a request relayed from another machine may do this: read (GET),
// or POST a question (chat, generate, embeddings and their /v1 forms),
// /api/show or a download (/api/pull, /pulls); nothing else, so no delete,
// create, push, copy or blob.
[[nodiscard]] bool RelayMayDo(std::string_view method, std::string_view rest);

}  // namespace qvl::localai
