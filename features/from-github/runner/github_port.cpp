/*
 * Answers the forge hub's operations by calling the forge library and turning its values and
 * errors into JSON answers or refusals with a status. Except for the sign-in view, an operation on
 * a folder's repository first settles that repository's forge context, then runs one forge
 * operation on it, and sends failures of both steps through the hub's common error mapping.
 * Operations on accounts work on a shared account store that may be absent. A token that the forge
 * rejects while repositories are listed, or during a direct GitHub request, also marks its stored
 * account as needing a new sign-in. Repository creation reaches GitHub through a narrow list of
 * permitted requests, checked before a token is looked up.
 */
#include "features/from-github/runner/github_port.hpp"

#include <chrono>
#include <string>
#include <type_traits>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/ghlend/ghlend.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/actions.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/detect.hpp"
#include "runner/internal/forge/forge/device.hpp"
#include "runner/internal/forge/forge/hubauth.hpp"
#include "runner/internal/forge/forge/hubissues.hpp"
#include "runner/internal/forge/forge/hubpulls.hpp"
#include "runner/internal/forge/forge/listing.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/workspaces/experimentsport/experimentsport.hpp"
#include "runner/internal/workspaces/workspace/projects.hpp"

namespace qvl::features::from_github {

namespace {

using runnerkit::DoorError;

// The code is copied into the refusal, so a caller may pass a view of short-lived text; the
// message is taken by value and moved.
DoorError door(int status, std::string_view code, std::string message) {
  return DoorError{.status = status, .code = std::string(code), .message = std::move(message)};
}
// Uses the same status and code that the hub routes give without a port, so a client handles both
// cases alike.
DoorError noStore() { return door(503, "accounts_unavailable", "account profiles are not available on this runner"); }
DoorError badBody() { return door(400, "bad_request", "invalid JSON body"); }
DoorError noAccount() { return door(404, "not_found", "no such account"); }

// The store's "account not found" as 404; any other failure as unwritable.
DoorError noAccountOr(const Error& err) {
  if (Is(err, forge::ErrAccountNotFound)) return noAccount();
  return door(500, "accounts_unwritable", err.Message());
}

// Starts from an explicit array, so an empty vector is written as [] and not as null. The element
// type needs a ToJSON overload in forge.
template <class T>
base::Json listOf(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const auto& it : items) out.push_back(forge::ToJSON(it));
  return out;
}

// The filter is applied here, after the fetch, while `truncated` describes the fetched listing.
// With a filter that matches nothing in a cut-off listing the answer is repos [] with truncated
// true: a match may still exist beyond the part that was fetched.
base::Json reposAnswer(const forge::RepoListing& listing, std::string_view filter) {
  base::Json out = base::Json::object();
  out["repos"] = listOf(forge::reposMatching(listing.repos, filter));
  out["truncated"] = listing.truncated;
  return out;
}

}  // namespace

// Compares method and path exactly, case included, and lets four shapes through: GET /user, GET
// /user/memberships/orgs with a query, POST /user/repos and POST /orgs/{org}/repos. GitHubSend
// relies on this check to limit what the machine's token is used for, so a new shape here widens
// the reach of that token.
bool githubSendAllowed(std::string_view method, std::string_view path) {
  // The prefix ends in "?", so the query mark is required: "/user/memberships/orgs" alone and
  // "/user/memberships/orgs/acme" are both refused.
  if (method == "GET") return path == "/user" || base::HasPrefix(path, "/user/memberships/orgs?");
  if (method != "POST") return false;
  if (path == "/user/repos") return true;
  constexpr std::string_view kOrgs = "/orgs/", kRepos = "/repos";
  if (!base::HasPrefix(path, kOrgs) || !base::HasSuffix(path, kRepos)) return false;
  // Prefix and suffix take 6 characters each and may overlap. "/orgs/repos" has 11 characters and
  // passes both tests above, and "/orgs//repos" has 12 with an empty name; both stop here. Without
  // this line the size subtraction below would wrap for the first, and its name would be read as
  // "repos".
  if (path.size() <= kOrgs.size() + kRepos.size()) return false;
  const std::string_view org = path.substr(kOrgs.size(), path.size() - kOrgs.size() - kRepos.size());
  // The name must stay one plain path segment. "/orgs/acme/repos" gives "acme" and passes;
  // "/orgs/a/b/repos" gives "a/b" and is refused. "?" and "#" would end the path before "/repos",
  // and "%" could carry an encoded slash.
  return org.find_first_of("/?#%") == std::string_view::npos;
}

