// The usage report: the events of the usage index for one window of time,
// summed with API-equivalent money into totals, the four kinds of token,
// local days, projects, sessions, models, agents, payers and prompts, with
// per-day series of the main models, projects and agents, the state of each
// source in the window and the models without a price.
//
//   auto got = index.Refresh();
//   auto report = tokens::Build(got.Events, table, index.SourceHealth, {.Window = "30d", .Top = 5});
//   if (!report) return usage_error(report.error());   // only an unknown window fails
//   print(base::MarshalIndent(tokens::ToJSON(*report)));
//
// `Build` does no input or output of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/usage/tokens/index.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::tokens {

// What the caller asks of a report.
struct ReportOptions {
  // "24h", "7d", "30d" or "all"; empty means "7d".
  std::string Window{};
  // Only this project's events, compared without regard to case; empty keeps all.
  std::string Project{};
  // Length of the ranked lists; below 1 means 10.
  int Top = 0;
  // The end of the window; the zero time means now.
  base::Time Now{};
};

// One row of a report.
struct Bucket {
  std::string Key;         // `key`
  int64_t Calls = 0;       // `calls`
  int64_t Input = 0;       // `input`
  int64_t CacheWrite = 0;  // `cacheWrite`
  int64_t CacheRead = 0;   // `cacheRead`
  int64_t Output = 0;      // `output`
  double CostUSD = 0;      // `costUsd`
  bool Priced = true;      // `priced`: false when any call in it had no price

  [[nodiscard]] int64_t Total() const { return SatAdd(SatAdd(Input, CacheWrite), SatAdd(CacheRead, Output)); }
  // Counts the event in: its calls, tokens and cost.
  void add(const Table& table, const Event& e);
};

// One of the four kinds of token.
struct Kind {
  std::string Name;    // `name`
  int64_t Tokens = 0;  // `tokens`
  double Share = 0;    // `share` of all tokens, 0 to 1
  double CostUSD = 0;  // `costUsd`
};

// A key's tokens per day of the report, one entry per `Days` row.
struct DaySeries {
  std::string Key;              // `key`
  std::vector<int64_t> Tokens;  // `tokens`
};

struct DaySplits {
  std::vector<DaySeries> Models;    // `models`
  std::vector<DaySeries> Projects;  // `projects`
  std::vector<DaySeries> Agents;    // `agents`
};

struct Report {
  std::string Window;         // `window`, after the default
  base::Time From;            // `from`; the zero time for "all"
  base::Time To;              // `to`
  std::string Project;        // `project`, left out when empty
  std::string PriceVersion;   // `priceVersion`
  Bucket Totals;              // `totals`, key "total"
  std::vector<Kind> Kinds;    // `kinds`: always four
  std::vector<Bucket> Days;   // `days`: local calendar days, oldest first
  std::optional<DaySplits> DaysBy;  // `daysBy`, left out when absent
  std::vector<Bucket> Projects;     // `projects`, ranked, cut to Top
  std::vector<Bucket> Sessions;     // `sessions`, ranked, cut to Top
  std::vector<Bucket> Models;       // `models`, ranked, cut to Top
  std::vector<Bucket> Agents;       // `agents`, ranked
  std::vector<Bucket> Payers;       // `payers`, ranked
  std::vector<Bucket> Prompts;      // `prompts`, ranked, cut to Top; left out when empty
  std::vector<Health> Sources;      // `sources`, in source order
  std::vector<std::string> Unpriced;  // `unpriced`, sorted; left out when empty
  int64_t UnpricedTokens = 0;         // `unpricedTokens`, left out when 0
};

[[nodiscard]] base::Json ToJSON(const Bucket& b);
[[nodiscard]] base::Json ToJSON(const Kind& k);
[[nodiscard]] base::Json ToJSON(const DaySeries& s);
[[nodiscard]] base::Json ToJSON(const DaySplits& s);
[[nodiscard]] base::Json ToJSON(const Report& r);

// The report of `events` for the window the options name. The only error is
// a window other than "24h", "7d", "30d" and "all".
[[nodiscard]] Result<Report> Build(const std::vector<Event>& events, const Table& table,
                                   const std::vector<Health>& sources, const ReportOptions& opts);

// The error of a window other than "24h", "7d", "30d" and "all".
[[nodiscard]] const Error& WindowError();

// The local calendar day of the event, "2006-01-02".
[[nodiscard]] std::string dayKey(const Event& e);
// The session row's key: "agent · session · project", or "agent · (no session)".
[[nodiscard]] std::string sessionKey(const Event& e);

}  // namespace qvl::tokens
