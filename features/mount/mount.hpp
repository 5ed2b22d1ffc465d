// Registering a feature's routes behind the host's guard, each refusal of
// the router named after the feature.
//
//   if (auto r = mount::Guarded(mux, host, kName, "/timer", {{"GET", handleTimer}}); !r) return r;
//   return mount::Members(mux, host, kName, port, std::span(kRows));   // rows of member functions
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::mount {

// Registers `methods` at `pattern` behind `Host::Guard`; a pattern the
// router refuses fails as "feature <feature>: ...".
[[nodiscard]] Result<> Guarded(net::Mux& mux, runnerkit::Host& host, std::string_view feature,
                               std::string_view pattern, runnerkit::Methods methods);

// A handler that is a member function of the object serving the routes.
template <class T>
using MemberOp = void (T::*)(net::ResponseWriter&, net::Request&);

// One route served by members of one object: its pattern and, per method,
// the member that answers it.
template <class T>
struct MemberRoute {
  const char* pattern;
  std::vector<std::pair<const char*, MemberOp<T>>> methods;
};

// Registers `rows` in order with `Guarded`, every method calling its member
// on `obj`, which lives as long as the routes that hold it.
template <class T>
[[nodiscard]] Result<> Members(net::Mux& mux, runnerkit::Host& host, std::string_view feature,
                               const std::shared_ptr<T>& obj, std::span<const MemberRoute<T>> rows) {
  for (const MemberRoute<T>& row : rows) {
    runnerkit::Methods methods;
    for (const auto& [method, op] : row.methods) {
      methods[method] = [obj, op](net::ResponseWriter& w, net::Request& r) { ((*obj).*op)(w, r); };
    }
    if (auto r = Guarded(mux, host, feature, row.pattern, std::move(methods)); !r) return r;
  }
  return Ok();
}

}  // namespace qvl::features::mount
