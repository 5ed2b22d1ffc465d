/*
 * Drives the office tools by name against a temporary repository and compares whole answers, so
 * the wording an agent reads is pinned along with the behaviour. The fixture builds the tool list
 * once per test, and later calls see earlier ones through the files of the hub folder: a claim
 * must come before a card, a message or a queue entry. Time moves only when a test changes now_,
 * which decides whether a lease is live and how old a card looks. Some cases write claim files
 * directly, to reach states that office_claim would refuse or never produce.
 */
#include "runner/internal/mcp/mcptools/office_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using namespace std::chrono_literals;
using mcplocal::Answer;

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 stamps such
// as "2026-03-05T14:00:00Z".
base::Time At(std::string_view stamp) { return *base::ParseRFC3339(stamp); }

// Each test gets its own repository, hub and tool list, so claims and messages never carry over
// from one test to the next. The expected stamps rest on now_ starting at 2026-03-05T14:00:00Z:
// with the default lease of two hours, a first claim runs until 16:00.
class OfficeToolsTest : public mcplocal::testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // The .git folder has to exist before OfficeTools runs, because the hub is looked up once, at
    // that call, and hub_ expects it inside .git. Swapping the two steps would bind the tools
    // before there is a repository to find.
    ASSERT_TRUE(base::MkdirAll(root_ + "/.git", 0755));
    tools_ = OfficeTools(root_);
  }

  Answer Call(std::string_view name, std::string_view args) override {
    return mcplocal::testing::CallNamed(tools_, name, args);
  }

  // The declaration order matters: root_ is built from dir_ and hub_ from root_, and members are
  // initialised from top to bottom. Being first, dir_ is also destroyed after the other members
  // declared here.
  testutil::TempDir dir_;
  std::string root_ = dir_.sub("shop");
  std::string hub_ = root_ + "/.git/quorvel-hub";
  std::vector<mcplocal::Tool> tools_;
};

TEST_F(OfficeToolsTest, TheFamilyInOrderWithItsSchemasAndHints) {
  const auto reading = mcplocal::readOnlyHints();
  const auto writing = mcplocal::writeHints();
  struct Want {
    std::string name;
    mcplocal::Annotations hints;
    std::string required;
    std::string properties;
  };
  // The rows stand in the order OfficeTools returns the tools, and the loop compares by position.
  // A new tool needs its row in the same place. "null" in the third column stands for a schema
  // with no required list.
  const std::vector<Want> want = {
      {"office_status", reading, "null", ""},
      {"office_claim", writing, R"(["id","task","paths"])", "id task paths role room leaseHours"},
      {"office_release", mcplocal::idempotent(writing), R"(["id"])", "id"},
      {"intent_set", writing, R"(["id"])", "id task goal now next waiting confidence"},
      {"office_say", writing, R"(["id","text"])", "id text room"},
      {"office_ask", writing, R"(["id","text"])", "id text room"},
      {"office_answer", writing, R"(["id","text"])", "id text room"},
      {"office_inbox", reading, R"(["id"])", "id"},
      {"office_queue", writing, R"(["id","state"])", "id state sha what"},
      {"office_links", reading, "null", ""},
      {"lane_submit", mcplocal::withOpenWorld(writing), R"(["id","task","run"])", "id task lane run"},
      {"lane_status", mcplocal::withOpenWorld(reading), "null", "id task lane"},
  };
  // A fatal check, because the loop and the spot checks below index tools_ by position and would
  // read past the end of a shorter list.
  ASSERT_EQ(tools_.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const mcplocal::Tool& t = tools_[i];
    EXPECT_EQ(t.Name, want[i].name);
    EXPECT_EQ(t.Annotations, want[i].hints) << t.Name;
    EXPECT_FALSE(t.Hidden);
    EXPECT_EQ(t.InputSchema["type"].as_string(), "object");
    EXPECT_EQ(base::Marshal(t.InputSchema["additionalProperties"]), "false") << t.Name;
    EXPECT_EQ(base::Marshal(t.InputSchema["required"]), want[i].required) << t.Name;
    // The property names are joined in the order the schema yields them, so moving a property
    // fails the test just as removing one does.
    std::vector<std::string> props;
    for (const auto& [k, v] : t.InputSchema["properties"].items()) props.push_back(k);
    EXPECT_EQ(base::Join(props, " "), want[i].properties) << t.Name;
  }
  // The spot checks use positions from the table above: 2 is office_release, 1 office_claim, 3
  // intent_set, 8 office_queue and 7 office_inbox. Reordering the family means renumbering them.
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(tools_[2].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(tools_[1].InputSchema["properties"]["paths"]),
            R"({"type":"array","description":"repo-relative paths you will edit","items":{"type":"string"}})");
  EXPECT_EQ(base::Marshal(tools_[3].InputSchema["properties"]["confidence"]),
            R"({"type":"string","description":"how sure you are the plan holds","enum":["low","medium","high"]})");
  EXPECT_EQ(base::Marshal(tools_[8].InputSchema["properties"]["state"]["enum"]),
            R"(["waiting","window-open","deploying","done","cancelled"])");
  EXPECT_EQ(tools_[7].Description,
            "What other sessions said since you last looked: to everyone and to you alone. Reading advances your cursor, "
            "so each message is delivered once. A '?' marks a question someone is waiting on. In Claude Code with the "
            "Quorvel plugin this arrives by itself with your next turn; call it when you want to look sooner.");
}

