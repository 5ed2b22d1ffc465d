// The local AI task routes under /local-ai/: the tools listing, the tasks
// list, starting a task on a workspace, following one, cancelling it, and
// applying (asked first, naming the files) or rejecting its proposal. The
// program serves them behind the route guard in the place of the local AI
// group; a runner without the task service answers them 503
// "local_ai_unavailable".
//
//   for (auto& [pattern, methods] : localtasks::Routes({.tasks = svc, .journal = j, .workspaceDir = dir}))
//     server->ServeRoute("registerLocalAI", pattern, std::move(methods));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::runnerkit {
class busyMeter;
}  // namespace qvl::runnerkit

namespace qvl::localtasks {

class Service;

struct RouteDeps {
  std::shared_ptr<Service> tasks;  // null: every route answers 503
  std::shared_ptr<const journal::Appender> journal;  // may be null
  // The folder of a workspace id, or the refusal of an id that is not one.
  std::function<Result<std::string>(std::string_view id)> workspaceDir;
  // Counts a running task as work in progress; may be null.
  runnerkit::busyMeter* busy = nullptr;
  // Signals the search index that files changed; never blocks. May be empty.
  std::function<void()> recallKick;
  // The working-tree write mark; empty: the git status cache's own.
  std::function<void()> treeWritten;
};

// The routes in their order of registration.
[[nodiscard]] std::vector<std::pair<std::string, runnerkit::Methods>> Routes(RouteDeps deps);

}  // namespace qvl::localtasks
