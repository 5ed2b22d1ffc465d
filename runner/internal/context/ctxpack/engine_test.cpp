#include "runner/internal/context/ctxpack/engine.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "platform/testutil/no_threads.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/fake_source.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"

namespace qvl::ctxpack {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::Put;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(repo_.path(), "a.go", "package a\n\nfunc F() {\n}\n");
    Put(repo_.path(), "b.java", "class B {}\n");
    src_->table["a.go"] = {{"F", "", 12, 2, 5, 3, 1, "", false, ""}};
  }
  testutil::TempHome home_{"engine-home-"};
  testutil::TempDir repo_{"engine-repo-"};
  Context ctx_;
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
};

TEST_F(EngineTest, KindWords) {
  EXPECT_EQ(KindWord(12), "func");
  EXPECT_EQ(KindWord(23), "struct");
  EXPECT_EQ(KindWord(7), "symbol");
}

TEST(SymbolIDs, OverloadsGetIdsOfTheirOwnThatTheSameTextGivesAgain) {
  auto sym = [](std::string name, int line, std::string detail) {
    LspSymbol s;
    s.Name = std::move(name);
    s.Kind = 6;
    s.Line = line;
    s.Detail = std::move(detail);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<LspSymbol> syms;
    std::vector<std::string> ids;
  } cases[] = {
      {"a name defined once keeps its plain id",
       {sym("W.set", 5, "void (int)"), sym("W", 1, "struct")},
       {"sym:w.hpp#W.set", "sym:w.hpp#W"}},
      {"const and non-const overloads, told by their parameters and qualifiers",
       {sym("W.get", 4, "int () const"), sym("W.get", 3, "int ()")},
       {"sym:w.hpp#W.get() const", "sym:w.hpp#W.get()"}},
      {"return types and templates stand outside the key, blanks collapse",
       {sym("E.shared_from_this", 47, "shared_ptr<T>  ()"), sym("E.shared_from_this", 54, "shared_ptr<const T> () const"),
        sym("E.f", 60, "template void (const shared_ptr<X> *, Y *) const noexcept"), sym("E.f", 61, "void (int)")},
       {"sym:w.hpp#E.shared_from_this()", "sym:w.hpp#E.shared_from_this() const",
        "sym:w.hpp#E.f(const shared_ptr<X> *, Y *) const noexcept", "sym:w.hpp#E.f(int)"}},
      {"the same signature twice, or none: their place in the text",
       {sym("init", 9, "func()"), sym("init", 2, "func()"), sym("x", 20, ""), sym("x", 10, "")},
       {"sym:w.hpp#init()~2", "sym:w.hpp#init()~1", "sym:w.hpp#x~2", "sym:w.hpp#x~1"}},
      {"an id made for an overload never takes another symbol's",
       {sym("g", 1, "()"), sym("g", 2, "(int)"), sym("g()", 3, "")},
       {"sym:w.hpp#g()~1", "sym:w.hpp#g(int)", "sym:w.hpp#g()"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SymbolIDs("w.hpp", c.syms), c.ids) << c.what;
    // The same text read again, in any order, gives the same ids.
    std::vector<LspSymbol> back(c.syms.rbegin(), c.syms.rend());
    std::vector<std::string> want(c.ids.rbegin(), c.ids.rend());
    EXPECT_EQ(SymbolIDs("w.hpp", back), want) << c.what;
  }
}

// The index of a folder that was removed leaves the engine when another
// folder is indexed; a folder that stays keeps its index.
TEST_F(EngineTest, AGoneFolderLeavesItsIndexWhenAnotherComes) {
  testutil::TempDir gone("engine-gone-"), next("engine-next-");
  for (const auto* d : {&gone, &next}) Put(d->path(), "c.go", "package c\n");
  Engine eng(nullptr);
  auto kept = eng.Index(ctx_, repo_.path());
  auto went = eng.Index(ctx_, gone.path());
  ASSERT_TRUE(kept && went);
  std::weak_ptr<Index> kept_index = *kept, gone_index = *went;
  kept->reset();
  went->reset();
  ASSERT_TRUE(base::RemoveAll(gone.path()));
  ASSERT_TRUE(eng.Index(ctx_, next.path()));
  EXPECT_TRUE(gone_index.expired());
  ASSERT_FALSE(kept_index.expired());
  auto again = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kept_index.lock());
}

