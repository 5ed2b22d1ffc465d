// One pull request of the hub in full, a conversation comment and a merge.
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/actions.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/hubpulls.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace qvl::forge {

namespace {

using base::Json;

// The same figure as per_page in the check-runs request of checkRunsFor, so one request is enough
// to fill the list.
constexpr size_t kDetailCheckRunLimit = 50;
// Matches per_page=100 in listConversation, which asks for a single page.
constexpr size_t kConversationLimit = 100;

// Gives the member only when it is itself an object. An absent key, a JSON null, a value of
// another type or a `j` that is no object all give nullptr, so callers can chain lookups with one
// test each. The pointer reaches into `j` and is valid only while `j` lives.
const Json* objectMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const Json* v = j.find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Shared by the list and the single-comment reader, so a comment just posted has the same shape as
// a listed one. Without a user object the author stays empty.
Comment conversationCommentOf(const Json& g) {
  Comment c;
  c.ID = memberInt(g, "id");
  c.Body = g.value("body", "");
  if (const Json* user = objectMember(g, "user")) c.Author = user->value("login", "");
  c.At = g.value("created_at", "");
  c.URL = g.value("html_url", "");
  return c;
}

// Check runs and commit statuses both arrive as HubCheck, so this one conversion serves both
// halves of checkRunsFor.
CheckRun checkRunOf(const HubCheck& c) {
  return CheckRun{.Name = c.name, .Status = c.status, .Conclusion = c.conclusion, .URL = c.url};
}

}  // namespace

// Conclusion and url are dropped when empty: a check without a conclusion has no such key, rather
// than an empty one.
constexpr auto kCheckRunFields =
    base::JsonFields(base::Key("name", &CheckRun::Name), base::Key("status", &CheckRun::Status),
                     base::OmitEmpty("conclusion", &CheckRun::Conclusion), base::OmitEmpty("url", &CheckRun::URL));
Json ToJSON(const CheckRun& c) { return base::EncodeFields(c, kCheckRunFields); }

constexpr auto kCommentFields = base::JsonFields(base::Key("id", &Comment::ID), base::Key("body", &Comment::Body),
                                                 base::Key("author", &Comment::Author), base::Key("at", &Comment::At),
                                                 base::Key("url", &Comment::URL));
Json ToJSON(const Comment& c) { return base::EncodeFields(c, kCommentFields); }

// The three lists are written as arrays even when empty, so a reader can loop over them without a
// test. headRepo appears only for a head in another repository, and its presence is what marks a
// fork.
Json ToJSON(const HubPullDetail& d) {
  auto listOf = [](const auto& items) {
    Json out = Json::array();
    for (const auto& it : items) out.push_back(ToJSON(it));
    return out;
  };
  Json j = Json::object();
  j["pull"] = ToJSON(d.Pull);
  j["body"] = d.Body;
  j["mergeable"] = d.Mergeable;
  j["checks"] = listOf(d.Checks);
  j["conversation"] = listOf(d.Conversation);
  j["review"] = listOf(d.Review);
  if (!d.HeadRepo.empty()) j["headRepo"] = d.HeadRepo;
  return j;
}

// Only copies the members; the method is checked later, in mergeRequestOf.
bool FromJSON(const Json& j, MergeSpec& out) {
  return readBody(j, {{"method", &out.Method}, {"title", &out.Title}, {"sha", &out.SHA}});
}

constexpr auto kMergeResultFields =
    base::JsonFields(base::Key("merged", &MergeResult::Merged), base::OmitEmpty("sha", &MergeResult::SHA),
                     base::Key("message", &MergeResult::Message));
Json ToJSON(const MergeResult& m) { return base::EncodeFields(m, kMergeResultFields); }

constexpr auto kCheckoutPullResultFields = base::JsonFields(base::Key("branch", &CheckoutPullResult::Branch),
                                                            base::Key("output", &CheckoutPullResult::Output));
Json ToJSON(const CheckoutPullResult& c) { return base::EncodeFields(c, kCheckoutPullResultFields); }

constexpr auto kPullDraftFields =
    base::JsonFields(base::Key("title", &PullDraft::Title), base::Key("body", &PullDraft::Body),
                     base::Key("commits", &PullDraft::Commits), base::Key("base", &PullDraft::Base));
Json ToJSON(const PullDraft& d) { return base::EncodeFields(d, kPullDraftFields); }

// The body is decoded twice: readPull fills the part shared with the pull lists, then the raw JSON
// gives the members only the detail has. No request is made here, so Checks, Conversation and
// Review stay empty for hubPullDetail to fill.
Result<HubPullDetail> readPullDetail(std::string_view body, const prContext& pc) {
  auto pull = readPull(body, "github");
  if (!pull) return Fail(pull.error());
  auto j = decodeAnswer(body, "a pull request", false);
  if (!j) return Fail(j.error());
  HubPullDetail d;
  d.Pull = std::move(*pull);
  d.Body = j->value("body", "");
  const Json* m = j->find("mergeable");
  // Three answers, not two: GitHub sends null while it is still working out whether the pull
  // merges, and that, like a missing member, becomes "unknown" instead of "conflicting".
  d.Mergeable = m == nullptr || !m->is_bool() ? "unknown" : (m->as_bool() ? "mergeable" : "conflicting");
  if (const Json* head = objectMember(*j, "head")) {
    if (const Json* repo = objectMember(*head, "repo")) {
      const std::string name = repo->value("full_name", "");
      // Names are compared without regard to case, as GitHub does. With owner "Ann" and repo
      // "Tool", a head in "ann/tool" leaves HeadRepo empty, while "bob/tool" is kept. checkoutPull
      // picks its fork path by this field.
      if (!name.empty() && !base::EqualFold(name, pc.owner + "/" + pc.repo)) d.HeadRepo = name;
    }
  }
  return d;
}

Result<Comment> readConversationComment(std::string_view body) {
  auto j = decodeAnswer(body, "a comment", false);
  if (!j) return Fail(j.error());
  return conversationCommentOf(*j);
}

Result<std::vector<Comment>> readConversation(std::string_view body) {
  return readObjects<Comment>(body, "a list of comments", kConversationLimit, conversationCommentOf);
}

Result<MergeResult> readMergeResult(std::string_view body) {
  auto j = decodeAnswer(body, "a merge answer", false);
  if (!j) return Fail(j.error());
  return MergeResult{
      .Merged = j->value("merged", false), .SHA = j->value("sha", ""), .Message = j->value("message", "")};
}

// Puts git's own words first and the run's error after a colon, or the error alone when git
// printed nothing. Callers can tell this failure by ErrCheckoutFailed, whatever the text. The
// output is used as given, so it must already be masked, as failedStep does.
Error pullCheckoutFailed(std::string_view output, const Error& err) {
  const std::string text = output.empty() ? err.Message() : std::string(output) + ": " + err.Message();
  return Error(text, ErrCheckoutFailed);
}

// The pull alone, in one request. checkoutPull needs just the head branch and its repository, so
// it calls this and spares the requests hubPullDetail adds.
Result<HubPullDetail> hubPullDetail0(const Context& ctx, const prContext& pc, int64_t number) {
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET", repoPathOf(pc) + "/pulls/" + std::to_string(number));
  if (!body) return Fail(body.error());
  return readPullDetail(*body, pc);
}

// Best effort: a failed request or unreadable answer adds nothing, and the other source is still
// asked. An empty list can therefore mean no checks or no answer. Check runs come first, then
// commit statuses, since a commit may carry either kind or both.
std::vector<CheckRun> checkRunsFor(const Context& ctx, const prContext& pc, std::string_view sha) {
  std::vector<CheckRun> out;
  if (sha.empty()) return out;
  const std::string base = repoPathOf(pc) + "/commits/" + net::PathEscape(sha);
  if (auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET", base + "/check-runs?per_page=50")) {
    if (auto runs = readCheckRuns(*body)) {
      for (const HubCheck& c : *runs) {
        // The cap counts check runs only; statuses are added after it.
        if (out.size() >= kDetailCheckRunLimit) break;
        out.push_back(checkRunOf(c));
      }
    }
  }
  if (auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET", base + "/status")) {
    if (auto statuses = readStatuses(*body)) {
      for (const HubCheck& c : *statuses) out.push_back(checkRunOf(c));
    }
  }
  return out;
}

// Only the first request can fail the whole call. Everything after it adds to a pull already read,
// so a failure there leaves that list empty and the rest is still shown. The first answer has to
// come first because the checks are looked up by its head commit.
Result<HubPullDetail> hubPullDetail(const Context& ctx, const prContext& pc, int64_t number) {
  auto d = hubPullDetail0(ctx, pc, number);
  if (!d) return d;
  d->Checks = checkRunsFor(ctx, pc, d->Pull.HeadSHA);
  // Separate from the list above: this fills the checks field of the pull itself, and is asked for
  // open pulls only, which spares the requests on closed or merged ones.
  if (d->Pull.State == "open") d->Pull.Checks = checksFor(ctx, pc, d->Pull.HeadSHA);
  if (auto c = listConversation(ctx, pc, number)) d->Conversation = std::move(*c);
  if (auto r = listReviewComments(ctx, pc, number)) d->Review = std::move(*r);
  return d;
}

// Goes through the issues path because GitHub keeps a pull's conversation as the comments of the
// issue with the same number. Comments on lines of the diff come from listReviewComments.
Result<std::vector<Comment>> listConversation(const Context& ctx, const prContext& pc, int64_t number) {
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET",
                        repoPathOf(pc) + "/issues/" + std::to_string(number) + "/comments?per_page=100");
  if (!body) return Fail(body.error());
  return readConversation(*body);
}

