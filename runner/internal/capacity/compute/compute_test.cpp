/*
 * Drives the planner through PlanJob and Candidates, and compares rail order, slice sizes and
 * whole sentences exactly, so a change of wording in the planner fails here too. Small builders
 * give each test a usable rail and a matching job, and a test then alters just the fields it is
 * about. The tests share no state. The figures lean on one another: the 3,692 tokens that a
 * 20-token-a-second rail can do in 60 s explain most of the splits and late plans.
 */
#include "runner/internal/capacity/compute/compute.hpp"

#include <gtest/gtest.h>

namespace qvl::compute {
namespace {

// With no token limit, a zero price and no speed unless one is given, the rail passes each filter
// for the kinds listed. The label is "L" plus the id, so "La" in an expected sentence means rail
// "a". A zero price is not an absent one: tests that need a rail without a price reset it.
Rail rail(std::string id, std::string kind, std::optional<double> speed = std::nullopt) {
  return Rail{.ID = id, .Label = "L" + id, .Kind = std::move(kind), .Owner = "person", .Provider = "p",
              .LeftTokens = std::nullopt, .PricePer1k = Price{0, 0}, .TokensPerSecond = speed,
              .Good = {"background", "person_turn", "analysis", "decide", "bulk"}, .State = "ready"};
}

// The owner matches the one `rail` sets, and MaySplit stays absent, so the kind alone decides
// whether the job may split. The default urgency leaves a day, so tests about deadlines pass
// "now".
ComputeJob job(std::string kind, int64_t tokens, std::string urgency = "whenever") {
  return ComputeJob{.ID = "j1", .Kind = std::move(kind), .Owner = "person", .Tokens = tokens,
                    .Urgency = std::move(urgency)};
}

std::vector<std::string> ids(const std::vector<Rail>& rails) {
  std::vector<std::string> out;
  for (const auto& r : rails) out.push_back(r.ID);
  return out;
}

TEST(ComputePlanner, RefusalsSayWhatToDo) {
  // Each of these four rails fails for one reason alone: owner, state, kind, or room.
  Rail theirs = rail("a", "local_hardware");
  theirs.Owner = "someone";
  Rail empty = rail("b", "local_hardware");
  empty.State = "empty";
  Rail wrong_kind = rail("c", "local_hardware");
  wrong_kind.Good = {"indexing"};
  Rail spent = rail("d", "prepaid_balance");
  spent.LeftTokens = 1000;
  // The promise equals the balance of "d", so its room is 1000 - 1000 = 0, the boundary at which a
  // rail stops being a candidate.
  const Promised promised{{"d", 1000}};
  struct Case {
    const char* name;
    ComputeJob job;
    std::vector<Rail> rails;
    std::string words;
  };
  // The first case offers a usable rail, so only the zero size can cause its refusal.
  const std::vector<Case> cases = {
      {"no size", job("background", 0), {rail("x", "local_hardware")},
       "This job has no size, so there is nothing to plan."},
      {"nothing fits", job("analysis", 10), {theirs, empty, wrong_kind, spent},
       "No rail can take analysis right now: every fitting rail is empty, offline or not yours."},
      {"unknown kind", job("other", 10), {}, "No rail can take  right now: every fitting rail is empty, offline or not yours."},
  };
  for (const auto& c : cases) {
    auto plan = PlanJob(c.job, c.rails, &promised);
    // It has to be an assertion that stops the test, because reading error() from an expected that
    // holds a plan is undefined behaviour.
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().Error(), c.words) << c.name;
  }
  // The promised tokens leave the balance no room at all.
  EXPECT_TRUE(Candidates(job("background", 1), {spent}, &promised).empty());
  // Room is now 1500 - 1000 = 500. A job of 500 fits exactly and 501 does not. The refusal then
  // depends on the kind: a turn may not split, so it is told that no one rail fits, while
  // background work is told that the rails together hold too little.
  Rail half = spent;
  half.LeftTokens = 1500;
  auto got = PlanJob(job("background", 500), {half}, &promised);
  ASSERT_TRUE(got) << got.error().Words;
  auto over = PlanJob(job("person_turn", 501), {half}, &promised);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Words, "your turn does not fit any one rail and cannot be split.");
  auto none = PlanJob(job("background", 501), {half}, &promised);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Words,
            "Not enough compute for background work: the rails hold less than it needs. Wait for a window to refill "
            "or add a rail.");
}

