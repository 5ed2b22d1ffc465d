// The local image providers: three image models run on this machine, each
// in a sidecar child process (the embedded Python program, run with uv).
// The runner side decides which models suit the machine and in which
// order, says in words a person can act on why one is not ready, starts
// the sidecar with the network to fetch the weights and again without a
// network to serve pictures, keeps a loaded model warm between pictures
// and unloads it after an idle time.
//
//   auto providers = LocalProviders(host, port);      // best first, all three
//   contract::ImageGenProvider info = providers[0]->Info();
//   if (!info.Ready && info.Unready == "weights_missing") (void)providers[0]->Prepare(ctx);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/image-gen/runner/service.hpp"
#include "features/image-gen/runner/sidecar.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"

namespace qvl::runnerkit {
class Machine;
}  // namespace qvl::runnerkit

namespace qvl::features::image_gen {

// One model the runner knows.
struct LocalModel {
  std::string ID{};
  std::string Folder{};
  int64_t MinMiB = 0;
  // The memory below which the model runs in its reduced form; 0: none.
  int64_t FullMiB = 0;
  bool NeedsCode = false;
  bool AppleOnly = false;
  // The weights manifest (JSON).
  std::string_view Manifest{};
  // The model's own dependency block; empty keeps the script's.
  std::string_view Deps{};
  // Why the operating system does not suit it.
  std::string Detail{};
};

// The three models, in registration order.
[[nodiscard]] const std::vector<LocalModel>& Models();

// The embedded sidecar program.
[[nodiscard]] std::string_view SidecarScript();
// `script` with its inline dependency block replaced by `deps`.
[[nodiscard]] std::string WithDeps(std::string_view script, std::string_view deps);

// What the runner reads of a weights manifest.
struct WeightsFile {
  std::string Path{};
  int64_t Bytes = 0;
};
struct WeightsManifest {
  std::string Provider{}, Model{}, Title{}, Licence{};
  std::vector<WeightsFile> Files{};
};
[[nodiscard]] Result<WeightsManifest> ParseManifest(std::string_view text);

inline constexpr std::string_view kUvMessage =
    "uv is not installed: the sidecar runs its Python with uv (https://docs.astral.sh/uv/)";
inline constexpr std::string_view kIsolationMessageMac =
    "this Mac cannot start a process without a network (sandbox-exec does not work): the sidecar runs only with the "
    "network cut";
inline constexpr std::string_view kIsolationMessage =
    "this machine cannot start a process without a network (neither unshare nor bwrap works): the sidecar runs only "
    "in an empty network namespace";
inline constexpr std::string_view kCouldNotStart = "the image model could not start on this machine; the runner log says why";
inline constexpr std::string_view kNotInTime = "the image model did not load in time; try again";
inline constexpr std::string_view kStoppedBefore = "the image model stopped before the picture was ready; try again";
inline constexpr std::string_view kStalled = "the image model stopped answering and was ended; try again";
inline constexpr std::string_view kCouldNotMake =
    "the image model could not make this picture; try again or change the prompt";

// The largest picture file read back from a sidecar.
inline constexpr size_t kMaxPictureBytes = size_t{256} << 20;

// How one provider is built.
struct LocalConfig {
  LocalModel Model{};
  // The provider's folder.
  std::string Dir{};
  // "darwin" or "linux"; empty: the running system.
  std::string OS{};
  // "arm64", "amd64", ...; empty: the running processor.
  std::string Arch{};
  std::function<featurehost::GPUInfo()> GPU{};
  // A program's path on the search path, "" when none.
  std::function<std::string(std::string_view)> LookPath{};
  // An environment variable, "" when unset.
  std::function<std::string(std::string_view)> Env{};
  base::Logger Log{};
  // Runs a program to completion; true for exit status 0.
  std::function<bool(const std::vector<std::string>&)> Trial{};
  // Starts the provider's background tasks.
  Starter Go{};
  // Silence after which a picture is given up; zero: 10 minutes.
  base::Duration Stall{0};
  // The longest warm-up; zero: 15 minutes.
  base::Duration WarmLimit{0};
  // The environment every sidecar starts from.
  std::vector<std::string> BaseEnv{};
};

class Local : public Provider, public std::enable_shared_from_this<Local> {
 public:
  [[nodiscard]] static std::shared_ptr<Local> New(LocalConfig cfg);
  ~Local() override;

  Result<> Close() override;
  [[nodiscard]] Result<Picture> Generate(const Context& ctx, const Ask& ask, const Progress& progress) override;
  [[nodiscard]] contract::ImageGenProvider Info() override;
  [[nodiscard]] Result<> Prepare(const Context& ctx) override;

  // The command line of a sidecar start (`serve` or fetch), after writing
  // the script and the manifest into the folder.
  [[nodiscard]] Result<std::vector<std::string>> Command(bool serve);
  // The memory the port reports, in MiB.
  [[nodiscard]] int64_t MemoryMiB();
  [[nodiscard]] const LocalModel& Model() const { return cfg_.Model; }

 private:
  explicit Local(LocalConfig cfg);

  Result<std::shared_ptr<Sidecar>> warm(const Context& ctx);
  void touch();
  void drop(const std::shared_ptr<Sidecar>& sc);
  void watch(std::shared_ptr<Sidecar> sc);
  std::optional<std::string> missing() const;
  const std::vector<std::string>* isolation();
  std::string uv() const;
  bool networkAllowed() const;
  bool reduced();
  base::Duration idle() const;
  Error calm(std::string_view message, base::Attrs attrs);
  const WeightsManifest& manifest();
  std::string os() const;
  std::string arch() const;
  proc::Command command(std::vector<std::string> argv) const;

  LocalConfig cfg_;
  std::once_flag isolation_once_;
  std::optional<std::vector<std::string>> isolation_;
  std::mutex mu_;
  std::shared_ptr<Sidecar> serving_;
  std::shared_ptr<Sidecar> fetching_;
  std::function<void()> idle_cancel_;
  uint64_t touches_ = 0;
  contract::ImageGenPrepare progress_{};
  bool fetched_ = false;
  std::string refusal_;
  std::optional<WeightsManifest> manifest_;
};

// The environment entry every process of a sidecar of the provider folder
// `dir` carries.
[[nodiscard]] std::string SidecarMark(std::string_view dir);

// Orders providers best first for `memory_mib` (stable).
[[nodiscard]] std::vector<std::shared_ptr<Local>> BestFirst(std::vector<std::shared_ptr<Local>> all, int64_t memory_mib,
                                                            std::string_view os);

// The three providers over the host's data folder "image-gen" and its
// logger for the module "image-gen", and the port's accelerator, best
// first, whatever their state; each is logged once as registered or not.
// Sidecar processes that an earlier runner of this home left behind (it
// crashed) are ended first.
[[nodiscard]] std::vector<std::shared_ptr<Provider>> LocalProviders(runnerkit::Machine& host,
                                                                    std::shared_ptr<featurehost::ImageGenPort> port);

}  // namespace qvl::features::image_gen
