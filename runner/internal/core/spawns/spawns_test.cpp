#include "runner/internal/core/spawns/spawns.hpp"

#include <gtest/gtest.h>

namespace qvl::spawns {
namespace {

TEST(Counter, TotalsAndLastMinute) {
  Counter c;
  const base::Time t0 = base::Time::FromUnix(1'000'000);
  c.NoteAt("git status", t0);
  c.NoteAt("git status", t0.Add(std::chrono::seconds(7)));
  c.NoteAt("git fetch", t0.Add(std::chrono::seconds(30)));

  auto now = c.Snapshot(t0.Add(std::chrono::seconds(31)));
  EXPECT_EQ(now.total["git status"], 2u);
  EXPECT_EQ(now.last_minute["git status"], 2u);
  EXPECT_EQ(now.last_minute["git fetch"], 1u);

  // Past a minute the old buckets no longer count; the totals stay.
  auto later = c.Snapshot(t0.Add(std::chrono::seconds(70)));
  EXPECT_EQ(later.total["git status"], 2u);
  EXPECT_EQ(later.last_minute.count("git status"), 0u);
  EXPECT_EQ(later.last_minute["git fetch"], 1u);

  // A bucket reused a minute later starts from zero.
  c.NoteAt("git fetch", t0.Add(std::chrono::seconds(90)));
  auto reused = c.Snapshot(t0.Add(std::chrono::seconds(91)));
  EXPECT_EQ(reused.last_minute["git fetch"], 1u);
  EXPECT_EQ(reused.total["git fetch"], 2u);
}

}  // namespace
}  // namespace qvl::spawns
