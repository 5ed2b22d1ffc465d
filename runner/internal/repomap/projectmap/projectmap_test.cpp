/*
 * Exercises number grouping, the sharing of one inventory take between concurrent callers, the
 * folder, language and part summaries, and whole takes over a temporary repository. The two
 * concurrency tests hand shared() their own take functions and use latches and waitingFor() to fix
 * the order of events, so that they do not depend on timing. The fixture tests write a small tree,
 * take an inventory of it through the real index and compare counts, notes and layers. Several of
 * them then change the disk or the index and take again, which is what tells listed files from
 * files that are really there.
 */
#include "runner/internal/repomap/projectmap/projectmap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/index.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

namespace qvl::projectmap {
namespace {

using featuremap::testing::feat;

// The sign is no digit for the grouping, so -1234 gives "-1 234", and 100000 gives "100 000" with
// no separator in front.
TEST(ProjectMap, NumGroupsDigitsByThree) {
  struct Case {
    int64_t n;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, "0"}, {12, "12"}, {999, "999"}, {1000, "1 000"}, {34, "34"},
                                         {1234567, "1 234 567"}, {-1234, "-1 234"}, {100000, "100 000"}}) {
    EXPECT_EQ(num(c.n), c.want) << c.n;
  }
}

// Bytes is derived as ten per line, so a row built from these files has a size that follows its
// line count.
Counted file(std::string path, int64_t lines, std::string lang = "go") {
  return {.Path = std::move(path), .Lang = std::move(lang), .From = "context", .Lines = lines, .Bytes = lines * 10};
}

// A burst of asks for one inventory takes it once: the take holds until
// every other caller waits for it, and all of them get its answer; another
// key is taken on its own.
TEST(ProjectMap, ABurstOfAsksTakesTheInventoryOnce) {
  constexpr int kCallers = 8;
  std::atomic<int> taken{0};
  auto take = [&](const Context&) -> Result<Inventory> {
    // The take runs inside one caller and returns only once the other 7 are counted as waiting. If
    // it returned sooner, a late thread could find no take in progress and start a second one.
    EXPECT_TRUE(testutil::Eventually([&] { return waitingFor("burst") == kCallers - 1; }))
        << waitingFor("burst") << " callers wait";
    Inventory inv;
    // The running number of the take travels in Files, so each result shows which take produced
    // it: 1 for the burst, 2 for the other key.
    inv.Files = ++taken;
    return inv;
  };
  int64_t got[kCallers] = {};
  {
    // Each thread writes its own slot of got, and closing this block joins the threads before the
    // slots are read.
    std::vector<std::jthread> ts;
    for (auto& g : got)
      ts.emplace_back([&] {
        auto inv = shared(Context::Background(), "burst", take);
        ASSERT_TRUE(inv) << inv.error().Message();
        g = inv->Files;
      });
  }
  EXPECT_EQ(taken.load(), 1);
  for (auto g : got) EXPECT_EQ(g, 1);
  auto other = shared(Context::Background(), "another", [&](const Context&) -> Result<Inventory> {
    Inventory inv;
    inv.Files = ++taken;
    return inv;
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Files, 2);
}

// A waiter whose client leaves is released with its own end while the take
// goes on; a take whose own caller left is no answer for the waiters, which
// take it again instead of failing with another client's cancellation.
TEST(ProjectMap, WaitersAnswerForTheirOwnEndOnly) {
  // The first latch opens once the owner's take is running, the second holds that take open until
  // the test lets it end.
  std::latch taking(1), go_on(1);
  std::atomic<int> taken{0};
  auto [owner_ctx, owner_leaves] = WithCancel(Context::Background());
  Result<Inventory> owner = Fail(Error("not asked"));
  std::jthread first([&] {
    owner = shared(owner_ctx, "leaving", [&](const Context& c) -> Result<Inventory> {
      ++taken;
      taking.count_down();
      go_on.wait();
      // This is looked at only after go_on opens, and by then the owner has been cancelled, so the
      // take ends with that cancellation.
      if (c.Done()) return Fail(c.Err().value_or(Error(ErrCanceled)));
      return Inventory{};
    });
  });
  // Without this wait the call below could come first, become the owner itself and reach its
  // ADD_FAILURE.
  taking.wait();
  auto [left, leave] = WithCancel(Context::Background());
  // Cancelled before it asks: the call must come back with its own ErrCanceled although the
  // owner's take is still blocked on go_on.
  leave();
  auto waited = shared(left, "leaving", [&](const Context&) -> Result<Inventory> {
    ADD_FAILURE() << "a waiter that left took the inventory";
    return Inventory{};
  });
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled)) << waited.error().Message();

  // Starts as a failure, so the success expected below can only come from the waiter's own
  // assignment.
  Result<Inventory> second = Fail(Error("not asked"));
  std::latch asked(1);
  std::jthread waiter([&] {
    asked.count_down();
    second = shared(Context::Background(), "leaving", [&](const Context&) -> Result<Inventory> {
      ++taken;
      Inventory inv;
      inv.Files = 7;
      return inv;
    });
  });
  asked.wait();
  // The waiter waits for the owner's take before the owner leaves.
  ASSERT_TRUE(testutil::Eventually([] { return waitingFor("leaving") == 1; }));
  // The cancel must come before the release. The other way round, the take could still succeed
  // with an empty inventory, and the waiter would be handed Files 0 instead of its own 7.
  owner_leaves();
  go_on.count_down();
  // Both threads are joined before owner and second are read, since the threads write them.
  first.join();
  waiter.join();
  EXPECT_FALSE(owner);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Files, 7);
  // One take by the owner that left and one by the waiter; the caller that was cancelled
  // beforehand adds none.
  EXPECT_EQ(taken.load(), 2);
}

