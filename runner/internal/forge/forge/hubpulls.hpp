// The hub's pull requests of a working copy's repository: the open list
// (on GitHub one GraphQL query with review state, mergeability, fork head,
// the requested reviewers and the head's check summary; on Forgejo one
// REST list, the combined status of each head and the default branch);
// one pull request in full (its body, checks and discussion, where each
// side read that fails only leaves its part empty); a conversation
// comment; a merge; the local checkout of a pull request (a fork's as the
// branch "pr-N"); and the draft of a new one from local commits. The
// detail, comment and merge always speak GitHub's REST form.
//
//   auto [pulls, base] = *qvl::forge::listHubPulls(ctx, pc, login);
//   auto detail = qvl::forge::hubPullDetail(ctx, pc, 7);
//   auto out = qvl::forge::checkoutPull(ctx, pc, dir, 7);   // out->Branch == "pr-7" for a fork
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

// One check run or commit status of a pull request's head.
struct CheckRun {
  std::string Name;
  std::string Status;
  std::string Conclusion;  // left out when empty
  std::string URL;         // left out when empty
};
[[nodiscard]] base::Json ToJSON(const CheckRun& c);

// One conversation comment.
struct Comment {
  int64_t ID = 0;
  std::string Body;
  std::string Author;
  std::string At;
  std::string URL;
};
[[nodiscard]] base::Json ToJSON(const Comment& c);

// One pull request in full; every list is written, empty when unread.
struct HubPullDetail {
  PullRequest Pull;
  std::string Body;
  std::string Mergeable;
  std::vector<CheckRun> Checks;
  std::vector<Comment> Conversation;
  std::vector<ReviewComment> Review;
  std::string HeadRepo;  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const HubPullDetail& d);

// The body of a merge request.
struct MergeSpec {
  std::string Method;
  std::string Title;
  std::string SHA;
};
// False when a member has the wrong kind.
[[nodiscard]] bool FromJSON(const base::Json& j, MergeSpec& out);

struct MergeResult {
  bool Merged = false;
  std::string SHA;  // left out when empty
  std::string Message;
};
[[nodiscard]] base::Json ToJSON(const MergeResult& m);

struct CheckoutPullResult {
  std::string Branch;
  std::string Output;
};
[[nodiscard]] base::Json ToJSON(const CheckoutPullResult& c);

struct PullDraft {
  std::string Title;
  std::string Body;
  int64_t Commits = 0;
  std::string Base;
};
[[nodiscard]] base::Json ToJSON(const PullDraft& d);

// The kind of a failed git step of a checkout (answered 409
// "checkout_failed" with git's output and the error).
inline constexpr Sentinel ErrCheckoutFailed{"checkout failed"};
// A `ErrCheckoutFailed` error: "output: error", or the error's text alone.
[[nodiscard]] Error pullCheckoutFailed(std::string_view output, const Error& err);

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


// The pull request, body, mergeability and fork of a full pull-request
// reply (read in GitHub's form).
[[nodiscard]] Result<HubPullDetail> readPullDetail(std::string_view body, const prContext& pc);
// One conversation comment of a reply, and a page of them (at most 100).
[[nodiscard]] Result<Comment> readConversationComment(std::string_view body);
[[nodiscard]] Result<std::vector<Comment>> readConversation(std::string_view body);
// The outcome of a merge reply.
[[nodiscard]] Result<MergeResult> readMergeResult(std::string_view body);

// Pull request `number` in full: one request for it, then its check runs
// and statuses, its combined status (when open), its conversation and its
// review comments, each of which may fail without failing the detail.
[[nodiscard]] Result<HubPullDetail> hubPullDetail(const Context& ctx, const prContext& pc, int64_t number);
// The pull request and its fork only.
[[nodiscard]] Result<HubPullDetail> hubPullDetail0(const Context& ctx, const prContext& pc, int64_t number);
// The check runs (at most 50) and commit statuses of `sha`; never fails.
[[nodiscard]] std::vector<CheckRun> checkRunsFor(const Context& ctx, const prContext& pc, std::string_view sha);
// The first 100 conversation comments.
[[nodiscard]] Result<std::vector<Comment>> listConversation(const Context& ctx, const prContext& pc, int64_t number);
// Adds a conversation comment; a blank body is an input error and sends nothing.
[[nodiscard]] Result<Comment> addConversationComment(const Context& ctx, const prContext& pc, int64_t number,
                                                     std::string_view body);
// The merge request's body of a spec; an unknown method is an input error.
[[nodiscard]] Result<base::Json> mergeRequestOf(const MergeSpec& spec);
// Merges by "merge", "squash" or "rebase".
[[nodiscard]] Result<MergeResult> mergePullRequest(const Context& ctx, const prContext& pc, int64_t number,
                                                   const MergeSpec& spec);
// Checks pull request `number` out in the working copy `dir`: a fork's head
// fetched into "pr-N" (forced there), one of this repository as its own
// branch (an existing local branch is switched to as it is). A failed git
// step is an `ErrCheckoutFailed` error; what an earlier step did stays.
[[nodiscard]] Result<CheckoutPullResult> checkoutPull(const Context& ctx, const prContext& pc, std::string_view dir,
                                                      int64_t number);
// The title, body and commit count of a new pull request of `head` onto
// `base` (empty: the default branch) from the local commits.
[[nodiscard]] Result<PullDraft> draftPull(const Context& ctx, prContext& pc, std::string_view dir,
                                          std::string_view head, std::string_view base);
// The draft's title and body of `git log --format=%s%x00%b%x00` output
// (NUL parts the fields: a message may hold any other byte).
[[nodiscard]] PullDraft draftOfLog(std::string_view log, std::string_view head);
// A title from a branch name: "feature/add-login_page.mobile" gives "Add login page mobile".
[[nodiscard]] std::string titleFromBranch(std::string_view branch);

}  // namespace qvl::forge
