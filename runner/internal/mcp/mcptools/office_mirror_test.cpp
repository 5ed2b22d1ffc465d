/*
 * Runs the office tools against a fake agents group and checks which events reach it, which
 * replies come back, and how intent cards are paced and cut. The fixture holds the clock still and
 * catches the door timer, so a test moves time by adding to now_ and fires the timer by hand.
 * Calls go through the same tool list that OfficeTools builds, then wait for delivery, so events
 * can be read straight afterwards. The card-cutting test at the end needs no fixture and calls
 * fitCard directly.
 */
#include "runner/internal/mcp/mcptools/office_mirror.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcptools/office_tools.hpp"
#include "runner/internal/office/agentsgroup/fake_group_test.hpp"

namespace qvl::mcptools {
namespace {

using namespace std::chrono_literals;
using base::Json;

using agentsgroup::testing::FakeGroup;

// The clock, timer and finder hooks capture this fixture by pointer, so TearDown has to take them
// out before the object dies.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root_ + "/.git", 0755));
    previous_clock_ = mcplocal::SetClockHook([this] { return now_; });
    // The fake timer never fires by itself: it records the delay, keeps the latest function and
    // counts cancels. A cancel leaves pending_ in place, so a test can still fire a timer that was
    // cancelled.
    previous_timer_ = SetDoorTimer([this](base::Duration d, std::function<void()> fn) {
      delays_.push_back(d);
      pending_ = std::move(fn);
      return std::function<void()>([this] { ++cancels_; });
    });
    Zone("personal");
  }
  void TearDown() override {
    mcplocal::SetClockHook(previous_clock_);
    SetDoorTimer(previous_timer_);
    SetGroupFinder(nullptr);
  }
  // The order matters: OfficeTools asks the finder for its group while it builds the list, so the
  // client and the finder must be in place first. Tools built earlier would keep their old client,
  // which is why a change of zone rebuilds them.
  void Zone(const std::string& zone) {
    client_ = agentsgroup::New(group_.URL(), "tok", "box", "shop", zone, "strict");
    SetGroupFinder([this](const std::string&) { return client_; });
    tools_ = OfficeTools(root_);
  }
  // The arguments must be valid JSON, because the parse result is dereferenced unchecked. An
  // unknown tool name is reported as a test failure.
  mcplocal::Answer Call(std::string_view name, std::string_view args) {
    for (const auto& t : tools_) {
      if (t.Name == name) {
        auto a = t.Handle(Context::Background(), *base::Unmarshal(args));
        client_->Wait();
        return a;
      }
    }
    ADD_FAILURE() << name;
    return {};
  }

  testutil::TempHome home_;
  testutil::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above root_, and root_ above
  // hub_.
  std::string root_ = dir_.sub("shop");
  std::string hub_ = root_ + "/.git/quorvel-hub";
  base::Time now_ = *base::ParseRFC3339("2026-03-05T14:00:00Z");
  FakeGroup group_;
  std::shared_ptr<agentsgroup::Client> client_;
  std::vector<mcplocal::Tool> tools_;
  mcplocal::ClockHook previous_clock_;
  DoorTimer previous_timer_;
  std::vector<base::Duration> delays_;
  std::function<void()> pending_;
  int cancels_ = 0;
};

