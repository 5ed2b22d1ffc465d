// The hub's list of a working copy's open pull requests: on GitHub one
// GraphQL query (review state, mergeability, fork head, the requested
// reviewers and the head's check summary); on Forgejo one REST list, the
// combined status of each head and the repository's default branch.
//
//   auto [pulls, base] = *qvl::forge::listHubPulls(ctx, pc, login);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::forge {

struct HubPull {
  PullRequest pull;
  std::string ReviewState;
  std::string Mergeable;
  int64_t Comments = 0;
  std::string HeadRepo;          // left out when empty
  bool ReviewRequested = false;  // left out when false
};
[[nodiscard]] base::Json ToJSON(const HubPull& p);

// The GraphQL endpoint of an API base (an Enterprise "/api/v3" becomes
// "/api/graphql").
[[nodiscard]] std::string graphqlEndpoint(std::string_view api);
// The `data` of a GraphQL reply; its `errors` joined by "; " as the error.
[[nodiscard]] Result<base::Json> readGraphQL(std::string_view body);
// One POST of `query` with `variables` to the forge's GraphQL endpoint.
[[nodiscard]] Result<base::Json> githubGraphQL(const Context& ctx, const prContext& pc, std::string_view query,
                                               const base::Json& variables);
// The pull requests (at most 30) and default branch of the list query's
// `data`, with reviews requested from `login` marked.
[[nodiscard]] std::pair<std::vector<HubPull>, std::string> hubPullsOf(const base::Json& data, const prContext& pc,
                                                                      std::string_view login);
// The pull requests (at most 30) of a Forgejo list reply.
[[nodiscard]] Result<std::vector<HubPull>> readHubPullsForgejo(std::string_view body, const prContext& pc,
                                                               std::string_view login);
// The open pull requests, newest first, and the default branch.
[[nodiscard]] Result<std::pair<std::vector<HubPull>, std::string>> listHubPulls(const Context& ctx,
                                                                                const prContext& pc,
                                                                                std::string_view login);

}  // namespace qvl::forge
