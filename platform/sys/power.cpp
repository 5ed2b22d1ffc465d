#include "platform/sys/power.hpp"

#include <string>

#include "platform/proc/proc.hpp"

namespace qvl::sys::power {

void WatchPower(const Context& /*ctx*/, Callback /*on_sleep*/, Callback /*on_wake*/) {}

std::vector<std::string> InhibitorCommand(pid_t pid) {
  auto inhibit = proc::LookPath("systemd-inhibit");
  if (!inhibit) return {};
  auto tail = proc::LookPath("tail");
  if (!tail) return {};
  // `tail --pid` ends when the runner does, which ends the inhibitor with
  // it even when the runner could not kill it.
  return {*inhibit,
          "--what=sleep:idle",
          "--who=Quorvel",
          "--why=kept awake by the runner's stay-awake policy",
          "--mode=block",
          *tail,
          "--pid=" + std::to_string(pid),
          "-f",
          "/dev/null"};
}

Result<> SleepNow() { return Fail(Error(std::string(kNoSleepCommand))); }

bool LidGuardInstalled() { return false; }

Result<> SetLidGuard(bool /*on*/) { return Fail(Error(std::string(kNoLidGuard))); }

}  // namespace qvl::sys::power
