/*
 * Decides which rails run a job of a given size and explains the choice in one sentence.
 * Candidates are filtered and ranked first, and the plan then takes the first outcome that works:
 * the top candidate whole, a cheaper or only possible split within the deadline, another single
 * rail within it, a split that ignores the deadline, or, for a job that may not be split, the
 * fastest rail with room. An absent limit means unlimited throughout. Nothing is kept between
 * calls, so promised tokens count only when the caller passes them in.
 */
#include "runner/internal/capacity/compute/compute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/base/json_fields.hpp"

namespace qvl::compute {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The share of a job's tokens that a rail has to generate itself: speeds
// are output speeds, and work is mostly input.
constexpr double kGenerated = 0.325;

// A count of tokens, or no limit.
using Limit = std::optional<int64_t>;

// Converting a double outside the range of int64_t is undefined, so large values, infinity
// included, stop at the maximum. The test is written as a negation so that NaN also becomes 0.
int64_t clampTokens(double v) {
  if (!(v > 0)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// The deadline in seconds when the job names none. An unknown urgency gives 0, which leaves a rail
// of known speed no time for even one token.
double urgencySecs(const std::string& urgency) {
  if (urgency == "now") return 60;
  if (urgency == "soon") return 900;
  if (urgency == "whenever") return 86400;
  return 0;
}

std::string kindWords(const std::string& kind) {
  if (kind == "person_turn") return "your turn";
  if (kind == "analysis") return "analysis";
  if (kind == "bulk") return "bulk work";
  if (kind == "indexing") return "indexing";
  if (kind == "decide") return "a typed decision";
  if (kind == "background") return "background work";
  return "";
}

// Tokens the rail can still give after what is promised elsewhere. With 1000 left and 1200
// promised the result is 0, not -200. A rail that reports no remaining tokens is unlimited,
// whatever is promised on it.
Limit capacity(const Rail& r, const Promised* promised) {
  if (!r.LeftTokens) return std::nullopt;
  int64_t taken = 0;
  if (promised != nullptr) {
    if (auto it = promised->find(r.ID); it != promised->end()) taken = it->second;
  }
  const int64_t left = *r.LeftTokens - taken;
  return left < 0 ? 0 : left;
}

bool holds(const Limit& l, int64_t tokens) { return !l || tokens <= *l; }

// One price per 1000 tokens, weighted three parts input to one part output: prices of 1 and 5 give
// 2. A rail without a price counts as infinite, so it sorts after priced rails of equal rank and
// state.
double blended(const Rail& r) {
  if (!r.PricePer1k) return kInf;
  return 0.25 * (3 * r.PricePer1k->Input + r.PricePer1k->Output);
}

double roundTo6(double v) { return std::round(v * 1e6) / 1e6; }

// Here an unknown price costs 0, unlike in the ranking, so a split can never undercut a single
// rail without a price. At a blended price of 2, 1500 tokens cost 3.
double costOf(const Rail& r, int64_t tokens) {
  const double b = blended(r);
  if (std::isinf(b)) return 0;
  return roundTo6(b * static_cast<double>(tokens) / 1000);
}

double speed(const Rail& r) { return r.TokensPerSecond.value_or(0); }

// The largest share that the rail finishes in time. At 10 tokens per second, 60 seconds allow 600
// generated tokens, and 600 / 0.325 gives 1846 in all. A rail of unknown speed gets no time limit.
Limit tokensWithin(const Rail& r, double secs) {
  const double s = speed(r);
  if (s == 0) return std::nullopt;
  return clampTokens(std::floor(secs * s / kGenerated));
}

// Seconds a share needs on the rail: infinite when its speed is 0.
double secsFor(const Rail& r, int64_t tokens) {
  const double s = speed(r);
  if (s == 0) return kInf;
  // Rounded up, so a started second counts in full: 1846 tokens at 10 per second need 59.995,
  // which becomes 60.
  return std::ceil(static_cast<double>(tokens) * kGenerated / s);
}

std::string reasonOf(const Rail& r, const ComputeJob& job) {
  if (r.Kind == "local_hardware") return "free on your hardware";
  if (r.Provider == "mox") return "Mox answers typed questions for a fraction of a cent";
  if (r.Kind == "subscription_window") {
    return job.Kind == "person_turn" ? "the subscription is already paid" : "the window has room";
  }
  return "the cheapest balance that fits";
}

// Rank of a rail for one kind of job; lower is better. Ranks are compared within a single kind,
// and equal ones leave the decision to state, price and speed.
int preference(const Rail& r, const std::string& kind) {
  const bool local = r.Kind == "local_hardware";
  const bool mox = r.Provider == "mox";
  const bool window = r.Kind == "subscription_window";
  if (kind == "person_turn") return window ? 0 : 1;
  if (kind == "decide") {
    if (mox) return 0;
    if (local) return 1;
    return 2;
  }
  if (kind == "analysis") {
    if (local) return 0;
    if (mox) return 1;
    return window ? 2 : 3;
  }
  if (kind == "bulk" || kind == "indexing") {
    if (local) return 0;
    if (mox) return 1;
    return window ? 2 : 1;
  }
  if (local) return 0;
  if (mox) return 2;
  return window ? 1 : 2;
}

// A candidate with the room it has left after promises. In the list a cap is either absent or
// above 0.
struct Picked {
  Rail rail;
  Limit cap;
};

std::vector<Picked> candidates(const ComputeJob& job, const std::vector<Rail>& rails, const Promised* promised) {
  std::vector<Picked> out;
  for (const Rail& r : rails) {
    if (r.Owner != job.Owner || (r.State != "ready" && r.State != "low")) continue;
    if (std::find(r.Good.begin(), r.Good.end(), job.Kind) == r.Good.end()) continue;
    Limit cap = capacity(r, promised);
    if (cap && *cap <= 0) continue;
    out.push_back({r, cap});
  }
  // Rank comes first, then ready before low, the cheaper price, the higher speed and last the id,
  // so that distinct rails come out in the same order however they were passed in. Two unknown
  // prices are both infinite and therefore equal, which lets speed decide.
  std::stable_sort(out.begin(), out.end(), [&](const Picked& a, const Picked& b) {
    const int pa = preference(a.rail, job.Kind), pb = preference(b.rail, job.Kind);
    if (pa != pb) return pa < pb;
    const bool la = a.rail.State == "low", lb = b.rail.State == "low";
    if (la != lb) return lb;
    const double ba = blended(a.rail), bb = blended(b.rail);
    if (ba != bb) return ba < bb;
    const double sa = speed(a.rail), sb = speed(b.rail);
    if (sa != sb) return sa > sb;
    return a.rail.ID < b.rail.ID;
  });
  return out;
}

Limit smallest(Limit a, Limit b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Walks the rails in order, each taking what it can up to its own limit;
// nothing when tokens are left after the last.
std::optional<std::vector<Slice>> fill(const std::vector<Picked>& rails, const std::vector<Limit>& limits,
                                       int64_t tokens) {
  std::vector<Slice> out;
  int64_t left = tokens;
  for (size_t i = 0; i < rails.size() && left > 0; ++i) {
    // `left` always has a value, so the result can be dereferenced. `limits` needs one entry per
    // rail. 1000 tokens over limits of 600, 300 and none become 600, 300 and 100.
    const int64_t take = *smallest(smallest(left, rails[i].cap), limits[i]);
    if (take > 0) {
      out.push_back({.RailID = rails[i].rail.ID, .Label = rails[i].rail.Label, .Tokens = take});
      left -= take;
    }
  }
  if (left > 0) return std::nullopt;
  return out;
}

// Each share is rounded on its own, so the figures may not add up to 100: three equal shares read
// 33% each. `tokens` must not be 0, which PlanJob rules out at its start.
std::string splitWords(const std::vector<Slice>& slices, int64_t tokens) {
  std::string out;
  for (const Slice& s : slices) {
    if (!out.empty()) out += ", ";
    const double pct = std::round(static_cast<double>(s.Tokens) * 100 / static_cast<double>(tokens));
    out += fmt::format("{}% {}", static_cast<int64_t>(pct), s.Label);
  }
  return out;
}

// The reference points into `cands` and lives as long as it does. Slices are made from the same
// list, so their id is found; the fallback needs a list that is not empty.
const Rail& railOf(const std::vector<Picked>& cands, const std::string& id) {
  for (const Picked& p : cands) {
    if (p.rail.ID == id) return p.rail;
  }
  return cands.front().rail;
}

ComputePlan single(const ComputeJob& job, const Rail& r, std::string words) {
  return ComputePlan{.JobID = job.ID,
                     .Slices = {{.RailID = r.ID, .Label = r.Label, .Tokens = job.Tokens}},
                     .Split = false,
                     .Words = std::move(words)};
}

}  // namespace

constexpr auto kPriceFields = base::JsonFields(base::Key("input", &Price::Input), base::Key("output", &Price::Output));

constexpr auto kRailFields = base::JsonFields(
    base::Key("id", &Rail::ID), base::Key("label", &Rail::Label), base::Key("kind", &Rail::Kind),
    base::Key("owner", &Rail::Owner), base::Key("provider", &Rail::Provider),
    base::OmitEmpty("leftTokens", &Rail::LeftTokens), base::OmitEmpty("pricePer1k", &Rail::PricePer1k),
    base::OmitEmpty("tokensPerSecond", &Rail::TokensPerSecond), base::Key("good", &Rail::Good),
    base::Key("state", &Rail::State));

base::Json ToJSON(const Price& p) { return base::EncodeFields(p, kPriceFields); }

base::Json ToJSON(const Rail& r) { return base::EncodeFields(r, kRailFields); }

// Gives callers the same filter and order that the planner uses, without the caps.
std::vector<Rail> Candidates(const ComputeJob& job, const std::vector<Rail>& rails, const Promised* promised) {
  std::vector<Rail> out;
  for (auto& p : candidates(job, rails, promised)) out.push_back(std::move(p.rail));
  return out;
}

std::expected<ComputePlan, NoPlan> PlanJob(const ComputeJob& job, const std::vector<Rail>& rails,
                                           const Promised* promised) {
  const std::string words = kindWords(job.Kind);
  if (job.Tokens <= 0) return std::unexpected(NoPlan{"This job has no size, so there is nothing to plan."});
  const std::vector<Picked> cands = candidates(job, rails, promised);
  if (cands.empty()) {
    return std::unexpected(NoPlan{fmt::format(
        "No rail can take {} right now: every fitting rail is empty, offline or not yours.", words)});
  }
  // An explicit deadline wins over the urgency, even when it is 0. A person's own turn is not
  // split unless the job says so.
  const double deadline = job.DeadlineSecs ? *job.DeadlineSecs : urgencySecs(job.Urgency);
  const bool may_split = job.MaySplit ? *job.MaySplit : job.Kind != "person_turn";
  auto fits = [&](const Picked& p) {
    return holds(p.cap, job.Tokens) && holds(tokensWithin(p.rail, deadline), job.Tokens);
  };

  const Picked& first = cands.front();
  // The ranking outweighs cost here: when the top candidate fits, cheaper rails further down are
  // not considered.
  if (fits(first)) {
    return single(job, first.rail, fmt::format("{} took {}: {}", first.rail.Label, words, reasonOf(first.rail, job)));
  }
  const Picked* best = nullptr;
  for (const Picked& p : cands) {
    if (fits(p)) {
      best = &p;
      break;
    }
  }
  std::optional<std::vector<Slice>> timed;
  if (may_split) {
    std::vector<Limit> limits;
    for (const Picked& p : cands) limits.push_back(tokensWithin(p.rail, deadline));
    // The limits hold each rail to what it can finish in time, so any split found here meets the
    // deadline as a whole.
    timed = fill(cands, limits, job.Tokens);
  }
  // Infinity marks an option that does not exist, so a split wins when no single rail fits. The
  // comparison below is strict: at equal cost the job stays on one rail.
  const double single_cost = best != nullptr ? costOf(best->rail, job.Tokens) : kInf;
  double split_cost = kInf;
  if (timed) {
    split_cost = 0;
    for (const Slice& s : *timed) split_cost += costOf(railOf(cands, s.RailID), s.Tokens);
  }
  if (timed && timed->size() > 1 && single_cost > split_cost) {
    return ComputePlan{
        .JobID = job.ID,
        .Slices = *timed,
        .Split = true,
        .Words = fmt::format("split {}: too big for one rail before the deadline", splitWords(*timed, job.Tokens))};
  }
  if (best != nullptr) {
    // The top candidate is known not to fit, so if it has room for the job, time was what it
    // lacked.
    const std::string missed =
        holds(first.cap, job.Tokens) ? fmt::format(", {} would miss the deadline", first.rail.Label) : "";
    return single(job, best->rail,
                  fmt::format("{} took {}: {}{}", best->rail.Label, words, reasonOf(best->rail, job), missed));
  }
  if (may_split) {
    // Nothing meets the deadline at this point, so the job is spread by remaining room alone.
    // Failure now means that all candidates together hold too little.
    auto loose = fill(cands, std::vector<Limit>(cands.size()), job.Tokens);
    if (!loose) {
      return std::unexpected(NoPlan{fmt::format(
          "Not enough compute for {}: the rails hold less than it needs. Wait for a window to refill or add a rail.",
          words)});
    }
    auto late = [&](const Slice& s) {
      const Rail& r = railOf(cands, s.RailID);
      // A rail of unknown speed is not called late, because there is nothing to base that on.
      return r.TokensPerSecond.has_value() && secsFor(r, s.Tokens) > deadline;
    };
    // Every cap is above 0, so a single slice means that the top candidate takes the whole job.
    if (loose->size() == 1) {
      const Rail& r = railOf(cands, loose->front().RailID);
      return single(job, r,
                    fmt::format("{} took {}: {}{}", r.Label, words, reasonOf(r, job),
                                late(loose->front()) ? ", past the deadline" : ""));
    }
    const bool any_late = std::any_of(loose->begin(), loose->end(), late);
    return ComputePlan{.JobID = job.ID,
                       .Slices = *loose,
                       .Split = true,
                       .Words = fmt::format("split {}: too big for one rail{}", splitWords(*loose, job.Tokens),
                                            any_late ? ", and it runs past the deadline" : "")};
  }
  const Picked* fastest = nullptr;
  // For a job that must stay whole, room is required and the deadline is given up. At equal speed
  // the better ranked rail stays.
  for (const Picked& p : cands) {
    if (!holds(p.cap, job.Tokens)) continue;
    if (fastest == nullptr || speed(p.rail) > speed(fastest->rail)) fastest = &p;
  }
  if (fastest == nullptr) {
    return std::unexpected(NoPlan{fmt::format("{} does not fit any one rail and cannot be split.", words)});
  }
  return single(job, fastest->rail,
                fmt::format("{} took {}: no rail meets the deadline, this one is the fastest", fastest->rail.Label,
                            words));
}

}  // namespace qvl::compute
