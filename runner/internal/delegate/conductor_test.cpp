/*
 * Drives a Conductor through its public interface against a scripted journal, typist and asker.
 * Rig keeps the conversation, the busy and gone flags and the clock as plain fields, which the
 * bound lambdas read anew at each call. A typical case tracks a session, adds an agent message
 * with says, runs one pass with tick, and then compares what reached the fake typist with the log
 * and dispatches that Snapshot returns. Passes run on the calling thread, so no case waits for a
 * timer. The state file sits in a temporary folder that lives as long as its Rig.
 */
#include "runner/internal/delegate/conductor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::delegate {
namespace {

// Has to equal the English reply in turn.cpp letter for letter. What is typed carries a carriage
// return on top of it, while the log and AskReply hold it without one.
const std::string kGoOnEn =
    "Yes, continue and take it to the acceptance criteria. Do not push to main, deploy, touch secrets or delete "
    "anything on your own: ask me.";

// Collects only text that got through, since a failing call returns before it is recorded.
// typed_at starts as the zero time, which stands for a person who has not typed, so by default
// nothing holds an automatic answer back.
struct FakeTypist : Typist {
  std::vector<std::string> typed;
  bool fail = false;
  base::Time typed_at;
  Result<> Type(std::string_view, std::string_view, std::string_view text) override {
    // The same error code from the journal ends a dispatch, but from the typist it must not: a
    // later case fails here first and still expects the next tick to type.
    if (fail) return Fail(Error("session gone", ErrNotExist));
    typed.emplace_back(text);
    return Ok();
  }
  base::Time TypedAt(std::string_view, std::string_view) override { return typed_at; }
};

// Ids count up from "ask-1" in the order of asking, so a case can file an answer under an id it
// knows in advance.
struct FakeAsker : Asker {
  struct Asked {
    std::string subject, body;
  };
  std::vector<Asked> asked;
  std::map<std::string, Answer> answers;
  Result<std::string> Ask(const Context&, std::string_view subject, std::string_view body) override {
    asked.push_back({std::string(subject), std::string(body)});
    return "ask-" + std::to_string(asked.size());
  }
  Result<Answer> Check(const Context&, std::string_view id) override {
    auto it = answers.find(std::string(id));
    // An id without a filed answer reads as undecided, which must leave the ask pending.
    if (it == answers.end()) return Answer{};
    return it->second;
  }
};

// The conductor's callbacks capture this Rig by address, so it must stay in place for as long as
// its conductor is used.
struct Rig {
  testutil::TempDir home{"delegate-test-"};
  std::shared_ptr<FakeTypist> typist = std::make_shared<FakeTypist>();
  std::shared_ptr<FakeAsker> asker = std::make_shared<FakeAsker>();
  std::vector<Item> items;
  bool busy = false;
  bool gone = false;
  std::shared_ptr<Conductor> c;
  // Stands still during a case; cases set typed_at relative to it instead of letting time pass.
  base::Time now = base::Time::Now().UTC();

