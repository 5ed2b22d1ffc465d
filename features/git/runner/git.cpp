/*
 * Binds the git URL patterns to handlers: repository patterns go to member functions of `Repo`,
 * unpushed-work patterns to small handlers that ask `Port`. `New` only packs the registration into
 * a callback; when the callback runs with a mux and a host, it adds the unpushed-work routes, then
 * the repository routes, and stops at the first error. The handlers share ownership of the ports
 * but only borrow the host, which must outlive them. A missing port does not remove its routes:
 * they are registered anyway and answer 503. The registrar at the end offers the feature to the
 * runner, with both ports looked up by key.
 */
#include "features/git/runner/git.hpp"

#include <string>

#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::features::git {

// `OffMessage` is virtual, so a derived port can change the text of the answer while the code
// stays `kOffCode`.
void Repo::Off(net::ResponseWriter& w) const { (void)runnerkit::WriteErr(w, 503, kOffCode, OffMessage()); }

// Expands to one 503 body per name in the list that also declares the methods, so declaration and
// default cannot drift apart. The route table is separate: a new operation is reachable only once
// it has a row there.
#define QVL_GIT_DEFINE_OP(Name) \
  void Repo::Name(net::ResponseWriter& w, net::Request&) { Off(w); }
QVL_GIT_REPO_OPS(QVL_GIT_DEFINE_OP)
#undef QVL_GIT_DEFINE_OP

