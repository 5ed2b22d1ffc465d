/*
 * Runs image models as child processes driven by JSON requests and events. Prepare starts a fetch
 * sidecar, and watch folds its events into the progress that Info reports. Generate gets a loaded
 * sidecar from warm, sends one request and reads back the picture file; touch then arms a timer
 * that unloads the model when idle. mu_ guards the sidecar pointers, the progress and the refusal,
 * and is released while waiting for events. LocalProviders builds one Local for each entry of
 * Models and BestFirst orders them.
 */
#include "features/image-gen/runner/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "features/image-gen/runner/png.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/marked.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::embedded {
// The `extern` is needed: a const at namespace scope has internal linkage by default and would
// count as a definition here.
extern const std::string_view sidecar_sidecar_py;
extern const std::string_view sidecar_zimage_mlx_json;
extern const std::string_view sidecar_zimage_json;
extern const std::string_view sidecar_infinity2b_json;
}  // namespace qvl::embedded

namespace qvl::features::image_gen {

namespace {

// Inline script metadata that uv reads to build the Python environment. WithDeps puts it in place
// of the script's own block, so it carries both the opening and the closing marker line.
constexpr std::string_view kZimageDeps = R"(# /// script
# requires-python = "==3.12.*"
# dependencies = [
#   "torch==2.15.0",
#   "diffusers==0.43.0",
#   "transformers==5.23.0",
#   "accelerate==1.16.0",
#   "safetensors",
#   "sentencepiece",
#   "protobuf",
#   "pillow",
# ]
# ///
)";

// Every package here has an exact version, while kZimageDeps leaves four open.
constexpr std::string_view kZimageMlxDeps = R"(# /// script
# requires-python = "==3.12.*"
# dependencies = [
#   "mflux==0.24.0",
#   "mlx==0.32.4",
#   "torch==2.15.0",
#   "transformers==5.23.0",
#   "tokenizers==0.23.3",
#   "huggingface-hub==1.33.0",
#   "safetensors==0.8.0",
#   "numpy==2.5.5",
#   "pillow==13.0.0",
# ]
# ///
)";

// Environment entries every sidecar gets after the runner's own.
constexpr std::string_view kSidecarEnv[] = {
    "PYTORCH_CUDA_ALLOC_CONF=expandable_segments:True",
    "HF_HUB_OFFLINE=1",
    "TRANSFORMERS_OFFLINE=1",
    "HF_HUB_DISABLE_TELEMETRY=1",
    "PYTHONDONTWRITEBYTECODE=1",
    "PYTHONUNBUFFERED=1",
};

// The longest silence allowed between two events of a picture, not a limit on the whole picture.
constexpr auto kDefaultStall = std::chrono::minutes(10);
// Bounds the complete start of a model, however many events arrive meanwhile.
constexpr auto kDefaultWarmLimit = std::chrono::minutes(15);
constexpr auto kDefaultIdle = std::chrono::seconds(600);

