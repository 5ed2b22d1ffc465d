#include "features/git/runner/git.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::git {

namespace {

constexpr Route kRoutes[] = {
    {"/unpushed", "GET", "git_off", "the git feature is not built into this runner"},
    {"/unpushed/push", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/unpushed", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/status", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/log", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/trail", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/diff", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/commit", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/push", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/outgoing", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/pull", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/branches", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/changes", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/show", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/checkout", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/update", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/lock/clear", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/events", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/fetch", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/merge", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/conflict", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/remote", "GET POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/remote/check", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/auth", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/pulls", "GET POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/pulls/{number}/comments", "GET POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/pulls/{number}/review", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/review", "POST GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/review/settings", "GET PUT", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/review/{rid}", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/review/{rid}/cancel", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/blame", "GET", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/rebase", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/identity", "GET", "git_off", "the git feature is not built into this runner"},
    {"/git/access", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/account", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/account/export", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/ssh-key", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/resolve", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/restore", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/stash", "GET POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/cherry-pick", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/revert", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/branch", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/branch/update", "POST", "git_off", "the git feature is not built into this runner"},
    {"/workspaces/{id}/git/tag", "POST DELETE", "git_off", "the git feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 130,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kUnpushedPort, kGitRepoPort},
});

}  // namespace

}  // namespace qvl::features::git
