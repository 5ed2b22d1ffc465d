#include "runner/internal/codemap/importer/service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
      f.Path = "f" + std::to_string(i) + ".go";
      f.ID = "file:" + f.Path;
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
  // Nodes come sorted by id: the files, then the package.
  EXPECT_EQ(more->Nodes.back().ID, "pkg:go:.");
  EXPECT_TRUE(more->Nodes.back().Expanded);
  EXPECT_EQ(more->Progress.Total, 501);
  EXPECT_EQ(more->Progress.Unmapped, 501);
  EXPECT_EQ(more->Edges.size(), static_cast<size_t>(Service::kExpandCap) + 1);  // no edge to a dropped node
  // An edge to a package not on the map is kept; the package cannot be
  // proven pure while it uses something unknown.
  EXPECT_EQ(more->Edges.back().To, "pkg:go:elsewhere");
  EXPECT_EQ(more->Nodes.back().Why, "calls pkg:go:elsewhere, which is not on the map");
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
  // Nothing imported yet: the repository is surveyed first, then the probe
  // fails, which is no error: the map comes back with the node unopened.
  auto failed = svc.Expand(ctx_, dir_.path(), "pkg:go:.");
  ASSERT_TRUE(failed) << failed.error().Message();
  ASSERT_EQ(failed->Nodes.size(), 1u);
  EXPECT_FALSE(failed->Nodes[0].Expanded);
  EXPECT_EQ(failed->Nodes[0].Status, "unmapped");
  auto first = svc.Import(ctx_, dir_.path());
  ASSERT_TRUE(first);
  auto unknown = svc.Expand(ctx_, dir_.path(), "pkg:none");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "node \"pkg:none\" is not on the map");
  auto again = svc.Expand(ctx_, dir_.path(), first->Nodes[0].ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Nodes.size(), 1u);
  EXPECT_FALSE(again->Nodes[0].Expanded);
  // A language without a probe: the same.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("Gemfile"), "source 'x'\n"));
  ASSERT_TRUE(svc.Import(ctx_, dir_.path()));
  auto ruby = svc.Expand(ctx_, dir_.path(), "pkg:ruby:.");
  ASSERT_TRUE(ruby) << ruby.error().Message();
  for (const auto& n : ruby->Nodes) EXPECT_FALSE(n.Expanded) << n.ID;
  ASSERT_TRUE(base::Remove(dir_.sub("Gemfile")));
  Service ok = make(2);
  ASSERT_TRUE(ok.Import(ctx_, dir_.path()));
  auto grown = ok.Expand(ctx_, dir_.path(), first->Nodes[0].ID);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->Nodes.size(), 3u);
  EXPECT_EQ(grown->Truncated, 0);
  auto blocks = ok.Blocks(ctx_, dir_.path());
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->blocks.empty());
  EXPECT_EQ(blocks->root, "");
}

TEST_F(MapLevel, ANewServiceTakesUpTheSavedExpansions) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("f0.go"), "package main\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("f1.go"), "package main\n"));
  {
    Service svc = make(2);
    ASSERT_TRUE(svc.Import(ctx_, dir_.path()));
    auto grown = svc.Expand(ctx_, dir_.path(), "pkg:go:.");
    ASSERT_TRUE(grown);
    ASSERT_EQ(grown->Nodes.size(), 3u);
  }
  // Since then a package was added and a file deleted.
  ASSERT_TRUE(base::MkdirAll(dir_.sub("sub")));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("sub/go.mod"), "module example.com/m/sub\n"));
  ASSERT_TRUE(base::Remove(dir_.sub("f1.go")));
  auto ids = [](const Map& m) {
    std::vector<std::string> out;
    for (const auto& n : m.Nodes) out.push_back(n.ID + (n.Expanded ? "+" : ""));
    return out;
  };
  Service later = make(2);
  auto now = later.Current(ctx_, dir_.path());
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(ids(*now), (std::vector<std::string>{"file:f0.go", "pkg:go:.+", "pkg:go:sub"}));
  // Only the edge to the file still there is kept: those to the deleted
  // file and to the package that was never on the map are gone.
  ASSERT_EQ(now->Edges.size(), 1u);
  EXPECT_EQ(now->Edges[0].To, "file:f0.go");
  // A fresh import forgets the expansions, in memory and on disk.
  auto fresh = later.Import(ctx_, dir_.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ids(*fresh), (std::vector<std::string>{"pkg:go:.", "pkg:go:sub"}));
  Service again = make(2);
  auto reread = again.Current(ctx_, dir_.path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(ids(*reread), (std::vector<std::string>{"pkg:go:.", "pkg:go:sub"}));
}

