// The runner's one local model service: it installs models (the compiled
// catalog, a Hugging Face hub reference or the signed registry) as
// background jobs into the model store, installs the engine programs they
// need, runs at most one engine process per kind (llm, embed, speech),
// forwards speech and embedding requests to the running engines, tells the
// language model proxy where `llama-server` listens, watches its health,
// and reports all of it in one `Status`.
//
//   localmodels::Service svc(localmodels::Config{.Dir = models, .EnginesDir = engines});
//   auto plan = svc.Plan(ctx, "whisper-tiny", "");     // what an install would do
//   auto job = svc.InstallFor("whisper-tiny", "", "");  // starts or joins the job
//   auto run = svc.Run(ctx, "whisper-tiny");            // starts qvl-voice on it
//   auto text = svc.Transcribe(ctx, pcm_b64, 16000, 1);
//   svc.Stop("");                                       // every engine
//
// One lock guards the jobs and the process table and is never held across
// a network request, a download, an engine start or a request to an
// engine. Starts of one kind are serialised, so no started engine is ever
// left running unfiled; installs of one engine are serialised, so two jobs
// never write one engine folder at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/catalog/catalog.hpp"
#include "runner/internal/models/engineproc/engineproc.hpp"
#include "runner/internal/models/engines/engines.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::net {
class Client;
}
namespace qvl::safego {
class Group;
}

namespace qvl::localmodels {

// The llama-server port when none is configured.
inline constexpr int kDefaultLlamaPort = 11440;

struct Config {
  // The model store's folder.
  std::string Dir{};
  // The folder of engine binaries.
  std::string EnginesDir{};
  // The folder of the runner's own executable; may be empty.
  std::string ExeDir{};
  // Loopback port of llama-server; 0 gives kDefaultLlamaPort.
  int LlamaPort = 0;
  // Offload layers to the GPU.
  bool GPU = false;
  // Base address of the Hugging Face hub; empty gives the public hub.
  std::string Hub{};
  // Address of the signed registry manifest; empty: the default address
  // under `Downloads`, or none when that is empty too.
  std::string Registry{};
  // The maker's own download location, under which registry entries must lie.
  std::string Downloads{};
  // Keys that may sign the registry (32 raw bytes each); empty gives the
  // built-in list.
  std::vector<std::string> RegistryKeys{};
  // The tool store and code forge of engine installs (engines defaults).
  std::string ToolStore{};
  std::string GitHub{};
  // The pinned digests of the llama.cpp archives, by build key.
  std::map<std::string, std::string, std::less<>> LlamaSHA256{};
  // The catalog digest setting.
  catalog::Digests Digests{};
  // For hub, registry and downloads; a plain client when null.
  std::shared_ptr<const net::Client> HTTP{};
  // The service's log lines; standard error when null.
  std::function<void(std::string_view)> Log{};
  // The tool search of engines' Find; the runner's own when null.
  std::function<std::string(const std::string& name)> Search{};
  // How long llama-server may take to load, and how often it is asked.
  engineproc::LlamaTiming Llama{};
};

// An install job.
struct Job {
  std::string id{};
  std::string kind{};
  std::string status{};  // starting, downloading model, verifying, downloading engine, done, failed
  std::string what{};
  int64_t completed = 0;
  int64_t total = 0;
  int64_t percent = 0;
  bool resumed = false;
  std::string error{};
  bool done = false;
  int64_t startedAt = 0;  // ms since the epoch
  int64_t endedAt = 0;
};
[[nodiscard]] base::Json ToJSON(const Job& j);

// What an install would do.
struct Plan {
  std::string id{};
  std::string kind{};
  std::string model{};
  std::string engine{};  // the engine's install text when it is missing
  int64_t bytes = 0;
  std::string effect{};
};
[[nodiscard]] base::Json ToJSON(const Plan& p);

// One engine process as reported.
struct Running {
  std::string id{};
  std::string kind{};
  std::string engine{};
  int64_t pid = 0;
  std::string endpoint{};
  std::string state{};  // running or failed
  int64_t since = 0;
  int64_t lastSeen = 0;
  std::string error{};
};
[[nodiscard]] base::Json ToJSON(const Running& r);

// One line of the model list.
struct ModelState {
  modelstore::Manifest manifest{};
  std::string state{};  // installed, absent, downloading, failed, running
  std::optional<Job> job{};
  std::optional<Running> run{};
  engines::Engine engine{};
  std::string note{};
  bool catalog = false;
};
[[nodiscard]] base::Json ToJSON(const ModelState& m);

// The whole report.
struct Status {
  std::string dir{};
  std::string enginesDir{};
  std::vector<ModelState> models{};
  std::map<std::string, engines::Engine> engines{};
  std::vector<Job> jobs{};  // newest first
  std::map<std::string, Running> running{};
  int64_t checkedAt = 0;
};
[[nodiscard]] base::Json ToJSON(const Status& s);

// The words of a byte count: "size unknown", "%d KB", "%.0f MB", "%.1f GB".
[[nodiscard]] std::string Human(int64_t bytes);

// The reply of a speech engine and of an embedding engine, read from one
// line; a line that is not such an object is an error naming `engine` and
// quoting the line, and a non-empty `error` member is the error.
[[nodiscard]] Result<std::string> ReadSpeechReply(std::string_view engine, std::string_view line);
struct Embedded {
  int dim = 0;
  std::vector<std::vector<float>> vectors{};
};
[[nodiscard]] Result<Embedded> ReadEmbedReply(std::string_view engine, std::string_view line);

// The environment entry every engine of the service over the store `dir`
// carries: "QVL_MODELS_ENGINE=" and the folder. An engine outlives a
// runner that crashed, or that replaced itself with a new build, unseen
// by the next one; the next service finds it by this entry and ends it.
[[nodiscard]] std::string EngineMark(std::string_view dir);

class Service {
 public:
  // Ends every engine that carries the mark of `cfg.Dir` (what an earlier
  // runner over the same store left running) before it serves.
  explicit Service(Config cfg);
  // Ends the install jobs' context, waits for them, and stops every engine.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] const Config& Settings() const { return cfg_; }