namespace {

class GitHubPort final : public Port {
 public:
  // The store and the lender may be null, and operations test for them before use. The flow is
  // used without a test, so it must be set.
  GitHubPort(std::shared_ptr<forge::AccountStore> store, std::shared_ptr<forge::DeviceFlow> flow,
             std::shared_ptr<ghlend::Lender> lender, std::shared_ptr<effects::Book> book)
      : store_(std::move(store)), flow_(std::move(flow)), lender_(std::move(lender)), book_(std::move(book)) {}

  bool AccountsReady() override { return store_ != nullptr; }

  Answer Accounts(const Context& ctx) override {
    if (!store_) return std::unexpected(noStore());
    auto list = store_->List();
    // A store that exists but cannot be read is a 500, kept apart from the 503 for having no store
    // at all.
    if (!list) return std::unexpected(door(500, "accounts_unreadable", list.error().Message()));
    base::Json out = base::Json::object();
    out["accounts"] = listOf(*list);
    out["vault"] = store_->vault().Kind();
    out["deviceFlow"] = !forge::deviceClientID().empty();
    // "cloud" is left out altogether when there is no lender, so a client must treat the member as
    // optional.
    if (lender_) {
      // The status gets its own limit of 5 seconds within the request's context, so that a slow
      // lender does not hold up the account list for as long as the request itself may run.
      auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
      out["cloud"] = ghlend::ToJSON(lender_->Status(limited));
      cancel();
    }
    return out;
  }

  Answer AccountAdd(const Context& ctx, std::string_view host, std::string_view token) override {
    if (!store_) return std::unexpected(noStore());
    // The host must be recognised as a forge before the token is handed on, so a mistyped address
    // is refused with the token still unused. Just the success of the lookup matters here; its
    // value is dropped.
    if (auto f = forge::forgeFor(ctx, host); !f) {
      return std::unexpected(door(400, "unsupported_host",
                                  std::string(host) +
                                      " does not answer like GitHub, Forgejo or Gitea, so this token has nowhere "
                                      "to go. Check the address, or use ssh for this remote."));
    }
    auto account = forge::storeAccountToken(ctx, *store_, host, token);
    if (!account) {
      const Error& err = account.error();
      // The order runs from the specific to the general: a rejected token is the person's to
      // correct (401), a failed store is this runner's (500), and whatever remains is reported as
      // the forge being out of reach (502).
      if (Is(err, forge::ErrTokenRejected)) return std::unexpected(door(401, "bad_token", "GitHub did not accept this token."));
      if (Is(err, forge::ErrStoreFailed)) return std::unexpected(door(500, "accounts_unwritable", err.Message()));
      return std::unexpected(door(502, "github_unreachable", err.Message()));
    }
    base::Json out = base::Json::object();
    out["account"] = forge::ToJSON(*account);
    out["vault"] = store_->vault().Kind();
    out["warning"] = forge::scopeWarning(*account);
    return out;
  }

  Answer AccountRemove(const Context& ctx, std::string_view id) override {
    if (!store_) return std::unexpected(noStore());
    if (auto r = store_->Remove(ctx, id); !r) return std::unexpected(noAccountOr(r.error()));
    // Success is an empty JSON value; the caller writes no body from it.
    return base::Json();
  }

  Answer AccountDefault(std::string_view id) override {
    if (!store_) return std::unexpected(noStore());
    if (auto r = store_->SetDefault(id); !r) return std::unexpected(noAccountOr(r.error()));
    return base::Json{{"status", "ok"}};
  }

