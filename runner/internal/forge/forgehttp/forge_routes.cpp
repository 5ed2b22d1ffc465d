/*
 * Answers the HTTP routes for pull requests, repository access and token sign-in by checking a
 * request, calling the forge layer and turning its result or error into JSON. The pull-request
 * handlers share one opening step that yields the folder, the number and the forge context, and a
 * helper that has already written a reply returns an empty optional, so its caller must just
 * return. The two token handlers store the token first and ask about the repository afterwards,
 * then bind the repository to the account that can see it. The handlers share the workspace
 * resolver and the account store, which may be null.
 */
#include "runner/internal/forge/forgehttp/forge_routes.hpp"

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/detect.hpp"
#include "runner/internal/forge/forge/device.hpp"
#include "runner/internal/forge/forge/pages.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace qvl::forgehttp {

namespace {

using base::Json;

constexpr std::string_view kNoAccounts = "account profiles are not available on this runner";

using runnerkit::Refuse;

// The explicit length of 3 keeps the NUL in the searched set; built from the bare literal, the
// view would end before it and a token holding a NUL would pass.
bool multiLine(std::string_view s) { return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

// Decodes the body into `T`; on failure it has answered (413 or 400).
template <class T>
std::optional<T> decodeBody(net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  // The size check has to come first: an oversized body is also a failed decode, and the test
  // below would answer it with 400 instead of 413.
  if (runnerkit::WriteTooLarge(w, body)) return std::nullopt;
  T out{};
  // Text that is not JSON and JSON that does not fit `T` share one refusal, so the caller can't
  // tell them apart and needs only to return on nullopt.
  if (!body || !forge::FromJSON(*body, out)) {
    Refuse(w, 400, "bad_request", "invalid JSON body");
    return std::nullopt;
  }
  return out;
}

// The git access answer, in its keys' order; empty texts are left out.
struct AccessAnswer {
  // `state` is what a client branches on: "ready", "needs_ssh_key", "needs_token", "sso_required"
  // or "no_access". These five texts are plain members, and all but `message` are written even
  // when empty.
  std::string protocol, host, repo, state, message;
  std::optional<forge::GitHubAccount> account;
  std::string tokenUrl, fineGrainedUrl, tokenHint;
  std::vector<forge::SSHKey> sshKeys;
  std::string addKeyUrl, ssoUrl;
};

Json toJSON(const AccessAnswer& a) {
  Json j = Json::object();
  j["protocol"] = a.protocol;
  j["host"] = a.host;
  j["repo"] = a.repo;
  j["state"] = a.state;
  if (!a.message.empty()) j["message"] = a.message;
  if (a.account) j["account"] = forge::ToJSON(*a.account);
  if (!a.tokenUrl.empty()) j["tokenUrl"] = a.tokenUrl;
  if (!a.fineGrainedUrl.empty()) j["fineGrainedUrl"] = a.fineGrainedUrl;
  if (!a.tokenHint.empty()) j["tokenHint"] = a.tokenHint;
  // The list is left out when empty, so a missing `sshKeys` means either an https answer or a
  // machine without a key; `state` tells which.
  if (!a.sshKeys.empty()) {
    j["sshKeys"] = runnerkit::Encode(a.sshKeys);
  }
  if (!a.addKeyUrl.empty()) j["addKeyUrl"] = a.addKeyUrl;
  if (!a.ssoUrl.empty()) j["ssoUrl"] = a.ssoUrl;
  return j;
}

// What the signed-in accounts of a host say about a repository.
struct AccessLookup {
  std::optional<forge::GitHubAccount> found;
  // Set together with `ssoUrl`, from the first account that met the single sign-on demand, so the
  // link belongs to the account that is named.
  std::optional<forge::GitHubAccount> sso;
  std::string ssoUrl;
  std::optional<forge::GitHubAccount> noAccess;
};

// Tries the signed-in accounts in list order and stops at the first that sees the repository.
// Refusals met on the way are kept as fallbacks, the first of each kind. With account A needing
// single sign-on, B without access and C seeing the repository, `found` is C while `sso` and
// `noAccess` still hold A and B, so callers must test `found` first.
AccessLookup accountWithAccess(const Context& ctx, forge::AccountStore& store, const forge::Forge& f,
                               const std::string& host, const std::string& owner, const std::string& repo) {
  AccessLookup out;
  auto list = store.List();
  // A list that can't be read gives an empty lookup, the same as having no accounts; the caller
  // then asks for a token.
  if (!list) return out;
  for (const auto& a : *list) {
    if (!base::EqualFold(a.host, host) || a.needsSignIn) continue;
    auto token = store.vault().Get(ctx, a.host, a.login);
    // A token that can't be read skips this account only, so one broken entry does not hide a
    // later account that works.
    if (!token) continue;
    auto seen = forge::repoAccessOn(ctx, f.api, f.kind, *token, owner, repo);
    if (seen) {
      (void)store.Bind(host + "/" + owner + "/" + repo, a.id);
      out.found = a;
      return out;
    }
    // Other errors, such as a host that did not respond, are dropped: they say nothing about this
    // account's rights.
    if (Is(seen.error(), forge::ErrSSORequired)) {
      if (!out.sso) {
        out.sso = a;
        out.ssoUrl = forge::ssoURLOf(seen.error());
      }
    } else if (Is(seen.error(), forge::ErrNoRepoAccess)) {
      if (!out.noAccess) out.noAccess = a;
    }
  }
  return out;
}

}  // namespace

// Status and code come from the forge layer's own mapping, so the pull-request routes report the
// same error alike.
void writePRErr(net::ResponseWriter& w, const Error& err) {
  const forge::PRErrCode c = forge::prErr(err);
  Refuse(w, c.status, c.code, err.Message());
}

namespace {

// 200 with the JSON of what the forge made, or the refusal its error maps to.
template <class T>
void answerMade(net::ResponseWriter& w, const Result<T>& made) {
  if (!made) return writePRErr(w, made.error());
  (void)runnerkit::WriteJSONValue(w, 200, forge::ToJSON(*made));
}

}  // namespace

// Reads the route's number by hand so that signs, spaces and trailing letters are refused: "42"
// runs 0, 4, 42, while "-5" and "4x" fail on a character and "0" fails the final test. Leading
// zeros pass, so "007" is 7. On nullopt the 400 is already written.
std::optional<int64_t> prNumberOf(net::ResponseWriter& w, net::Request& r) {
  const std::string v = r.PathValue("number");
  int64_t n = 0;
  // Eighteen digits always fit: a longer number is refused before it is
  // added up, so it never overflows.
  bool ok = !v.empty() && v.size() <= 18;
  for (const char c : v) {
    if (!ok) break;
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (!ok || n <= 0) {
    Refuse(w, 400, "bad_request", "pull request number must be a positive integer");
    return std::nullopt;
  }
  return n;
}

// Returns a code and a text for the person; two empty strings mean that nothing speaks against the
// token. That covers a repository that was seen and also a remote path that does not split into
// owner and repo, where there is nothing to ask about.
std::pair<std::string, std::string> repoVerdict(const Context& ctx, std::string_view token,
                                                const forge::GitHubAccount& account, const forge::RemoteInfo& remote) {
  auto pair = forge::ownerRepoOf(remote.Path);
  if (!pair) return {};
  const auto& [owner, repo] = *pair;
  // `repoAccess` takes no host argument, so the account's host travels in the context. Without it
  // a token of another host would be checked without naming that host.
  const Context c = account.host.empty() ? ctx : WithValue(ctx, std::string(forge::kForgeHostKey), account.host);
  auto seen = forge::repoAccess(c, token, owner, repo);
  if (seen) return {};
  const Error& e = seen.error();
  if (Is(e, forge::ErrSSORequired)) {
    return {"sso_required",
            "The token is valid but not authorized for this organization (SAML SSO). Authorize it here and try "
            "again: " +
                forge::ssoURLOf(e)};
  }
  if (Is(e, forge::ErrNoRepoAccess)) {
    std::string out = account.login + " does not see " + owner + "/" + repo +
                      ". Either the account has no access, or the token was issued without it.";
    if (!account.orgs.empty()) out += " It belongs to: " + base::Join(account.orgs, ", ") + ".";
    return {"no_access", out};
  }
  if (Is(e, forge::ErrTokenRejected)) return {"bad_token", "GitHub did not accept this token."};
  // What is left is not a verdict on the token, so the error's own text is passed on.
  return {"github_unreachable", e.Message()};
}

namespace {

// What every pull-request route opens with: the workspace folder, the
// pull request's number when the route names one, and the forge context of
// the folder's repository; none once an answer is written.
struct PROpening {
  std::string dir;
  // Stays 0 for routes without a number; `prNumberOf` refuses 0, so it can't be mistaken for a
  // real one.
  int64_t number = 0;
  forge::prContext pc;
};
// Each step that fails has answered before nullopt comes back, so a handler must not write again.
// The number is checked before the forge context is sought, which refuses a malformed route
// without that work.
std::optional<PROpening> openPR(const WorkspaceDirFn& ws_dir, forge::AccountStore* accounts, net::ResponseWriter& w,
                                net::Request& r, bool numbered) {
  auto dir = ws_dir(w, r);
  if (!dir) return std::nullopt;
  PROpening out{.dir = std::move(*dir), .number = 0, .pc = {}};
  if (numbered) {
    auto number = prNumberOf(w, r);
    if (!number) return std::nullopt;
    out.number = *number;
  }
  // Reads the folder from `out.dir` because `dir` was moved from above.
  auto pc = forge::prContextSourceOf(r.Context(), accounts, out.dir);
  if (!pc) {
    writePRErr(w, pc.error());
    return std::nullopt;
  }
  out.pc = std::move(pc->ctx);
  return out;
}

}  // namespace

// `accounts` may be null on a runner without account profiles: the two token routes then answer
// 503, while the pull-request routes hand the null pointer on to the context lookup.
ForgeHandlers::ForgeHandlers(WorkspaceDirFn ws_dir, std::shared_ptr<forge::AccountStore> accounts)
    : ws_dir_(std::move(ws_dir)), accounts_(std::move(accounts)) {}

// GET lists the pull requests, filtered by the `head` query value, and any other method creates
// one.
void ForgeHandlers::handleGitPulls(net::ResponseWriter& w, net::Request& r) const {
  auto pc = openPR(ws_dir_, accounts_.get(), w, r, false);
  if (!pc) return;
  if (r.Method() == "GET") {
    auto pulls = forge::listPullRequests(r.Context(), pc->pc, r.Query("head"));
    if (!pulls) {
      writePRErr(w, pulls.error());
      return;
    }
    Json j = Json::object();
    j["pulls"] = runnerkit::Encode(*pulls);
    // The default branch goes along with the list, so a client has a base to propose without a
    // second request.
    j["base"] = forge::defaultBranchOf(r.Context(), pc->pc);
    (void)runnerkit::WriteJSONValue(w, 200, j);
    return;
  }
  auto spec = decodeBody<forge::PullRequestSpec>(w, r);
  if (!spec) return;
  // Both branch names are checked before the forge is called, so a malformed one is a 400 here and
  // not a forge error. The base is optional and is checked only when it holds more than blanks.
  if (runnerkit::WriteFailed(w, gitops::validRef(base::TrimSpace(spec->Head)), 400, "bad_request")) return;
  if (const std::string b = base::TrimSpace(spec->Base); !b.empty()) {
    if (runnerkit::WriteFailed(w, gitops::validRef(b), 400, "bad_request")) return;
  }
  answerMade(w, forge::createPullRequest(r.Context(), pc->pc, *spec));
}

void ForgeHandlers::handleGitPullComments(net::ResponseWriter& w, net::Request& r) const {
  auto pc = openPR(ws_dir_, accounts_.get(), w, r, true);
  if (!pc) return;
  if (r.Method() == "GET") {
    auto list = forge::listReviewComments(r.Context(), pc->pc, pc->number);
    if (!list) {
      writePRErr(w, list.error());
      return;
    }
    (void)runnerkit::WriteList(w, "comments", *list);
    return;
  }
  auto spec = decodeBody<forge::ReviewCommentSpec>(w, r);
  if (!spec) return;
  // Only a new comment has its path checked against the workspace folder; a reply, with
  // `InReplyTo` above 0, hangs on an existing comment, and a blank path leaves nothing to check.
  if (spec->InReplyTo <= 0 && !base::TrimSpace(spec->Path).empty()) {
    if (runnerkit::WriteFailed(w, gitops::checkedPath(pc->dir, spec->Path), 400, "bad_request")) return;
  }
  answerMade(w, forge::addReviewComment(r.Context(), pc->pc, pc->number, *spec));
}

void ForgeHandlers::handleGitPullReview(net::ResponseWriter& w, net::Request& r) const {
  auto pc = openPR(ws_dir_, accounts_.get(), w, r, true);
  if (!pc) return;
  auto verdict = decodeBody<forge::ReviewVerdict>(w, r);
  if (!verdict) return;
  if (auto ok = forge::submitReview(r.Context(), pc->pc, pc->number, *verdict); !ok) {
    writePRErr(w, ok.error());
    return;
  }
  Json j = Json::object();
  j["ok"] = true;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

// Tells whether this machine can reach a repository address, and signs in when a token comes with
// it. An ssh address is settled by the local keys and an https one by the stored accounts or the
// given token. Most outcomes, refusals by the forge included, are a 200 whose `state` says what to
// do next.
void ForgeHandlers::handleGitAccess(net::ResponseWriter& w, net::Request& r) const {
  if (!accounts_) {
    Refuse(w, 503, "accounts_unavailable", kNoAccounts);
    return;
  }
  auto read = runnerkit::DecodeMaybeObject(w, r);
  if (read.answered) return;
  const auto& body = read.object;
  std::string git_url, token;
  bool generate_key = false;
  bool readable = body.has_value();
  if (body) {
    runnerkit::Fields f{*body};
    git_url = f.str("gitUrl");
    token = f.str("token");
    generate_key = f.boolean("generateKey");
    // Read after the three fields, since `ok` reports on the reads made so far.
    readable = f.ok;
  }
  if (!readable) {
    Refuse(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  const Context& ctx = r.Context();
  const forge::ParsedRemote p = forge::parseRemoteURL(git_url);
  auto pair = forge::ownerRepoOf(p.path);
  if (p.host.empty() || !pair || (p.protocol != "https" && p.protocol != "ssh")) {
    const std::string gh = forge::githubHost();
    Refuse(w, 400, "bad_url",
         "Paste the repository address, like https://" + gh + "/owner/repo or git@" + gh + ":owner/repo.git");
    return;
  }
  const auto& [owner, repo] = *pair;
  AccessAnswer a;
  a.protocol = p.protocol;
  // Lowercased once here, so the account lookup, the pages and the binding key agree on one
  // spelling.
  a.host = base::ToLower(p.host);
  a.repo = owner + "/" + repo;
  if (p.protocol == "ssh") {
    auto f = forge::forgeFor(ctx, a.host);
    a.addKeyUrl = forge::addKeyPageFor(a.host, f ? f->kind : "");
    if (generate_key) {
      // The key is made before the list is read, so a new key is already in this answer and the
      // state becomes "ready".
      if (runnerkit::WriteFailed(w, forge::generateSSHKey(ctx), 500, "ssh_failed")) return;
    }
    a.sshKeys = forge::publicSSHKeys();
    // "ready" means here that a public key exists on this machine; the host has not been asked
    // whether it knows that key.
    if (!a.sshKeys.empty()) {
      a.state = "ready";
    } else {
      a.state = "needs_ssh_key";
      a.message = "This machine has no ssh key yet. Create one, then add it on " + a.host + ".";
    }
    (void)runnerkit::WriteJSONValue(w, 200, toJSON(a));
    return;
  }
  // A host that is no known forge is not refused yet: the token pages accept an empty kind, and
  // only sending a token needs `f`.
  auto f = forge::forgeFor(ctx, a.host);
  const forge::TokenPages pages = forge::tokenPagesFor(a.host, f ? f->kind : "");
  a.tokenUrl = pages.tokenUrl;
  a.fineGrainedUrl = pages.fineGrainedUrl;
  a.tokenHint = pages.hint;
  // Trimmed before the empty and single-line tests, so a line break picked up at the end of a
  // paste does not get the token refused.
  token = base::TrimSpace(token);
  if (token.empty()) {
    if (!p.user.empty()) {
      Refuse(w, 400, "bad_url", "Remove the login from the address (the part before @) and paste the token in its own field.");
      return;
    }
    // Stands unless the lookup below finds something firmer, so an unknown forge or a host without
    // accounts ends up asking for a token.
    a.state = "needs_token";
    if (f) {
      AccessLookup found = accountWithAccess(ctx, *accounts_, *f, a.host, owner, repo);
      // The order ranks the outcomes: working access first, then an account one authorization
      // away, then one that lacks access.
      if (found.found) {
        a.state = "ready";
        a.account = found.found;
      } else if (found.sso) {
        a.state = "sso_required";
        a.ssoUrl = found.ssoUrl;
        a.account = found.sso;
        a.message = "Your organization asks to authorize the sign in of " + found.sso->login + " for single sign-on.";
      } else if (found.noAccess) {
        a.state = "no_access";
        a.account = found.noAccess;
        a.message = found.noAccess->login + " is signed in here, but cannot see " + owner + "/" + repo +
                    ". Check the name, or paste a token with access to it.";
      }
    }
    (void)runnerkit::WriteJSONValue(w, 200, toJSON(a));
    return;
  }
  // The token goes into a request header: a line break would start a
  // header of its own.
  if (multiLine(token)) {
    Refuse(w, 400, "bad_request", "token: must be a single line");
    return;
  }
  if (!f) {
    Refuse(w, 400, "unsupported_host",
         a.host + " does not answer like GitHub, Forgejo or Gitea, so the token has nowhere to go. Use ssh for this "
                  "repository.");
    return;
  }
  // The account is stored before the repository is asked about. A "sso_required" or "no_access"
  // further down therefore leaves the person signed in, and only the binding is missing.
  auto stored = forge::storeAccountToken(ctx, *accounts_, a.host, token);
  if (!stored) {
    const Error& e = stored.error();
    if (Is(e, forge::ErrTokenRejected)) {
      Refuse(w, 401, "bad_token", a.host + " did not accept this token. Check that it is copied whole and has not expired.");
    } else if (Is(e, forge::ErrSSORequired)) {
      a.state = "sso_required";
      a.ssoUrl = forge::ssoURLOf(e);
      a.message = "Your organization asks to authorize this token for single sign-on.";
      (void)runnerkit::WriteJSONValue(w, 200, toJSON(a));
    } else {
      Refuse(w, 502, "github_unreachable", e.Message());
    }
    return;
  }
  a.account = *stored;
  auto seen = forge::repoAccessOn(ctx, f->api, f->kind, token, owner, repo);
  if (seen) {
    (void)accounts_->Bind(a.host + "/" + owner + "/" + repo, stored->id);
    a.state = "ready";
  } else if (Is(seen.error(), forge::ErrSSORequired)) {
    a.state = "sso_required";
    a.ssoUrl = forge::ssoURLOf(seen.error());
    a.message = "Your organization asks to authorize this token for single sign-on.";
  } else {
    a.state = "no_access";
    a.message = "The token works, but it cannot see " + owner + "/" + repo +
                ". Give it access to this repository (or its organization) and try again.";
  }
  (void)runnerkit::WriteJSONValue(w, 200, toJSON(a));
}

// Signs in to the host of the workspace's own remote. The checks run from the token's form to the
// remote and then the forge, so the token is not handed on until the remote is https and its host
// is a known forge.
void ForgeHandlers::handleGitAuth(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto read = runnerkit::DecodeMaybeObject(w, r);
  if (read.answered) return;
  const auto& body = read.object;
  std::string token;
  bool readable = body.has_value();
  if (body) {
    runnerkit::Fields f{*body};
    token = f.str("token");
    readable = f.ok;
  }
  if (!readable) {
    Refuse(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  token = base::TrimSpace(token);
  if (token.empty()) {
    Refuse(w, 400, "bad_request", "token is required");
    return;
  }
  if (multiLine(token)) {
    Refuse(w, 400, "bad_request", "token: must be a single line");
    return;
  }
  const Context& ctx = r.Context();
  const forge::RemoteInfo info = forge::remoteInfoOf(ctx, *dir);
  if (info.Name.empty()) {
    Refuse(w, 409, "no_remote", "This repo has no remote to sign in to.");
    return;
  }
  if (info.Protocol != "https") {
    Refuse(w, 409, "not_https",
         "The remote speaks " + info.Protocol + " \u2014 switch it to https to use a token, or add an ssh key.");
    return;
  }
  if (info.Host.empty()) {
    Refuse(w, 409, "unsupported_remote", "Cannot read a host out of " + info.URL + ".");
    return;
  }
  // Only the presence of a forge counts here; the later calls work from the host and the stored
  // account.
  if (auto f = forge::forgeFor(ctx, info.Host); !f) {
    Refuse(w, 409, "unsupported_host",
         info.Host + " does not answer like GitHub, Forgejo or Gitea, so this token has nowhere to go. Check the "
                     "address, or use ssh for this remote.");
    return;
  }
  if (!accounts_) {
    Refuse(w, 503, "accounts_unavailable", kNoAccounts);
    return;
  }
  auto stored = forge::storeAccountToken(ctx, *accounts_, info.Host, token);
  if (!stored) {
    const Error& e = stored.error();
    // A failed write on this machine is a 500, kept apart from the 401 and 502 that concern the
    // host.
    if (Is(e, forge::ErrStoreFailed)) {
      Refuse(w, 500, "accounts_unwritable", e.Message());
    } else if (Is(e, forge::ErrTokenRejected)) {
      Refuse(w, 401, "bad_token", info.Host + " did not accept this token.");
    } else {
      Refuse(w, 502, "github_unreachable", e.Message());
    }
    return;
  }
  auto [code, output] = repoVerdict(ctx, token, *stored, info);
  // Bound only on an empty verdict, so a repository is not tied to an account that was just
  // refused it.
  if (code.empty() && !info.Host.empty() && !info.Path.empty()) {
    (void)accounts_->Bind(info.Host + "/" + info.Path, stored->id);
  }
  Json j = Json::object();
  // The reply is a 200 even when the verdict is a refusal, because the sign-in itself succeeded; a
  // client has to read `ok` and `code`, not the status.
  j["ok"] = code.empty();
  j["code"] = code;
  j["output"] = output;
  j["account"] = forge::ToJSON(*stored);
  j["vault"] = accounts_->vault().Kind();
  j["warning"] = forge::scopeWarning(*stored);
  // Read again instead of reusing `info`, so the answer shows the remote as it stands after the
  // sign-in.
  j["remote"] = forge::ToJSON(forge::remoteInfoOf(ctx, *dir));
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

}  // namespace qvl::forgehttp