  // What InstallFor would do; changes nothing.
  [[nodiscard]] Result<localmodels::Plan> Plan(const Context& ctx, std::string_view id, std::string_view kind);
  // Starts (or joins) the install job of a model; a copy of the job.
  [[nodiscard]] Result<Job> InstallFor(std::string_view id, std::string_view kind, std::string_view base);
  // Makes sure the engine of an installed model runs and serves it.
  [[nodiscard]] Result<Running> Run(const Context& ctx, std::string_view id);
  // Stops the engine serving `id`, or every engine when it is empty;
  // whether any was stopped.
  bool Stop(std::string_view id);
  // Stops the model's engine, forgets its job and removes it from the store.
  [[nodiscard]] Result<> Remove(std::string_view id);
  [[nodiscard]] localmodels::Status Status();
  // Speech to text through the running speech engine.
  [[nodiscard]] Result<std::string> Transcribe(const Context& ctx, std::string_view pcm, int64_t rate,
                                               int64_t channels);
  // Embeddings through the running embedding engine.
  [[nodiscard]] Result<Embedded> Embed(const Context& ctx, std::string_view kind,
                                       const std::vector<std::string>& texts);
  // One health check of the running llama-server; one that fails is stopped.
  void Tick(const Context& ctx);
  // Where the running llama-server listens and which model it serves.
  struct LlamaAt {
    std::string endpoint;
    std::string id;
  };
  [[nodiscard]] std::optional<LlamaAt> LlamaEndpoint();
  // The adapter ids loaded into the running llama-server, in load order.
  [[nodiscard]] std::vector<std::string> LlamaAdapters();

 private:
  using ProcPtr = std::shared_ptr<engineproc::Proc>;

  [[nodiscard]] Result<catalog::Entry> resolve(const Context& ctx, std::string_view id, std::string_view kind);
  void install(const Context& ctx, catalog::Entry entry);
  // Applies `change` to the job of `id` under the lock, then the percent.
  void set(const std::string& id, const std::function<void(Job&)>& change);
  void finish(const std::string& id, const std::optional<Error>& err);
  void restartLlama(const std::string& base);
  [[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> adaptersFor(
      const modelstore::Manifest& base);
  [[nodiscard]] Running running(const engineproc::Proc& p) const;
  [[nodiscard]] Result<Embedded> embedWith(const Context& ctx, engineproc::Proc& p, std::string_view kind,
                                           const std::vector<std::string>& texts);
  [[nodiscard]] std::string source(const catalog::Entry& e) const;
  [[nodiscard]] std::optional<modelstore::Manifest> installed(std::string_view id) const;
  [[nodiscard]] std::mutex& engineInstallLock(const std::string& name);
  void log(std::string_view line) const;

  Config cfg_;
  std::shared_ptr<const net::Client> http_{};
  modelstore::Store store_;
  engines::Engines engines_{};

  std::mutex mu_{};
  std::map<std::string, Job, std::less<>> jobs_{};
  std::map<std::string, ProcPtr, std::less<>> procs_{};  // by kind name

  // Held across a whole start of one kind.
  std::mutex start_mu_[3];
  std::mutex install_mu_{};
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> engine_installs_{};

  Context life_;
  std::function<void()> end_life_;
  std::unique_ptr<safego::Group> tasks_{};
};

}  // namespace qvl::localmodels
