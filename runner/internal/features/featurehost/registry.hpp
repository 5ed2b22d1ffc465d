// The feature registry: how the runner's features join its table without
// the feature host naming any of them. Each feature registers itself, from
// its own folder, with a static `Registrar` in its .cpp: its name, its place
// in the table, its maker (a function of the host's `Options`, whose ports
// it reads) and the ports `Mount` asks the server for when the wiring gave
// none:
//
//   // the timer feature's timer.cpp
//   namespace {
//   const featurehost::Registrar kRegistrar({
//       .Name = "timer",
//       .Place = 130,
//       .Make = [](const featurehost::Options& opts) { return TimerFeature(opts.Ports.Get(kClockPort)); },
//       .Ports = {kClockPort},
//   });
//   }  // namespace
//
// `Features` builds the table from whatever registered, ordered by place.
// A registrar runs only if the linker keeps its object file, and nothing
// refers to it by name: a program or test that mounts the features links
// them whole (`qvl_link_features` in cmake/qvl.cmake), and each feature's
// CMakeLists joins that set with `qvl_feature`.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::featurehost {

// What the service wiring hands to `Mount`, and what every feature's maker
// receives: the runner's lifetime and the ports. A port given here wins
// over the server's; a registered port missing here is filled by `Mount`
// from the server.
struct Options {
  // The runner's lifetime (the root context); absent when not given.
  std::optional<Context> Lifetime;
  // The features' ports, by name (see ports.hpp).
  PortSet Ports;
};

// Makes a feature's row from the host's options.
using Maker = std::function<runnerkit::Feature(const Options& opts)>;

// One feature as it registers itself.
struct Registration {
  // The feature's name, the `Name` of the feature its maker returns; no two
  // features share one.
  std::string Name;
  // Its place in the table: the table runs from the lowest place up, and no
  // two features share one. The runner's features are spaced by ten, so
  // that a new one can go between two without moving the others.
  int Place = 0;
  // Makes the feature.
  Maker Make;
  // The ports of the feature that `Mount` asks the server for when the
  // wiring gave none, in the order asked; no two features list one name.
  std::vector<PortId> Ports;
};

// The registration of a feature that takes no port: `make()` makes it.
//
//   const featurehost::Registrar kRegistrar(featurehost::Plain(kName, 10, Feature));
[[nodiscard]] Registration Plain(std::string_view name, int place, runnerkit::Feature (*make)());

// The registration of a feature over one port: `make` receives the port
// held under `key` (null when none is), which `Mount` asks the server for.
//
//   const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 140, kAIPort, Feature));
template <class T>
[[nodiscard]] Registration OnPort(std::string_view name, int place, PortKey<T> key,
                                  runnerkit::Feature (*make)(std::shared_ptr<T>)) {
  return Registration{.Name = std::string(name),
                      .Place = place,
                      .Make = [key, make](const Options& opts) { return make(opts.Ports.Get(key)); },
                      .Ports = {key}};
}

// `OnPort` for a port that only the wiring gives: `Mount` never asks the
// server for it.
template <class T>
[[nodiscard]] Registration OnGivenPort(std::string_view name, int place, PortKey<T> key,
                                       runnerkit::Feature (*make)(std::shared_ptr<T>)) {
  Registration r = OnPort(name, place, key, make);
  r.Ports.clear();
  return r;
}

// Adds `r` to the table. Refused, with the table unchanged, when `r` has no
// name or no maker, when its name or its place is taken, or when it lists a
// port another feature (or itself) already listed.
[[nodiscard]] Result<> RegisterFeature(Registration r);

// Registers one feature while the program starts, as a static object in the
// feature's own .cpp. A refused registration is a fault of the build (two
// features claiming one name or place): the registrar writes the refusal to
// standard error and ends the program before `main`, so no runner ever
// serves a table that is missing a feature.
class Registrar {
 public:
  explicit Registrar(Registration r);
};

// One route of a feature's table: its pattern and its methods
// (space-separated).
struct RoutePath {
  std::string_view pattern;
  std::string_view methods;
};

// The route table of a feature whose routes all answer 503 with one code
// and message while it is off:
//
//   constexpr featurehost::RoutePath kPaths[] = {{"/timers", "GET POST"}, {"/timers/{id}", "DELETE"}};
//   constexpr auto kRoutes = featurehost::OffRoutes(kOffCode, kOffMessage, kPaths);
template <size_t N>
[[nodiscard]] constexpr std::array<runnerkit::OffRoute, N> OffRoutes(std::string_view code, std::string_view message,
                                                                     const RoutePath (&paths)[N]) {
  std::array<runnerkit::OffRoute, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = {paths[i].pattern, paths[i].methods, code, message};
  return out;
}

// The row of the feature `name` whose routes `registerRoutes(mux, host,
// port)` registers over its one port (which may be null):
//
//   runnerkit::Feature Feature(std::shared_ptr<Port> port) {
//     return featurehost::OverPort(kName, std::move(port), registerRoutes);
//   }
template <class P, class Register>
[[nodiscard]] runnerkit::Feature OverPort(std::string_view name, std::shared_ptr<P> port, Register registerRoutes,
                                          runnerkit::Answers answers = {}) {
  return runnerkit::Feature{.Name = std::string(name),
                            .Routes = [port = std::move(port), registerRoutes](net::Mux& mux, runnerkit::Host& host) {
                              return registerRoutes(mux, host, port);
                            },
                            .Answers = std::move(answers)};
}

// `OverPort`, but while the port is null every route of `off` answers 503
// with its code and message instead. The row keeps `name` and `off`, the
// feature's constants.
template <class P, class Register>
[[nodiscard]] runnerkit::Feature OverPortOrOff(std::string_view name, std::shared_ptr<P> port, Register registerRoutes,
                                               std::span<const runnerkit::OffRoute> off,
                                               runnerkit::Answers answers = {}) {
  if (port) return OverPort(name, std::move(port), registerRoutes, std::move(answers));
  return runnerkit::Feature{
      .Name = std::string(name),
      .Routes = [name, off](net::Mux& mux, runnerkit::Host& host) { return runnerkit::RegisterOff(mux, host, name, off); },
      .Answers = std::move(answers)};
}

// The registered features in table order.
[[nodiscard]] std::vector<Registration> Registered();

// The table: every registered feature made from `opts`, in table order.
[[nodiscard]] std::vector<runnerkit::Feature> Features(const Options& opts);

}  // namespace qvl::featurehost