TEST_F(OfficeToolsTest, ClaimLeasesPathsAndRefusesAnotherSessionsLiveLease) {
  EXPECT_EQ(Ok("office_status", "{}"), "nobody is working this tree right now");
  // The input is untidy on purpose: the id and task carry spaces, and paths holds a blank and a
  // number. The file checked next shows both texts trimmed and only "journal/" kept, with its
  // slash.
  EXPECT_EQ(Ok("office_claim", R"({"id":" why-journal ","task":" find the slow journal ","paths":["journal/"," ",7],"role":"dev","room":"team"})"),
            "claimed [why-journal] in room team until 2026-03-05T16:00:00Z\nRelease it with office_release when you are "
            "done.\nSay what you are doing with intent_set (goal, now, next; in the medium listing reach it through "
            "call_tool).");
  EXPECT_EQ(base::ReadFile(hub_ + "/claims/why-journal.md").value_or(""),
            "id: why-journal\ntask: find the slow journal\npaths: journal/\nrole: dev\nroom: team\nstarted: "
            "2026-03-05T14:00:00Z\nheartbeat: 2026-03-05T14:00:00Z\nlease: 2026-03-05T16:00:00Z\nstatus: active\n");
  // One conflict refuses the whole claim. "docs" is free, but journal/store.cpp lies beneath the
  // held journal/, so nothing is written for [other], not even the free path. The room in the
  // advice is the holder's, here "team".
  EXPECT_EQ(Refused("office_claim", R"({"id":"other","task":"t","paths":["docs","journal/store.cpp"]})"),
            "refused: journal/store.cpp is held by [why-journal] (find the slow journal), lease until "
            "2026-03-05T16:00:00Z.\nAsk them: office_ask with room=\"team\". Or take another piece.");
  EXPECT_FALSE(base::Exists(hub_ + "/claims/other.md"));
  // The holder's own claim never blocks it: a renewal moves the lease.
  now_ = now_.Add(30min);
  // The new lease counts from the renewal, not from the old end: 14:30 plus 0.5 hours gives 15:00,
  // which is earlier than the 16:00 held before. A renewal can therefore shorten a lease. The room
  // left out here falls back to the id instead of staying "team".
  EXPECT_TRUE(base::HasPrefix(Ok("office_claim", R"({"id":"why-journal","task":"still","paths":["journal"],"leaseHours":0.5})"),
                              "claimed [why-journal] in room why-journal until 2026-03-05T15:00:00Z\n"));
  // Once the lease has passed it holds nothing.
  now_ = now_.Add(31min);
  // The clock reads 15:01, one minute past the lease. leaseHours is the string "9", which does not
  // count as a number, so the default two hours apply and the lease ends at 17:01.
  EXPECT_TRUE(base::HasPrefix(Ok("office_claim", R"({"id":"other","task":"t","paths":["journal"],"leaseHours":"9"})"),
                              "claimed [other] in room other until 2026-03-05T17:01:00Z\n"));
  // The lapsed claim's file is still in the hub, so status lists it as expired, though its path
  // now belongs to [other].
  EXPECT_EQ(Ok("office_status", "{}"),
            "[other] t\n  room other · lease until 2026-03-05T17:01:00Z\n  holds: journal\n\nno intent card yet: other "
            "(intent_set says what a session is doing)\n\n⌛ expired leases (they hold nothing): why-journal");
}

