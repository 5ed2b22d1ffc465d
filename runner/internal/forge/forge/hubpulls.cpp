/*
 * Lists a repository's open pull requests with their review, merge and check state, in one shape
 * whichever forge holds them. listHubPulls picks the road by the context's kind: Forgejo's REST
 * list goes through readHubPullsForgejo and is then completed with further calls for checks and
 * the default branch, while any other kind sends a single GraphQL query through githubGraphQL and
 * readGraphQL to hubPullsOf. The small helpers at the top accept null, so a chain of lookups into
 * a reply ends in an empty value where a member is missing. Nothing is kept between calls.
 */
#include "runner/internal/forge/forge/hubpulls.hpp"

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/detect.hpp"

namespace qvl::forge {

namespace {

using base::Json;

// Caps both readers and is sent as $n in the GraphQL query. The Forgejo path spells the same 30
// out in its limit parameter, so the two must change together.
constexpr size_t kPullLimit = 30;

// hubPullsOf reads these fields by name, so a field renamed or dropped here turns up there as an
// empty value, not as an error. commits(last:1) fetches just the newest commit, whose rollup sums
// up the checks.
constexpr std::string_view kListQuery =
    "query($owner:String!,$name:String!,$n:Int!){\n"
    "repository(owner:$owner,name:$name){\n"
    "defaultBranchRef{name}\n"
    "pullRequests(first:$n,states:OPEN,orderBy:{field:UPDATED_AT,direction:DESC}){\n"
    "nodes{\n"
    "number title isDraft url headRefName baseRefName updatedAt mergeable reviewDecision\n"
    "author{login}\n"
    "headRepository{nameWithOwner}\n"
    "comments{totalCount}\n"
    "reviewRequests(first:10){nodes{requestedReviewer{... on User{login}}}}\n"
    "commits(last:1){nodes{commit{oid statusCheckRollup{state}}}}\n"
    "}\n"
    "}\n"
    "}\n"
    "}\n";

// The object member `key` of `j`, or null.
const Json* obj(const Json* j, std::string_view key) {
  // Taking a null j is what lets calls nest: with no repository in the reply, text(obj(repo,
  // "defaultBranchRef"), "name") is simply empty.
  if (j == nullptr || !j->is_object()) return nullptr;
  const Json* v = j->find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
const Json* list(const Json* j, std::string_view key) {
  if (j == nullptr || !j->is_object()) return nullptr;
  const Json* v = j->find(key);
  return v != nullptr && v->is_array() ? v : nullptr;
}
std::string text(const Json* j, std::string_view key) {
  return j != nullptr && j->is_object() ? j->value(key, "") : "";
}

// Folds the rollup states into three words. Any other state gives an empty string, meaning no
// check summary.
std::string checksOf(std::string_view state) {
  if (state == "ERROR" || state == "FAILURE") return "failure";
  if (state == "PENDING" || state == "EXPECTED") return "pending";
  if (state == "SUCCESS") return "success";
  return {};
}
// Anything but the three listed decisions, the empty string included, reads as none.
std::string reviewOf(std::string_view d) {
  if (d == "APPROVED") return "approved";
  if (d == "REVIEW_REQUIRED") return "review_required";
  if (d == "CHANGES_REQUESTED") return "changes_requested";
  return "none";
}
std::string mergeableOf(std::string_view m) {
  if (m == "MERGEABLE") return "mergeable";
  if (m == "CONFLICTING") return "conflicting";
  return "unknown";
}

}  // namespace

// Starts from the pull request's own object and adds to it, so the hub's members sit beside number
// and title rather than in a nested object.
Json ToJSON(const HubPull& p) {
  Json j = ToJSON(p.pull);
  j["reviewState"] = p.ReviewState;
  j["mergeable"] = p.Mergeable;
  j["comments"] = p.Comments;
  if (!p.HeadRepo.empty()) j["headRepo"] = p.HeadRepo;
  if (p.ReviewRequested) j["reviewRequested"] = true;
  return j;
}

std::string graphqlEndpoint(std::string_view api) {
  if (base::HasSuffix(api, "/api/v3")) return std::string(api.substr(0, api.size() - 3)) + "/graphql";
  return std::string(api) + "/graphql";
}

Result<Json> readGraphQL(std::string_view body) {
  auto j = base::Unmarshal(body);
  if (!j) return Fail(Wrap(j.error(), "read the forge's answer"));
  if (!j->is_object()) return Failf("read the forge's answer: not a GraphQL reply");
  // Looked at before data, because a GraphQL reply may carry both. Partial data is then given up
  // in favour of the error; two messages a and b become "a; b".
  if (const Json* errs = list(&*j, "errors"); errs != nullptr && !errs->as_array().empty()) {
    std::vector<std::string> messages;
    for (const Json& e : errs->as_array()) messages.push_back(text(&e, "message"));
    return Fail(Error(base::Join(messages, "; ")));
  }
  const Json* data = j->find("data");
  // Missing or null data is not an error: the empty object makes hubPullsOf return no pull
  // requests and an empty branch name.
  if (data == nullptr || data->is_null()) return Json::object();
  if (!data->is_object()) return Failf("read the forge's answer: its data is not an object");
  return *data;
}

Result<Json> githubGraphQL(const Context& ctx, const prContext& pc, std::string_view query, const Json& variables) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = graphqlEndpoint(pc.api);
  req.max_body = kForgeReplyLimit;
  req.header.Set("Authorization", "Bearer " + pc.token);
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(Json{{"query", std::string(query)}, {"variables", variables}});
  auto resp = forgeHTTP(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  // These statuses become the shared sentinel errors before the body is read, so whatever message
  // the forge sent with them is not passed on.
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status == 403 || resp->status == 404) return Fail(Error(ErrNoRepoAccess));
  return readGraphQL(resp->body);
}

std::pair<std::vector<HubPull>, std::string> hubPullsOf(const Json& data, const prContext& pc, std::string_view login) {
  std::pair<std::vector<HubPull>, std::string> out;
  const Json* repo = obj(&data, "repository");
  // Read before the list is checked, so the default branch is returned even when the list is
  // missing.
  out.second = text(obj(repo, "defaultBranchRef"), "name");
  const Json* nodes = list(obj(repo, "pullRequests"), "nodes");
  if (nodes == nullptr) return out;
  const std::string self = pc.owner + "/" + pc.repo;
  for (const Json& n : nodes->as_array()) {
    if (out.first.size() >= kPullLimit) break;
    // An entry that is not an object is skipped and does not count towards the limit. The Forgejo
    // reader fails the whole list instead.
    if (!n.is_object()) continue;
    HubPull h;
    PullRequest& p = h.pull;
    p.Number = memberInt(n, "number");
    p.Title = n.value("title", "");
    const Json* draft = n.find("isDraft");
    p.Draft = draft != nullptr && draft->is_bool() && draft->as_bool();
    p.URL = n.value("url", "");
    p.Head = n.value("headRefName", "");
    p.Base = n.value("baseRefName", "");
    p.Author = text(obj(&n, "author"), "login");
    p.UpdatedAt = n.value("updatedAt", "");
    // Fixed, since the query asks for OPEN pull requests only.
    p.State = "open";
    if (const Json* commits = list(obj(&n, "commits"), "nodes"); commits != nullptr && !commits->as_array().empty()) {
      const Json* c = obj(&commits->as_array().back(), "commit");
      p.HeadSHA = text(c, "oid");
      // A commit without a rollup leaves Checks as it was.
      if (const Json* rollup = obj(c, "statusCheckRollup")) p.Checks = checksOf(rollup->value("state", ""));
    }
    h.ReviewState = reviewOf(n.value("reviewDecision", ""));
    h.Mergeable = mergeableOf(n.value("mergeable", ""));
    h.Comments = memberInt(obj(&n, "comments") != nullptr ? *obj(&n, "comments") : Json::object(), "totalCount");
    const std::string head_repo = text(obj(&n, "headRepository"), "nameWithOwner");
    // Set only for a fork. The comparison ignores case, so Ann/App and ann/app are the same
    // repository, and a head without a repository is not marked.
    if (!head_repo.empty() && !base::EqualFold(head_repo, self)) h.HeadRepo = head_repo;
    // The guard matters: a requested reviewer without a login reads as an empty string, which
    // would equal an empty login and mark the pull request.
    if (!login.empty()) {
      if (const Json* reqs = list(obj(&n, "reviewRequests"), "nodes")) {
        for (const Json& r : reqs->as_array()) {
          if (base::EqualFold(text(obj(&r, "requestedReviewer"), "login"), login)) h.ReviewRequested = true;
        }
      }
    }
    out.first.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<HubPull>> readHubPullsForgejo(std::string_view body, const prContext& pc, std::string_view login) {
  auto j = base::Unmarshal(body);
  if (!j) return Fail(Wrap(j.error(), "read the forge's answer"));
  if (!j->is_array()) return Failf("read the forge's answer: not a list of pull requests");
  const std::string self = pc.owner + "/" + pc.repo;
  std::vector<HubPull> out;
  for (const Json& g : j->as_array()) {
    if (out.size() >= kPullLimit) break;
    if (!g.is_object()) return Failf("read the forge's answer: not a list of pull requests");
    HubPull h;
    PullRequest& p = h.pull;
    p.Number = memberInt(g, "number");
    const Json* draft = g.find("draft");
    // Title and flag go through readDraft together, as it returns both the title to show and the
    // draft state.
    std::tie(p.Title, p.Draft) =
        readDraft("forgejo", g.value("title", ""), draft != nullptr && draft->is_bool() && draft->as_bool());
    p.URL = g.value("html_url", "");
    p.Head = text(obj(&g, "head"), "ref");
    p.HeadSHA = text(obj(&g, "head"), "sha");
    p.Base = text(obj(&g, "base"), "ref");
    p.Author = text(obj(&g, "user"), "login");
    p.UpdatedAt = g.value("updated_at", "");
    p.State = "open";
    const Json* m = g.find("mergeable");
    // Three outcomes from one member: true is mergeable, false is conflicting, and a missing or
    // non-boolean value is unknown.
    h.Mergeable = m == nullptr || !m->is_bool() ? "unknown" : (m->as_bool() ? "mergeable" : "conflicting");
    h.Comments = memberInt(g, "comments");
    const std::string head_repo = text(obj(obj(&g, "head"), "repo"), "full_name");
    if (!head_repo.empty() && !base::EqualFold(head_repo, self)) h.HeadRepo = head_repo;
    if (!login.empty()) {
      if (const Json* reviewers = list(&g, "requested_reviewers")) {
        for (const Json& r : reviewers->as_array()) {
          if (base::EqualFold(text(&r, "login"), login)) h.ReviewRequested = true;
        }
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::pair<std::vector<HubPull>, std::string>> listHubPulls(const Context& ctx, const prContext& pc,
                                                                  std::string_view login) {
  if (pc.kind == "forgejo") {
    auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET",
                          "/repos/" + pc.owner + "/" + pc.repo + "/pulls?state=open&limit=30&sort=recentupdate");
    if (!body) return Fail(body.error());
    auto pulls = readHubPullsForgejo(*body, pc, login);
    if (!pulls) return Fail(pulls.error());
    for (HubPull& h : *pulls) {
      // The REST list holds no check summary, so each head with a known SHA costs one more
      // checksFor call, at most 30 in all.
      if (!h.pull.HeadSHA.empty()) h.pull.Checks = checksFor(ctx, pc, h.pull.HeadSHA);
    }
    // Works on a copy because pc is const here; whatever defaultBranchOf notes in its context does
    // not reach the caller.
    prContext branch = pc;
    std::string def = defaultBranchOf(ctx, branch);
    return std::pair{std::move(*pulls), std::move(def)};
  }
  auto data = githubGraphQL(ctx, pc, kListQuery,
                            Json{{"owner", pc.owner}, {"name", pc.repo}, {"n", static_cast<int64_t>(kPullLimit)}});
  if (!data) return Fail(data.error());
  return hubPullsOf(*data, pc, login);
}

}  // namespace qvl::forge
