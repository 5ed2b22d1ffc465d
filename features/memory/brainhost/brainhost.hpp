// The brain host: every knowledge base ("brain") of this machine in a
// container of its own, backed by a database of its own in one shared
// Postgres server on the same container network. The manager provisions a
// brain (role, database, extensions, the tool's schema, grants, then the
// long-lived server container), issues the tool's access tokens, imports a
// folder or an uploaded zip of markdown pages and builds their link graph,
// takes a compressed SQL snapshot, lists brains and destroys them. It holds
// no state of its own: everything lives in the engine and the database.
//
//   auto mgr = std::make_shared<brainhost::Manager>(brainhost::ConfigFromEnv(getenv), brainhost::EngineOf(client));
//   auto [brain, made] = mgr->Provision(ctx, "team-notes");   // zerrin-brain-team-notes, brain_team_notes
//
// Secrets made here (each provisioning's role password, the tool's admin
// bootstrap token) are never stored by the runner and never logged: the
// role password is read back from the brain's own container when needed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/memory/runner/memory.hpp"
#include "runner/internal/service/docker/client.hpp"

namespace qvl::features::memory::brainhost {

// What the manager asks of the container engine.
class Engine {
 public:
  virtual ~Engine() = default;
  [[nodiscard]] virtual Result<std::vector<docker::Container>> Containers(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<docker::ExecResult> Exec(const Context& ctx, std::string_view id,
                                                        const std::vector<std::string>& cmd) = 0;
  [[nodiscard]] virtual Result<> ExecStream(const Context& ctx, std::string_view id,
                                            const std::vector<std::string>& cmd,
                                            const docker::DemuxStream::Sink& sink) = 0;
  [[nodiscard]] virtual Result<std::pair<docker::Container, bool>> FindByName(const Context& ctx,
                                                                             std::string_view name) = 0;
  [[nodiscard]] virtual Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force) = 0;
  [[nodiscard]] virtual Result<std::string> Run(const Context& ctx, const docker::RunSpec& spec) = 0;
  [[nodiscard]] virtual Result<docker::Client::OnceResult> RunOnce(const Context& ctx,
                                                                  const docker::RunSpec& spec) = 0;
};

// The engine over a Docker Engine client.
[[nodiscard]] std::shared_ptr<Engine> EngineOf(std::shared_ptr<docker::Client> client);

struct Config {
  std::string Image = "quorvel/zerrin:0.42.73.2";
  std::string Postgres{};  // the Postgres container, also its host name on the network
  std::string PostgresSuperuser = "zerrin";
  std::string PostgresPassword{};
  std::string Network = "zerrin-net";
  std::string EmbeddingModel = "openai:text-embedding-3-small";
  int EmbeddingDimensions = 1536;
  // Provider settings handed into every brain container, by name.
  std::map<std::string, std::string> ProviderEnv{};
  int PortFrom = 33000, PortTo = 33099;  // host ports for brain servers, both included
};

// The configuration from the environment (`env` reads one variable); the
// brain host is on only when `Postgres` is not empty.
[[nodiscard]] Config ConfigFromEnv(const std::function<std::string(std::string_view)>& env);

// Archive limits of an upload.
inline constexpr size_t kMaxArchiveEntries = 20000;
inline constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;

// What `Unpack` made.
struct Unpacked {
  std::string folder{};
  int64_t files = 0, bytes = 0, skipped = 0;
};

// Unpacks the markdown pages of the zip at `zip` into a fresh "corpus-*"
// folder under `root`: names that would leave the folder, links and other
// files are skipped and counted; more than kMaxArchiveEntries entries, or
// more than kMaxArchiveBytes in all, are refused with nothing left behind.
[[nodiscard]] Result<Unpacked> Unpack(const std::string& zip, const std::string& root);

// The brain's names.
[[nodiscard]] Result<> ValidateID(std::string_view id);
[[nodiscard]] std::string ContainerName(std::string_view id);  // "zerrin-brain-<id>"
[[nodiscard]] std::string DatabaseName(std::string_view id);   // "brain_<id with _ for ->"

// Drops the lines of a dump that begin with "\restrict " or "\unrestrict "
// (they name a key of the server that made the dump and keep another
// server from reading it), fed in pieces; lines of at most 16 MiB.
class RestrictFilter {
 public:
  using Sink = std::function<Result<>(std::string_view)>;
  explicit RestrictFilter(Sink sink) : sink_(std::move(sink)) {}
  [[nodiscard]] Result<> Feed(std::string_view chunk);
  [[nodiscard]] Result<> Finish();
  [[nodiscard]] int64_t Passed() const { return passed_; }

 private:
  [[nodiscard]] Result<> line(std::string_view text);
  Sink sink_;
  std::string pending_;
  int64_t passed_ = 0;
};

class Manager final : public Brains {
 public:
  Manager(Config cfg, std::shared_ptr<Engine> engine) : cfg_(std::move(cfg)), dkr_(std::move(engine)) {}

  [[nodiscard]] Result<std::vector<Brain>> List(const Context& ctx) override;
  [[nodiscard]] std::pair<Brain, Result<>> Provision(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<> Destroy(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<std::string> IssueToken(const Context& ctx, std::string_view id, std::string_view name) override;
  [[nodiscard]] Result<ImportResult> Import(const Context& ctx, std::string_view id, std::string_view path) override;
  [[nodiscard]] Result<ImportResult> ImportArchive(const Context& ctx, std::string_view id, net::BodyReader& body,
                                                   const std::string& staging) override;
  [[nodiscard]] Result<ImportResult> RebuildGraph(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<Snapshot> TakeSnapshot(const Context& ctx, std::string_view id,
                                              const std::string& staging) override;

 private:
  // Runs `statements` in the shared server; a failure's message hides the
  // superuser's password and `secret` (a password the statements carry).
  [[nodiscard]] Result<std::string> psql(const Context& ctx, std::string_view database, std::string_view label,
                                         const std::string& statements, std::string_view secret = {});
  [[nodiscard]] Result<> ensureDatabase(const Context& ctx, std::string_view id, const std::string& password);
  [[nodiscard]] Result<> applySchema(const Context& ctx, std::string_view id, const std::string& password);
  [[nodiscard]] Result<int> freePort(const Context& ctx);
  [[nodiscard]] Result<std::string> rolePassword(const Context& ctx, std::string_view id);
  [[nodiscard]] std::map<std::string, std::string> baseEnv(std::string_view id, const std::string& password) const;
  [[nodiscard]] docker::RunSpec once(std::string_view job, std::string_view id, const std::string& password,
                                     std::vector<std::string> cmd) const;
  [[nodiscard]] Result<docker::RunResult> runOnce(const Context& ctx, const docker::RunSpec& spec);

  Config cfg_;
  std::shared_ptr<Engine> dkr_;
};

}  // namespace qvl::features::memory::brainhost