TEST_F(MapLevel, DecisionsProveNodesAndMakeBlocks) {
  Service svc = make(2);
  ASSERT_TRUE(base::MkdirAll(dir_.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub(".quorvel/import.yaml"),
                                    "decisions:\n"
                                    "  - {node: pkg:go:., side: pure, why: checked by hand}\n"
                                    "  - {node: file:f1.go, side: effect}\n"
                                    "  - {node: sym:gone.go#x, side: pure, by: ana}\n"));
  // Blocks before any import surveys the repository first.
  auto blocks = svc.Blocks(ctx_, dir_.path());
  ASSERT_TRUE(blocks) << blocks.error().Message();
  EXPECT_EQ(blocks->id, "import:" + base::Base(dir_.path()));
  EXPECT_EQ(blocks->root, "pkg:go:.");
  ASSERT_EQ(blocks->blocks.size(), 1u);
  EXPECT_EQ(blocks->blocks[0].side, "pure");
  auto grown = svc.Expand(ctx_, dir_.path(), "pkg:go:.");
  ASSERT_TRUE(grown) << grown.error().Message();
  EXPECT_EQ(grown->Progress.Total, 3);
  EXPECT_EQ(grown->Progress.Mapped, 2);
  ASSERT_EQ(grown->Orphans.size(), 1u);
  EXPECT_EQ(grown->Orphans[0].node, "sym:gone.go#x");
  EXPECT_EQ(ToJSON(*grown)["orphans"][0]["By"], base::Json("ana"));
  blocks = svc.Blocks(ctx_, dir_.path());
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->blocks.size(), 2u);
  EXPECT_EQ(blocks->blocks[0].id, "file:f1.go");
  EXPECT_EQ(blocks->blocks[0].cost.notes, "imported: cost not declared");
  EXPECT_EQ(blocks->blocks[1].refs, (model::List<model::BlockRef>{{.kind = "contains", .to = "file:f1.go", .as = ""}}));
  // A broken decisions file fails every map, naming the file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub(".quorvel/import.yaml"), "decisions: [{node: a, side: Pure}]\n"));
  auto broken = svc.Current(ctx_, dir_.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with(dir_.sub(".quorvel/import.yaml") + ": decision 0"));
  EXPECT_FALSE(svc.Blocks(ctx_, dir_.path()));
}

TEST_F(MapLevel, DecideRecordsTheDecisionAndAnswersTheMap) {
  {
    Service svc = make(2);
    ASSERT_TRUE(svc.Import(ctx_, dir_.path()));
  }
  // Straight after a restart, before any map was asked for.
  Service svc = make(2);
  auto m = svc.Decide(ctx_, dir_.path(), "pkg:go:.", "pure", "read it", "ana", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Nodes.size(), 1u);
  EXPECT_EQ(m->Nodes[0].Status, "pure");
  EXPECT_EQ(m->Nodes[0].Why, "decision");
  // A second decision for the same node replaces the first; one for a node
  // not on the map is kept as an orphan.
  ASSERT_TRUE(svc.Decide(ctx_, dir_.path(), "pkg:go:.", "effect", "", "", ""));
  m = svc.Decide(ctx_, dir_.path(), "sym:x.go#Y", "pure", "", "bo", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Nodes[0].Status, "effect");
  ASSERT_EQ(m->Orphans.size(), 1u);
  EXPECT_EQ(m->Orphans[0].by, "bo");
  auto file = LoadDecisions(dir_.path());
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_EQ(file->decisions.size(), 2u);
  EXPECT_EQ(file->decisions[0].side, "effect");
  EXPECT_EQ(file->decisions[0].why, "");
  // A side other than pure or effect is refused and nothing is written.
  auto before = base::ReadFile(dir_.sub(".quorvel/import.yaml"));
  ASSERT_TRUE(before);
  auto bad = svc.Decide(ctx_, dir_.path(), "pkg:go:.", "maybe", "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "decision 0 (pkg:go:.): side \"maybe\" must be pure or effect");
  EXPECT_EQ(*base::ReadFile(dir_.sub(".quorvel/import.yaml")), *before);
}

