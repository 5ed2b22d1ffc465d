// The "editor" runner feature: the editor services: search, debugger and
// language servers.
//
// The working-copy search (GET /workspaces/{id}/search, code lines or
// documents only) is served over the feature's port; it answers code and
// document lines, so a request that came through the relay is refused.
// GET /workspaces/{id}/lsp?lang=x upgrades to a WebSocket that the port
// bridges to a language server in the workspace folder. The debugger's
// doors under /workspaces/{id}/debug/sessions go to the port's debugger,
// which answers them itself. The route table is registered in full, every
// pattern behind the host's guard, and each route without its handler
// answers 503 with the code "editor_off", as every route does while the
// port is missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::editor::Feature(qvl::features::editor::NewEditorPort());
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
//
// Its routes, settings and limits, for the person who runs it: docs/editor.md.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::editor {

// The feature's name.
inline constexpr std::string_view kName = "editor";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "editor_off";

// The editor services. Each operation gives the HTTP status and the reply.
class Port {
 public:
  virtual ~Port() = default;
  // The lines of the working copy at `dir` that match `query` (a fixed
  // string, or a pattern with `regex`; case ignored unless
  // `case_sensitive`), at most `max` (1..5000, else 500): 200 {hits,
  // truncated}, or 409 "search_failed".
  [[nodiscard]] virtual std::pair<int, base::Json> Search(const Context& ctx, const std::string& dir,
                                                          std::string_view query, bool regex, bool case_sensitive,
                                                          int max) = 0;
  // The same over the documents under `folder` only: 200 {hits, truncated,
  // scope "docs", dir}, 400 for a folder that holds no documents, or 409
  // "search_failed".
  [[nodiscard]] virtual std::pair<int, base::Json> SearchDocs(const Context& ctx, const std::string& dir,
                                                              std::string_view folder, std::string_view query,
                                                              bool regex, bool case_sensitive, int max) = 0;
  // Runs the language-server bridge of `lang` in `dir` over the accepted
  // WebSocket; returns when it has ended.
  virtual void Lsp(const Context& ctx, net::WebSocket& ws, const std::string& dir, std::string_view lang) = 0;
  // The debugger's doors for the workspace folder `dir`; each writes its
  // own reply (JSON, or plain text for a failure).
  virtual void DebugSessions(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
  virtual void DebugCmd(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
  virtual void DebugBreakpoints(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
  virtual void DebugEvaluate(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
  virtual void DebugFrame(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
  virtual void DebugTimeline(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
  virtual void DebugStream(const std::string& dir, net::ResponseWriter& w, net::Request& r) = 0;
};

// The runner's editor port, the workspace server's: code search through
// git's grep of the working copy, document search through the document
// tree, language servers through the WebSocket bridge, and the runner's
// one debugger.
[[nodiscard]] std::shared_ptr<Port> NewEditorPort();
// The same, its debugger keeping `kept_debug_sessions` finished sessions
// (eight in the one above).
[[nodiscard]] std::shared_ptr<Port> NewEditorPort(size_t kept_debug_sessions);
// The key of the port "Editor"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kEditorPort{"Editor"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "editor", `Routes` registering the route
// table through `Host::Guard` (the search and the language servers served
// over `port` when it is given), and the contract's answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::editor
