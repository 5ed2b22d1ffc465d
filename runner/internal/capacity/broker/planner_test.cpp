/*
 * Pins down the planner's observable rules: the token estimate, the pools a model draws on, the
 * order and wording of reasons and refusals, how long a reservation keeps counting, and what
 * reaches the journal and the conditions beside it. Tests of the free functions stand alone; the
 * others use a fixture that opens a planner on a temporary journal and drives it by a settable
 * clock. Snapshots are built by hand, by default with 50 percent left, so the expected numbers can
 * be worked out on paper. Error texts are compared literally, whole or by prefix, so rewording a
 * message breaks a test.
 */
#include "runner/internal/capacity/broker/planner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::broker {
namespace {

using std::chrono::seconds;

// 2026-12-01T00:00:00Z.
const base::Time kT0 = base::Time::FromUnix(1796083200);

// The limit is 100, so `remaining` is also the percentage left. Claims name the `id`, while
// `bucket` and `label` are what the model mapping works on.
QuotaPool pool(std::string id, std::string bucket, double remaining, base::Time observed, std::string label = "") {
  QuotaPool p;
  p.ID = std::move(id);
  p.BucketID = std::move(bucket);
  p.Label = std::move(label);
  p.Unit = "percent";
  p.Limit = 100;
  p.Remaining = remaining;
  p.ObservedAt = observed;
  return p;
}

// Passes the planner's connection checks, being ready and on a subscription; tests that need a
// refusal change single fields afterwards.
ProviderSnapshot snap(std::string conn, std::vector<QuotaPool> pools) {
  ProviderSnapshot s;
  s.ConnectionID = std::move(conn);
  s.AuthMode = "subscription";
  s.Installed = true;
  s.Authenticated = true;
  s.Health = "ready";
  s.Pools = std::move(pools);
  return s;
}

// The planner reads its time from `now`, so a test moves time by assigning to that member. `p` is
// declared after `dir` and is therefore destroyed before it, while the journal's folder is still
// there.
struct PlannerTest : ::testing::Test {
  testutil::TempDir dir{"planner"};
  std::string path = dir.sub("home/reservations.json");
  base::Time now = kT0;
  std::unique_ptr<Planner> p;
  void SetUp() override { open(); }
  // Also called in the middle of tests, to check what comes back from disk.
  void open() {
    // The old planner has to go first: its lock would make OpenPlanner fail on the same path.
    p.reset();
    auto opened = OpenPlanner(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    p = std::move(*opened);
    // Each new planner needs the test clock again, because readings taken at kT0 mean nothing
    // against the system time.
    p->SetClock([this] { return now; });
  }
  // Equal arguments give equal bodies, which the tests of repeated requests and of reading back
  // rely on.
  ReservationRequest req(std::string id, double amount, int64_t ttl = 60) {
    return ReservationRequest{.ConnectionID = "claude-cli",
                              .Model = "claude-sonnet-4",
                              .Scenario = {1000, 500, 3},
                              .Claims = {{"five_hour", "percent", amount}},
                              .RequestID = std::move(id),
                              .TaskID = "task-1",
                              .TTLSeconds = ttl};
  }
  // The default reading time suits a clock at or shortly after kT0; 121 s later the planner
  // already calls it stale.
  std::vector<ProviderSnapshot> snaps(double remaining = 50, base::Time observed = kT0) {
    return {snap("claude-cli", {pool("five_hour", "five_hour", remaining, observed)})};
  }
};

// (1000 + 500) * 3 is 4500, and a quarter more makes 5625. The second case shows the rounding: 2 *
// 1.25 = 2.5 becomes 3.
TEST(EstimateTokens, CountsTurnsAndAddsAQuarterRoundedUp) {
  auto e = EstimateTokens({1000, 500, 3});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->InputTokens, 3000);
  EXPECT_EQ(e->OutputTokens, 1500);
  EXPECT_EQ(e->PlanningTokens, 5625);
  EXPECT_EQ(EstimateTokens({1, 1, 1})->PlanningTokens, 3);
  // Zero input is allowed, whereas zero output is among the refusals below, next to zero turns,
  // negative input, and turns and input one past their upper bounds.
  EXPECT_TRUE(EstimateTokens({0, 1, 1}));
  for (const TokenScenario& bad : {TokenScenario{1, 1, 0}, TokenScenario{1, 0, 1}, TokenScenario{-1, 1, 1},
                                   TokenScenario{1, 1, 10001}, TokenScenario{10000001, 1, 1}}) {
    auto r = EstimateTokens(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "scenario requires inputPerTurn 0..10000000, outputPerTurn 1..10000000, turns 1..10000");
  }
}

// For Codex, a model that equals a pool's label apart from case gets that pool alone, another GPT
// model gets the `codex` bucket, and `o4` gets nothing. For Claude, the five-hour and seven-day
// windows are joined by the one of the model's family, and a bare `sonnet` maps to nothing. For
// Google, model and bucket carry the same name.
TEST(ModelPools, MapsEachConnectionsModelsToItsPools) {
  const auto codex = snap("codex-cli", {pool("a", "codex", 1, kT0), pool("b", "other", 1, kT0, "GPT-5.3-Codex-Spark")});
  const auto claude = snap("claude-cli", {pool("5h", "five_hour", 1, kT0), pool("7d", "seven_day", 1, kT0),
                                          pool("son", "seven_day_sonnet", 1, kT0), pool("op", "seven_day_opus", 1, kT0)});
  const auto google = snap("google-cli", {pool("g", "gemini-3", 1, kT0)});
  struct Case {
    // Held by reference, so the snapshots must be named objects that outlive `cases`.
    const ProviderSnapshot& s;
    std::string model;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {codex, "gpt-5.3-codex-spark", {"b"}},
      {codex, "GPT-5.5", {"a"}},
      {codex, "o4", {}},
      {claude, "claude-sonnet-4", {"5h", "7d", "son"}},
      {claude, "Claude-Opus-4", {"5h", "7d", "op"}},
      {claude, "sonnet", {}},
      {google, "gemini-3", {"g"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Order is compared too: the pools are expected as they stand in the snapshot.
    for (const auto& p : ModelPools(c.model, c.s)) got.push_back(p.ID);
    EXPECT_EQ(got, c.ids) << c.model;
  }
}

// Separates two outcomes. A plan can succeed and still carry reasons, and then CanReserve is
// false; a malformed request is an error with no plan at all.
TEST_F(PlannerTest, PlanReasonsInOrder) {
  struct Case {
    std::string name;
    std::vector<ProviderSnapshot> snaps;
    std::string conn, model;
    std::vector<Claim> claims;
    std::vector<std::string> reasons;
  };
  auto not_ready = snaps();
  // Both changes are used with a model that this connection maps to no pool, so one plan has to
  // list three reasons instead of stopping at the first.
  not_ready[0].Health = "needs_login";
  not_ready[0].AuthMode = "api_key";
  // The bad claim of the first case draws no error, because the unknown connection is reported
  // before claims are judged. A claim of 51 is one more than the 50 left. A reading that is too
  // old and one ahead of the clock get the same reason.
  const std::vector<Case> cases = {
      {"unknown connection ignores bad claims", snaps(), "nope", "claude-x", {{"", "", -1}}, {"connection unknown"}},
      {"fits", snaps(), "claude-cli", "claude-x", {{"five_hour", "percent", 10}}, {}},
      {"no claim", snaps(), "claude-cli", "claude-x", {},
       {"five_hour: explicit estimate in percent required; tokens are not a quota estimate"}},
      {"unit mismatch", snaps(), "claude-cli", "claude-x", {{"five_hour", "tokens", 10}}, {"five_hour: unit mismatch"}},
      {"too much", snaps(), "claude-cli", "claude-x", {{"five_hour", "percent", 51}},
       {"five_hour: insufficient unreserved quota"}},
      {"observed 121 s ago", snaps(50, kT0.Add(-seconds(121))), "claude-cli", "claude-x", {{"five_hour", "percent", 1}},
       {"five_hour: quota unknown or stale"}},
      {"observed in the future", snaps(50, kT0.Add(seconds(1))), "claude-cli", "claude-x",
       {{"five_hour", "percent", 1}}, {"five_hour: quota unknown or stale"}},
      {"claim on another pool", snaps(), "claude-cli", "claude-x",
       {{"five_hour", "percent", 1}, {"weekly", "percent", 1}}, {"claim does not apply to this model"}},
      {"not ready, not a subscription, no mapping", not_ready, "claude-cli", "gpt-5", {},
       {"connection not ready: needs_login", "subscription connection required",
        "model quota mapping unknown; refresh provider observations"}},
  };
  for (const auto& c : cases) {
    auto plan = p->Plan(c.conn, c.model, {1, 1, 1}, c.claims, c.snaps);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
    EXPECT_EQ(plan->Reasons, c.reasons) << c.name;
    EXPECT_EQ(plan->CanReserve, c.reasons.empty()) << c.name;
  }
  struct Refusal {
    std::vector<Claim> claims;
    std::string model, message;
  };
  // A model of blanks counts as empty. The 33 claims are one over the limit and also name the same
  // pool, so the expected message shows that the count is checked before duplicates.
  const std::vector<Refusal> refusals = {
      {{{"five_hour", "percent", 0}}, "claude-x", "claims require poolId, unit and finite positive amount"},
      {{{"five_hour", "", 1}}, "claude-x", "claims require poolId, unit and finite positive amount"},
      {{{"five_hour", "percent", 1}, {"five_hour", "percent", 2}}, "claude-x", "duplicate pool claim"},
      {{}, "  ", "explicit model, connection and at most 32 claims required"},
      {std::vector<Claim>(33, Claim{"x", "percent", 1}), "claude-x",
       "explicit model, connection and at most 32 claims required"},
  };
  for (const auto& r : refusals) {
    auto plan = p->Plan("claude-cli", r.model, {1, 1, 1}, r.claims, snaps());
    ASSERT_FALSE(plan) << r.message;
    EXPECT_EQ(plan.error().Message(), r.message);
  }
}

// Pacing spreads what is available over the time to the reset: 50 over 7200 s, or two hours, is 25
// an hour. The daily figure is 50 and not 25 * 24 = 600, as the pool cannot give more than it has.
TEST_F(PlannerTest, AvailabilityAndPacing) {
  auto s = snaps(50);
  s[0].Pools[0].ResetsAt = kT0.Add(seconds(7200));
  auto plan = p->Plan("claude-cli", "claude-x", {1, 1, 1}, {{"five_hour", "percent", 10}}, s);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Pools.size(), 1u);
  const auto& a = plan->Pools[0];
  EXPECT_TRUE(a.Fresh);
  ASSERT_TRUE(a.Available);
  // The plan's own claim of 10 is not taken off: planning holds nothing.
  EXPECT_DOUBLE_EQ(*a.Available, 50);
  ASSERT_TRUE(a.Pacing);
  EXPECT_EQ(a.Pacing->SecondsUntilReset, 7200);
  EXPECT_DOUBLE_EQ(a.Pacing->PerHour, 25);
  EXPECT_DOUBLE_EQ(a.Pacing->PerDay, 50);
  // A window that already reset is not fresh.
  s[0].Pools[0].ResetsAt = kT0;
  // A reset time equal to the clock counts as past. No claim is given either, yet staleness is the
  // only reason, so it takes precedence over the demand for an explicit estimate.
  EXPECT_EQ(p->Plan("claude-cli", "claude-x", {1, 1, 1}, {}, s)->Reasons,
            std::vector<std::string>{"five_hour: quota unknown or stale"});
}

TEST_F(PlannerTest, HoldsCountUntilReleasedOrObservedAfterTheClose) {
  // This takes 25 of the 50, so the claim of 30 below no longer fits although the snapshot still
  // shows 50.
  ASSERT_TRUE(p->Reserve(req("r1", 25), snaps()));
  auto plan = p->Plan("claude-cli", "claude-x", {1, 1, 1}, {{"five_hour", "percent", 30}}, snaps());
  EXPECT_EQ(plan->Reasons, std::vector<std::string>{"five_hour: insufficient unreserved quota"});
  EXPECT_DOUBLE_EQ(plan->Pools[0].Held, 25);
  // The reason that Plan merely lists makes Reserve fail, with the same text after a fixed prefix.
  auto refused = p->Reserve(req("r2", 30), snaps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot reserve: five_hour: insufficient unreserved quota");

  // Settled at t0+10: it holds until a reading more than 15 s after that.
  now = kT0.Add(seconds(10));
  ASSERT_TRUE(p->Finish("r1", "task-1", "settled", 900));
  // Late enough that the readings at 25 s and 26 s lie in the past, and early enough that they are
  // still fresh.
  now = kT0.Add(seconds(40));
  auto held = [&](base::Time observed) {
    return p->Plan("claude-cli", "claude-x", {1, 1, 1}, {{"five_hour", "percent", 1}}, snaps(50, observed))
        ->Pools[0]
        .Held;
  };
  // The close at 10 s plus 15 s gives 25 s: a reading at exactly that time still counts the hold,
  // one a second later does not. An earlier reading might not yet include what was spent.
  EXPECT_DOUBLE_EQ(held(kT0.Add(seconds(25))), 25);
  EXPECT_DOUBLE_EQ(held(kT0.Add(seconds(26))), 0);

  // Released holds never count.
  ASSERT_TRUE(p->Reserve(req("r3", 30), snaps(50, now)));
  // Unlike a settlement, a release frees the quota at once, even for a reading from the very
  // moment of the close.
  ASSERT_TRUE(p->Finish("r3", "task-1", "released", std::nullopt));
  EXPECT_DOUBLE_EQ(held(now), 0);
}

// Follows rows through their whole life. Request ids make Reserve and Finish repeatable, so a
// client that lost an answer can send the same call again.
TEST_F(PlannerTest, RepeatedReservationsAndFinishing) {
  auto first = p->Reserve(req("r1", 10), snaps());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->State, "held");
  EXPECT_EQ(first->ExpiresAt, kT0.Add(seconds(60)));
  // The same body answers the same row, even once the quota is gone.
  auto again = p->Reserve(req("r1", 10), snaps(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(base::Marshal(ToJSON(*again)), base::Marshal(ToJSON(*first)));
  EXPECT_EQ(p->Reservations().size(), 1u);
  // Only the TTL differs, 61 against 60, and that is enough: the whole body is tied to the request
  // id.
  auto different = p->Reserve(req("r1", 10, 61), snaps());
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().Message(), "requestId already used with different arguments");

  struct Step {
    std::string id, task, state;
    std::optional<int64_t> tokens;
    std::string error;  // "" for success
  };
  // The steps act on one row in this order. The first five are refused and must leave r1 held, or
  // the settlement after them would fail. A wrong task gets the same message as an unknown id.
  // Repeating the settlement succeeds, but another token count or state does not.
  const std::vector<Step> steps = {
      {"r1", "task-1", "held", std::nullopt, "state must be released or settled"},
      {"r1", "task-1", "released", 5, "actualTokens must be nonnegative and only supplied for settlement"},
      {"r1", "task-1", "settled", -1, "actualTokens must be nonnegative and only supplied for settlement"},
      {"r1", "task-2", "settled", 5, "reservation/task not found"},
      {"r9", "task-1", "settled", 5, "reservation/task not found"},
      {"r1", "task-1", "settled", 5, ""},
      {"r1", "task-1", "settled", 5, ""},
      {"r1", "task-1", "settled", 6, "reservation already closed differently"},
      {"r1", "task-1", "released", std::nullopt, "reservation already closed differently"},
  };
  for (const auto& s : steps) {
    auto r = p->Finish(s.id, s.task, s.state, s.tokens);
    if (s.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->State, "settled");
      EXPECT_EQ(r->ActualTokens, std::optional<int64_t>(5));
    } else {
      ASSERT_FALSE(r) << s.error;
      EXPECT_EQ(r.error().Message(), s.error);
    }
  }

  // A hold past its expiry shows as expired, cannot be released, can be settled.
  ASSERT_TRUE(p->Reserve(req("r2", 10), snaps()));
  // Exactly the expiry of r2, created at kT0 with a TTL of 60: the hold is expired at that
  // instant, not one second later.
  now = kT0.Add(seconds(60));
  // Repeating the request returns the expired row; it neither fails nor starts a new hold.
  EXPECT_EQ(p->Reserve(req("r2", 10), snaps())->State, "expired");
  EXPECT_EQ(p->Reservations().back().State, "expired");
  auto release = p->Finish("r2", "task-1", "released", std::nullopt);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), "expired reservation cannot be released; settle and refresh quota");
  // A settlement may leave out the token count, and the row then reads back without one.
  EXPECT_TRUE(p->Finish("r2", "task-1", "settled", std::nullopt));

