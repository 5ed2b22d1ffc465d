// The gathering of a lanes report: each source's failure as its gap (not
// linked, a board that answers 404, a control plane slower than the
// deadline, no working copy, a build server that fails), the deploys kept
// per environment and checked against the copy, and the gap words.
#include "runner/internal/delivery/lanegather/lanegather.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::lanegather {
namespace {

using namespace std::chrono_literals;

// A control plane that answers each path with a status, or an error.
struct Plane {
  // Guards `asked`, so that `fn`'s function may be called from several threads at once.
  std::mutex mu;
  std::vector<std::string> asked;
  std::function<Result<std::pair<int, std::string>>(const Context&, std::string_view)> answer;
  // The function holds a pointer to this Plane, so the Plane must outlive every gathering that
  // uses it. A request is noted before it is answered, so one that fails or never gets a reply
  // still shows up in `asked`.
  CloudFn fn() {
    return [this](const Context& ctx, std::string_view method, std::string_view path, const base::Json*) {
      {
        std::lock_guard lock(mu);
        asked.push_back(std::string(method) + " " + std::string(path));
      }
      // Called with the lock released: an answer that blocks until its Context ends would
      // otherwise hold up every other request.
      return answer(ctx, path);
    };
  }
};

class Board final : public CIBoard {
 public:
  explicit Board(bool fail) : fail_(fail) {}
  Result<std::string> Snapshot(const Context&, const std::vector<std::string>& shas) override {
    asked = shas.size();
    if (fail_) return Failf("build server down");
    return std::string("{}");
  }
  // Starts at 99 so that a 0 can come only from a Snapshot call with an empty list, not from a
  // call that was never made.
  size_t asked = 99;

 private:
  bool fail_;
};

// Lists are compared without regard to order, but a missing, extra or doubled entry still makes
// them differ.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GatherLanes, EachSourceThatCannotBeReadIsAGap) {
  struct Case {
    std::string name;
    std::function<Result<std::pair<int, std::string>>(const Context&, std::string_view)> answer;
    std::vector<std::string> gaps;
  };
  const std::string notBoard = "invalid character '<' looking for beginning of value";
  const std::vector<Case> cases = {
      {"not linked",
       [](const Context&, std::string_view) -> Result<std::pair<int, std::string>> {
         return Fail(Error(runnerkit::ErrNotLinked));
       },
       {"cards: this machine is not signed in (qvl login)", "feed: this machine is not signed in (qvl login)"}},
      {"board 404",
       [](const Context&, std::string_view path) -> Result<std::pair<int, std::string>> {
         // The 404 carries a body that is valid JSON, so its gap has to come from the status and
         // not from a failed parse.
         if (base::HasPrefix(path, "/api/board/")) return std::pair{404, std::string("{}")};
         return std::pair{503, std::string("")};
       },
       {"cards: the board answered 404", "feed: the delivery feed answered 503"}},
      {"slow",
       [](const Context& ctx, std::string_view) -> Result<std::pair<int, std::string>> {
         while (!ctx.Done()) std::this_thread::sleep_for(5ms);
         // Reached only once the Context has ended. The test passes Context::Background(), which
         // has no deadline, so it is the gathering that must set one; without it the loop above
         // would not end.
         return Fail(*ctx.Err());
       },
       {"cards: did not answer within 1.5s", "feed: did not answer within 1.5s"}},
      {"answers that are not JSON",
       [](const Context&, std::string_view) -> Result<std::pair<int, std::string>> {
         return std::pair{200, std::string("<html>")};
       },
       {"cards: " + notBoard, "feed: " + notBoard}},
  };
  for (const Case& c : cases) {
    // A fresh Plane for each case, so `asked` holds the requests of this case alone.
    Plane plane;
    plane.answer = c.answer;
    LaneOptions o;
    o.Cloud = plane.fn();
    const LaneReport r = GatherLanes(Context::Background(), o);
    std::vector<std::string> want = c.gaps;
    // `Dir` stays empty in each case, which adds exactly one git gap although git is the source of
    // both branches and merges. The absent build server adds none. The whole lists are compared,
    // so any other gap fails the case.
    want.push_back("git: no working copy given");
    EXPECT_EQ(sorted(r.Gaps), sorted(want)) << c.name;
    // No option sets this limit. The gathering passes 0 to the fold, as the deploy test below
    // checks, and the default fold reports 8 for it.
    EXPECT_EQ(r.WIPLimit, 8);
    // Both requests go out once in every case, even when one or both of them fail.
    EXPECT_EQ(sorted(plane.asked),
              sorted({"GET /api/board/board:tasks-qvl/cards?since=0", "GET /api/delivery/runs?limit=100"}))
        << c.name;
  }
}