// The rows run from most lines to fewest: src has 10 + 30 + 1 = 41, lib 2 + 3 + 3 = 8, and the
// root's own main.go 5.
TEST(ProjectMap, FolderRowsShowChildrenOnlyForFoldersOfFolders) {
  auto rows = dirRows({file("main.go", 5), file("src/a/x.go", 10), file("src/b/y.go", 30), file("src/b/z.go", 1),
                       file("lib/own.go", 2), file("lib/p/q.go", 3), file("lib/r/s.go", 3)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Path, "src");
  EXPECT_EQ(rows[0].Lines, 41);
  ASSERT_EQ(rows[0].Children.size(), 2u);
  EXPECT_EQ(rows[0].Children[0].Path, "src/b");
  EXPECT_EQ(rows[0].Children[0].Files, 2);
  EXPECT_EQ(rows[1].Path, "lib");  // holds a file itself: no children
  EXPECT_TRUE(rows[1].Children.empty());
  EXPECT_EQ(rows[2].Path, ".");
  // go and ts tie at 9 lines (1 + 8 against 9) and go is expected first. The 100 lines without a
  // language get no row.
  auto langs = langRows({file("a.go", 1), file("b.ts", 9, "ts"), file("c.go", 8), file("d", 100, "")});
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0].Lang, "go");
  EXPECT_EQ(langs[0].Files, 2);
  EXPECT_EQ(langs[1].Lang, "ts");
}

// A child counts towards Total and its source but not towards Top: a and b are 2, with a1 they are
// 3. Doors are merged over the levels, without repeats and in sorted order.
TEST(ProjectMap, PartsCountEveryLevelBySource) {
  featuremap::Doc d;
  auto declared = feat("a", {"a.go"}, "declared");
  declared.Outward = {"net", "db"};
  auto child = feat("a1", {"a.go"}, "described");
  child.Outward = {"net"};
  declared.Children = {child};
  d.Features = {declared, feat("b", {"b.go"})};
  d.Generated = "2026-01-01T00:00:00Z";
  Parts p = partsOf(d);
  EXPECT_EQ(p.Top, 2);
  EXPECT_EQ(p.Total, 3);
  EXPECT_EQ(p.Declared, 1);
  EXPECT_EQ(p.Described, 1);
  EXPECT_EQ(p.Inferred, 1);
  EXPECT_EQ(p.Taken, "2026-01-01T00:00:00Z");
  EXPECT_EQ(p.Outward, (std::vector<std::string>{"db", "net"}));
}

// The fixture has the name of the function under test. Inside a TEST_F body the plain name finds
// the class, while projectmap::Take finds the function, because qualified lookup prefers the
// namespace's own members to those of the unnamed namespace.
class Take : public featuremap::testing::RepoTest {};

