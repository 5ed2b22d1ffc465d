#include "runner/internal/workspaces/backlog/backlog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::backlog {
namespace {

using base::Json;

TEST(Backlog, AddAndRemoveRules) {
  Backlog bl(nullptr, 1, 1);
  auto blank = bl.Add("proj", {}, {}, "   ", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "scope.instruction is required");
  auto bad = bl.Add("../x", {}, {}, "go", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), workspace::ErrBadInput));
  auto a = bl.Add("proj", {"b1"}, {}, "tidy", "  ");
  auto b = bl.Add("proj", {}, {}, "docs", " docs ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, "bl-1");
  EXPECT_EQ(b->ID, "bl-2");
  EXPECT_EQ(a->TaskClass, "cleanup");
  EXPECT_EQ(b->TaskClass, " docs ");
  EXPECT_EQ(bl.queuedCount(), 2);
  ASSERT_TRUE(bl.Remove("bl-1"));
  EXPECT_EQ(bl.queuedCount(), 1);
  EXPECT_EQ(bl.Remove("bl-1").error().Message(), "backlog item not found");
  EXPECT_EQ(bl.State().Items.size(), 1u);
  bl.SetMaxParallel(0);
  EXPECT_EQ(bl.State().MaxParallel, 1);
}

TEST(Backlog, AFailedStartHoldsTheItem) {
  testutil::TempDir tmp("backlog");
  auto disp = workspace::NewDispatcher(workspace::Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  Backlog reserved(disp.get(), 1, 3);
  ASSERT_TRUE(reserved.Add("proj", {}, {}, "go", ""));
  reserved.Tick(Context::Background());
  EXPECT_EQ(reserved.State().Items[0].Hold, "");  // no room: nothing was tried

  Backlog bl(disp.get(), 2, 1);
  ASSERT_TRUE(bl.Add("proj", {}, {}, "go", ""));
  ASSERT_TRUE(bl.Add("proj", {}, {}, "then this", ""));
  bl.Tick(Context::Background());
  auto s = bl.State();
  EXPECT_EQ(s.Items[0].Status, "queued");
  // This runner has no provider router, so the fleet refuses the automatic
  // driver choice; the item waits, and the one behind it is not tried.
  EXPECT_EQ(s.Items[0].Hold, "auto routing is not configured on this runner");
  EXPECT_EQ(s.Items[1].Hold, "");
  EXPECT_TRUE(disp->reg().list().empty());
}

// While the person's stop is on the sweep starts nothing: the item waits,
// saying why, instead of being started and ended by the stop in turn.
TEST(Backlog, TheStopHoldsTheQueuedItems) {
  testutil::TempDir tmp("backlog");
  auto disp = workspace::NewDispatcher(workspace::Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  disp->SetStopped([] { return true; });
  Backlog bl(disp.get(), 2, 1);
  ASSERT_TRUE(bl.Add("proj", {}, {}, "go", ""));
  bl.Tick(Context::Background());
  auto s = bl.State();
  EXPECT_EQ(s.Items[0].Status, "queued");
  EXPECT_EQ(s.Items[0].Hold, workspace::kRefusedByStop);
  EXPECT_TRUE(disp->reg().list().empty());
  // Once the stop is lifted, the next sweep hands the item to the fleet,
  // which here refuses it for its own reason.
  disp->SetStopped([] { return false; });
  bl.Tick(Context::Background());
  EXPECT_EQ(bl.State().Items[0].Hold, "auto routing is not configured on this runner");
}

TEST(Backlog, QueuedItemsAreRoutedByTheFleetsRouter) {
  testutil::TempDir tmp("backlog");
  // A workspace folder that is no repository: runs start, then fail.
  ASSERT_TRUE(base::MkdirAll(tmp.sub("proj"), 0755));
  auto disp = workspace::NewDispatcher(workspace::Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  auto router = std::make_shared<broker::Router>();
  disp->SetBroker(workspace::Broker{.ledger = nullptr,
                                    .capacity = nullptr,
                                    .router = router,
                                    .snapshots = [](const Context&) {
                                      broker::ProviderSnapshot other, codex;
                                      other.ConnectionID = "nowhere-cli";  // no driver on this runner
                                      codex.ConnectionID = "codex-cli";
                                      for (auto* s : {&other, &codex}) {
                                        s->Installed = s->Authenticated = true;
                                        s->Health = "ready";
                                      }
                                      return std::vector<broker::ProviderSnapshot>{other, codex};
                                    }});
  Backlog bl(disp.get(), 1, 1);
  ASSERT_TRUE(bl.Add("proj", {}, {}, "go", ""));
  ASSERT_TRUE(bl.Add("proj", {}, {}, "then this", ""));
  bl.Tick(Context::Background());
  auto s = bl.State();
  ASSERT_EQ(s.Items[0].Status, "running") << s.Items[0].Hold;
  EXPECT_EQ(s.Items[0].Hold, "");
  EXPECT_EQ(s.Items[1].Status, "queued");  // the ceiling is one at a time
  EXPECT_EQ(bl.queuedCount(), 1);
  auto run = disp->reg().get(s.Items[0].RunID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Driver, "codex-cli");
  auto decision = router->Decision(run->RouteDecisionID);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->Intent.Latency, "background");
  EXPECT_EQ(decision->Candidates[0].Reason, "no local driver for this connection");
  // The workspace is no repository, so the run fails; the next pass copies
  // that onto the item and starts the one behind it.
  testutil::Eventually([&] { return disp->reg().get(run->ID)->Status == workspace::kFailed; });
  EXPECT_EQ(disp->reg().active(), 0) << "a failed run is no longer counted as active";
  bl.Tick(Context::Background());
  EXPECT_EQ(bl.queuedCount(), 0);
  s = bl.State();
  EXPECT_EQ(s.Items[0].Status, "failed");
  EXPECT_TRUE(s.Items[0].Error.starts_with("worktree add: ")) << s.Items[0].Error;
  EXPECT_EQ(s.Items[1].Status, "running");
}

// The person removes an item just as the sweep hands it to the fleet: the
// removal is refused, since the run starts anyway, and the item stays to
// say which run it became.
TEST(Backlog, AnItemBeingStartedIsNotRemoved) {
  testutil::TempDir tmp("backlog");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("proj"), 0755));
  auto disp = workspace::NewDispatcher(workspace::Manager{.Root = tmp.path()}, nullptr, "claude", "codex", 3, {});
  Backlog bl(disp.get(), 1, 1);
  std::optional<Result<>> removed;
  disp->SetBroker(workspace::Broker{.ledger = nullptr,
                                    .capacity = nullptr,
                                    .router = std::make_shared<broker::Router>(),
                                    .snapshots = [&](const Context&) {
                                      // Read by the fleet while it starts the item.
                                      if (!removed) removed = bl.Remove("bl-1");
                                      broker::ProviderSnapshot codex;
                                      codex.ConnectionID = "codex-cli";
                                      codex.Installed = codex.Authenticated = true;
                                      codex.Health = "ready";
                                      return std::vector<broker::ProviderSnapshot>{codex};
                                    }});
  ASSERT_TRUE(bl.Add("proj", {}, {}, "go", ""));
  bl.Tick(Context::Background());
  ASSERT_TRUE(removed);
  ASSERT_FALSE(*removed);
  EXPECT_TRUE(Is(removed->error(), workspace::ErrBadInput));
  EXPECT_EQ(removed->error().Message(), "this item is being started right now; cancel its run instead");
  ASSERT_EQ(disp->reg().list().size(), 1u);
  auto s = bl.State();
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Status, "running");
  EXPECT_EQ(s.Items[0].RunID, disp->reg().list()[0].ID);
  // Started, it is the run that is cancelled; and it is no longer queued.
  EXPECT_EQ(bl.Remove("bl-1").error().Message(), "only queued items can be removed; cancel the run instead");
  EXPECT_TRUE(disp->Cancel(s.Items[0].RunID));
  testutil::Eventually([&] { return disp->reg().active() == 0; });
}

