/*
 * Turns a stored policy and live readings of mains, battery and work into two effects: a sleep
 * inhibitor process and the lid guard. Set and the loop begun by Start both go through apply,
 * which takes readings, decides under the lock, acts on the difference from the last decision and
 * then calls applyLid. The keeper copies its probes and actions out under the lock and calls them
 * after letting it go, so a slow one does not block other callers. Stop undoes both effects once
 * the loop has ended. Awake has a lock and a count of its own.
 */
#include "runner/internal/service/wake/keeper.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/power.hpp"
#include "runner/internal/service/health/snapshot.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::wake {

namespace {

// How often the keeper looks at power.
constexpr auto kApplyEvery = std::chrono::seconds(30);
// The policy file is four flags; anything much larger is not ours.
constexpr size_t kMaxPolicyFile = 64 * 1024;
// Below this the battery is low; once low, holding resumes from the second.
constexpr int kLowBattery = 20;
constexpr int kBatteryRecovered = 25;

// Both directions of the policy file go through this table, so a flag added here is read and
// written, and the order here is the order of the keys in the JSON.
constexpr std::pair<std::string_view, bool Policy::*> kKeys[] = {
    {"enabled", &Policy::Enabled},
    {"onBatteryToo", &Policy::OnBatteryToo},
    {"lidGuard", &Policy::LidGuard},
    {"lanServe", &Policy::LanServe},
};

#if defined(__APPLE__)
constexpr std::string_view kLidGuardCommand =
    "echo \"$(whoami) ALL=(root) NOPASSWD: /usr/bin/pmset -b disablesleep 1, /usr/bin/pmset -b disablesleep 0\" | "
    "sudo tee /etc/sudoers.d/quorvel-lid >/dev/null && sudo chmod 440 /etc/sudoers.d/quorvel-lid";
constexpr std::string_view kLidNote = "Closing the lid still puts this Mac to sleep — macOS decides that above any app.";
#else
// The lid guard's rule and its note are the Mac's; this system has no lid
// guard, so the report leaves both out.
constexpr std::string_view kLidGuardCommand;
constexpr std::string_view kLidNote;
#endif

}  // namespace

base::Json PolicyToJSON(const Policy& p) {
  base::Json j = base::Json::object();
  for (const auto& [key, flag] : kKeys) j[key] = p.*flag;
  return j;
}

// The report's own members, after the policy's.
constexpr auto kStatusFields = base::JsonFields(
    base::Key("holding", &Status::Holding), base::Key("onAC", &Status::OnAC),
    base::Key("supported", &Status::Supported), base::Key("lidGuardInstalled", &Status::LidGuardInstalled),
    base::Key("lidGuardArmed", &Status::LidGuardArmed), base::OmitEmpty("lidGuardCommand", &Status::LidGuardCommand),
    base::Key("busy", &Status::Busy), base::Key("lowBattery", &Status::LowBattery),
    base::OmitEmpty("lidNote", &Status::LidNote));

base::Json ToJSON(const Status& s) {
  base::Json j = PolicyToJSON(s.Policy);
  base::AppendFields(j, s, kStatusFields);
  return j;
}

std::string DefaultPolicyPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::Join(homedir::ProductHome(*home), "awake.json");
}

// One flag of a wrong type drops the whole file, also flags already read:
// {"enabled":true,"lidGuard":"yes"} gives all false. A null or missing key just keeps its false.
Policy loadPolicy(const std::string& path) {
  if (path.empty()) return {};
  auto data = base::ReadFileLimit(path, kMaxPolicyFile);
  if (!data) return {};
  auto j = base::Unmarshal(*data);
  if (!j || !j->is_object()) return {};
  Policy p;
  for (const auto& [key, flag] : kKeys) {
    const base::Json* v = j->find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_bool()) return {};
    p.*flag = v->as_bool();
  }
  return p;
}

void savePolicy(const std::string& path, const Policy& p) {
  if (path.empty()) return;
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return;
  (void)base::WriteFileAtomic(path, base::Marshal(PolicyToJSON(p)), 0600);
}

