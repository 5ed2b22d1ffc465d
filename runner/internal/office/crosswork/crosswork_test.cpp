/*
 * Exercises the crosswork library from the bottom up: floor links between claims, the choice of
 * pairs worth a question, the model judge with its ledger, and the engine that joins them through
 * a memo. Time is pinned to kNow and passed in, so leases and memo lifetimes are decided without
 * waiting. The judge and engine tests share a fixture whose fake endpoint gives one canned reply
 * until Answer or SetReply replaces it, so the reply has to be set before Ask or Links runs.
 */
#include "runner/internal/office/crosswork/crosswork.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/decide/fakes_test.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::crosswork {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Dereferences the parse result unchecked, so it is fit for well-formed literals alone.
base::Time At(std::string_view s) { return *base::ParseRFC3339(s); }
const base::Time kNow = At("2026-03-05T14:00:00Z");
// Two hours after kNow, while kGone is one hour before it. Both stay text because Intent carries
// the lease as written.
constexpr const char* kLive = "2026-03-05T16:00:00Z";
constexpr const char* kGone = "2026-03-05T13:00:00Z";

// Leaves LastSaid empty, so significant words come from the task alone; Room and Role stay empty
// too.
Intent I(std::string id, std::vector<std::string> paths, std::vector<std::string> dirty, std::string lease,
         std::string task = "") {
  return Intent{.AgentID = std::move(id), .Task = std::move(task), .Paths = std::move(paths),
                .Dirty = std::move(dirty), .Lease = std::move(lease)};
}

TEST(Floor, CollisionOverlapGhostAndNothing) {
  struct Case {
    const char* name;
    std::vector<Intent> intents;
    std::vector<Link> want;
  };
  // The first case lists b before a and still expects A to be "a". An empty lease, like one that
  // does not parse, counts as unexpired, which is why the second case overlaps. In the ghost case
  // the dirty path lies under old's place and outside new's own, and only old's lease has run out.
  // For four places the reason names the first and counts the rest, 4 - 1 = 3.
  const std::vector<Case> cases = {
      {"collision whatever the leases",
       {I("b", {"src"}, {"src/x.go"}, kGone), I("a", {"src/x.go"}, {"src/x.go"}, kGone)},
       {{"a", "b", "collision", "floor", "Both have uncommitted edits in src/x.go", {"src/x.go"}, 0}}},
      {"overlap names the shorter place",
       {I("a", {"src/app"}, {}, kLive), I("b", {"src/app/view.ts"}, {}, "")},
       {{"a", "b", "overlap", "floor", "Both hold src/app", {"src/app"}, 0}}},
      {"ghost on an expired lease",
       {I("old", {"docs"}, {}, kGone), I("new", {"web"}, {"docs/a.md"}, kLive)},
       {{"new", "old", "ghost", "floor", "old still holds docs on an expired lease", {"docs"}, 0}}},
      {"both expired", {I("a", {"docs"}, {}, kGone), I("b", {"docs"}, {}, kGone)}, {}},
      {"a lease that is no time never expires", {I("a", {"docs"}, {}, "soon"), I("b", {"docs"}, {}, kLive)},
       {{"a", "b", "overlap", "floor", "Both hold docs", {"docs"}, 0}}},
      {"four places",
       {I("a", {"p1", "p2", "p3", "p4"}, {}, kLive), I("b", {"p4", "p3", "p2", "p1"}, {}, kLive)},
       {{"a", "b", "overlap", "floor", "Both hold p1 and 3 more places", {"p1", "p2", "p3", "p4"}, 0}}},
  };
  // Link equality compares every field, so reason wording, path order and cost are pinned along
  // with the kind.
  for (const auto& c : cases) EXPECT_EQ(Floor(c.intents, kNow), c.want) << c.name;
}

TEST(Floor, CollectReadsClaimsLastWordsAndDirtyPaths) {
  testutil::TempDir dir;
  const std::string hub = dir.sub("hub");
  // Saved two hours before kNow for one hour, so this lease ends at 13:00, while the next claim's
  // runs until 16:00.
  ASSERT_TRUE(agenthub::Save(hub, kNow.Add(-2h), 1h, agenthub::Claim{.ID = "old", .Task = "t1", .Paths = {"docs"}}));
  ASSERT_TRUE(agenthub::Save(hub, kNow, 2h, agenthub::Claim{.ID = "new", .Task = "t2", .Paths = {"docs/a.md"}, .Room = "r"}));
  // Both messages carry the same time, so the later post has to win by its position in the room.
  ASSERT_TRUE(agenthub::Post(hub, "r", "new", "say", "first", kNow));
  ASSERT_TRUE(agenthub::Post(hub, "r", "new", "say", "last words", kNow));
  const auto intents = Collect(hub, {"docs/a.md", "src/x.go"});
  ASSERT_EQ(intents.size(), 2u);
  // "old" was saved first; the order comes from the ids.
  EXPECT_EQ(intents[0].AgentID, "new");
  EXPECT_EQ(intents[0].LastSaid, "last words");
  EXPECT_EQ(intents[0].Room, "r");
  // A claim saved without a room reports its own id as the room.
  EXPECT_EQ(intents[1].Room, "old");
  // src/x.go lies in neither claim's places and is dropped.
  EXPECT_EQ(intents[1].Dirty, (std::vector<std::string>{"docs/a.md"}));
  // One list of uncommitted paths for the whole copy: the file lies in both
  // claims' places, so the pair collides rather than haunts.
  const auto links = Floor(intents, kNow);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Kind, "collision");
  EXPECT_TRUE(Collect(dir.sub("nowhere"), {}).empty());
}