TEST(Backlog, Routes) {
  auto bl = std::make_shared<Backlog>(nullptr, 1, 1);
  net::Mux mux;
  ASSERT_TRUE(RegisterRoutes(mux, runnerkit::testing::MethodGuard, bl));
  const auto Do = [&](std::string method, std::string target, std::string body = "") {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body));
  };
  auto created = Do("POST", "/companion/backlog", R"({"repoId":"proj","scope":{"instruction":"tidy"}})");
  EXPECT_EQ(created.Code(), 201);
  auto item = base::Unmarshal(created.Body());
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["id"], "bl-1");
  EXPECT_EQ((*item)["taskClass"], "cleanup");
  EXPECT_EQ((*item)["status"], "queued");
  EXPECT_FALSE(item->contains("runId"));
  EXPECT_EQ(Do("POST", "/companion/backlog", "{").Code(), 400);
  EXPECT_EQ(Do("POST", "/companion/backlog", R"({"repoId":"proj","scope":{"instruction":" "}})").Code(), 400);
  EXPECT_EQ(Do("POST", "/companion/backlog/pause").Body(), "{\"paused\":true}\n");
  EXPECT_EQ(base::Unmarshal(Do("GET", "/companion/backlog").Body())->operator[]("paused"), true);
  EXPECT_EQ(Do("DELETE", "/companion/backlog/bl-1").Code(), 204);
  EXPECT_EQ(Do("DELETE", "/companion/backlog/bl-1").Code(), 400);

  net::Mux off;
  ASSERT_TRUE(RegisterRoutes(off, runnerkit::testing::MethodGuard, nullptr));
  EXPECT_EQ(runnerkit::testing::Serve(off, "GET", "/companion/backlog").Code(), 503);
}

}  // namespace
}  // namespace qvl::backlog