  Answer AccountRepos(const Context& ctx, std::string_view id, std::string_view filter) override {
    if (!store_) return std::unexpected(noStore());
    auto list = store_->List();
    if (!list) return std::unexpected(door(500, "accounts_unreadable", list.error().Message()));
    // Points into `list`, which therefore has to stay alive and unchanged until the function
    // returns. The loop does not stop at a match, so with duplicate ids the last one would win.
    const forge::GitHubAccount* account = nullptr;
    for (const auto& a : *list) {
      if (a.id == id) account = &a;
    }
    if (account == nullptr) return std::unexpected(noAccount());
    // Marks the account in the store as well as building the 401. It is shared by the two ways a
    // sign-in can be spent: the vault gives no token, or the forge rejects the one it gave. It
    // reads through `account`, so it may be called only after the null check above.
    auto signInAgain = [&] {
      store_->markNeedsSignIn(account->id, true);
      return door(401, "needs_sign_in",
                  account->host + " no longer accepts the token of " + account->login + ". Sign in again.");
    };
    // The vault is keyed by host and login, not by the account's id.
    auto token = store_->vault().Get(ctx, account->host, account->login);
    if (!token) return std::unexpected(signInAgain());
    auto f = forge::forgeFor(ctx, account->host);
    if (!f) return std::unexpected(door(400, "unsupported_host", f.error().Message()));
    auto listing = forge::listRepos(ctx, f->api, f->kind, *token);
    if (!listing) {
      if (Is(listing.error(), forge::ErrTokenRejected)) return std::unexpected(signInAgain());
      // Other listing failures, such as a network error, leave the account unmarked, since they
      // say nothing about its token.
      return std::unexpected(door(502, "github_unreachable", listing.error().Message()));
    }
    return reposAnswer(*listing, filter);
  }

  // Having no usable sign-in is an ordinary answer here, with connected false and a reason, not a
  // refusal. Refusals are kept for a forge that cannot be determined or a listing that fails for
  // another reason than the token.
  Answer MachineRepos(const Context& ctx, std::string_view filter) override {
    base::Json out = base::Json::object();
    auto projects = workspace::ProjectsDir();
    // Set before the first return, so the unconnected answers carry the clone root too. It is an
    // empty string when the projects folder cannot be determined.
    out["root"] = projects ? forge::tildePath(*projects) : std::string();
    const forge::MachineToken mt = forge::machineToken(ctx, store_.get());
    // Adds to `out` and returns a copy, so members set earlier remain: "no_token" carries the root
    // alone, while "bad_token" carries the source of the rejected token too. Both give an empty
    // list, so a client can read `repos` without a check.
    auto unconnected = [&](std::string_view reason) {
      out["connected"] = false;
      out["reason"] = std::string(reason);
      out["repos"] = base::Json::array();
      out["truncated"] = false;
      return out;
    };
    if (mt.token.empty()) return unconnected("no_token");
    out["source"] = mt.source;
    auto f = forge::forgeFor(ctx, forge::githubHost());
    if (!f) return std::unexpected(door(400, "unsupported_host", f.error().Message()));
    auto listing = forge::listRepos(ctx, f->api, f->kind, mt.token);
    if (!listing) {
      if (Is(listing.error(), forge::ErrTokenRejected)) {
        // An empty account id means that the token is not tied to a stored account, so there is
        // nothing to mark.
        if (store_ && !mt.accountID.empty()) store_->markNeedsSignIn(mt.accountID, true);
        return unconnected("bad_token");
      }
      return std::unexpected(door(502, "github_unreachable", listing.error().Message()));
    }
    std::string login = mt.login;
    // A token can come without its login, in which case the forge is asked whose it is. A failure
    // here is tolerated: the repositories are still listed and the "login" member is left out.
    if (login.empty()) {
      if (auto who = forge::identityOn(ctx, f->api, f->kind, mt.token)) login = who->login;
    }
    out["connected"] = true;
    if (!login.empty()) out["login"] = login;
    base::Json listed = reposAnswer(*listing, filter);
    out["repos"] = std::move(listed["repos"]);
    out["truncated"] = listed["truncated"];
    return out;
  }

  // The flow builds complete answers and refusals itself, so they pass through without the hub's
  // error mapping.
  Answer DeviceStart(const Context& ctx, std::string_view host) override { return flow_->DeviceStart(ctx, host); }
  Answer DevicePoll(const Context& ctx, std::string_view handle) override {
    if (!store_) return std::unexpected(noStore());
    return flow_->DevicePoll(ctx, handle);
  }

  // The view settles the hub context itself, after the remote and the
  // forge: settling it first would hide "no_remote" and "no_forge".
  Answer Auth(const Context& ctx, const std::string& folder) override {
    return forge::ToJSON(forge::authViewOf(ctx, store_.get(), folder));
  }