TEST(ComputePlanner, CandidatesInOrderOfPreference) {
  Rail mox = rail("m", "prepaid_balance");
  mox.Provider = "mox";
  Rail win = rail("w", "subscription_window");
  Rail local = rail("l", "local_hardware");
  Rail bal = rail("b", "prepaid_balance");
  Rail local_mox = rail("lm", "local_hardware");
  local_mox.Provider = "mox";
  // This input order matches none of the wanted orders below, so a Candidates that returned its
  // input unsorted would fail every row that uses it.
  const std::vector<Rail> all = {bal, mox, win, local};
  struct Case {
    std::string kind;
    std::vector<Rail> rails;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"person_turn", all, {"w", "b", "l", "m"}},
      {"analysis", all, {"l", "m", "w", "b"}},
      {"decide", all, {"m", "l", "b", "w"}},
      {"bulk", all, {"l", "b", "m", "w"}},
      {"background", all, {"l", "w", "b", "m"}},
      // Where the columns overlap: a typed decision takes the provider
      // first, analysis the kind first.
      {"decide", {local, local_mox}, {"lm", "l"}},
      {"analysis", {local_mox, mox}, {"lm", "m"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(Candidates(job(c.kind, 10), c.rails, nullptr)), c.want) << c.kind;
  }

  // Within one preference: low after ready, then cheaper, faster, by id.
  Rail low = rail("a-low", "prepaid_balance");
  // The id "a-low" would come first by name and the rail is free, so its last place shows that
  // state is weighed before price and id.
  low.State = "low";
  Rail dear = rail("dear", "prepaid_balance");
  dear.PricePer1k = Price{1, 1};
  Rail unpriced = rail("unpriced", "prepaid_balance");
  unpriced.PricePer1k.reset();
  // The ids run against the speeds: by name "y-slow" would precede "z-fast". The twins have no
  // speed and sort after both, and the rail without a price sorts after the dear one.
  Rail fast = rail("z-fast", "prepaid_balance", 90);
  Rail slow = rail("y-slow", "prepaid_balance", 10);
  Rail twin_b = rail("twin-b", "prepaid_balance");
  Rail twin_a = rail("twin-a", "prepaid_balance");
  EXPECT_EQ(ids(Candidates(job("background", 10), {low, unpriced, dear, slow, twin_b, fast, twin_a}, nullptr)),
            (std::vector<std::string>{"z-fast", "y-slow", "twin-a", "twin-b", "dear", "unpriced", "a-low"}));
}