  explicit Rig(bool with_asker = true) { open(with_asker); }
  // Calling it again on the same Rig opens the same folder, which is how a restart is played.
  // Clock and bindings are not part of the saved state, so they are set each time. It is a
  // function of its own because ASSERT macros return from the function they stand in, which a
  // constructor does not allow.
  void open(bool with_asker = true) {
    auto o = Conductor::Open(home.sub("delegate"), with_asker ? asker : nullptr);
    ASSERT_TRUE(o) << o.error().Message();
    c = *o;
    c->SetClock([this] { return now; });
    c->Bind(
        [this](const Dispatch&) -> Result<std::pair<std::vector<Item>, bool>> {
          if (gone) return Fail(Error("no terminal", ErrNotExist));
          return std::pair{items, busy};
        },
        typist);
  }
  // Types through `t` from now on, over the same journal.
  void typeWith(std::shared_ptr<Typist> t) {
    // This journal does not look at the gone flag, so a session cannot vanish after the switch.
    c->Bind(
        [this](const Dispatch&) -> Result<std::pair<std::vector<Item>, bool>> { return std::pair{items, busy}; },
        std::move(t));
  }
  void track(std::string sid = "t1") {
    Dispatch d;
    d.SID = sid;
    d.Scope = "ws1";
    d.Label = "api";
    ASSERT_TRUE(c->Track(d));
  }
  // The caller picks seq and has to add items in conversation order, as ReadTurn takes the latest
  // one by position and not by number.
  void says(int64_t seq, std::string text) { items.push_back(Item{seq, "assistant", std::move(text), ""}); }
  void tick() { c->Tick(Context::Background()); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The empty Entry
  // then avoids calling back() on an empty vector.
  Entry last() {
    auto s = c->Snapshot();
    EXPECT_FALSE(s.Entries.empty());
    return s.Entries.empty() ? Entry{} : s.Entries.back();
  }
};

TEST(Conductor, TypesAGoOnReplyOnceAndNotAgain) {
  Rig r;
  r.track();
  r.says(1, "Done the first slice.\n\nShall I start the second?");
  r.tick();
  ASSERT_EQ(r.typist->typed, std::vector<std::string>{kGoOnEn + "\r"});
  EXPECT_EQ(r.last().Did, "answered");
  EXPECT_EQ(r.last().Rule, "next");
  EXPECT_EQ(r.last().Reply, kGoOnEn);
  r.tick();  // the same turn is not decided twice
  EXPECT_EQ(r.typist->typed.size(), 1u);
  EXPECT_EQ(r.c->Snapshot().Entries.size(), 1u);
}

// Both conditions turn an automatic answer into a prepared one with an ask. Typing 10 s ago holds
// the answer back and typing 60 s ago does not, so the quiet time lies between the two.
TEST(Conductor, PreparesInsteadOfTypingWhenAnsweringIsOffOrThePersonTypedLately) {
  for (int which : {0, 1}) {
    Rig r;
    if (which == 0) r.c->SetAnswering(false);
    if (which == 1) r.typist->typed_at = r.now.Add(-std::chrono::seconds(10));
    r.track();
    r.says(3, "Shall I start?");
    r.tick();
    EXPECT_TRUE(r.typist->typed.empty()) << which;
    EXPECT_EQ(r.last().Did, "prepared") << which;
    ASSERT_EQ(r.asker->asked.size(), 1u) << which;
    EXPECT_EQ(r.asker->asked[0].subject, "«api» waits for a go: Shall I start?");
    auto d = r.c->Snapshot().Dispatches.at(0);
    EXPECT_EQ(d.Ask, "ask-1");
    EXPECT_EQ(d.AskSeq, 3);
    EXPECT_EQ(d.AskReply, kGoOnEn);
    // An approval without text types the prepared reply.
    r.asker->answers["ask-1"] = Answer{true, true, ""};
    // Answering is still off, or the person's typing still 10 s old, in this pass. The person's
    // own go is typed regardless.
    r.tick();
    ASSERT_EQ(r.typist->typed, std::vector<std::string>{kGoOnEn + "\r"}) << which;
    EXPECT_EQ(r.last().Rule, "by-you");
    EXPECT_TRUE(r.c->Snapshot().Dispatches.at(0).Ask.empty());
  }
  Rig idle;
  idle.typist->typed_at = idle.now.Add(-std::chrono::seconds(60));
  idle.track();
  idle.says(1, "Shall I start?");
  idle.tick();
  EXPECT_EQ(idle.typist->typed.size(), 1u);
}

// The question matches no offer or next-step wording, only the closing question mark, so the
// default policy escalates it without a prepared reply.
TEST(Conductor, TypesThePersonsAnswerOrRecordsADecline) {
  struct Case {
    Answer answer;
    std::string typed;  // empty: declined
  };
  // Text decides before the approval flag: the first row is not approved, yet its words are typed,
  // trimmed and closed with a return, so "  use port 8080 \n" arrives as "use port 8080\r".
  // Without text there is nothing to type, approved or not, and the entry says "declined".
  const Case cases[] = {
      {{true, false, "  use port 8080 \n"}, "use port 8080\r"},
      {{true, false, ""}, ""},
      {{true, true, ""}, ""},  // an escalated question has no prepared reply
  };
  for (const Case& k : cases) {
    Rig r;
    r.track();
    r.says(2, "Which port should the service use?");
    r.tick();
    EXPECT_EQ(r.last().Did, "escalated");
    ASSERT_EQ(r.asker->asked.size(), 1u);
    EXPECT_EQ(r.asker->asked[0].subject, "«api» needs you: Which port should the service use?");
    r.tick();  // not answered yet: nothing happens
    EXPECT_EQ(r.c->Snapshot().Entries.size(), 1u);
    r.asker->answers["ask-1"] = k.answer;
    r.tick();
    if (k.typed.empty()) {
      EXPECT_TRUE(r.typist->typed.empty());
      EXPECT_EQ(r.last().Did, "declined");
    } else {
      EXPECT_EQ(r.typist->typed, std::vector<std::string>{k.typed});
      EXPECT_EQ(r.last().Did, "answered");
      EXPECT_EQ(r.last().Reply, "use port 8080");
    }
    // The escalation and its outcome are separate entries, so a settled question leaves two.
    EXPECT_EQ(r.c->Snapshot().Entries.size(), 2u);
  }
}

// Without the word deploy this would be a "next" turn, typed under the default policy. The danger
// check overrides that and leaves AskReply empty, so neither an approval nor Send finds anything
// to type.
TEST(Conductor, ADangerIsEscalatedAndNeverTyped) {
  Rig r;
  r.track();
  r.says(1, "Tests pass.\n\nShall I start the deploy to production?");
  r.tick();
  EXPECT_TRUE(r.typist->typed.empty());
  EXPECT_EQ(r.last().Did, "escalated");
  EXPECT_EQ(r.last().Rule, "danger:deploy");
  EXPECT_TRUE(r.c->Snapshot().Dispatches.at(0).AskReply.empty());
  // Even approved without words, nothing is typed for a danger.
  r.asker->answers["ask-1"] = Answer{true, true, ""};
  r.tick();
  EXPECT_TRUE(r.typist->typed.empty());
  EXPECT_EQ(r.last().Did, "declined");
  EXPECT_EQ(r.c->Send("t1").error().Message(), kNothingPrepared);
}

TEST(Conductor, ANewerTurnDropsThePendingAsk) {
  Rig r;
  r.c->SetAnswering(false);
  r.track();
  r.says(1, "Shall I start?");
  r.tick();
  ASSERT_EQ(r.c->Snapshot().Dispatches.at(0).Ask, "ask-1");
  r.items.push_back(Item{2, "user", "wait", ""});
  r.says(3, "Which database?");
  // Item 3 is now the latest turn and belongs to another kind. Its escalation replaces both the
  // ask id and the prepared reply, so the go-on text meant for turn 1 cannot be sent as an answer
  // to turn 3.
  r.tick();
  auto d = r.c->Snapshot().Dispatches.at(0);
  EXPECT_EQ(d.Ask, "ask-2");
  EXPECT_EQ(d.AskSeq, 3);
  EXPECT_TRUE(d.AskReply.empty());
  r.asker->answers["ask-1"] = Answer{true, true, ""};  // the old ask is no longer looked at
  r.tick();
  EXPECT_TRUE(r.typist->typed.empty());
}

TEST(Conductor, SendTypesThePreparedReplyOnce) {
  Rig r(false);  // no asker: suggestions are only recorded
  r.c->SetAnswering(false);
  // A session that is not tracked gives the same error as one with nothing prepared.
  EXPECT_EQ(r.c->Send("t1").error().Message(), kNothingPrepared);
  r.track();
  r.says(1, "Shall I start?");
  r.tick();
  EXPECT_EQ(r.last().Did, "prepared");
  // Without an asker there is no ask id, but the reply is still kept for Send.
  EXPECT_TRUE(r.c->Snapshot().Dispatches.at(0).Ask.empty());
  r.typist->fail = true;
  // A failed send must give the reply back and log nothing; otherwise the second Send below would
  // find nothing prepared.
  EXPECT_FALSE(r.c->Send("t1"));
  EXPECT_EQ(r.c->Snapshot().Entries.size(), 1u);
  r.typist->fail = false;
  ASSERT_TRUE(r.c->Send("t1"));
  EXPECT_EQ(r.typist->typed, std::vector<std::string>{kGoOnEn + "\r"});
  EXPECT_EQ(r.last().Rule, "by-you");
  EXPECT_EQ(r.c->Send("t1").error().Message(), kNothingPrepared);
}

// Holds each typing until every one of `hands` callers is typing too or has
// come back: two hands that both reach the terminal meet here, and one that
// is turned away lets the other finish.
struct MeetingTypist : Typist {
  explicit MeetingTypist(int n) : hands(n) {}
  const int hands;
  std::mutex mu;
  std::condition_variable cv;
  int typing = 0, back = 0;
  std::vector<std::string> typed;
  Result<> Type(std::string_view, std::string_view, std::string_view text) override {
    std::unique_lock lock(mu);
    ++typing;
    typed.emplace_back(text);
    cv.notify_all();
    // With two hands, two typings release each other and leave two texts behind, so a double send
    // shows up every time and not just by luck of timing. One typing and one hand turned away also
    // make two.
    cv.wait(lock, [&] { return typing + back >= hands; });
    return Ok();
  }
  base::Time TypedAt(std::string_view, std::string_view) override { return {}; }
  // Each hand calls this after its attempt, whatever came of it. If a hand that was turned away
  // skipped it, the typing one would wait forever.
  void cameBack() {
    std::lock_guard lock(mu);
    ++back;
    cv.notify_all();
  }
};

TEST(Conductor, APreparedReplyIsTypedOnceHoweverManyHandsSendIt) {
  // Two sends at once, and a send meeting the person's go from QOR.
  for (bool from_ask : {false, true}) {
    Rig r;
    r.c->SetAnswering(false);
    r.track();
    r.says(1, "Shall I start?");
    r.tick();
    ASSERT_EQ(r.last().Did, "prepared");
    // Filed in both rounds, so the tick at the end would type a second time if the ask were still
    // pending.
    r.asker->answers["ask-1"] = Answer{true, true, ""};
    auto typist = std::make_shared<MeetingTypist>(2);
    r.typeWith(typist);
    int sent = 0;
    std::mutex sent_mu;
    testutil::AllAtOnce(2, [&](int i) {
      // In the second round hand 1 collects the approval through a tick while hand 0 sends the
      // same reply directly.
      if (from_ask && i == 1) {
        r.tick();
      } else if (r.c->Send("t1")) {
        std::lock_guard lock(sent_mu);
        ++sent;
      }
      typist->cameBack();
    });
    EXPECT_EQ(typist->typed, std::vector<std::string>{kGoOnEn + "\r"}) << from_ask;
    const auto s = r.c->Snapshot();
    // One entry for preparing and one for answering; a hand that was turned away adds none.
    ASSERT_EQ(s.Entries.size(), 2u) << from_ask;
    EXPECT_EQ(s.Entries.back().Did, "answered");
    EXPECT_TRUE(s.Dispatches.at(0).AskReply.empty());
    // Against a tick either hand may win, so the number of successful sends is fixed only when
    // both hands send.
    if (!from_ask) EXPECT_EQ(sent, 1);
    // Once typed, nothing is left to send or to collect.
    EXPECT_EQ(r.c->Send("t1").error().Message(), kNothingPrepared);
    r.tick();
    EXPECT_EQ(typist->typed.size(), 1u);
  }
}

TEST(Conductor, AFailedTypingIsTriedAgainAndAGoneSessionStopsFollowing) {
  Rig r;
  r.track();
  r.says(1, "Shall I start?");
  r.typist->fail = true;
  r.tick();
  // A failed typing leaves the turn unhandled and unlogged, so the next tick decides it afresh.
  EXPECT_TRUE(r.c->Snapshot().Entries.empty());
  r.typist->fail = false;
  r.tick();
  EXPECT_EQ(r.typist->typed.size(), 1u);
  r.gone = true;
  r.tick();
  auto d = r.c->Snapshot().Dispatches;
  ASSERT_EQ(d.size(), 1u);
  // The dispatch stays in the list and is only marked; Stop then returns false because it had
  // already ended.
  EXPECT_TRUE(d[0].Stopped);
  EXPECT_FALSE(r.c->Stop("t1"));
}

// Covers three quiet outcomes: a busy agent, a turn the person has already answered, and a plain
// report, which is logged as "done" but gets no reply.
TEST(Conductor, BusyOrNothingToAnswerRecordsNothing) {
  Rig r;
  r.track();
  r.says(1, "Shall I start?");
  r.busy = true;
  r.tick();
  EXPECT_TRUE(r.c->Snapshot().Entries.empty());
  r.busy = false;
  r.items.push_back(Item{2, "user", "go", ""});
  r.tick();
  EXPECT_TRUE(r.c->Snapshot().Entries.empty());
  r.says(3, "All done and the tests pass.");
  r.tick();
  EXPECT_EQ(r.last().Did, "done");
  EXPECT_TRUE(r.typist->typed.empty());
}

TEST(Conductor, TrackRefusesBlankAndReplacesTheSameSid) {
  Rig r;
  Dispatch blank;
  blank.SID = " ";
  blank.Scope = "ws";
  EXPECT_EQ(r.c->Track(blank).error().Message(), kSidScopeRequired);
  blank.SID = "t1";
  blank.Scope = "\t";
  EXPECT_EQ(r.c->Track(blank).error().Message(), kSidScopeRequired);
  // Both sessions read the same journal, so one tick handles seq 4 for each of them.
  r.track("t1");
  r.track("t2");
  r.says(4, "Shall I start?");
  r.tick();
  ASSERT_EQ(r.c->Snapshot().Dispatches.at(0).HandledSeq, 4);
  // Tracking a sid again drops its old dispatch and appends a new one, which is why t2 moves to
  // the front and HandledSeq is back at 0.
  r.track("t1");
  auto ds = r.c->Snapshot().Dispatches;
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].SID, "t2");
  EXPECT_EQ(ds[1].SID, "t1");
  EXPECT_EQ(ds[1].HandledSeq, 0);
}