  Answer Pulls(const Context& ctx, const std::string& folder) override {
    // Written out instead of using onRepo, because the login has to be looked up between settling
    // the context and listing the pulls.
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    // Without the login nothing is marked as asked of the person.
    const std::string me = forge::loginForToken(ctx, pc->api, pc->kind, pc->token).value_or("");
    auto listed = forge::listHubPulls(ctx, *pc, me);
    if (!listed) return std::unexpected(hubError(listed.error()));
    base::Json out = base::Json::object();
    // The listing is a pair: the pull requests first, then the base branch.
    out["pulls"] = listOf(listed->first);
    out["base"] = listed->second;
    out["me"] = me;
    return out;
  }

  Answer Issues(const Context& ctx, const std::string& folder) override {
    // onRepo covers the context, the failure mapping and the reply; the second function just names
    // the member that holds the list.
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::listIssues(ctx, pc); },
                  [](const auto& issues) { return base::Json{{"issues", listOf(issues)}}; });
  }

  Answer IssueCreate(const Context& ctx, const std::string& folder, const Decode& decode) override {
    // The context is settled before the body is read. A request with both an unusable repository
    // and a broken body therefore gets the repository's refusal, not "bad_request".
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    forge::IssueSpec spec;
    auto body = decode();
    // A body that is missing or does not fit the spec ends here, before the forge is asked to
    // create anything.
    if (!body || !forge::FromJSON(*body, spec)) return std::unexpected(badBody());
    auto issue = forge::createIssue(ctx, *pc, spec);
    if (!issue) return std::unexpected(hubError(issue.error()));
    return forge::ToJSON(*issue);
  }

  Answer Notifications(const Context& ctx, const std::string& folder, std::string_view since) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::listNotifications(ctx, pc, since); },
                  [](const auto& list) { return base::Json{{"notifications", listOf(list)}}; });
  }

  Answer PullDraft(const Context& ctx, const std::string& folder, std::string_view head,
                   std::string_view base) override {
    // Without a reply function, onRepo writes the draft's own JSON. The folder goes along with the
    // context because the draft is made from the working copy's commits.
    return onRepo(ctx, folder, [&](forge::prContext& pc) {
      return forge::draftPull(ctx, pc, folder, head, base);
    });
  }

  Answer Pull(const Context& ctx, const std::string& folder, int64_t number) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::hubPullDetail(ctx, pc, number); });
  }

  Answer PullComment(const Context& ctx, const std::string& folder, int64_t number, const Decode& decode) override {
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    std::string text;
    // `text` is filled while ReadMembers runs and counts only when it returns true. A missing
    // body, one that is not an object, or a "body" member of another kind gives 400, and no
    // comment is posted.
    if (!ReadMembers(decode(), [&](runnerkit::Fields& f) { text = f.str("body"); })) {
      return std::unexpected(badBody());
    }
    auto comment = forge::addConversationComment(ctx, *pc, number, text);
    if (!comment) return std::unexpected(hubError(comment.error()));
    return forge::ToJSON(*comment);
  }

  Answer PullMerge(const Context& ctx, const std::string& folder, int64_t number, const Decode& decode) override {
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    forge::MergeSpec spec;
    // Decoding reads the request's body, so it is done once and the result kept for both tests
    // below.
    auto body = decode();
    if (!body || !forge::FromJSON(*body, spec)) return std::unexpected(badBody());
    auto merged = forge::mergePullRequest(ctx, *pc, number, spec);
    if (!merged) return std::unexpected(hubError(merged.error()));
    return forge::ToJSON(*merged);
  }

  Answer PullCheckout(const Context& ctx, const std::string& folder, int64_t number) override {
    // The folder is used twice: onRepo finds the repository from it, and the checkout changes the
    // working copy in it.
    return onRepo(ctx, folder, [&](forge::prContext& pc) {
      return forge::checkoutPull(ctx, pc, folder, number);
    });
  }

  Answer PullFiles(const Context& ctx, const std::string& folder, int64_t number) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::listPullFiles(ctx, pc, number); },
                  [](const auto& files) { return base::Json{{"files", listOf(files)}}; });
  }

  Answer PullCommits(const Context& ctx, const std::string& folder, int64_t number) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::listPullCommits(ctx, pc, number); },
                  [](const auto& commits) { return base::Json{{"commits", listOf(commits)}}; });
  }

  // The caller has to tell the outcomes apart. A request that is not permitted sets `error` with
  // `sent` false; no token leaves `sent` false without an error; a failed lookup or transfer sets
  // `error` with `sent` true and status 0; otherwise status and body are GitHub's, whatever the
  // status is.
  SendAnswer GitHubSend(const Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<base::Json>& body) override {
    SendAnswer out;
    // Comes before the token lookup, so a request that is not permitted never gets as far as the
    // token.
    if (!githubSendAllowed(method, path)) {
      out.error = Error("this door does not reach " + std::string(method) + " " + std::string(path));
      return out;
    }
    const forge::MachineToken mt = forge::machineToken(ctx, store_.get());
    if (mt.token.empty()) return out;
    // Set as soon as a token is found, so it stays true when one of the next steps fails. Read
    // `error` before `status`.
    out.sent = true;
    auto f = forge::forgeFor(ctx, forge::githubHost());
    if (!f) {
      out.error = f.error();
      return out;
    }
    net::ClientRequest req;
    req.method = std::string(method);
    // The path is appended to the API base as it stands, which is why the check above insists on a
    // leading slash and a fixed shape.
    req.url = f->api + std::string(path);
    req.max_body = forge::kForgeReplyLimit;
    req.header.Set("Authorization", "Bearer " + mt.token);
    req.header.Set("Accept", "application/vnd.github+json");
    req.header.Set("X-GitHub-Api-Version", "2022-11-28");
    if (body) {
      req.header.Set("Content-Type", "application/json");
      req.body = base::Marshal(*body);
    }
    auto resp = forge::forgeHTTP(ctx, std::move(req));
    if (!resp) {
      out.error = resp.error();
      return out;
    }
    out.status = resp->status;
    out.body = std::move(resp->body);
    if (auto sso = forge::ssoFromHeader(resp->header.Get("X-GitHub-SSO"))) {
      out.ssoURL = forge::ssoURLOf(*sso);
      // Single sign-on can be signalled without an address. The page of the person's authorised
      // applications then stands in, so that a non-empty `ssoURL` still tells the caller that
      // sign-on is the obstacle.
      if (out.ssoURL.empty()) out.ssoURL = forge::githubWeb() + "/settings/connections/applications";
    }
    // A 401 still goes back to the caller as GitHub's answer; marking the account is an extra
    // effect. Other refusals, such as 403, do not mark it, because they do not show that the token
    // itself is dead.
    if (out.status == 401 && store_ && !mt.accountID.empty()) store_->markNeedsSignIn(mt.accountID, true);
    return out;
  }

  // The runner's approvals book decides; without one nothing is made.
  GateAnswer Gate(std::string_view action, std::string_view target, std::string_view project, std::string_view risk,
                  std::string_view session) override {
    // The ask is raised under the feature's own name. A failure to reach the book becomes `error`,
    // whereas a refusal by the book is a normal answer in `outcome` and `reason`, so a caller must
    // check both.
    auto v = experimentsport::raisePlugin(book_.get(), kName, action, target, project, risk, session);
    if (!v) return gateFailed(v.error());
    GateAnswer g;
    g.outcome = v->outcome;
    g.reason = v->reason;
    g.askID = v->ask_id;
    g.question = v->question;
    g.expiresAt = v->expires_at;
    return g;
  }

  Answer Runs(const Context& ctx, const std::string& folder, std::string_view branch) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::listRuns(ctx, pc, branch); },
                  [](const auto& runs, const forge::prContext& pc) {
                    return base::Json::object({{"runs", listOf(runs)}, {"repo", pc.owner + "/" + pc.repo}});
                  });
  }

  Answer RunJobs(const Context& ctx, const std::string& folder, int64_t id) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::listRunJobs(ctx, pc, id); },
                  [](const auto& jobs) { return base::Json{{"jobs", listOf(jobs)}}; });
  }

  Answer Rerun(const Context& ctx, const std::string& folder, int64_t id, bool failed_only) override {
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    // The rerun is only tested for success. onRepo builds its reply from the operation's value, so
    // it is not used here.
    if (auto r = forge::rerunRun(ctx, *pc, id, failed_only); !r) return std::unexpected(hubError(r.error()));
    return base::Json{{"ok", true}};
  }

  Answer Checks(const Context& ctx, const std::string& folder, std::string_view sha) override {
    return onRepo(ctx, folder, [&](forge::prContext& pc) { return forge::commitChecks(ctx, pc, sha); },
                  [sha](const auto& checks, const forge::prContext& pc) {
                    return base::Json::object(
                        {{"checks", listOf(checks)}, {"sha", std::string(sha)}, {"repo", pc.owner + "/" + pc.repo}});
                  });
  }

  Answer JobLog(const Context& ctx, const std::string& folder, int64_t id) override {
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    auto log = forge::jobLog(ctx, *pc, id);
    if (!log) return std::unexpected(hubError(log.error()));
    base::Json out = base::Json::object();
    // The log's text can be large, so it is moved into the answer instead of copied.
    out["log"] = std::move(log->text);
    out["truncated"] = log->truncated;
    return out;
  }

 private:
  // The forge context of the folder's repository (the token's source is
  // not needed here).
  std::expected<forge::prContext, DoorError> context(const Context& ctx, const std::string& folder) {
    // Each repository operation but the sign-in view comes through here, so a folder without a
    // usable repository or account is refused in the same way everywhere. Only the context is
    // moved out of the result.
    auto pc = forge::prContextSourceOf(ctx, store_.get(), folder);
    if (!pc) return std::unexpected(hubError(pc.error()));
    return std::move(pc->ctx);
  }

  // The answer of `op` run on the forge context of the folder's repository:
  // `reply` of its value (by default the value's own JSON), given the
  // repository too when it takes it; the folder's and the forge's failures
  // are refused as the hub's.
  template <class Op, class Reply>
  Answer onRepo(const Context& ctx, const std::string& folder, Op op, Reply reply) {
    // `op` gets the context by mutable reference and runs first; the reply then sees it as const,
    // with any change `op` made.
    auto pc = context(ctx, folder);
    if (!pc) return std::unexpected(pc.error());
    auto got = op(*pc);
    if (!got) return std::unexpected(hubError(got.error()));
    // Chosen at compile time by the reply's parameters. The one in Issues takes just the list, so
    // it cannot be called with two arguments and gets the value alone; the one in Runs takes the
    // context too. The branch that does not fit is discarded and need not compile for that reply.
    if constexpr (std::is_invocable_v<Reply&, decltype(*got), const forge::prContext&>) {
      return reply(*got, *pc);
    } else {
      return reply(*got);
    }
  }
  template <class Op>
  Answer onRepo(const Context& ctx, const std::string& folder, Op op) {
    // ToJSON is picked by the type of the operation's value, so an operation used in this form
    // needs an overload for its result.
    return onRepo(ctx, folder, op, [](const auto& v) { return base::Json(forge::ToJSON(v)); });
  }

  // Null on a runner that keeps no account profiles; the operations on stored accounts then answer
  // 503. Calls on a repository still run and hand the null pointer on to forge.
  std::shared_ptr<forge::AccountStore> store_;
  std::shared_ptr<forge::DeviceFlow> flow_;
  std::shared_ptr<ghlend::Lender> lender_;
  std::shared_ptr<effects::Book> book_;
};

}  // namespace

std::shared_ptr<Port> NewGitHubPort(std::shared_ptr<forge::AccountStore> accounts,
                                    std::shared_ptr<ghlend::Lender> lender, std::shared_ptr<effects::Book> book) {
  // The flow has to be built before the next line moves `accounts` away; in the other order it
  // would receive a null store. Sharing one store lets the port and the device sign-in work on the
  // same accounts.
  auto flow = std::make_shared<forge::DeviceFlow>(accounts);
  return NewGitHubPortOver(std::move(accounts), std::move(flow), std::move(lender), std::move(book));
}

// Takes a ready-made flow, which must not be null. It should be built over the same store as
// `accounts`, as NewGitHubPort does, since the port itself does not connect the two.
std::shared_ptr<Port> NewGitHubPortOver(std::shared_ptr<forge::AccountStore> accounts,
                                        std::shared_ptr<forge::DeviceFlow> flow,
                                        std::shared_ptr<ghlend::Lender> lender, std::shared_ptr<effects::Book> book) {
  return std::make_shared<GitHubPort>(std::move(accounts), std::move(flow), std::move(lender), std::move(book));
}

}  // namespace qvl::features::from_github
