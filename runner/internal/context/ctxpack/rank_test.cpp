/*
 * Checks seeds, spread, ranking and touched paths against a small repository written to a
 * temporary folder. The fixture indexes the files, so import edges come from their text, and then
 * plants symbols by hand with chosen names, lines and doors. Expected orders depend on both, so a
 * change to either can shift several tests.
 */
#include "runner/internal/context/ctxpack/rank.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::ctxpack {
namespace {

using testing::Put;

SymbolRec Sym(const std::string& path, const std::string& name, int line, std::string door = "") {
  return {"sym:" + path + "#" + name, "func", name, recall::Fold(name), line, 0, line + 1, 0, std::move(door)};
}

class RankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& r = repo_.path();
    Put(r, {{"web/api/client.ts", "import { x } from '../lib'\n"},
            {"web/lib/index.ts", "import { y } from './deep'\n"},
            {"web/lib/deep.ts", "import { z } from './far'\n"},
            {"web/lib/far.ts", "export const z = 1\n"},
            {"web/other/client.ts", "export const c = 1\n"},
            {"store/store.go", "package store\n"},
            {"lib/a.ts", "export const a = 1\n"},
            {"lib/sub/b.ts", "export const b = 1\n"},
            {"main.ts", "import { a } from './lib'\n"}});
    auto idx = OpenIndex(ctx_, r);
    ASSERT_TRUE(idx);
    idx_ = *idx;
    ASSERT_TRUE(idx_->Refresh());
    // Two symbols in different files share the short name Fetch, which the ambiguity checks need;
    // fetch_all is the near miss that must not match.
    idx_->PutSymbols("web/api/client.ts", {Sym("web/api/client.ts", "Client.Fetch", 2)});
    idx_->PutSymbols("store/store.go", {Sym("store/store.go", "Store.Fetch", 1), Sym("store/store.go", "fetch_all", 4),
                                        Sym("store/store.go", "Dial", 6, "network")});
    idx_->PutSymbols("web/lib/deep.ts", {Sym("web/lib/deep.ts", "Deep", 0)});
    idx_->PutSymbols("web/lib/far.ts", {Sym("web/lib/far.ts", "Far", 0)});
  }
  testutil::TempHome home_{"rank-home-"};
  testutil::TempDir repo_{"rank-repo-"};
  Context ctx_;
  std::shared_ptr<Index> idx_;
};

TEST_F(RankTest, SeedsResolveWhatTheTaskNames) {
  // The leading "./", comma, brackets, backticks, closing slash and full stop fall away, and the
  // result is sorted, not in task order.
  EXPECT_EQ(Seeds(*idx_, "fix ./web/api/client.ts, then (store/) and `main.ts`."),
            (std::vector<std::string>{"main.ts", "store", "web/api/client.ts"}));
  // Two files are called client.ts, so the bare name picks neither; far.ts exists once and
  // resolves.
  EXPECT_TRUE(Seeds(*idx_, "client.ts is ambiguous; client.ts:12 too; plain words").empty());
  EXPECT_EQ(Seeds(*idx_, "far.ts"), std::vector<std::string>{"web/lib/far.ts"});
  std::string out;
  EXPECT_TRUE(ResolvePath(*idx_, ".\\web\\lib\\", &out));
  EXPECT_EQ(out, "web/lib");
  EXPECT_FALSE(ResolvePath(*idx_, "we", &out));
}

TEST_F(RankTest, SpreadCountsHopsAndDirectoryEdgesReachOnlyDirectFiles) {
  // The chain client.ts, index.ts, deep.ts, far.ts stands at hops 0 to 3, so a depth of 2 stops
  // before far.ts.
  auto hops = Spread(*idx_, {"web/api/client.ts"}, 2);
  EXPECT_EQ(hops["web/api/client.ts"], 0);
  EXPECT_EQ(hops["web/lib/index.ts"], 1);
  EXPECT_EQ(hops["web/lib/deep.ts"], 2);
  EXPECT_FALSE(hops.count("web/lib/far.ts"));
  // lib has no index.ts, so './lib' points at the folder itself.
  auto from_main = Spread(*idx_, {"main.ts"}, 2);
  EXPECT_TRUE(from_main.count("lib/a.ts"));
  EXPECT_FALSE(from_main.count("lib/sub/b.ts"));
  // A folder given as a seed takes in nested files too, even with no hops.
  auto dir = Spread(*idx_, {"lib"}, 0);
  EXPECT_EQ(dir.size(), 2u);
}

TEST_F(RankTest, RanksNamesThenReachThenDoors) {
  auto hits = Rank(*idx_, "make FETCH faster in web/api/client.ts", Seeds(*idx_, "web/api/client.ts"), 0);
  ASSERT_GE(hits.size(), 4u);
  // Both named exactly and both at depth 0: the lower id first.
  EXPECT_EQ(hits[0].ID, "sym:store/store.go#Store.Fetch");
  EXPECT_EQ(hits[1].ID, "sym:web/api/client.ts#Client.Fetch");
  EXPECT_EQ(hits[1].Why, "the task names \"Client.Fetch\" (ambiguous: 2 symbols answer to \"Fetch\")");
  EXPECT_TRUE(hits[1].Ambiguous);
  EXPECT_EQ(hits[2].ID, "sym:web/lib/deep.ts#Deep");
  EXPECT_EQ(hits[2].Why, "web/lib/deep.ts is 2 import(s) from a path the task names");
  EXPECT_EQ(hits[3].ID, "sym:store/store.go#Dial");
  EXPECT_EQ(hits[3].Why, "opens a door: network");
  EXPECT_EQ(hits[3].Depth, 3);
  for (const auto& h : hits) EXPECT_NE(h.Name, "fetch_all") << "fetch_all is two words";
}

TEST_F(RankTest, FoldedWordsAndLimits) {
  auto hits = Rank(*idx_, "the dyal", {}, 0);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].Name, "Dial");
  EXPECT_EQ(hits[0].Why, "the task says \"dyal\", which folds onto \"Dial\"");
  // Two symbols match "fetch", but the limit leaves one, so no collision remains to mark.
  auto one = Rank(*idx_, "fetch", {}, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].Ambiguous) << "only the hits of the list count";
  testutil::TempDir empty_repo("rank-empty-");
  auto empty = OpenIndex(ctx_, empty_repo.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Rank(**empty, "", {}, 0).empty());
}

TEST_F(RankTest, TouchedPaths) {
  std::vector<Hit> hits(2);
  hits[0].Path = "a/b.go";
  hits[1].Path = "top.go";
  // The blank and repeated seeds drop out, folder "a" is already listed, and a top-level file has
  // "." as its folder.
  EXPECT_EQ(TouchedPaths(hits, {"a", "", "a"}), (std::vector<std::string>{"a", "a/b.go", "top.go", "."}));
}

}  // namespace
}  // namespace qvl::ctxpack
