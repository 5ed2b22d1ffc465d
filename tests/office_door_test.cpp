// The office through the built `qvl mcp serve`, as agents use it: several
// door processes on one repository (made with git), each speaking JSON-RPC
// on its standard input, sharing the hub folder of the repository.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

using CallResult = e2e::ToolAnswer;

class OfficeDoorTest : public e2e::DoorRepoTest {
 protected:
  OfficeDoorTest() : DoorRepoTest("office-e2e") {}

  CallResult Call(const std::string& dir, const std::string& tool, const std::string& args) {
    return Calls(dir, {{tool, args}})[0];
  }
  std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    EXPECT_TRUE(r) << path;
    return r ? *r : "";
  }

  std::string hub_ = repo_ + "/.git/quorvel-hub";
};

TEST_F(OfficeDoorTest, TheListingNamesTheFamilyAfterTheDecisionTools) {
  std::vector<base::Json> replies =
      Door(repo_, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n", /*full=*/true);
  ASSERT_EQ(replies.size(), 1u);
  std::vector<std::string> names;
  std::vector<base::Json> office;
  for (const base::Json& t : replies[0]["result"]["tools"].as_array()) {
    names.push_back(t["name"].as_string());
    if (base::HasPrefix(names.back(), "office_") || names.back() == "intent_set") office.push_back(t);
  }
  auto at = std::find(names.begin(), names.end(), "promote_decision");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 11),
            (std::vector<std::string>{"office_status", "office_claim", "office_release", "intent_set", "office_say",
                                      "office_ask", "office_answer", "office_inbox", "office_queue", "office_links"}));
  ASSERT_EQ(office.size(), 10u);
  for (const base::Json& t : office) {
    EXPECT_EQ(base::Marshal(t["inputSchema"]["additionalProperties"]), "false") << t["name"].as_string();
    EXPECT_FALSE(t["description"].as_string().empty());
    EXPECT_FALSE(t["annotations"]["openWorldHint"].as_bool());
  }
  EXPECT_EQ(base::Marshal(office[0]["annotations"]), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(office[2]["annotations"]),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(office[1]["description"].as_string(),
            "Announce what you are about to do and lease the paths you will edit. Refused if a live lease already holds "
            "one of them — the answer names the holder, so ask them with office_ask instead of editing blind. The lease "
            "expires on its own (default 2h), so a session that dies does not hold the tree forever; call office_claim "
            "again to renew.");
  EXPECT_EQ(base::Marshal(office[1]["inputSchema"]["required"]), R"(["id","task","paths"])");
}

TEST_F(OfficeDoorTest, ClaimsRenewalsAndReleasesWriteTheClaimFileAndTheBoard) {
  const base::Time before = base::Time::Now().Add(-2s);
  CallResult claimed = Call(repo_, "office_claim", R"({"id":"cart","task":"fix\tthe\ntotals","paths":["src/cart","docs/x.md"],"role":"dev"})");
  ASSERT_FALSE(claimed.is_error) << claimed.text;
  const std::vector<std::string> lines = base::Split(Read(hub_ + "/claims/cart.md"), "\n");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"id: cart", "task: fix the totals", "paths: src/cart docs/x.md", "role: dev",
                                      "room: cart"}));
  EXPECT_EQ(lines[8], "status: active");
  EXPECT_EQ(lines[9], "");
  auto started = base::ParseRFC3339(std::string_view(lines[5]).substr(9));
  auto heartbeat = base::ParseRFC3339(std::string_view(lines[6]).substr(11));
  auto lease = base::ParseRFC3339(std::string_view(lines[7]).substr(7));
  ASSERT_TRUE(started && heartbeat && lease) << lines[5] << lines[6] << lines[7];
  EXPECT_FALSE(started->Before(before));
  EXPECT_EQ(lease->Sub(*heartbeat), base::Duration(2h));
  EXPECT_EQ(claimed.text, "claimed [cart] in room cart until " + std::string(lines[7].substr(7)) +
                              "\nRelease it with office_release when you are done.\nSay what you are doing with intent_set "
                              "(goal, now, next; in the medium listing reach it through call_tool).");
  const std::string stamps = std::string(R"("started":")") + lines[5].substr(9) + R"(","heartbeat":")" +
                             lines[6].substr(11) + R"(","lease":")" + lines[7].substr(7) + "\"";
  EXPECT_EQ(Read(hub_ + "/board.json"),
            R"([{"id":"cart","task":"fix the totals","paths":["src/cart","docs/x.md"],"role":"dev","room":"cart",)" +
                stamps + "}]\n");

  // A renewal with a shorter lease replaces the claim, its start too.
  ASSERT_FALSE(Call(repo_, "office_claim", R"({"id":"cart","task":"fix the totals","paths":["src/cart"],"leaseHours":0.5})").is_error);
  const std::vector<std::string> renewed = base::Split(Read(hub_ + "/claims/cart.md"), "\n");
  ASSERT_EQ(renewed.size(), 10u);
  EXPECT_EQ(renewed[5].substr(9), renewed[6].substr(11));
  EXPECT_EQ(renewed[2], "paths: src/cart");
  auto hb2 = base::ParseRFC3339(std::string_view(renewed[6]).substr(11));
  auto lease2 = base::ParseRFC3339(std::string_view(renewed[7]).substr(7));
  ASSERT_TRUE(hb2 && lease2);
  EXPECT_EQ(lease2->Sub(*hb2), base::Duration(30min));

  CallResult released = Call(repo_, "office_release", R"({"id":"cart"})");
  EXPECT_EQ(released.text, "released cart");
  EXPECT_FALSE(base::Exists(hub_ + "/claims/cart.md"));
  EXPECT_EQ(Read(hub_ + "/board.json"), "[]\n");
  CallResult again = Call(repo_, "office_release", R"({"id":"cart"})");
  EXPECT_TRUE(again.is_error);
  EXPECT_FALSE(again.protocol_error);
  EXPECT_EQ(again.text, "no claim [cart]");
}

