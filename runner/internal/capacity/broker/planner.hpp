// The reservation planner: before work starts on a subscription connection,
// a client asks whether the connection's quota pools will carry it and then
// holds its share of them until the work is done, so that two jobs of this
// runner never count on the same remaining quota. Claims are made in each
// pool's own unit; tokens are never converted into subscription percent.
// Beside the reservations it keeps quota conditions: a person's notes of a
// temporary limit change or discount of one pool, shown with their effect.
//
//   auto p = broker::OpenPlanner(base::Join(productHome, "reservations.json"));
//   if (!p) ...   // "reservation journal already owned by another runner: ..."
//   auto plan = (*p)->Plan("claude-cli", "claude-sonnet-4", scenario, claims, snapshots);
//   auto row = (*p)->Reserve(request, snapshots);
//   (*p)->Finish(row->RequestID, row->TaskID, "settled", 12000);
//
// Files beside the journal: `reservations.json` (compact, sorted keys),
// `reservations.json.lock` (held under an exclusive lock while this runner
// owns the journal) and `reservations.json.conditions`; both JSON files are
// replaced through a `.reservations-*` temporary. Nothing here is a
// provider guarantee or an execution permit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"

namespace qvl::broker {

inline constexpr std::string_view kPlanScope = "cooperative_local_runner; not a provider guarantee or execution authorization";
// The most rows the journal takes, and the most conditions.
inline constexpr size_t kMaxReservations = 10000;
inline constexpr size_t kMaxConditions = 256;

struct TokenScenario {
  int64_t InputPerTurn = 0, OutputPerTurn = 0, Turns = 0;
  bool operator==(const TokenScenario&) const = default;
};

struct TokenEstimate {
  int64_t InputTokens = 0, OutputTokens = 0, PlanningTokens = 0;
};

struct Claim {
  std::string PoolID, Unit;
  double Amount = 0;
  bool operator==(const Claim&) const = default;
};

struct PlanRequest {
  std::string ConnectionID, Model;
  TokenScenario Scenario;
  std::vector<Claim> Claims;
};

struct ReservationRequest {
  std::string ConnectionID, Model;
  TokenScenario Scenario;
  std::vector<Claim> Claims;
  std::string RequestID, TaskID;
  int64_t TTLSeconds = 0;
  bool operator==(const ReservationRequest&) const = default;
};

// One row of the journal. Stored states are "held", "released" and
// "settled"; a held row past its expiry is shown as "expired".
struct Reservation {
  ReservationRequest Request;
  std::string State;
  base::Time CreatedAt, ExpiresAt;
  std::optional<base::Time> ClosedAt;
  std::optional<int64_t> ActualTokens;
};

struct QuotaPacing {
  int64_t SecondsUntilReset = 0;
  double PerHour = 0, PerDay = 0;
};

struct PoolAvailability {
  std::optional<QuotaPacing> Pacing;
  QuotaPool Pool;
  double Held = 0;
  std::optional<double> Available;
  bool Fresh = false;
};

struct QuotaCondition {
  std::string ConnectionID, PoolID, Label, SourceURL;
  base::Time StartsAt, EndsAt;
  double LimitMultiplier = 0, DiscountPercent = 0;
  std::optional<double> BaseLimit;
  std::string LimitUnit;
  std::optional<double> BaseCost;
  std::string Currency;
};

struct ConditionProjection {
  QuotaCondition Condition;
  std::string State;  // "upcoming", "active" or "expired"
  std::optional<double> EstimatedLimit, EstimatedCost;
};

struct WorkPlan {
  std::vector<ConditionProjection> Conditions;
  TokenEstimate Estimate;
  std::vector<PoolAvailability> Pools;
  bool CanReserve = false;
  std::vector<std::string> Reasons;
};

// The JSON forms, keys in field order.
[[nodiscard]] base::Json ToJSON(const TokenEstimate& e);
[[nodiscard]] base::Json ToJSON(const Reservation& r);
[[nodiscard]] base::Json ToJSON(const PoolAvailability& a);
[[nodiscard]] base::Json ToJSON(const QuotaCondition& c);
[[nodiscard]] base::Json ToJSON(const ConditionProjection& c);
[[nodiscard]] base::Json ToJSON(const WorkPlan& p);
// Readers of the JSON forms: a key the type does not have, or a value of
// the wrong kind, is an error.
[[nodiscard]] Result<TokenScenario> ScenarioFrom(const base::Json& v);
[[nodiscard]] Result<PlanRequest> PlanRequestFrom(const base::Json& v);
[[nodiscard]] Result<ReservationRequest> ReservationRequestFrom(const base::Json& v);
[[nodiscard]] Result<QuotaCondition> QuotaConditionFrom(const base::Json& v);

// The body of finishing a reservation.
struct FinishRequest {
  std::string RequestID, TaskID, State;
  std::optional<int64_t> ActualTokens;
};
[[nodiscard]] Result<FinishRequest> FinishRequestFrom(const base::Json& v);
// The body of setting a condition.
struct ConditionRequest {
  QuotaCondition Condition;
  bool Remove = false;
};
[[nodiscard]] Result<ConditionRequest> ConditionRequestFrom(const base::Json& v);

// The token estimate of a scenario, or the scenario's refusal.
[[nodiscard]] Result<TokenEstimate> EstimateTokens(const TokenScenario& s);
// The pools of `snap` that `model` draws on.
[[nodiscard]] std::vector<QuotaPool> ModelPools(std::string_view model, const ProviderSnapshot& snap);
// The refusal of a condition, or success.
[[nodiscard]] Result<> ValidateCondition(const QuotaCondition& c);

class Planner {
 public:
  using Clock = std::function<base::Time()>;

  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;
  ~Planner();

