// The "nodes" runner feature: the Docker panel. Whether the machine's
// container engine can be reached, its containers with their published
// ports and recent logs, start/stop/restart, its images and volumes, their
// removal and the disk use of volumes.
//
// Every change takes two requests: the first only says what it will do
// (409 "needs_confirmation" with the effect in words), and the change is
// made when the client repeats it with {"confirm":true}; each change made
// is recorded in the journal. The feature is thin: each route calls one
// operation of its `DockerPort`; without a port every route but the status
// answers 503 "docker_unavailable".
//
//   auto port = qvl::features::nodes::NewServerPort({.engine = client, .journal = journal});
//   opts.Ports.Set(qvl::features::nodes::kDockerPort, port);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::docker {
class Client;
}  // namespace qvl::docker

namespace qvl::journal {
class Appender;
}  // namespace qvl::journal

namespace qvl::features::nodes {

// The feature's name.
inline constexpr std::string_view kName = "nodes";
// The code of the 503 answer while the feature has no port.
inline constexpr std::string_view kOffCode = "docker_unavailable";
// The message of that answer.
inline constexpr std::string_view kOffMessage = "docker is not reachable from this runner";

// A refusal of the port: written as {"error": code, "message": message}
// with its status, or, when it carries a whole reply, that body as it is.
using Refusal = runnerkit::Refusal;
// An operation's value (answered 200) or its refusal.
using Answer = runnerkit::Answer;

// The Docker panel's operations, in slot order. `body` is the request body,
// not yet read.
class DockerPort {
 public:
  virtual ~DockerPort() = default;
  // "start", "stop" or "restart" of a container, once confirmed.
  [[nodiscard]] virtual Answer Act(const Context& ctx, std::string_view id, std::string_view action,
                                   net::BodyReader& body) = 0;
  [[nodiscard]] virtual Answer Containers(const Context& ctx) = 0;
  [[nodiscard]] virtual Answer Images(const Context& ctx) = 0;
  // The last `tail` lines of a container's log (200 when 0 or less).
  [[nodiscard]] virtual Answer Logs(const Context& ctx, std::string_view id, int64_t tail) = 0;
  // Removal of an image (`kind` "image") or a volume, once confirmed.
  [[nodiscard]] virtual Answer Remove(const Context& ctx, std::string_view kind, std::string_view id,
                                      net::BodyReader& body) = 0;
  // {available, cli, socket?, reason?}: never a failure.
  [[nodiscard]] virtual base::Json Status(const Context& ctx) = 0;
  [[nodiscard]] virtual Answer Usage(const Context& ctx) = 0;
  [[nodiscard]] virtual Answer Volumes(const Context& ctx) = 0;
  // Writes a refusal: its status and {error, message}, or its whole body.
  virtual void WriteErr(net::ResponseWriter& w, const Refusal& r) = 0;
};
// The key of the port "Docker".
inline constexpr featurehost::PortKey<DockerPort> kDockerPort{"Docker"};

// What the runner's port reaches.
struct Services {
  // The engine client; null when the runner found no engine socket at start.
  std::shared_ptr<const docker::Client> engine{};
  // The journal; null when the runner has none (changes then count as
  // journaled).
  std::shared_ptr<const journal::Appender> journal{};
  // The engine socket as it is found now.
  std::function<std::string()> socket{};
  // Whether the docker command-line program is on this machine.
  std::function<bool()> cli{};
};

// The runner's `DockerPort` over the engine client and the journal.
[[nodiscard]] std::shared_ptr<DockerPort> NewServerPort(Services s);

// The `tail` query value: a decimal integer, 0 when absent or not one, the
// nearest 64-bit limit when beyond the range.
[[nodiscard]] int64_t TailValue(std::string_view text);

// One route of the feature while it has no port.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record over `port`: `Name` "nodes", `Routes` registering the
// nine routes through `Host::Guard`, and the answers table of 12 keys.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<DockerPort> port = nullptr);

}  // namespace qvl::features::nodes
