// The checks a review runs before it asks the reviewer: which commands of
// the working copy are checks (type check, vet, lint, tests, build), which
// modules a change touches, and a cache of results keyed by a fingerprint
// of a module's files, so an unchanged module is not checked twice a day.
//
//   auto plan = review::planHarness(files, scriptruns::discoverRunnables(dir), false, 6);
//   for (const auto& p : plan.picks) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

namespace qvl::review {

// One check chosen to run.
struct HarnessPick {
  std::string Name{};
  std::string Cmd{};
  std::string Cwd{};
  std::string Why{};
  int Rank = 0;
};

// What `checkOf` says of a command.
struct CheckKind {
  int rank = 0;
  std::string label{};
  bool check = false;
};
[[nodiscard]] CheckKind checkOf(std::string_view name, std::string_view cmd);
// True for a command that watches and never ends by itself.
[[nodiscard]] bool watches(std::string_view cmd);
// The longest module folder that holds `path`; "" (the root) when none.
[[nodiscard]] std::string ownerOf(std::string_view path, const std::vector<std::string>& folders);

struct Plan {
  std::vector<HarnessPick> picks{};
  std::vector<HarnessPick> dropped{};
  std::vector<std::string> uncovered{};
};
// The checks for the changed `files` (every module with `full`), at most
// `limit` of them (6 when 0 or less).
[[nodiscard]] Plan planHarness(const std::vector<std::string>& files, const std::vector<scriptruns::Runnable>& runnables,
                               bool full, int limit);

// The paths that `git status --porcelain` names as present: deleted ones
// left out, renames under their new name.
[[nodiscard]] std::vector<std::string> dirtyPathsOf(std::string_view porcelain);
// SHA-256 over the fingerprint, the command and the folder.
[[nodiscard]] std::string cacheKey(std::string_view fingerprint, std::string_view cmd, std::string_view folder);
// SHA-256 over a module's index entries, its status and the contents of
// its dirty files; every git call goes through the git runner with the
// folder as a literal pathspec.
[[nodiscard]] Result<std::string> fingerprintOf(const Context& ctx, const std::string& dir, std::string_view module);

// Results of checks, in memory, 24 hours each, emptied past 256 entries.
class Cache {
 public:
  struct Entry {
    int ExitCode = -1;
    std::vector<std::string> Lines;
    base::Time At;
  };
  [[nodiscard]] std::optional<Entry> get(const std::string& key, base::Time now);
  void put(const std::string& key, int exit_code, std::vector<std::string> lines, base::Time now);
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qvl::review