TEST(GatherLanes, TheBuildServerAndTheBoardId) {
  Plane plane;
  plane.answer = [](const Context&, std::string_view) -> Result<std::pair<int, std::string>> {
    return std::pair{404, std::string()};
  };
  auto board = std::make_shared<Board>(true);
  LaneOptions o;
  // The space and the slash must be escaped, giving a%20b%2Fc; a bare slash would split the id
  // into two path segments.
  o.Board = "a b/c";
  o.CI = board;
  o.Cloud = plane.fn();
  const LaneReport r = GatherLanes(Context::Background(), o);
  EXPECT_EQ(board->asked, 0u);  // all commits
  // Looks for the one gap among several: cards and feed also answer 404 here, and no working copy
  // is given.
  EXPECT_NE(std::find(r.Gaps.begin(), r.Gaps.end(), "forgejo: build server down"), r.Gaps.end());
  EXPECT_NE(std::find(plane.asked.begin(), plane.asked.end(), "GET /api/board/a%20b%2Fc/cards?since=0"),
            plane.asked.end());
  // Without a build server there is no gap of its own.
  o.CI = nullptr;
  for (const auto& g : GatherLanes(Context::Background(), o).Gaps) EXPECT_FALSE(base::HasPrefix(g, "forgejo:")) << g;
}

TEST(GatherLanes, TheLatestDeployOfEachEnvironmentIsCheckedAgainstTheCopy) {
  Plane plane;
  plane.answer = [](const Context&, std::string_view path) -> Result<std::pair<int, std::string>> {
    // The body only has to arrive with a 200, because the card and feed readers below are replaced
    // and ignore it.
    return std::pair{200, std::string(path)};
  };
  const base::Time t0 = base::Time::FromUnixMilli(1'700'000'000'000);
  LaneOptions o;
  o.Dir = "/copy";
  o.Cloud = plane.fn();
  o.Now = [t0] { return t0; };
  o.Pieces.ParseCards = [](std::string_view) -> Result<std::vector<LaneCard>> { return std::vector<LaneCard>(2); };
  o.Pieces.ParseFeed = [t0](std::string_view) -> Result<std::pair<std::vector<LaneRun>, std::vector<LaneDeploy>>> {
    // For prod, ccccccc at t0 + 1 h replaces aaaaaaa at t0; for stage, bbbbbbb stays. Of the four
    // deploys just these two should be looked up in the copy.
    std::vector<LaneDeploy> d = {
        {.Env = "prod", .Revision = "aaaaaaa", .At = t0, .Keys = {}},
        {.Env = "stage", .Revision = "bbbbbbb", .At = t0, .Keys = {}},
        {.Env = "prod", .Revision = "ccccccc", .At = t0.Add(1h), .Keys = {}},
        {.Env = "stage", .Revision = "ddddddd", .At = t0, .Keys = {}},  // same time: the first stays
    };
    return std::pair{std::vector<LaneRun>(1), std::move(d)};
  };
  // Branches and merges both succeed with empty lists, so neither adds a gap and the only one
  // expected below is that of the stage deploy.
  o.Pieces.Branches = [](const Context&, const std::string&) -> Result<std::vector<LaneBranch>> {
    return std::vector<LaneBranch>{};
  };
  o.Pieces.Merges = [](const Context&, const std::string&) -> Result<std::vector<LanePR>> {
    return std::vector<LanePR>{};
  };
  std::vector<std::string> carried;
  o.Pieces.Carried = [&](const Context&, const std::string& dir, const std::string& rev)
      -> Result<std::vector<std::string>> {
    EXPECT_EQ(dir, "/copy");
    carried.push_back(rev);
    // This revision fails the lookup: its deploy is to be left out, and the gap has its own words
    // instead of git's error text.
    if (rev == "bbbbbbb") return Failf("fatal: bad object");
    return std::vector<std::string>{"QVL-1"};
  };
  LaneInput seen;
  // Stands in for the fold to capture its input. Each gathering overwrites `seen`, so the checks
  // after the second call look at the second input.
  o.Pieces.Lanes = [&](const LaneInput& in) {
    seen = in;
    return LaneReport{};
  };
  (void)GatherLanes(Context::Background(), o);
  EXPECT_EQ(sorted(carried), sorted({"ccccccc", "bbbbbbb"}));
  // An ASSERT, because the next lines index the first deploy.
  ASSERT_EQ(seen.Deploys.size(), 1u);
  EXPECT_EQ(seen.Deploys[0].Revision, "ccccccc");
  EXPECT_EQ(seen.Deploys[0].Keys, std::vector<std::string>{"QVL-1"});
  EXPECT_EQ(seen.Gaps, std::vector<std::string>{"deploy stage: revision bbbbbbb is not in this copy (fetch it)"});
  EXPECT_EQ(seen.Cards.size(), 2u);
  EXPECT_EQ(seen.Runs.size(), 1u);
  EXPECT_EQ(seen.Now, t0);
  EXPECT_EQ(seen.WIPLimit, 0);

  // Without a copy no deploy joins, and none is checked.
  o.Dir.clear();
  // Drops the lookups of the first gathering. The feed still yields its four deploys, so the empty
  // results below come from the missing folder alone.
  carried.clear();
  (void)GatherLanes(Context::Background(), o);
  EXPECT_TRUE(carried.empty());
  EXPECT_TRUE(seen.Deploys.empty());
}

