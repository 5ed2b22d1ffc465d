/*
 * Looks at the Ollama servers the runner can reach, turns what it finds into one Status, and keeps
 * the person's choices in runtime.json. Status copies the guarded fields, asks the engine about
 * the container, picks an endpoint, reads its models, and then derives the suggestion, the
 * situation and the setup plan; the order matters because each of these reads what earlier steps
 * filled in. mu_ guards the settings and the start and download records, epMu_ the cached
 * endpoint, and neither is held during a probe. The constructor sets defaults before it loads the
 * saved file, and the destructor cancels background work before waiting for it.
 */
#include "runner/internal/models/localai/runtime.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::localai {
namespace {

using base::Json;

constexpr auto kClientLimit = std::chrono::seconds(5);
constexpr auto kAliveLimit = std::chrono::milliseconds(1500);
constexpr auto kEndpointFresh = std::chrono::seconds(5);
constexpr size_t kMaxSettings = size_t{1} << 20;
constexpr size_t kMaxVersionAnswer = size_t{64} << 10;
constexpr size_t kMaxTagsAnswer = size_t{8} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kDiskSlack = 2 * kGiB;  // what a setup leaves free beyond its needs

// Takes KiB and gives GiB, rounded half up to one decimal: 12000000 / 1048576 is 11.444, times 10
// plus 0.5 is 114.9, cut to 114, so 11.4. A negative reading counts as 0.
double RoomGb(int64_t kb) {
  return std::trunc(static_cast<double>(std::max<int64_t>(kb, 0)) / 1048576.0 * 10 + 0.5) / 10;
}

}  // namespace

// ---- records ----

RuntimePackage DefaultPackage() {
  // The digest of this archive is pinned where the managed install is
  // built; the plan only needs its sizes.
  return {.Version = "0.40.1",
          .URL = "https://github.com/ollama/ollama/releases/download/v0.40.1/ollama-darwin.tgz",
          .SHA256 = "",
          .Bytes = 167470715,
          .UnpackedBytes = 571473920};
}

// One table serves both reading and writing, so a key renamed here no longer matches the files
// already saved.
constexpr auto kSettingsFields =
    base::JsonFields(base::Key("image", &Settings::image), base::Key("port", &Settings::port),
                     base::Key("gpu", &Settings::gpu), base::Key("model", &Settings::model),
                     base::Key("wantRunning", &Settings::wantRunning));
Json ToJSON(const Settings& s) { return base::EncodeFields(s, kSettingsFields); }
Result<> FromJSON(const Json& v, Settings& s) { return base::DecodeFields(v, s, "Settings", kSettingsFields); }

constexpr auto kProgressFields =
    base::JsonFields(base::Key("status", &Progress::status), base::Key("completed", &Progress::completed),
                     base::Key("total", &Progress::total), base::OmitEmpty("error", &Progress::error),
                     base::Key("done", &Progress::done));
Json ToJSON(const Progress& p) { return base::EncodeFields(p, kProgressFields); }

// A Status whose endpointKind is still empty does not count as having an endpoint. A host server
// that answers makes this "running" even while the container's own state is "absent".
std::string Situation(const Status& st, const HostOllama& host) {
  if (st.state == "running" || (!st.endpointKind.empty() && st.endpointKind != "none")) return "running";
  if (host.blocked) return "blocked";
  if (!host.binary.empty()) return "installed_not_running";
  if (st.dockerAvailable) return "container_available";
  return "absent";
}

constexpr auto kHostFields =
    base::JsonFields(base::OmitEmpty("binary", &HostOllama::binary), base::Key("running", &HostOllama::running),
                     base::OmitEmpty("endpoint", &HostOllama::endpoint),
                     base::OmitEmpty("reason", &HostOllama::reason));
// The address is shown as the person's own OLLAMA_HOST, which may carry a
// login for a proxy in front of the server: its password never leaves.
Json ToJSON(const HostOllama& h) {
  // Masks a copy, so the caller's record keeps the address as it was.
  HostOllama shown = h;
  shown.endpoint = secretmask::Mask(h.endpoint).text;
  return base::EncodeFields(shown, kHostFields);
}

