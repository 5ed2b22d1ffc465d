#include "runner/internal/cli/stopinstall/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::stopinstall {
namespace {

// A property list larger than this is not ours and reads as different.
constexpr size_t kMaxPlist = size_t{1} << 20;

// Writes `data` as the file `rel` beneath `home`: its folders made with
// `dir_mode`, the file replaced by a rename and given `mode`.
Result<> WriteBeneath(std::string_view home, std::string_view rel, std::string_view data, mode_t dir_mode,
                      mode_t mode) {
  const std::string shown = base::Join(home, rel);
  auto dir = base::MkdirAllBeneath(home, base::Dir(rel), dir_mode);
  if (!dir) return Fail(Wrapf(dir.error(), "make the folder of {}", shown));
  if (auto w = base::WriteFileAt(dir->get(), base::Base(rel), data, mode); !w) {
    return Fail(Wrapf(w.error(), "write {}", shown));
  }
  return Ok();
}

// launchctl's failure: the step, its error and what it said.
Error LaunchctlFailed(std::string_view step, const sys::launchd::Ran& r) {
  return Error(fmt::format("launchctl {}: {}: {}", step, r.status.error().Message(), r.output));
}

}  // namespace

Places PlacesFor(std::string_view home) {
  Places p;
  p.home = std::string(home);
  // The root is `.qvl`, or `.qx` where only that one exists.
  const std::string root = base::Base(homedir::Root(home));
  p.program_rel = base::Join(root, "bin", "qvl-stop");
  p.log_rel = base::Join(root, "stop", "watch.log");
  p.program = base::Join(home, p.program_rel);
  p.log = base::Join(home, p.log_rel);
  p.plist = base::Join(home, kPlistPath);
  return p;
}

Result<> Install() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  auto exe = sys::launchd::Executable();
  if (!exe) return Fail(Wrap(exe.error(), "find the running executable"));
  // Looked for before anything is copied or written: without launchd the
  // copy and the list would stay behind, looking installed, and never run.
  auto launchctl = sys::launchd::Find();
  if (!launchctl) {
    return Fail(Wrap(launchctl.error(), "nothing was installed: launchd is not available on this system"));
  }
  return InstallWith(Options{.home = *home, .executable = *exe, .uid = ::getuid(), .launchctl = launchctl->get()});
}

Result<> InstallWith(const Options& o) {
  const Places at = PlacesFor(o.home);
  auto changed = CopyIfDifferent(o.executable, at.home, at.program_rel);
  if (!changed) return Fail(changed.error());
  if (auto dir = base::MkdirAllBeneath(at.home, base::Dir(at.log_rel), 0700); !dir) {
    return Fail(Wrapf(dir.error(), "make the folder of {}", at.log));
  }
  return InstallDarwin(at, *changed, o.uid, *o.launchctl);
}

Result<bool> CopyIfDifferent(const std::string& source, std::string_view home, std::string_view dest_rel) {
  auto bytes = base::ReadFileLimit(source, kMaxProgram);
  if (!bytes) return Fail(bytes.error());
  // A destination that cannot be read (missing, a link out, too large) is
  // different.
  if (auto there = base::ReadFileBeneath(home, dest_rel, kMaxProgram); there && *there == *bytes) return false;
  if (auto w = WriteBeneath(home, dest_rel, *bytes, 0755, 0755); !w) return Fail(w.error());
  return true;
}

std::string XMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string LaunchdPlist(std::string_view executable, std::string_view log) {
  const std::string exe = XMLText(executable);
  const std::string out = XMLText(log);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>Label</key><string>{}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "      <string>{}</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key><true/>\n"
      "    <key>KeepAlive</key><true/>\n"
      "    <key>ThrottleInterval</key><integer>2</integer>\n"
      "    <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
      "    <key>ProcessType</key><string>Interactive</string>\n"
      "    <key>StandardErrorPath</key><string>{}</string>\n"
      "    <key>StandardOutPath</key><string>{}</string>\n"
      "  </dict>\n"
      "</plist>\n",
      kLabel, exe, out, out);
}

Result<> InstallDarwin(const Places& at, bool changed, uid_t uid, sys::launchd::Launchctl& launchctl) {
  const std::string plist = LaunchdPlist(at.program, at.log);
  if (auto there = base::ReadFileBeneath(at.home, kPlistPath, kMaxPlist); !there || *there != plist) {
    if (auto w = WriteBeneath(at.home, kPlistPath, plist, 0755, 0644); !w) return w;
    changed = true;
  }
  const std::string target = sys::launchd::ServiceTarget(uid, kLabel);
  (void)launchctl.Run({"enable", target});  // an agent already enabled may answer with a failure
  if (auto loaded = launchctl.Run({"print", target}); !loaded.status) {
    auto boot = launchctl.Run({"bootstrap", sys::launchd::GuiDomain(uid), at.plist});
    if (!boot.status) return Fail(LaunchctlFailed("bootstrap", boot));
    return Ok();
  }
  if (!changed) return Ok();
  // -k ends the running instance first, so the new program or list is what
  // runs from now on.
  auto kick = launchctl.Run({"kickstart", "-k", target});
  if (!kick.status) return Fail(LaunchctlFailed("kickstart", kick));
  return Ok();
}

std::string Shown(const Error& err) { return term::Visible(secretmask::Mask(err.Message()).text); }

}  // namespace qvl::stopinstall
