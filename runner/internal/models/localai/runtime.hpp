// The local model runtime: the one object through which the runner knows
// the Ollama server it uses, either a copy installed on the machine
// ("host", Ollama's own loopback port) or a container the runner owns
// ("container", loopback port 11435). It keeps the person's choices in
// `runtime.json`, finds the working endpoint (the container first, then
// the host), tells in one `Status` what is there and what the person can do
// next, and picks which installed model to use.
//
//   RuntimeConfig cfg{.StatePath = dir + "/runtime.json", .HostBase = "http://127.0.0.1:11434"};
//   auto rt = localai::NewRuntime(cfg, /*docker=*/nullptr);
//   localai::Status st = rt->Status(ctx);   // never fails
//   if (auto r = rt->SetModel("qwen2.5-coder:7b"); !r) ...
//   auto [base, kind] = rt->CachedEndpoint(ctx);   // probes at most every 5 s
//
// Every probe is bounded (1.5 s for the version, 5 s for any call through
// the runtime's client, 3 s for the memory reading) and every answer of
// Ollama is read within a byte budget; an answer that does not decode
// leaves its part of the status empty and the rest whole. Starting and
// stopping the container or the host server, downloads and the one-step
// setup build on this record; here the runtime only looks.
//
// Its routes, settings and limits, for the person who runs it: docs/models.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/service/docker/client.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localai/fit.hpp"
#include "runner/internal/models/localai/hardware.hpp"

namespace qvl::net {
class Client;
struct ClientRequest;
}  // namespace qvl::net

namespace qvl::stats {
struct Machine;
}  // namespace qvl::stats

