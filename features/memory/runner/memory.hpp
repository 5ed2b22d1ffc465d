// The "memory" runner feature: memory, recall, web knowledge and brains.
//
// The feature does no work of its own: every route hands the request to
// one port, which reaches the runner's services and is the one place where
// the codes and messages of these routes are decided. When the runner hands
// the feature no port, every route answers 503 "memory_unavailable".
//
//   auto port = qvl::features::memory::NewServerPort({.recall = idx, .memory = mem, ...});
//   opts.Ports.Set(qvl::features::memory::kMemoryPort, port);
//   runnerkit::Feature f = qvl::features::memory::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/ports.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::recall {
class Service;
}  // namespace qvl::recall

namespace qvl::memory {
class Service;
}  // namespace qvl::memory

namespace qvl::knowledge {
class Service;
}  // namespace qvl::knowledge

namespace qvl::features::memory {

// The feature's name.
inline constexpr std::string_view kName = "memory";
// The code of the 503 answer while the feature has no port.
inline constexpr std::string_view kOffCode = "memory_unavailable";

// The error record of the port: a status, a code and a message, written as
// {"error": code, "message": message}; or, for an answer that carries a whole
// reply, that body written as it is.
using DoorError = runnerkit::Refusal;
// Writes `e` with its status.
void WriteErr(net::ResponseWriter& w, const DoorError& e);
// An operation's reply (written with status 200 unless the route says
// otherwise), or the error record it is refused with.
using Answer = runnerkit::Answer;

// ---- brains: knowledge-base containers a brain host runs ----

// A brain's id breaks the rule; the failure's text says which.
inline constexpr Sentinel ErrInvalidBrainID{"brain id must be 3\u201332 chars of [a-z0-9-] and start with a letter or digit"};
// The Docker daemon cannot be reached.
inline constexpr Sentinel ErrDockerUnavailable{"docker is unavailable"};

// One brain of this node.
struct Brain {
  std::string id{}, state{}, message{}, container{};
  int port = 0;
  std::string image{}, createdAt{};
};
// {"id", "state"} and the others when not empty.
[[nodiscard]] base::Json ToJSON(const Brain& b);
struct ImportResult {
  int64_t pages = 0, links = 0;
};
// A gzip archive of a brain, staged and open for reading.
struct Snapshot {
  std::string sha256{};
  int64_t size = 0;
  std::shared_ptr<net::BodyReader> stream{};
  std::function<void()> close{};
};

// The brains manager; present only when the runner is a brain host.
class Brains {
 public:
  virtual ~Brains() = default;
  [[nodiscard]] virtual Result<std::vector<Brain>> List(const Context& ctx) = 0;
  // The brain's record, also on failure (then with a message).
  [[nodiscard]] virtual std::pair<Brain, Result<>> Provision(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Result<> Destroy(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::string> IssueToken(const Context& ctx, std::string_view id, std::string_view name) = 0;
  [[nodiscard]] virtual Result<ImportResult> Import(const Context& ctx, std::string_view id, std::string_view path) = 0;
  [[nodiscard]] virtual Result<ImportResult> ImportArchive(const Context& ctx, std::string_view id, net::BodyReader& body,
                                                           const std::string& staging) = 0;
  [[nodiscard]] virtual Result<ImportResult> RebuildGraph(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Result<Snapshot> TakeSnapshot(const Context& ctx, std::string_view id,
                                                      const std::string& staging) = 0;
};

// The error record of a brains manager's failure: 400 "invalid_brain_id",
// 503 "docker_unavailable" or 502 "brain_error", with the failure's text.
[[nodiscard]] DoorError BrainFail(const Error& err);

// The port: the operations behind the feature's routes. Operations that
// read a body take the request and decode it themselves.
class Port {
 public:
  virtual ~Port() = default;
  [[nodiscard]] virtual Answer BrainCreate(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual std::optional<DoorError> BrainDelete(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Answer BrainGraph(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Answer BrainImport(const Context& ctx, std::string_view id, net::Request& body) = 0;
  [[nodiscard]] virtual Answer BrainList(const Context& ctx) = 0;
  // The port of the brain's own server.
  [[nodiscard]] virtual std::expected<int, DoorError> BrainPort(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Answer BrainToken(const Context& ctx, std::string_view id, net::Request& body) = 0;
  [[nodiscard]] virtual Answer BrainUpload(const Context& ctx, std::string_view id, net::Request& body) = 0;
  [[nodiscard]] virtual Answer KnowledgeCrawl(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual Answer KnowledgeExtract(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual Answer KnowledgeGitHub(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual Answer KnowledgeMap(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual std::optional<DoorError> KnowledgeRemove(std::string_view id) = 0;
  [[nodiscard]] virtual Answer KnowledgeScrape(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual Answer KnowledgeSearch(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual Answer KnowledgeSources() = 0;
  [[nodiscard]] virtual Answer KnowledgeStatus(const Context& ctx) = 0;
  [[nodiscard]] virtual Answer MemoryConsolidate(const Context& ctx) = 0;
  [[nodiscard]] virtual Answer MemoryForget(net::Request& body) = 0;
  [[nodiscard]] virtual Answer MemoryJournal() = 0;
  [[nodiscard]] virtual Answer MemoryList(int limit) = 0;
  [[nodiscard]] virtual Answer MemoryRemember(net::Request& body) = 0;
  [[nodiscard]] virtual Answer Recall(const Context& ctx, net::Request& body) = 0;
  [[nodiscard]] virtual Answer RecallGraph(std::string_view ws, const std::vector<std::string>& kinds, int limit) = 0;
  [[nodiscard]] virtual std::optional<DoorError> RecallReindex(const Context& ctx) = 0;
  [[nodiscard]] virtual Answer RecallStatus() = 0;
  // The staged snapshot of a brain.
  [[nodiscard]] virtual std::expected<Snapshot, DoorError> BrainSnapshot(const Context& ctx, std::string_view id) = 0;
  // Whether an Authorization header carries the runner's own token, which
  // must never reach a brain (compared in constant time).
  [[nodiscard]] virtual bool RunnerCredential(std::string_view authorization) const = 0;
};
// The key of the port "Memory".
inline constexpr featurehost::PortKey<Port> kMemoryPort{"Memory"};

// What the runner's port reaches; each service may be missing.
struct Services {
  std::shared_ptr<knowledge::Service> knowledge{};
  std::shared_ptr<recall::Service> recall{};
  std::shared_ptr<qvl::memory::Service> memory{};
  // Asks the recall index to rebuild soon; never blocks (may be empty).
  std::function<void()> kick{};
  // The server's busy meter (may be null).
  runnerkit::busyMeter* busy = nullptr;
  // The workspaces root, and the real folders of a workspace's group.
  std::string root{};
  std::function<std::vector<std::string>(std::string_view id)> groupRoots{};
  // The person's home folder ("" when unknown): the memory graph reads it.
  std::string home{};
  // The brains manager; absent unless the runner is a brain host.
  std::shared_ptr<Brains> brains{};
  // The runner's own token, kept from the brains.
  std::string token{};
};

// The runner's port over its services; without a brains manager every
// brain operation answers 503 "brains_unavailable".
[[nodiscard]] std::shared_ptr<Port> NewServerPort(Services s);

// One route of the feature while it has no port.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record over `port`: `Name` "memory", `Routes` registering the
// route table through `Host::Guard` (every route answering 503
// "memory_unavailable" without a port), and the answers table: the empty
// record of each JSON answer, with or without a port.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::memory
