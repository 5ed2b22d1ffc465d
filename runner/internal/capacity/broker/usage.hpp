// The usage ledger: one JSON line per finished background run in
// `usage.jsonl`, naming the connection that answered, the model, the token
// counts and cost the agent program itself reported, how long the run took
// and how it ended; and `Observe`, which reads those counts out of the
// run's output lines in each agent program's own dialect.
//
//   auto path = broker::DefaultLedgerPath();              // ~/.quorvel/usage.jsonl
//   auto ledger = broker::OpenFileLedger(*path);          // "usage ledger dir: ..." on failure
//   broker::Observation seen = broker::Observe("claude-cli", run_lines);
//   broker::UsageEvent ev{.ID = run_id + "@" + std::to_string(ns), ...};
//   (void)(*ledger)->Append(ev);                          // one whole line, synced
//   auto recent = (*ledger)->List({.Provider = "anthropic"});   // newest 100, oldest first
//
// The file only grows; other programs read it, so each append is a single
// write of a whole line, and every reader skips a line that does not decode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::broker {

// One line of the ledger. Token counts and the cost are absent when the
// program did not report them, which is not the same as 0.
struct UsageEvent {
  std::string ID;            // `id`: run id "@" finish time in Unix nanoseconds
  std::string RunID;         // `runId`
  std::string ConnectionID;  // `connectionId`
  std::string Provider;      // `provider`: "anthropic", "openai", "xai", "google", "local", "unknown"
  std::string Surface;       // `surface`: "headless_cli" for the dispatcher's runs
  std::string Model;         // `model`, left out when empty
  std::string RepoID;        // `repoId`, left out when empty
  base::Time StartedAt;      // `startedAt`
  base::Time FinishedAt;     // `finishedAt`
  int64_t DurationMs = 0;    // `durationMs`
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CachedInputTokens;
  std::optional<int64_t> CacheWriteTokens;
  std::optional<double> EquivalentAPICostUSD;  // `equivalentApiCostUsd`
  std::string CostBasis;                       // `costBasis`: "cli_reported" with a cost
  std::string PromptHash;                      // `promptHash`, left out when empty
  std::string ResultStatus;                    // `resultStatus`
  std::string Source;                          // `source`: "runtime_exact" or "unknown"
  double Confidence = 0;                       // `confidence`
};

// The compact view of an event that a run's record carries as its `usage`.
struct UsageSummary {
  std::string Model;
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CachedInputTokens;
  int64_t DurationMs = 0;
  std::string Source;
};
// The six summary fields copied out of `ev`.
[[nodiscard]] UsageSummary Summary(const UsageEvent& ev);

// The event's JSON object, keys in field order, optional keys left out.
[[nodiscard]] base::Json ToJSON(const UsageEvent& ev);
// Reads an event; a member of the wrong type is an error.
[[nodiscard]] Result<> FromJSON(const base::Json& v, UsageEvent& ev);
// One ledger line (compact JSON, no line feed) to an event.
[[nodiscard]] Result<UsageEvent> DecodeUsageLine(std::string_view line);

// The filter of a listing. Zero times are unbounded; empty texts match any.
struct Query {
  base::Time From;
  base::Time To;
  std::string Provider;
  std::string RepoID;
  // 0 or less means 100.
  int Limit = 0;
};

// How the runner's services reach the ledger.
class Ledger {
 public:
  virtual ~Ledger() = default;
  // Appends one event as one line.
  [[nodiscard]] virtual Result<> Append(const UsageEvent& ev) = 0;
  // The matching events, oldest first: the newest `Limit` of them.
  [[nodiscard]] virtual Result<std::vector<UsageEvent>> List(const Query& q) = 0;
  // Hands every matching event to `each`, oldest first, whatever `Limit`
  // says: for sums over a window, which a listing cut to its newest events
  // would get wrong.
  [[nodiscard]] virtual Result<> Each(const Query& q, const std::function<void(UsageEvent&&)>& each) = 0;
};

// The ledger on one file.
class FileLedger : public Ledger {
 public:
  explicit FileLedger(std::string path) : path_(std::move(path)) {}
  // Encodes first, then under the mutex opens the file in append mode
  // (created 0600), writes the line and its "\n" in one write and syncs.
  // An event whose line would pass kMaxLedgerLine is refused unwritten.
  [[nodiscard]] Result<> Append(const UsageEvent& ev) override;
  // Reads the whole file under the mutex; a missing file is an empty list,
  // an undecodable line is skipped, a line past 1 MiB fails the listing.
  [[nodiscard]] Result<std::vector<UsageEvent>> List(const Query& q) override;
  // The same reading, every matching event handed on as it is read.
  [[nodiscard]] Result<> Each(const Query& q, const std::function<void(UsageEvent&&)>& each) override;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

// The longest ledger line a listing reads.
inline constexpr size_t kMaxLedgerLine = size_t{1} << 20;

// `usage.jsonl` in the product home, or the home folder lookup's error.
[[nodiscard]] Result<std::string> DefaultLedgerPath();
// A ledger on `path`, its folder made with its parents (0700); the file
// itself is made by the first append. "usage ledger dir: %w" on failure.
[[nodiscard]] Result<std::unique_ptr<FileLedger>> OpenFileLedger(const std::string& path);

// What `Observe` read out of one run's lines.
struct Observation {
  std::string Provider;
  std::string Model;
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> CachedInputTokens;
  std::optional<int64_t> CacheWriteTokens;
  std::optional<double> EquivalentAPICostUSD;
  std::string Source = "unknown";
  double Confidence = 0;
};

// Reads the usage report out of a run's output lines, with the reader that
// the driver's program speaks: Claude Code for the Claude drivers (but not
// "claude-p"), Codex, Grok, OpenCode; "claude-p" and the Google drivers
// name their provider and read nothing; any other driver is "unknown".
[[nodiscard]] Observation Observe(std::string_view driver, const std::vector<std::string>& lines);

}  // namespace qvl::broker
