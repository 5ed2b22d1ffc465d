// Finding the executables of outside tools (agent programs, git, node,
// engines): first on PATH, then in the per-user and system install folders
// where installers and version managers put them.
//
//   std::string codex = qvl::sys::toolpath::Find({"codex"});
//   if (codex.empty()) { /* not installed */ }
//   auto git = qvl::sys::toolpath::Git();   // cached, re-validated on each call
//   if (!git) std::cerr << git.error().Message() << "\n";
//   if (auto why = qvl::sys::toolpath::GitFailureReason(out.err)) { /* developer tools missing */ }
//
// On macOS `/usr/bin/git` alone is not accepted: that shim works only when
// the developer tools are installed, so Homebrew's git and the developer
// folders are tried first. The facilities consulted are gathered in
// `System`, so the macOS rules can be exercised anywhere.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::sys::toolpath {

// Only the macOS shim /usr/bin/git exists, without the developer tools.
inline constexpr Sentinel ErrNoCommandLineTools{"Xcode Command Line Tools are not installed"};
// No git at all.
inline constexpr Sentinel ErrNoGit{"git is not installed on this machine"};

// What the lookups consult; every member must be set (DefaultSystem gives
// the real ones).
struct System {
  // Whether the macOS rules apply.
  bool darwin = false;
  // The person's home folder, "" when it cannot be determined.
  std::function<std::string()> home;
  // A PATH lookup as a shell does (a name with "/" is tried as a path).
  std::function<Result<std::string>(std::string_view name)> look_path;
  // The regular-file test: the path can be looked up (links followed) and is
  // not a folder.
  std::function<bool(const std::string& path)> is_file;
  // The paths matching a shell pattern that exist, in any order.
  std::function<std::vector<std::string>(const std::string& pattern)> glob;
  // An environment variable, "" when unset.
  std::function<std::string(std::string_view name)> getenv;
  // The output of `/usr/bin/xcode-select -p`, "" when it fails.
  std::function<std::string()> xcode_select;
};

// The real facilities of this machine.
[[nodiscard]] System DefaultSystem();

// Tool lookups over one `System`, with its own cached git path.
class Finder {
 public:
  explicit Finder(System sys);

  // The full path of the first of `names` found: every name is tried on
  // PATH before any install folder. "" when none is installed.
  [[nodiscard]] std::string Find(const std::vector<std::string>& names) const;

  // The install-folder candidates for `name`, in the order they are tried.
  [[nodiscard]] std::vector<std::string> Candidates(std::string_view name) const;

  // The git executable, or ErrNoGit / ErrNoCommandLineTools. The path is
  // cached and re-validated on every call; a failure clears the cache.
  [[nodiscard]] Result<std::string> Git();

  // True except on macOS without a developer folder holding git.
  [[nodiscard]] bool CommandLineToolsInstalled() const;

 private:
  [[nodiscard]] Result<std::string> resolveGit() const;
  [[nodiscard]] std::string developerDir() const;

  System sys_;
  std::mutex mu_;
  std::string git_;
};

// Find, Git and CommandLineToolsInstalled over the process's own Finder.
[[nodiscard]] std::string Find(const std::vector<std::string>& names);
[[nodiscard]] Result<std::string> Git();
[[nodiscard]] bool CommandLineToolsInstalled();

// ErrNoCommandLineTools when the combined output of a failed git command
// shows that the developer tools are missing (any letter case), else none.
[[nodiscard]] std::optional<Error> GitFailureReason(std::string_view output);

// `path_value` (a PATH) with the folder of each absolute tool path appended
// once, after the existing entries, which keep their order and form.
[[nodiscard]] std::string WithDirsOf(std::string_view path_value, const std::vector<std::string>& tools);

}  // namespace qvl::sys::toolpath
