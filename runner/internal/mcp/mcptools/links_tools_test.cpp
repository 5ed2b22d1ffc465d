#include "runner/internal/mcp/mcptools/links_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/decide/fakes_test.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {
namespace {

using namespace std::chrono_literals;
using base::Json;

class LinksToolTest : public mcplocal::testing::ClockedTest {
 protected:
  void SetUp() override {
    ClockedTest::SetUp();
    for (const char* v : {"QUORVEL_M2M_TOKEN", "QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY", "QUORVEL_DECIDE_LOCAL_URL",
                          "QUORVEL_DECIDE_LOCAL_MODEL"}) {
      env_.Set(v, std::nullopt);
    }
    repo_.Identify();
    repo_.Commit("start");
  }
  void Claim(std::string id, std::string task, std::vector<std::string> paths) {
    ASSERT_TRUE(agenthub::Save(hub_, now_, 2h, agenthub::Claim{.ID = std::move(id), .Task = std::move(task),
                                                              .Paths = std::move(paths)}));
  }
  std::string Links() {
    auto a = officeLinks(repo_.path(), hub_).Handle(Context::Background(), Json::object());
    EXPECT_FALSE(a.IsError) << a.Text;
    return a.Text;
  }

  testutil::ScopedEnv env_;
  decide::testing::TempHome home_;
  gittest::Repo repo_;
  std::string hub_ = agenthub::Dir(repo_.path());
};

TEST_F(LinksToolTest, FloorLinksWithoutADecisionModel) {
  EXPECT_EQ(Links(), "nobody else holds a claim in this tree right now");
  Claim("alpha", "rewrite the docs", {"docs"});
  EXPECT_EQ(Links(), "nobody else holds a claim in this tree right now");
  Claim("beta", "fix a typo", {"docs/a.md"});
  Claim("gamma", "web work", {"web"});
  repo_.Write("docs/a.md", "edited");
  repo_.Write("web/x.ts", "new");
  EXPECT_EQ(Links(),
            "⚠ alpha ↔ beta: Both have uncommitted edits in docs/a.md\n"
            "   place: docs/a.md\n"
            "\n"
            "(counted from claims and uncommitted files only: no decision model on this machine)");
  EXPECT_EQ(dirtyPaths(repo_.path()), (std::vector<std::string>{"docs/a.md", "web/x.ts"}));
  EXPECT_TRUE(dirtyPaths(home_.Dir()).empty());
}

TEST_F(LinksToolTest, TheControlPlaneJudgesRelatedPairs) {
  decide::testing::FakeDoor door;
  Json r = decide::testing::FakeDoor::ReadOnlyResult();
  r["contract"] = "crosswork";
  r["answers"] = Json{{"relation", {{"type", "choice"}, {"choice", "duplicate"}, {"confidence", 0.9}}},
                      {"cost", {{"type", "score"}, {"score", 3.2}, {"confidence", 0.9}}}};
  door.SetReply(200, base::Marshal(r));
  env_.Set("QUORVEL_CONTROL_URL", door.URL());
  env_.Set("QUORVEL_M2M_TOKEN", "m2m-test");
  Claim("alpha", "billing export as csv", {"api/billing"});
  Claim("beta", "billing export button", {"web/billing"});
  EXPECT_EQ(Links(), "⧉ alpha ↔ beta: QOR reads this as the same work approached from two ends");
  auto seen = door.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer m2m-test");
  // The verdict is remembered: a second call asks nothing.
  EXPECT_EQ(Links(), "⧉ alpha ↔ beta: QOR reads this as the same work approached from two ends");
  EXPECT_EQ(door.Requests().size(), 1u);
  const auto ledger = decide::testing::ReadLedger(home_.Ledger());
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["decideAction"].as_string(), "duplicate");
}

}  // namespace
}  // namespace qvl::mcptools