namespace {

using R = Repo;

// The last number of a row says how many of its two binding slots are filled, and registration
// reads just that many. Two methods with the count 1 would lose the second one. A row that binds
// one operation twice, such as GitPulls, leaves it to the operation to tell the methods apart by
// the request.
constexpr RepoRoute kRepoRoutes[] = {
    {"/workspaces/{id}/git/status", {{"GET", &R::GitStatus}}, 1},
    {"/workspaces/{id}/git/log", {{"GET", &R::GitLog}}, 1},
    {"/workspaces/{id}/git/trail", {{"GET", &R::GitTrail}}, 1},
    {"/workspaces/{id}/git/diff", {{"GET", &R::GitDiff}}, 1},
    {"/workspaces/{id}/git/commit", {{"POST", &R::GitCommit}}, 1},
    {"/workspaces/{id}/git/push", {{"POST", &R::GitPush}}, 1},
    {"/workspaces/{id}/git/outgoing", {{"GET", &R::GitOutgoing}}, 1},
    {"/workspaces/{id}/git/pull", {{"POST", &R::GitPull}}, 1},
    {"/workspaces/{id}/git/branches", {{"GET", &R::GitBranches}}, 1},
    {"/workspaces/{id}/git/changes", {{"GET", &R::GitChanges}}, 1},
    {"/workspaces/{id}/git/show", {{"GET", &R::GitShow}}, 1},
    {"/workspaces/{id}/git/checkout", {{"POST", &R::GitCheckout}}, 1},
    {"/workspaces/{id}/git/update", {{"POST", &R::GitUpdate}}, 1},
    {"/workspaces/{id}/git/lock/clear", {{"POST", &R::GitLockClear}}, 1},
    {"/workspaces/{id}/git/events", {{"GET", &R::GitEvents}}, 1},
    {"/workspaces/{id}/git/fetch", {{"POST", &R::GitFetch}}, 1},
    {"/workspaces/{id}/git/merge", {{"POST", &R::GitMerge}}, 1},
    {"/workspaces/{id}/git/conflict", {{"GET", &R::GitConflict}}, 1},
    {"/workspaces/{id}/git/remote", {{"GET", &R::GitRemote}, {"POST", &R::GitRemoteProtocol}}, 2},
    {"/workspaces/{id}/git/remote/check", {{"POST", &R::GitRemoteCheck}}, 1},
    {"/workspaces/{id}/git/auth", {{"POST", &R::GitAuth}}, 1},
    {"/workspaces/{id}/git/pulls", {{"GET", &R::GitPulls}, {"POST", &R::GitPulls}}, 2},
    {"/workspaces/{id}/git/pulls/{number}/comments", {{"GET", &R::GitPullComments}, {"POST", &R::GitPullComments}}, 2},
    {"/workspaces/{id}/git/pulls/{number}/review", {{"POST", &R::GitPullReview}}, 1},
    {"/workspaces/{id}/git/review", {{"POST", &R::ReviewCreate}, {"GET", &R::ReviewList}}, 2},
    {"/workspaces/{id}/git/review/settings", {{"GET", &R::ReviewSettings}, {"PUT", &R::ReviewSettings}}, 2},
    {"/workspaces/{id}/git/review/{rid}", {{"GET", &R::ReviewGet}}, 1},
    {"/workspaces/{id}/git/review/{rid}/cancel", {{"POST", &R::ReviewCancel}}, 1},
    {"/workspaces/{id}/git/blame", {{"GET", &R::GitBlame}}, 1},
    {"/workspaces/{id}/git/rebase", {{"POST", &R::GitRebaseInteractive}}, 1},
    {"/workspaces/{id}/git/identity", {{"GET", &R::GitIdentity}}, 1},
    {"/git/access", {{"POST", &R::GitAccess}}, 1},
    {"/workspaces/{id}/git/account", {{"POST", &R::GitAccountBind}}, 1},
    {"/workspaces/{id}/git/account/export", {{"POST", &R::GitAccountExport}}, 1},
    {"/workspaces/{id}/git/ssh-key", {{"POST", &R::GitSSHKey}}, 1},
    {"/workspaces/{id}/git/resolve", {{"POST", &R::GitResolve}}, 1},
    {"/workspaces/{id}/git/restore", {{"POST", &R::GitRestore}}, 1},
    {"/workspaces/{id}/git/stash", {{"GET", &R::GitStashList}, {"POST", &R::GitStash}}, 2},
    {"/workspaces/{id}/git/cherry-pick", {{"POST", &R::GitCherryPick}}, 1},
    {"/workspaces/{id}/git/revert", {{"POST", &R::GitRevert}}, 1},
    {"/workspaces/{id}/git/branch", {{"POST", &R::GitBranchOp}}, 1},
    {"/workspaces/{id}/git/branch/update", {{"POST", &R::GitBranchUpdate}}, 1},
    {"/workspaces/{id}/git/tag", {{"POST", &R::GitTag}, {"DELETE", &R::GitTag}}, 2},
};

constexpr std::string_view kUnpushedOff = "this runner does not watch unpushed work";

void off(net::ResponseWriter& w) { (void)runnerkit::WriteErr(w, 503, "unpushed_off", kUnpushedOff); }

// The receiver of the unpushed-work handlers.
struct Unpushed {
  std::shared_ptr<Port> port;
  // Borrowed; the handlers keep this pointer after registration has returned.
  runnerkit::Host* host;