namespace qvl::localai {

// The defaults of a runtime.
inline constexpr std::string_view kDefaultContainer = "quorvel-local-ai";
inline constexpr std::string_view kDefaultVolume = "quorvel-local-ai-models";
inline constexpr std::string_view kDefaultImage = "ollama/ollama:latest";
inline constexpr int kDefaultPort = 11435;
// The host server's base when none is configured.
inline constexpr std::string_view kDefaultHostBase = "http://127.0.0.1:11434";
// How long a foreground model stays loaded after a request.
inline constexpr std::string_view kForegroundKeepAlive = "5m";

// The refusal of a model name that is not an Ollama tag.
inline constexpr Sentinel ErrBadModel{"model must be an Ollama tag like qwen2.5-coder:7b"};

// The Ollama build the managed install would download.
struct RuntimePackage {
  std::string Version;
  std::string URL;     // not written to JSON
  std::string SHA256;  // not written to JSON
  int64_t Bytes = 0;
  int64_t UnpackedBytes = 0;
};

// The built-in package: the macOS archive of Ollama 0.40.1. Its published
// digest is not pinned in this build, so it is shown in plans but never
// downloaded: a managed install needs a package named in the settings.
[[nodiscard]] RuntimePackage DefaultPackage();

// Whether a managed install may download `p`: a version that names a plain
// folder, an http(s) address and a SHA-256 of 64 hexadecimal digits to
// check the archive against before anything of it is unpacked.
[[nodiscard]] bool Installable(const RuntimePackage& p);

// The one-step setup's refusals, told apart by the HTTP layer.
inline constexpr Sentinel ErrAlreadyOn{"the local model is already on"};
inline constexpr Sentinel ErrBeingTurnedOn{"the local model is already being turned on"};
inline constexpr Sentinel ErrNoSpace{"not enough free disk space to turn on the local model"};
inline constexpr Sentinel ErrNoPackage{"no Ollama build with a pinned SHA-256 is configured for this system"};
// An archive entry that would leave the install folder (an absolute name,
// "..", a hard link, a link pointing out, or anything but a folder, a file
// or a link).
inline constexpr Sentinel errUnsafeArchivePath{
    "the Ollama archive holds a path that leaves the install folder; nothing was installed"};

// Unpacks the gzip-compressed tar `archive` into `folder` (made 0700):
// files 0700 when the archive gives any execute bit, else 0600; at most
// 2 GiB of file bytes; any entry that could leave the folder fails the whole
// unpack with errUnsafeArchivePath.
[[nodiscard]] Result<> UnpackTgz(const std::string& archive, const std::string& folder);

// A container as the runtime reads it from the engine.
struct Container {
  std::string ID;
  std::string Image;
  std::string State;  // "running" when it runs
};

// The container engine as the runtime drives it. The runner fills it with
// its engine client when the machine has an engine socket; without one the
// runtime has no port and says so. Starting, stopping, pulling and running
// containers join this port with the container start.
class Docker {
 public:
  virtual ~Docker() = default;
  // The first container whose name equals `name` exactly, and whether there
  // is one; a failed listing is the error.
  [[nodiscard]] virtual Result<std::pair<Container, bool>> FindByName(const Context& ctx, std::string_view name) = 0;
  // "start", "stop" or "restart" of a container.
  [[nodiscard]] virtual Result<> Act(const Context& ctx, std::string_view id, std::string_view action);
  [[nodiscard]] virtual Result<bool> HasImage(const Context& ctx, std::string_view ref);
  [[nodiscard]] virtual Result<> PullImage(const Context& ctx, std::string_view ref, const docker::PullCallback& cb);
  [[nodiscard]] virtual Result<> RemoveContainer(const Context& ctx, std::string_view id, bool force);
  // Creates and starts a container; its id.
  [[nodiscard]] virtual Result<std::string> Run(const Context& ctx, const docker::RunSpec& spec);
};

// The port over the runner's engine client.
[[nodiscard]] std::shared_ptr<Docker> EnginePort(std::shared_ptr<docker::Client> client);

// One object of Ollama's pull stream: `status`, `completed`, `total`,
// `error`.
struct PullLine {
  std::string status{};
  int64_t completed = 0;
  int64_t total = 0;
  std::string error{};
};
[[nodiscard]] Result<PullLine> ParsePullLine(std::string_view text);
// The request of a pull from the Ollama at `base`: `body` posted to
// /api/pull as JSON, the answer's status code left in `status` when its
// head arrives. The caller adds the reader of the streamed lines.
[[nodiscard]] net::ClientRequest PullRequest(const std::string& base, const base::Json& body, int& status);

// The engine cannot be reached, and a start while one runs.
inline constexpr Sentinel ErrDockerUnreachable{
    "docker is not reachable from this runner; start Docker Desktop (or colima) and try again"};
inline constexpr Sentinel ErrAlreadyStarting{"the local model container is already starting"};
// No Ollama program to start, and one started that did not answer.
inline constexpr Sentinel ErrNoHostBinary{
    "no ollama binary found on this machine; install it or name the path in OLLAMA_BIN"};
inline constexpr Sentinel ErrHostNoAnswer{
    "ollama was started but did not answer in time; see ollama-host.log next to the runner settings"};

// The environment a started host server gets: `env` with OLLAMA_KEEP_ALIVE
// "3m" and OLLAMA_CONTEXT_LENGTH "8192" where it sets none, and
// OLLAMA_MAX_LOADED_MODELS "1" on a machine of at most 16 GB.
[[nodiscard]] std::vector<std::string> HostServeEnv(std::vector<std::string> env, double ram_gb);

// Fixed when the runtime is made.
struct RuntimeConfig {
  // runtime.json; its folder also holds the host server's log, the managed
  // install and the receipts. Empty: nothing is kept on disk.
  std::string StatePath;
  // The Ollama server on the host; empty probes kDefaultHostBase for the
  // host view only.
  std::string HostBase;
  std::string Container;  // default kDefaultContainer
  std::string Volume;     // default kDefaultVolume
  std::string Image;      // default kDefaultImage
  int Port = 0;           // default kDefaultPort
  bool GPU = false;
  // Replaces the search for the host program when set.
  std::function<std::string()> HostBinary;
  // The build a managed install downloads; absent: DefaultPackage().
  std::optional<RuntimePackage> Package;
};

// The person's choices: the content of runtime.json.
struct Settings {
  std::string image;
  int port = 0;
  bool gpu = false;
  std::string model;  // an Ollama tag; empty lets the runtime choose
  bool wantRunning = false;
};

[[nodiscard]] base::Json ToJSON(const Settings& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Settings& s);

// A download's progress.
struct Progress {
  std::string status{};
  int64_t completed = 0;
  int64_t total = 0;
  std::string error{};  // left out when empty
  bool done = false;
};

[[nodiscard]] base::Json ToJSON(const Progress& p);

// The host server as seen now.
struct HostOllama {
  std::string binary;  // the program found; left out when empty
  bool running = false;
  std::string endpoint;  // left out when empty
  std::string reason;    // why it is not usable; left out when empty
  // The host says it may not run its server (not part of the JSON). No
  // probe of this runtime sets it; the situation honours it when one does.
  bool blocked = false;
};

[[nodiscard]] base::Json ToJSON(const HostOllama& h);

struct Status;
// Where the local model server stands, first match wins: "running" (the
// runtime runs or has a working endpoint), "blocked" (the host says so),
// "installed_not_running" (a program is on the host), "container_available"
// (Docker answers), else "absent".
[[nodiscard]] std::string Situation(const Status& st, const HostOllama& host);

// What the one-step setup would do.
struct SetupPlan {
  std::optional<RuntimePackage> install;
  std::string installDir;
  bool start = false;
  std::string model;
  int64_t modelBytes = 0;
  int64_t needBytes = 0;
  int64_t freeBytes = -1;  // -1: unknown or not measured
  bool enough = true;
  double memoryGb = 0;
};

[[nodiscard]] base::Json ToJSON(const SetupPlan& p);

// The progress of the running or last one-step setup.
struct Setup {
  std::string step{};    // "install", "start", "model", "warm" or "ready"
  std::string status{};  // what happens now, or "failed"
  int64_t completed = 0;
  int64_t total = 0;
  std::string model{};  // left out when empty
  std::string error{};  // left out when empty
  bool done = false;    // true only in the final "ready" record
};

[[nodiscard]] base::Json ToJSON(const Setup& s);

// One line of local-receipts.jsonl: an effect the setup had on the machine.
struct Receipt {
  std::string at{};      // RFC 3339; now when empty
  std::string action{};  // "install", "start" or "pull"
  std::string what{};    // "ollama", or the model tag
  std::string version{};
  int64_t bytes = 0;
  std::string path{};
  std::string by{};
};

[[nodiscard]] base::Json ToJSON(const Receipt& r);

// Memory of the machine as the status shows it.
struct MachineRoom {
  double totalGb = 0;
  double freeGb = 0;
  int reservePct = kReservePct;
};

// The runtime's view, keys in the order of ToJSON.
struct Status {
  bool dockerAvailable = false;
  std::string dockerReason;
  std::string container;
  std::string image;
  int port = 0;
  bool gpu = false;
  std::string state;  // "running", "stopped", "absent", "starting", "pulling" or "error"
  std::string endpoint;
  std::string endpointKind;  // "container", "host" or "none"
  std::string model;
  std::vector<std::string> models;  // sorted
  std::optional<Progress> imagePull;
  std::map<std::string, Progress> modelPulls;
  std::string error;
  std::string situation;  // "running", "installed_not_running", "container_available" or "absent"
  HostOllama host;
  Hardware hardware;
  Suggestion suggest;
  std::optional<SetupPlan> plan;
  std::optional<localai::Setup> setup;
  std::optional<ModelMemory> memory;
  MachineRoom room;
  std::string foregroundKeepAlive{kForegroundKeepAlive};
  std::map<std::string, double> warmSecs;
};

[[nodiscard]] base::Json ToJSON(const Status& s);

// Hooks that replace what the runtime reads of the machine (tests).
struct RuntimeHooks {
  // The hardware, read once; default MachineHardware.
  std::function<Hardware()> hardware;
  // The machine's memory figures; default stats::MachineInfo.
  std::function<stats::Machine(const Context&)> machine;
  // Free bytes of a folder's disk, -1 when unknown; default FreeBytes.
  std::function<int64_t(const std::string&)> freeSpace;
  // The warm-up times so far; default the process's WarmLog.
  std::function<std::map<std::string, double>()> warmSecs;
};

class Runtime {
 public:
  Runtime(RuntimeConfig cfg, std::shared_ptr<Docker> docker, RuntimeHooks hooks);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The configuration with its defaults applied.
  [[nodiscard]] const RuntimeConfig& Config() const { return cfg_; }
  // A copy of the settings.
  [[nodiscard]] localai::Settings Settings() const;
  // The view now; never fails.
  [[nodiscard]] localai::Status Status(const Context& ctx);
  // The working endpoint now: base URL and kind ("container", "host" or
  // "none" with an empty base).
  [[nodiscard]] std::pair<std::string, std::string> Endpoint(const Context& ctx);
  // The same, kept for 5 s ("none" too).
  [[nodiscard]] std::pair<std::string, std::string> CachedEndpoint(const Context& ctx);
  // Drops the endpoint cache; whatever starts or stops a server calls it.
  void forgetEndpoint();
  // Stores the person's model (trimmed) when it is an Ollama tag; else
  // ErrBadModel. A failing save is the error.
  [[nodiscard]] Result<> SetModel(std::string_view model);
  // The host server now, probed.
  [[nodiscard]] HostOllama Host(const Context& ctx);
  // The hardware, read once.
  [[nodiscard]] const Hardware& hardware();