  // Releases the journal; later changes fail with "planner closed".
  void Close();

  [[nodiscard]] Result<WorkPlan> Plan(std::string_view connection, std::string_view model, const TokenScenario& s,
                                      const std::vector<Claim>& claims, const std::vector<ProviderSnapshot>& snaps);
  [[nodiscard]] Result<Reservation> Reserve(const ReservationRequest& req, const std::vector<ProviderSnapshot>& snaps);
  [[nodiscard]] Result<Reservation> Finish(std::string_view request_id, std::string_view task_id,
                                           std::string_view state, std::optional<int64_t> actual_tokens);
  // Every row, oldest first.
  [[nodiscard]] std::vector<Reservation> Reservations();
  // By connection id, the availability of each pool of its snapshot.
  [[nodiscard]] std::map<std::string, std::vector<PoolAvailability>> Balances(
      const std::vector<ProviderSnapshot>& snaps);
  [[nodiscard]] Result<> SetCondition(const QuotaCondition& c, bool remove);
  // The projections of all conditions, by connection then pool.
  [[nodiscard]] std::vector<ConditionProjection> Conditions();

  // Replaces the clock (tests).
  void SetClock(Clock c);

  // A planner without a journal, holding nothing: the view of a runner
  // that does not own the journal.
  [[nodiscard]] static std::unique_ptr<Planner> Empty();

 private:
  friend Result<std::unique_ptr<Planner>> OpenPlanner(const std::string& path);
  Planner() = default;
  base::Time now() const;
  Result<WorkPlan> planLocked(std::string_view connection, std::string_view model, const TokenScenario& s,
                              const std::vector<Claim>& claims, const std::vector<ProviderSnapshot>& snaps);
  PoolAvailability availability(std::string_view connection, const QuotaPool& pool, base::Time at) const;
  std::vector<ConditionProjection> projections(std::string_view connection) const;
  Result<> writeJournal(const std::map<std::string, Reservation>& rows) const;

  int lockFd_ = -1;
  bool closed_ = false;
  std::mutex mu_;
  std::string path_;
  std::map<std::string, Reservation> rows_;
  std::map<std::string, QuotaCondition> conditions_;
  Clock clock_;
};

// Opens the journal at `path`, taking its lock without waiting.
[[nodiscard]] Result<std::unique_ptr<Planner>> OpenPlanner(const std::string& path);

}  // namespace qvl::broker