TEST_F(EngineTest, FastServerAnswersAtTheSymbolTier) {
  Engine eng(src_, 20s);
  auto idx = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx);
  TierAnswer t = eng.Symbols(ctx_, *idx, {"a.go", "b.java"});
  EXPECT_EQ(t.tier, "symbols");
  EXPECT_FALSE(t.warming);
  SymbolRec s;
  ASSERT_TRUE((*idx)->Symbol("sym:a.go#F", &s));
  EXPECT_EQ(s.Kind, "func");
  EXPECT_EQ(s.Fold, "f");
  EXPECT_EQ(s.Line, 2);
  EXPECT_EQ(s.EndLine, 3);
  // Read once per content: a second answer asks nothing.
  eng.Wait();
  int asked = src_->asked;
  t = eng.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_EQ(src_->asked, asked);
  // A later engine (another process) answers from what was written.
  Engine later(nullptr);
  auto idx2 = later.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx2);
  t = later.Symbols(ctx_, *idx2, {"a.go"});
  EXPECT_EQ(t.tier, "symbols");
}

TEST_F(EngineTest, SlowServerWarmsAndTheJobRunsOn) {
  src_->delay = 300ms;
  Engine eng(src_, 20ms);
  auto idx = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx);
  TierAnswer t = eng.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_EQ(t.tier, "skeleton");
  EXPECT_TRUE(t.warming);
  // While the job reads, a second answer starts nothing and is not warming.
  TierAnswer second = eng.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_FALSE(second.warming);
  eng.Wait();
  // One job asked once: the second answer started no other.
  EXPECT_EQ(src_->asked, 1);
  t = eng.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_EQ(t.tier, "symbols");
  EXPECT_FALSE(t.warming);
}

TEST_F(EngineTest, EndedCallerStillStartsTheJob) {
  Engine eng(src_, 20s);
  auto idx = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx);
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  src_->delay = 50ms;
  TierAnswer t = eng.Symbols(ended, *idx, {"a.go"});
  EXPECT_TRUE(t.warming);
  eng.Wait();
  EXPECT_TRUE((*idx)->HasSymbols({"a.go"}));
}

TEST_F(EngineTest, NoSourceOrNoServerMeansSkeletonWithoutWarming) {
  Engine none(nullptr);
  auto idx = none.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx);
  TierAnswer t = none.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_EQ(t.tier, "skeleton");
  EXPECT_FALSE(t.warming);
  Engine eng(src_, 20s);
  auto idx2 = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx2);
  t = eng.Symbols(ctx_, *idx2, {"b.java"});
  EXPECT_EQ(t.tier, "skeleton");
  EXPECT_FALSE(t.warming);
  EXPECT_EQ(src_->asked, 0);
}

TEST_F(EngineTest, EmptySymbolListMakesTheFileCurrent) {
  src_->table["a.go"] = {};
  Engine eng(src_, 20s);
  auto idx = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(idx);
  TierAnswer t = eng.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_EQ(t.tier, "skeleton");
  eng.Wait();
  (void)eng.Symbols(ctx_, *idx, {"a.go"});
  EXPECT_EQ(src_->asked, 1);
}