bool OnACPower() {
  // A machine that reports no supply counts as on mains.
  auto power = health::LinuxPower("/sys/class/power_supply", "");
  return !power || power->OnAC;
}

std::optional<int> BatteryPercent() {
  auto power = health::LinuxPower("/sys/class/power_supply", "");
  if (!power || !power->Battery) return std::nullopt;
  return power->Battery->Percent;
}

// ---- Awake ----

Awake::Awake() : Awake(sys::power::InhibitorCommand(getpid())) {}

Awake::Awake(std::vector<std::string> argv)
    : argv_(std::move(argv)), waits_(std::make_unique<safego::Group>()) {}

Awake::~Awake() {
  {
    std::lock_guard lock(mu_);
    if (cmd_) (void)cmd_->Kill();
    cmd_.reset();
  }
  (void)waits_->Wait();
}

void Awake::Acquire() {
  std::lock_guard lock(mu_);
  ++count_;
  // Only the step from 0 to 1 starts a process. After a failed start the count stays at 1, so a
  // second holder makes it 2 and starts nothing; the count has to fall to 0 first.
  if (count_ != 1 || cmd_ || argv_.empty()) return;
  proc::Command c;
  c.argv = argv_;
  auto child = proc::Start(Context::Background(), c);
  if (!child) return;
  // Shared with the waiting task, so that the reset in Release cannot destroy the child while Wait
  // still uses it.
  cmd_ = std::make_shared<proc::Child>(std::move(*child));
  // The wait reaps the inhibitor whenever it ends, killed or on its own.
  waits_->Go(Context::Background(), "wake/inhibitor", [child = cmd_](const Context&) -> Result<> {
    (void)child->Wait();
    return Ok();
  });
}

void Awake::Release() {
  std::lock_guard lock(mu_);
  // A surplus Release stays at 0; going to -1 would make the next Acquire reach 0 and start
  // nothing.
  if (count_ > 0) --count_;
  if (count_ <= 0 && cmd_) {
    (void)cmd_->Kill();
    cmd_.reset();
  }
}

pid_t Awake::Pid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

// ---- Keeper ----

Keeper::Keeper(std::string path, std::optional<KeeperFuncs> funcs)
    : path_(std::move(path)), loop_(std::make_unique<safego::Group>()) {
  policy_ = loadPolicy(path_);
  if (funcs) {
    onAC_ = std::move(funcs->OnAC);
    battery_ = std::move(funcs->Battery);
    acquire_ = std::move(funcs->Acquire);
    release_ = std::move(funcs->Release);
    setLid_ = std::move(funcs->SetLid);
    lidInstalled_ = std::move(funcs->LidInstalled);
    return;
  }
  onAC_ = OnACPower;
  battery_ = BatteryPercent;
  acquire_ = [this] { awake_.Acquire(); };
  release_ = [this] { awake_.Release(); };
  setLid_ = sys::power::SetLidGuard;
  lidInstalled_ = sys::power::LidGuardInstalled;
}

// The loop's task and the default actions hold a bare `this`, so the loop must have ended before
// the members go.
Keeper::~Keeper() { Stop(); }

Keeper& Keeper::WithBusy(std::function<int64_t()> busy) {
  std::lock_guard lock(mu_);
  busy_ = std::move(busy);
  return *this;
}

void Keeper::Start() {
  Context ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    auto [loop_ctx, cancel] = WithCancel(Context::Background());
    stop_ = std::move(cancel);
    ctx = loop_ctx;
  }
  apply();
  loop_->Go(ctx, "wake/keeper", [this](const Context& c) -> Result<> {
    while (!c.WaitFor(kApplyEvery)) apply();
    return Ok();
  });
}

void Keeper::Stop() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  // Signal, wait, then clear: a pass still running could otherwise take hold again after the flags
  // were reset. The wait is done unlocked, since that pass needs the lock.
  if (stop) stop();
  // No application of the loop runs past this point.
  (void)loop_->Wait();
  bool was_held = false, was_armed = false;
  std::function<void()> release;
  std::function<Result<>(bool)> set_lid;
  {
    std::lock_guard lock(mu_);
    was_held = held_;
    was_armed = lidArmed_;
    held_ = false;
    lidArmed_ = false;
    release = release_;
    set_lid = setLid_;
  }
  if (was_held && release) release();
  if (was_armed && set_lid) (void)set_lid(false);
}