TEST_F(OfficeToolsTest, ClaimRefusalsAndLeaseLengths) {
  struct Case {
    std::string args;
    std::string answer;  // a prefix of it
    bool error;
  };
  // The first row has both a bad id and no paths, and the answer speaks of the paths, which fixes
  // the order of the checks. A bare string for paths counts as none, and so does a list of blanks.
  // The last four rows all claim [a] on "x" again; they pass because a holder does not block
  // itself. Zero and negative hours give the default, 0.25 gives 14:15, and 1e300 is capped about
  // 292 years ahead instead of wrapping into the past.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"bad id","task":"t"})", "name the paths you will edit — a claim without them warns nobody", true},
           {R"({"id":"a","task":"t","paths":"src"})", "name the paths you will edit — a claim without them warns nobody", true},
           {R"({"id":"a","task":"t","paths":[" ",""]})", "name the paths you will edit — a claim without them warns nobody", true},
           {R"({"id":"a.b","task":"t","paths":["x"]})", "bad name \"a.b\" — only letters, digits, '-' and '_' allowed", true},
           {R"({"id":"a","task":5,"paths":["x"]})", "a claim needs a task — «what are you doing» is the point of it", true},
           {R"({"id":"a","task":"t","paths":["x"],"room":"a/b"})", "bad name \"a/b\" — only letters, digits, '-' and '_' allowed", true},
           {R"({"id":"a","task":"t","paths":["x"],"leaseHours":0})", "claimed [a] in room a until 2026-03-05T16:00:00Z", false},
           {R"({"id":"a","task":"t","paths":["x"],"leaseHours":-3})", "claimed [a] in room a until 2026-03-05T16:00:00Z", false},
           {R"({"id":"a","task":"t","paths":["x"],"leaseHours":0.25})", "claimed [a] in room a until 2026-03-05T14:15:00Z", false},
           {R"({"id":"a","task":"t","paths":["x"],"leaseHours":1e300})", "claimed [a] in room a until 2318-", false},
       }) {
    Answer a = Call("office_claim", c.args);
    EXPECT_EQ(a.IsError, c.error) << c.args << ": " << a.Text;
    EXPECT_TRUE(base::HasPrefix(a.Text, c.answer)) << c.args << ": " << a.Text;
  }
}

TEST_F(OfficeToolsTest, AClaimWithoutALeaseHoldsUntilReleased) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/claims", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/old.md", "id: old\ntask: from before leases\npaths: src\n"));
  // Nearly four years pass, and the claim still blocks src/a.go because its file has no lease
  // line. A missing lease means held until released, not expired. With no room line either, the
  // advice names the id, "old", as the room.
  now_ = At("2030-01-01T00:00:00Z");
  EXPECT_EQ(Refused("office_claim", R"({"id":"new","task":"t","paths":["src/a.go"]})"),
            "refused: src/a.go is held by [old] (from before leases), no lease (claimed before leases existed — it holds "
            "until released).\nAsk them: office_ask with room=\"old\". Or take another piece.");
  EXPECT_EQ(Ok("office_release", R"({"id":"old"})"), "released old");
  EXPECT_EQ(Refused("office_release", R"({"id":"old"})"), "no claim [old]");
  EXPECT_TRUE(base::HasPrefix(Ok("office_claim", R"({"id":"new","task":"t","paths":["src/a.go"]})"), "claimed [new]"));
}

