#include "features/calls/runner/calls.hpp"

#include <iterator>
#include <string>
#include <utility>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::calls {

namespace {

constexpr std::string_view kUnbuilt = "the calls feature is not built into this runner";

constexpr Route kRoutes[] = {
    {"/screen/agents", "GET", kOffCode, kUnbuilt},
    {"/screen/agents/touch", "POST", kOffCode, kUnbuilt},
    {"/screen/agents/pause", "POST", kOffCode, kUnbuilt},
    {"/screen/ask", "GET", kOffCode, kOffMessage},
    {"/screen/grants/ask", "POST", kOffCode, kUnbuilt},
    {"/screen/control/desks", "GET POST", kOffCode, kUnbuilt},
    {"/screen/control/desks/{name}", "DELETE", kOffCode, kUnbuilt},
    {"/voice/status", "GET", kOffCode, kUnbuilt},
    {"/screen/frame", "GET", kOffCode, kOffMessage},
    {"/screen/stream", "GET", kOffCode, kOffMessage},
    {"/screen/control/stream", "GET", kOffCode, kOffMessage},
    {"/screen/control/rtc/stream", "GET", kOffCode, kOffMessage},
    {"/screen/rtc/host", "GET", kOffCode, kOffMessage},
    {"/voice/speak", "POST", kOffCode, kUnbuilt},
};

// The machine's routes that this runner serves through the `Machine`.
bool built(std::string_view pattern) {
  return pattern == "/screen/ask" || pattern == "/screen/frame" || pattern == "/screen/stream" ||
         pattern == "/screen/control/stream" || pattern == "/screen/control/rtc/stream" ||
         pattern == "/screen/rtc/host";
}

Result<> registerMachine(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Machine>& m) {
  auto handle = [&](std::string_view pattern, runnerkit::Methods methods) -> Result<> {
    if (auto r = mux.Handle(std::string(pattern), host.Guard(std::move(methods))); !r) {
      return Fail(Wrapf(r.error(), "feature {}", kName));
    }
    return {};
  };
  if (auto r = handle("/screen/ask",
                      {{"GET", [m](net::ResponseWriter& w, net::Request&) {
                          (void)runnerkit::WriteJSONValue(w, 200, m->ScreenAsk());
                        }}});
      !r) {
    return r;
  }
  if (auto r = handle("/screen/frame", {{"GET", [m](net::ResponseWriter& w, net::Request& req) {
                                           auto png = m->ScreenFrame(req.Context());
                                           if (!png) return m->WriteErr(w, png.error());
                                           w.Header().Set("Content-Type", "image/png");
                                           w.Header().Set("Content-Length", std::to_string(png->size()));
                                           w.Header().Set("Cache-Control", "no-store");
                                           w.WriteHeader(200);
                                           (void)w.Write(*png);
                                         }}});
      !r) {
    return r;
  }
  for (std::string_view p : {"/screen/stream", "/screen/control/stream"}) {
    if (auto r = handle(p, {{"GET", [m](net::ResponseWriter& w, net::Request& req) { m->ScreenStream(w, req); }}});
        !r) {
      return r;
    }
  }
  if (auto r = handle("/screen/control/rtc/stream",
                      {{"GET", [m](net::ResponseWriter& w, net::Request& req) { m->ScreenRTC(w, req); }}});
      !r) {
    return r;
  }
  return handle("/screen/rtc/host",
                {{"GET", [m](net::ResponseWriter& w, net::Request& req) { m->ScreenRTCHost(w, req); }}});
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature New(std::shared_ptr<Port> agents, std::shared_ptr<Machine> machine) {
  (void)agents;  // the screen agents' routes arrive with their handlers
  auto routes = [machine](net::Mux& mux, runnerkit::Host& host) -> Result<> {
    if (!machine) return runnerkit::RegisterOff(mux, host, kName, kRoutes);
    std::vector<Route> off;
    for (const Route& r : kRoutes) {
      if (!built(r.pattern)) off.push_back(r);
    }
    if (auto r = runnerkit::RegisterOff(mux, host, kName, off); !r) return r;
    return registerMachine(mux, host, machine);
  };
  return runnerkit::Feature{.Name = std::string(kName), .Routes = std::move(routes), .Answers = {}};
}

runnerkit::Feature Feature() { return New(nullptr, nullptr); }

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 120,
    .Make = [](const featurehost::Options& opts) { return New(opts.Ports.Get(kScreenAgentsPort), opts.Ports.Get(kCallsPort)); },
    .Ports = {kScreenAgentsPort, kCallsPort},
});

}  // namespace

}  // namespace qvl::features::calls