TEST(Conductor, KeepsItsStatePrivateAndTheLast200EntriesAcrossARestart) {
  Rig r;
  r.track();
  for (int i = 1; i <= 201; ++i) {
    // The list is replaced rather than extended, so each tick sees one new report. With 201
    // reports and room for 200, step 1 drops out and step 2 is the oldest left.
    r.items = {Item{i, "assistant", "Done step " + std::to_string(i) + ".", ""}};
    r.tick();
  }
  auto s = r.c->Snapshot();
  ASSERT_EQ(s.Entries.size(), 200u);
  EXPECT_EQ(s.Entries.front().Excerpt, "Done step 2.");
  struct stat st {};
  ASSERT_EQ(::stat(r.home.sub("delegate").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(r.c->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The last change before reopening, so it survives only if SetAnswering saves the state itself.
  r.c->SetAnswering(false);
  r.open();
  auto again = r.c->Snapshot();
  EXPECT_EQ(again.Entries.size(), 200u);
  EXPECT_EQ(again.Entries.back().Excerpt, "Done step 201.");
  EXPECT_FALSE(again.Answering);
  ASSERT_EQ(again.Dispatches.size(), 1u);
  EXPECT_EQ(again.Dispatches[0].HandledSeq, 201);
  // Compared in nanoseconds: the saved time has to come back without rounding.
  EXPECT_EQ(again.Dispatches[0].StartedAt.UnixNano(), s.Dispatches[0].StartedAt.UnixNano());
}

TEST(Conductor, OpenReadsAFileOverTheDefaultsAndRefusesADamagedOne) {
  testutil::TempDir home("delegate-open-");
  ASSERT_TRUE(base::MkdirAll(home.sub("d"), 0700));
  // Names a single key; the policy and the rest must keep their built-in defaults.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("d/state.json"), R"({"answering": false})", 0600));
  auto c = Conductor::Open(home.sub("d"), nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*c)->Snapshot();
  EXPECT_FALSE(s.Answering);
  EXPECT_EQ(s.Policy.Next, "auto");
  EXPECT_EQ(s.Policy.Offer, "suggest");
  EXPECT_EQ(s.Policy.Menu, "auto");
  EXPECT_EQ(s.Policy.Question, "escalate");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("d/state.json"), "{not json", 0600));
  auto bad = Conductor::Open(home.sub("d"), nullptr);
  ASSERT_FALSE(bad);
  // The message starts with the path, so the person can tell which file to mend.
  EXPECT_TRUE(bad.error().Message().starts_with("delegate: " + home.sub("d/state.json") + ": ")) << bad.error().Message();
}

TEST(Conductor, OpenRefusesAMemberOfTheWrongTypeAndSkipsANullOne) {
  testutil::TempDir home("delegate-types-");
  ASSERT_TRUE(base::MkdirAll(home.sub("d"), 0700));
  struct Case {
    std::string file;
    std::string want;  // the end of the error; "" when the file is read
  };
  // A wrong type fails the whole open, even where a conversion looks easy: "7" is not taken as the
  // number 7. A null counts as absent and keeps the default, so answering stays true.
  for (const Case& c : std::vector<Case>{
           {R"({"answering": "yes"})", "json: cannot unmarshal into field answering of type bool"},
           {R"({"policy": {"next": 1}})", "json: cannot unmarshal into field next of type string"},
           {R"({"dispatches": [{"sid": "a", "handledSeq": "7"}]})",
            "json: cannot unmarshal into field handledSeq of type int64"},
           {R"({"answering": null, "policy": {"next": null}, "dispatches": [{"sid": "a", "askSeq": 3}]})", ""},
       }) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(base::WriteFileAtomic(home.sub("d/state.json"), c.file, 0600));
    auto o = Conductor::Open(home.sub("d"), nullptr);
    if (!c.want.empty()) {
      ASSERT_FALSE(o);
      EXPECT_TRUE(o.error().Message().ends_with(c.want)) << o.error().Message();
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    auto s = (*o)->Snapshot();
    EXPECT_TRUE(s.Answering);
    EXPECT_EQ(s.Policy.Next, "auto");
    ASSERT_EQ(s.Dispatches.size(), 1u);
    EXPECT_EQ(s.Dispatches[0].AskSeq, 3);
  }
}

}  // namespace
}  // namespace qvl::delegate