TEST_F(OfficeToolsTest, StatusShowsCardsOverlapsAndExpiredLeases) {
  Ok("office_claim", R"({"id":"a","task":"cart totals","paths":["src"],"role":"dev"})");
  Ok("office_claim", R"({"id":"b","task":"no paths yet","paths":["docs"]})");
  // The host part is dropped, separator included, when the machine name cannot be read, so the
  // expected text has to be built the same way.
  const std::string host = machineName().empty() ? "" : " · on " + machineName();
  // The card is normalised on the way in: the tab inside "now" becomes a space and "High" becomes
  // "high".
  EXPECT_EQ(Ok("intent_set", R"({"id":"a","task":"QVL-7","goal":"right totals","now":"reading\tcart.go","confidence":"High"})"),
            "intent of [a] updated\n  goal: right totals\n  now: reading cart.go\n  card: QVL-7" + host +
                " · confidence high · updated just now");
  // Another session claims inside a's folder through a race the check did not see.
  ASSERT_TRUE(agenthub::Save(hub_, now_, 0s, agenthub::Claim{.ID = "c", .Task = "raced", .Paths = {"src/x.go"}}));
  // Saved as of 11:00 with one hour, this lease ended at 12:00. It names src as well, yet it must
  // appear only among the expired leases and never in an overlap warning.
  ASSERT_TRUE(agenthub::Save(hub_, now_.Add(-3h), 1h, agenthub::Claim{.ID = "gone", .Task = "t", .Paths = {"src"}}));
  // The extra 30 seconds put the card past the 20 minute limit while its age still prints as 20
  // minutes, so the stale mark cannot be derived from the printed number.
  now_ = now_.Add(20min + 30s);
  EXPECT_EQ(Ok("office_status", "{}"),
            "[a] cart totals\n  room a · role dev · lease until 2026-03-05T16:00:00Z\n  holds: src\n  goal: right totals\n"
            "  now: reading cart.go\n  card: QVL-7" + host + " · confidence high · updated 20 min ago · STALE, ask before "
            "you rely on it\n[b] no paths yet\n  room b · lease until 2026-03-05T16:00:00Z\n  holds: docs\n[c] raced\n  "
            "room c · lease until 2026-03-05T16:00:00Z\n  holds: src/x.go\n\nno intent card yet: b c (intent_set says "
            "what a session is doing)\n\n⚠ src is held by a and c — agree before either of you edits it\n\n⚠ src/x.go is "
            "held by a and c — agree before either of you edits it\n\n⌛ expired leases (they hold nothing): gone");
}

TEST(IntentLines, AgeAndStaleness) {
  const base::Time updated = At("2026-03-05T14:00:00Z");
  const agenthub::Intent card{.V = 1, .ID = "a", .Goal = "g", .UpdatedAt = "2026-03-05T14:00:00Z"};
  struct Case {
    base::Duration age;
    std::string last;
  };
  // Staleness compares the exact age: 20 minutes is still fresh, one second more is stale, though
  // both print "20 min ago". A stamp slightly in the future reads as "just now", and hours are not
  // turned into days, so 49h stays 49h.
  for (const Case& c : std::vector<Case>{
           {-5s, "  card: updated just now"},
           {59s, "  card: updated just now"},
           {20min, "  card: updated 20 min ago"},
           {20min + 1s, "  card: updated 20 min ago · STALE, ask before you rely on it"},
           {20min + 30s, "  card: updated 20 min ago · STALE, ask before you rely on it"},
           {61min, "  card: updated 1h ago · STALE, ask before you rely on it"},
           {49h, "  card: updated 49h ago · STALE, ask before you rely on it"},
       }) {
    auto lines = intentLines(updated.Add(c.age), card);
    // Two lines only, the goal and the card line: empty fields such as Now and Next print nothing.
    // The check is fatal because both lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  goal: g");
    EXPECT_EQ(lines[1], c.last) << base::FormatDuration(c.age);
  }
  agenthub::Intent odd = card;
  // An update time that cannot be parsed leaves the age blank and counts as stale, so a damaged
  // card is not taken for a current one.
  odd.UpdatedAt = "later";
  EXPECT_EQ(intentLines(updated, odd).back(), "  card:  · STALE, ask before you rely on it");
}