// Decisions made at once on different nodes are all recorded, each with
// its reason: none writes the file as it was before another was added.
TEST_F(MapLevel, DecisionsMadeAtOnceAreAllKept) {
  constexpr int kDeciders = 32;
  Service svc = make(2);
  ASSERT_TRUE(svc.Import(ctx_, dir_.path()));
  std::vector<Result<Map>> answers(kDeciders);
  testutil::AllAtOnce(kDeciders, [&](int i) {
    answers[i] = svc.Decide(ctx_, dir_.path(), "sym:f" + std::to_string(i) + ".go#F", "pure",
                            "reason " + std::to_string(i), "ana", "");
  });
  for (const auto& a : answers) EXPECT_TRUE(a) << a.error().Message();
  auto file = LoadDecisions(dir_.path());
  ASSERT_TRUE(file) << file.error().Message();
  std::set<std::string> why;
  for (const Decision& d : file->decisions) why.insert(d.node + " " + d.why);
  EXPECT_EQ(why.size(), size_t{kDeciders});
  for (int i = 0; i < kDeciders; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(why.contains("sym:f" + n + ".go#F reason " + n)) << i;
  }
}

// A decision that would make the file larger than its reader takes is
// refused and nothing is written: the map and the decisions still answer.
TEST_F(MapLevel, ADecisionPastTheFileLimitIsRefusedAndTheMapStillAnswers) {
  Service svc = make(2);
  ASSERT_TRUE(svc.Decide(ctx_, dir_.path(), "pkg:go:.", "pure", "small", "ana", ""));
  auto before = base::ReadFile(dir_.sub(".quorvel/import.yaml"));
  ASSERT_TRUE(before);
  auto big = svc.Decide(ctx_, dir_.path(), "sym:x.go#Y", "pure", std::string(size_t{5} << 20, 'w'), "ana", "");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  EXPECT_EQ(*base::ReadFile(dir_.sub(".quorvel/import.yaml")), *before);
  auto m = svc.Current(ctx_, dir_.path());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Nodes[0].Status, "pure");
  EXPECT_TRUE(svc.Decide(ctx_, dir_.path(), "sym:x.go#Y", "effect", "", "", ""));
}

TEST_F(MapLevel, DecisionsFileRoundTrips) {
  DecisionFile f;
  f.version = 0;
  f.decisions = {{.node = "sym:a.ts#b: c", .side = "pure", .why = "it's \"fine\"", .by = "", .at = "2026"},
                 {.node = "pkg:go:.", .side = "effect", .why = "", .by = "ana", .at = ""}};
  f.exclude = {"gen/", "#x"};
  ASSERT_TRUE(SaveDecisions(ctx_, dir_.path(), f));
  auto back = LoadDecisions(dir_.path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->version, 1);
  ASSERT_EQ(back->decisions.size(), 2u);
  EXPECT_EQ(back->decisions[0].node, "sym:a.ts#b: c");
  EXPECT_EQ(back->decisions[0].why, "it's \"fine\"");
  EXPECT_EQ(back->decisions[0].at, "2026");
  EXPECT_EQ(back->decisions[1].by, "ana");
  EXPECT_EQ(back->exclude, f.exclude);
  f.decisions[1].node = "";
  auto refused = SaveDecisions(ctx_, dir_.path(), f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "decision 1: empty node id");
}

TEST_F(MapLevel, DecisionsFileIsWrittenOverAsItStands) {
  // The person keeps the decisions as a link to a file of their own in the
  // repository, private and, where the test may set it, of another owner.
  ASSERT_TRUE(base::MkdirAll(dir_.sub(".quorvel")));
  ASSERT_TRUE(base::MkdirAll(dir_.sub("notes")));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("notes/import.yaml"), "version: 1\n", 0600));
  if (::geteuid() == 0) ASSERT_EQ(::chown(dir_.sub("notes/import.yaml").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::symlink("../notes/import.yaml", dir_.sub(".quorvel/import.yaml").c_str()), 0);
  DecisionFile f;
  f.decisions = {{.node = "pkg:go:.", .side = "effect", .why = "", .by = "ana", .at = ""}};
  ASSERT_TRUE(SaveDecisions(ctx_, dir_.path(), f));
  EXPECT_TRUE(base::Lstat(dir_.sub(".quorvel/import.yaml")).value_or(base::FileInfo{}).is_symlink);
  auto back = LoadDecisions(dir_.path());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->decisions.size(), 1u);
  EXPECT_EQ(back->decisions[0].by, "ana");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.sub("notes/import.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

// A service whose first maps are counted and held back until the test lets
// them go.
class HeldImports : public Service {
 public:
  using Service::Service;
  ~HeldImports() override { Let(); }
  Result<Map> Import(const Context& ctx, const std::string& root) override {
    {
      std::unique_lock l(mu_);
      ++imports_;
      cv_.wait(l, [&] { return open_; });
    }
    return Service::Import(ctx, root);
  }
  int imports() {
    std::lock_guard l(mu_);
    return imports_;
  }
  void Let() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int imports_ = 0;
  bool open_ = false;
};

TEST_F(MapLevel, CallersAskingAtOnceForAFirstMapShareOne) {
  HeldImports svc(NewRegistry({std::make_shared<CountingProbe>(2)}), {});
  constexpr int kCallers = 8;
  std::vector<std::optional<Result<Map>>> got(kCallers);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      got[size_t(i)] = i % 2 ? svc.Current(ctx_, dir_.path()) : svc.Expand(ctx_, dir_.path(), "pkg:go:.");
    });
  }
  // Every caller has come: one makes the map, the others wait for it (on
  // code that makes one per caller, every one of them imports).
  EXPECT_TRUE(testutil::Eventually(
      [&] { return svc.waitingForFirst(dir_.path()) == kCallers - 1 || svc.imports() == kCallers; }));
  svc.Let();
  for (auto& t : callers) t.join();
  EXPECT_EQ(svc.imports(), 1);
  for (const auto& m : got) {
    ASSERT_TRUE(*m) << (*m).error().Message();
    EXPECT_FALSE((*m)->Nodes.empty());
  }
}

