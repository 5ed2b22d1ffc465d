// The feature host: the glue between the runner's one server and its
// twenty-two features. It says what a feature may ask of the server (the
// feature host's `Server`, nineteen operations, most of which hand out a
// port), fills the ports of `Options` from the server, builds the table of
// features in its fixed order, turns the server into the one `Host` every
// feature receives, and mounts everything on the router with `Mount`.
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

#include "features/agents/runner/agents.hpp"
#include "features/ai/runner/ai.hpp"
#include "features/atlas/runner/atlas.hpp"
#include "features/browser/runner/browser.hpp"
#include "features/calls/runner/calls.hpp"
#include "features/delivery/runner/delivery.hpp"
#include "features/editor/runner/editor.hpp"
#include "features/experiments/runner/experiments.hpp"
#include "features/from-github/runner/from_github.hpp"
#include "features/git/runner/git.hpp"
#include "features/memory/runner/memory.hpp"
#include "features/nodes/runner/nodes.hpp"
#include "features/qor/runner/qor.hpp"
#include "features/terminal/runner/terminal.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::net {
class Mux;
class Header;
}  // namespace qvl::net

namespace qvl::server {
class Server;
}  // namespace qvl::server

namespace qvl::featurehost {

// What the host needs of the runner's server. Port operations return a new
// or shared port object, or null when the server does not offer that
// service; a feature whose port is null answers its routes with 503 and its
// own code. In slot order.
class Server {
 public:
  virtual ~Server() = default;
  // The companion and account handlers.
  [[nodiscard]] virtual std::shared_ptr<features::ai::Port> AI() = 0;
  // Desks, screen and voice handlers.
  [[nodiscard]] virtual std::shared_ptr<features::calls::Machine> Calls() = 0;
  // The stored assistant chats.
  [[nodiscard]] virtual std::shared_ptr<features::qor::ChatsPort> Chats() = 0;
  // Delivery lanes and script runs.
  [[nodiscard]] virtual std::shared_ptr<features::delivery::Port> Delivery() = 0;
  // The Docker panel.
  [[nodiscard]] virtual std::shared_ptr<features::nodes::DockerPort> Docker() = 0;
  // The editor services; one per server, made on first use.
  [[nodiscard]] virtual std::shared_ptr<features::editor::Port> Editor() = 0;
  // Project creation, effect approvals and script runs for experiments.
  [[nodiscard]] virtual std::shared_ptr<features::experiments::Port> Experiments() = 0;
  // Forge accounts and the REST hub.
  [[nodiscard]] virtual std::shared_ptr<features::from_github::Port> GitHub() = 0;
  // The git handlers.
  [[nodiscard]] virtual std::shared_ptr<features::git::Repo> GitRepo() = 0;
  // The route guard around `methods`, the token always required.
  [[nodiscard]] virtual runnerkit::Handler Guard(runnerkit::Methods methods) = 0;
  // Journal reading for server-sent events.
  [[nodiscard]] virtual std::shared_ptr<features::qor::JournalPort> JournalStream() = 0;
  // Stay-awake, night shift, pulse and clones.
  [[nodiscard]] virtual std::shared_ptr<features::qor::Life> Life() = 0;
  // Memory, recall, knowledge and brains.
  [[nodiscard]] virtual std::shared_ptr<features::memory::Port> Memory() = 0;
  // Agents seen on the screen.
  [[nodiscard]] virtual std::shared_ptr<features::calls::Port> ScreenAgents() = 0;
  // Terminal tabs.
  [[nodiscard]] virtual std::shared_ptr<features::terminal::Port> Terminal() = 0;
  // The unpushed-work report and push.
  [[nodiscard]] virtual std::shared_ptr<features::git::Port> Unpushed() = 0;
  // The folder of workspace `id` with links resolved; an empty id gives the
  // workspaces root. A bad id is answered 400 "bad_request", a missing
  // folder 404 "not_found" "workspace not found", and the result is empty.
  [[nodiscard]] virtual std::optional<std::string> Workspace(net::ResponseWriter& w, std::string_view id) = 0;
  // As `Workspace` for the request's path value `id` (an empty id is bad).
  [[nodiscard]] virtual std::optional<std::string> WorkspaceDir(net::ResponseWriter& w, net::Request& r) = 0;
  // The workspaces root; empty when the server has no manager.
  [[nodiscard]] virtual std::string WorkspacesRoot() = 0;
};

// The browser session pool (owned by the service wiring).
using BrowserPool = features::browser::Pool;

// What the service wiring hands to `Mount`. A port given here wins over the
// server's; an empty one is filled by `Mount` from the server. `Lifetime`,
// `Browser` and `Atlas` are never filled.
struct Options {
  // Starts account-bound runs; filled with the server itself when the
  // server offers `CreateAccountRun`.
  std::shared_ptr<features::agents::AccountRunsPort> AccountRuns;
  // The runner's lifetime (the root context); absent when not given.
  std::optional<Context> Lifetime;
  // The browser session pool; null when the pool is off.
  std::shared_ptr<BrowserPool> Browser;
  std::shared_ptr<features::from_github::Port> GitHub;
  std::shared_ptr<features::memory::Port> Memory;
  std::shared_ptr<features::qor::ChatsPort> Chats;
  std::shared_ptr<features::qor::JournalPort> JournalStream;
  std::shared_ptr<features::qor::Life> Life;
  std::shared_ptr<features::ai::Port> AI;
  std::shared_ptr<features::terminal::Port> Terminal;
  std::shared_ptr<features::calls::Port> ScreenAgents;
  std::shared_ptr<features::git::Port> Unpushed;
  std::shared_ptr<features::git::Repo> GitRepo;
  std::shared_ptr<features::nodes::DockerPort> Docker;
  std::shared_ptr<features::atlas::Port> Atlas;
  std::shared_ptr<features::editor::Port> Editor;
  std::shared_ptr<features::delivery::Port> Delivery;
  std::shared_ptr<features::calls::Machine> Calls;
  std::shared_ptr<features::experiments::Port> Experiments;
};

// The names of the twenty-two features, in table order.
inline constexpr std::string_view kFeatureNames[] = {
    "board",  "focus",    "tv",       "delivery", "qornet", "agents",      "qor",       "from-github",
    "memory", "body",     "browser",  "calls",    "git",    "ai",          "terminal",  "nodes",
    "tune",   "atlas",    "editor",   "experiments", "image-gen", "usage",
};

// The 503 answer of POST /runs/account-bound without `AccountRuns`.
inline constexpr std::string_view kFleetDisabledCode = "fleet_disabled";
inline constexpr std::string_view kFleetDisabledMessage = "Run support is unavailable on this computer.";

// The table of the twenty-two features, always in the order of
// `kFeatureNames`, whatever `opts` holds. The agents row registers POST
// /runs/account-bound right after its own routes.
[[nodiscard]] std::vector<runnerkit::Feature> Features(const Options& opts);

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

// Mounts the twenty-two features on `mux` over `srv`: fills the empty ports
// of a copy of `opts` from `srv` (order: GitHub, Memory, Chats,
// JournalStream, ScreenAgents, Unpushed, GitRepo, Life, AI, Terminal,
// Docker, Editor, Delivery, Calls, Experiments), makes the one host, builds
// the table and calls each feature's `Routes` in table order. Fails at the
// first pattern the router refuses (a duplicate or a conflict with a
// pattern registered before). Called once per process, after `Register`.
[[nodiscard]] Result<> Mount(net::Mux& mux, Server& srv, Options opts);

// `Mount` over the runner's workspace server (through `ServerOf`).
[[nodiscard]] Result<> Mount(net::Mux& mux, server::Server& srv, Options opts);

// Ends the Context of every background task that mounted features started
// through their host's `Go`, and waits for them. The mounted hosts live as
// long as the process, so the serving entry calls this on its way out,
// once the server no longer takes requests.
void StopMountedTasks();

// The feature host's `Server` over the runner's workspace server: `Guard`,
// `Workspace`, `WorkspaceDir` and `WorkspacesRoot` answer through it; the
// workspace server hands out no port yet, so every port operation returns
// null. `srv` must outlive the result.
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

}  // namespace qvl::featurehost