TEST_F(EngineTest, ConcurrentFirstAsksShareOneIndex) {
  Engine eng(nullptr);
  std::shared_ptr<Index> got[4];
  {
    std::vector<std::jthread> ts;
    for (auto& g : got)
      ts.emplace_back([&] {
        auto idx = eng.Index(ctx_, repo_.path());
        ASSERT_TRUE(idx);
        g = *idx;
      });
  }
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

// A burst of first asks for one root reads its tree once: the read holds
// until every caller has asked, and each caller's own look then runs on the
// one index all of them get.
TEST_F(EngineTest, ABurstOfFirstAsksReadsTheTreeOnce) {
  Engine eng(nullptr);
  constexpr int kCallers = 8;
  std::latch asking(kCallers);
  std::mutex mu;
  std::multiset<const Index*> looked_at;
  auto beside = [&](const Index& opened) {
    asking.wait();
    std::lock_guard lock(mu);
    looked_at.insert(&opened);
  };
  std::shared_ptr<Index> got[kCallers];
  {
    std::vector<std::jthread> ts;
    for (auto& g : got)
      ts.emplace_back([&] {
        asking.count_down();
        auto idx = eng.Index(ctx_, repo_.path(), beside);
        ASSERT_TRUE(idx) << idx.error().Message();
        g = *idx;
      });
  }
  ASSERT_TRUE(got[0]);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(looked_at.size(), size_t{kCallers});
  EXPECT_EQ(looked_at.count(got[0].get()), size_t{kCallers}) << "a caller read a copy of its own";
}

// A caller waiting for another's first read is released with its own end
// when its client leaves, while the read goes on for the one that started it.
TEST_F(EngineTest, AWaiterThatLeavesIsReleasedWhileTheReadGoesOn) {
  Engine eng(nullptr);
  std::latch reading(1), waiter_done(1);
  Result<std::shared_ptr<Index>> first = Fail(Error("not asked"));
  std::jthread opener([&] {
    first = eng.Index(ctx_, repo_.path(), [&](const Index&) {
      reading.count_down();
      waiter_done.wait();
    });
  });
  reading.wait();
  auto [left, leave] = WithCancel(ctx_);
  leave();
  auto waited = eng.Index(left, repo_.path());
  waiter_done.count_down();
  opener.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled)) << waited.error().Message();
  ASSERT_TRUE(first) << first.error().Message();
  auto again = eng.Index(ctx_, repo_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

// Where the system starts no thread, a detached job runs on the caller's
// thread and is waited for: never reported as under way when it never
// began, and the engine that counted it can still end.
TEST(EngineDetached, WithoutThreadsTheJobRunsOnTheCallersThread) {
  // The process's one deadline thread is started, as in any program that
  // has set a time limit before.
  {
    auto [limited, cancel] = WithTimeout(Context::Background(), 1h);
    cancel();
  }
  auto got = testutil::RunWithoutThreads(
      [] {
        bool ran = false;
        bool finished = false;
        {
          Engine eng(nullptr, 20ms);
          finished = eng.Detached(Context::Background(), "test/job", [&](const Context&) { ran = true; });
        }
        return std::string(ran ? "ran" : "not run") + (finished ? ", finished" : ", under way");
      },
      20s);
  ASSERT_TRUE(got.ran) << got.why;
  EXPECT_EQ(got.out, "ran, finished");
}

TEST(PackageFiles, DeeperPackagesKeepTheirFiles) {
  auto F = [](std::string p, std::string l) {
    FileRec f;
    f.Path = std::move(p);
    f.Lang = std::move(l);
    return f;
  };
  std::vector<FileRec> files = {F("main.go", "go"), F("sub/x.go", "go"), F("sub/deeper/y.go", "go"),
                                F("tools/t.go", "go"), F("web/a.ts", "ts")};
  std::vector<internal::Package> pkgs = {{".", "go"}, {"sub", "go"}, {"web", "ts"}};
  auto paths = [](const std::vector<FileRec>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.Path);
    return out;
  };
  EXPECT_EQ(paths(internal::PackageFiles(files, pkgs, ".", "go")),
            (std::vector<std::string>{"main.go", "tools/t.go"}));
  EXPECT_EQ(paths(internal::PackageFiles(files, pkgs, "sub", "go")),
            (std::vector<std::string>{"sub/deeper/y.go", "sub/x.go"}));
  EXPECT_EQ(paths(internal::PackageFiles(files, pkgs, "web", "ts")), std::vector<std::string>{"web/a.ts"});
}

}  // namespace
}  // namespace qvl::ctxpack