Json ToJSON(const SetupPlan& p) {
  Json j = Json::object();
  auto& o = j.as_object();
  if (p.install) {
    o.emplace_back("install", Json{{"version", p.install->Version},
                                   {"bytes", p.install->Bytes},
                                   {"unpackedBytes", p.install->UnpackedBytes}});
  }
  if (!p.installDir.empty()) o.emplace_back("installDir", p.installDir);
  o.emplace_back("start", p.start);
  if (!p.model.empty()) o.emplace_back("model", p.model);
  if (p.modelBytes != 0) o.emplace_back("modelBytes", p.modelBytes);
  o.emplace_back("needBytes", p.needBytes);
  // Written even when it is -1, so a reader must take a negative number as unknown and not as a
  // full disk.
  o.emplace_back("freeBytes", p.freeBytes);
  o.emplace_back("enough", p.enough);
  if (p.memoryGb != 0) o.emplace_back("memoryGb", p.memoryGb);
  return j;
}

// Keys come out in the order they are appended. models and modelPulls are written even when empty,
// while unset optional parts and empty error texts are left out, so a reader has to test for those
// keys.
Json ToJSON(const Status& s) {
  Json j = Json::object();
  auto& o = j.as_object();
  o.emplace_back("dockerAvailable", s.dockerAvailable);
  if (!s.dockerReason.empty()) o.emplace_back("dockerReason", s.dockerReason);
  o.emplace_back("container", s.container);
  o.emplace_back("image", s.image);
  o.emplace_back("port", s.port);
  o.emplace_back("gpu", s.gpu);
  o.emplace_back("state", s.state);
  // With a host endpoint this is the configured base address, which may carry a login, so it is
  // masked here as well as in the host record.
  o.emplace_back("endpoint", secretmask::Mask(s.endpoint).text);
  o.emplace_back("endpointKind", s.endpointKind);
  o.emplace_back("model", s.model);
  Json models = Json::array();
  for (const auto& m : s.models) models.push_back(m);
  o.emplace_back("models", std::move(models));
  if (s.imagePull) o.emplace_back("imagePull", ToJSON(*s.imagePull));
  Json pulls = Json::object();
  for (const auto& [tag, p] : s.modelPulls) pulls.as_object().emplace_back(tag, ToJSON(p));
  o.emplace_back("modelPulls", std::move(pulls));
  if (!s.error.empty()) o.emplace_back("error", s.error);
  o.emplace_back("situation", s.situation);
  o.emplace_back("host", ToJSON(s.host));
  o.emplace_back("hardware", ToJSON(s.hardware));
  o.emplace_back("suggest", ToJSON(s.suggest));
  if (s.plan) o.emplace_back("plan", ToJSON(*s.plan));
  if (s.setup) o.emplace_back("setup", ToJSON(*s.setup));
  if (s.memory) o.emplace_back("memory", ToJSON(*s.memory));
  o.emplace_back("room",
                 Json{{"totalGb", s.room.totalGb}, {"freeGb", s.room.freeGb}, {"reservePct", s.room.reservePct}});
  o.emplace_back("foregroundKeepAlive", s.foregroundKeepAlive);
  if (!s.warmSecs.empty()) {
    Json warm = Json::object();
    for (const auto& [tag, secs] : s.warmSecs) warm.as_object().emplace_back(tag, secs);
    o.emplace_back("warmSecs", std::move(warm));
  }
  return j;
}

// ---- the runtime ----

std::unique_ptr<Runtime> NewRuntime(RuntimeConfig cfg, std::shared_ptr<Docker> docker, RuntimeHooks hooks) {
  return std::make_unique<Runtime>(std::move(cfg), std::move(docker), std::move(hooks));
}

Runtime::Runtime(RuntimeConfig cfg, std::shared_ptr<Docker> docker, RuntimeHooks hooks)
    : cfg_(std::move(cfg)),
      docker_(std::move(docker)),
      hooks_(std::move(hooks)),
      http_(std::make_unique<net::Client>()),
      life_(WithCancel(Context::Background())) {
  // These go in before load(), which falls back on cfg_ when the saved file has an empty image or
  // a port of 0.
  if (cfg_.Image.empty()) cfg_.Image = std::string(kDefaultImage);
  if (cfg_.Port == 0) cfg_.Port = kDefaultPort;
  if (cfg_.Container.empty()) cfg_.Container = std::string(kDefaultContainer);
  if (cfg_.Volume.empty()) cfg_.Volume = std::string(kDefaultVolume);
  // After these four lines each hook can be called without testing whether it is set.
  if (!hooks_.hardware) hooks_.hardware = [] { return MachineHardware(); };
  if (!hooks_.machine) hooks_.machine = [](const Context& ctx) { return stats::MachineInfo(ctx); };
  if (!hooks_.freeSpace) hooks_.freeSpace = [](const std::string& path) { return FreeBytes(path); };
  if (!hooks_.warmSecs) hooks_.warmSecs = [] { return Warm().Seconds(); };
  // The starting values when nothing is saved. A file that reads replaces the whole record, and
  // gpu has no fallback as image and port do: a saved false wins over a configured true.
  settings_.image = cfg_.Image;
  settings_.port = cfg_.Port;
  settings_.gpu = cfg_.GPU;
  load();
}