TEST(Candidates, SharedWordsOrNeighbouringPlaces) {
  const std::vector<Intent> intents = {
      I("a", {"x/one"}, {}, kLive, "Rewrite billing export"),
      I("b", {"y/two"}, {}, kLive, "billing export tests"),
      I("c", {"web/src/app.ts"}, {}, kLive, "tests"),
      I("d", {"web/src/lib.ts"}, {}, kLive, "tests"),
      I("e", {"web/a"}, {}, kLive, "tests"),
      I("f", {"web/b"}, {}, kLive, "tests"),
  };
  // a and b meet through "billing" and "export", c and d through the shared folder web/src. e and
  // f share just the top folder web, which is not near enough. The word "tests", common to five of
  // the tasks, links nobody, so it must be a stop word.
  EXPECT_EQ(Candidates(intents, {}), (std::vector<Pair>{{"a", "b"}, {"c", "d"}}));
  // The link has ids and no kind: being linked at all removes the pair.
  EXPECT_EQ(Candidates(intents, {Link{.A = "a", .B = "b"}}), (std::vector<Pair>{{"c", "d"}}));
  // "Чиню" has four letters but eight bytes, so length is counted in letters. "проверка" is long
  // enough and still missing, being a stop word. The hyphen splits its word in two, and the result
  // is sorted rather than in reading order.
  EXPECT_EQ(SignificantWords(I("z", {}, {}, "", "Чиню проверка платежей, billing-export!")),
            (std::vector<std::string>{"billing", "export", "платежей"}));
}

// The decision endpoint answers one relation and cost for every question.
class JudgeTest : public ::testing::Test {
 protected:
  void Answer(const std::string& relation, double cost, bool mismatch = false) {
    Json r = decide::testing::FakeDoor::ReadOnlyResult();
    r["contract"] = "crosswork";
    r["modelMismatch"] = mismatch;
    if (mismatch) r["modelAnswered"] = "other-model";
    r["answers"] = Json{{"relation", {{"type", "choice"}, {"choice", relation}, {"confidence", 0.9}}},
                        {"cost", {{"type", "score"}, {"score", cost}, {"confidence", 0.9}}}};
    door_.SetReply(200, base::Marshal(r));
  }
  // Uses EXPECT because ASSERT needs a void function. After a failure the test goes on with an
  // empty judge that has no client.
  Judge Make() {
    auto j = NewJudge(decide::New(door_.URL(), "t", 5s, std::nullopt, "personal", "strict", std::nullopt));
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : Judge{};
  }
  // GoogleTest builds a new fixture for each test, so ledger lines and request counts start from
  // zero.
  decide::testing::TempHome home_;
  decide::testing::FakeDoor door_;
  Intent a_ = I("a", {"x/one"}, {}, kLive, "Rewrite billing export");
  Intent b_ = I("b", {"y/two"}, {}, kLive, "billing export tests");
};