TEST_F(Take, CountsSourceOnlyAndNamesMissingLayers) {
  gitInit();
  write(".gitignore", "gen/\n");
  write("go.mod", "module example.com/m\n");
  write("main.go", "package main\n\nfunc main() {}\n");
  write("src/a/a.go", "package a\n");
  write("src/b/b.go", "package b\nvar B = 1\n");
  write("gen/out.go", "package gen\n");
  write("README.md", "# m\n\nhello\n");
  // Index the tree, then take one file away.
  auto first = projectmap::Take(Context::Background(), root_, true, false);
  ASSERT_TRUE(first) << first.error().Message();
  // The dropped file is gen/out.go, which .gitignore covers. The four counted are main.go, a.go,
  // b.go and README.md; go.mod is not among them.
  EXPECT_EQ(first->Dropped, 1);
  EXPECT_EQ(first->Gone, 0);
  EXPECT_EQ(first->Files, 4);
  // The index still lists b.go after this, so the next take has to notice the loss on disk: Files
  // falls from 4 to 3 and Gone rises to 1.
  ASSERT_TRUE(base::Remove(root_ + "/src/b/b.go"));
  auto inv = projectmap::Take(Context::Background(), root_, false, true);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Root, root_);
  EXPECT_EQ(inv->Files, 3);
  EXPECT_EQ(inv->Gone, 1);
  EXPECT_EQ(inv->Dropped, 1);
  EXPECT_EQ(inv->Packages, 1);
  EXPECT_TRUE(inv->DriftAsked);
  // The flag makes a missing docs row fail the test; the loop alone would pass without one.
  bool docs = false;
  for (const auto& l : inv->Langs) {
    if (l.Lang == "docs") {
      docs = true;
      EXPECT_EQ(l.From, "features");
      EXPECT_EQ(l.Files, 1);
      EXPECT_EQ(l.Lines, 3);
    }
  }
  EXPECT_TRUE(docs);
  ASSERT_EQ(inv->Layers.size(), 3u);
  EXPECT_TRUE(inv->Layers[0].Present);
  EXPECT_FALSE(inv->Layers[1].Present);
  EXPECT_EQ(inv->Layers[1].Says, "this repository has not said what it is made of");
  EXPECT_EQ(inv->Layers[2].Says, "1 packages");
  ASSERT_GE(inv->Notes.size(), 2u);
  EXPECT_EQ(inv->Notes[0],
            "1 indexed files are not counted: this repository ignores them or they live in build output (the context "
            "index walks a name list and never asks git)");
  EXPECT_TRUE(inv->Notes[1].starts_with("1 files the index still lists are gone from disk")) << inv->Notes[1];
  auto j = ToJSON(*inv);
  EXPECT_EQ(j["driftAsked"], base::Json(true));
  EXPECT_EQ(j["layers"][2]["name"], base::Json("packages"));
  // When nothing drifted the key has to be left out, not written as an empty list.
  EXPECT_FALSE(j.contains("drift") && j["drift"].as_array().empty());
}

// A working copy nobody indexed here is counted as it stands, not as an
// empty index says: the first look indexes it.
TEST_F(Take, ATreeNeverIndexedCountsItsOwnFiles) {
  gitInit();
  write("main.go", "package main\n\nfunc main() {}\n");
  write("lib/lib.go", "package lib\n");
  auto inv = projectmap::Take(Context::Background(), root_, false, false);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Files, 2);
  // Three lines of main.go and one of lib.go.
  EXPECT_EQ(inv->Lines, 4);
  EXPECT_TRUE(inv->Layers[0].Present);
  EXPECT_TRUE(inv->Layers[0].Says.starts_with("2 files listed, taken ")) << inv->Layers[0].Says;
  // The message after the macro is evaluated only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(inv->Notes.empty()) << inv->Notes.front();
}

TEST_F(Take, NeverReadsThroughALinkOutOfTheRoot) {
  gitInit();
  write("main.go", "package main\n");
  ASSERT_TRUE(base::MkdirAll(temp_.path() + "/outside", 0755));
  // Four lines: had the link been followed, Lines below would be 5 instead of 1.
  ASSERT_TRUE(base::WriteFileAtomic(temp_.path() + "/outside/secret.go", "package secret\n\n\n\n", 0644));
  ASSERT_EQ(::symlink((temp_.path() + "/outside/secret.go").c_str(), (root_ + "/leak.go").c_str()), 0);
  auto first = projectmap::Take(Context::Background(), root_, true, false);
  ASSERT_TRUE(first) << first.error().Message();
  // Whether or not the index lists the link, it is made to list it here.
  auto dir = ctxpack::IndexDir(Context::Background(), root_);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto lines = base::ReadFile(*dir + "/files.jsonl");
  ASSERT_TRUE(lines);
  // A hand-made record is added to the index's own list, so the take has to judge the path on disk
  // rather than rely on what was indexed.
  ctxpack::FileRec leak{.Path = "leak.go", .Lang = "go", .Hash = "x", .Bytes = 16, .Imports = {}, .Mod = 0};
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/files.jsonl", *lines + ctxpack::internal::EncodeFile(leak) + "\n"));
  auto inv = projectmap::Take(Context::Background(), root_, false, false);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Files, 1);
  EXPECT_EQ(inv->Lines, 1);
  // At least one, because the index may have listed the link by itself already, beside the record
  // added here.
  EXPECT_GE(inv->Gone, 1);
}

TEST_F(Take, AnEmptyTreeHasNoLayers) {
  auto inv = projectmap::Take(Context::Background(), root_, false, false);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Files, 0);
  EXPECT_EQ(inv->Layers[0].Says, "nobody has indexed this tree here");
  EXPECT_EQ(inv->Layers[0].Build, "qvl context outline");
  EXPECT_EQ(inv->Layers[2].Says, "no package manifest anywhere under this root");
  EXPECT_FALSE(inv->Layers[2].Present);
  EXPECT_FALSE(inv->DriftAsked);
  // An empty list has to be written as an array, not as null.
  EXPECT_EQ(base::Marshal(ToJSON(*inv)["dirs"]), "[]");
}

}  // namespace
}  // namespace qvl::projectmap
