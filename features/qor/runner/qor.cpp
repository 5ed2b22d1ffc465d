#include "features/qor/runner/qor.hpp"

#include <iterator>
#include <string>

#include "features/qor/contract/contract.hpp"
#include "features/qor/runner/chats.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::qor {

namespace {

constexpr Route kRoutes[] = {
    {"/qor/offers", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/asks", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/asks/state", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/answers", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/awake", "GET PUT", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/status", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/shifts", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/seeds", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/pause", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/sleep", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/touch", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/status", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/tick", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/now", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/enabled", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/proposals/{id}", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/muted/{kind}", "DELETE", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}", "DELETE", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}/enabled", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}/tick", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}/proposals/{pid}", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/journal/stream", "GET", "qor_off", "the qor feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<ChatsPort>& chats) {
  // The chat routes come first, where the table had them.
  if (auto r = RegisterChatRoutes(mux, host, chats); !r) return r;
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature(std::shared_ptr<ChatsPort> chats) {
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [chats](net::Mux& mux, runnerkit::Host& host) { return registerRoutes(mux, host, chats); },
      .Answers = contract::Answers()};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 70,
    .Make = [](const featurehost::Options& opts) { return Feature(opts.Ports.Get(kChatsPort)); },
    .Ports = {kChatsPort, kJournalStreamPort, kLifePort},
});

}  // namespace

}  // namespace qvl::features::qor
