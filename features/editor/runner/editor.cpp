#include "features/editor/runner/editor.hpp"

#include <iterator>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/codemap/doctree/doctree.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/search.hpp"

namespace qvl::features::editor {

namespace {

using base::Json;

constexpr std::string_view kOffMessage = "the editor feature is not built into this runner";
constexpr std::string_view kSearchPattern = "/workspaces/{id}/search";

// The search, as it answers while the port is missing.
constexpr Route kSearchRoute[] = {
    {kSearchPattern, "GET", "editor_off", kOffMessage},
};
// The routes whose handlers are not built yet.
constexpr Route kOffRoutes[] = {
    {"/workspaces/{id}/debug/sessions", "POST GET", "editor_off", kOffMessage},
    {"/workspaces/{id}/debug/sessions/{sid}/evaluate", "POST", "editor_off", kOffMessage},
    {"/workspaces/{id}/debug/sessions/{sid}/frames/{n}", "GET", "editor_off", kOffMessage},
    {"/workspaces/{id}/lsp", "GET", "editor_off", kOffMessage},
    {"/workspaces/{id}/debug/sessions/{sid}/cmd", "POST", "editor_off", kOffMessage},
    {"/workspaces/{id}/debug/sessions/{sid}/breakpoints", "POST", "editor_off", kOffMessage},
    {"/workspaces/{id}/debug/sessions/{sid}/timeline", "GET", "editor_off", kOffMessage},
    {"/workspaces/{id}/debug/sessions/{sid}/stream", "GET", "editor_off", kOffMessage},
};

// The whole table, in registration order.
const std::vector<Route>& allRoutes() {
  static const std::vector<Route> all = [] {
    std::vector<Route> v(std::begin(kSearchRoute), std::end(kSearchRoute));
    v.insert(v.end(), std::begin(kOffRoutes), std::end(kOffRoutes));
    return v;
  }();
  return all;
}

Json hitsOf(const auto& hits) {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(ToJSON(h));
  return list;
}

std::pair<int, Json> failure(int status, std::string_view code, std::string message) {
  Json j = Json::object();
  j["error"] = std::string(code);
  j["message"] = std::move(message);
  return {status, std::move(j)};
}

class EditorPort final : public Port {
 public:
  std::pair<int, Json> Search(const Context& ctx, const std::string& dir, std::string_view query, bool regex,
                              bool case_sensitive, int max) override {
    auto found = gitops::grepTree(ctx, dir, query, regex, case_sensitive, max);
    if (!found) return failure(409, "search_failed", found.error().Message());
    Json j = Json::object();
    j["hits"] = hitsOf(found->hits);
    j["truncated"] = found->truncated;
    return {200, std::move(j)};
  }

  std::pair<int, Json> SearchDocs(const Context& ctx, const std::string& dir, std::string_view folder,
                                  std::string_view query, bool regex, bool case_sensitive, int max) override {
    auto cleaned = doctree::ReadDir(folder);
    if (!cleaned) return failure(400, "bad_request", cleaned.error().Message());
    if (!cleaned->empty()) {
      if (auto c = gitops::checkedPath(dir, *cleaned); !c) return failure(400, "bad_request", c.error().Message());
    }
    auto found = doctree::Search(ctx, dir, *cleaned, query, regex, case_sensitive, max <= 0 ? 40 : max);
    if (!found) return failure(409, "search_failed", found.error().Message());
    Json j = Json::object();
    j["hits"] = hitsOf(found->hits);
    j["truncated"] = found->truncated;
    j["scope"] = "docs";
    j["dir"] = *cleaned;
    return {200, std::move(j)};
  }
};

// The search answers code and document lines: it is for the person at this
// machine, not for a call that came through the relay.
void handleSearch(Port& port, runnerkit::Host& host, net::ResponseWriter& w, net::Request& r) {
  if (runnerkit::Relayed(r)) {
    (void)runnerkit::WriteErr(w, 403, "relay_door_closed",
                              "searching a working copy is not reachable through Quorvel cloud: use it on the "
                              "machine itself");
    return;
  }
  auto dir = host.WorkspaceDir(w, r);
  if (!dir) return;
  const std::string q = r.Query("q");
  if (base::TrimSpace(q).empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "q is required");
    return;
  }
  auto max = base::Atoi(r.Query("max"));
  const int m = max ? *max : 0;
  const bool regex = r.Query("regex") == "1";
  const bool case_sensitive = r.Query("case") == "1";
  auto [status, body] = r.Query("docs") == "1"
                            ? port.SearchDocs(r.Context(), *dir, r.Query("dir"), q, regex, case_sensitive, m)
                            : port.Search(r.Context(), *dir, q, regex, case_sensitive, m);
  (void)runnerkit::WriteJSONValue(w, status, body);
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Port>& port) {
  if (!port) return runnerkit::RegisterOff(mux, host, kName, allRoutes());
  runnerkit::Host* h = &host;
  runnerkit::Methods methods;
  methods["GET"] = [port, h](net::ResponseWriter& w, net::Request& r) { handleSearch(*port, *h, w, r); };
  if (auto r = mux.Handle(std::string(kSearchPattern), host.Guard(std::move(methods))); !r) {
    return Fail(Wrapf(r.error(), "feature {}", kName));
  }
  return runnerkit::RegisterOff(mux, host, kName, kOffRoutes);
}

}  // namespace

std::shared_ptr<Port> NewEditorPort() { return std::make_shared<EditorPort>(); }

std::span<const Route> RouteTable() { return allRoutes(); }

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [port](net::Mux& mux, runnerkit::Host& host) { return registerRoutes(mux, host, port); },
      .Answers = {}};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 190,
    .Make = [](const featurehost::Options& opts) { return Feature(opts.Ports.Get(kEditorPort)); },
    .Ports = {kEditorPort},
});

}  // namespace

}  // namespace qvl::features::editor
