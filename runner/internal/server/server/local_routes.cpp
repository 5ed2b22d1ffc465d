#include "runner/internal/server/server/local_routes.hpp"

#include <utility>

#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/workspaces/workspace/local.hpp"

namespace qvl::server {

namespace {

// Writes the refusal of a failed open: input 400, missing folder 404, no
// repository 409, anything else 500 with `other`.
void writeOpenErr(net::ResponseWriter& w, const Error& err, std::string_view other) {
  runnerkit::RefuseError(w, err,
                         {{workspace::ErrBadInput, 400, "bad_request"},
                          {workspace::ErrNotFound, 404, "not_found"},
                          {workspace::ErrNotGitRepo, 409, "not_a_git_repo"}},
                         500, other);
}

}  // namespace

Result<> registerLocalWorkspaces(net::Mux& mux, const std::function<runnerkit::Handler(runnerkit::Methods)>& guard,
                                 const workspace::Manager& m, std::function<void()> kick) {
  workspace::Manager manager = m;
  auto open = [manager, kick = std::move(kick)](net::ResponseWriter& w, net::Request& r) {
    auto body = runnerkit::DecodeObject(w, r);
    if (!body) return;
    const auto* path = body->find("path");
    const auto* init = body->find("initGit");
    if ((path && !path->is_null() && !path->is_string()) || (init && !init->is_null() && !init->is_bool())) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
      return;
    }
    auto got = workspace::OpenLocal(r.Context(), manager, path && path->is_string() ? path->as_string() : "",
                                    init && init->as_bool());
    if (!got) return writeOpenErr(w, got.error(), "open_local_failed");
    if (kick) kick();
    (void)runnerkit::WriteJSON(w, 200, workspace::EnsuredJSON(*got));
  };
  auto home = [manager](net::ResponseWriter& w, net::Request&) {
    auto got = workspace::OpenHome(manager);
    if (!got) return writeOpenErr(w, got.error(), "home_failed");
    (void)runnerkit::WriteJSON(w, 200, workspace::EnsuredJSON(*got));
  };
  if (auto r = mux.Handle("/workspaces/open-local", guard({{"POST", open}})); !r) return r;
  return mux.Handle("/workspaces/home", guard({{"POST", home}}));
}

}  // namespace qvl::server