TEST_F(MirrorTest, OfficeCallsBecomeEvents) {
  ASSERT_FALSE(Call("office_claim", R"({"id":"s1","task":" find the slow journal ","paths":["journal"]})").IsError);
  ASSERT_FALSE(Call("office_say", R"({"id":"s1","text":"mine until noon","room":"all"})").IsError);
  ASSERT_FALSE(Call("office_ask", R"({"id":"s1","text":"who owns it?","room":"dev"})").IsError);
  EXPECT_TRUE(Call("office_say", R"({"id":"nobody","text":"x"})").IsError);  // refused: nothing sent
  ASSERT_FALSE(Call("office_status", "{}").IsError);
  // Five calls leave three events: the refused message and the status listing send nothing.
  const auto ev = group_.Events();
  ASSERT_EQ(ev.size(), 3u);
  // The spaces around the task are gone from the event's text.
  EXPECT_EQ(base::Marshal(ev[0]),
            R"({"type":"claim","session":"s1","machine":"box","repo":"shop","text":"find the slow journal","paths":["journal"]})");
  // A message to "all" travels as type "status" with no "to" field, while the question to "dev"
  // below carries its room.
  EXPECT_EQ(base::Marshal(ev[1]), R"({"type":"status","session":"s1","machine":"box","repo":"shop","text":"mine until noon"})");
  EXPECT_EQ(ev[2]["type"].as_string(), "ask");
  EXPECT_EQ(ev[2]["to"].as_string(), "dev");

  // In the work zone the session and machine still go out, but the repository name and the text
  // are replaced and the paths are left out.
  Zone("work");
  ASSERT_FALSE(Call("office_claim", R"({"id":"s2","task":"secret plan","paths":["billing"]})").IsError);
  EXPECT_EQ(base::Marshal(group_.Events().back()),
            R"x({"type":"claim","session":"s2","machine":"box","repo":"Project","text":"(kept on this machine by its work zone)"})x");
}

// The seen list is only appended to: past any fixed read, a broadcast
// seen long ago is still known and not posted into the room again.
TEST_F(MirrorTest, ABroadcastSeenIsKnownWhateverTheSizeOfTheSeenList) {
  // The claim comes first because office_inbox refuses an id that has none.
  ASSERT_FALSE(Call("office_claim", R"({"id":"s1","task":"t","paths":["a"]})").IsError);
  ASSERT_TRUE(base::MkdirAll(hub_ + "/qornet", 0755));
  std::string seen;
  // The loop stops at the first size above 4 MiB (4,194,304 bytes); the counter keeps the lines
  // distinct.
  for (int i = 0; seen.size() <= (size_t{4} << 20); ++i) seen += "old-broadcast-" + std::to_string(i) + "\n";
  // b0 goes last, so a reader that stopped after the first 4 MiB would miss it and post the
  // broadcast again.
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/qornet/seen", seen + "b0\n"));
  group_.Inbox(200, R"({"replies":[{"id":"b0","text":"old news","to":""},{"id":"b1","text":"all hands","to":""}]})");
  now_ = now_.Add(20s);
  const std::string inbox = Call("office_inbox", R"({"id":"s1"})").Text;
  EXPECT_TRUE(base::Contains(inbox, "all hands")) << inbox;
  EXPECT_FALSE(base::Contains(inbox, "old news")) << inbox;
  // The suffix shows both halves: b0 was not appended a second time, and b1 was added after it.
  EXPECT_TRUE(base::HasSuffix(base::ReadFile(hub_ + "/qornet/seen").value_or(""), "\nb0\nb1\n"));
}

