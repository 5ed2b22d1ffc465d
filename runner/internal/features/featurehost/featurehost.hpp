// The feature host: the glue between the runner's one server and its
// features. It says what a feature may ask of the server (the feature
// host's `Server`), keeps the registry through which every feature joins
// the table from its own folder (registry.hpp), fills the features' ports
// (ports.hpp) from the server, turns the server into the one `Host` every
// feature receives, and mounts everything on the router with `Mount`. It
// never names a feature: the table is whatever the program linked in.
//
// The service wiring calls `Mount` once, right after the server's own route
// groups were registered, on the same router, before the listener serves:
//
//   net::Mux mux;
//   auto srv = server::NewServer(manager, token, bins, dispatcher, options);
//   if (auto r = srv->Register(mux); !r) return r;
//   featurehost::Options opts{.Lifetime = root_ctx};
//   if (auto r = featurehost::Mount(mux, *srv, opts); !r) return r;  // a conflicting pattern fails here
//   ... serve mux.AsHandler() ...
//
// Nothing mounted is ever removed: the host, its adapters and the ports live
// as long as the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::server {
class Server;
}  // namespace qvl::server

namespace qvl::featurehost {

// What the host needs of the runner's server.
class Server {
 public:
  virtual ~Server() = default;
  // The port `name` (one a feature listed in its registration), held as
  // the type of that port's key; empty when the server does not offer it. A
  // feature whose port is missing answers its routes with 503 and its own
  // code.
  [[nodiscard]] virtual AnyPort Port(std::string_view name) = 0;
  // The route guard around `methods`, the token always required.
  [[nodiscard]] virtual runnerkit::Handler Guard(runnerkit::Methods methods) = 0;
  // The folder of workspace `id` with links resolved; an empty id gives the
  // workspaces root. A bad id is answered 400 "bad_request", a missing
  // folder 404 "not_found" "workspace not found", and the result is empty.
  [[nodiscard]] virtual std::optional<std::string> Workspace(net::ResponseWriter& w, std::string_view id) = 0;
  // As `Workspace` for the request's path value `id` (an empty id is bad).
  [[nodiscard]] virtual std::optional<std::string> WorkspaceDir(net::ResponseWriter& w, net::Request& r) = 0;
  // The workspaces root; empty when the server has no manager.
  [[nodiscard]] virtual std::string WorkspacesRoot() = 0;
};

// The one `Host` over `srv`; `srv` must outlive it.
[[nodiscard]] std::shared_ptr<runnerkit::Host> NewHost(Server& srv);

// The `Machine`: the eight operations of `Host` that need no HTTP. Its
// `Go` runs tasks under the runner's panic-safe starter; destroying the
// machine (or the host) ends the Context of the tasks it started and waits
// for them.
[[nodiscard]] std::shared_ptr<runnerkit::Machine> NewMachine();

// The stateless `Cloud`: `Do` is `CloudDo`, `Linked` checks the same
// credential `CloudDo` needs.
[[nodiscard]] std::shared_ptr<runnerkit::Cloud> NewCloud();

// Mounts the registered features on `mux` over `srv`: fills a copy of
// `opts` with each port a feature listed and `opts` lacks, asking `srv`
// once for each (in table order, a feature's ports in the order it listed
// them), makes the one host, builds the table and calls each feature's
// `Routes` in table order. Fails when a port, given or from `srv`, is of
// another type than its feature's key, when a maker returns a feature of
// another name than the one it registered, and at the first pattern the
// router refuses (a duplicate or a conflict with a pattern registered
// before). Called once per process, after `Register`.
[[nodiscard]] Result<> Mount(net::Mux& mux, Server& srv, Options opts);

// `Mount` over the runner's workspace server (through `ServerOf`).
[[nodiscard]] Result<> Mount(net::Mux& mux, server::Server& srv, Options opts);

// Ends the Context of every background task that mounted features started
// through their host's `Go`, and waits for them. The mounted hosts live as
// long as the process, so the serving entry calls this on its way out,
// once the server no longer takes requests.
void StopMountedTasks();

// The feature host's `Server` over the runner's workspace server: `Guard`,
// `Workspace`, `WorkspaceDir` and `WorkspacesRoot` answer through it;
// `Port` gives the chats port (`NewChatsPort`) as "Chats" and nothing
// else. `srv` must outlive the result.
[[nodiscard]] std::shared_ptr<Server> ServerOf(server::Server& srv);

// Whether data of `kind` that belongs to `folder` may leave the machine:
// no for a kind outside the nine of the egress table; yes in a personal
// folder; otherwise what the egress table says for the zones mode ("strict"
// when the zones file is absent or unreadable), "strip" counting as no. The
// zones file is read on every call.
[[nodiscard]] bool MayLeave(std::string_view kind, std::string_view folder);

// ---- control-plane calls ----

// The most of a control-plane reply body that is kept: 8 MiB.
inline constexpr size_t kCloudReplyLimit = size_t{8} << 20;
// The limit on one whole control-plane exchange: 30 s.
inline constexpr std::chrono::seconds kCloudTimeout{30};

// The control-plane base address: QUORVEL_CONTROL_URL with white space and
// trailing "/" removed, else the built-in address. Every control-plane
// client of the runner starts its URLs here.
[[nodiscard]] std::string ControlBase();

// One call to the control plane by the runner's one convention: `method` on
// `base` followed by `path`; a body (bytes unchanged, or a value encoded as
// JSON) with "Content-Type: application/json"; the credential applied (the
// model key in its header, "Authorization: Bearer <token>"); then each of
// `headers` set, one value per name, replacing one set before; the whole
// exchange within 30 s; at most 8 MiB of the reply kept, the rest dropped
// without an error. Any status comes back as it is; transport failures and
// time-outs are errors.
[[nodiscard]] Result<runnerkit::CloudReply> SendControl(const Context& ctx, std::string_view base,
                                                        const std::vector<std::pair<std::string, std::string>>& auth,
                                                        std::string_view method, std::string_view path,
                                                        const runnerkit::CloudBody& body,
                                                        const net::Header* headers);

// The credential headers of the machine's control-plane link: resolved
// afresh (model key from QUORVEL_LLM_KEY or ANTHROPIC_API_KEY, bearer from
// QUORVEL_M2M_TOKEN, ~/.quorvel/m2m.token or ~/.quorvel/session.token).
// ErrNotLinked when no credential is found or it holds no bearer token.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> LinkedCredential();

// One authenticated call to the control plane for a feature: with no
// bearer token (`LinkedCredential` fails) it returns ErrNotLinked and sends
// nothing; otherwise `SendControl` on `ControlBase()`.
[[nodiscard]] Result<runnerkit::CloudReply> CloudDo(const Context& ctx, std::string_view method,
                                                    std::string_view path, const runnerkit::CloudBody& body,
                                                    const net::Header* headers);

// `CloudDo` with the one header "X-QVL-Agent: qvl-tasks": the default caller
// with which the delivery lanes read the board on the control plane.
[[nodiscard]] Result<runnerkit::CloudReply> cloudCall(const Context& ctx, std::string_view method,
                                                      std::string_view path, const runnerkit::CloudBody& body);
// `cloudCall` in the form the delivery lanes' gatherer takes it
// (lanegather::setDefaultCloud), which both programs install: a JSON body
// or none, and the reply's status and body.
[[nodiscard]] Result<std::pair<int, std::string>> laneCloud(const Context& ctx, std::string_view method,
                                                            std::string_view path, const base::Json* body);

}  // namespace qvl::featurehost
