// The per-user service manager launchd, reached through its command
// `launchctl`, and the path of the running executable that a service is
// made from.
//
//   auto launchctl = qvl::sys::launchd::Find();            // launchctl on PATH
//   if (!launchctl) return qvl::Fail(launchctl.error());   // ErrNoLaunchd
//   const std::string target = qvl::sys::launchd::ServiceTarget(getuid(), "com.quorvel.stop");
//   qvl::sys::launchd::Ran r = launchctl->Run({"print", target});
//   if (!r.status) { /* not loaded; r.output says why */ }
//
// Callers hold a `Launchctl&`, so tests give a recording one of their own;
// the real one runs whatever `launchctl` the search path names, so a test
// of a built program puts a stand-in there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::sys::launchd {

// No `launchctl` can be found here: the system has no launchd.
inline constexpr Sentinel ErrNoLaunchd{"launchd is not available on this system"};

// How long one launchctl call may take before it is ended.
inline constexpr base::Duration kCallLimit = std::chrono::seconds(30);
// What is kept of each of a call's output streams.
inline constexpr size_t kOutputBudget = size_t{64} << 10;

// What one launchctl call gave.
struct Ran {
  // Its standard output followed by its standard error, white space
  // trimmed at both ends.
  std::string output{};
  // Success, or why not: the start failure, or the exit ("exit status 5",
  // "signal: killed").
  Result<> status{};
};

// launchctl with its arguments.
class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // Runs launchctl with `args` (its own name not included) to its end.
  [[nodiscard]] virtual Ran Run(const std::vector<std::string>& args) = 0;
};

// The launchctl program at a fixed path, every call run through the
// child-process layer: an argument vector, the environment without the
// runner's credentials, a time limit of kCallLimit and kOutputBudget of
// each stream.
class Program final : public Launchctl {
 public:
  explicit Program(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] Ran Run(const std::vector<std::string>& args) override;
  // The program's path.
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The launchctl that the search path names, found now, so that every later
// call runs that same file. ErrNoLaunchd, with the lookup's own words, when
// there is none.
[[nodiscard]] Result<std::unique_ptr<Program>> Find();

// The person's graphical login domain, "gui/<uid>".
[[nodiscard]] std::string GuiDomain(uid_t uid);
// A service in that domain, "gui/<uid>/<label>".
[[nodiscard]] std::string ServiceTarget(uid_t uid, std::string_view label);

// The absolute path of the program this process runs, links resolved.
[[nodiscard]] Result<std::string> Executable();

}  // namespace qvl::sys::launchd