TEST(GatherLanes, GapWordsAndTheReport) {
  EXPECT_EQ(laneWords(Error(std::string(300, 'x'))), std::string(120, 'x'));
  // The 120th byte falls inside a letter: the cut keeps whole ones.
  std::string russian;
  for (int i = 0; i < 20; ++i) russian += "Стоп записан на диск ";
  // One repeat is 38 bytes: 17 two-byte letters and 4 spaces. After the "x" there is room for 119
  // bytes, which is three repeats (114), two letters (4) and half of a third. The half is dropped,
  // leaving 118.
  EXPECT_EQ(laneWords(Error("x" + russian)), "x" + russian.substr(0, 118));
  // The not-linked error is recognised through its wrapping, and the added "cloud" does not appear
  // in the words.
  EXPECT_EQ(laneWords(Wrap(Error(runnerkit::ErrNotLinked), "cloud")), "this machine is not signed in (qvl login)");
  EXPECT_EQ(laneWords(Error(ErrDeadlineExceeded)), "did not answer within 1.5s");
  LaneInput in;
  in.Now = base::Time::FromUnixMilli(0);
  in.WIPLimit = 3;
  LaneReport r = Defaults().Lanes(in);
  // Empty lanes are written as [] and not left out, a limit of 3 is kept as given, and a report
  // without gaps has no key for them.
  EXPECT_EQ(base::Marshal(ToJSON(r)), R"({"at":"1970-01-01T00:00:00Z","lanes":[],"unlinked":[],"wip":0,"wipLimit":3})");
  Action a;
  // An unknown key is accepted but not carried over, as the text written back shows. A `kind` that
  // is not a string, or a value that is not an object, is refused.
  EXPECT_TRUE(FromJSON(base::Json{{"kind", "deploy"}, {"extra", 1}}, a));
  EXPECT_EQ(base::Marshal(ToJSON(a)), R"({"kind":"deploy"})");
  EXPECT_FALSE(FromJSON(base::Json{{"kind", 1}}, a));
  EXPECT_FALSE(FromJSON(base::Json::array(), a));
}

}  // namespace
}  // namespace qvl::lanegather