TEST(ComputePlanner, SingleRailsAndTheirSentences) {
  // Neither rail has a speed, so the deadline rules out neither and preference alone decides. The
  // window wins although it is passed second.
  Rail win = rail("w", "subscription_window");
  Rail local = rail("l", "local_hardware");
  auto turn = PlanJob(job("person_turn", 100, "now"), {local, win}, nullptr);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->Words, "Lw took your turn: the subscription is already paid");
  EXPECT_FALSE(turn->Split);
  ASSERT_EQ(turn->Slices.size(), 1u);
  EXPECT_EQ(turn->Slices[0].RailID, "w");
  EXPECT_EQ(turn->Slices[0].Tokens, 100);
  EXPECT_EQ(turn->JobID, "j1");

  auto bg = PlanJob(job("background", 100), {win}, nullptr);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->Words, "Lw took background work: the window has room");

  // A slow first rail misses the deadline; the next one that fits takes
  // all, and the sentence says why the first did not.
  Rail slow = rail("a", "local_hardware", 20);
  Rail quick = rail("b", "local_hardware", 2000);
  auto missed = PlanJob(job("person_turn", 5000, "now"), {slow, quick}, nullptr);
  ASSERT_TRUE(missed) << missed.error().Words;
  EXPECT_EQ(missed->Words, "Lb took your turn: free on your hardware");  // the quicker rail sorts first
  Rail balance = rail("c", "prepaid_balance", 2000);
  // At 2000 tokens a second this rail easily finishes 5000 tokens in 60 s, while the one at 20
  // stops at 3,692. Its price matters further down, where whole and split plans are compared by
  // cost.
  balance.PricePer1k = Price{1, 1};
  auto past = PlanJob(job("person_turn", 5000, "now"), {slow, balance}, nullptr);
  ASSERT_TRUE(past) << past.error().Words;
  EXPECT_EQ(past->Words, "Lc took your turn: the cheapest balance that fits, La would miss the deadline");
  // Work that may split stays whole on one rail when splitting costs no
  // less (a rail without a price counts nothing).
  Rail unpriced = balance;
  unpriced.PricePer1k.reset();
  auto bulk = PlanJob(job("bulk", 5000, "now"), {slow, unpriced}, nullptr);
  ASSERT_TRUE(bulk) << bulk.error().Words;
  EXPECT_EQ(bulk->Words, "Lc took bulk work: the cheapest balance that fits, La would miss the deadline");
  EXPECT_FALSE(bulk->Split);
  // A dear one loses to the split.
  auto dear = PlanJob(job("bulk", 5000, "now"), {slow, balance}, nullptr);
  // Whole on "c" the job costs 5000 / 1000 x 1 = 5. Split, the free rail does 3,692 tokens and "c"
  // only the other 1,308, for about 1.31.
  ASSERT_TRUE(dear);
  EXPECT_EQ(dear->Words, "split 74% La, 26% Lc: too big for one rail before the deadline");

  // The kind is still a prepaid balance, so the provider must be what selects this sentence.
  Rail mox = rail("m", "prepaid_balance");
  mox.Provider = "mox";
  auto typed = PlanJob(job("decide", 10), {mox}, nullptr);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Words, "Lm took a typed decision: Mox answers typed questions for a fraction of a cent");
}

