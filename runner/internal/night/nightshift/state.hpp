// The night shift's shared state in Redis.
//
// Every runner that points at the same Redis, on any machine, and the
// command-line view of the night shift, share one seed queue, one lock,
// one record per night (its fields, its ledger, its claims and its morning
// brief), the seats' heartbeats and the owner's pause and sleep-now flags.
// The key names, encodings and expiries are a shared format:
//
//   night:seeds                 list of Seed JSON, pushed at the tail
//   night:lock                  the owner string of the shift's holder
//   night:shift:<date>          hash of the night's fields (14 days)
//   night:shift:<date>:ledger   stream of lines: from, text, at (14 days)
//   night:shift:<date>:claims   hash claim id -> Claim JSON (14 days)
//   night:shift:<date>:brief    the morning brief (14 days)
//   night:worker:<seat>         Heartbeat JSON (the caller's TTL)
//   night:pause                 "1" while paused
//   night:sleep-now             "1" for an hour after "sleep now"
//
//   auto st = qvl::nightshift::NewRedisState(url);
//   if (!st) return qvl::Fail(st.error());
//   auto took = (*st)->Lock(ctx, owner, std::chrono::hours(1));
//
// Times in the records are milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::nightshift {

// One unit of night work.
struct Seed {
  std::string ID{};
  std::string Goal{};
  std::string Origin{};
  std::string Source{};
  std::string Benefit{};
  std::vector<std::string> LossLimit{};
  std::string Check{};
  int64_t At = 0;
};

struct Evidence {
  std::string Kind{};  // "file", "command", "url" or "memory"
  std::string Ref{};
  std::string Excerpt{};
  int64_t At = 0;
};

struct Position {
  std::string By{};
  std::string Brain{};
  std::string Note{};
};

// A statement a seat put on the claims table.
struct Claim {
  std::string ID{};
  std::string SeedID{};
  std::string Text{};
  std::string By{};
  std::string Brain{};
  std::vector<nightshift::Evidence> Evidence{};
  std::string Status{};
  std::vector<Position> Positions{};
};

// One ledger entry; ID is the stream id the server gave it.
struct Line {
  std::string ID{};
  std::string From{};
  std::string Text{};
  int64_t At = 0;
};

// A seat's sign of life.
struct Heartbeat {
  int PID = 0;
  std::string Turn{};
  std::string Role{};
  int64_t At = 0;
};

[[nodiscard]] base::Json ToJSON(const Seed& s);
[[nodiscard]] base::Json ToJSON(const Claim& c);
[[nodiscard]] base::Json ToJSON(const Heartbeat& h);
[[nodiscard]] base::Json ToJSON(const Line& l);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Seed& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Evidence& e);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Position& p);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Claim& c);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Heartbeat& h);

// The expiry of a night's keys.
inline constexpr base::Duration kNightTTL = std::chrono::seconds(1'209'600);

// What Extend and Unlock report when the lock is not the caller's.
inline constexpr Sentinel ErrLockHeld{"nightshift: lock held by another owner"};

// The shared night state. Every call is one or two Redis round trips
// bounded by its context; Redis errors are returned unchanged.
class State {
 public:
  virtual ~State() = default;

  // Appends a line to the night's ledger; its new stream id. When only the
  // expiry renewal fails the id comes with the error.
  virtual Result<std::string> AppendLedger(const Context& ctx, const std::string& date, const Line& line,
                                           std::string* id_on_error = nullptr) = 0;
  // The morning brief, "" when there is none.
  virtual Result<std::string> Brief(const Context& ctx, const std::string& date) = 0;
  // The night's claims, by id in byte order.
  virtual Result<std::vector<Claim>> Claims(const Context& ctx, const std::string& date) = 0;
  // The nights whose hash exists, newest first.
  virtual Result<std::vector<std::string>> Dates(const Context& ctx) = 0;
  // Resets the lock's expiry when `owner` holds it; ErrLockHeld otherwise.
  virtual Result<> Extend(const Context& ctx, const std::string& owner, base::Duration ttl) = 0;
  // Writes a seat's heartbeat with an expiry.
  virtual Result<> Heartbeat(const Context& ctx, const std::string& worker, const nightshift::Heartbeat& hb,
                             base::Duration ttl) = 0;
  // The ledger from the start, or the entries strictly after `after`.
  virtual Result<std::vector<Line>> Ledger(const Context& ctx, const std::string& date, const std::string& after) = 0;
  // Takes the lock when nobody holds it (the same owner included).
  virtual Result<bool> Lock(const Context& ctx, const std::string& owner, base::Duration ttl) = 0;
  virtual Result<> Pause(const Context& ctx, bool on) = 0;
  virtual Result<bool> Paused(const Context& ctx) = 0;
  // Takes up to `n` seeds from the head of the queue, oldest first. When
  // one does not decode, the seeds before it come back with the error,
  // and the ones after it go back to the head of the queue, in order, as
  // they were.
  virtual Result<std::vector<Seed>> PopSeeds(const Context& ctx, int n, std::vector<Seed>* before_error = nullptr) = 0;
  virtual Result<> PushSeed(const Context& ctx, const Seed& seed) = 0;
  virtual Result<> PutClaim(const Context& ctx, const std::string& date, const Claim& claim) = 0;
  virtual Result<> SetBrief(const Context& ctx, const std::string& date, const std::string& text) = 0;
  // Writes the named fields of the night's hash (one HSET) and renews its
  // expiry.
  virtual Result<> SetShift(const Context& ctx, const std::string& date,
                            const std::map<std::string, std::string>& fields) = 0;
  // The night's hash; empty when it does not exist.
  virtual Result<std::map<std::string, std::string>> Shift(const Context& ctx, const std::string& date) = 0;
  // Sets the sleep-now flag for an hour.
  virtual Result<> SleepNow(const Context& ctx) = 0;
  // Takes the sleep-now flag: true for exactly one taker.
  virtual Result<bool> TakeSleepNow(const Context& ctx) = 0;
  virtual Result<> Unlock(const Context& ctx, const std::string& owner) = 0;
  // The live heartbeats by seat name. A SCAN failure comes with the map
  // built so far in `partial`.
  virtual Result<std::map<std::string, nightshift::Heartbeat>> Workers(
      const Context& ctx, std::map<std::string, nightshift::Heartbeat>* partial = nullptr) = 0;
  // Lets go of the connections; every later call fails. The runner never
  // closes its state; the command-line view closes it when it is done.
  virtual Result<> Close() = 0;
};

// Whether `err` is a failure to reach the state's store (which may come
// back), rather than a refusal or a record that does not decode.
[[nodiscard]] bool Unreachable(const Error& err);

// The state over the Redis at `url`; nothing is connected until the first
// call. A URL that does not parse: "nightshift: redis url: ...".
[[nodiscard]] Result<std::shared_ptr<State>> NewRedisState(std::string_view url);

}  // namespace qvl::nightshift
