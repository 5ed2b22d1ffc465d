#include "platform/sys/launchd.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::sys::launchd {

Ran Program::Run(const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(path_);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = kCallLimit;
  cmd.max_output = kOutputBudget;
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Ran{.output = "", .status = Fail(out.error())};
  Ran r{.output = base::TrimSpace(out->out + out->err), .status = {}};
  if (out->timed_out) {
    r.status = Fail(Error(fmt::format("no answer within {}", base::FormatDuration(kCallLimit)), ErrTimeout));
  } else if (out->exit_code != 0) {
    r.status = Fail(Error(proc::ExitText(*out)));
  }
  return r;
}

Result<std::unique_ptr<Program>> Find() {
  auto path = proc::LookPath("launchctl");
  if (!path) return Fail(Error(path.error().Message(), ErrNoLaunchd));
  return std::make_unique<Program>(*path);
}

std::string GuiDomain(uid_t uid) { return fmt::format("gui/{}", uid); }

std::string ServiceTarget(uid_t uid, std::string_view label) { return fmt::format("gui/{}/{}", uid, label); }

Result<std::string> Executable() {
  // The kernel's own link to the program's file.
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace qvl::sys::launchd