  // On false the 503 has already been written, so the caller must return without answering again.
  // `port` is used unchecked, because these handlers are bound only when there is one.
  bool ready(net::ResponseWriter& w) const {
    if (!port->Ready()) {
      off(w);
      return false;
    }
    return true;
  }
  void list(net::ResponseWriter& w, net::Request& r) const {
    // Asked on each request, so a port that becomes ready after registration starts to answer
    // without a new registration.
    if (!ready(w)) return;
    (void)runnerkit::WriteJSONValue(w, 200, port->Report(r.Context(), r.Query("fresh") == "1"));
  }
  void workspace(net::ResponseWriter& w, net::Request& r) const {
    if (!ready(w)) return;
    // Without a folder nothing more is written here: `WorkspaceDir` is given `w` to answer the
    // failure itself.
    auto folder = host->WorkspaceDir(w, r);
    if (!folder) return;
    (void)runnerkit::WriteJSONValue(w, 200, port->ReportFor(r.Context(), *folder, r.Query("fresh") == "1"));
  }
  void push(net::ResponseWriter& w, net::Request& r) const {
    // Readiness comes before the body, so a runner that is off answers 503 even to a malformed
    // request.
    if (!ready(w)) return;
    auto body = runnerkit::DecodeObject(w, r, "expected {path}");
    if (!body) return;
    std::string path;
    // A body without a path leaves the string empty, which asks the port for a pass over all
    // copies.
    if (const base::Json* p = base::Field(*body, "path"); p != nullptr && p->is_string()) path = p->as_string();
    auto [status, reply] = port->Push(r.Context(), path);
    (void)runnerkit::WriteJSONValue(w, status, reply);
  }
};

Result<> unpushedRoutes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Port> port) {
  // One shared receiver is held by the handlers that use it and goes away with the last of them.
  auto u = std::make_shared<Unpushed>(Unpushed{.port = std::move(port), .host = &host});
  struct Row {
    std::string_view pattern;
    std::string_view method;
    void (Unpushed::*fn)(net::ResponseWriter&, net::Request&) const;
  };
  constexpr Row rows[] = {{"/unpushed", "GET", &Unpushed::list},
                          {"/unpushed/push", "POST", &Unpushed::push},
                          {"/workspaces/{id}/unpushed", "GET", &Unpushed::workspace}};
  for (const Row& row : rows) {
    runnerkit::Methods m;
    // Decided once, at registration: a null port gets handlers that never touch the receiver.
    if (u->port) {
      // `fn` is copied into the handler because `row` is gone when the first request arrives.
      m[std::string(row.method)] = [u, fn = row.fn](net::ResponseWriter& w, net::Request& r) { ((*u).*fn)(w, r); };
    } else {
      m[std::string(row.method)] = [](net::ResponseWriter& w, net::Request&) { off(w); };
    }
    // Returns at the first refused pattern; rows registered before it are not taken back.
    if (auto r = runnerkit::Guarded(mux, host, kName, row.pattern, std::move(m)); !r) return r;
  }
  return Ok();
}

Result<> repoRoutes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Repo> repo) {
  // The base class answers 503 for each operation, so a plain `Repo` stands in for a missing one
  // and the loop needs no null case.
  if (!repo) repo = std::make_shared<Repo>();
  for (const RepoRoute& route : kRepoRoutes) {
    runnerkit::Methods m;
    for (int i = 0; i < route.count; ++i) {
      auto op = route.bindings[i].op;
      m[std::string(route.bindings[i].method)] = [repo, op](net::ResponseWriter& w, net::Request& r) {
        ((*repo).*op)(w, r);
      };
    }
    if (auto r = runnerkit::Guarded(mux, host, kName, route.pattern, std::move(m)); !r) return r;
  }
  return Ok();
}

// The empty record of each unpushed-work answer: the guard's report, and
// for a push either the one pushed copy or the report of a whole pass.
// The repository routes answer through their own handlers and have no row.
runnerkit::Answers answers() {
  // Built by serializing a default report, so the record follows the fields `ToJSON` writes.
  const base::Json report = wipguard::ToJSON(wipguard::Report{});
  runnerkit::Answers a;
  a["GET /unpushed 200"] = runnerkit::AnyOf{{report}};
  a["POST /unpushed/push 200"] =
      runnerkit::AnyOf{{base::Json::object({{"copy", wipguard::ToJSON(wipguard::Copy{})}}), report}};
  a["GET /workspaces/{id}/unpushed 200"] = runnerkit::AnyOf{{report}};
  return a;
}

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const RepoRoute> RepoRoutes() { return kRepoRoutes; }

runnerkit::Feature New(std::shared_ptr<Port> port, std::shared_ptr<Repo> repo) {
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [port, repo](net::Mux& mux, runnerkit::Host& host) -> Result<> {
        // A failure here leaves the repository routes unregistered.
        if (auto r = unpushedRoutes(mux, host, port); !r) return r;
        return repoRoutes(mux, host, repo);
      },
      .Answers = answers()};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 130,
    .Make = [](const featurehost::Options& opts) {
      // The keys fetched here are the same two that `.Ports` declares below.
      return New(opts.Ports.Get(kUnpushedPort), opts.Ports.Get(kGitRepoPort));
    },
    .Ports = {kUnpushedPort, kGitRepoPort},
});

}  // namespace

}  // namespace qvl::features::git
