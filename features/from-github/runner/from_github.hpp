// The "from-github" runner feature: the apps routes (clone a public GitHub
// repository into ~/Quorvel/apps, write its settings and phase scripts,
// read back how the phases went) and the forge hub of a workspace's
// repository and of the person's forge accounts.
//
// The hub's handlers only decode and check the request; the forge work is
// the `Port`'s. Without a port every hub route but the standup still
// passes the guard and answers 503 "accounts_unavailable". Built over the
// port: the accounts (list, add by token, remove, make default, their
// repositories), the machine's repositories, browser sign-in, and the
// Actions view (runs, jobs, reruns, commit checks, job logs), and the
// sign-in view of a workspace's repository, its issues and notifications,
// the files and commits of a pull request, the owners list and
// repository creation (behind the approvals book), and the standup
// summary (served with or without a port), and the pull requests of a
// repository: the open list, one in full, a conversation comment, a
// merge, its local checkout and the draft of a new one.
//
//   runnerkit::Feature f = qvl::features::from_github::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::from_github {

// The feature's name.
inline constexpr std::string_view kName = "from-github";
// The code of the 503 answer of a route that is not part of this runner.
inline constexpr std::string_view kOffCode = "from_github_off";

// An answer written with status 200, or a refusal written as its status
// with {error, message}.
using Answer = std::expected<base::Json, runnerkit::DoorError>;

// The reply to a failure of the forge code: the pull-request mapping
// (bad input 400 "bad_request", an unknown forge 501 "no_forge", no
// account or a refused token 401 "auth_required", no access 403
// "no_access", single sign-on 403 "sso_required", anything else 409
// "pr_failed"; a failed git step of a checkout 409 "checkout_failed"),
// with the error's text as the message.
[[nodiscard]] runnerkit::DoorError hubError(const Error& err);

// Reads the request's JSON body; none when it is not JSON (or too large).
// A port calls it only once the repository's forge context is settled.
using Decode = std::function<std::optional<base::Json>()>;

// Reads the members of a request body with `read`, as runnerkit::Fields
// reads them: false when there is no body, it is not a JSON object, or a
// member is of another kind than asked.
template <class Read>
[[nodiscard]] bool ReadMembers(const std::optional<base::Json>& body, Read&& read) {
  if (!body || !body->is_object()) return false;
  runnerkit::Fields f{*body};
  read(f);
  return f.ok;
}

// What the port's GitHub door gives: the status, the body (at most 1 MiB)
// and the single sign-on address of GitHub's answer; `sent` is false when
// no request was made (no token, or a request the door does not let
// through, which also sets `error`).
struct SendAnswer {
  int status = 0;
  std::string body;
  std::string ssoURL;
  bool sent = false;
  std::optional<Error> error;
};

// What the approvals book said: "allow", "ask" (with the ask's id,
// question and expiry in Unix milliseconds) or another outcome with its
// reason; `error` when the book could not be asked.
struct GateAnswer {
  std::string outcome;
  std::string reason;
  std::string askID;
  std::string question;
  int64_t expiresAt = 0;
  std::optional<Error> error;
};

// A door answer with no request made: `error` set.
[[nodiscard]] SendAnswer sendFailed(Error error);
// A book answer that could not be had: `error` set.
[[nodiscard]] GateAnswer gateFailed(Error error);