  // Records the choices (an empty image, a port of 0 or no GPU flag keep
  // the saved ones) and starts the container in the background: reused,
  // started, or replaced when it runs another image reference; its image
  // pulled when missing. ErrDockerUnreachable without an engine,
  // ErrAlreadyStarting while a start runs.
  [[nodiscard]] Result<> Start(std::string_view image, int port, std::optional<bool> gpu);
  // Stops the container; models stay in the volume. A start under way is
  // not cancelled.
  [[nodiscard]] Result<> Stop(const Context& ctx);
  // At runner start: starts the container again when the settings say so.
  void Restore();
  // Starts a download of `tag` into the working endpoint in the background;
  // a download of the same tag that runs already is joined.
  [[nodiscard]] Result<> PullModel(const Context& ctx, std::string_view tag);
  // Starts `ollama serve` in a session of its own, its output appended to
  // ollama-host.log beside runtime.json, unless a host server answers
  // already; waits up to 15 s for it to answer. The server is never
  // stopped by the runtime.
  [[nodiscard]] Result<> StartHost(const Context& ctx);
  // Turns the local model on in one step: checks the plan and the disk
  // and starts the setup (install, start, model, warm, ready) in the
  // background, its progress shown as `setup` in Status. ErrAlreadyOn with
  // nothing to do, ErrNoHostBinary with no plan either, ErrNoSpace
  // (wrapped, with the amounts) when the disk is too small, ErrNoPackage
  // when an install is needed and no checked package is configured,
  // ErrBeingTurnedOn while a setup runs.
  [[nodiscard]] Result<> Up(const Context& ctx, std::string_view by);
  // One download, reporting each object of Ollama's stream.
  [[nodiscard]] Result<> pullSync(const Context& ctx, const std::string& base, const std::string& tag,
                                  const std::function<void(const Progress&)>& cb);