// Turns a setting into a number or nothing: " 12000 " gives 12000, while an empty text, "abc", "0"
// and "-5" give nullopt, so the caller's default stands.
std::optional<int64_t> positive(std::string_view s) {
  auto n = base::ParseInt(base::TrimSpace(s), 10, 64);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace

// Built once, on the first call. FullMiB 0 means the model has no reduced mode, and empty Deps
// keep the script's own dependency block. The order here also matters: BestFirst keeps it among
// models of equal rank.
const std::vector<LocalModel>& Models() {
  static const std::vector<LocalModel> models = {
      {.ID = "node-local/zimage-mlx",
       .Folder = "zimage-mlx",
       .MinMiB = 16000,
       .FullMiB = 0,
       .NeedsCode = false,
       .AppleOnly = true,
       .Manifest = embedded::sidecar_zimage_mlx_json,
       .Deps = kZimageMlxDeps,
       .Detail = "this build of the model runs on a Mac with Apple Silicon only (MLX on Metal)"},
      {.ID = "node-local/zimage",
       .Folder = "zimage",
       .MinMiB = 7000,
       .FullMiB = 0,
       .NeedsCode = false,
       .AppleOnly = false,
       .Manifest = embedded::sidecar_zimage_json,
       .Deps = kZimageDeps,
       .Detail = "the model is offered on Linux with an NVIDIA card: that is the only lane measured so far"},
      {.ID = "node-local/infinity2b",
       .Folder = "infinity2b",
       .MinMiB = 7000,
       .FullMiB = 16000,
       .NeedsCode = true,
       .AppleOnly = false,
       .Manifest = embedded::sidecar_infinity2b_json,
       .Deps = {},
       .Detail = "the model needs Linux with an NVIDIA card: its code calls CUDA and flash-attn directly, there is no "
                 "Mac (MPS) and no CPU lane"},
  };
  return models;
}

std::string_view SidecarScript() { return embedded::sidecar_sidecar_py; }

// Replaces the script's metadata block, markers included, with `deps`. A script without a complete
// block comes back unchanged.
std::string WithDeps(std::string_view script, std::string_view deps) {
  if (deps.empty()) return std::string(script);
  const size_t open = script.find("# /// script\n");
  if (open == std::string_view::npos) return std::string(script);
  // Searching from `open` skips any such line that stands before the block.
  const size_t close = script.find("\n# ///\n", open);
  if (close == std::string_view::npos) return std::string(script);
  std::string block(deps);
  while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.pop_back();
  // The 7 is the length of the closing marker with both its line breaks. The trimmed block gets
  // one line break back, so the code after it starts on a line of its own.
  return std::string(script.substr(0, open)) + block + "\n" + std::string(script.substr(close + 7));
}

// Fails only on text that is not JSON or not an object. Missing members become empty strings or 0,
// and file entries that are not objects are skipped.
Result<WeightsManifest> ParseManifest(std::string_view text) {
  auto j = base::Unmarshal(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("the weights manifest is not an object");
  WeightsManifest m;
  m.Provider = j->value("provider", "");
  m.Model = j->value("model", "");
  m.Title = j->value("title", "");
  m.Licence = j->value("licence", "");
  if (const base::Json* files = j->find("files"); files != nullptr && files->is_array()) {
    for (const base::Json& f : files->as_array()) {
      if (!f.is_object()) continue;
      m.Files.push_back({.Path = f.value("path", ""), .Bytes = f.value("bytes", int64_t{0})});
    }
  }
  return m;
}

// Prepare and touch call weak_from_this, which works only when a shared_ptr owns the object, as it
// does when made here.
std::shared_ptr<Local> Local::New(LocalConfig cfg) { return std::shared_ptr<Local>(new Local(std::move(cfg))); }

Local::Local(LocalConfig cfg) : cfg_(std::move(cfg)) {
  cfg_.Log = cfg_.Log.With({{"provider", cfg_.Model.ID}});
}

Local::~Local() {
  // The timer task holds just a weak pointer, so it does not keep this object alive; cancelling
  // lets it end now instead of sleeping out its wait.
  if (idle_cancel_) idle_cancel_();
}

// An empty setting stands for the system this binary was built for.
std::string Local::os() const { return cfg_.OS.empty() ? std::string(base::BuildOS()) : cfg_.OS; }
std::string Local::arch() const { return cfg_.Arch.empty() ? std::string(base::BuildArch()) : cfg_.Arch; }

// Parses on first use and keeps the outcome; a manifest that cannot be parsed stays an empty one.
// It takes no lock itself: callers hold mu_.
const WeightsManifest& Local::manifest() {
  if (!manifest_) {
    auto m = ParseManifest(cfg_.Model.Manifest);
    manifest_ = m ? *m : WeightsManifest{};
  }
  return *manifest_;
}

int64_t Local::MemoryMiB() { return cfg_.GPU ? cfg_.GPU().MemoryMiB : 0; }

// With FullMiB 16000, a card of 12000 MiB is reduced and one of 16000 is not. With FullMiB 0 this
// is never true.
bool Local::reduced() { return cfg_.Model.FullMiB > 0 && MemoryMiB() < cfg_.Model.FullMiB; }

// Only "1" opens the network; "true" or "yes" leaves the isolation on.
bool Local::networkAllowed() const { return base::TrimSpace(cfg_.Env("QVL_IMAGE_ALLOW_NETWORK")) == "1"; }

// QVL_UV wins over the search path and is not checked here. An empty result means that no uv was
// found.
std::string Local::uv() const {
  if (std::string set = base::TrimSpace(cfg_.Env("QVL_UV")); !set.empty()) return set;
  return cfg_.LookPath("uv");
}

base::Duration Local::idle() const {
  if (auto n = positive(cfg_.Env("QVL_IMAGE_IDLE_SECONDS"))) return base::DurationOf(*n, std::chrono::seconds(1));
  return kDefaultIdle;
}

// Finds a command prefix that cuts a process off from the network, or returns null. The trials
// start processes, so they run once per Local and the outcome is kept; a tool installed later is
// not noticed by this object.
const std::vector<std::string>* Local::isolation() {
  std::call_once(isolation_once_, [this] {
    std::vector<std::vector<std::string>> candidates;
    if (os() == "darwin") {
      candidates.push_back({"sandbox-exec", "-p", "(version 1)(allow default)(deny network*)"});
    } else {
      // Candidates are tried in this order and the first that works wins. Mapping to root creates
      // a user namespace, which lets an ordinary user ask for an empty network namespace.
      candidates.push_back({"unshare", "--map-root-user", "--net", "--"});
      // Binding / with its devices keeps the files and the graphics card reachable; only the
      // network is taken away.
      candidates.push_back({"bwrap", "--unshare-net", "--dev-bind", "/", "/", "--"});
    }
    for (auto& c : candidates) {
      const std::string path = cfg_.LookPath(c[0]);
      if (path.empty()) continue;
      std::vector<std::string> trial = c;
      trial[0] = path;
      // Being installed is not enough, since a system may forbid user namespaces. The wrapper is
      // therefore run around `true`, for instance {path, "--map-root-user", "--net", "--",
      // "true"}; the stored prefix lacks that last word.
      trial.push_back("true");
      if (cfg_.Trial && cfg_.Trial(trial)) {
        c[0] = path;
        isolation_ = std::move(c);
        return;
      }
    }
  });
  return isolation_ ? &*isolation_ : nullptr;
}

// Names the first thing that is not on disk, or nothing. Being const, it cannot parse the
// manifest: when manifest_ is unset no file is checked, so callers run manifest() first.
std::optional<std::string> Local::missing() const {
  const std::string weights = base::Join(cfg_.Dir, "weights");
  for (const WeightsFile& f : manifest_ ? manifest_->Files : std::vector<WeightsFile>{}) {
    auto st = base::Stat(base::Join(weights, f.Path));
    // Compares sizes, not contents. A partly downloaded file has another size and counts as
    // missing.
    if (!st || st->is_dir || st->size != f.Bytes) return f.Path + " is not downloaded";
  }
  if (cfg_.Model.NeedsCode && !base::Exists(base::Join(cfg_.Dir, "code", ".git"))) {
    return "the code of the model is not downloaded";
  }
  return std::nullopt;
}

// Runs the checks from machine to runtime to weights, and the first that fails gives the reason.
// mu_ is held throughout, the first isolation trial included, so nothing called from here may lock
// it again.
contract::ImageGenProvider Local::Info() {
  std::lock_guard lock(mu_);
  const WeightsManifest& m = manifest();
  const LocalModel& model = cfg_.Model;
  int64_t need = model.MinMiB;
  // The setting moves the limit for this check alone; BestFirst still ranks by MinMiB.
  if (auto n = positive(cfg_.Env("QVL_IMAGE_MIN_VRAM_MB"))) need = *n;
  contract::ImageGenProvider info{.ID = model.ID,
                                  .Kind = "node-local",
                                  .ModelID = m.Model,
                                  .Title = m.Title,
                                  .Licence = m.Licence,
                                  .Ready = false,
                                  .Unready = std::nullopt,
                                  .Detail = std::nullopt,
                                  .NeedsVramMb = need,
                                  .HasVramMb = std::nullopt,
                                  .Warm = serving_ != nullptr && !serving_->Exited(),
                                  .Prepare = std::nullopt};
  // Returns a copy of `info` as filled so far, so a refusal carries only what was learned before
  // it.
  auto unready = [&](std::string reason, std::string detail) {
    info.Unready = std::move(reason);
    info.Detail = std::move(detail);
    return info;
  };
  const featurehost::GPUInfo gpu = cfg_.GPU ? cfg_.GPU() : featurehost::GPUInfo{};
  if (model.AppleOnly) {
    if (os() != "darwin" || arch() != "arm64") return unready("unsupported_os", model.Detail);
    if (gpu.Kind != "apple") return unready("no_gpu", "no Apple Silicon chip found (" + gpu.Name + ")");
    info.HasVramMb = gpu.MemoryMiB;
    if (gpu.MemoryMiB < need) {
      return unready("not_enough_vram", fmt::format("{} has {} MiB of memory, the model is registered from {} MiB",
                                                    gpu.Name, gpu.MemoryMiB, need));
    }
  } else {
    if (os() != "linux") return unready("unsupported_os", model.Detail);
    if (gpu.Kind != "nvidia") return unready("no_gpu", "no NVIDIA card found (" + gpu.Name + ")");
    info.HasVramMb = gpu.MemoryMiB;
    if (gpu.MemoryMiB < need) {
      return unready("not_enough_vram", fmt::format("{} has {} MiB of video memory, the model is registered from {} MiB",
                                                    gpu.Name, gpu.MemoryMiB, need));
    }
  }
  if (uv().empty()) return unready("runtime_missing", std::string(kUvMessage));
  // With the network allowed, the isolation trial is skipped.
  if (!networkAllowed() && isolation() == nullptr) {
    return unready("runtime_missing", std::string(os() == "darwin" ? kIsolationMessageMac : kIsolationMessage));
  }
  contract::ImageGenPrepare prep = progress_;
  if (!fetched_ && prep.State.empty()) prep.State = "idle";
  // Until the sidecar reports a total, the sum of the manifest's sizes stands in for it.
  if (!prep.TotalBytes) {
    int64_t total = 0;
    for (const auto& f : m.Files) total += f.Bytes;
    prep.TotalBytes = total;
  }
  // Set before the weights checks, so clients also see the progress in answers that say the
  // weights are missing or refused.
  info.Prepare = prep;
  // Comes before the file check: refused weights may well be present with the right sizes. The
  // refusal lasts until a Prepare starts a new download.
  if (!refusal_.empty()) return unready("weights_refused", refusal_);
  if (auto miss = missing()) return unready("weights_missing", *miss);
  // Files can have their full size while the fetch sidecar still runs, so the provider is not
  // ready before that process is gone.
  if (fetching_) return unready("weights_missing", "the weights are being downloaded");
  info.Prepare->State = "done";
  info.Ready = true;
  return info;
}

// The start-up search and the environment of each sidecar both use this text; it must come out the
// same for the same folder in every run.
std::string SidecarMark(std::string_view dir) { return "QVL_IMAGE_SIDECAR=" + std::string(dir); }

proc::Command Local::command(std::vector<std::string> argv) const {
  std::vector<std::string> env = cfg_.BaseEnv;
  for (std::string_view e : kSidecarEnv) env.emplace_back(e);
  // Every process of the sidecar inherits it, so what a crashed runner
  // left is found and ended at the next start.
  env.push_back(SidecarMark(cfg_.Dir));
  return proc::Command{.argv = std::move(argv), .dir = cfg_.Dir, .env = std::move(env)};
}

// Builds the argument list for serving or fetching and refreshes the files it names. Writing
// script and manifest on each call keeps them matched to this binary, and the atomic write never
// exposes half a file.
Result<std::vector<std::string>> Local::Command(bool serve) {
  const std::string bin = uv();
  if (bin.empty()) return Fail(Error(std::string(kUvMessage)));
  if (auto r = base::MkdirAll(cfg_.Dir, 0700); !r) return Fail(r.error());
  const std::string script = base::Join(cfg_.Dir, "sidecar.py");
  const std::string manifest_path = base::Join(cfg_.Dir, "weights.json");
  if (auto r = base::WriteFileAtomic(script, WithDeps(SidecarScript(), cfg_.Model.Deps), 0600); !r) return Fail(r.error());
  if (auto r = base::WriteFileAtomic(manifest_path, cfg_.Model.Manifest, 0600); !r) return Fail(r.error());
  std::vector<std::string> args = {"--manifest", manifest_path,
                                   "--weights",  base::Join(cfg_.Dir, "weights"),
                                   "--code",     base::Join(cfg_.Dir, "code")};
  std::vector<std::string> argv;
  // Fetching has to download, so it runs without the isolation prefix and without --offline.
  if (!serve) {
    argv = {bin, "run", "--script", script, "fetch"};
  } else {
    const bool open = networkAllowed();
    if (open) {
      args.push_back("--allow-network");
    } else {
      const auto* prefix = isolation();
      if (prefix == nullptr) {
        return Fail(Error(std::string(os() == "darwin" ? kIsolationMessageMac : kIsolationMessage)));
      }
      // The prefix goes first, so the wrapper starts uv: unshare ... -- uv run --offline --script
      // sidecar.py serve. With --offline uv uses only packages it has cached already.
      argv = *prefix;
    }
    // Concerns only the model with NeedsCode, either on request or because the card is too small
    // for full mode.
    if (cfg_.Model.NeedsCode && (base::TrimSpace(cfg_.Env("QVL_IMAGE_T5_DEVICE")) == "cpu" || reduced())) {
      args.push_back("--t5-device");
      args.push_back("cpu");
    }
    for (std::string_view a : {std::string_view(bin), std::string_view("run"), std::string_view("--offline"),
                               std::string_view("--script"), std::string_view(script), std::string_view("serve")}) {
      argv.emplace_back(a);
    }
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Splits a failure in two: the log gets the particulars, such as the stderr tail, and the caller
// gets only the plain message.
Error Local::calm(std::string_view message, base::Attrs attrs) {
  cfg_.Log.Warn("image provider: " + std::string(message), attrs);
  return Error(std::string(message));
}

// Returns as soon as the fetch sidecar has started. The caller's context is unused, so the
// download outlives the request, and a call during a running download succeeds without starting a
// second one.
Result<> Local::Prepare(const Context&) {
  std::unique_lock lock(mu_);
  if (fetching_) return Ok();
  (void)manifest();
  auto argv = Command(false);
  if (!argv) return Fail(argv.error());
  auto sc = Sidecar::Start(cfg_.Go, command(std::move(*argv)));
  if (!sc) return Fail(sc.error());
  // Cleared only after the start succeeded, so a failed start leaves the earlier refusal and
  // progress in place.
  refusal_.clear();
  fetching_ = *sc;
  fetched_ = true;
  progress_ = contract::ImageGenPrepare{.State = "running", .DoneBytes = std::nullopt, .TotalBytes = std::nullopt,
                                        .Detail = std::nullopt};
  // watch locks mu_ itself, so the lock is given up before the task is handed over.
  lock.unlock();
  // The task does not keep the Local alive before it runs; while watch runs, `me` does.
  std::weak_ptr<Local> self = weak_from_this();
  cfg_.Go(Context::Background(), "image-gen weights", [self, sc = *sc](const Context&) -> Result<> {
    if (auto me = self.lock()) me->watch(sc);
    return Ok();
  });
  return Ok();
}

// Follows a download to its end. The state begins as "failed" and only a "done" event changes it,
// so a sidecar that dies silently counts as a failure.
void Local::watch(std::shared_ptr<Sidecar> sc) {
  const std::string started_detail = "the download of the model stopped; start it again";
  std::string state = "failed";
  std::string detail = started_detail;
  while (true) {
    auto [end, ev] = sc->Events().Recv(Context::Background());
    if (end != RecvEnd::kValue) break;
    if (ev->Event == "progress") {
      // Locked per event, so Info can read the progress between two events.
      std::lock_guard lock(mu_);
      progress_.DoneBytes = ev->DoneBytes;
      progress_.TotalBytes = ev->TotalBytes;
    } else if (ev->Event == "done") {
      state = "done";
      detail.clear();
    } else if (ev->Event == "error") {
      // Only a refusal's own words reach the client; other errors go to the log and leave the
      // general detail in place.
      if (ev->Kind == "weights_refused") {
        detail = ev->Message;
        std::lock_guard lock(mu_);
        refusal_ = ev->Message;
      } else {
        cfg_.Log.Warn("image weights: the download failed", {{"kind", ev->Kind}, {"said", ev->Message}});
      }
    }
  }
  // The end of the events does not prove that the process is gone. Waiting for the exit keeps
  // fetching_ set, and so a second download out, until it is.
  while (!sc->WaitExit(std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
  }
  if (state == "failed" && detail == started_detail) {
    cfg_.Log.Warn("image weights: the download stopped", {{"stderr", sc->Tail()}});
  }
  std::lock_guard lock(mu_);
  if (fetching_ == sc) fetching_.reset();
  progress_.State = state;
  if (!detail.empty()) progress_.Detail = detail;
  cfg_.Log.Info("image weights", {{"state", state}, {"detail", detail}});
}

// Must be called without mu_, which it takes. The comparison spares a newer sidecar that has
// replaced `sc`, and Stop runs after the lock is released so that it holds up nobody else.
void Local::drop(const std::shared_ptr<Sidecar>& sc) {
  {
    std::lock_guard lock(mu_);
    if (serving_ == sc) serving_.reset();
  }
  sc->Stop(cfg_.Go);
}

// Starts the idle wait afresh, and at most one armed timer can take effect. A timer armed with
// count 5 does nothing once warm, Close or another touch has moved the count to 6.
void Local::touch() {
  std::lock_guard lock(mu_);
  if (idle_cancel_) idle_cancel_();
  const uint64_t armed = ++touches_;
  auto [tctx, cancel] = WithCancel(Context::Background());
  idle_cancel_ = cancel;
  std::weak_ptr<Local> self = weak_from_this();
  const base::Duration wait = idle();
  cfg_.Go(tctx, "image-gen idle", [self, armed, wait](const Context& ctx) -> Result<> {
    // True means that the wait was cancelled, not that the time is up.
    if (ctx.WaitFor(wait)) return Ok();
    auto me = self.lock();
    if (!me) return Ok();
    std::shared_ptr<Sidecar> sc;
    {
      std::lock_guard lock(me->mu_);
      // A cancel can come too late for a timer that has just woken. Checking the count under the
      // lock keeps such a timer from unloading a model that is in use again.
      if (me->touches_ != armed || !me->serving_) return Ok();
      // Taken out under the lock, so warm cannot hand out a sidecar that is about to be stopped.
      sc = std::move(me->serving_);
      me->serving_.reset();
    }
    me->cfg_.Log.Info("image model unloaded after idle time");
    sc->Stop(me->cfg_.Go);
    return Ok();
  });
}

// Returns the running sidecar or starts one and waits for its "ready". Failures after the start
// drop the sidecar, so the next call begins with a new process.
Result<std::shared_ptr<Sidecar>> Local::warm(const Context& ctx) {
  std::shared_ptr<Sidecar> sc;
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // Moving the count and cancelling together disarm the idle timer, so whoever uses the sidecar
    // must call touch or drop afterwards.
    ++touches_;
    if (idle_cancel_) {
      idle_cancel_();
      idle_cancel_ = nullptr;
    }
    // A sidecar that has exited by itself is not reused; the code below replaces it.
    if (serving_ && !serving_->Exited()) return serving_;
    (void)manifest();
    auto argv = Command(true);
    if (!argv) return Fail(argv.error());
    auto started = Sidecar::Start(cfg_.Go, command(std::move(*argv)));
    if (!started) return Fail(calm(kCouldNotStart, {{"err", started.error()}}));
    serving_ = *started;
    sc = serving_;
  }
  // Counted from the start of the call, so an event such as "hello" does not extend it. A
  // WarmLimit of 0 picks the default.
  const auto until = t0 + (cfg_.WarmLimit.count() > 0 ? cfg_.WarmLimit : base::Duration(kDefaultWarmLimit));
  while (true) {
    auto [end, ev] = sc->Events().Recv(ctx, until);
    if (end == RecvEnd::kClosed) {
      drop(sc);
      return Fail(calm(kCouldNotStart, {{"stderr", sc->Tail()}}));
    }
    if (end == RecvEnd::kTimeout) {
      drop(sc);
      return Fail(calm(kNotInTime, {{"after", std::chrono::steady_clock::now() - t0}, {"stderr", sc->Tail()}}));
    }
    if (end == RecvEnd::kDone) {
      drop(sc);
      return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    }
    if (ev->Event == "hello") {
      cfg_.Log.Info("image sidecar", {{"model", ev->Model}, {"netIsolated", ev->NetIsolated}});
    } else if (ev->Event == "ready") {
      cfg_.Log.Info("image model loaded", {{"coldMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - t0)
                                                           .count()},
                                           {"verifyMs", ev->VerifyMs},
                                           {"loadMs", ev->LoadMs},
                                           {"gpu", ev->Gpu},
                                           {"vramMb", ev->VramMb}});
      return sc;
    } else if (ev->Event == "error") {
      // Remembered so that Info reports "weights_refused" from now on.
      if (ev->Kind == "weights_refused") {
        std::lock_guard lock(mu_);
        refusal_ = ev->Message;
      }
      drop(sc);
      // A general failure is logged and answered with a plain message; other kinds carry text that
      // is passed on to the caller as it is.
      if (ev->Kind == "failed" || ev->Kind.empty()) return Fail(calm(kCouldNotStart, {{"said", ev->Message}}));
      return Fail(Error(ev->Message));
    }
  }
}

// Makes one picture: warm the model, reserve a file, send the request, then follow events until
// "done" or "error". Each way out after warm's success either drops the sidecar or rearms the idle
// timer, except when no file could be made.
Result<Picture> Local::Generate(const Context& ctx, const Ask& ask, const Progress& progress) {
  auto sc = warm(ctx);
  if (!sc) return Fail(sc.error());
  // The picture's file, made empty and private; removed on every way out.
  std::string out;
  // O_EXCL makes the open fail on a name that exists, and the next turn draws another. Other
  // failures are retried as well, so an unwritable folder ends the loop after 16 attempts.
  for (int attempt = 0; attempt < 16 && out.empty(); ++attempt) {
    const std::string path = base::Join(cfg_.Dir, "picture-" + base::RandomHex(8) + ".png");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      out = path;
    }
  }
  if (out.empty()) return Fail(calm(kCouldNotMake, {{"err", "no picture file could be made in the folder"}}));
  struct Remove {
    std::string path;
    ~Remove() { (void)base::Remove(path); }
  } remove{out};
  base::Json req = base::Json::object({{"op", "generate"},
                                       {"id", "p"},
                                       {"prompt", ask.Prompt},
                                       {"width", ask.Width},
                                       {"height", ask.Height},
                                       {"out", out}});
  if (reduced()) req["pixels"] = "0.25M";
  // Optional values are sent only when given, so the sidecar can tell an absent seed from a seed
  // of 0.
  if (!ask.NegativePrompt.empty()) req["negativePrompt"] = ask.NegativePrompt;
  if (ask.Seed) req["seed"] = *ask.Seed;
  if (ask.Cfg) req["cfg"] = *ask.Cfg;
  if (ask.Tau) req["tau"] = *ask.Tau;
  if (auto sent = (*sc)->Send(base::Marshal(req)); !sent) {
    drop(*sc);
    return Fail(calm(kStoppedBefore, {{"err", sent.error()}}));
  }
  const base::Duration stall = cfg_.Stall.count() > 0 ? cfg_.Stall : base::Duration(kDefaultStall);
  // Moved forward by every event, so only silence runs out the time: with a 10-minute stall, 13
  // steps of 2 minutes each still finish.
  auto last = std::chrono::steady_clock::now();
  while (true) {
    auto [end, ev] = (*sc)->Events().Recv(ctx, last + stall);
    if (end == RecvEnd::kClosed) {
      drop(*sc);
      return Fail(calm(kStoppedBefore, {{"stderr", (*sc)->Tail()}}));
    }
    if (end == RecvEnd::kTimeout) {
      drop(*sc);
      return Fail(calm(kStalled, {{"quietFor", stall}, {"stderr", (*sc)->Tail()}}));
    }
    if (end == RecvEnd::kDone) {
      // Giving up costs the loaded model, but events still to come from this picture cannot be
      // mistaken for those of the next one.
      drop(*sc);
      return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    }
    last = std::chrono::steady_clock::now();
    if (ev->Event == "scale") {
      if (progress) progress(ev->Scale, ev->Scales);
    } else if (ev->Event == "done") {
      // Read beneath the folder: a link the sidecar left there in place of
      // the picture leads nowhere else.
      auto bytes = base::ReadFileBeneath(cfg_.Dir, base::Base(out), kMaxPictureBytes);
      // Before the file is checked, so the timer is armed even when the picture turns out
      // unusable; the model itself stays loaded.
      touch();
      if (!bytes) return Fail(calm(kCouldNotMake, {{"err", bytes.error()}}));
      // The header is checked for form only; the size in the answer is the one the event reports.
      if (auto head = ReadPNGHeader(*bytes); !head) return Fail(calm(kCouldNotMake, {{"err", head.error()}}));
      cfg_.Log.Info("picture made", {{"ms", ev->Ms}, {"peakMb", ev->PeakMb}});
      return Picture{.PNG = std::move(*bytes), .Width = ev->Width, .Height = ev->Height, .Seed = ev->Seed};
    } else if (ev->Event == "error") {
      touch();
      // The fault lies in what was asked, so the message goes back to the asker; other errors are
      // logged and answered in general words.
      if (ev->Kind == "ask") return Fail(AskError(ev->Message));
      return Fail(calm(kCouldNotMake, {{"kind", ev->Kind}, {"said", ev->Message}}));
    }
  }
}

// Copies the pointers under the lock and stops the processes after it, because drop locks mu_
// again. fetching_ is left for watch to clear once the process has ended.
Result<> Local::Close() {
  std::shared_ptr<Sidecar> serving, fetching;
  {
    std::lock_guard lock(mu_);
    serving = serving_;
    fetching = fetching_;
    ++touches_;
    if (idle_cancel_) {
      idle_cancel_();
      idle_cancel_ = nullptr;
    }
  }
  if (serving) drop(serving);
  if (fetching) fetching->Stop(cfg_.Go);
  return Ok();
}

std::vector<std::shared_ptr<Local>> BestFirst(std::vector<std::shared_ptr<Local>> all, int64_t memory_mib,
                                              std::string_view os) {
  // Rank 0 runs in full, 1 runs reduced, 2 does not fit. On Linux with 12000 MiB, zimage gets 0,
  // infinity2b 1 and zimage-mlx 2, which is also the resulting order.
  auto rank = [&](const std::shared_ptr<Local>& p) {
    const LocalModel& m = p->Model();
    if ((m.AppleOnly && os != "darwin") || memory_mib < m.MinMiB) return 2;
    if (m.FullMiB > 0 && memory_mib < m.FullMiB) return 1;
    return 0;
  };
  // Stable, so equal ranks keep the order of Models.
  std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return all;
}

std::vector<std::shared_ptr<Provider>> LocalProviders(runnerkit::Machine& host,
                                                      std::shared_ptr<featurehost::ImageGenPort> port) {
  const std::string root = host.DataDir("image-gen");
  base::Logger log = host.Log("image-gen");
  // The starter copied into each Local holds this raw pointer, so the machine must outlive them.
  runnerkit::Machine* machine = &host;
  Starter go = [machine](const Context& ctx, std::string name, TaskFunc task) {
    machine->Go(ctx, std::move(name), std::move(task));
  };
  std::vector<std::shared_ptr<Local>> all;
  // The sidecars an earlier runner left, of every model in one look at the
  // machine's processes.
  std::vector<std::string> marks;
  for (const LocalModel& m : Models()) marks.push_back(SidecarMark(base::Join(root, m.Folder)));
  // Runs before any new Local exists, so it can only hit sidecars from before. The counts line up
  // with `marks`, and so with Models, by index.
  const std::vector<int> ended = proc::EndMarkedEach(marks);
  for (size_t i = 0; i < Models().size(); ++i) {
    const LocalModel& m = Models()[i];
    const std::string dir = base::Join(root, m.Folder);
    if (ended[i] > 0) {
      log.Info("image sidecars left by an earlier runner were ended", {{"provider", m.ID}, {"count", ended[i]}});
    }
    // The empty OS and Arch and the zero durations select the defaults. The GPU function holds its
    // own reference to the port and reports an empty GPUInfo without one.
    all.push_back(Local::New(LocalConfig{
        .Model = m,
        .Dir = dir,
        .OS = "",
        .Arch = "",
        .GPU = [port] { return port ? port->GPU() : featurehost::GPUInfo{}; },
        .LookPath = [](std::string_view name) {
          auto p = proc::LookPath(name);
          // A failed lookup becomes an empty string, which uv() and isolation() read as not found.
          return p ? *p : std::string();
        },
        .Env = [](std::string_view name) { return proc::Getenv(name); },
        .Log = log,
        .Trial = [](const std::vector<std::string>& argv) {
          auto out = proc::Run(Context::Background(),
                               proc::Command{.argv = argv, .timeout = std::chrono::seconds(10), .max_output = 4096});
          // A wrapper that ran but ended with another exit code counts as unusable.
          return out && out->exit_code == 0;
        },
        .Go = go,
        .Stall = base::Duration(0),
        .WarmLimit = base::Duration(0),
        .BaseEnv = proc::ChildEnv(),
    }));
  }
  // Without a port the memory is 0, so every model gets rank 2 and the order of Models stays.
  const int64_t memory = port ? port->GPU().MemoryMiB : 0;
  all = BestFirst(std::move(all), memory, base::BuildOS());
  std::vector<std::shared_ptr<Provider>> out;
  for (const auto& p : all) {
    const contract::ImageGenProvider info = p->Info();
    if (info.Ready) {
      log.Info("image provider registered", {{"provider", info.ID}});
    } else if (info.Unready == "weights_missing") {
      log.Info("image provider registered, weights not downloaded yet", {{"provider", info.ID}});
    } else {
      log.Info("image provider not registered", {{"provider", info.ID},
                                                  {"reason", info.Unready.value_or("")},
                                                  {"detail", info.Detail.value_or("")}});
    }
    // Added whatever its state, since weights can still be downloaded later; Info was asked here
    // only for the log.
    out.push_back(p);
  }
  return out;
}

}  // namespace qvl::features::image_gen
