#include "runner/internal/codemap/importer/service.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::importer {
namespace {

// A probe that opens a package into `files` children, or fails.
class CountingProbe : public Probe {
 public:
  explicit CountingProbe(int files, bool fail = false) : files_(files), fail_(fail) {}
  std::vector<Door> Doors() const override { return {}; }
  std::string Lang() const override { return "go"; }
  Result<Expansion> Expand(const Context&, const std::string&, const Node& node) override {
    if (fail_) return Failf("probe down");
    Expansion out;
    for (int i = 0; i < files_; ++i) {
      Node f;
      f.ID = "file:f" + std::to_string(i) + ".go";
      f.Level = "file";
      f.Lang = "go";
      out.nodes.push_back(f);
      out.edges.push_back({node.ID, f.ID, "contains"});
    }
    out.edges.push_back({node.ID, "pkg:go:elsewhere", "uses"});
    return out;
  }

 private:
  int files_;
  bool fail_;
};

class MapLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("go.mod"), "module example.com/m\n"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("main.go"), "package main\n"));
  }
  Service make(int files, bool fail = false) {
    return Service(NewRegistry({std::make_shared<CountingProbe>(files, fail)}), {});
  }
  testutil::TempDir dir_{"mapsvc-"};
  Context ctx_ = Context::Background();
};

TEST_F(MapLevel, ExpansionAddsAtMostTheCapAndCountsTheRest) {
  Service svc = make(537);
  auto first = svc.Import(ctx_, dir_.path());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Nodes.size(), 1u);
  EXPECT_EQ(first->Progress.Total, 1);
  auto more = svc.Expand(ctx_, dir_.path(), first->Nodes[0].ID);
  ASSERT_TRUE(more) << more.error().Message();
  EXPECT_EQ(more->Nodes.size(), 1u + Service::kExpandCap);
  EXPECT_EQ(more->Truncated, 37);
  EXPECT_TRUE(more->Nodes[0].Expanded);
  EXPECT_EQ(more->Progress.Total, 501);
  EXPECT_EQ(more->Progress.Unmapped, 501);
  EXPECT_EQ(more->Edges.size(), static_cast<size_t>(Service::kExpandCap) + 1);  // no edge to a dropped node
  EXPECT_EQ(more->Orphans, std::vector<std::string>{"pkg:go:elsewhere"});
  // Opening it again adds what the cap held back, once, and no second copy
  // of a node or an edge.
  auto again = svc.Expand(ctx_, dir_.path(), first->Nodes[0].ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Nodes.size(), 538u);
  EXPECT_EQ(again->Edges.size(), 538u);
  EXPECT_EQ(again->Truncated, 0);
}

TEST_F(MapLevel, FailuresLeaveTheMapAsItWas) {
  Service svc = make(3, true);
  EXPECT_FALSE(svc.Expand(ctx_, dir_.path(), "pkg:go:."));  // nothing imported yet
  auto first = svc.Import(ctx_, dir_.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(svc.Expand(ctx_, dir_.path(), "pkg:none"));
  EXPECT_FALSE(svc.Expand(ctx_, dir_.path(), first->Nodes[0].ID));
  Service ok = make(2);
  ASSERT_TRUE(ok.Import(ctx_, dir_.path()));
  auto grown = ok.Expand(ctx_, dir_.path(), first->Nodes[0].ID);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->Nodes.size(), 3u);
  EXPECT_EQ(grown->Truncated, 0);
  auto blocks = ok.Blocks(ctx_, dir_.path());
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->blocks.empty());
}

}  // namespace
}  // namespace qvl::importer