Runtime::~Runtime() {
  // The cancel comes before the wait, so that tasks watching this context are told to end; the
  // other way round the destructor would wait for them to finish by themselves. The wait keeps
  // them from using members that are being destroyed.
  life_.second();
  (void)tasks_.Wait();
}

void Runtime::load() {
  if (cfg_.StatePath.empty()) return;
  // A file that is there but does not read is the person's all the same
  // (a hand edit cut short): the defaults hold, and it is kept aside before
  // the first change writes a new one.
  auto data = base::ReadFileLimit(cfg_.StatePath, kMaxSettings);
  if (!data) {
    // A missing file is the ordinary first run. Any other read error marks the file as broken, so
    // that save() moves it aside before writing.
    settingsBroken_ = !Is(data.error(), ErrNotExist);
    return;
  }
  auto parsed = base::UnmarshalAs<localai::Settings>(*data);
  if (!parsed) {
    settingsBroken_ = true;
    return;
  }
  localai::Settings& s = *parsed;
  if (s.image.empty()) s.image = cfg_.Image;
  if (s.port == 0) s.port = cfg_.Port;
  // A model name reaches Ollama's calls and shell lines; one that is not a
  // tag (the file edited by hand) counts as no choice.
  if (!validModel(s.model)) s.model.clear();
  settings_ = std::move(s);
}

// The caller holds mu_: this reads settings_ and changes settingsBroken_ without locking, and
// locking here would deadlock SetModel. Without a StatePath it succeeds and the choices live in
// memory alone.
Result<> Runtime::save() {
  if (cfg_.StatePath.empty()) return Ok();
  if (auto r = base::MkdirAll(base::Dir(cfg_.StatePath), 0700); !r) return r;
  if (settingsBroken_) {
    // On failure the function returns before the write and the flag stays set, so the unread file
    // is left in place and the next save tries again.
    if (auto r = base::SetAsideBroken(cfg_.StatePath); !r) {
      return Failf("{} could not be read and could not be kept aside ({}): nothing is written", cfg_.StatePath,
                   r.error().Message());
    }
    // Cleared once the old file is out of the way; otherwise the next save would set aside the
    // good file written below.
    settingsBroken_ = false;
  }
  return base::WriteFileAtomic(cfg_.StatePath, base::MarshalIndent(ToJSON(settings_)) + "\n", 0600);
}

localai::Settings Runtime::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Both change under one lock, so Status cannot pair a new state with an old error.
void Runtime::noteContainer(std::string transient, std::string err) {
  std::lock_guard lock(mu_);
  state_ = std::move(transient);
  err_ = std::move(err);
}

// Takes mu_ itself, so it must not be called with the lock held. The port comes from the current
// settings, not from the configuration.
std::string Runtime::containerBase() const {
  std::lock_guard lock(mu_);
  return fmt::format("http://127.0.0.1:{}", settings_.port);
}

std::string Runtime::hostBase() const {
  std::string base = qvl::base::TrimRightByte(cfg_.HostBase, '/');
  return base.empty() ? std::string(kDefaultHostBase) : base;
}

// Any status but 200, a refused connection or a timeout reads as not alive; the caller does not
// learn which.
bool Runtime::alive(const Context& ctx, const std::string& base) {
  net::ClientRequest req;
  req.url = base + "/api/version";
  req.timeout = kAliveLimit;
  req.max_body = kMaxVersionAnswer;
  auto resp = http_->Do(ctx, req);
  return resp && resp->status == 200;
}