  // Test seam: the transient container state ("", "pulling", "starting")
  // and the last start failure, as the container start leaves them.
  void noteContainer(std::string transient, std::string err);

 private:
  void load();
  [[nodiscard]] Result<> save();
  [[nodiscard]] std::string containerBase() const;
  [[nodiscard]] std::string hostBase() const;
  [[nodiscard]] std::pair<std::string, std::string> endpoint(const Context& ctx, bool container_runs);
  [[nodiscard]] bool alive(const Context& ctx, const std::string& base);
  [[nodiscard]] Result<std::vector<std::string>> tags(const Context& ctx, const std::string& base);
  [[nodiscard]] std::string findHostBinary() const;
  [[nodiscard]] std::string managedRoot() const;
  [[nodiscard]] HostOllama hostSeen(bool running) const;
  [[nodiscard]] std::optional<SetupPlan> plan(const localai::Status& s);
  [[nodiscard]] Result<> bringUp(const Context& ctx, localai::Settings want);
  void fail(const Error& e);
  void pullModel(const std::string& base, const std::string& tag);
  void runSetup(const Context& ctx, const std::string& by);
  void setSetup(localai::Setup s);
  [[nodiscard]] Result<std::string> installPackage(const Context& ctx, const RuntimePackage& pkg,
                                                   const std::function<void(const localai::Setup&)>& progress);
  [[nodiscard]] std::string receiptsPath() const;
  void receipt(Receipt r) const;
  void warm(const Context& ctx, const std::string& base, const std::string& tag);

