#include "features/editor/runner/editor.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::editor {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/search", "GET", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions", "POST GET", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions/{sid}/evaluate", "POST", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions/{sid}/frames/{n}", "GET", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/lsp", "GET", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions/{sid}/cmd", "POST", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions/{sid}/breakpoints", "POST", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions/{sid}/timeline", "GET", "editor_off", "the editor feature is not built into this runner"},
    {"/workspaces/{id}/debug/sessions/{sid}/stream", "GET", "editor_off", "the editor feature is not built into this runner"},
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
    .Place = 190,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kEditorPort},
});

}  // namespace

}  // namespace qvl::features::editor
