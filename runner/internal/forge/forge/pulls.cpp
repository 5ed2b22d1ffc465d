/*
 * Carries out pull request and review operations against a forge's REST interface and turns its
 * JSON into the runner's own records. A request starts in `prContextSourceOf`, which finds the
 * remote, the forge and a token; the resulting context is then handed to the operations, which
 * check their input before posting through `forgeCall`. Replies pass through `pullOf` and
 * `commentOf`, so lists and single answers are read alike. The ambient token lookup is the one
 * piece of state shared between requests, and a mutex guards it.
 */
#include "runner/internal/forge/forge/pulls.hpp"

#include <mutex>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/detect.hpp"
#include "runner/internal/forge/forge/hubauth.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace qvl::forge {

namespace {

using base::Json;

// The replaceable token lookup and its lock. `mu` must be held for every touch of `lookup`, since
// a `std::function` cannot be copied and assigned at the same time.
struct Ambient {
  std::mutex mu;
  AmbientTokenLookup lookup = ambientTokenOf;
};
Ambient& ambient() {
  static Ambient a;
  return a;
}

// Missing members fall back to empty or false, so a sparse reply still gives a record. `kind`
// matters only for how a draft is marked.
PullRequest pullOf(const Json& g, std::string_view kind) {
  PullRequest p;
  p.Number = memberInt(g, "number");
  p.Draft = g.value("draft", false);
  p.URL = g.value("html_url", "");
  p.Head = nestedText(g, "head", "ref");
  p.HeadSHA = nestedText(g, "head", "sha");
  p.Base = nestedText(g, "base", "ref");
  p.Author = nestedText(g, "user", "login");
  p.UpdatedAt = g.value("updated_at", "");
  // Either sign of a merge is enough, a true `merged` or a `merged_at` that is not null. A pull
  // with state "closed" and a filled `merged_at` therefore comes out as "merged", and one with a
  // null `merged_at` stays "closed".
  const Json* merged_at = g.find("merged_at");
  const bool merged = g.value("merged", false) || (merged_at != nullptr && !merged_at->is_null());
  p.State = merged ? "merged" : g.value("state", "");
  // The draft mark may sit in the title, so `readDraft` gets both the raw title and the flag, and
  // its answer replaces both.
  auto [title, draft] = readDraft(kind, g.value("title", ""), p.Draft);
  p.Title = std::move(title);
  p.Draft = draft;
  return p;
}

ReviewComment commentOf(const Json& g) {
  ReviewComment c;
  c.ID = memberInt(g, "id");
  c.Path = g.value("path", "");
  c.Body = g.value("body", "");
  c.Author = nestedText(g, "user", "login");
  c.At = g.value("created_at", "");
  c.URL = g.value("html_url", "");
  c.InReplyTo = memberInt(g, "in_reply_to_id");
  // A comment whose line is missing or null no longer has a place in the current diff: it is
  // marked outdated and `Line` stays 0.
  const Json* line = g.find("line");
  if (line == nullptr || line->is_null()) {
    c.Outdated = true;
  } else {
    c.Line = line->as_int();
  }
  return c;
}

}  // namespace

// Hands out a copy, so the caller can run it without holding the lock.
AmbientTokenLookup ambientTokenLookup() {
  std::lock_guard lock(ambient().mu);
  return ambient().lookup;
}

void setAmbientTokenLookup(AmbientTokenLookup lookup) {
  std::lock_guard lock(ambient().mu);
  ambient().lookup = std::move(lookup);
}

// Looks for a token in two places, in order: the stored account that fits the remote, then the
// ambient lookup. `store` may be null, which leaves only the second. `source` records which one
// answered.
Result<prSource> prContextSourceOf(const Context& ctx, AccountStore* store, std::string_view dir) {
  const RemoteInfo info = remoteInfoOf(ctx, dir);
  if (info.Host.empty()) return Failf("this repository has no remote");
  auto f = forgeFor(ctx, info.Host);
  if (!f) return Fail(f.error());
  auto pair = ownerRepoOf(info.Path);
  if (!pair) {
    // The message gains the offending path, while the sentinel stays attached so that `prErr`
    // still answers 501.
    return Fail(Error(fmt::format("{} ({} does not look like owner/repo)", ErrForgeUnknown.message, info.Path),
                      ErrForgeUnknown));
  }
  prSource out;
  out.ctx.owner = pair->first;
  out.ctx.repo = pair->second;
  out.ctx.api = f->api;
  out.ctx.kind = f->kind;
  if (store != nullptr) {
    // The account is chosen as if the remote were https, also for an SSH remote, because the REST
    // calls need a token whatever git itself uses.
    RemoteInfo https = info;
    https.Protocol = "https";
    if (auto choice = store->accountFor(ctx, store->probe(), https)) {
      auto token = store->vault().Get(ctx, choice->account.host, choice->account.login);
      if (token && !token->empty()) {
        out.ctx.token = std::move(*token);
        out.source = "profile";
        return out;
      }
      // A chosen account without a usable token ends the search here. The ambient lookup is not
      // tried, so the request does not quietly run as somebody else.
      store->markNeedsSignIn(choice->account.id, true);
      return Fail(Error(ErrNoAccount));
    }
  }
  // Copied under the lock and called outside it: the lookup may start other programs, and holding
  // the mutex that long would block other requests.
  AmbientTokenLookup lookup;
  {
    std::lock_guard lock(ambient().mu);
    lookup = ambient().lookup;
  }
  // Calling an empty `std::function` would throw, and an empty one is a valid setting that means
  // no ambient token.
  if (lookup) {
    auto [token, source] = lookup(ctx, dir, info.Host);
    if (!token.empty()) {
      out.ctx.token = std::move(token);
      out.source = std::move(source);
      return out;
    }
  }
  return Fail(Error(ErrNoAccount));
}