TEST_F(OfficeToolsTest, IntentSetKeepsWhatIsLeftOutAndClearsWhatIsEmpty) {
  EXPECT_EQ(Refused("intent_set", R"({"id":"a","goal":"g"})"),
            "no live claim [a]: office_claim first, the card sits next to the paths you hold");
  Ok("office_claim", R"({"id":"a","task":"t","paths":["x"]})");
  // Waiting alone is refused because there is no earlier card to supply a goal or a current step.
  EXPECT_EQ(Refused("intent_set", R"({"id":"a","waiting":"b"})"), "say at least the goal or what you are doing now");
  EXPECT_EQ(Refused("intent_set", R"({"id":"a","goal":"g","task":"qvl-1"})"),
            "task must be a board key like QVL-123, or empty");
  EXPECT_EQ(Refused("intent_set", R"({"id":"a","goal":"g","confidence":"sure"})"), "confidence is low, medium or high");
  // This fills the card that the next call merges into. There goal and next are cleared by "",
  // while now, sent as the number 7, keeps "n"; that kept value is what lets a card without a goal
  // through.
  Ok("intent_set", R"({"id":"a","goal":"g","now":"n","next":"x"})");
  // A value of the wrong type counts as absent; "" clears.
  const std::string text = Ok("intent_set", R"({"id":"a","goal":"","now":7,"next":"","waiting":"review"})");
  EXPECT_TRUE(base::HasPrefix(text, "intent of [a] updated\n  now: n\n  waiting: review\n  card: ")) << text;
  auto card = agenthub::IntentOf(hub_, "a");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Goal, "");
  EXPECT_EQ(card->Now, "n");
  EXPECT_EQ(card->Machine, machineName());

  // A live renewal keeps the card; a claim after the lease passed starts without it.
  Ok("office_claim", R"({"id":"a","task":"t","paths":["x"]})");
  EXPECT_TRUE(agenthub::IntentOf(hub_, "a"));
  // Three hours outlast the two-hour lease, so the claim that follows is a fresh start and not a
  // renewal, even though the id is the same.
  now_ = now_.Add(3h);
  Ok("office_claim", R"({"id":"a","task":"t","paths":["x"]})");
  EXPECT_FALSE(agenthub::IntentOf(hub_, "a"));
  // Release takes the card with the claim.
  Ok("intent_set", R"({"id":"a","now":"n"})");
  Ok("office_release", R"({"id":"a"})");
  EXPECT_FALSE(agenthub::IntentOf(hub_, "a"));
}

