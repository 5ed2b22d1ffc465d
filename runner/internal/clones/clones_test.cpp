/*
 * Drives clones::Registry against real files in a temporary folder: births and refusals,
 * retirement, the book's size limit, damaged books, and the pulse behind a clone. The first three
 * tests pass a null factory, so the book alone is under test; the last supplies one. Two of them
 * check what was written by opening a second Registry on the same path. Order matters inside a
 * test, since later expectations build on the clones born and retired before.
 */
#include "runner/internal/clones/clones.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::clones {
namespace {

using namespace std::chrono_literals;

// Hands the registry a time one second later at each call, so no two births share a moment and the
// oldest-first order of List is fixed.
struct Clock {
  std::mutex mu;
  base::Time now = base::Time::FromUnix(1'800'000'000).UTC();
  base::Time next() {
    std::lock_guard l(mu);
    now = now.Add(1s);
    return now;
  }
};

TEST(Clones, BirthRulesInOrder) {
  testutil::TempDir home("clones");
  Clock clock;
  Registry reg(Context::Background(), home.sub("q/clones.json"), nullptr, nullptr, [&] { return clock.next(); });
  // The blank parent becomes "qor" and the empty born_by becomes "person". "Commit" and " push "
  // come back trimmed and in lower case, while "clone" and "dance" are dropped without failing the
  // birth.
  auto app = reg.Create("", " ", "app", {"Commit", " push ", "clone", "dance"}, "");
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(app->Name, "QOR of app");
  EXPECT_EQ(app->Parent, "qor");
  EXPECT_EQ(app->BornBy, "person");
  EXPECT_EQ(app->Kinds, (std::vector<std::string>{"commit", "push"}));
  EXPECT_EQ(app->ID.size(), 10u);

  struct Case {
    std::string name, parent, repo;
    const Sentinel* err;  // null: born
  };
  // The cases share one registry and run in this order. "app/feature" and "MyAppNext" count as
  // inside "app" and are born, which leaves three alive for the limit check below.
  for (const Case& c : {
           Case{"blank repo", "", "  ", &ErrNoRepo},
           Case{"unknown parent", "nope", "app/x", &ErrBadParent},
           Case{"wider than the parent", app->ID, "lib", &ErrWider},
           Case{"same repository in another case", "", "APP", &ErrRepoTaken},
           Case{"child of a worktree", app->ID, "app/feature", nullptr},
           Case{"child by substring", app->ID, "MyAppNext", nullptr},
       }) {
    auto got = reg.Create("", c.parent, c.repo, {}, "");
    if (c.err == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), *c.err)) << c.name << ": " << got.error().Message();
    }
  }
  // Eight alive at most; retired ones do not count.
  for (int i = 3; i < 8; ++i) ASSERT_TRUE(reg.Create("", "", "r" + std::to_string(i), {}, ""));
  // Three alive from the table plus r3 to r7 make eight, so this birth meets the limit.
  auto ninth = reg.Create("", "", "r9", {}, "");
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), ErrTooMany));
  // Retiring app frees its place and its repository, so "APP" can be born further down. Its ID
  // stays dead: it cannot be retired twice, enabled, or named as a parent.
  ASSERT_TRUE(reg.Retire(app->ID));
  EXPECT_TRUE(Is(reg.Retire(app->ID).error(), ErrNoClone));
  EXPECT_TRUE(Is(reg.SetEnabled(app->ID, true).error(), ErrNoClone));
  EXPECT_TRUE(Is(reg.Create("", app->ID, "app/y", {}, "").error(), ErrBadParent));
  auto again = reg.Create("", "", "APP", {}, "pulse");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->BornBy, "pulse");

  // Living first, each group oldest first; the retired one's pulse is off.
  auto views = reg.List();
  // Seven living clones remain after the retirement, the new birth makes eight, and the retired
  // one makes nine. Index 7 is thus the youngest living clone.
  ASSERT_EQ(views.size(), 9u);
  EXPECT_EQ(views.back().clone.ID, app->ID);
  EXPECT_EQ(views.back().pulse.Reason, "retired");
  EXPECT_EQ(views.back().pulse.Focus, "app");
  EXPECT_EQ(views.front().clone.Repo, "app/feature");
  EXPECT_EQ(views[7].clone.ID, again->ID);

  // The book holds every clone, the retired one for good.
  Registry reread(Context::Background(), home.sub("q/clones.json"), nullptr, nullptr, nullptr);
  auto list = reread.List();
  ASSERT_EQ(list.size(), 9u);
  EXPECT_FALSE(list.back().Live());
  EXPECT_TRUE(reread.HasRepo("app"));
}