Result<std::vector<PullRequest>> readPulls(std::string_view body, std::string_view kind) {
  return readObjects<PullRequest>(body, "a list of pull requests", 20,
                                  [kind](const Json& g) { return pullOf(g, kind); });
}

Result<PullRequest> readPull(std::string_view body, std::string_view kind) {
  auto j = decodeAnswer(body, "a pull request", false);
  if (!j) return Fail(j.error());
  return pullOf(*j, kind);
}

Result<std::vector<ReviewComment>> readComments(std::string_view body) {
  return readObjects<ReviewComment>(body, "a list of comments", 100, commentOf);
}

constexpr auto kPullRequestFields = base::JsonFields(
    base::Key("number", &PullRequest::Number), base::Key("title", &PullRequest::Title),
    base::Key("state", &PullRequest::State), base::Key("draft", &PullRequest::Draft),
    base::Key("url", &PullRequest::URL), base::Key("head", &PullRequest::Head), base::Key("base", &PullRequest::Base),
    base::Key("author", &PullRequest::Author), base::Key("updatedAt", &PullRequest::UpdatedAt),
    base::OmitEmpty("checks", &PullRequest::Checks), base::OmitEmpty("headSha", &PullRequest::HeadSHA));
Json ToJSON(const PullRequest& p) { return base::EncodeFields(p, kPullRequestFields); }

constexpr auto kReviewCommentFields =
    base::JsonFields(base::Key("id", &ReviewComment::ID), base::Key("path", &ReviewComment::Path),
                     base::Key("line", &ReviewComment::Line), base::Key("body", &ReviewComment::Body),
                     base::Key("author", &ReviewComment::Author), base::Key("at", &ReviewComment::At),
                     base::Key("url", &ReviewComment::URL), base::OmitEmpty("outdated", &ReviewComment::Outdated),
                     base::OmitEmpty("inReplyTo", &ReviewComment::InReplyTo));
Json ToJSON(const ReviewComment& c) { return base::EncodeFields(c, kReviewCommentFields); }

bool FromJSON(const Json& j, PullRequestSpec& out) {
  return readBody(j, {{"title", &out.Title},
                      {"body", &out.Body},
                      {"head", &out.Head},
                      {"base", &out.Base},
                      {"draft", &out.Draft}});
}

bool FromJSON(const Json& j, ReviewCommentSpec& out) {
  return readBody(j, {{"body", &out.Body}, {"path", &out.Path}, {"line", &out.Line}, {"inReplyTo", &out.InReplyTo}});
}

// An absent or null `comments` is a review without line comments, but any other non-array is
// refused. On false, `out` may already hold some of the members, so the caller must not use it.
bool FromJSON(const Json& j, ReviewVerdict& out) {
  if (!readBody(j, {{"event", &out.Event}, {"body", &out.Body}})) return false;
  const Json* list = j.find("comments");
  if (list == nullptr || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& item : list->as_array()) {
    ReviewDraft d;
    if (!readBody(item, {{"path", &d.Path}, {"line", &d.Line}, {"side", &d.Side}, {"body", &d.Body}})) return false;
    out.Comments.push_back(std::move(d));
  }
  return true;
}

// Only an answer that could be read is remembered. A failed call returns empty and leaves
// `branchKnown` false, so the next call asks the forge again.
std::string defaultBranchOf(const Context& ctx, prContext& pc) {
  if (pc.branchKnown) return pc.defaultBranch;
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET", repoPathOf(pc));
  if (!body) return "";
  auto j = base::Unmarshal(*body);
  if (!j || !j->is_object()) return "";
  pc.defaultBranch = j->value("default_branch", "");
  pc.branchKnown = true;
  return pc.defaultBranch;
}