Result<std::vector<std::string>> Runtime::tags(const Context& ctx, const std::string& base) {
  net::ClientRequest req;
  req.url = base + "/api/tags";
  req.timeout = kClientLimit;
  req.max_body = kMaxTagsAnswer;
  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Whatever the status, the body must be the list.
  auto models = ParseOllamaModels(resp->body);
  if (!models) return Fail(models.error());
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.name);
  // The order matters beyond display: PreferredModel takes the first name that matches, so sorting
  // makes its pick independent of the order in which Ollama lists its models.
  std::sort(names.begin(), names.end());
  return names;
}

// The container wins when both servers answer. One that runs but does not answer yet falls through
// to the host, so a caller may see the kind change from "host" to "container" a little later.
std::pair<std::string, std::string> Runtime::endpoint(const Context& ctx, bool container_runs) {
  if (container_runs) {
    const std::string base = containerBase();
    if (alive(ctx, base)) return {base, "container"};
  }
  // Reads the configured address and not hostBase(): with no HostBase the host is never chosen as
  // endpoint, though Host() still probes the default address.
  if (std::string host = base::TrimRightByte(cfg_.HostBase, '/'); !host.empty() && alive(ctx, host)) return {host, "host"};
  return {"", "none"};
}

std::pair<std::string, std::string> Runtime::Endpoint(const Context& ctx) {
  bool runs = false;
  if (docker_) {
    auto found = docker_->FindByName(ctx, cfg_.Container);
    // A failed listing counts as no running container, and the host is still tried.
    runs = found && found->second && found->first.State == "running";
  }
  return endpoint(ctx, runs);
}

std::pair<std::string, std::string> Runtime::CachedEndpoint(const Context& ctx) {
  {
    std::lock_guard lock(epMu_);
    // An answer stored at second 10 is returned until just before second 15; at 15 it is probed
    // again. The steady clock keeps a change of the system time from stretching or cutting this.
    if (epAt_ && std::chrono::steady_clock::now() - *epAt_ < kEndpointFresh) return {epBase_, epKind_};
  }
  // Probed without the lock: two callers after the cache expired may both
  // probe, and the later answer stays.
  auto got = Endpoint(ctx);
  std::lock_guard lock(epMu_);
  epBase_ = got.first;
  epKind_ = got.second;
  // Stamped after the probe, so the time a slow probe takes does not shorten the five seconds.
  epAt_ = std::chrono::steady_clock::now();
  return got;
}

// Clearing the time is enough, since CachedEndpoint reads the base and kind only when a time is
// set.
void Runtime::forgetEndpoint() {
  std::lock_guard lock(epMu_);
  epAt_.reset();
}

// An empty or blank name is refused too, so this call cannot return the choice to the runtime.
// Whether the model is installed is not checked here.
Result<> Runtime::SetModel(std::string_view model) {
  const std::string m = base::TrimSpace(model);
  if (!validModel(m)) return Fail(ErrBadModel);
  // Held across the write, so that two changes reach the file in the same order as they reach
  // settings_.
  std::lock_guard lock(mu_);
  settings_.model = m;
  return save();
}

// Concurrent first callers wait for a single reading. Nothing here writes hwSeen_ afterwards, so
// the reference can be read without a lock for as long as the runtime lives.
const Hardware& Runtime::hardware() {
  std::call_once(hwOnce_, [this] { hwSeen_ = hooks_.hardware(); });
  return hwSeen_;
}