// A book larger than it is read back was written, and at the next start
// read as none: every clone was forgotten, the living ones too.
TEST(Clones, ABirthThatWouldOutgrowTheBookIsRefusedAndTheBookStillLoads) {
  testutil::TempDir home("clones-book");
  Clock clock;
  Registry reg(Context::Background(), home.sub("q/clones.json"), nullptr, nullptr, [&] { return clock.next(); });
  auto app = reg.Create("", "", "app", {}, "");
  ASSERT_TRUE(app) << app.error().Message();
  // Each "<" is written as six bytes.
  auto big = reg.Create(std::string(kMaxBookBytes / 6, '<'), "", "lib", {}, "");
  // kMaxBookBytes / 6 is 699050, and six bytes for each makes 4194300, four short of the limit;
  // the JSON around the name carries the book past it.
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrBookFull)) << big.error().Message();
  EXPECT_FALSE(reg.HasRepo("lib"));
  Registry reread(Context::Background(), home.sub("q/clones.json"), nullptr, nullptr, nullptr);
  auto list = reread.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].clone.ID, app->ID);
}

// A book that cannot be read starts the registry empty; its next change
// writes a new book, and the old one, clones and all, is kept beside it.
TEST(Clones, AnUnreadableBookIsKeptAsideNotWrittenOver) {
  // Its JSON is valid, so this book is refused for its size alone. The other three are cut short,
  // not an object, and an object whose clones is not a list.
  const std::string too_big = "{\"clones\":[]}" + std::string(kMaxBookBytes, ' ');
  for (const std::string& damaged : {std::string("{\"clones\":[{\"id\":\"abc\""), std::string("[1,2]"),
                                     std::string("{\"clones\":7}"), too_big}) {
    testutil::TempDir home("clones-damaged");
    const std::string path = home.sub("clones.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, damaged, 0600));
    Clock clock;
    {
      Registry reg(Context::Background(), path, nullptr, nullptr, [&] { return clock.next(); });
      EXPECT_TRUE(reg.List().empty());
      ASSERT_TRUE(reg.Create("", "", "app", {}, ""));
    }
    auto kept = base::ReadFile(path + ".broken");
    ASSERT_TRUE(kept) << damaged.substr(0, 40) << ": " << kept.error().Message();
    EXPECT_EQ(*kept, damaged);
    Registry reread(Context::Background(), path, nullptr, nullptr, nullptr);
    EXPECT_TRUE(reread.HasRepo("app")) << damaged.substr(0, 40);
  }
}

TEST(Clones, EachLivingCloneHasItsOwnPulse) {
  testutil::TempDir home("clones-pulse");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Factory factory = [&](const Clone& c) {
    pulse::Config cfg;
    cfg.StatePath = home.sub("pulse-" + c.ID + ".json");
    cfg.FocusRepo = c.Repo;
    cfg.Kinds = c.Kinds;
    cfg.DailyCeiling = 8;
    return std::make_shared<pulse::Service>(std::move(cfg));
  };
  {
    Registry reg(ctx, home.sub("clones.json"), factory, nullptr, nullptr);
    auto c = reg.Create("Watcher", "", "app", {"note"}, "");
    ASSERT_TRUE(c);
    auto svc = reg.Service(c->ID);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->GetStatus().Ceiling, 8);
    EXPECT_EQ(svc->GetStatus().Focus, "app");
    EXPECT_TRUE(base::Exists(home.sub("pulse-" + c->ID + ".json")));
    ASSERT_TRUE(reg.SetEnabled(c->ID, false));
    // The service fetched before the change obeys it: its next Tick answers "off".
    EXPECT_EQ(svc->Tick(Context::Background()).Outcome, "off");
    ASSERT_TRUE(reg.Retire(c->ID));
    EXPECT_EQ(reg.Service(c->ID), nullptr);
  }
  cancel();
}

}  // namespace
}  // namespace qvl::clones
