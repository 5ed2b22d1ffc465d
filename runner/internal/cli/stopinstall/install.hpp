// `qvl-stop install`: the stop switch as a per-user LaunchAgent. The
// running program is copied to `<root>/bin/qvl-stop` (the second home
// root), its property list is written to
// `~/Library/LaunchAgents/com.quorvel.stop.plist`, and launchd loads it in
// the person's graphical login domain, or restarts it when it is loaded
// and its program or list changed. A second run with nothing changed
// copies, writes and restarts nothing.
//
//   if (auto r = qvl::stopinstall::Install(); !r) {
//     std::cerr << "qvl-stop install: " << qvl::stopinstall::Shown(r.error()) << "\n";
//   }
//
// launchd is reached through a `sys::launchd::Launchctl`, so the same steps
// run wherever a `launchctl` is on the search path. Where none is, the
// installation stops before it has copied or written anything: a program
// and a list that no launchd ever loads would look installed and never run.
//
// Every file goes beneath the home folder one component at a time, never
// through a link that leads out of it, and is replaced by a rename, so a
// reader sees the old bytes or the new ones and a failure leaves no
// temporary behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sys/launchd.hpp"

namespace qvl::stopinstall {

// The agent's launchd label.
inline constexpr std::string_view kLabel = "com.quorvel.stop";
// The property list, beneath the home folder.
inline constexpr std::string_view kPlistPath = "Library/LaunchAgents/com.quorvel.stop.plist";
// The largest program that is copied (the sanitized build is the largest).
inline constexpr size_t kMaxProgram = size_t{1} << 30;

// Where one installation puts its files, for the home folder `home`.
struct Places {
  std::string home{};
  // `<root>/bin/qvl-stop` and `<root>/stop/watch.log`, home-relative.
  std::string program_rel{};
  std::string log_rel{};
  // The same as absolute paths, as launchd is given them.
  std::string program{};
  std::string log{};
  std::string plist{};
};

// The places for `home`, with the second home root that homedir::Root
// finds there.
[[nodiscard]] Places PlacesFor(std::string_view home);

// What an installation is given; the real ones come from Install().
struct Options {
  std::string home{};
  // The program to install: the running executable.
  std::string executable{};
  // The person's user id, for the domain gui/<uid>.
  uid_t uid = 0;
  // Must be set.
  sys::launchd::Launchctl* launchctl = nullptr;
};

// The whole installation of this process: the home folder from $HOME, the
// running executable, this user's id and the `launchctl` of the search
// path (sys::launchd::ErrNoLaunchd, before anything is changed, when
// there is none).
[[nodiscard]] Result<> Install();

// The installation with what `o` gives: the copy, the log's folder (0700),
// then InstallDarwin. Every failure stops it at once; what was already
// copied or written stays.
[[nodiscard]] Result<> InstallWith(const Options& o);

// Copies the file `source` to `dest_rel` beneath `home` (mode 0755, its
// folders made with 0755) unless that file already holds the same bytes.
// True when it was written.
[[nodiscard]] Result<bool> CopyIfDifferent(const std::string& source, std::string_view home,
                                           std::string_view dest_rel);

// The agent's property list for the installed program and the log file.
[[nodiscard]] std::string LaunchdPlist(std::string_view executable, std::string_view log);

// `text` as XML character data: "&", "<" and ">" escaped, quotes kept.
[[nodiscard]] std::string XMLText(std::string_view text);

// Writes the property list when its bytes differ from the file there, then
// brings launchd in line: `enable` (its failure does not matter), `print`,
// and `bootstrap` when the agent is not loaded, or `kickstart -k` when it
// is loaded and the program (`changed`) or the list changed.
[[nodiscard]] Result<> InstallDarwin(const Places& at, bool changed, uid_t uid, sys::launchd::Launchctl& launchctl);

// An installation error as the terminal may show it: secrets masked and
// control characters made visible (launchctl's words are outside text).
[[nodiscard]] std::string Shown(const Error& err);

}  // namespace qvl::stopinstall
