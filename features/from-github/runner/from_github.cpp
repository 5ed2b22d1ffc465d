#include "features/from-github/runner/from_github.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::from_github {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/standup", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/auth", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/draft", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/{number}", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/{number}/conversation", "POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/{number}/merge", "PUT", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/{number}/checkout", "POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/{number}/files", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/pulls/{number}/commits", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/issues", "GET POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/notifications", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/runs", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/runs/jobs", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/runs/rerun", "POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/checks", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/workspaces/{id}/github/runs/log", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/accounts", "GET POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/repos", "GET POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/owners", "GET", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/accounts/{id}", "DELETE", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/accounts/{id}/{action}", "GET POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/accounts/device", "POST", "from_github_off", "the from-github feature is not built into this runner"},
    {"/github/accounts/device/{handle}", "GET", "from_github_off", "the from-github feature is not built into this runner"},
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
    .Place = 80,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kGitHubPort},
});

}  // namespace

}  // namespace qvl::features::from_github