TEST_F(OfficeDoorTest, TwoSessionsShareTheTreeAndTalkThroughRooms) {
  // Session a claims and speaks; session b, another door process, is refused
  // a's path, names a's room, and asks there.
  std::vector<CallResult> a = Calls(repo_, {{"office_claim", R"({"id":"a","task":"cart totals","paths":["src/cart"],"room":"team"})"},
                                        {"office_say", R"({"id":"a","text":"touching src/cart only"})"}});
  ASSERT_FALSE(a[0].is_error) << a[0].text;
  EXPECT_EQ(a[1].text, "posted to every session of this repository");
  std::vector<CallResult> b = Calls(repo_, {{"office_claim", R"({"id":"b","task":"tax","paths":["src/cart/tax.go"]})"},
                                        {"office_claim", R"({"id":"b","task":"tax","paths":["src/tax"]})"},
                                        {"office_inbox", R"({"id":"b"})"},
                                        {"office_ask", R"({"id":"b","text":"may I add a tax hook to src/cart?","room":"a"})"},
                                        {"office_inbox", R"({"id":"b"})"}});
  EXPECT_TRUE(b[0].is_error);
  EXPECT_FALSE(b[0].protocol_error);
  EXPECT_TRUE(base::HasPrefix(b[0].text, "refused: src/cart/tax.go is held by [a] (cart totals), lease until ")) << b[0].text;
  EXPECT_TRUE(base::HasSuffix(b[0].text, ".\nAsk them: office_ask with room=\"team\". Or take another piece.")) << b[0].text;
  EXPECT_FALSE(b[1].is_error) << b[1].text;
  EXPECT_EQ(b[2].text, "· [a] touching src/cart only");
  EXPECT_EQ(b[3].text, "posted to a");
  EXPECT_EQ(b[4].text, "nothing new");

  std::vector<CallResult> a2 = Calls(repo_, {{"office_inbox", R"({"id":"a"})"},
                                         {"office_answer", R"({"id":"a","text":"yes, after noon","room":"b"})"},
                                         {"office_inbox", R"({"id":"a"})"}});
  EXPECT_EQ(a2[0].text, "? [b] (to you) may I add a tax hook to src/cart?");
  EXPECT_EQ(a2[2].text, "nothing new");
  // A third session sees what went to everyone, and nothing addressed to a or b.
  std::vector<CallResult> c = Calls(repo_, {{"office_claim", R"({"id":"c","task":"docs","paths":["docs"]})"},
                                        {"office_inbox", R"({"id":"c"})"}});
  EXPECT_EQ(c[1].text, "· [a] touching src/cart only");
  EXPECT_EQ(Call(repo_, "office_inbox", R"({"id":"b"})").text, "↩ [a] (to you) yes, after noon");

  // The office as a whole.
  const std::string status = Call(repo_, "office_status", "{}").text;
  EXPECT_TRUE(base::HasPrefix(status, "[a] cart totals\n  room team · lease until ")) << status;
  EXPECT_TRUE(base::HasSuffix(status, "\n\nno intent card yet: a b c (intent_set says what a session is doing)")) << status;
}

