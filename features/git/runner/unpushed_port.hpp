// The runner's unpushed-work port: the git feature's `Port` in front of the
// unpushed-work guard, with two short caches so that a screen polling the
// report does not make the guard inspect every copy on each poll, and a
// time bound on a push.
//
//   featurehost::Options opts;
//   opts.Ports.Set(features::git::kUnpushedPort, features::git::NewUnpushedPort(guard));
#pragma once

#include <memory>

#include "features/git/runner/git.hpp"
#include "platform/base/time.hpp"

namespace qvl::wipguard {
class Guard;
}

namespace qvl::features::git {

// How long a report is reused.
inline constexpr base::Duration kUnpushedFresh = std::chrono::seconds(20);
// The time limit of a push request.
inline constexpr base::Duration kUnpushedPushLimit = std::chrono::seconds(90);

// The port over `guard`; not ready when `guard` is null.
[[nodiscard]] std::shared_ptr<Port> NewUnpushedPort(std::shared_ptr<wipguard::Guard> guard);

}  // namespace qvl::features::git