void Keeper::apply() {
  std::function<bool()> on_ac;
  std::function<std::optional<int>()> battery;
  bool was_low = false;
  {
    std::lock_guard lock(mu_);
    on_ac = onAC_;
    battery = battery_;
    was_low = low_;
  }
  const bool ac = on_ac ? on_ac() : true;
  bool low = false;
  if (!ac && battery) {
    // Low has a memory: 22 percent is low after 19 but not after 30. Mains or an unknown reading
    // clears it, so 21 percent after a spell on mains is not low.
    if (auto pct = battery()) low = *pct < kLowBattery || (was_low && *pct < kBatteryRecovered);
  }
  bool hold = false, was_held = false;
  std::function<void()> acquire, release;
  {
    std::lock_guard lock(mu_);
    hold = policy_.Enabled && (policy_.OnBatteryToo || ac) && !low;
    was_held = held_;
    // Stored in the same locked step that read the old value, so of two passes at once only one
    // sees the change and acts on it.
    held_ = hold;
    low_ = low;
    acquire = acquire_;
    release = release_;
  }
  if (hold && !was_held && acquire) acquire();
  if (!hold && was_held && release) release();
  applyLid();
}

void Keeper::applyLid() {
  bool wanted = false, lan = false, armed = false;
  std::function<Result<>(bool)> set_lid;
  std::function<bool()> installed;
  std::function<int64_t()> busy;
  {
    std::lock_guard lock(mu_);
    // Relies on the low_ that apply has just stored. Being on battery does not count by itself, so
    // the guard can be armed while holding is off.
    wanted = policy_.LidGuard && policy_.Enabled && !low_;
    lan = policy_.LanServe;
    set_lid = setLid_;
    installed = lidInstalled_;
    armed = lidArmed_;
    busy = busy_;
  }
  if (!set_lid) return;
  if (wanted && installed) {
    const bool found = installed();
    std::lock_guard lock(mu_);
    // Kept for the report only: arming is tried whatever the probe says, and while the guard is
    // not wanted the last answer stands.
    lidChecked_ = found;
  }
  // Without phones to serve, the lid stays guarded only while work runs.
  if (wanted && !lan) wanted = busy && busy() > 0;
  if (wanted == armed) return;
  // The flag changes only on success, so a failed change leaves wanted and armed apart and the
  // next pass tries again.
  if (set_lid(wanted)) {
    std::lock_guard lock(mu_);
    lidArmed_ = wanted;
  }
}

Status Keeper::Set(const wake::Policy& p) {
  {
    std::lock_guard lock(mu_);
    policy_ = p;
  }
  savePolicy(path_, p);
  apply();
  return Status();
}

Status Keeper::Status() {
  wake::Status s;
  bool low = false;
  std::function<bool()> on_ac;
  std::function<int64_t()> busy;
  {
    std::lock_guard lock(mu_);
    s.Policy = policy_;
    s.Holding = held_;
    s.LidGuardInstalled = lidChecked_;
    s.LidGuardArmed = lidArmed_;
    low = low_;
    on_ac = onAC_;
    busy = busy_;
  }
  // Mains and busy work are read now, while holding and low come from the last pass. Plugging in
  // after a reading of 10 percent therefore drops LowBattery at once, though low_ is still true.
  s.OnAC = on_ac ? on_ac() : true;
  s.Busy = busy ? busy() : 0;
  s.Supported = awake_.Supported();
  s.LowBattery = low && !s.OnAC;
  s.LidGuardCommand = std::string(kLidGuardCommand);
  s.LidNote = std::string(kLidNote);
  return s;
}

std::shared_ptr<Keeper> NewKeeper(std::string path) { return std::make_shared<Keeper>(std::move(path), std::nullopt); }

std::shared_ptr<Keeper> NewKeeperWith(std::string path, KeeperFuncs funcs) {
  return std::make_shared<Keeper>(std::move(path), std::move(funcs));
}

}  // namespace qvl::wake