TEST_F(JudgeTest, ThresholdsDecideAndTheLedgerSaysSo) {
  struct Case {
    const char* relation;
    double cost;
    const char* kind;  // "" for no link
    const char* verdict;
    const char* rule;
  };
  // The rows bracket each threshold: "related" is still silent at 2 and links at 2.5, while
  // "duplicate" and "conflict" are silent at 1 and link at 2. "unrelated" stays silent even at 4,
  // under a rule of its own rather than below_threshold.
  const Case cases[] = {
      {"related", 2, "", "silent", "model:below_threshold"},
      {"related", 2.5, "related", "related", "model:related"},
      {"duplicate", 1, "", "silent", "model:below_threshold"},
      {"duplicate", 2, "duplicate", "duplicate", "model:duplicate"},
      {"conflict", 1, "", "silent", "model:below_threshold"},
      {"conflict", 2, "conflict", "conflict", "model:conflict"},
      {"unrelated", 4, "", "silent", "model:unrelated"},
  };
  Judge j = Make();
  size_t n = 0;
  for (const auto& c : cases) {
    Answer(c.relation, c.cost);
    // Asked as (b, a) so that the check on A proves the judge orders the ids itself.
    auto r = j.Ask(Context::Background(), b_, a_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->second, std::string(c.kind) != "") << c.relation << " " << c.cost;
    if (r->second) {
      EXPECT_EQ(r->first.Kind, c.kind);
      EXPECT_EQ(r->first.A, "a");
      EXPECT_EQ(r->first.Source, "model");
    }
    const auto lines = decide::testing::ReadLedger(home_.Ledger());
    // One ledger line per question, silent verdicts included. The assertion also guards the back()
    // calls below.
    ASSERT_EQ(lines.size(), ++n);
    EXPECT_EQ(lines.back()["mode"].as_string(), "live");
    EXPECT_EQ(lines.back()["decideAction"].as_string(), c.verdict);
    EXPECT_EQ(lines.back()["decideRule"].as_string(), c.rule);
    EXPECT_EQ(lines.back()["finalAction"].as_string(), c.verdict);
  }
  // The state carries both tasks and held paths, nothing else of the intents.
  auto seen = door_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(base::Contains(seen.back().body, "Rewrite billing export")) << seen.back().body;

  // A cost of 4 would link in live mode, so the mismatch alone is what holds the link back and
  // turns the ledger line to shadow.
  Answer("duplicate", 4, /*mismatch=*/true);
  auto shadow = j.Ask(Context::Background(), a_, b_);
  ASSERT_TRUE(shadow);
  EXPECT_FALSE(shadow->second);
  const auto lines = decide::testing::ReadLedger(home_.Ledger());
  EXPECT_EQ(lines.back()["mode"].as_string(), "shadow");
  EXPECT_EQ(lines.back()["finalAction"].as_string(), "silent");

  // A refused request comes back as an error, distinct from "no link", and still leaves a ledger
  // line with its failure.
  door_.SetReply(500, "{}");
  EXPECT_FALSE(j.Ask(Context::Background(), a_, b_));
  EXPECT_FALSE(decide::testing::ReadLedger(home_.Ledger()).back()["failure"].as_string().empty());
}

TEST_F(JudgeTest, AtMostThreeQuestionsACallAndTheMemoAnswersAgain) {
  Answer("duplicate", 3);
  std::vector<Intent> intents;
  // With no paths there can be no floor links or neighbouring places; the shared task words make
  // all 4 * 3 / 2 = 6 pairs candidates.
  for (const char* id : {"a", "b", "c", "d"}) intents.push_back(I(id, {}, {}, kLive, "billing export"));
  // Six candidate pairs; three are asked, the walk stops at the fourth.
  Memo memo(10min);
  // The engine keeps a bare pointer, so the memo is declared first and outlives it. Cap 0 stands
  // for three questions.
  Engine eng{Make(), &memo, 0};
  auto [first, asked] = eng.Links(Context::Background(), intents, kNow);
  EXPECT_TRUE(asked);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(door_.Requests().size(), 3u);
  // The next call reads those three from the memo and asks three more.
  auto [second, again] = eng.Links(Context::Background(), intents, kNow.Add(1min));
  EXPECT_EQ(second.size(), 6u);
  EXPECT_EQ(door_.Requests().size(), 6u);
  // Past the memo's life every pair is asked again.
  (void)eng.Links(Context::Background(), intents, kNow.Add(20min));
  // Both batches have expired by minute 11, but the cap still holds the call to three questions: 6
  // + 3 = 9.
  EXPECT_EQ(door_.Requests().size(), 9u);
  // Without a client the floor links stand alone.
  Engine bare{Judge{}, &memo, 0};
  // The shared memo already holds found links for these pairs, yet none appear: without a client,
  // remembered verdicts are not served either.
  auto [floor, consulted] = bare.Links(Context::Background(), intents, kNow);
  EXPECT_FALSE(consulted);
  EXPECT_TRUE(floor.empty());
}

TEST(Memo, KeyIgnoresOrderDirtAndLeases) {
  Intent a = I("a", {"x"}, {"x/1"}, kLive, "t");
  Intent b = I("b", {"y"}, {}, "", "u");
  EXPECT_EQ(MemoKey(a, b), MemoKey(b, a));
  Intent a2 = a;
  a2.Dirty = {};
  a2.Lease = kGone;
  // A new edit or a renewed lease leaves the key alone, so the remembered verdict still applies; a
  // changed task, below, causes a new question.
  EXPECT_EQ(MemoKey(a2, b), MemoKey(a, b));
  a2.Task = "other";
  EXPECT_NE(MemoKey(a2, b), MemoKey(a, b));
  // A SHA-256 digest is 32 bytes, two hex digits each.
  EXPECT_EQ(MemoKey(a, b).size(), 64u);
}

}  // namespace
}  // namespace qvl::crosswork
