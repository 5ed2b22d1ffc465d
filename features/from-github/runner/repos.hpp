// Turning a local project into a new GitHub repository: the owners a
// repository can be made under, and the creation itself, which passes the
// runner's approvals book first. The feature side has no forge code: it
// reaches GitHub only through the port's narrow `GitHubSend` door and
// asks the book through the port's `Gate`.
//
//   auto [status, body] = ownersReply(port, ctx);
//   auto [status, body] = createRepoReply(port, ctx, raw_body, log);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "features/from-github/runner/from_github.hpp"
#include "platform/base/json.hpp"

namespace qvl::features::from_github {

// A reply: its status and JSON body.
struct HubReply {
  int status = 200;
  base::Json body;
};

// Why `name` cannot be a repository name, or empty.
[[nodiscard]] std::string repoNameProblem(std::string_view name);
// Whether `owner` can be a GitHub account or organisation name.
[[nodiscard]] bool ownerNameOK(std::string_view owner);

// GET /github/owners: {connected, reason, login, owners}.
[[nodiscard]] HubReply ownersReply(Port& port, const Context& ctx);
// POST /github/repos with `body`; `gateFailed` hears a failure of the book.
[[nodiscard]] HubReply createRepoReply(Port& port, const Context& ctx, std::string_view body,
                                       const std::function<void(const Error&)>& gateFailed);

}  // namespace qvl::features::from_github
