// Change notifications for folders, one level deep: a folder is added, and
// every creation, change, removal or rename of one of its own entries is
// reported with the entry's path built from the folder's path exactly as it
// was added. Linux uses inotify; elsewhere `New` fails with "file change
// notifications are not available on this system".
//
//   auto w = qvl::gitwatch::FsWatcher::New();
//   if (!w) return fail(w.error());
//   auto id = (*w)->Add("/repo/.git");
//   while (auto ev = (*w)->Next(deadline)) { ... ev->path ... }   // Wake() or Close() ends a wait
//   (void)(*w)->Remove(*id);                                      // no more events of that folder
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::gitwatch {

// One change of a watched folder's entry (or of the folder itself).
struct FsEvent {
  std::string path;
  // The entry was written and closed, or moved in under its name: what it
  // holds now is whole (a write by rename, or one in place that is over).
  bool written = false;
  // The system's queue of events ran over and some were lost: any watched
  // entry may have changed (`path` is empty). A reader looks again at
  // whatever it watches.
  bool lost = false;
};

// What `Next` returned.
enum class WaitResult {
  kEvents,   // events were read
  kWoken,    // Wake was called
  kTimeout,  // the deadline passed
  kClosed,   // the watcher was closed
};

// A set of watched folders with one queue of events.
class FsWatcher {
 public:
  // A new watcher, or the platform's error.
  [[nodiscard]] static Result<std::unique_ptr<FsWatcher>> New();
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Starts watching `dir`'s own entries; the watch's id. A folder already
  // watched, by this path or another, keeps its one watch, and its id: its
  // events are then named from `dir`.
  [[nodiscard]] Result<int> Add(std::string_view dir);
  // Stops the watch `id`: a `Next` that begins after it reports none of its
  // events, not even those the system had queued before. A watch that is
  // gone already (its folder was removed) or never was is no error. The
  // other watches go on as they were.
  [[nodiscard]] Result<> Remove(int id);
  // Waits until events arrive, `Wake` or `Close` is called, or `timeout`
  // passes (negative: no limit), and appends the events read to `out`.
  // Events the system lost to a full queue come as one event marked `lost`.
  [[nodiscard]] WaitResult Next(base::Duration timeout, std::vector<FsEvent>& out);
  // Ends the current or next wait with kWoken. Safe from any thread.
  void Wake();
  // Ends every wait with kClosed, now and later. Safe from any thread.
  void Close();

 private:
  FsWatcher(int ifd, int wake_fd);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvl::gitwatch