TEST(ComputePlanner, DeadlinesAndSplits) {
  Rail a = rail("a", "local_hardware", 20);
  Rail b = rail("b", "local_hardware", 20);
  // 60 s at 20 tokens a second is 3,692 tokens of work.
  auto small = PlanJob(job("background", 3692, "now"), {a}, nullptr);
  ASSERT_TRUE(small) << small.error().Words;
  EXPECT_FALSE(small->Split);

  // The rails tie on all but id, so "a" leads although "b" is passed first. It is filled to its
  // 3,692 and "b" gets 5000 - 3692 = 1308, which is 73.8% and 26.2% before rounding.
  auto split = PlanJob(job("background", 5000, "now"), {b, a}, nullptr);
  ASSERT_TRUE(split) << split.error().Words;
  EXPECT_TRUE(split->Split);
  ASSERT_EQ(split->Slices.size(), 2u);
  EXPECT_EQ(split->Slices[0].RailID, "a");
  EXPECT_EQ(split->Slices[0].Tokens, 3692);
  EXPECT_EQ(split->Slices[1].Tokens, 1308);
  EXPECT_EQ(split->Words, "split 74% La, 26% Lb: too big for one rail before the deadline");

  ComputeJob whole = job("background", 5000, "now");
  // The same job and rails as the split above, so the flag alone changes the result. Both speeds
  // are equal, and the tie goes to "a", which takes all 5000 tokens late.
  whole.MaySplit = false;
  auto fastest = PlanJob(whole, {b, a}, nullptr);
  ASSERT_TRUE(fastest) << fastest.error().Words;
  EXPECT_FALSE(fastest->Split);
  EXPECT_EQ(fastest->Slices[0].RailID, "a");
  EXPECT_EQ(fastest->Slices[0].Tokens, 5000);
  EXPECT_EQ(fastest->Words, "La took background work: no rail meets the deadline, this one is the fastest");

  // A person's turn is never split: the fastest rail with room takes it.
  Rail quicker = rail("c", "local_hardware", 30);
  // At 30 tokens a second "c" gets through about 5,538 tokens in time, half as much again as "a",
  // but still short of 10,000.
  auto turn = PlanJob(job("person_turn", 10000, "now"), {a, quicker}, nullptr);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->Slices[0].RailID, "c");
  EXPECT_EQ(turn->Words, "Lc took your turn: no rail meets the deadline, this one is the fastest");

  // An urgency outside the table leaves 0 s: every rail with a speed
  // misses it, and a lone share is late.
  auto odd = PlanJob(job("background", 10, "yesterday"), {a}, nullptr);
  ASSERT_TRUE(odd) << odd.error().Words;
  EXPECT_EQ(odd->Words, "La took background work: free on your hardware, past the deadline");

  // Rails that together cannot finish in time are filled in order
  // without the deadline, and the sentence says the work runs late.
  Rail cap_a = rail("a", "local_hardware", 20);
  // In time, "a" can do 3,692 and "b" its 1,200, together 4,892 of the 5,000 needed. Without the
  // deadline the limits hold 5,200, so "a" is filled to 4,000 and "b" takes the last 1,000.
  cap_a.LeftTokens = 4000;
  Rail cap_b = rail("b", "local_hardware", 20);
  cap_b.LeftTokens = 1200;
  auto later = PlanJob(job("background", 5000, "now"), {cap_b, cap_a}, nullptr);
  ASSERT_TRUE(later) << later.error().Words;
  EXPECT_TRUE(later->Split);
  EXPECT_EQ(later->Slices[0].Tokens, 4000);
  EXPECT_EQ(later->Words, "split 80% La, 20% Lb: too big for one rail, and it runs past the deadline");
  Rail small_b = cap_b;
  // Within the deadline the two reach only 3,692 + 1,000 = 4,692. Here "a" has no token limit, so
  // once the deadline is dropped it takes everything and no second slice is made.
  small_b.LeftTokens = 1000;
  auto alone = PlanJob(job("background", 5000, "now"), {small_b, rail("a", "local_hardware", 20)}, nullptr);
  ASSERT_TRUE(alone) << alone.error().Words;
  EXPECT_FALSE(alone->Split);
  EXPECT_EQ(alone->Words, "La took background work: free on your hardware, past the deadline");

  // A cheaper split wins over a dear single rail.
  Rail dear = rail("d", "prepaid_balance");
  // With no speed this rail meets any deadline and could take the job whole, for 5000 / 1000 x 10
  // = 50. The two free rails do 3,692 and 1,308 tokens in time for nothing, so neither slice is on
  // it.
  dear.PricePer1k = Price{10, 10};
  Rail free1 = rail("f1", "prepaid_balance", 20);
  free1.PricePer1k = Price{0, 0};
  Rail free2 = rail("f2", "prepaid_balance", 20);
  free2.PricePer1k = Price{0, 0};
  auto cheap = PlanJob(job("bulk", 5000, "now"), {dear, free1, free2}, nullptr);
  ASSERT_TRUE(cheap) << cheap.error().Words;
  EXPECT_TRUE(cheap->Split) << cheap->Words;
  EXPECT_EQ(cheap->Slices.size(), 2u);
}

TEST(ComputePlanner, RailJSONLeavesOutWhatIsAbsent) {
  Rail r = rail("local", "local_hardware", 20);
  r.Good = {"background"};
  // The match is on the whole text, so key order counts, as does writing whole doubles as 0 and
  // 20. The builder leaves LeftTokens absent, so no "leftTokens" key may appear.
  EXPECT_EQ(base::Marshal(ToJSON(r)),
            R"({"id":"local","label":"Llocal","kind":"local_hardware","owner":"person","provider":"p",)"
            R"("pricePer1k":{"input":0,"output":0},"tokensPerSecond":20,"good":["background"],"state":"ready"})");
}

}  // namespace
}  // namespace qvl::compute
