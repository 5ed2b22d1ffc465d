// The runner's repository port: the git feature's `Repo` with each built
// operation forwarded to its runner handler. The operations that write the
// working tree outside the write guard count as tree writes once they have
// answered, so statuses taken before go stale. Every operation is bound, so
// no route answers 503 "git_off". The review operations reach the runner's
// code reviews; without them the list is empty, no review is found and
// none starts (503 "review_off").
//
//   featurehost::Options opts;
//   opts.Ports.Set(features::git::kGitRepoPort, features::git::NewGitRepoPort(ws_dir));
#pragma once

#include <functional>
#include <memory>

#include "features/git/runner/git.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "runner/internal/workspaces/review/review.hpp"

namespace qvl::features::git {

// The repository port over the runner's git handlers; `ws_dir` resolves a
// request's workspace folder (answering 400 or 404 itself), and `configure`
// hands the handlers the runner's services (busy meter, recall nudge, ...);
// `reviews` serves the review routes and the review after a push.
[[nodiscard]] std::shared_ptr<Repo> NewGitRepoPort(githttp::WorkspaceDirFn ws_dir,
                                                   const std::function<void(githttp::Handlers&)>& configure = {},
                                                   std::shared_ptr<review::Reviews> reviews = nullptr);

}  // namespace qvl::features::git