Status Runtime::Status(const Context& ctx) {
  localai::Status s;
  std::string transient, err;
  {
    // Copies all the guarded fields at one moment. The lock has to be gone before the calls below:
    // they can take seconds, and endpoint() reaches containerBase(), which locks mu_ again.
    std::lock_guard lock(mu_);
    s.container = cfg_.Container;
    s.image = settings_.image;
    s.port = settings_.port;
    s.gpu = settings_.gpu;
    s.model = settings_.model;
    transient = state_;
    err = err_;
    s.imagePull = imagePull_;
    s.modelPulls = modelPulls_;
    s.setup = setup_;
  }
  s.error = err;

  // Stays when there is no engine, when the listing fails, or when no container has the name; in
  // these cases the container's port is not probed.
  s.state = "absent";
  if (!docker_) {
    s.dockerReason = "no docker socket on this machine";
  } else if (auto found = docker_->FindByName(ctx, s.container); !found) {
    s.dockerReason = found.error().Message();
  } else {
    s.dockerAvailable = true;
    // Other engine states, such as exited or paused, all read as "stopped".
    if (found->second) s.state = found->first.State == "running" ? "running" : "stopped";
  }
  // A start under way outranks what the engine sees: "absent" with "pulling" shows as "pulling".
  // Against a running container only "starting" counts, so "pulling" leaves it "running".
  if (!transient.empty()) {
    if (s.state != "running") {
      s.state = transient;
    } else if (transient == "starting") {
      // The container runs but its server does not answer yet.
      s.state = "starting";
    }
  }
  // An old failure shows as the state only while no start is under way and the container is not
  // running. Its text stays in s.error in every case.
  if (!err.empty() && transient.empty() && s.state != "running") s.state = "error";

  // A state of "starting" passes false here, so the container is not probed and a host server can
  // serve in the meantime.
  std::tie(s.endpoint, s.endpointKind) = endpoint(ctx, s.state == "running");
  if (s.endpointKind != "none") {
    // A list that fails leaves models empty, and the steps below then work as if no model were
    // installed.
    if (auto names = tags(ctx, s.endpoint)) s.models = std::move(*names);
    s.memory = ReadModelMemory(ctx, s.endpoint);
  }

  const stats::Machine machine = hooks_.machine(ctx);
  s.room.totalGb = RoomGb(machine.MemTotalKb);
  s.room.freeGb = RoomGb(machine.MemAvailKb);
  s.warmSecs = hooks_.warmSecs();

  s.hardware = hardware();
  s.suggest = Suggest(s.hardware, s.models);
  // A saved choice wins, even over models that are installed. The pick made here goes into this
  // view and not into settings_, so it can change as models come and go; with no models it stays
  // empty.
  if (s.model.empty()) {
    if (s.suggest.Heavy.Present) {
      s.model = s.suggest.Heavy.Tag;
    } else if (s.suggest.Light.Present) {
      s.model = s.suggest.Light.Tag;
    } else {
      s.model = PreferredModel(s.models);
    }
  }
  // Reuses the probe made for the endpoint, so the host counts as running here when it is the
  // endpoint in use; Host() probes it directly. Situation and plan both read s.host, so it is set
  // before them.
  s.host = hostSeen(s.endpointKind == "host");
  s.situation = Situation(s, s.host);
  s.plan = plan(s);
  return s;
}

// ---- the host server, as seen ----

HostOllama Runtime::Host(const Context& ctx) { return hostSeen(alive(ctx, hostBase())); }

// Makes no probe: the caller says whether the server answers. The program is searched for on disk
// at each call, so a fresh install is noticed without a restart.
HostOllama Runtime::hostSeen(bool running) const {
  HostOllama h;
  h.binary = findHostBinary();
  h.running = running;
  h.endpoint = hostBase();
  if (!running) {
    h.reason = h.binary.empty() ? "no ollama binary in the usual places on this machine"
                                : "ollama is installed but its server is not running";
  }
  return h;
}

// Sits beside the settings file: /x/local-ai/runtime.json gives /x/local-ai/ollama. Empty without
// a StatePath, which also rules out a managed install in plan().
std::string Runtime::managedRoot() const {
  if (cfg_.StatePath.empty()) return "";
  return base::Join(base::Dir(cfg_.StatePath), "ollama");
}

// A program already on the host is preferred to a managed install. HostBinary replaces the usual
// search but not the managed folders, which are still tried when it returns nothing.
std::string Runtime::findHostBinary() const {
  if (cfg_.HostBinary) {
    if (std::string p = cfg_.HostBinary(); !p.empty()) return p;
  } else if (std::string p = FindHostBinary(); !p.empty()) {
    return p;
  }
  // The newest managed install.
  const std::string root = managedRoot();
  if (root.empty()) return "";
  auto entries = base::ReadDir(root);
  if (!entries) return "";
  std::vector<std::string> versions;
  for (const auto& e : *entries) {
    // A folder with ".staging" in its name is not taken as a version, even when it holds an ollama
    // program.
    if (e.is_dir && !base::Contains(e.name, ".staging")) versions.push_back(e.name);
  }
  // The arguments are swapped to put the newest first, so 0.40.1 comes before 0.9.3.
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return versionLess(b, a); });
  // A version folder without an executable program is passed over for the next older one.
  for (const auto& v : versions) {
    if (std::string p = base::Join(root, v, "ollama"); base::IsExecutable(p)) return p;
  }
  return "";
}

