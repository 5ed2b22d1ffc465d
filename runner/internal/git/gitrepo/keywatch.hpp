// Whether a repository's change key (the status cache's) can have moved
// since it was last read, told without reading it: the folders that hold
// every file of the key are watched with the kernel's change notices, so a
// key read while none of them reported anything is the key read before.
// Only local file systems, where the kernel reports every change as it is
// made, are trusted; on any other, when a folder could not be watched, or
// on Linux's notice queue running over, the key is read from the files.
//
//   KeyWatch& w = KeyWatch::Default();
//   if (auto key = w.Unchanged(folder, ref)) return *key;     // nothing moved
//   auto reading = w.Begin(folder);             // changes from here on count
//   ... reading.Watch(dir) before each folder's files are read ...
//   w.Store(reading, key);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::gitrepo {

class KeyWatch {
 public:
  // How long after the kernel refused the notice instance (the user's
  // instances all taken, or no descriptor left) it is asked for again. Both
  // last as long as other programs hold them, for minutes as a rule: asking
  // at every reading would add a failing call to every status read for
  // nothing, while this brings the watch back soon after one frees up.
  static constexpr std::chrono::seconds kInitRetry{30};

  // The process's one watch.
  static KeyWatch& Default();

  // One reading of a repository's key: the folders it watched and whether
  // every one of them is watched.
  struct Reading {
    std::string folder;
    std::string ref;
    uint64_t epoch = 0;
    bool whole = false;
    std::vector<int> wds;
    // Watches `dir` before its entries are read; false (the reading is then
    // not whole) when it cannot be watched or is not on a trusted file system.
    bool Watch(const std::string& dir);
  };

  // Reads the notices queued so far. A caller that answers one request
  // about several repositories drains once at its start and passes
  // `drained` below: what changed after the request began may or may not be
  // in its answer, what changed before always is.
  void Drain();

  // The key stored for `folder` and `ref` when no watched folder reported a
  // change since it was read and the folder's `.git` entry is the one it was.
  [[nodiscard]] std::optional<std::string> Unchanged(std::string_view folder, std::string_view ref,
                                                     bool drained = false);
  // When `folder`'s watch holds and none of its folders (the git folders,
  // where its config also lies) reported a change since the last reading:
  // a number that moves with every change, to tell whether something read
  // beside the key may have changed since.
  [[nodiscard]] std::optional<uint64_t> Quiet(std::string_view folder, bool drained = false);
  // Starts a reading: what changed before it no longer counts.
  [[nodiscard]] Reading Begin(std::string_view folder, std::string_view ref);
  // Starts a reading of a plain folder's own entries (the workspaces
  // root): `Quiet` then tells whether any was made, removed or renamed.
  [[nodiscard]] Reading BeginFolder(std::string_view folder);
  // Keeps the key of a whole reading, unless a change was reported since
  // `Begin`.
  void Store(const Reading& reading, const std::string& key);
  // How many keys were answered without a reading (for tests).
  [[nodiscard]] uint64_t Answered() const;
  // For tests: `init` stands in for asking the kernel for the notice
  // instance (a descriptor, or -1) and `now` for the clock that spaces the
  // attempts (empty: the real ones). Closes the instance held and forgets
  // every repository, so the next reading asks afresh.
  static void SetInstanceForTest(std::function<int()> init,
                                 std::function<std::chrono::steady_clock::time_point()> now);

 private:
  KeyWatch() = default;
  Reading begin(std::string_view folder, std::string_view ref, bool repository);
};

}  // namespace qvl::gitrepo
