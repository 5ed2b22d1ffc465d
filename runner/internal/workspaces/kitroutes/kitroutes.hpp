// The workspace routes over what a working copy carries for its agents:
// the kit panel's answer (see kit.hpp), the skills (list, read one file, plan or write one), the MCP servers its
// `.mcp.json` lists (the list, one server's tools, one call of one tool),
// and adding the local MCP door to that file.
//
//   kitroutes::Host host{.guard = ..., .wsDir = ..., .kick = [this] { kickRecall(); }};
//   if (auto r = kitroutes::Register(mux, host); !r) return r;
//
// Every listing of tools and every call starts the server it names in the
// working copy and closes it before the reply; a tools listing has 20 s, a
// call 135 s, and a request that ends first ends the server with it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

namespace qvl::kitroutes {

// What the routes need of the server.
struct Host {
  // Wraps a method table in the server's route guard.
  runnerkit::Guard guard;
  // Resolves the request's `{id}` to the workspace's physical folder and
  // its id, or answers 400/404 itself and gives nothing.
  runnerkit::WorkspaceDir wsDir;
  // Tells the search index that files changed (may be null).
  std::function<void()> kick = nullptr;
  // The person's home folder; empty when the system cannot tell it. Null
  // reads $HOME.
  std::function<std::string()> home = nullptr;
  // The conversation that runs in the live terminal `sid` of workspace
  // `scope` and its agent, ("", "") for none; null when the runner has no
  // terminal registry.
  std::function<std::pair<std::string, std::string>(std::string_view sid, std::string_view scope)> threadNow = nullptr;
  // The fleet runs in the registry's order; null without a dispatcher.
  std::function<std::vector<workspace::Run>()> runs = nullptr;
  // Where the agent programs keep their conversations; null reads the
  // home folder's.
  std::function<Result<journal::SessionRoots>()> sessionRoots = nullptr;
};

// The patterns Register puts on the router, in order.
[[nodiscard]] const std::vector<std::string_view>& Patterns();

// Registers the routes on `mux`.
[[nodiscard]] Result<> Register(net::Mux& mux, const Host& host);

}  // namespace qvl::kitroutes