TEST_F(MirrorTest, OwnerRepliesArePulledIntoRoomsAtMostEvery15Seconds) {
  ASSERT_FALSE(Call("office_claim", R"({"id":"s1","task":"t","paths":["a"]})").IsError);
  ASSERT_TRUE(base::MkdirAll(hub_ + "/qornet", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/qornet/seen", "b0\n"));
  // The four replies cover a broadcast already seen, a reply to s1, a new broadcast, and a review
  // addressed to s1 whose "session" field names another session.
  group_.Inbox(200, R"({"replies":[{"id":"b0","text":"old news","to":""},{"id":"r1","text":" look at x ","to":"s1"},)"
               R"({"id":"b1","text":"all hands","to":""},{"id":"v1","text":"lgtm","to":"s1","type":"review","session":"other"}]})");
  now_ = now_.Add(20s);
  const std::string inbox = Call("office_inbox", R"({"id":"s1"})").Text;
  EXPECT_TRUE(base::Contains(inbox, "look at x")) << inbox;
  EXPECT_TRUE(base::Contains(inbox, "all hands")) << inbox;
  EXPECT_TRUE(base::Contains(inbox, "lgtm")) << inbox;
  EXPECT_FALSE(base::Contains(inbox, "old news")) << inbox;
  // The cursor takes the last id of the batch, whatever its kind, while the seen list below gains
  // only the broadcast b1, not r1 or v1.
  EXPECT_EQ(base::ReadFile(hub_ + "/qornet/cursor-s1").value_or(""), "v1\n");
  EXPECT_EQ(base::ReadFile(hub_ + "/qornet/seen").value_or(""), "b0\nb1\n");
  // 5 seconds later: no second pull.
  now_ = now_.Add(5s);
  (void)Call("office_inbox", R"({"id":"s1"})");
  const auto pulls = group_.Pulls();
  ASSERT_EQ(pulls.size(), 1u);  // the claim's own call came before its claim: no pull
  EXPECT_EQ(pulls[0], "after=&session=s1");
  // Now 5 + 15 = 20 seconds after the first pull, so the next call pulls again, starting after the
  // cursor v1.
  now_ = now_.Add(15s);
  (void)Call("office_inbox", R"({"id":"s1"})");
  ASSERT_EQ(group_.Pulls().size(), 2u);
  EXPECT_EQ(group_.Pulls()[1], "after=v1&session=s1");
}

TEST_F(MirrorTest, IntentCardsArePacedAndFlushed) {
  ASSERT_FALSE(Call("office_claim", R"({"id":"s1","task":"t","paths":["a"]})").IsError);
  ASSERT_FALSE(Call("intent_set", R"({"id":"s1","goal":"ship it","now":"step one"})").IsError);
  auto cards = [&] {
    std::vector<Json> out;
    for (const auto& e : group_.Events()) {
      if (e["type"].as_string() == "intent") out.push_back(e);
    }
    return out;
  };
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0]["text"].as_string(), "intent · goal: ship it · now: step one");
  now_ = now_.Add(10s);
  ASSERT_FALSE(Call("intent_set", R"({"id":"s1","now":"step two"})").IsError);
  // The first card went out 10 seconds ago and the pace is one a minute, so the second waits 60 -
  // 10 = 50 seconds.
  ASSERT_EQ(delays_, (std::vector<base::Duration>{50s}));
  ASSERT_FALSE(Call("intent_set", R"({"id":"s1","now":"step three"})").IsError);
  EXPECT_EQ(delays_.size(), 1u);  // one card waits already
  EXPECT_EQ(cards().size(), 1u);
  // The release sends the waiting card first, with its state at that moment.
  ASSERT_FALSE(Call("office_release", R"({"id":"s1"})").IsError);
  const auto ev = group_.Events();
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 2]["type"].as_string(), "intent");
  EXPECT_TRUE(base::Contains(ev[ev.size() - 2]["text"].as_string(), "now: step three"));
  EXPECT_EQ(ev.back()["text"].as_string(), "released s1");
  EXPECT_EQ(cancels_, 1);
  // The timer finds nothing waiting any more.
  pending_();
  client_->Wait();
  // Three updates made two cards: "step one" at once and "step three" at the release. "step two"
  // was overwritten while it waited.
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(MirrorTest, FlushSendsAWaitingCardWhenTheInputEnds) {
  ASSERT_FALSE(Call("office_claim", R"({"id":"s9","task":"t","paths":["b"]})").IsError);
  ASSERT_FALSE(Call("intent_set", R"({"id":"s9","goal":"one"})").IsError);
  now_ = now_.Add(1s);
  ASSERT_FALSE(Call("intent_set", R"({"id":"s9","goal":"two"})").IsError);
  // Counted after the second update, so the one extra event below can only come from the flush.
  const size_t before = group_.Events().size();
  FlushIntents();
  const auto ev = group_.Events();
  ASSERT_EQ(ev.size(), before + 1);
  EXPECT_EQ(ev.back()["text"].as_string(), "intent · goal: two");
}