TEST_F(OfficeDoorTest, AnExpiredLeaseHoldsNothingAndItsCardIsSwept) {
  const base::Time now = base::Time::Now().UTC();
  const std::string old_lease = base::FormatRFC3339(now.Add(-1h));
  ASSERT_TRUE(base::MkdirAll(hub_ + "/claims", 0755));
  ASSERT_TRUE(base::MkdirAll(hub_ + "/intents", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/old.md",
                                    "id: old\ntask: gone home\npaths: src\nrole: \nroom: \nstarted: " + old_lease +
                                        "\nheartbeat: " + old_lease + "\nlease: " + old_lease + "\nstatus: active\n"));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/intents/old.json",
                                    "{\"v\":1,\"id\":\"old\",\"goal\":\"g\",\"updatedAt\":\"" + old_lease + "\"}\n"));
  std::vector<CallResult> r = Calls(repo_, {{"office_status", "{}"},
                                        {"office_claim", R"({"id":"new","task":"t","paths":["src/a.go"]})"},
                                        {"intent_set", R"({"id":"new","goal":"fresh card","now":"reading"})"},
                                        {"intent_set", R"({"id":"old","goal":"too late"})"}});
  EXPECT_EQ(r[0].text, "⌛ expired leases (they hold nothing): old");
  EXPECT_FALSE(r[1].is_error) << r[1].text;
  EXPECT_FALSE(base::Exists(hub_ + "/intents/old.json")) << "the card of a dead claim is swept";
  EXPECT_TRUE(base::HasPrefix(r[2].text, "intent of [new] updated\n  goal: fresh card\n  now: reading\n  card: ")) << r[2].text;
  EXPECT_TRUE(r[3].is_error);
  EXPECT_EQ(r[3].text, "no live claim [old]: office_claim first, the card sits next to the paths you hold");

  // A card last written 21 minutes ago is shown as stale.
  auto card = base::Unmarshal(Read(hub_ + "/intents/new.json"));
  ASSERT_TRUE(card);
  (*card)["updatedAt"] = base::FormatRFC3339(now.Add(-21min));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/intents/new.json", base::Marshal(*card) + "\n"));
  const std::string status = Call(repo_, "office_status", "{}").text;
  EXPECT_TRUE(base::Contains(status, "updated 21 min ago · STALE, ask before you rely on it\n")) << status;
}

TEST_F(OfficeDoorTest, TheDeployQueueAndArgumentsOfTheWrongType) {
  std::vector<CallResult> r = Calls(repo_, {
                                           {"office_claim", R"({"id":"ship","task":"release","paths":["deploy"]})"},
                                           {"office_queue", R"({"id":"ship","state":"later"})"},
                                           {"office_queue", R"({"id":"ship","state":"deploying","sha":"abc123g"})"},
                                           {"office_queue", R"({"id":"ship","state":"deploying","sha":"ABC123","what":"v2"})"},
                                           {"office_queue", R"({"id":"ship","state":"done","sha":7,"what":["x"]})"},
                                           {"office_claim", R"({"id":"x","task":"t","paths":"deploy"})"},
                                           {"office_say", R"({"id":7,"text":"hi"})"},
                                           {"office_claim", R"({"id":"y","task":"t","paths":["z"],"leaseHours":"48"})"},
                                       });
  for (const CallResult& x : r) EXPECT_FALSE(x.protocol_error) << x.text;
  EXPECT_EQ(r[1].text, "state is one of waiting, window-open, deploying, done, cancelled");
  EXPECT_TRUE(r[1].is_error);
  EXPECT_EQ(r[2].text, "sha is a commit hash (hex, up to 40 characters)");
  EXPECT_EQ(r[3].text, "posted to every session of this repository: prod queue: deploying ABC123 · v2");
  EXPECT_EQ(r[4].text, "posted to every session of this repository: prod queue: done");
  EXPECT_EQ(r[5].text, "name the paths you will edit — a claim without them warns nobody");
  EXPECT_EQ(r[6].text, "no claim [] — call office_claim first, then speak");
  // leaseHours as a string is the default of two hours.
  const std::vector<std::string> y = base::Split(Read(hub_ + "/claims/y.md"), "\n");
  ASSERT_EQ(y.size(), 10u);
  auto hb = base::ParseRFC3339(std::string_view(y[6]).substr(11));
  auto lease = base::ParseRFC3339(std::string_view(y[7]).substr(7));
  ASSERT_TRUE(hb && lease);
  EXPECT_EQ(lease->Sub(*hb), base::Duration(2h));
  // The queue lines are ordinary messages every other session receives.
  Call(repo_, "office_claim", R"({"id":"watch","task":"t","paths":["w"]})");
  EXPECT_EQ(Call(repo_, "office_inbox", R"({"id":"watch"})").text,
            "· [ship] prod queue: deploying ABC123 · v2\n· [ship] prod queue: done");
}

TEST_F(OfficeDoorTest, LinkedWorktreesShareTheHubOfTheMainWorktree) {
  const std::string linked = dir_.path() + "/shop-side";
  Git(repo_, {"worktree", "add", "-q", linked, "-b", "side"});
  ASSERT_FALSE(Call(linked, "office_claim", R"({"id":"side","task":"t","paths":["src"]})").is_error);
  EXPECT_TRUE(base::Exists(hub_ + "/claims/side.md"));
  EXPECT_FALSE(base::Exists(linked + "/.agent-hub"));
  CallResult refused = Call(repo_, "office_claim", R"({"id":"main","task":"t","paths":["src/x"]})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(base::HasPrefix(refused.text, "refused: src/x is held by [side] (t)")) << refused.text;

  // A team that makes .agent-hub in the main worktree moves every worktree there.
  ASSERT_TRUE(base::MkdirAll(repo_ + "/.agent-hub", 0755));
  EXPECT_EQ(Call(linked, "office_status", "{}").text, "nobody is working this tree right now");
  ASSERT_FALSE(Call(linked, "office_claim", R"({"id":"side","task":"t","paths":["src"]})").is_error);
  EXPECT_TRUE(base::Exists(repo_ + "/.agent-hub/claims/side.md"));
  EXPECT_TRUE(base::Exists(repo_ + "/.agent-hub/board.json"));
}

}  // namespace
}  // namespace qvl
