// The routes whose subsystems are not built yet, in one table so that what
// is left is easy to count. Each route is registered in its group's place in
// the registration order, behind the ordinary guard (token required), and
// answers every method of its table with 501 "not_implemented". Building a
// group means moving its rows out of this table into real handlers.
#include <string_view>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "runner/internal/core/server/server.hpp"

namespace qvl::server {

namespace {

struct UnbuiltRoute {
  std::string_view group;    // the route group that owns the route
  std::string_view pattern;  // the pattern as registered (no method)
  std::string_view methods;  // the route's method table, space-separated
};

// In registration order within each group.
constexpr UnbuiltRoute kUnbuilt[] = {
    // 12: local AI runtime (its status, model, start, stop, setup,
    // download and task routes are served by the program, beside the
    // runtime it makes).
    // 15: workspaces.
    // 18: project map.
    {"registerMap", "/workspaces/{id}/blocks/drafts", "GET"},
    {"registerMap", "/workspaces/{id}/blocks/run", "POST"},
};

}  // namespace

std::vector<UnbuiltRouteRow> unbuiltRoutes() {
  std::vector<UnbuiltRouteRow> rows;
  rows.reserve(std::size(kUnbuilt));
  for (const auto& route : kUnbuilt) rows.push_back({route.pattern, route.methods});
  return rows;
}

Result<> Server::registerUnbuilt(net::Mux& mux, std::string_view group) {
  for (const auto& route : kUnbuilt) {
    if (route.group != group) continue;
    Methods methods;
    for (const auto& method : base::Fields(route.methods)) {
      std::string message = fmt::format("{} {} is not built yet", method, route.pattern);
      methods[method] = [message](net::ResponseWriter& w, net::Request&) {
        writeErr(w, 501, "not_implemented", message);
      };
    }
    if (auto r = mux.Handle(route.pattern, guard(std::move(methods))); !r) {
      return Fail(Wrapf(r.error(), "{}", group));
    }
  }
  return Ok();
}

}  // namespace qvl::server
