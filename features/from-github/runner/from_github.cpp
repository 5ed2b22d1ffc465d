#include "features/from-github/runner/from_github.hpp"

#include <iterator>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/forge/forge/client.hpp"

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

constexpr std::string_view kOffMessage = "the from-github feature is not built into this runner";

runnerkit::DoorError offError() {
  return runnerkit::DoorError{.status = 503, .code = std::string(kOffCode), .message = std::string(kOffMessage)};
}

void answer(net::ResponseWriter& w, const Answer& a) {
  if (a) {
    (void)runnerkit::WriteJSONValue(w, 200, *a);
  } else {
    (void)runnerkit::WriteDoorError(w, a.error());
  }
}

// POST /github/accounts/device {host}: only the public GitHub host (with or
// without "www.") signs in through the browser.
void deviceStart(Port& port, const std::string& public_host, net::ResponseWriter& w, net::Request& r) {
  std::string host;
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return;
  bool ok = body && body->is_object();
  if (ok) {
    runnerkit::Fields f{*body};
    host = base::ToLower(base::TrimSpace(f.str("host")));
    ok = f.ok;
  }
  if (!ok) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  if (!host.empty() && host != public_host && host != "www." + public_host) {
    (void)runnerkit::WriteErr(w, 400, "unsupported_host",
                              "Sign-in through the browser works for " + public_host + " only. Add an account on " +
                                  host + " with a token.");
    return;
  }
  if (!port.AccountsReady()) {
    (void)runnerkit::WriteErr(w, 503, "accounts_unavailable", "account profiles are not available on this runner");
    return;
  }
  answer(w, port.DeviceStart(r.Context(), public_host));
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Port>& port,
                        const std::string& public_host) {
  for (const Route& route : kRoutes) {
    runnerkit::Methods m;
    if (port && route.pattern == "/github/accounts/device") {
      m["POST"] = [port, public_host](net::ResponseWriter& w, net::Request& r) { deviceStart(*port, public_host, w, r); };
    } else if (port && route.pattern == "/github/accounts/device/{handle}") {
      m["GET"] = [port](net::ResponseWriter& w, net::Request& r) {
        answer(w, port->DevicePoll(r.Context(), r.PathValue("handle")));
      };
    } else {
      if (auto r = runnerkit::RegisterOff(mux, host, kName, std::span<const Route>(&route, 1)); !r) return r;
      continue;
    }
    if (auto r = mux.Handle(route.pattern, host.Guard(std::move(m))); !r) {
      return Fail(Wrapf(r.error(), "feature {}", kName));
    }
  }
  return Ok();
}

}  // namespace

bool Port::AccountsReady() { return false; }
Answer Port::DeviceStart(const Context&, std::string_view) { return std::unexpected(offError()); }
Answer Port::DevicePoll(const Context&, std::string_view) { return std::unexpected(offError()); }

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [port](net::Mux& mux, runnerkit::Host& host) -> Result<> {
        return registerRoutes(mux, host, port, forge::githubHost());
      },
      .Answers = {}};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 80,
    .Make = [](const featurehost::Options& opts) { return Feature(opts.Ports.Get(kGitHubPort)); },
    .Ports = {kGitHubPort},
});

}  // namespace

}  // namespace qvl::features::from_github
