// How long a token stays in a model's context window and what that costs.
// Every turn of a conversation sends the whole thread again, mostly as
// cache reads; the study measures over a window of time how large the
// context already was on each turn, how often a token written is read back,
// how big the floor is that every conversation carries from its first turn
// (system prompt, tool schemas, memory files), and what folding each
// conversation whenever its context passed a cap would have saved.
//
//   auto since = tokens::SinceOf("7d", {});
//   if (!since) return usage_error(since.error());
//   auto report = tokens::Window(sources, *since, table);
//   tokens::PrintWindow(std::cout, report);
//
// It reads the journals whole on each run, without the usage index.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::tokens {

struct Band {
  std::string Name{};
  // The context of the turns in the band, summed, and its share of all.
  int64_t Read = 0;
  double Share = 0;
};

struct Cap {
  int64_t At = 0;
  // The context volume the same work would have sent with folding.
  int64_t Volume = 0;
  int64_t Folds = 0;
  double Share = 0;
  // Dollars saved, the folds paid for; negative when folding cost more.
  double SavedUSD = 0;
};

struct WindowReport {
  // The zero time for "all".
  base::Time Since{};
  int64_t Sessions = 0;
  int64_t Turns = 0;
  int64_t Written = 0;
  int64_t Read = 0;
  double Survivorship = 0;
  std::vector<Band> Bands{};
  int64_t FloorMedian = 0;
  int64_t FloorVolume = 0;
  double FloorShare = 0;
  std::vector<Cap> Caps{};
  double CostUSD = 0;
  bool Priced = true;
};

// The band bounds, the caps, and what a fold leaves and costs.
inline constexpr int64_t kFoldKeeps = 15000;
inline constexpr int64_t kFoldOutput = 4000;
inline constexpr int64_t kCaps[] = {150000, 200000, 250000, 300000};

// Keys in field order; `bands` and `caps` are lists, never null.
[[nodiscard]] base::Json ToJSON(const WindowReport& r);

// The start of window "24h", "7d" (also ""), "30d" or "all" (the zero
// time) before `now`, the current time when zero; else WindowError().
[[nodiscard]] Result<base::Time> SinceOf(std::string_view window, base::Time now);

// The study over the events of `sources` since `since`. Never fails: a
// source that cannot list its files and a file that cannot be read are left
// out.
[[nodiscard]] WindowReport Window(const std::vector<const Source*>& sources, base::Time since, const Table& table);

// The text of the study.
void PrintWindow(std::ostream& out, const WindowReport& r);

// The number forms of the token reports: "$12.35", "<$0.01", "$1,235";
// "1,234,567"; "999", "1.0k", "1.2M".
[[nodiscard]] std::string Money(double usd);
[[nodiscard]] std::string Commas(int64_t n);
[[nodiscard]] std::string Human(int64_t n);

}  // namespace qvl::tokens