  // The journal is compact with sorted keys and reads back whole.
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->find('\n'), std::string::npos);
  EXPECT_LT(data->find("\"r1\""), data->find("\"r2\""));
  // Reopening sends the rows through the file, so the checks below test the stored form and not
  // memory.
  open();
  auto rows = p->Reservations();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Request, req("r1", 10));
  EXPECT_EQ(rows[0].ClosedAt, std::optional<base::Time>(kT0));
  EXPECT_EQ(rows[0].ActualTokens, std::optional<int64_t>(5));
  EXPECT_EQ(rows[1].State, "settled");
  EXPECT_EQ(rows[1].ClosedAt, std::optional<base::Time>(kT0.Add(seconds(60))));
  EXPECT_EQ(rows[1].ActualTokens, std::nullopt);
}

// An explicit null counts as absent. The string "5" and the fraction 1.5 are errors: nothing is
// converted or rounded.
TEST(FinishRequestFrom, TokensOnlyWhenGivenAsAWholeNumber) {
  struct Case {
    std::string body;
    std::optional<int64_t> tokens;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {R"({"requestId":"r","taskId":"t","state":"settled","actualTokens":5})", 5, ""},
      {R"({"requestId":"r","taskId":"t","state":"released"})", std::nullopt, ""},
      {R"({"requestId":"r","taskId":"t","state":"released","actualTokens":null})", std::nullopt, ""},
      {R"({"requestId":"r","state":"settled","actualTokens":"5"})", std::nullopt,
       "json: cannot read field \"actualTokens\" of finish"},
      {R"({"requestId":"r","state":"settled","actualTokens":1.5})", std::nullopt,
       "json: cannot read field \"actualTokens\" of finish"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each body in the table must be valid JSON.
    auto f = FinishRequestFrom(*base::Unmarshal(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.body << ": " << f.error().Message();
      EXPECT_EQ(f->ActualTokens, c.tokens) << c.body;
    } else {
      ASSERT_FALSE(f) << c.body;
      EXPECT_EQ(f.error().Message(), c.error) << c.body;
    }
  }
}

// The second opening comes from this very process, so the lock has to tell planners apart and not
// just processes.
TEST_F(PlannerTest, ASecondPlannerOnTheSameJournalFailsAtOnce) {
  auto second = OpenPlanner(path);
  ASSERT_FALSE(second);
  // Searching at position 0 only tests for a prefix; the text after the colon is left open.
  EXPECT_EQ(second.error().Message().rfind("reservation journal already owned by another runner: ", 0), 0u)
      << second.error().Message();
  // A second Close must do no harm.
  p->Close();
  p->Close();
  auto after = p->Reserve(req("r1", 1), snaps());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "planner closed");
  // The closed planner still exists here, so this shows that Close itself gives up the lock,
  // without waiting for the destructor.
  EXPECT_TRUE(OpenPlanner(path));
}

TEST_F(PlannerTest, BrokenJournalsAreRefused) {
  // Frees the lock taken in SetUp, or the openings below would fail on ownership instead of
  // content.
  p.reset();
  struct Case {
    std::string file, content, message;
  };
  // A missing journal is no error, so the conditions cases can run without one. `null` is valid
  // JSON and has messages of its own, apart from the parse failure at the end.
  const std::vector<Case> cases = {
      {path, "null", "reservation journal is null"},
      {path + ".conditions", "null", "invalid quota conditions journal"},
      {path + ".conditions", R"({"a\u0000b":{"connectionId":"a","poolId":"c"}})", "invalid quota condition"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(c.file, c.content, 0600));
    auto opened = OpenPlanner(path);
    ASSERT_FALSE(opened) << c.content;
    EXPECT_EQ(opened.error().Message(), c.message);
    // The next case must not meet this file, whose content would decide the message again.
    ASSERT_TRUE(base::Remove(c.file));
  }
  ASSERT_TRUE(base::WriteFileAtomic(path, "{", 0600));
  auto opened = OpenPlanner(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message().rfind("reservation journal: ", 0), 0u);
}

// Released rows hold no quota but still count toward the limit, so the refusal can only come from
// the number of rows. Writing the journal by hand reaches the limit without ten thousand Reserve
// calls.
TEST_F(PlannerTest, TheJournalIsFullAtTenThousandRows) {
  p.reset();
  base::Json obj = base::Json::object();
  auto row = ToJSON(Reservation{.Request = req("x", 1), .State = "released", .CreatedAt = kT0, .ExpiresAt = kT0, .ClosedAt = std::nullopt, .ActualTokens = std::nullopt});
  for (size_t i = 0; i < kMaxReservations; ++i) {
    // The id inside the row changes with the key, so the two agree in each entry.
    row["requestId"] = "x" + std::to_string(i);
    obj["x" + std::to_string(i)] = row;
  }
  ASSERT_TRUE(base::WriteFileAtomic(path, base::Marshal(obj), 0600));
  open();
  auto r = p->Reserve(req("new", 1), snaps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reservation journal full; archive it while runner is stopped");
}

// Passes validation as it stands, so each refusal case can spoil it in one place. While active it
// projects to 1000 * 2 = 2000 messages and to 20 less 25 percent, or 15 USD.
QuotaCondition condition() {
  QuotaCondition c;
  c.ConnectionID = "claude-cli";
  c.PoolID = "five_hour";
  c.Label = "double limits week";
  c.SourceURL = "https://example.com/promo";
  c.StartsAt = kT0.Add(seconds(100));
  c.EndsAt = kT0.Add(seconds(200));
  c.LimitMultiplier = 2;
  c.DiscountPercent = 25;
  c.BaseLimit = 1000;
  c.LimitUnit = "messages";
  c.BaseCost = 20;
  c.Currency = "USD";
  return c;
}

TEST_F(PlannerTest, ConditionsAreValidatedProjectedAndKept) {
  struct Case {
    std::function<void(QuotaCondition&)> change;
    std::string message;
  };
  // NUL separates connection and pool in the stored key, so a pool id must not contain it; the
  // explicit length 3 keeps it in the test string. ` PERCENT ` shows that case and outer blanks do
  // not hide the refused unit. An interval of zero length is refused as well.
  const std::vector<Case> cases = {
      {[](QuotaCondition& c) { c.SourceURL = "http://example.com"; }, "an HTTPS source URL is required"},
      {[](QuotaCondition& c) { c.SourceURL = "https://me@example.com"; }, "an HTTPS source URL is required"},
      {[](QuotaCondition& c) { c.PoolID = std::string("a\0b", 3); },
       "connection, pool, label and a finite start/end interval are required"},
      {[](QuotaCondition& c) { c.EndsAt = c.StartsAt; },
       "connection, pool, label and a finite start/end interval are required"},
      {[](QuotaCondition& c) { c.LimitMultiplier = 0; },
       "limitMultiplier must be >0..100; discountPercent must be 0..100"},
      {[](QuotaCondition& c) { c.LimitUnit = " PERCENT "; },
       "baseLimit requires an absolute unit, not subscription percent"},
      {[](QuotaCondition& c) { c.Currency = "usd"; },
       "baseCost requires a nonnegative amount and uppercase three-letter currency"},
  };
  for (const auto& c : cases) {
    QuotaCondition q = condition();
    c.change(q);
    auto r = p->SetCondition(q, false);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_TRUE(p->Conditions().empty());

  ASSERT_TRUE(p->SetCondition(condition(), false));
  // Sets the clock before reading, because the state is derived from the current time and is no
  // field of the condition.
  auto at = [&](base::Time t) {
    now = t;
    auto list = p->Conditions();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? ConditionProjection{} : list[0];
  };
  auto upcoming = at(kT0);
  EXPECT_EQ(upcoming.State, "upcoming");
  // Before the start the estimates are the plain base values; multiplier and discount show from
  // the first instant of the interval.
  EXPECT_EQ(upcoming.EstimatedLimit, std::optional<double>(1000));
  EXPECT_EQ(upcoming.EstimatedCost, std::optional<double>(20));
  auto active = at(kT0.Add(seconds(100)));
  EXPECT_EQ(active.State, "active");
  EXPECT_EQ(active.EstimatedLimit, std::optional<double>(2000));
  EXPECT_EQ(active.EstimatedCost, std::optional<double>(15));
  // The end is exclusive: at 200 s the condition is already over.
  EXPECT_EQ(at(kT0.Add(seconds(200))).State, "expired");

  // The file keeps the NUL of each key as an escape and reads back.
  auto data = base::ReadFile(path + ".conditions");
  ASSERT_TRUE(data);
  EXPECT_NE(data->find(R"("claude-cli\u0000five_hour")"), std::string::npos) << *data;
  open();
  EXPECT_EQ(p->Conditions().size(), 1u);
  // Removing needs only the connection and the pool.
  QuotaCondition key;
  key.ConnectionID = "claude-cli";
  key.PoolID = "five_hour";
  ASSERT_TRUE(p->SetCondition(key, true));
  EXPECT_TRUE(p->Conditions().empty());
}

TEST_F(PlannerTest, AFailedWriteLeavesMemoryAndTheFileAsTheyWere) {
  ASSERT_TRUE(p->Reserve(req("r1", 10), snaps()));
  ASSERT_TRUE(p->SetCondition(condition(), false));
  ASSERT_NE(base::ReadFile(path)->find("\"r1\""), std::string::npos);
  // Both files become folders that hold a file: no rename can replace them,
  // whoever runs the test.
  for (const std::string& f : {path, path + ".conditions"}) {
    ASSERT_TRUE(base::Remove(f));
    ASSERT_TRUE(base::MkdirAll(base::Join(f, "keep"), 0700));
  }
  // This 10 and the 10 of r1 fit into 50, so only the write can make the call fail.
  auto r = p->Reserve(req("r2", 10), snaps());
  auto f = p->Finish("r1", "task-1", "released", std::nullopt);
  QuotaCondition other = condition();
  // Another pool means another key: had the condition stayed in memory, the count below would be
  // 2.
  other.PoolID = "seven_day";
  auto c = p->SetCondition(other, false);
  EXPECT_FALSE(r);
  EXPECT_FALSE(f);
  EXPECT_FALSE(c);
  auto rows = p->Reservations();
  ASSERT_EQ(rows.size(), 1u);
  // A row released in memory but held on disk would come back as held at the next opening.
  EXPECT_EQ(rows[0].State, "held");
  EXPECT_EQ(p->Conditions().size(), 1u);
  // No temporary is left behind.
  auto names = base::ReadDir(base::Dir(path));
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_EQ(n.name.rfind(".reservations-", 0), std::string::npos) << n.name;
}

}  // namespace
}  // namespace qvl::broker
