/*
 * Measures how much of the model's input is context sent again, and estimates what folding long
 * conversations at several size caps would have changed. Window reads the journals of the given
 * sources, groups the calls by session in reading order, and derives the size bands, the floors
 * and the caps from those groups. SinceOf turns a window name into the time bound that Window
 * takes, and ToJSON and PrintWindow render the finished report. Token sums saturate at the int64
 * bounds, since the counts come from files that other programs write.
 */
#include "runner/internal/usage/tokens/window.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "runner/internal/usage/tokens/report.hpp"

namespace qvl::tokens {

namespace {

// What the later passes need of one call. The ctx value is everything sent to the model on that
// turn: fresh input, cache writes and cache reads. Model and payer stay with it because the cap
// estimate prices each turn again.
struct Turn {
  int64_t ctx = 0;
  int64_t read = 0;
  std::string model{};
  std::string payer{};
};

struct BandBound {
  std::string_view name;
  int64_t below;
};
// Must stay in ascending order, since a turn goes to the first band whose bound lies above it. The
// bound is exclusive: exactly 100000 tokens falls in "100-200k".
constexpr BandBound kBands[] = {
    {"under 100k", 100000}, {"100-200k", 200000}, {"200-300k", 300000}, {"300-500k", 500000},
    {"500k and up", int64_t{1} << 62},
};

// The events of one file in line order; a call written on several lines of
// the file counts once.
std::vector<Event> readEvents(const Source& src, const std::string& path) {
  std::vector<Event> out;
  FileContext ctx;
  std::unordered_set<std::string> seen;
  // A cast sideways to a second base class: it is null for a source that offers no call keys, and
  // then every line goes to Parse.
  const auto* dd = dynamic_cast<const deduper*>(&src);
  (void)readLines(path, 0, [&](std::string_view line) {
    if (dd != nullptr) {
      std::string key = dd->dedupKey(line);
      // The first line with a key wins, and a repeat returns before Parse, so it does not touch
      // the context either. Lines without a key must go on, because they may carry the model or
      // folder that later lines rely on.
      if (!key.empty() && !seen.insert(std::move(key)).second) return;
    }
    if (auto e = src.Parse(path, line, ctx)) out.push_back(std::move(*e));
  });
  return out;
}

// The smallest positive context among the turns, taken as the part that is sent every time. Zero
// turns are passed over, so 0, 40 and 30 give 30; the result is 0 only when no turn has a positive
// context.
int64_t floorOf(const std::vector<Turn>& turns) {
  int64_t f = 0;
  for (const auto& t : turns) {
    if (t.ctx > 0 && (f == 0 || t.ctx < f)) f = t.ctx;
  }
  return f;
}

// Prices an imagined call that only reads from the cache and writes output, at the rates of the
// given turn's model and payer. Negative counts are raised to zero.
double priceOf(const Table& table, const Turn& t, int64_t cache_read, int64_t output) {
  if (cache_read <= 0 && output <= 0) return 0;
  Event e;
  e.Model = t.model;
  e.Payer = t.payer;
  e.CacheRead = std::max<int64_t>(cache_read, 0);
  e.Output = std::max<int64_t>(output, 0);
  return table.Cost(e).first;
}

// Gives 0 for a divisor that is not positive, so no infinity or NaN gets into the report.
double ratio(int64_t a, int64_t b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0; }

}  // namespace

// The windows are fixed spans of hours back from now, not calendar days: "7d", also the default
// for an empty name, is 168 hours. A zero now means the current time, and "all" gives the zero
// time as the bound.
Result<base::Time> SinceOf(std::string_view window, base::Time now) {
  if (now.IsZero()) now = base::Time::Now();
  if (window.empty() || window == "7d") return now.Add(-std::chrono::hours(168));
  if (window == "24h") return now.Add(-std::chrono::hours(24));
  if (window == "30d") return now.Add(-std::chrono::hours(720));
  if (window == "all") return base::Time{};
  return Fail(WindowError());
}

WindowReport Window(const std::vector<const Source*>& sources, base::Time since, const Table& table) {
  WindowReport r;
  r.Since = since;
  // Keeps the sessions in the order they were first met. Walking the hash map instead would add
  // the floating-point amounts in an unspecified order.
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<Turn>> convs;
  for (const Source* src : sources) {
    Listing files = src->Files();
    for (const auto& path : files.Paths) {
      for (auto& e : readEvents(*src, path)) {
        if (e.At < since) continue;
        // Calls without a session id are grouped by their file, so they do not all merge into one
        // conversation.
        const std::string& key = e.Session.empty() ? path : e.Session;
        auto [it, fresh] = convs.try_emplace(key);
        if (fresh) keys.push_back(key);
        const int64_t ctx = SatAdd(SatAdd(e.Input, e.CacheWrite), e.CacheRead);
        it->second.push_back(Turn{.ctx = ctx, .read = e.CacheRead, .model = e.Model, .payer = e.Payer});
        ++r.Turns;
        r.Written = SatAdd(r.Written, SatAdd(e.Input, e.CacheWrite));
        r.Read = SatAdd(r.Read, e.CacheRead);
        auto [usd, priced] = table.Cost(e);
        r.CostUSD += usd;
        // A single call without a price marks the whole report, and PrintWindow then adds its note
        // about the money.
        if (!priced) r.Priced = false;
      }
    }
  }
  r.Sessions = static_cast<int64_t>(keys.size());
  if (r.Written > 0) r.Survivorship = ratio(r.Read, r.Written);

  // The sum of all contexts, which is the common divisor of the band, floor and cap shares.
  int64_t volume = 0;
  for (const auto& k : keys) {
    for (const auto& t : convs[k]) volume = SatAdd(volume, t.ctx);
  }
  // Bands.
  std::vector<int64_t> sums(std::size(kBands), 0);
  for (const auto& k : keys) {
    for (const auto& t : convs[k]) {
      for (size_t b = 0; b < std::size(kBands); ++b) {
        if (t.ctx < kBands[b].below) {
          sums[b] = SatAdd(sums[b], t.ctx);
          break;
        }
      }
    }
  }
  for (size_t b = 0; b < std::size(kBands); ++b) {
    r.Bands.push_back(Band{.Name = std::string(kBands[b].name), .Read = sums[b], .Share = volume >= 1 ? ratio(sums[b], volume) : 0});
  }
  // Floors.
  std::vector<int64_t> floors;
  for (const auto& k : keys) {
    const auto& turns = convs[k];
    if (turns.empty()) continue;
    const int64_t f = floorOf(turns);
    floors.push_back(f);
    // Charges the floor once per turn: 10 turns over a floor of 30000 make 300000.
    r.FloorVolume = SatAdd(r.FloorVolume, base::SatMul(static_cast<int64_t>(turns.size()), f));
  }
  if (!floors.empty()) {
    std::sort(floors.begin(), floors.end());
    // With an even count this takes the upper of the two middle values: 10, 20, 30, 40 gives 30.
    r.FloorMedian = floors[floors.size() / 2];
  }
  if (volume > 0) r.FloorShare = ratio(r.FloorVolume, volume);
  // Folding at each cap.
  for (const int64_t cap : kCaps) {
    Cap c{.At = cap, .Volume = 0, .Folds = 0, .Share = 0, .SavedUSD = 0};
    for (const auto& k : keys) {
      const auto& turns = convs[k];
      const int64_t floor = floorOf(turns);
      // The counts are a transcript's: every step holds at the int64 bounds.
      const int64_t kept = SatAdd(floor, kFoldKeeps);
      int64_t shed = 0;
      for (const auto& t : turns) {
        // Tokens shed by earlier folds stay gone on later turns. Take a cap of 200k and 50k kept:
        // a 250k turn folds and sheds 200k, so a following 260k turn counts as 60k. The volume is
        // 250k for the fold, then 50k and 60k.
        int64_t eff = std::max<int64_t>(SatAdd(t.ctx, -shed), 0);
        // The second condition prevents a fold that would shrink nothing when the kept size is
        // already above the cap.
        if (eff > cap && eff > kept) {
          ++c.Folds;
          c.Volume = SatAdd(c.Volume, eff);
          // The fold is itself a call that reads the whole context and writes a summary's worth of
          // output, so its price comes off the saving.
          c.SavedUSD -= priceOf(table, t, eff, kFoldOutput);
          shed = SatAdd(shed, eff - kept);
          eff = kept;
        }
        c.Volume = SatAdd(c.Volume, eff);
        c.SavedUSD += priceOf(table, t, t.ctx - eff, 0);
      }
    }
    c.Share = volume > 0 ? ratio(c.Volume, volume) : 0;
    r.Caps.push_back(c);
  }
  return r;
}

// Shares are written as fractions, 0.25 and not 25; scaling and rounding are left to PrintWindow.
base::Json ToJSON(const WindowReport& r) {
  base::Json bands = base::Json::array();
  for (const auto& b : r.Bands) bands.as_array().push_back(base::Json::object({{"name", b.Name}, {"read", b.Read}, {"share", b.Share}}));
  base::Json caps = base::Json::array();
  for (const auto& c : r.Caps) {
    caps.as_array().push_back(base::Json::object(
        {{"at", c.At}, {"volume", c.Volume}, {"folds", c.Folds}, {"share", c.Share}, {"savedUsd", c.SavedUSD}}));
  }
  return base::Json::object({
      {"since", base::FormatRFC3339Nano(r.Since)},
      {"sessions", r.Sessions},
      {"turns", r.Turns},
      {"written", r.Written},
      {"read", r.Read},
      {"survivorship", r.Survivorship},
      {"bands", std::move(bands)},
      {"floorMedian", r.FloorMedian},
      {"floorVolume", r.FloorVolume},
      {"floorShare", r.FloorShare},
      {"caps", std::move(caps)},
      {"costUsd", r.CostUSD},
      {"priced", r.Priced},
  });
}

std::string Commas(int64_t n) {
  const bool neg = n < 0;
  // The sign is cut from the text instead of negating the number, because the lowest int64 has no
  // positive counterpart. A comma goes where the digits left are a multiple of three: 1234567
  // becomes 1,234,567.
  std::string digits = fmt::format("{}", n);
  if (neg) digits.erase(0, 1);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return neg ? "-" + out : out;
}

// Tiny amounts read "<$0.01" so they do not look like zero, and from 1000 on the cents are rounded
// away: 1234.5 gives $1,235. PrintWindow flips the sign of a negative saving before calling this.
std::string Money(double usd) {
  if (usd == 0) return "$0";
  if (usd > 0 && usd < 0.01) return "<$0.01";
  if (usd >= 1000) return "$" + Commas(static_cast<int64_t>(std::floor(usd + 0.5)));
  return fmt::format("${:.2f}", usd);
}

// Divides by 1000 until the value drops below 1000: 2500000 passes 2500 and prints as 2.5M.
// Numbers below 1000, negative ones included, are printed in full.
std::string Human(int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  double v = static_cast<double>(n);
  constexpr std::string_view kUnits[] = {"k", "M", "G"};
  for (auto unit : kUnits) {
    v /= 1000;
    if (v < 1000) return fmt::format("{:.1f}{}", v, unit);
  }
  return fmt::format("{:.1f}T", static_cast<double>(n) / 1e12);
}

void PrintWindow(std::ostream& out, const WindowReport& r) {
  out << fmt::format("how long a token stays in the window: {} sessions, {} turns\n\n", r.Sessions, Commas(r.Turns));
  out << fmt::format("  written into a window once   {:>8}\n", Human(r.Written));
  out << fmt::format("  read back on later turns     {:>8}   {}\n", Human(r.Read), Money(r.CostUSD));
  if (r.Survivorship > 0) {
    out << fmt::format("  every token you put in front of the model is sent again {:.0f} times\n", r.Survivorship);
  }
  if (!r.Bands.empty()) {
    out << "\n  where the volume sits (how big the window already was on that turn)\n";
    for (const auto& b : r.Bands) out << fmt::format("    {:<12} {:>8}  {:4.0f}%\n", b.Name, Human(b.Read), b.Share * 100);
  }
  if (r.FloorMedian > 0) {
    out << "\n  the floor: system prompt, tool schemas, memory files, paid on every turn\n";
    out << fmt::format("    {} per turn (median session) \u00b7 {} over the window \u00b7 {:.0f}% of everything\n",
                       Human(r.FloorMedian), Human(r.FloorVolume), r.FloorShare * 100);
  }
  if (!r.Caps.empty()) {
    out << "\n  what the same work would have cost folded at a cap (estimated, folds paid for)\n";
    for (const auto& c : r.Caps) {
      // A saving below zero (folds that cost more than the reads they
      // spared) reads as what folding would have added.
      const std::string saved = c.SavedUSD < 0 ? Money(-c.SavedUSD) + " more" : Money(c.SavedUSD) + " less";
      // The percentage is the change against the unfolded volume: a share of 0.75 prints as -25%,
      // and one above 1 means the folds added volume.
      out << fmt::format("    fold at {:<6} {:>8}  {:+4.0f}%  {}  ({} folds)\n", Human(c.At), Human(c.Volume),
                         (c.Share - 1) * 100, saved, Commas(c.Folds));
    }
  }
  if (!r.Priced) out << "\n  some models here have no price row: the money is a floor, not a figure\n";
}

}  // namespace qvl::tokens
