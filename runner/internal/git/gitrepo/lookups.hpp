// Where a working copy stands, read with short git queries and git's own
// files, changing nothing: the branch and its upstream, the default remote,
// whether a remote has a branch, the operation under way (merge, rebase,
// cherry-pick, revert), the paths in conflict, and how a detached or
// rebasing head is named for a person.
//
//   std::string state = qvl::gitrepo::mergeStateOf(ctx, dir);   // "clean", "merge", ...
//   auto branch = qvl::gitrepo::headBranch(ctx, dir);           // "" when detached
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::gitrepo {

// The checked-out branch; "" when HEAD is detached. Git's failure is passed on.
[[nodiscard]] Result<std::string> headBranch(const Context& ctx, std::string_view dir);
// The branch's upstream ("origin/main"); "" when none.
[[nodiscard]] std::string upstreamOf(const Context& ctx, std::string_view dir);
// "origin" when there is one, else the only remote, else "".
[[nodiscard]] std::string defaultRemote(const Context& ctx, std::string_view dir);
// `url` with a password in its user part removed ("https://ann:pw@host/r"
// is "https://ann@host/r") and its login shown as `shownLogin` shows it;
// every answer that shows a remote's address shows it so.
[[nodiscard]] std::string redactRemoteURL(std::string_view url);
// How the login written into a remote's address is shown. A token can
// stand there itself ("https://TOKEN@host/..."), which git then sends as
// the login: every address and login shown goes through the mask of
// git's shown text (`gitrun::setShownTextMask`). Without one a login is
// shown as written.
[[nodiscard]] std::string shownLogin(std::string_view login);
// The remotes in git's order; empty on failure.
[[nodiscard]] std::vector<std::string> remoteNames(const Context& ctx, std::string_view dir);
// Whether `remote` has the branch (asks the remote, 60 s).
[[nodiscard]] bool remoteHasBranch(const Context& ctx, std::string_view dir, std::string_view remote,
                                   std::string_view branch);
// "rebase", "cherry-pick", "revert", "merge" or "clean" (also for a folder
// that is no repository).
[[nodiscard]] std::string mergeStateOf(const Context& ctx, std::string_view dir);
// The paths in conflict, in git's order; empty when none.
[[nodiscard]] Result<std::vector<std::string>> conflictsOf(const Context& ctx, std::string_view dir);
// The (onto name, head name) of a rebase under way; both "" when none.
[[nodiscard]] std::pair<std::string, std::string> rebaseNames(const Context& ctx, std::string_view dir);
// A name fit to show for `name`, which may be the bare "HEAD": the branch
// being rebased, else "detached at <short hash>", else `name` unchanged.
[[nodiscard]] std::string namedHead(const Context& ctx, std::string_view dir, std::string_view name);

}  // namespace qvl::gitrepo
