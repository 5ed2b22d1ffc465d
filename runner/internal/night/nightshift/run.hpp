// One night's run: the shared lock, the seating of the brains as explorer,
// skeptic and scribe, the seeds worked one at a time at a round table whose
// lines go to the night's ledger, the verdict per seed (a green worktree with
// a confirmed claim the skeptic agreed to is pushed as the night branch) and
// the morning brief. A run that stops leaves the ledger and the hash so that
// the next run of the night skips finished seeds and judges an interrupted
// one from its recorded lines.
//
//   Shift sh{.State = state, .Brains = brains, .Trees = &trees, .Log = logf};
//   auto r = sh.Run(ctx, "2026-03-09");
//   if (!r && Is(r.error(), ErrAlreadyRunning)) { /* another runner has it */ }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/night/nightshift/brains.hpp"
#include "runner/internal/night/nightshift/claims.hpp"
#include "runner/internal/night/nightshift/state.hpp"
#include "runner/internal/night/nightshift/worktrees.hpp"

namespace qvl::memory {
class Service;
}

namespace qvl::nightshift {

inline constexpr Sentinel ErrAlreadyRunning{"night shift already running"};

// The start of a run's stop text when the shared state stayed out of reach.
inline constexpr std::string_view kRedisUnreachable = "redis unreachable: ";

// What one run came to.
struct ShiftResult {
  std::string Date{};
  std::string Stop{};  // empty when every seed was worked
  std::vector<SeedResult> Seeds{};
  std::string Brief{};
};

// One night's run in this process.
struct Shift {
  nightshift::State* State = nullptr;
  std::vector<Brain> Brains{};
  Worktrees* Trees = nullptr;
  memory::Service* Memory = nullptr;
  nightshift::Budget Budget{};
  std::function<base::Time()> Now{};
  VerifyFunc Verify{};
  std::string Owner{};
  std::function<void(std::string_view line)> Log{};
  base::Duration PausePoll{0};
  // How long a run waits for a shared state it cannot reach before it
  // gives up its seed and stops (0: 10 minutes), and the longest pause
  // between two looks (0: 30 s; the first is 1 s, each next one twice
  // the last). What records the run's end waits as long as its lock lives.
  base::Duration RedisPatience{0};
  base::Duration RedisBackoffMax{0};
  // Told when the run finds the state unreachable (true, with the error)
  // and when it answers again (false); may be empty.
  std::function<void(bool lost, const std::string& why)> OnRedis{};

  // Runs the night to its end. Fails with ErrAlreadyRunning when another
  // owner holds the lock, with the lock's own error, or when the seeds
  // cannot be gathered; every other failure lands in the stop texts.
  [[nodiscard]] Result<ShiftResult> Run(const Context& ctx, const std::string& date);
};

// Fails when two brains are of one kind.
[[nodiscard]] Result<> Distinct(const std::vector<Brain>& brains);
// The goal as a branch segment: lower-case ASCII letters and digits, runs
// of anything else as one "-", at most 40 bytes, "seed" when nothing is left.
[[nodiscard]] std::string Slug(std::string_view text);
// "night/<date>/<slug>", with "-2", "-3"... when an earlier seed of this run has it.
[[nodiscard]] std::string BranchFor(std::string_view date, const std::vector<SeedResult>& earlier, const Seed& seed);
// The question a seed puts on the table.
[[nodiscard]] std::string SeedCard(const Seed& seed);

// What the ledger says of one seed.
struct Segment {
  bool Started = false;
  bool Done = false;
  std::vector<Line> Lines{};  // said at its table
};
[[nodiscard]] Segment SeedSegment(const std::vector<Line>& ledger, std::string_view seed_id);

// The text before a role's every prompt: its role, the claim format and the claims table.
[[nodiscard]] std::string Prefix(std::string_view role, const ClaimTable& table);

}  // namespace qvl::nightshift
