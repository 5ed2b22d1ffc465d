// Keeping the machine awake: the person's stay-awake policy (`awake.json`),
// the keeper that applies it every 30 seconds, and the reference-counted
// sleep inhibitor that the keeper and the dispatcher of background runs
// each hold for as long as they need the machine awake.
//
//   auto keeper = wake::NewKeeper(wake::DefaultPolicyPath());
//   keeper->Start();                      // applies the policy, then every 30 s
//   keeper->WithBusy([&] { return srv.AwakeBusy(); });
//   wake::Status now = keeper->Set({.Enabled = true});
//   keeper->Stop();                       // lets go of sleep, disarms the lid guard
//
//   wake::Awake awake;                    // one per holder of its own
//   awake.Acquire();  /* ... */  awake.Release();
//
// The keeper holds sleep off while the policy is enabled and the machine is
// on mains (or `OnBatteryToo`), never while the battery is low (below 20
// percent, and again only from 25), and arms the lid guard when asked and
// there is busy work or phones are served.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::safego {
class Group;
}  // namespace qvl::safego
namespace qvl::proc {
class Child;
}  // namespace qvl::proc

namespace qvl::wake {

// The person's stay-awake policy, the content of the policy file.
struct Policy {
  bool Enabled = false;       // keep the machine awake at all
  bool OnBatteryToo = false;  // also when not on mains power
  bool LidGuard = false;      // also with the lid closed
  bool LanServe = false;      // serve phones on the local network
};

// The policy as the file and the routes write it: the four keys in order.
[[nodiscard]] base::Json PolicyToJSON(const Policy& p);

// The keeper's report.
struct Status {
  wake::Policy Policy{};
  bool Holding = false;            // the keeper holds the inhibitor now
  bool OnAC = false;               // on mains power, read now
  bool Supported = false;          // the system has an inhibitor command
  bool LidGuardInstalled = false;  // the last check found the lid guard's rule
  bool LidGuardArmed = false;
  std::string LidGuardCommand{};   // left out when empty
  int64_t Busy = 0;
  bool LowBattery = false;         // let go because the battery is low
  std::string LidNote{};           // left out when empty
};

// The report with its keys in order: the policy's four, holding, onAC,
// supported, lidGuardInstalled, lidGuardArmed, lidGuardCommand, busy,
// lowBattery, lidNote.
[[nodiscard]] base::Json ToJSON(const Status& s);

// `awake.json` in `.quorvel` under the home folder, or "" when the home
// folder is unknown (then nothing is read or written).
[[nodiscard]] std::string DefaultPolicyPath();
// The policy in the file at `path`; the all-false policy when the file is
// missing, unreadable, too large or not a JSON object of flags.
[[nodiscard]] Policy loadPolicy(const std::string& path);
// Writes `p` to `path` (compact JSON, mode 0600, its folder made with mode
// 0700, replaced atomically); failures are ignored.
void savePolicy(const std::string& path, const Policy& p);

// On mains power now: true also when the system reports no power supply.
[[nodiscard]] bool OnACPower();
// The battery's charge in percent, none when unknown.
[[nodiscard]] std::optional<int> BatteryPercent();

// A reference-counted sleep inhibitor: while at least one holder has
// acquired it, one inhibitor process runs, tied to this process so that it
// ends with it. Without an inhibitor command it only counts. Thread-safe.
class Awake {
 public:
  // The system's inhibitor command for this process.
  Awake();
  // `argv` as the inhibitor command (empty: none).
  explicit Awake(std::vector<std::string> argv);
  // Kills a running inhibitor and waits for it to be reaped.
  ~Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

  // Holds sleep off: the first holder starts the inhibitor. A failed start
  // leaves the count raised and nothing running; a later first holder tries
  // again.
  void Acquire();
  // Lets go: when no holder is left, the inhibitor is killed.
  void Release();
  // Whether there is an inhibitor command.
  [[nodiscard]] bool Supported() const { return !argv_.empty(); }
  // The running inhibitor's process id, 0 when none runs.
  [[nodiscard]] pid_t Pid() const;

 private:
  std::vector<std::string> argv_;
  mutable std::mutex mu_;
  int count_ = 0;
  std::shared_ptr<proc::Child> cmd_;
  std::unique_ptr<safego::Group> waits_;
};

// What the keeper calls for each probe and action; an absent function is
// skipped (no battery reading, no lid guard, nothing to acquire).
struct KeeperFuncs {
  std::function<bool()> OnAC{};
  std::function<std::optional<int>()> Battery{};
  std::function<void()> Acquire{};
  std::function<void()> Release{};
  std::function<Result<>(bool on)> SetLid{};
  std::function<bool()> LidInstalled{};
};

// The stay-awake keeper.
class Keeper {
 public:
  // Use NewKeeper.
  Keeper(std::string path, std::optional<KeeperFuncs> funcs);
  // Stops the loop and lets go of what it holds.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Sets the function that counts busy work (under the keeper's lock).
  Keeper& WithBusy(std::function<int64_t()> busy);
  // Applies the policy at once, then every 30 seconds until Stop; a second
  // Start while running does nothing.
  void Start();
  // Ends the loop, lets go of a held inhibitor and disarms an armed lid
  // guard.
  void Stop();
  // Stores `p`, saves it to the file, applies it at once and reports.
  [[nodiscard]] wake::Status Set(const wake::Policy& p);
  // The report, changing nothing.
  [[nodiscard]] wake::Status Status();
  // Applies the policy once (what the loop does every 30 seconds).
  void apply();

 private:
  void applyLid();

  std::mutex mu_;
  Awake awake_;
  wake::Policy policy_{};
  bool held_ = false;
  std::string path_;
  std::function<void()> stop_;  // the loop's stop signal, absent until started
  std::function<bool()> onAC_;
  std::function<std::optional<int>()> battery_;
  bool low_ = false;
  std::function<void()> acquire_;
  std::function<void()> release_;
  std::function<int64_t()> busy_;
  std::function<Result<>(bool)> setLid_;
  std::function<bool()> lidInstalled_;
  bool lidArmed_ = false;
  bool lidChecked_ = false;
  std::unique_ptr<safego::Group> loop_;
};

// The keeper with the system's probes, its own inhibitor and the policy
// read from `path`.
[[nodiscard]] std::shared_ptr<Keeper> NewKeeper(std::string path);
// The same with the probes and actions of `funcs` (tests; a keeper of its
// own kind).
[[nodiscard]] std::shared_ptr<Keeper> NewKeeperWith(std::string path, KeeperFuncs funcs);

}  // namespace qvl::wake
