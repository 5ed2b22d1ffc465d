// The block tools through the built `qvl mcp serve` in a git repository:
// the drafts of a package's scripts, a block handed in and verified by the
// real JavaScript sandbox, found on the shelf and in the catalog, run by
// name (one reuse line, one saving in the savers ledger of the home), and
// the refusals the agent reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using base::Json;
using blockwork::testing::kUpperBody;
using blockwork::testing::UpperDraft;


// The fixture puts a package.json with two scripts into the shop repository, and the test talks to
// a single door over it. The calls build on each other: the block must be verified before the
// shelf and the catalog can list it and before it can be run by name. Each call gives back a text
// and a flag that says whether the tool failed, so refusals are checked by their wording.
struct BlockDoor : e2e::DoorShopTest {
  BlockDoor()
      : DoorShopTest("block-door",
                     {{"package.json", R"({"name":"shop","scripts":{"build":"make all","test":"make test"}})"}}) {}
};

TEST_F(BlockDoor, DraftsVerifyShelfAndRun) {
  e2e::Door door(repo, env());
  auto [drafts, drafts_failed] = door.Call("blocks_drafts", R"({"query":"test"})");
  ASSERT_FALSE(drafts_failed) << drafts;
  auto found = base::Unmarshal(drafts);
  ASSERT_TRUE(found) << drafts;
  ASSERT_EQ((*found)["drafts"].size(), 1u) << drafts;
  // The id joins the package name and the script name. The query leaves one draft, while the count
  // under "all" still covers both scripts, build and test.
  EXPECT_EQ((*found)["drafts"][0]["id"], "script.shop.test");
  EXPECT_EQ((*found)["counts"]["all"], 2);

  auto [wrong, wrong_failed] = door.Call("blocks_catalog", R"({"q":"x"})");
  EXPECT_TRUE(wrong_failed);
  // A misspelt argument is refused by name; were it ignored, the call would look like a catalog
  // request without a query.
  EXPECT_EQ(wrong, R"(json: unknown field "q")");

  // One test is below the minimum of two, so the same block that passes further down is refused
  // here.
  auto [one, one_failed] = door.Call("blocks_verify", base::Marshal(UpperDraft({.tests = 1})));
  EXPECT_TRUE(one_failed);
  EXPECT_NE(one.find("refused: "), std::string::npos) << one;
  EXPECT_NE(one.find("at least 2 tests"), std::string::npos) << one;

  Json shout = UpperDraft();
  shout["task"] = "shout";
  auto [verified, verify_failed] = door.Call("blocks_verify", base::Marshal(shout));
  ASSERT_FALSE(verify_failed) << verified;
  // Only the start is compared, up to the point where the receipt's hash begins.
  EXPECT_TRUE(verified.starts_with("verified text.upper@1.0.0: 2/2 tests green, receipt sha256:")) << verified;

  auto [shelf, shelf_failed] = door.Call("blocks_shelf", R"({"query":"upper"})");
  ASSERT_FALSE(shelf_failed) << shelf;
  auto listed = base::Unmarshal(shelf);
  ASSERT_TRUE(listed) << shelf;
  ASSERT_EQ((*listed)["blocks"].size(), 1u);
  EXPECT_EQ((*listed)["blocks"][0]["receipt"]["authoredVia"], "mcp:blocks_verify");

  auto [catalog, catalog_failed] = door.Call("blocks_catalog", R"({"query":"upper"})");
  ASSERT_FALSE(catalog_failed) << catalog;
  // An answer that does not parse becomes an empty Json, so the size check fails and prints the
  // text.
  EXPECT_EQ(base::Unmarshal(catalog).value_or(Json())["entries"].size(), 1u) << catalog;

  auto [ran, run_failed] = door.Call("blocks_run", R"({"name":"text.upper@1.0.0","inputs":{"text":"hi"}})");
  ASSERT_FALSE(run_failed) << ran;
  auto answer = base::Unmarshal(ran);
  ASSERT_TRUE(answer) << ran;
  EXPECT_EQ((*answer)["outputs"]["upper"], "HI");
  auto event = e2e::OneSaverEvent(home.path());
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["saver"], "verified_blocks");
  EXPECT_EQ((*event)["project"], "shop");
  EXPECT_EQ((*event)["key"], "text.upper@1.0.0");
  // Both amounts are byte lengths divided by four, rounded down: the block's body is what was
  // saved, the answer's text what was spent. An answer of 43 bytes would count as 10.
  EXPECT_EQ((*event)["saved"], static_cast<int64_t>(kUpperBody.size() / 4));
  EXPECT_EQ((*event)["spent"], static_cast<int64_t>(ran.size() / 4));
  // The reuse line is kept in the repository, unlike the saver event, which was read from the
  // home.
  auto reuse = base::ReadFile(base::Join(repo, ".quorvel/blocks/reuse.jsonl"));
  ASSERT_TRUE(reuse);
  EXPECT_NE(reuse->find("run:mcp:blocks_run"), std::string::npos) << *reuse;

  auto [missing, missing_failed] = door.Call("blocks_run", R"({"name":"nope@1"})");
  EXPECT_TRUE(missing_failed);
  EXPECT_EQ(missing, "nope@1 is not on the verified shelf; `blocks_shelf` lists what is");
}

}  // namespace
}  // namespace qvl