// The forge hub as the routes see it. Every operation answers 503
// "from_github_off" until an implementation overrides it.
class Port {
 public:
  virtual ~Port() = default;
  // Whether the runner keeps forge accounts at all.
  [[nodiscard]] virtual bool AccountsReady();
  // {accounts, vault, deviceFlow[, cloud]}.
  [[nodiscard]] virtual Answer Accounts(const Context& ctx);
  // Stores the token's account on `host`: {account, vault, warning}.
  [[nodiscard]] virtual Answer AccountAdd(const Context& ctx, std::string_view host, std::string_view token);
  // Removes account `id` (the value is not written).
  [[nodiscard]] virtual Answer AccountRemove(const Context& ctx, std::string_view id);
  // Makes account `id` the default: {status: "ok"}.
  [[nodiscard]] virtual Answer AccountDefault(std::string_view id);
  // The repositories account `id` sees matching `filter`: {repos, truncated}.
  [[nodiscard]] virtual Answer AccountRepos(const Context& ctx, std::string_view id, std::string_view filter);
  // The repositories this machine's GitHub sign-in sees, for cloning.
  [[nodiscard]] virtual Answer MachineRepos(const Context& ctx, std::string_view filter);
  // Starts a device sign-in for `host` (the public GitHub host).
  [[nodiscard]] virtual Answer DeviceStart(const Context& ctx, std::string_view host);
  // Polls the sign-in `handle`.
  [[nodiscard]] virtual Answer DevicePoll(const Context& ctx, std::string_view handle);
  // The sign-in view of the folder's repository; never fails.
  [[nodiscard]] virtual Answer Auth(const Context& ctx, const std::string& folder);
  // The open pull requests: {pulls, base, me}.
  [[nodiscard]] virtual Answer Pulls(const Context& ctx, const std::string& folder);
  // The open issues: {issues}.
  [[nodiscard]] virtual Answer Issues(const Context& ctx, const std::string& folder);
  // Opens an issue from the body {title, body, labels}: the issue.
  [[nodiscard]] virtual Answer IssueCreate(const Context& ctx, const std::string& folder, const Decode& decode);
  // The repository's notifications since `since` (empty: the newest): {notifications}.
  [[nodiscard]] virtual Answer Notifications(const Context& ctx, const std::string& folder, std::string_view since);
  // The draft of a new pull request of `head` onto `base` (empty: the
  // default branch) from the working copy's commits: {title, body, commits, base}.
  [[nodiscard]] virtual Answer PullDraft(const Context& ctx, const std::string& folder, std::string_view head,
                                         std::string_view base);
  // Pull request `number` in full: {pull, body, mergeable, checks, conversation, review[, headRepo]}.
  [[nodiscard]] virtual Answer Pull(const Context& ctx, const std::string& folder, int64_t number);
  // Adds the body {body} as a conversation comment: the comment.
  [[nodiscard]] virtual Answer PullComment(const Context& ctx, const std::string& folder, int64_t number,
                                           const Decode& decode);
  // Merges by the body {method, title, sha}: {merged, sha, message}.
  [[nodiscard]] virtual Answer PullMerge(const Context& ctx, const std::string& folder, int64_t number,
                                         const Decode& decode);
  // Checks the pull request out in the folder: {branch, output}.
  [[nodiscard]] virtual Answer PullCheckout(const Context& ctx, const std::string& folder, int64_t number);
  // The changed files of pull request `number`: {files}.
  [[nodiscard]] virtual Answer PullFiles(const Context& ctx, const std::string& folder, int64_t number);
  // The commits of pull request `number`: {commits}.
  [[nodiscard]] virtual Answer PullCommits(const Context& ctx, const std::string& folder, int64_t number);
  // The latest Actions runs of the folder's repository: {runs, repo}.
  [[nodiscard]] virtual Answer Runs(const Context& ctx, const std::string& folder, std::string_view branch);
  // The jobs of run `id`: {jobs}.
  [[nodiscard]] virtual Answer RunJobs(const Context& ctx, const std::string& folder, int64_t id);
  // Reruns run `id` (only its failed jobs when asked): {ok: true}.
  [[nodiscard]] virtual Answer Rerun(const Context& ctx, const std::string& folder, int64_t id, bool failed_only);
  // The checks of commit `sha`: {checks, sha, repo}.
  [[nodiscard]] virtual Answer Checks(const Context& ctx, const std::string& folder, std::string_view sha);
  // The log of job `id`: {log, truncated}.
  [[nodiscard]] virtual Answer JobLog(const Context& ctx, const std::string& folder, int64_t id);
  // One request to the public GitHub API with the machine's token; only
  // the four requests of repository creation pass.
  [[nodiscard]] virtual SendAnswer GitHubSend(const Context& ctx, std::string_view method, std::string_view path,
                                              const std::optional<base::Json>& body);
  // Raises an approval of `action` on `target` in the runner's book.
  [[nodiscard]] virtual GateAnswer Gate(std::string_view action, std::string_view target, std::string_view project,
                                        std::string_view risk, std::string_view session);
  // Writes a failure that a route found itself (`hubError`).
  virtual void WriteErr(net::ResponseWriter& w, const Error& err);
};
// The key of the port "GitHub"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kGitHubPort{"GitHub"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while it is off.
using Route = runnerkit::OffRoute;

// The hub's 24 patterns in registration order (after the apps routes).
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "from-github", `Routes` registering the apps
// routes, then the hub routes over `port` (null: 503
// "accounts_unavailable"), each behind `Host::Guard`; no answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::from_github