Result<Comment> addConversationComment(const Context& ctx, const prContext& pc, int64_t number,
                                       std::string_view body) {
  // A blank comment is refused before any request, and the trimmed text is what gets posted.
  const std::string text = base::TrimSpace(body);
  if (text.empty()) return Fail(gitops::inputErr("a comment needs a body"));
  auto reply = forgeCall(ctx, "github", pc.api, pc.token, "POST",
                         repoPathOf(pc) + "/issues/" + std::to_string(number) + "/comments", Json{{"body", text}});
  if (!reply) return Fail(reply.error());
  return readConversationComment(*reply);
}

// Builds the request body without sending it. The method is trimmed and lower-cased first, so "
// Squash " passes as "squash"; an empty one is an input error, as there is no default.
Result<Json> mergeRequestOf(const MergeSpec& spec) {
  const std::string method = base::ToLower(base::TrimSpace(spec.Method));
  if (method != "merge" && method != "squash" && method != "rebase") {
    return Fail(gitops::inputErr("merge method must be merge, squash or rebase"));
  }
  Json req = Json::object();
  req["merge_method"] = method;
  // A blank title is left out so that GitHub writes its own commit title.
  if (const std::string title = base::TrimSpace(spec.Title); !title.empty()) req["commit_title"] = title;
  // With a sha GitHub merges only if the head is still that commit, which guards against a push
  // made since the person looked. Without one, whatever the head is now gets merged.
  if (!spec.SHA.empty()) req["sha"] = spec.SHA;
  return req;
}

// The spec is checked before the call, so a wrong method never reaches the forge. A refused merge
// comes back as the error of forgeCall.
Result<MergeResult> mergePullRequest(const Context& ctx, const prContext& pc, int64_t number, const MergeSpec& spec) {
  auto req = mergeRequestOf(spec);
  if (!req) return Fail(req.error());
  auto reply = forgeCall(ctx, "github", pc.api, pc.token, "PUT",
                         repoPathOf(pc) + "/pulls/" + std::to_string(number) + "/merge", *req);
  if (!reply) return Fail(reply.error());
  return readMergeResult(*reply);
}

}  // namespace qvl::forge
