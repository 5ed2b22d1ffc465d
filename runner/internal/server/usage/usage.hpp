// The route use tally: per UTC day, how often each area ("group") of the
// runner's HTTP API was used; kept across restarts in `~/.qvl/usage/
// routes.json` and, with the person's consent and a signed-in machine, sent
// day by day (finished days only) to the control plane as one "feature_use"
// event per group. Only group names and counts leave the machine.
//
// A group is the first two literal parts of a route pattern, lower-cased and
// joined by "." ("/workspaces/{id}/term" counts as "workspaces.term").
//
//   auto tally = qvl::usage::Start(root, {.Version = std::string(qvl::base::Version()),
//                                         .Resolve = resolve,
//                                         .Logf = [&](std::string_view l) { svc.LogLine(l); }});
//   auto srv = qvl::server::NewServer(..., {qvl::server::WithUsage(tally), ...});
//
// The tally is the guard's `server::UseTally`: the guard calls `Hit` with
// the matched pattern of every counted request.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::usage {

// One day's counts: group name to count.
using DayCounts = std::map<std::string, int64_t, std::less<>>;
// Day ("YYYY-MM-DD", UTC) to that day's counts.
using Days = std::map<std::string, DayCounts, std::less<>>;

// The most rows sent for one day.
inline constexpr size_t kMaxRows = 40;

// True when `name` is a group name: a lower-case letter or digit, then up to
// 63 lower-case letters, digits, "_", ".", ":" or "-".
[[nodiscard]] bool ValidGroup(std::string_view name);

// The group of a route pattern ("GET /ports/{port}/tunnel" -> "ports.tunnel"),
// or "" when it has none ("/", "/{id}", parts outside the group alphabet).
[[nodiscard]] std::string GroupOf(std::string_view pattern);

// The UTC calendar date of `t` as "YYYY-MM-DD".
[[nodiscard]] std::string DayOf(base::Time t);

// The counts in memory. Safe from many threads: each thread counts in a
// shard of its own, so requests on many cores do not queue on one lock.
class Tally : public server::UseTally {
 public:
  // The time source (the system clock when null).
  using Clock = std::function<base::Time()>;
  explicit Tally(Clock clock = nullptr);

  // Counts one use of the pattern's group today; a pattern without a group
  // is not counted.
  void Hit(std::string_view pattern) override;
  // A copy of the days.
  [[nodiscard]] Days Snapshot() const;
  // The current time by the tally's clock.
  [[nodiscard]] base::Time Now() const;
  // Drops one day.
  void forget(std::string_view day);
  // Adds stored counts (valid group names, positive counts only).
  void merge(const Days& days);

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    Days days;
  };
  // The shard the calling thread counts in.
  [[nodiscard]] Shard& Mine();

  std::array<Shard, kShards> shards_;
  Clock clock_;
};

// One event to send.
struct Row {
  std::string Group;
  int64_t Count = 0;
  friend bool operator==(const Row&, const Row&) = default;
};

// The rows of one day: positive counts of valid groups, largest first (ties
// by name), at most kMaxRows.
[[nodiscard]] std::vector<Row> Rows(const DayCounts& day);

// The consent to share usage metrics: `analytics` true in
// `diagnostics.json` of the second root; anything else means no.
[[nodiscard]] bool Allowed(std::string_view home);

// Whether metrics may leave the machine under its privacy zones.
[[nodiscard]] bool ZoneAllows();

// What Send and Cycle did: rows sent, and why they stopped early.
struct Sent {
  int64_t count = 0;
  std::optional<Error> err;
};

// Sends `rows` as "feature_use" events to `<url>/api/e`, waiting `gap`
// between two rows. An empty URL or token, or zones that keep metrics in,
// send nothing and report no error. A reply outside 2xx stops with "usage:
// the door answered <status>". A null `client` means one with an 8 s limit.
[[nodiscard]] Sent Send(const Context& ctx, std::string_view url, std::string_view bearer, std::string_view version,
                        const net::Client* client, base::Duration gap, const std::vector<Row>& rows);

// The event body of one row: compact JSON, keys sorted; `version` left out
// when empty.
[[nodiscard]] std::string EventBody(const Row& row, std::string_view version);

// `routes.json` in the usage folder.
struct Store {
  // The usage folder.
  std::string Dir;
  // The stored days; nothing when the file is missing, unreadable or not a
  // JSON object of days.
  [[nodiscard]] std::optional<Days> Load() const;
  // Writes `days` (compact, keys sorted, 0600, folder 0700) through a
  // temporary file and a rename; an empty `days` deletes the file.
  [[nodiscard]] Result<> Save(const Days& days) const;
  // The path of `routes.json`.
  [[nodiscard]] std::string Path() const;
};

// One cycle of the sending loop: without consent, drops all but today and
// deletes the file; with consent, merges the file, sends every finished day
// (while a token is there), keeps what was not sent in the file.
[[nodiscard]] Sent Cycle(const Context& ctx, Tally& tally, const std::string& dir, bool consent,
                         std::string_view url, std::string_view bearer, std::string_view version,
                         const net::Client* client, base::Duration gap);

// What Start takes.
struct Options {
  // The runner's version, sent with every event.
  std::string Version;
  // Time between cycles; zero or less means 10 minutes.
  base::Duration Every{0};
  // The control-plane URL and the bearer token; may be missing.
  std::function<std::pair<std::string, std::string>()> Resolve;
  // The loop's line function; may be missing (silent).
  std::function<void(std::string_view)> Logf;
};

// The Resolve the runner uses: the control-plane URL and the bearer of the
// machine's credential (empty when there is none).
[[nodiscard]] std::pair<std::string, std::string> ResolveControlPlane();

// Makes the tally and, when the home folder is known, starts the sending
// loop as the background task "usage" (package safego). The first cycle
// runs one period after the start; the loop ends with `ctx`.
[[nodiscard]] std::shared_ptr<Tally> Start(const Context& ctx, Options options);

// The loop itself (what Start runs as "usage"), for a known usage folder and
// home folder; returns when `ctx` ends.
[[nodiscard]] Result<> Loop(const Context& ctx, Tally& tally, const std::string& dir, const std::string& home,
                            const Options& options);

}  // namespace qvl::usage