// The first executable wins, in the order the places are added. An OLLAMA_BIN that is not
// executable is passed over without an error, and the search goes on.
std::string FindHostBinary() {
  std::vector<std::string> places;
  if (std::string bin = base::TrimSpace(proc::Getenv("OLLAMA_BIN")); !bin.empty()) places.push_back(bin);
  places.emplace_back("/opt/homebrew/bin/ollama");
  places.emplace_back("/usr/local/bin/ollama");
  places.emplace_back("/Applications/Ollama.app/Contents/Resources/ollama");
  if (auto home = base::UserHomeDir(); home && !home->empty()) {
    places.push_back(base::Join(*home, ".local", "bin", "ollama"));
    places.push_back(base::Join(*home, "Applications", "Ollama.app", "Contents", "Resources", "ollama"));
  }
  for (const auto& p : places) {
    if (base::IsExecutable(p)) return p;
  }
  if (auto p = proc::LookPath("ollama"); p && base::IsExecutable(*p)) return *p;
  return "";
}

// 0.9.3 sorts before 0.40.1 because 9 is less than 40, where a text comparison would say the
// opposite. 1.2 and 1.2.0 are equal and give false both ways, as std::sort requires of its
// comparison. A name such as "managed" counts as 0.
bool versionLess(std::string_view a, std::string_view b) {
  const auto pa = base::Split(a, ".");
  const auto pb = base::Split(b, ".");
  auto part = [](const std::vector<std::string>& parts, size_t i) -> int64_t {
    if (i >= parts.size()) return 0;
    auto v = base::ParseInt(parts[i], 10, 64);
    return v ? *v : 0;
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = part(pa, i), y = part(pb, i);
    if (x != y) return x < y;
  }
  return false;
}

// ---- what a setup would do ----

std::optional<SetupPlan> Runtime::plan(const localai::Status& s) {
  // An empty result has two meanings: there is nothing to do, or a server is needed but there is
  // neither a program on the host nor a state folder to install one in.
  SetupPlan p;
  if (s.host.binary.empty() && s.endpointKind == "none") {
    const std::string dir = managedRoot();
    if (dir.empty()) return std::nullopt;
    p.install = cfg_.Package.value_or(DefaultPackage());
    p.installDir = dir;
    // Counts the archive and its unpacked files together: 167470715 + 571473920 = 738944635 bytes
    // for the built-in package.
    p.needBytes += p.install->Bytes + p.install->UnpackedBytes;
  }
  p.start = s.endpointKind == "none";
  // A model is planned only when none is listed, and it is the light suggestion, not the saved
  // choice.
  if (s.models.empty() && !s.suggest.Light.Tag.empty()) {
    p.model = s.suggest.Light.Tag;
    p.memoryGb = s.suggest.Light.WeightsGb;
    // An estimate from the size of the weights: 4.5 gives 4831838208 bytes.
    p.modelBytes = static_cast<int64_t>(s.suggest.Light.WeightsGb * static_cast<double>(kGiB));
    p.needBytes += p.modelBytes;
  }
  if (!p.install && !p.start && p.model.empty()) return std::nullopt;
  // With nothing to download or no state folder, the disk is not measured: freeBytes stays -1 and
  // enough stays true.
  if (cfg_.StatePath.empty() || p.needBytes <= 0) return p;
  p.freeBytes = hooks_.freeSpace(base::Dir(cfg_.StatePath));
  // Unknown free space does not block a setup. Installing the built-in package alone asks for
  // 738944635 + 2147483648 = 2886428283 free bytes, and exactly that much is enough. The slack is
  // not part of needBytes, so a plan can show more free than needed and still not be enough.
  if (p.freeBytes >= 0 && p.freeBytes < p.needBytes + kDiskSlack) p.enough = false;
  return p;
}

// Climbs to the nearest folder that can be examined, so the state folder need not exist yet: for
// /data/new/dir with only /data there, /data is measured.
int64_t FreeBytes(const std::string& path) {
  std::string p = base::Clean(path.empty() ? "." : path);
  for (;;) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) {
      // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize.
      // Both are widened before multiplying, since a 32-bit block count would overflow on a large
      // disk.
      return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    }
    const std::string parent = base::Dir(p);
    // A path that is its own parent is the top, which ends the loop.
    if (parent == p) return -1;
    p = parent;
  }
}

