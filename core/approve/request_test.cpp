/*
 * Fixes the ranks of the risk words and the JSON form of a request: key order, which empty texts
 * are left out, the round trip, and the refusal of wrongly typed members.
 */
#include "core/approve/request.hpp"

#include <gtest/gtest.h>

namespace qvl::approve {
namespace {

TEST(RankTest, LadderOrderAndUnknownWords) {
  EXPECT_EQ(Rank("read"), 0);
  EXPECT_EQ(Rank("write"), 1);
  EXPECT_EQ(Rank("send"), 2);
  EXPECT_EQ(Rank("pay"), 3);
  EXPECT_EQ(Rank("public"), 4);
  // Words off the ladder get -1, below every real rung, so a caller comparing ranks sees them as
  // lower than "read".
  EXPECT_EQ(Rank("Read"), -1);  // case-sensitive
  EXPECT_EQ(Rank(""), -1);
  EXPECT_EQ(Rank("admin"), -1);
}

TEST(RequestJSONTest, KeysInOrderAndEmptyOnesLeftOut) {
  Request r;
  r.who = {.kind = "agent", .id = "claude", .session = "tab-7"};
  r.what = {.action = "command", .target = "git push origin task/x"};
  r.where = {.machine = "lab-mac", .project = "monorepo"};
  r.risk = "send";
  EXPECT_EQ(base::Marshal(ToJSON(r)),
            R"({"who":{"kind":"agent","id":"claude","session":"tab-7"},)"
            R"("what":{"action":"command","target":"git push origin task/x"},)"
            R"("where":{"machine":"lab-mac","project":"monorepo"},"risk":"send"})");

  Request bare;
  bare.who.kind = "qor";
  bare.what = {.action = "file", .target = ""};
  bare.risk = "read";
  // The target is written even when empty, and an empty place stays as {}; id and session vanish.
  EXPECT_EQ(base::Marshal(ToJSON(bare)),
            R"({"who":{"kind":"qor"},"what":{"action":"file","target":""},"where":{},"risk":"read"})");
}

TEST(RequestJSONTest, RoundTripsAndComparesAllEightTexts) {
  Request r;
  r.who = {.kind = "automation", .id = "nightly", .session = "run-3"};
  r.what = {.action = "purchase", .target = "Paddle: Pro plan, 20 USD"};
  r.where = {.machine = "lab-mac", .project = "monorepo"};
  r.risk = "pay";
  Request back;
  ASSERT_TRUE(FromJSON(ToJSON(r), back));
  EXPECT_EQ(back, r);
  // Changing just the session shows that equality reaches into the nested records.
  back.who.session = "run-4";
  EXPECT_FALSE(back == r);
}

TEST(RequestJSONTest, RefusesMembersOfTheWrongType) {
  Request out;
  auto bad = FromJSON(base::Unmarshal(R"({"who":{"kind":7}})").value(), out);
  ASSERT_FALSE(bad);
  // The message names the inner key, not its path through "who". The absent keys raise no error.
  EXPECT_EQ(bad.error().Message(), "approve: kind is not a string");
  EXPECT_FALSE(FromJSON(base::Unmarshal(R"({"where":"lab-mac"})").value(), out));
  // Here the request itself is not an object.
  EXPECT_FALSE(FromJSON(base::Unmarshal(R"([1])").value(), out));
}

}  // namespace
}  // namespace qvl::approve