TEST_F(OfficeToolsTest, SessionsTalkThroughRooms) {
  Ok("office_claim", R"({"id":"a","task":"t","paths":["x"]})");
  Ok("office_claim", R"({"id":"b","task":"t","paths":["y"]})");
  EXPECT_EQ(Refused("office_say", R"({"id":"nobody","text":"hi"})"), "no claim [nobody] — call office_claim first, then speak");
  EXPECT_EQ(Refused("office_inbox", R"({"id":"nobody"})"), "no claim [nobody] — call office_claim first, then speak");
  EXPECT_EQ(Refused("office_say", R"({"id":"a","text":"  "})"), "nothing to say");
  EXPECT_EQ(Refused("office_say", R"({"id":"a","text":"hi","room":"../b"})"),
            "bad name \"../b\" — only letters, digits, '-' and '_' allowed");
  // A room of the wrong type counts as absent, which turns the message into one for everybody. The
  // malformed name before it is refused instead.
  EXPECT_EQ(Ok("office_say", R"({"id":"a","text":" starting on x ","room":7})"), "posted to every session of this repository");
  EXPECT_EQ(Ok("office_ask", R"({"id":"a","text":"who owns y?"})"), "posted to every session of this repository");
  // A room needs only a well-formed name, not a claim behind it. The message is accepted, and the
  // next read by [b] does not show it.
  EXPECT_EQ(Ok("office_say", R"({"id":"a","text":"only a name","room":"nobody-here"})"), "posted to nobody-here");
  // Reading moves the cursor, so the same call right after it finds nothing. The marks tell the
  // kinds apart: "·" for a statement, "?" for a question and "↩" for an answer.
  EXPECT_EQ(Ok("office_inbox", R"({"id":"b"})"), "· [a] starting on x\n? [a] who owns y?");
  EXPECT_EQ(Ok("office_inbox", R"({"id":"b"})"), "nothing new");
  EXPECT_EQ(Ok("office_answer", R"({"id":"b","text":"I do","room":"a"})"), "posted to a");
  // [a] sees only the answer addressed to it; its own earlier posts are not handed back.
  EXPECT_EQ(Ok("office_inbox", R"({"id":"a"})"), "↩ [b] (to you) I do");
  EXPECT_EQ(Ok("office_inbox", R"({"id":"a"})"), "nothing new");
  // An expired claim still speaks in its room.
  now_ = now_.Add(3h);
  EXPECT_EQ(Ok("office_say", R"({"id":"a","text":"done"})"), "posted to every session of this repository");
  EXPECT_EQ(Ok("office_inbox", R"({"id":"b"})"), "· [a] done");
}

TEST_F(OfficeToolsTest, TheDeployQueueIsALineToEverySession) {
  Ok("office_claim", R"({"id":"a","task":"t","paths":["x"]})");
  Ok("office_claim", R"({"id":"b","task":"t","paths":["y"]})");
  struct Case {
    std::string args;
    std::string answer;
    bool error;
  };
  // The refused rows cover an unknown state, a state of the wrong type, a sha with the non-hex
  // letter g, one of 41 characters and a caller without a claim. The accepted ones show the state
  // and "what" trimmed, and an uppercase sha of exactly 40 characters kept as written.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a","state":"ready"})", "state is one of waiting, window-open, deploying, done, cancelled", true},
           {R"({"id":"a","state":5})", "state is one of waiting, window-open, deploying, done, cancelled", true},
           {R"({"id":"a","state":"done","sha":"abcdefg"})", "sha is a commit hash (hex, up to 40 characters)", true},
           {R"({"id":"a","state":"done","sha":")" + std::string(41, 'a') + "\"}",
            "sha is a commit hash (hex, up to 40 characters)", true},
           {R"({"id":"z","state":"done"})", "no claim [z] — call office_claim first, then speak", true},
           {R"({"id":"a","state":" waiting "})", "posted to every session of this repository: prod queue: waiting", false},
           {R"({"id":"a","state":"deploying","sha":")" + std::string(40, 'F') + R"(","what":" the cart "})",
            "posted to every session of this repository: prod queue: deploying " + std::string(40, 'F') + " · the cart",
            false},
       }) {
    Answer a = Call("office_queue", c.args);
    EXPECT_EQ(a.IsError, c.error) << c.args;
    EXPECT_EQ(a.Text, c.answer) << c.args;
  }
  // Only the two accepted entries arrive, so a refused call posts nothing. The queue has no reader
  // of its own here: other sessions follow it through their inbox.
  EXPECT_EQ(Ok("office_inbox", R"({"id":"b"})"),
            "· [a] prod queue: waiting\n· [a] prod queue: deploying " + std::string(40, 'F') + " · the cart");
}

}  // namespace
}  // namespace qvl::mcptools