// ---- the runner's runtime ----

std::string OllamaHostBase() {
  std::string v = base::TrimRightByte(base::TrimSpace(proc::Getenv("OLLAMA_HOST")), '/');
  if (v.empty()) return std::string(kDefaultHostBase);
  if (!base::Contains(v, "://")) v = "http://" + v;
  return v;
}

RuntimeConfig RunnerConfig(std::string_view product_home) {
  RuntimeConfig c;
  std::string dir = base::TrimSpace(proc::Getenv("LOCAL_AI_STATE_DIR"));
  if (dir.empty()) dir = base::Join(product_home, "local-ai");
  c.StatePath = base::Join(dir, "runtime.json");
  c.HostBase = OllamaHostBase();
  // Left empty when unset; the Runtime constructor then puts in the default image, as it does for
  // a port of 0.
  c.Image = base::TrimSpace(proc::Getenv("LOCAL_AI_IMAGE"));
  // "0", "70000" or "abc" leaves Port at 0, which later becomes 11435.
  if (auto port = base::ParseInt(base::TrimSpace(proc::Getenv("LOCAL_AI_PORT")), 10, 32);
      port && *port > 0 && *port < 65536) {
    c.Port = static_cast<int>(*port);
  }
  c.GPU = proc::Getenv("LOCAL_AI_GPU") == "1";
  const std::string url = base::TrimSpace(proc::Getenv("LOCAL_AI_OLLAMA_URL"));
  const std::string sum = base::TrimSpace(proc::Getenv("LOCAL_AI_OLLAMA_SHA256"));
  if (!url.empty() || !sum.empty()) {
    RuntimePackage p{.Version = base::TrimSpace(proc::Getenv("LOCAL_AI_OLLAMA_VERSION")), .URL = url, .SHA256 = sum};
    if (p.Version.empty()) p.Version = "managed";
    auto size = [](const char* name) -> int64_t {
      auto n = base::ParseInt(base::TrimSpace(proc::Getenv(name)), 10, 64);
      // A size that is missing, unreadable or not positive becomes 0, so the plan counts no disk
      // space for it.
      return n && *n > 0 ? *n : 0;
    };
    p.Bytes = size("LOCAL_AI_OLLAMA_BYTES");
    p.UnpackedBytes = size("LOCAL_AI_OLLAMA_UNPACKED_BYTES");
    c.Package = std::move(p);
  }
  return c;
}

// ---- model choice ----

std::string PreferredModel(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> kept;  // name, lower case
  for (const auto& n : names) {
    const std::string lower = base::ToLower(n);
    // Embedding models turn text into vectors and cannot answer a prompt.
    if (base::Contains(lower, "embed") || base::Contains(lower, "minilm") || base::Contains(lower, "bge-")) continue;
    kept.emplace_back(n, lower);
  }
  // Keywords form the outer loop, so their order beats the order of the list: from "llama3:8b" and
  // "qwen2.5-coder:7b" the second is taken. Matching is by substring, so "codellama:7b" matches
  // "code" and beats "qwen3:8b".
  for (std::string_view keyword : {"coder", "code", "qwen", "llama", "mistral", "gemma"}) {
    for (const auto& [name, lower] : kept) {
      if (base::Contains(lower, keyword)) return name;
    }
  }
  return kept.empty() ? "" : kept.front().first;
}

// A leading "-" is refused because a command line would read the name as an option; blanks, quotes
// and other shell characters fail the character test. Slashes and dots pass, so this is a check
// for tags and not for file paths.
bool validModel(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-' || c == '/';
  });
}

// ---- warm log ----

void WarmLog::Record(std::string_view model, double seconds) {
  std::lock_guard lock(mu_);
  // A later time for the same model replaces the earlier one; 12.34 is kept as 12.3.
  secs_[std::string(model)] = std::round(seconds * 10) / 10;
}

std::map<std::string, double> WarmLog::Seconds() const {
  std::lock_guard lock(mu_);
  return secs_;
}

WarmLog& Warm() {
  // Made on first use, which C++ guarantees to happen once even with several threads, and shared
  // by all runtimes in the process that keep the default warmSecs hook.
  static WarmLog log;
  return log;
}

}  // namespace qvl::localai
