// The task sandbox check: whether Claude Code's own sandbox can work on this
// machine (on Linux: bubblewrap and socat on the PATH, and unprivileged user
// namespaces that work), and the reading of Claude Code's output for its
// signs that the sandbox was switched off.
//
//   SandboxCache cache(detectSandbox);
//   SandboxNotice n = cache.get();   // "on" is reused for 5 minutes
//   if (auto off = sandboxDisabledNotice(line)) { notice = *off; cache.forget(); }
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

namespace qvl::workspace {

// The machine's facilities the check asks about.
struct sandboxProbe {
  // "darwin", "linux", or anything else.
  std::string os;
  // True when the program is on the PATH.
  std::function<bool(std::string_view)> find;
  // 0: bubblewrap works; 1: it cannot make its sandbox; 2: a user namespace
  // inside it cannot be made.
  std::function<int()> bwrap;
  // True when AppArmor forbids unprivileged user namespaces.
  std::function<bool()> restricted;

  [[nodiscard]] SandboxNotice check() const;
  // The package names of the lacking programs: "bubblewrap", "socat".
  [[nodiscard]] std::vector<std::string> missingTools() const;
};

// The check for the running system.
[[nodiscard]] SandboxNotice detectSandbox();
// The two bubblewrap probes.
[[nodiscard]] int startBwrapProbe();
// True when the program ran and exited 0 within 5 seconds.
[[nodiscard]] bool probeRuns(const std::string& program, const std::vector<std::string>& args);
// True when /proc/sys/kernel/apparmor_restrict_unprivileged_userns reads "1".
[[nodiscard]] bool userNamespacesRestricted();

// A positive check is kept for 5 minutes; a negative one never.
class SandboxCache {
 public:
  explicit SandboxCache(std::function<SandboxNotice()> check,
                        std::function<base::Time()> now = base::Time::Now)
      : check_(std::move(check)), now_(std::move(now)) {}
  [[nodiscard]] SandboxNotice get();
  void forget();

 private:
  std::mutex mu_;
  std::function<SandboxNotice()> check_;
  std::function<base::Time()> now_;
  std::optional<base::Time> yesAt_;
};

// The notice an output line of Claude Code gives when it says the sandbox
// is off or blocked; none otherwise.
[[nodiscard]] std::optional<SandboxNotice> sandboxDisabledNotice(std::string_view line);
// True when the text holds both "apply-seccomp" and "/proc/self/setgroups".
[[nodiscard]] bool seccompDenied(std::string_view text);
// True when the line is a failed tool result that shows the seccomp denial.
[[nodiscard]] bool failedToolSaysSeccomp(std::string_view line);

}  // namespace qvl::workspace
