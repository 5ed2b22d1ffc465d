// The tool judge: whether one serious tool call of an AI agent may go
// ahead ("allow"), goes to the person ("ask") or is refused ("deny").
//
// Fixed floor rules answer first; only when none decides is the
// "tool-gate" contract put to a decision model, and its answers are turned
// into a verdict with fixed thresholds (`ToolGate`). A model never denies.
// Every judgement is one line of the decide ledger. In live mode the
// verdict stands; in shadow mode it is only recorded and the caller's own
// action stands. Answers are cached by state for two minutes.
//
//   auto judge = qvl::decide::NewToolJudge(qvl::decide::ModeFor("tool-gate"), client, ledger);
//   if (!judge) { /* the gate is off */ }
//   judge->Cache = shared_cache;                         // optional
//   qvl::decide::ToolOutcome out = judge->Judge(ctx, "ask", call);
//   if (out.Final == "deny") refuse(); else if (out.Final == "allow") run(); else askPerson();
//
//   // In shadow mode, without waiting for the model:
//   auto [now, later] = judge->JudgeLater(call, "ask");
//
// A judge is cheap to copy; copies share the client, the cache and the
// slot queue. `Judge` and `JudgeLater` may run on any number of threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/decide/toolcall.hpp"

namespace qvl::decide {

// How long a cached answer stays valid.
inline constexpr base::Duration kCacheLife = std::chrono::seconds(120);
// The most entries a cache holds after a Put.
inline constexpr size_t kCacheMaxEntries = 512;
// Background judgements at once in the process-wide slot queue.
inline constexpr int kBackgroundSlots = 2;
// The deadline of one background judgement.
inline constexpr base::Duration kBackgroundDeadline = std::chrono::seconds(30);

// The answer cache: results by state key, each valid for `life`. Safe to
// share between judges and threads.
class Cache {
 public:
  using Clock = std::function<base::Time()>;

  // An empty cache whose entries live `life`, on the system clock (or
  // `clock` when given, for tests).
  explicit Cache(base::Duration life, Clock clock = nullptr);

  // The result stored under `key` no longer ago than the life; an expired
  // entry is removed. An empty key is always a miss.
  [[nodiscard]] std::optional<decide::Result> Get(const std::string& key);
  // Stores `result` under `key` now. When 512 entries or more are held,
  // the expired ones go first, and all of them if 512 or more remain. An
  // empty key stores nothing.
  void Put(const std::string& key, const decide::Result& result);
  // The number of entries held.
  [[nodiscard]] size_t Size();

 private:
  std::mutex mu_{};
  base::Duration life_{};
  Clock clock_{};
  std::map<std::string, std::pair<decide::Result, base::Time>> entries_{};
};

// A cache with `life` on the system clock.
[[nodiscard]] std::shared_ptr<Cache> NewCache(base::Duration life);

// A bound on background judgements running at once, and the owner of
// those judgements: destroying it ends the Context of the ones still
// running and waits for them.
class Slots {
 public:
  explicit Slots(int n);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes a slot without waiting; false when none is free.
  [[nodiscard]] bool TryAcquire();
  // Gives a slot back.
  void Release();
  // Runs `step` as the background task `name` under the runner's
  // panic-safe starter, with a Context that ends when the slots go.
  void Go(std::string name, std::function<void(const Context& ctx)> step);

 private:
  std::mutex mu_{};
  int free_{};
  Context life_{};
  std::function<void()> stop_{};
  safego::Group tasks_{};
};

// The process-wide slot queue (2 slots); its judgements are ended and
// waited for at exit.
[[nodiscard]] std::shared_ptr<Slots> ProcessSlots();

// The result of judging one call.
struct ToolOutcome {
  // The call was serious and was judged.
  bool Serious = false;
  // The verdict; empty when there is none.
  decide::Decision Decision{};
  // The verdict came from a floor rule.
  bool Floor = false;
  // Why no verdict could be had; "" otherwise.
  decide::Failure Failure{};
  // The action that stands.
  std::string Final{};
};

// Delivers at most one outcome of a background judgement, then is closed.
class OutcomeQueue {
 public:
  // Puts the one outcome (later ones are dropped).
  void Put(ToolOutcome outcome);
  // Closes the queue; nothing more will come.
  void Close();
  // Waits for the outcome, or for the close: none means no outcome will
  // come. Gives up after `limit` (none then as well).
  [[nodiscard]] std::optional<ToolOutcome> Next(base::Duration limit = std::chrono::seconds(60));
  // True once closed.
  [[nodiscard]] bool Closed();

 private:
  std::mutex mu_{};
  std::condition_variable cv_{};
  std::optional<ToolOutcome> outcome_{};
  bool taken_ = false;
  bool closed_ = false;
};

// Masks secrets in a text: the masked text and whether it changed.
using MaskFunc = std::function<std::pair<std::string, bool>(std::string_view)>;

// One configured tool gate.
struct ToolJudge {
  // Who is asked.
  std::shared_ptr<const decide::Client> Client{};
  // The "tool-gate" contract, version 1.
  decide::Contract Contract{};
  // "live" or "shadow".
  decide::Mode Mode{};
  // The decide ledger; empty means nothing is recorded.
  std::string Ledger{};
  // The answer cache; null means no caching.
  std::shared_ptr<decide::Cache> Cache{};
  // Applied to the call's command and arguments before they become the state.
  MaskFunc Mask{};
  // Bounds `JudgeLater`; null means the process-wide slot queue.
  std::shared_ptr<Slots> Later{};

  // Judges `call` now; `code_action` is what the caller would do without
  // the gate.
  [[nodiscard]] ToolOutcome Judge(const Context& ctx, std::string_view code_action, const ToolCall& call) const;

  // Returns an outcome at once, and a queue that delivers at most one
  // further outcome. Live mode, floors and calls that are not serious are
  // judged now; other serious calls run in the background (a task of the
  // slots, "decide/tool-judgement") when a slot is free, and are not judged
  // at all when none is.
  [[nodiscard]] std::pair<ToolOutcome, std::shared_ptr<OutcomeQueue>> JudgeLater(const ToolCall& call,
                                                                                 std::string_view code_action) const;
};

// A judge, or none when `mode` is "off", there is no client, or the
// "tool-gate" contract does not load. It starts with a cache of its own.
[[nodiscard]] std::optional<ToolJudge> NewToolJudge(std::string_view mode, std::optional<decide::Client> client,
                                                    std::string ledger);

// Judging without a judge: not serious, `Final` the code action.
[[nodiscard]] ToolOutcome JudgeWithout(std::string_view code_action);

// Turns the answers of the "tool-gate" contract into a verdict.
[[nodiscard]] qvl::Result<decide::Decision> ToolGate(const std::map<std::string, Answer>& answers,
                                                     const decide::Contract& contract);

// Turns the answers of the "action-gate" contract into a verdict.
[[nodiscard]] qvl::Result<decide::Decision> Gate(const std::map<std::string, Answer>& answers,
                                                 const decide::Contract& contract);

// `verdict`, unless it lets the call go ahead on a state the door had to
// cut to the contract's limit: the model judged only part of the call,
// and what it never saw runs all the same, so that allow becomes an ask.
[[nodiscard]] decide::Decision UncutOnly(const decide::Result& result, decide::Decision verdict);

}  // namespace qvl::decide