// A probe that opens each package into one file of its own; the opening of
// `held` waits until the test lets it go.
class HeldProbe : public Probe {
 public:
  explicit HeldProbe(std::string held) : held_(std::move(held)) {}
  std::vector<Door> Doors() const override { return {}; }
  std::string Lang() const override { return "go"; }
  Result<Expansion> Expand(const Context&, const std::string&, const Node& node) override {
    if (node.ID == held_) {
      std::unique_lock l(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    Node f;
    f.Path = (node.Path.empty() ? std::string(".") : node.Path) + "/only.go";
    f.ID = "file:" + f.Path;
    f.Level = "file";
    f.Lang = "go";
    return Expansion{.nodes = {f}, .edges = {{node.ID, f.ID, "contains"}}};
  }
  void AwaitStart() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_; });
  }
  void Let() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool open_ = false;
};

TEST_F(MapLevel, ExpansionsMadeAtOnceAreAllKept) {
  ASSERT_TRUE(base::MkdirAll(dir_.sub("sub")));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("sub/go.mod"), "module example.com/m/sub\n"));
  auto probe = std::make_shared<HeldProbe>("pkg:go:.");
  Service svc(NewRegistry({probe}), {});
  ASSERT_TRUE(svc.Import(ctx_, dir_.path()));
  std::optional<Result<Map>> slow;
  std::jthread opener([&] { slow = svc.Expand(ctx_, dir_.path(), "pkg:go:."); });
  probe->AwaitStart();
  // The other package is opened while the first one's probe still works.
  auto quick = svc.Expand(ctx_, dir_.path(), "pkg:go:sub");
  probe->Let();
  opener.join();
  ASSERT_TRUE(quick) << quick.error().Message();
  ASSERT_TRUE(*slow) << (*slow).error().Message();
  auto now = svc.Current(ctx_, dir_.path());
  ASSERT_TRUE(now) << now.error().Message();
  std::set<std::string> open, ids;
  for (const Node& n : now->Nodes) {
    ids.insert(n.ID);
    if (n.Expanded) open.insert(n.ID);
  }
  EXPECT_EQ(open, (std::set<std::string>{"pkg:go:.", "pkg:go:sub"}));
  EXPECT_TRUE(ids.contains("file:sub/only.go")) << "the expansion made meanwhile was lost";
}

TEST_F(MapLevel, GroupsAreHeldPerCleanedRoot) {
  Service svc = make(0);
  EXPECT_TRUE(svc.Groups("/repo").empty());
  svc.SetGroups("/repo/", {Group{.Name = "core", .Does = "d", .Packages = {"."}, .Outward = {}}});
  ASSERT_EQ(svc.Groups("/repo").size(), 1u);
  EXPECT_EQ(svc.Groups("/repo")[0].Name, "core");
  EXPECT_EQ(base::Marshal(ToJSON(svc.Groups("/repo//")[0])), R"({"name":"core","does":"d","packages":["."]})");
  svc.SetGroups("/repo", {});
  EXPECT_TRUE(svc.Groups("/repo/").empty());
}

}  // namespace
}  // namespace qvl::importer
