// The process-wide count of child processes the runner starts, by label
// ("git status", "git fetch", ...), as a running total and over the last
// minute, so the machine view can show what the runner keeps spawning.
//
//   qvl::spawns::Default().Note("git status");
//   auto snap = qvl::spawns::Default().Snapshot();   // totals and last minute
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/time.hpp"

namespace qvl::spawns {

// Counts spawns per label: a running total and twelve 5-second buckets
// that make up the last minute. Safe for concurrent use.
class Counter {
 public:
  // The number of buckets and the span of one.
  static constexpr int kBuckets = 12;
  static constexpr int64_t kBucketSeconds = 5;

  // What the counter holds at one moment.
  struct Counts {
    // Spawns since the process started, by label.
    std::map<std::string, uint64_t> total;
    // Spawns in the last minute, by label.
    std::map<std::string, uint64_t> last_minute;
  };

  // Counts one spawn under `label` now. Never fails.
  void Note(std::string_view label);
  // Counts one spawn under `label` at `now` (for tests).
  void NoteAt(std::string_view label, base::Time now);

  // The totals and the last minute's counts as seen at `now`.
  [[nodiscard]] Counts Snapshot(base::Time now) const;
  [[nodiscard]] Counts Snapshot() const;

 private:
  struct Bucket {
    int64_t slot = -1;  // the 5-second slot this bucket counts, -1 unused
    std::map<std::string, uint64_t> counts;
  };
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> total_;
  std::array<Bucket, kBuckets> buckets_{};
};

// The process's own counter.
[[nodiscard]] Counter& Default();

}  // namespace qvl::spawns
