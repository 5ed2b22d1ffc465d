// What the agent programs on this machine are, and whether they are signed
// in: the probes that ask each program, and the cache that keeps their last
// answers so that status routes never wait for a program.
//
// Five families of agent command-line programs are probed: "claude",
// "codex", "gemini" (the Google command line: Antigravity, else Gemini),
// "grok" and "cursor". A probe runs the program itself as a short,
// low-priority child under a tight time limit; it never fails, it only
// leaves fields empty.
//
//   agentprobe::Cache cache;                        // one per server
//   cache.WarmAgents(bins);                         // at start-up
//   auto [map, at] = cache.agentsSnapshot(bins);    // never waits
//   auto fresh = cache.agentsFresh(ctx, bins);      // waits for a sweep
//
// At most one sweep runs at a time; a sweep probes the five programs in
// parallel and ends within about 6.2 s (the longest limits in a row).
#pragma once

#include <atomic>
#include <condition_variable>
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
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::agentprobe {

// The configured binary of each agent program, fixed when the server is
// built; an empty string means "not configured".
struct AgentBinaries {
  std::string Claude{};
  std::string Codex{};
  std::string GoogleAI{};
  std::string Gemini{};
  std::string Grok{};
  std::string Cursor{};
  std::string CursorEditor{};

  friend bool operator==(const AgentBinaries&, const AgentBinaries&) = default;
};

// What one probe found. A program whose binary is not found has the
// all-empty capability.
struct AgentCapability {
  bool Installed = false;
  bool Authenticated = false;
  std::string AuthMethod{};
  std::string Version{};
  std::string Runtime{};
  bool LoginSupported = false;
  bool LogoutSupported = false;
  std::string Note{};

  friend bool operator==(const AgentCapability&, const AgentCapability&) = default;
};

// The probe map: program name to capability. After a sweep it holds the
// five keys "claude", "codex", "gemini", "grok" and "cursor".
using ProbeMap = std::map<std::string, AgentCapability, std::less<>>;

// {"installed": ..., then the other fields in order, each left out when
// false or empty}.
[[nodiscard]] base::Json ToJSON(const AgentCapability& c);
// The map as an object, keys ascending.
[[nodiscard]] base::Json ToJSON(const ProbeMap& m);

// The fixed text of Grok's own web sign-in method.
inline constexpr std::string_view kGrokWebAuth = "grok_web";

// A configured binary as a path that can be run: trimmed; a value with a
// slash checked as a runnable file, a bare name looked up on PATH and then
// in the known tool folders. Empty when nothing is found.
[[nodiscard]] std::string resolveBin(std::string_view configured);
// Start-up's choice of a binary: the configured value trimmed, when not
// empty (not checked); else the first candidate found, as a full path; else
// the first candidate name; else empty.
[[nodiscard]] std::string ResolveAgentBin(std::string_view configured, const std::vector<std::string>& candidates);
// The Cursor agent's binary: the configured value trimmed; else
// "cursor-agent" found; else an "agent" found whose help names Cursor; else
// the bare name "cursor-agent".
[[nodiscard]] std::string ResolveCursorBin(std::string_view configured);

// Runs `bin` with `args` under a 1.2 s limit and returns its standard output
// and error together, trimmed; empty on any failure.
[[nodiscard]] std::string detectVersion(const Context& ctx, const std::string& bin,
                                        const std::vector<std::string>& args);
// The Claude Code and Codex probes. `extra_env` entries ("NAME=value") go
// only to the sign-in status command, after the runner's own environment.
[[nodiscard]] AgentCapability detectClaude(const Context& ctx, const std::string& bin,
                                           const std::vector<std::string>& extra_env = {});
[[nodiscard]] AgentCapability detectCodex(const Context& ctx, const std::string& bin,
                                          const std::vector<std::string>& extra_env = {});
// The Google probe: Antigravity when its binary resolves, else the Gemini
// fallback, else the all-empty capability.
[[nodiscard]] AgentCapability detectGoogle(const Context& ctx, const std::string& antigravity,
                                           const std::string& gemini);
[[nodiscard]] AgentCapability detectGrok(const Context& ctx, const std::string& bin);
[[nodiscard]] AgentCapability detectCursor(const Context& ctx, const std::string& bin);

// The Grok sign-in rule over the output of `grok models` and whether
// XAI_API_KEY is set: (signed in, method).
[[nodiscard]] std::pair<bool, std::string> grokAuth(std::string_view output, bool has_key);

// One sweep: the five probes at once, their answers as the probe map.
[[nodiscard]] ProbeMap probeAgents(const Context& ctx, const AgentBinaries& bins);

// The cache of the last sweep's answers.
class Cache {
 public:
  // Runs one sweep for some binaries.
  using Probe = std::function<ProbeMap(const Context&, const AgentBinaries&)>;
  // The clock the freshness limits read.
  using Clock = std::function<base::Time()>;

  // Answers older than this start a sweep on a snapshot or settled read.
  static constexpr base::Duration kStale = std::chrono::seconds(45);
  // Answers older than this start a sweep on a fresh read.
  static constexpr base::Duration kFreshStale = std::chrono::seconds(2);

  // A cache whose sweeps run `probe` (the real probes by default).
  explicit Cache(Probe probe = probeAgents, Clock clock = base::Time::Now);
  // Ends a running sweep's probes and waits for the sweep.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Starts a sweep for `bins` at once, unless one runs.
  void WarmAgents(const AgentBinaries& bins);
  // Never waits. Starts a sweep when the answer is 45 s old or older, when
  // nothing was probed, or when the cache does not know `bins`. The cached
  // map and when it was probed when the cache knows `bins`, else an empty
  // map and the zero time.
  [[nodiscard]] std::pair<ProbeMap, base::Time> agentsSnapshot(const AgentBinaries& bins);
  // What agentsSnapshotText reads: the map's text, null when the cache does
  // not know the binaries, and when the map was probed.
  struct SnapshotText {
    const std::string* text = nullptr;
    base::Time probedAt;
  };
  // agentsSnapshot with the map as its compact JSON text (Marshal of
  // ToJSON), encoded once per sweep: the health route reads it many times a
  // second, from every serving thread, so while the answer is fresh and
  // unchanged a read takes no lock and touches no shared counter. The text
  // stays valid until this thread's next agentsSnapshotText call.
  [[nodiscard]] SnapshotText agentsSnapshotText(const AgentBinaries& bins);
  // As agentsSnapshot; when the cache does not know `bins` and a sweep is in
  // flight, waits for the sweep, at most `wait` (no wait for 0 or less) and
  // until `ctx` ends. The map when the cache then knows `bins`, else none.
  [[nodiscard]] std::optional<ProbeMap> agentsSettled(const Context& ctx, const AgentBinaries& bins,
                                                      base::Duration wait);
  // Starts a sweep when the answer is 2 s old or older, zero, or for other
  // binaries; waits while a sweep is in flight (until `ctx` ends); then the
  // cached map whatever binaries it belongs to, or an empty map.
  [[nodiscard]] ProbeMap agentsFresh(const Context& ctx, const AgentBinaries& bins);
  // Whether the cache holds a map for exactly `bins`.
  [[nodiscard]] bool agentsKnown(const AgentBinaries& bins);
  // Makes the next answer stale: zeroes the probed-at time, raises the
  // generation and, when a map is cached, starts a sweep for its binaries.
  void forgetAgents();

 private:
  struct Flight;

  [[nodiscard]] bool knowsLocked(const AgentBinaries& bins) const;
  [[nodiscard]] bool staleLocked(const AgentBinaries& bins, base::Duration limit) const;
  void refreshLocked(const AgentBinaries& bins);
  // Waits for `flight` to land, until `ctx` ends or `until` passes (none: no limit).
  static void waitFor(const std::shared_ptr<Flight>& flight, const Context& ctx, std::optional<base::Time> until);

  Probe probe_;
  Clock clock_;
  std::mutex mu_;
  AgentBinaries bins_;
  std::optional<ProbeMap> map_;
  std::shared_ptr<const std::string> mapText_;  // Marshal(ToJSON(*map_)), made when a sweep lands
  base::Time probedAt_;
  // Raised (under mu_) whenever bins_, mapText_ or probedAt_ change, so a
  // thread's copy of them can be checked without the lock.
  std::atomic<uint64_t> published_{1};
  // Tells this cache's entries in per-thread copies from those of a cache
  // that lived at the same address before.
  const uint64_t serial_;
  // Whether clock_ is the system clock, which the lock-free read takes
  // more cheaply itself.
  const bool systemClock_;
  [[nodiscard]] base::Time Now() const;
  bool refreshing_ = false;
  std::shared_ptr<Flight> inFlight_;
  uint64_t generation_ = 0;
  Context life_;
  std::function<void()> end_;
  std::unique_ptr<safego::Group> sweeps_;
};

// The probe view the status routes serve: with `fresh`, agentsFresh and
// the age 0 when the cache then knows `bins`, else -1; otherwise
// agentsSnapshot and the age in whole milliseconds, -1 when nothing is
// probed for `bins` (or it was forgotten since).
[[nodiscard]] std::pair<ProbeMap, int64_t> agentsView(Cache& cache, const AgentBinaries& bins, const Context& ctx,
                                                      bool fresh);

}  // namespace qvl::agentprobe