  RuntimeConfig cfg_;
  std::shared_ptr<Docker> docker_;
  RuntimeHooks hooks_;
  std::unique_ptr<net::Client> http_;

  std::once_flag hwOnce_;
  Hardware hwSeen_;

  std::mutex epMu_;
  std::string epBase_;
  std::string epKind_;
  std::optional<std::chrono::steady_clock::time_point> epAt_;

  mutable std::mutex mu_;
  localai::Settings settings_;
  // runtime.json was there and did not read: kept aside by the next save.
  bool settingsBroken_ = false;
  std::string state_;  // transient: "", "pulling" or "starting"
  std::string err_;
  std::optional<Progress> imagePull_;
  std::map<std::string, Progress> modelPulls_;
  std::map<std::string, std::pair<int64_t, int64_t>> layers_;  // image layer → (done, total)
  std::optional<localai::Setup> setup_;

  // Background starts and downloads end with the runtime.
  std::pair<Context, std::function<void()>> life_;
  safego::Group tasks_;
};

// Makes a runtime: defaults for an empty image, port, container and volume,
// the settings from the configuration, then those saved in runtime.json.
[[nodiscard]] std::unique_ptr<Runtime> NewRuntime(RuntimeConfig cfg, std::shared_ptr<Docker> docker,
                                                  RuntimeHooks hooks = {});

// The base URL of the Ollama server on the host: OLLAMA_HOST trimmed, with
// "http://" put in front when it names no scheme and without trailing "/";
// kDefaultHostBase when unset.
[[nodiscard]] std::string OllamaHostBase();

// The runtime the runner makes: runtime.json in LOCAL_AI_STATE_DIR, else in
// "local-ai" under the product home; the host base from OLLAMA_HOST; the
// image LOCAL_AI_IMAGE; the port LOCAL_AI_PORT (a port number, else the
// default); the GPU when LOCAL_AI_GPU is exactly "1"; the managed install's
// package from LOCAL_AI_OLLAMA_URL and LOCAL_AI_OLLAMA_SHA256, with
// LOCAL_AI_OLLAMA_VERSION (default "managed"), LOCAL_AI_OLLAMA_BYTES and
// LOCAL_AI_OLLAMA_UNPACKED_BYTES, when the address and digest are both
// set (an incomplete or malformed package is kept, so that the setup
// refuses it plainly).
[[nodiscard]] RuntimeConfig RunnerConfig(std::string_view product_home);

// The model to use among installed names: never an embedding model (names
// with "embed", "minilm" or "bge-"); the first that names "coder", else
// "code", "qwen", "llama", "mistral", "gemma", in that order of keywords;
// else the first kept name; "" when none is kept.
[[nodiscard]] std::string PreferredModel(const std::vector<std::string>& names);

// An Ollama tag: 1 to 120 bytes of ASCII letters, digits, "_", ".", ":",
// "-" and "/", not beginning with "-".
[[nodiscard]] bool validModel(std::string_view name);

// The Ollama program in its usual places: OLLAMA_BIN, Homebrew's and
// /usr/local's bin, the macOS app, the home folder's .local/bin and
// Applications, then the search path. "" when none is executable.
[[nodiscard]] std::string FindHostBinary();

// Whether version `a` sorts before `b`, part by part as whole numbers (a
// part that does not read, or is missing, counts as 0).
[[nodiscard]] bool versionLess(std::string_view a, std::string_view b);

// The bytes an ordinary user may still write on the disk of `path`, or of
// its nearest existing parent; -1 when not even the root can be examined.
[[nodiscard]] int64_t FreeBytes(const std::string& path);

// The warm-up times of models, one process-wide log.
class WarmLog {
 public:
  // Records how long `model` took to answer its first request cold.
  void Record(std::string_view model, double seconds);
  // A copy of the times so far, one decimal each.
  [[nodiscard]] std::map<std::string, double> Seconds() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, double> secs_;
};

// The process's warm log.
[[nodiscard]] WarmLog& Warm();

}  // namespace qvl::localai
