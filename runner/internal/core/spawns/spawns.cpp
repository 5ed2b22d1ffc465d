/*
 * Files each spawn under a lifetime total and a ring of time slots, which a snapshot sums without
 * changing either.
 */
#include "runner/internal/core/spawns/spawns.hpp"

namespace qvl::spawns {

namespace {

int64_t slotOf(base::Time t) {
  const int64_t secs = t.Unix();
  // Rounds down below zero too: -1 s gives slot -1, where plain division would give 0.
  return secs >= 0 ? secs / Counter::kBucketSeconds : (secs - Counter::kBucketSeconds + 1) / Counter::kBucketSeconds;
}

}  // namespace

void Counter::Note(std::string_view label) { NoteAt(label, base::Time::Now()); }

void Counter::NoteAt(std::string_view label, base::Time now) {
  const int64_t slot = slotOf(now);
  std::lock_guard lock(mu_);
  auto it = total_.find(label);
  if (it == total_.end()) it = total_.emplace(std::string(label), 0).first;
  ++it->second;
  Bucket& b = buckets_[static_cast<size_t>(((slot % kBuckets) + kBuckets) % kBuckets)];
  // Slots 12 apart share a bucket, so old counts go when a new slot claims it.
  if (b.slot != slot) {
    b.slot = slot;
    b.counts.clear();
  }
  ++b.counts[std::string(label)];
}

Counter::Counts Counter::Snapshot(base::Time now) const {
  const int64_t slot = slotOf(now);
  Counts c;
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : total_) c.total.emplace(k, v);
  for (const auto& b : buckets_) {
    // Keeps the current slot and the eleven before it, so the window spans 55 to 60 seconds.
    if (b.slot < 0 || b.slot > slot || slot - b.slot >= kBuckets) continue;
    for (const auto& [k, v] : b.counts) c.last_minute[k] += v;
  }
  return c;
}

Counter::Counts Counter::Snapshot() const { return Snapshot(base::Time::Now()); }

Counter& Default() {
  static Counter c;
  return c;
}

}  // namespace qvl::spawns
