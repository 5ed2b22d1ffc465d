#include "features/memory/runner/memory.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::memory {

namespace {

constexpr Route kRoutes[] = {
    {"/knowledge/status", "GET", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/sources", "GET", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/scrape", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/crawl", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/search", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/map", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/extract", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/github/search", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/recall", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/recall/status", "GET", "memory_unavailable", "live memory is not wired on this runner"},
    {"/recall/reindex", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/recall/graph", "GET", "memory_unavailable", "live memory is not wired on this runner"},
    {"/memory", "GET", "memory_unavailable", "live memory is not wired on this runner"},
    {"/memory/remember", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/memory/journal", "GET", "memory_unavailable", "live memory is not wired on this runner"},
    {"/memory/forget", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/memory/consolidate", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains", "GET POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}", "DELETE", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}/token", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}/import", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}/graph", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}/upload", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}/snapshot", "POST", "memory_unavailable", "live memory is not wired on this runner"},
    {"/brains/{id}/mcp", "POST GET DELETE", "memory_unavailable", "live memory is not wired on this runner"},
    {"/knowledge/sources/{id}", "DELETE", "memory_unavailable", "live memory is not wired on this runner"},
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
    .Place = 90,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kMemoryPort},
});

}  // namespace

}  // namespace qvl::features::memory