TEST_F(MirrorTest, ATokenOnACardIsHiddenBeforeTheCardIsCutToFit) {
  // Three full fields of "<" (six bytes each in the card's JSON) make the
  // card too large, so every field is cut in rounds; the token in the goal
  // sits where one of those cuts would leave only a piece of it.
  const std::string full(199, '<');
  const std::string token = "ghp_" + std::string(36, 'a');
  // Every round uses its own id and path: a new session's first card is not held back by pacing,
  // and the claims do not collide.
  for (int lead : {30, 50, 70, 90, 110, 130, 150, 170}) {
    const std::string id = "s" + std::to_string(lead);
    const mcplocal::Answer claimed = Call("office_claim", R"({"id":")" + id + R"(","task":"t","paths":[")" + id + R"("]})");
    ASSERT_FALSE(claimed.IsError) << claimed.Text;
    Json args = Json::object();
    args["id"] = id;
    // With lead 30 the token fills characters 32 to 71; with lead 170 it starts at 172 and runs
    // past the 199 characters that a line keeps.
    args["goal"] = std::string(static_cast<size_t>(lead), 'x') + " " + token + " done";
    args["now"] = full;
    args["next"] = full;
    args["waiting"] = full;
    ASSERT_FALSE(Call("intent_set", base::Marshal(args)).IsError) << lead;
    const Json sent = group_.Events().back();
    ASSERT_EQ(sent["type"].as_string(), "intent") << lead;
    const std::string goal = sent["card"]["goal"].as_string();
    // Searching for the prefix alone catches a token cut short as well as a whole one.
    EXPECT_FALSE(base::Contains(goal, "ghp_")) << lead << ": " << goal;
    EXPECT_FALSE(base::Contains(sent["text"].as_string(), "ghp_")) << lead;
  }
}

TEST_F(MirrorTest, ATokenAtTheEndOfACardsLineIsHiddenBeforeTheLineIsCut) {
  // A line of a card keeps 199 characters and "…": the token starts just
  // before that cut, which would leave only its first few characters.
  ASSERT_FALSE(Call("office_claim", R"({"id":"s1","task":"t","paths":["a"]})").IsError);
  Json args = Json::object();
  args["id"] = "s1";
  // The token starts at character 187, so a cut after 199 would keep 13 characters of it: the
  // prefix and nine letters.
  args["goal"] = std::string(185, 'x') + " ghp_" + std::string(36, 'a');
  ASSERT_FALSE(Call("intent_set", base::Marshal(args)).IsError);
  const Json sent = group_.Events().back();
  ASSERT_EQ(sent["type"].as_string(), "intent");
  EXPECT_FALSE(base::Contains(sent["card"]["goal"].as_string(), "ghp_")) << sent["card"]["goal"].as_string();
  EXPECT_FALSE(base::Contains(sent["text"].as_string(), "ghp_"));
  // The card kept on the machine holds no piece of it either.
  auto kept = agenthub::IntentOf(hub_, "s1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(base::Contains(kept->Goal, "ghp_")) << kept->Goal;
}

TEST(FitCard, CutsInRoundsToTwoKilobytes) {
  std::string cyr;
  for (int i = 0; i < 200; ++i) cyr += "ж";
  // Five fields of 200 two-byte letters make 2,000 bytes; the field names, quotes and time stamp
  // take the card past 2,048.
  agenthub::Intent card{.V = 1, .ID = "s1", .Task = "QVL-1", .Goal = cyr, .Now = cyr, .Next = cyr, .Waiting = cyr,
                        .Machine = cyr, .UpdatedAt = "2026-03-05T14:00:00Z"};
  const auto fitted = fitCard(card);
  EXPECT_LE(base::Marshal(agenthub::ToJSON(fitted)).size(), 2048u);
  EXPECT_TRUE(base::HasSuffix(fitted.Goal, "…"));
  EXPECT_EQ(fitted.Task, "QVL-1");
  // Counts characters, not bytes: the field must really be shorter, not just end in the ellipsis.
  EXPECT_LT(base::RuneCount(fitted.Goal), 200u);
  // A small card is left whole.
  agenthub::Intent small{.V = 1, .ID = "s1", .Goal = "g"};
  EXPECT_EQ(fitCard(small), small);
}

}  // namespace
}  // namespace qvl::mcptools
