// A working copy's pull requests and reviews on its forge (GitHub, GitHub
// Enterprise, Forgejo and Gitea) over REST. `prContextSourceOf` turns a
// folder into what every call needs (kind, API base, owner, repository,
// token); the other functions each make the calls of one operation through
// `forgeCall`. Bad input is an input error (`gitops::isInputErr`); forge
// refusals keep their sentinels, and `prErr` maps both to an answer.
//
//   auto pc = qvl::forge::prContextSourceOf(ctx, store.get(), dir);
//   if (!pc) return writePRErr(w, pc.error());
//   auto pulls = qvl::forge::listPullRequests(ctx, pc->ctx, "");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::forge {

class AccountStore;

// No stored account (and no ambient token) speaks for the repository.
inline constexpr Sentinel ErrNoAccount{"no GitHub account for this repository"};

// What the REST calls of one request need. Built per request, never shared.
struct prContext {
  std::string token;
  std::string owner;
  std::string repo;
  std::string api;
  std::string kind;  // "github" or "forgejo"
  // Filled by `defaultBranchOf`.
  bool branchKnown = false;
  std::string defaultBranch;
};

// A context and where its token came from ("profile", or the ambient
// lookup's source).
struct prSource {
  prContext ctx;
  std::string source;
};

// A token held outside the runner for a folder's host: (token, source).
using AmbientTokenLookup =
    std::function<std::pair<std::string, std::string>(const Context& ctx, std::string_view dir, std::string_view host)>;
// Installs the ambient token lookup (none: no ambient token is found). The
// default asks `gh` and git's credential helpers (`ambientTokenOf`).
void setAmbientTokenLookup(AmbientTokenLookup lookup);
// The installed ambient token lookup, or none.
[[nodiscard]] AmbientTokenLookup ambientTokenLookup();

[[nodiscard]] Result<prSource> prContextSourceOf(const Context& ctx, AccountStore* store, std::string_view dir);

// One pull request as the runner serves it.
struct PullRequest {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  bool Draft = false;
  std::string URL;
  std::string Head;
  std::string Base;
  std::string Author;
  std::string UpdatedAt;
  std::string Checks;   // left out when empty
  std::string HeadSHA;  // left out when empty
};
[[nodiscard]] base::Json ToJSON(const PullRequest& p);

struct PullRequestSpec {
  std::string Title;
  std::string Body;
  std::string Head;
  std::string Base;
  bool Draft = false;
};

struct ReviewComment {
  int64_t ID = 0;
  std::string Path;
  int64_t Line = 0;
  std::string Body;
  std::string Author;
  std::string At;
  std::string URL;
  bool Outdated = false;  // left out when false
  int64_t InReplyTo = 0;  // left out when 0
};
[[nodiscard]] base::Json ToJSON(const ReviewComment& c);

struct ReviewCommentSpec {
  std::string Body;
  std::string Path;
  int64_t Line = 0;
  int64_t InReplyTo = 0;
};

struct ReviewDraft {
  std::string Path;
  int64_t Line = 0;
  std::string Side;
  std::string Body;
};

struct ReviewVerdict {
  std::string Event;
  std::string Body;
  std::vector<ReviewDraft> Comments;
};

// The decoders of the three bodies; false when a member has the wrong kind.
[[nodiscard]] bool FromJSON(const base::Json& j, PullRequestSpec& out);
[[nodiscard]] bool FromJSON(const base::Json& j, ReviewCommentSpec& out);
[[nodiscard]] bool FromJSON(const base::Json& j, ReviewVerdict& out);

// The pull requests of a forge's list reply (at most 20, in its order),
// drafts read the way `kind` marks them.
[[nodiscard]] Result<std::vector<PullRequest>> readPulls(std::string_view body, std::string_view kind);
// One pull request of a forge's reply.
[[nodiscard]] Result<PullRequest> readPull(std::string_view body, std::string_view kind);
// The review comments of a forge's list reply (at most 100).
[[nodiscard]] Result<std::vector<ReviewComment>> readComments(std::string_view body);

// The repository's default branch (cached in `pc`), or empty.
[[nodiscard]] std::string defaultBranchOf(const Context& ctx, prContext& pc);
// The combined commit status of `sha`, or empty.
[[nodiscard]] std::string checksFor(const Context& ctx, const prContext& pc, std::string_view sha);
// The newest 20 pull requests (with `head` only those from that branch).
[[nodiscard]] Result<std::vector<PullRequest>> listPullRequests(const Context& ctx, const prContext& pc,
                                                                std::string_view head);
[[nodiscard]] Result<PullRequest> createPullRequest(const Context& ctx, prContext& pc, const PullRequestSpec& spec);
[[nodiscard]] Result<std::vector<ReviewComment>> listReviewComments(const Context& ctx, const prContext& pc,
                                                                    int64_t number);
[[nodiscard]] Result<std::string> headSHAOf(const Context& ctx, const prContext& pc, int64_t number);
[[nodiscard]] Result<ReviewComment> addReviewComment(const Context& ctx, const prContext& pc, int64_t number,
                                                     const ReviewCommentSpec& spec);
[[nodiscard]] Result<> submitReview(const Context& ctx, const prContext& pc, int64_t number,
                                    const ReviewVerdict& verdict);
// The line comments of a review as the forge takes them.
[[nodiscard]] Result<base::Json> reviewDraftPayload(const std::vector<ReviewDraft>& drafts);

// The HTTP status and error code of a failure of this road.
struct PRErrCode {
  int status;
  std::string_view code;
};
[[nodiscard]] PRErrCode prErr(const Error& err);

}  // namespace qvl::forge