// Checks are an extra on a pull request, so every failure here becomes an empty text instead of an
// error.
std::string checksFor(const Context& ctx, const prContext& pc, std::string_view sha) {
  if (sha.empty()) return "";
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET", repoPathOf(pc) + "/commits/" + net::PathEscape(sha) + "/status");
  if (!body) return "";
  auto j = base::Unmarshal(*body);
  // GitHub reports the state "pending" for a commit that has no statuses at all. Without the count
  // test such a commit would look as if checks were still running.
  if (!j || !j->is_object() || memberInt(*j, "total_count") == 0) return "";
  return j->value("state", "");
}

Result<std::vector<PullRequest>> listPullRequests(const Context& ctx, const prContext& pc, std::string_view head) {
  std::string path = repoPathOf(pc) + "/pulls?state=all&per_page=20&sort=updated&direction=desc";
  const std::string h = base::TrimSpace(head);
  // The branch is one query value: a '+', '&' or '#' in it would read as a
  // blank, another filter or the end of the address.
  if (!h.empty() && pc.kind == "github") path += "&head=" + pc.owner + ":" + net::QueryEscape(h);
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET", path);
  if (!body) return Fail(body.error());
  auto all = readPulls(*body, pc.kind);
  if (!all) return Fail(all.error());
  std::vector<PullRequest> out;
  for (auto& p : *all) {
    // Only GitHub was sent the head filter, so for other kinds it is applied here to the page
    // already fetched: of 20 pulls with 3 from the branch, 3 remain.
    if (!h.empty() && pc.kind != "github" && p.Head != h) continue;
    out.push_back(std::move(p));
  }
  // Each open pull with a head commit costs one more request, up to 20 on a full page. Merged and
  // closed ones are spared it.
  for (auto& p : out) {
    if (p.State == "open") p.Checks = checksFor(ctx, pc, p.HeadSHA);
  }
  return out;
}

// Input is checked before anything is posted. `pc` is not const because a blank base may fetch the
// default branch and store it there.
Result<PullRequest> createPullRequest(const Context& ctx, prContext& pc, const PullRequestSpec& spec) {
  const std::string head = base::TrimSpace(spec.Head);
  if (head.empty()) return Fail(gitops::inputErr("head branch is required"));
  std::string title = base::TrimSpace(spec.Title);
  if (title.empty()) return Fail(gitops::inputErr("a pull request needs a title"));
  std::string base_branch = base::TrimSpace(spec.Base);
  if (base_branch.empty()) base_branch = defaultBranchOf(ctx, pc);
  if (base_branch.empty()) {
    return Fail(gitops::inputErr("base branch is required (github did not tell us the default one)"));
  }
  // Compared only after the default was filled in, so a head of "main" with a blank base is also
  // caught when the default branch is "main".
  if (base_branch == head) return Fail(gitops::inputErr("a pull request cannot go from " + head + " into itself"));
  // Forgejo takes the draft mark from the title: "Add x" becomes "WIP: Add x", while a title that
  // already starts with "WIP: " is not given a second one.
  if (pc.kind == "forgejo" && spec.Draft && !base::HasPrefix(title, "WIP: ")) title = "WIP: " + title;
  Json req = Json::object();
  req["title"] = title;
  req["body"] = spec.Body;
  req["head"] = head;
  req["base"] = base_branch;
  req["draft"] = spec.Draft;
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "POST", repoPathOf(pc) + "/pulls", req);
  if (!body) return Fail(body.error());
  return readPull(*body, pc.kind);
}

// Asks for a single page of 100, the same number `readComments` accepts.
Result<std::vector<ReviewComment>> listReviewComments(const Context& ctx, const prContext& pc, int64_t number) {
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET",
                        repoPathOf(pc) + "/pulls/" + std::to_string(number) + "/comments?per_page=100");
  if (!body) return Fail(body.error());
  return readComments(*body);
}

Result<std::string> headSHAOf(const Context& ctx, const prContext& pc, int64_t number) {
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "GET", repoPathOf(pc) + "/pulls/" + std::to_string(number));
  if (!body) return Fail(body.error());
  auto j = decodeAnswer(*body, "a pull request", false);
  if (!j) return Fail(j.error());
  return nestedText(*j, "head", "sha");
}

