#include "features/editor/runner/editor.hpp"

#include <iterator>
#include <string>

#include "features/editor/contract/contract.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/websocket.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/workspaces/editorport/editorport.hpp"

namespace qvl::features::editor {

namespace {

using base::Json;

constexpr std::string_view kOffMessage = "this runner serves no editor doors";
constexpr std::string_view kSearchPattern = "/workspaces/{id}/search";
constexpr std::string_view kLspPattern = "/workspaces/{id}/lsp";

// The routes served over the port.
constexpr featurehost::RoutePath kServedPaths[] = {
    {kSearchPattern, "GET"},
    {kLspPattern, "GET"},
};
constexpr auto kServedRoutes = featurehost::OffRoutes("editor_off", kOffMessage, kServedPaths);
// The debugger's doors.
constexpr featurehost::RoutePath kDebugPaths[] = {
    {"/workspaces/{id}/debug/sessions", "POST GET"},
    {"/workspaces/{id}/debug/sessions/{sid}/evaluate", "POST"},
    {"/workspaces/{id}/debug/sessions/{sid}/frames/{n}", "GET"},
    {"/workspaces/{id}/debug/sessions/{sid}/cmd", "POST"},
    {"/workspaces/{id}/debug/sessions/{sid}/breakpoints", "POST"},
    {"/workspaces/{id}/debug/sessions/{sid}/timeline", "GET"},
    {"/workspaces/{id}/debug/sessions/{sid}/stream", "GET"},
};
constexpr auto kDebugRoutes = featurehost::OffRoutes("editor_off", kOffMessage, kDebugPaths);

// The port's operation for each debug door, in the table's order.
using DebugOp = void (Port::*)(const std::string&, net::ResponseWriter&, net::Request&);
constexpr DebugOp kDebugOps[] = {&Port::DebugSessions, &Port::DebugEvaluate, &Port::DebugFrame, &Port::DebugCmd,
                                 &Port::DebugBreakpoints, &Port::DebugTimeline, &Port::DebugStream};
static_assert(std::size(kDebugOps) == std::size(kDebugRoutes));

// The whole table, in registration order.
const std::vector<Route>& allRoutes() {
  static const std::vector<Route> all = [] {
    std::vector<Route> v(std::begin(kServedRoutes), std::end(kServedRoutes));
    v.insert(v.end(), std::begin(kDebugRoutes), std::end(kDebugRoutes));
    return v;
  }();
  return all;
}

// The workspace server's port, seen through the feature's interface.
class RunnerPort final : public Port {
 public:
  RunnerPort() = default;
  explicit RunnerPort(size_t kept_debug_sessions) : port_(kept_debug_sessions) {}
  std::pair<int, Json> Search(const Context& ctx, const std::string& dir, std::string_view query, bool regex,
                              bool case_sensitive, int max) override {
    return port_.Search(ctx, dir, query, regex, case_sensitive, max);
  }
  std::pair<int, Json> SearchDocs(const Context& ctx, const std::string& dir, std::string_view folder,
                                  std::string_view query, bool regex, bool case_sensitive, int max) override {
    return port_.SearchDocs(ctx, dir, folder, query, regex, case_sensitive, max);
  }
  void Lsp(const Context& ctx, net::WebSocket& ws, const std::string& dir, std::string_view lang) override {
    port_.Lsp(ctx, ws, dir, lang);
  }
  void DebugSessions(const std::string& dir, net::ResponseWriter& w, net::Request& r) override {
    port_.DebugSessions(dir, w, r);
  }
  void DebugCmd(const std::string& dir, net::ResponseWriter& w, net::Request& r) override { port_.DebugCmd(dir, w, r); }
  void DebugBreakpoints(const std::string& dir, net::ResponseWriter& w, net::Request& r) override {
    port_.DebugBreakpoints(dir, w, r);
  }
  void DebugEvaluate(const std::string& dir, net::ResponseWriter& w, net::Request& r) override {
    port_.DebugEvaluate(dir, w, r);
  }
  void DebugFrame(const std::string& dir, net::ResponseWriter& w, net::Request& r) override {
    port_.DebugFrame(dir, w, r);
  }
  void DebugTimeline(const std::string& dir, net::ResponseWriter& w, net::Request& r) override {
    port_.DebugTimeline(dir, w, r);
  }
  void DebugStream(const std::string& dir, net::ResponseWriter& w, net::Request& r) override {
    port_.DebugStream(dir, w, r);
  }

 private:
  editorport::EditorPort port_;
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

// The WebSocket to a language server. The workspace comes first, so an
// unknown one is 404 before anything else; without `lang` the answer is
// plain JSON, not an upgrade. The token may ride in this route's query, so
// nothing here prints the query.
void handleLsp(Port& port, runnerkit::Host& host, net::ResponseWriter& w, net::Request& r) {
  auto dir = host.WorkspaceDir(w, r);
  if (!dir) return;
  const std::string lang = r.Query("lang");
  if (lang.empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "lang query parameter is required");
    return;
  }
  auto ws = net::AcceptWebSocket(w, r);
  if (!ws) return;
  port.Lsp(r.Context(), **ws, *dir, lang);
  (*ws)->Drop();
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Port>& port) {
  runnerkit::Host* h = &host;
  runnerkit::Methods search;
  search["GET"] = [port, h](net::ResponseWriter& w, net::Request& r) { handleSearch(*port, *h, w, r); };
  if (auto r = runnerkit::Guarded(mux, host, kName, kSearchPattern, std::move(search)); !r) return r;
  runnerkit::Methods lsp;
  lsp["GET"] = [port, h](net::ResponseWriter& w, net::Request& r) { handleLsp(*port, *h, w, r); };
  if (auto r = runnerkit::Guarded(mux, host, kName, kLspPattern, std::move(lsp)); !r) return r;
  for (size_t i = 0; i < std::size(kDebugRoutes); ++i) {
    const Route& route = kDebugRoutes[i];
    const DebugOp op = kDebugOps[i];
    runnerkit::Methods methods;
    for (const auto& method : base::Fields(route.methods)) {
      methods[std::string(method)] = [port, h, op](net::ResponseWriter& w, net::Request& r) {
        auto dir = h->WorkspaceDir(w, r);
        if (!dir) return;
        ((*port).*op)(*dir, w, r);
      };
    }
    if (auto r = runnerkit::Guarded(mux, host, kName, route.pattern, std::move(methods)); !r) return r;
  }
  return Ok();
}

}  // namespace

std::shared_ptr<Port> NewEditorPort() { return std::make_shared<RunnerPort>(); }
std::shared_ptr<Port> NewEditorPort(size_t kept_debug_sessions) {
  return std::make_shared<RunnerPort>(kept_debug_sessions);
}

std::span<const Route> RouteTable() { return allRoutes(); }

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return featurehost::OverPortOrOff(kName, std::move(port), registerRoutes, allRoutes(), contract::Answers());
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 190, kEditorPort, Feature));

}  // namespace

}  // namespace qvl::features::editor
