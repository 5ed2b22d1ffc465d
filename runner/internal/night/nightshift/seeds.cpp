/*
 * Builds a night's seeds from its arguments alone, with no clock and no stored state.
 * SeedsForNight turns owner lines and then sorted drives into seeds and passes both through one
 * step that enforces the limit and drops repeats. Repeats are found by id, which is a hash over
 * the seed's own text, so the same line or drive gives the same id on any night.
 */
#include "runner/internal/night/nightshift/seeds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "platform/base/fnv.hpp"
#include "platform/base/text.hpp"

namespace qvl::nightshift {

namespace {

// The position is the rank, and on equal strength the lower one goes first. A new order here
// changes which drives fit into a full batch.
constexpr std::array<std::string_view, 6> kKindRank = {"red-tests",     "untouched-open", "debt-near-edit",
                                                       "open-question", "later-phrase",   "stall"};
constexpr double kThreshold = 0.6;
constexpr int kDefaultBatch = 5;

int rankOf(std::string_view kind) {
  for (size_t i = 0; i < kKindRank.size(); ++i) {
    if (kKindRank[i] == kind) return static_cast<int>(i);
  }
  // Lies below rank 0, so an unknown kind comes before the known ones of equal strength.
  return -1;
}

std::vector<std::string> lossLimits() { return {"worktree only", "no core/, migrations, infra/, secrets"}; }
constexpr std::string_view kCheck = "tests green in the worktree and qvl verify";

std::string goalFor(std::string_view kind, std::string_view source, std::string_view ref) {
  if (kind == "red-tests") return fmt::format("make the tests green again ({})", source);
  if (kind == "untouched-open") return fmt::format("find out what is wanted from {}", ref.empty() ? source : ref);
  if (kind == "debt-near-edit") return fmt::format("pay down the {}", source);
  if (kind == "open-question") return fmt::format("answer the question, {}", source);
  if (kind == "later-phrase") return fmt::format("do what was asked: {}", source);
  if (kind == "stall") return fmt::format("unstick: {}", source);
  return std::string(source);
}

Seed seedFromDrive(const Drive& d, base::Time now) {
  Seed s;
  s.Goal = goalFor(d.Kind, d.Source, d.Ref);
  // Neither the strength nor the time goes into the hash, so a drive seen again later or stronger
  // keeps its id.
  s.ID = d.Kind + ":" + FNV1a32(d.Kind + "\n" + s.Goal + "\n" + d.Source);
  s.Origin = d.Kind;
  s.Source = d.Source;
  s.Benefit = fmt::format("quiets a {} drive at {:.2f}", d.Kind, d.Strength);
  s.LossLimit = lossLimits();
  s.Check = std::string(kCheck);
  s.At = now.UnixMilli();
  return s;
}

Seed seedFromManual(const OwnerLine& line) {
  Seed s;
  const std::string text = base::TrimSpace(line.Text);
  s.Goal = text;
  s.Source = "owner line: " + text;
  s.ID = "manual:" + FNV1a32("manual\n" + text + "\n" + s.Source);
  s.Origin = "manual";
  s.Benefit = "the owner asked for it";
  s.LossLimit = lossLimits();
  s.Check = std::string(kCheck);
  s.At = line.At.UnixMilli();
  return s;
}

}  // namespace

std::string FNV1a32(std::string_view text) { return fmt::format("{:08x}", base::Fnv1a32(text)); }

std::vector<Drive> SortDrives(const std::vector<Drive>& drives) {
  std::vector<Drive> out = drives;
  std::stable_sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) {
    // NaN sorts as the weakest, so the order stays a strict one.
    const double sa = std::isnan(a.Strength) ? -1e308 : a.Strength;
    const double sb = std::isnan(b.Strength) ? -1e308 : b.Strength;
    if (sa != sb) return sa > sb;
    int ra = rankOf(a.Kind);
    int rb = rankOf(b.Kind);
    if (ra != rb) return ra < rb;
    return a.Source < b.Source;
  });
  return out;
}

std::vector<Seed> SeedsForNight(const std::vector<Drive>& drives, const std::vector<OwnerLine>& lines,
                                base::Time now, int n) {
  // The default is put in before the cast: -3 becomes 5, where a direct cast would give a huge
  // limit.
  const size_t limit = static_cast<size_t>(n < 1 ? kDefaultBatch : n);
  std::vector<Seed> out;
  std::set<std::string> ids;
  auto offer = [&](Seed s) {
    // The first seed with an id wins, so of two equal owner lines the earlier one in the list
    // keeps its time.
    if (out.size() >= limit || ids.contains(s.ID)) return;
    ids.insert(s.ID);
    out.push_back(std::move(s));
  };
  for (const auto& line : lines) {
    if (base::TrimSpace(line.Text).empty()) continue;
    offer(seedFromManual(line));
  }
  for (const auto& d : SortDrives(drives)) {
    // NaN and anything below the threshold stay out.
    if (!(d.Strength >= kThreshold)) continue;
    offer(seedFromDrive(d, now));
  }
  return out;
}

}  // namespace qvl::nightshift