// Sends one of two shapes: an answer to an existing comment, or a new comment on a line.
// `InReplyTo` above 0 decides for the first.
Result<ReviewComment> addReviewComment(const Context& ctx, const prContext& pc, int64_t number,
                                       const ReviewCommentSpec& spec) {
  const std::string body_text = base::TrimSpace(spec.Body);
  if (body_text.empty()) return Fail(gitops::inputErr("a comment needs a body"));
  Json req = Json::object();
  req["body"] = body_text;
  // An answer takes its place from the comment it follows, so `Path` and `Line` are ignored and no
  // head commit is looked up.
  if (spec.InReplyTo > 0) {
    req["in_reply_to"] = spec.InReplyTo;
  } else {
    if (base::TrimSpace(spec.Path).empty() || spec.Line <= 0) {
      return Fail(gitops::inputErr("a new comment needs a file and a line"));
    }
    // A line number means something only in one version of the file, so the comment is tied to the
    // pull's present head commit.
    auto sha = headSHAOf(ctx, pc, number);
    if (!sha) return Fail(sha.error());
    req["path"] = spec.Path;
    req["line"] = spec.Line;
    // RIGHT is the new side of the diff, which is where lines of the head commit are found.
    req["side"] = "RIGHT";
    req["commit_id"] = *sha;
  }
  auto body = forgeCall(ctx, pc.kind, pc.api, pc.token, "POST",
                        repoPathOf(pc) + "/pulls/" + std::to_string(number) + "/comments", req);
  if (!body) return Fail(body.error());
  auto j = decodeAnswer(*body, "a comment", false);
  if (!j) return Fail(j.error());
  return commentOf(*j);
}

// All or nothing apart from blank drafts: of three drafts with one blank, two are sent, but a
// single written one without a file or line fails the whole review.
Result<Json> reviewDraftPayload(const std::vector<ReviewDraft>& drafts) {
  Json out = Json::array();
  for (const auto& d : drafts) {
    const std::string body = base::TrimSpace(d.Body);
    // Tested before the place, so an untouched draft with neither text nor file is skipped instead
    // of refused.
    if (body.empty()) continue;
    if (base::TrimSpace(d.Path).empty() || d.Line <= 0) {
      return Fail(gitops::inputErr("every line comment needs a file and a line"));
    }
    // " left " gives LEFT; anything else, an empty side included, gives RIGHT.
    const std::string side = base::ToUpper(base::TrimSpace(d.Side)) == "LEFT" ? "LEFT" : "RIGHT";
    Json c = Json::object();
    c["path"] = d.Path;
    c["line"] = d.Line;
    c["side"] = side;
    c["body"] = body;
    out.push_back(std::move(c));
  }
  return out;
}

// The event, the drafts and the text are all checked before the first request, so bad input never
// reaches the forge.
Result<> submitReview(const Context& ctx, const prContext& pc, int64_t number, const ReviewVerdict& verdict) {
  const std::string event = base::ToUpper(base::TrimSpace(verdict.Event));
  if (event != "APPROVE" && event != "REQUEST_CHANGES" && event != "COMMENT") {
    return Fail(gitops::inputErr("event must be APPROVE, REQUEST_CHANGES or COMMENT"));
  }
  const std::string body = base::TrimSpace(verdict.Body);
  auto comments = reviewDraftPayload(verdict.Comments);
  if (!comments) return Fail(comments.error());
  // An approval may be wordless. A COMMENT needs a text or at least one line comment, and since
  // blank drafts were dropped above, a COMMENT with only blank drafts is refused.
  if (body.empty() && (event == "REQUEST_CHANGES" || (event == "COMMENT" && comments->empty()))) {
    return Fail(gitops::inputErr("say why \u2014 a verdict without a word is not a review"));
  }
  Json req = Json::object();
  req["event"] = event;
  req["body"] = body;
  // A verdict without line comments needs no commit and so saves a request.
  if (!comments->empty()) {
    auto sha = headSHAOf(ctx, pc, number);
    if (!sha) return Fail(sha.error());
    req["commit_id"] = *sha;
    req["comments"] = std::move(*comments);
  }
  auto reply = forgeCall(ctx, pc.kind, pc.api, pc.token, "POST",
                         repoPathOf(pc) + "/pulls/" + std::to_string(number) + "/reviews", req);
  if (!reply) return Fail(reply.error());
  return Ok();
}

// The first match wins, and input errors are tested first. Whatever matches nothing, such as a
// network failure, becomes 409 "pr_failed".
PRErrCode prErr(const Error& err) {
  if (gitops::isInputErr(err)) return {400, "bad_request"};
  if (Is(err, ErrForgeUnknown)) return {501, "no_forge"};
  if (Is(err, ErrNoAccount) || Is(err, ErrTokenRejected)) return {401, "auth_required"};
  if (Is(err, ErrNoRepoAccess)) return {403, "no_access"};
  if (Is(err, ErrSSORequired)) return {403, "sso_required"};
  return {409, "pr_failed"};
}

}  // namespace qvl::forge
