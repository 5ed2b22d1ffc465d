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
    // 5: machine.
    {"registerMachine", "/machine/env", "GET"},
    {"registerMachine", "/machine/check", "GET"},
    {"registerMachine", "/machine/check/install-command-line-tools", "POST"},
    {"registerMachine", "/machine/tunnel", "GET"},
    {"registerMachine", "/machine/tunnel/heal", "POST"},
    {"registerMachine", "/claude/mode", "GET POST DELETE"},
    // 6: journal.
    {"registerJournal", "/worklog", "GET"},
    {"registerJournal", "/recordings/upload", "POST"},
    {"registerJournal", "/work", "GET"},
    {"registerJournal", "/work/submit", "POST"},
    {"registerJournal", "/media/put", "POST"},
    // 10: Cursor.
    {"registerCursor", "/cursor/status", "GET"},
    {"registerCursor", "/workspaces/{id}/cursor/open", "POST"},
    // 12: local AI runtime (its status, model, start, stop, setup,
    // download and task routes are served by the program, beside the
    // runtime it makes).
    // 14: verified-blocks loop.
    {"registerBlockLoop", "/workspaces/{id}/blocks/loop/solve", "POST"},
    {"registerBlockLoop", "/workspaces/{id}/blocks/loop/author", "POST"},
    {"registerBlockLoop", "/workspaces/{id}/blocks/loop/verify", "POST"},
    {"registerBlockLoop", "/workspaces/{id}/blocks/loop/run", "POST"},
    {"registerBlockLoop", "/workspaces/{id}/blocks/verified", "GET"},
    // 15: workspaces.
    {"registerWorkspaces", "/workspaces/{id}/kit", "GET"},
    {"registerWorkspaces", "/workspaces/{id}/env", "GET PUT"},
    {"registerWorkspaces", "/workspaces/{id}/skills", "GET POST"},
    {"registerWorkspaces", "/workspaces/{id}/integrations", "GET"},
    {"registerWorkspaces", "/workspaces/{id}/integrations/call", "POST"},
    {"registerWorkspaces", "/workspaces/{id}/mcp/install", "POST"},
    {"registerWorkspaces", "/workspaces/{id}/exec", "POST"},
    {"registerWorkspaces", "/workspaces/{id}/checkpoint/export", "POST"},
    {"registerWorkspaces", "/workspaces/{id}/checkpoint/receive", "POST"},
    {"registerWorkspaces", "/workspaces/{id}/checkpoint/{cid}", "GET PUT DELETE"},
    {"registerWorkspaces", "/workspaces/{id}/checkpoint/{cid}/restore", "POST"},
    {"registerWorkspaces", "/workspaces/{id}/import", "POST"},
    // 18: project map.
    {"registerMap", "/workspaces/{id}/map", "GET"},
    {"registerMap", "/workspaces/{id}/map/expand", "POST"},
    {"registerMap", "/workspaces/{id}/map/inventory", "GET"},
    {"registerMap", "/workspaces/{id}/map/decide", "POST"},
    {"registerMap", "/workspaces/{id}/map/groups", "GET POST"},
    {"registerMap", "/workspaces/{id}/features", "GET POST"},
    {"registerMap", "/workspaces/{id}/features/index", "GET POST"},
    {"registerMap", "/workspaces/{id}/features/drift", "GET"},
    {"registerMap", "/workspaces/{id}/features/declare", "POST DELETE"},
    {"registerMap", "/workspaces/{id}/blocks", "GET"},
    {"registerMap", "/workspaces/{id}/blocks/shelf", "GET"},
    {"registerMap", "/workspaces/{id}/blocks/drafts", "GET"},
    {"registerMap", "/workspaces/{id}/blocks/wrap", "POST"},
    {"registerMap", "/workspaces/{id}/blocks/run", "POST"},
    // 21: phone runs.
    {"registerPocket", "/pocket/hello", "POST"},
    {"registerPocket", "/pocket/run", "POST"},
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
