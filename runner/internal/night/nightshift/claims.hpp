// The claims table of one seed and the morning brief.
//
// Seats state findings as fenced blocks in their replies:
//
//   ```claim
//   {"text": "the cache is never cleared", "evidence": [{"kind": "file", "ref": "cache.cpp:40"}]}
//   ```
//   ```review
//   {"claim": "manual:1-c1", "verdict": "agree", "note": "checked"}
//   ```
//
// `ClaimTable` numbers the claims, attaches the reviews, decides each
// claim's status and stores every change; `Render` shows the table in the
// next prompts. A claim is "confirmed" only with evidence, no disagreement and
// an agreement from another seat backed by another brain. `BuildBrief` turns
// the night's results into the owner's morning text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/night/nightshift/state.hpp"

namespace qvl::nightshift {

// A claim as a seat wrote it, before it is numbered.
struct ClaimDraft {
  std::string Text{};
  std::vector<nightshift::Evidence> Evidence{};
};

// A review as a seat wrote it; Verdict is "agree", "disagree" or "cannot-check".
struct ReviewDraft {
  std::string Claim{};
  std::string Verdict{};
  std::string Note{};
};

// A review attached to a claim.
struct Review {
  std::string By{};
  std::string Brain{};
  std::string Verdict{};
  std::string Note{};
};

// The verification of a seed's worktree.
struct Report {
  bool Green = false;
  std::vector<std::string> Reds{};
  std::vector<std::string> Touched{};
};

// What one seed of a night came to.
struct SeedResult {
  nightshift::Seed Seed{};
  std::string Branch{};
  std::vector<Claim> Claims{};
  nightshift::Report Report{};
  bool Pushed = false;
  std::string Stop{};  // why no push, in words; empty when pushed
  bool Resumed = false;
};

// The claim and review blocks of a reply, in order; malformed blocks are
// dropped without a word.
[[nodiscard]] std::pair<std::vector<ClaimDraft>, std::vector<ReviewDraft>> ParseBlocks(std::string_view reply);

// True when two brain names, trimmed, are equal ignoring case.
[[nodiscard]] bool SameBrain(std::string_view a, std::string_view b);

// `claim` with fresh evidence, its positions rebuilt from `reviews` and its
// status decided.
[[nodiscard]] Claim ResolveClaim(const std::vector<Review>& reviews, const Claim& claim);

// The claims of one seed during one run. One task at a time.
class ClaimTable {
 public:
  using LogFunc = std::function<void(std::string_view line)>;
  using NowFunc = std::function<base::Time()>;

  // `brains` maps each seat of the table to its brain; replies of anyone
  // else are ignored.
  ClaimTable(State* state, Context ctx, LogFunc logf, NowFunc now, std::string date, std::string seed_id,
             std::map<std::string, std::string> brains);

  // Takes one reply of one seat into the table: its claims are numbered and
  // stored before its reviews are applied.
  void Absorb(const std::string& seat, std::string_view reply);
  // The table as the seats' prompts show it.
  [[nodiscard]] std::string Render() const;
  // The claims in the order they were made.
  [[nodiscard]] const std::vector<Claim>& Claims() const { return claims_; }
  // The reviews the table holds for a claim, in the order they arrived.
  [[nodiscard]] std::vector<Review> ReviewsOf(const std::string& id) const {
    auto it = reviews_.find(id);
    return it == reviews_.end() ? std::vector<Review>{} : it->second;
  }

 private:
  void Put(const Claim& claim);

  State* state_;
  Context ctx_;
  LogFunc logf_;
  NowFunc now_;
  std::string date_;
  std::string seed_id_;
  std::map<std::string, std::string> brains_;
  std::vector<Claim> claims_;
  std::map<std::string, std::vector<Review>> reviews_;
};

// The morning brief of a night, in Markdown.
[[nodiscard]] std::string BuildBrief(std::string_view date, const std::vector<SeedResult>& results,
                                     std::string_view note);

}  // namespace qvl::nightshift
