/*
 * Plays whole round tables with scripted seats and checks the prompts each seat received, the
 * lines posted and the outcome returned. Script holds a seat's replies and the prompts it saw,
 * Scripted wraps it in a Seat, and Posted records the callback's calls; RunTable joins them for
 * the common case. Because Run asks one seat at a time, replies are used up in a known order, and
 * the summary request simply takes the summarist's next reply. The parser, the silence check and
 * the angles are also tested directly, and the fuzz corpus is replayed through the fuzz entry
 * point.
 */
#include "runner/internal/night/roundtable/roundtable.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"

// Defined in the fuzz target, which has to be linked into this test. Its checks trap instead of
// returning an error, so an input that breaks one ends the whole test process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::roundtable {
namespace {

using namespace std::chrono_literals;

// A scripted seat: answers its replies in turn (the last one again when
// they run out), "!text" fails with that text, and it keeps every prompt.
struct Script {
  std::deque<std::string> replies;
  std::vector<std::string> prompts;
  // The starting value makes a script without any replies a silent seat.
  std::string last = "NOTHING NEW";
};

// The callback shares ownership of the script, so a test can still read the prompts after Run has
// cleared the seat's Ask or the request is gone.
Seat Scripted(std::string name, std::shared_ptr<Script> s) {
  return Seat{.Name = std::move(name), .Lens = "", .Ask = [s](const Context&, const std::string& prompt) -> Result<std::string> {
    // Recorded before the reply is chosen, so asks that fail are counted as well.
    s->prompts.push_back(prompt);
    std::string r = s->last;
    if (!s->replies.empty()) {
      r = s->replies.front();
      s->replies.pop_front();
      // Stored with its "!", so a seat whose last reply is a failure would fail again if asked
      // again.
      s->last = r;
    }
    if (!r.empty() && r[0] == '!') return Failf("{}", r.substr(1));
    return r;
  }};
}

struct Posted {
  std::vector<Line> lines;
  // The callback holds `this`, so the Posted object must stay alive and in place for as long as
  // Run may post.
  Post fn() {
    return [this](const std::string& from, const std::string& text) -> Result<> {
      lines.push_back({from, text});
      return Ok();
    };
  }
};

Request Table(std::string question, std::vector<Seat> seats, int rounds, std::string summarist) {
  Request r;
  r.Question = std::move(question);
  r.Seats = std::move(seats);
  r.Rounds = rounds;
  r.Summarist = std::move(summarist);
  return r;
}

// A seat without an Ask is enough for Describe, which reads just the name and the lens.
Seat Named(std::string name) {
  Seat s;
  s.Name = std::move(name);
  return s;
}

// Scripts with these replies, one a seat.
template <size_t N>
std::array<std::shared_ptr<Script>, N> Scripts(std::deque<std::string> (&&replies)[N]) {
  // N comes from the number of braced reply lists, and the array result lets a test unpack its
  // scripts with `auto [a, b]`.
  std::array<std::shared_ptr<Script>, N> out;
  for (size_t i = 0; i < N; ++i) {
    out[i] = std::make_shared<Script>();
    out[i]->replies = std::move(replies[i]);
  }
  return out;
}

// Runs a table on "q" of the scripted seats, named "a", "b", ... in order,
// posting to `posted`.
Result<Outcome> RunTable(const std::vector<std::shared_ptr<Script>>& scripts, int rounds, std::string summarist,
                         Posted& posted) {
  std::vector<Seat> seats;
  // The name is computed from the size before the push: 'a' + 0 for the first seat, 'a' + 1 for
  // the second.
  for (const auto& s : scripts) seats.push_back(Scripted(std::string(1, static_cast<char>('a' + seats.size())), s));
  Request req = Table("q", std::move(seats), rounds, std::move(summarist));
  return roundtable::Run(Context::Background(), req, posted.fn());
}

// Tied to the opening sentence of BuildSummary. A turn's prompt from Build opens with "You are",
// so the two kinds cannot be confused.
bool IsSummaryPrompt(const std::string& p) { return p.starts_with("The round table is over."); }

TEST(RoundTable, RefusesWithoutQuestionOrSecondSeat) {
  auto a = std::make_shared<Script>();
  Posted posted;
  // Both seats share one script, so an ask of either would show up in its prompts.
  Request blank = Table(" \n\t", {Scripted("a", a), Scripted("b", a)}, 0, "");
  auto r = roundtable::Run(Context::Background(), blank, posted.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a round table needs a question");
  Request alone = Table("q", {Scripted("a", a)}, 0, "");
  r = roundtable::Run(Context::Background(), alone, posted.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a round table needs at least two participants");
  EXPECT_TRUE(posted.lines.empty());
  EXPECT_TRUE(a->prompts.empty());
}

TEST(RoundTable, DefaultRoundsThenOutcomeFromTheFirstAbleSeat) {
  auto s = Scripts(
      {{"a1", "a2", "a3", "DECISION: build it\nREJECTED:\n- wait \u2014 slower"}, {"b1", "b2", "b3"}, {"c1", "c2", "c3"}});
  // A limit of -2 is below 1 and so becomes three rounds. Seat a has a fourth reply because, with
  // no summarist named, it is the first able seat and also writes the outcome.
  Request req = Table("  What now?  ", {Scripted("a", s[0]), Scripted("b", s[1]), Scripted("c", s[2])}, -2, "");
  Posted posted;
  auto out = roundtable::Run(Context::Background(), req, posted.fn());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(s[0]->prompts.size(), 4u);
  EXPECT_TRUE(IsSummaryPrompt(s[0]->prompts.back()));
  EXPECT_EQ(s[1]->prompts.size(), 3u);
  EXPECT_EQ(s[2]->prompts.size(), 3u);
  EXPECT_EQ(out->Decision, "build it");
  EXPECT_EQ(out->Rejected, std::vector<std::string>{"wait \u2014 slower"});
  // The question, three rounds of three answers, and the outcome: 1 + 9 + 1.
  ASSERT_EQ(posted.lines.size(), 11u);
  EXPECT_EQ(posted.lines[0].From, "human");
  // The question is posted exactly as given, while the prompts show it trimmed.
  EXPECT_EQ(posted.lines[0].Text, "  What now?  ");
  EXPECT_EQ(posted.lines[9].From, "c");
  EXPECT_EQ(posted.lines[10].From, "roundtable");
  EXPECT_EQ(posted.lines[10].Text, out->Summary);

  // A seat is shown what the others said since its turn, never its own lines.
  EXPECT_EQ(s[0]->prompts[1],
            "You are \"a\" at a round table with other AI assistants.\n"
            "Your angle this time: propose a concrete option.\n\n"
            "The question on the table:\nWhat now?\n\n"
            "Said since your last turn:\n[b] b1\n[c] c1\n\n"
            "This is round 2 of at most 3.\n"
            "Rules of this table:\n"
            "- Answer in at most 120 words. No preamble, no summary of what others said.\n"
            "- Disagree when you disagree, and say what exactly is wrong. Agreeing to be polite wastes the table.\n"
            "- Do not repeat a point that is already on the table. Add, refute or sharpen.\n"
            "- If you have genuinely nothing to add, answer exactly NOTHING NEW and nothing else.\n");
  EXPECT_NE(s[0]->prompts[0].find("Nobody has spoken yet. You go first.\n\n"), std::string::npos);
  EXPECT_NE(s[1]->prompts[0].find("Said since your last turn:\n[a] a1\n\n"), std::string::npos);
  EXPECT_NE(s[1]->prompts[0].find("Your angle this time: find what breaks in what was proposed.\n"), std::string::npos);
  EXPECT_NE(s[0]->prompts[3].find("The whole conversation:\n[a] a1\n[b] b1\n[c] c1\n[a] a2\n"), std::string::npos);
}

TEST(RoundTable, AllSilentEndsWithoutOutcome) {
  // Both replies count as silence, one by its prefix and one by being blank. No line is recorded,
  // so Finish returns before it asks anyone: one prompt a seat, and the question is the single
  // post.
  auto [a, b] = Scripts({{"  nothing new here"}, {"\n"}});
  Posted posted;
  auto out = RunTable({a, b}, 5, "", posted);
  ASSERT_TRUE(out);
  EXPECT_EQ(a->prompts.size(), 1u);
  EXPECT_EQ(b->prompts.size(), 1u);
  EXPECT_TRUE(out->Decision.empty());
  EXPECT_TRUE(out->Summary.empty());
  ASSERT_EQ(posted.lines.size(), 1u);
  EXPECT_EQ(posted.lines[0].From, "human");
}

TEST(RoundTable, SeatToldNothingNewInALaterRoundGoesFirstAgain) {
  // After round 1 the lines are a1 and b1. In round 2 seat a adds a2, which moves its mark to 3,
  // and b stays silent. In round 3 there is nothing past that mark, so Build gets an empty list
  // and writes its opening for a table without lines.
  auto [a, b] = Scripts({{"a1", "a2", "NOTHING NEW", "DECISION: x"}, {"b1", "NOTHING NEW", "NOTHING NEW"}});
  Posted posted;
  ASSERT_TRUE(RunTable({a, b}, 3, "", posted));
  // Round 3: since a's turn in round 2 only b was silent.
  ASSERT_GE(a->prompts.size(), 3u);
  EXPECT_NE(a->prompts[2].find("Nobody has spoken yet. You go first."), std::string::npos);
  EXPECT_NE(a->prompts[2].find("This is round 3 of at most 3."), std::string::npos);
}

TEST(RoundTable, FailedSeatIsOutAndCannotSumUp) {
  auto [a, b] = Scripts({{"!boom: stderr tail"}, {"b1", "DECISION: go"}});
  Posted posted;
  // The padded name is trimmed and matches seat a, but a has lost its Ask by then, so the choice
  // falls to b.
  auto out = RunTable({a, b}, 0, " a ", posted);
  ASSERT_TRUE(out);
  EXPECT_EQ(a->prompts.size(), 1u);
  // One turn and the summary request. The failure leaves one able seat, which ends the table after
  // round 1 although three rounds were allowed.
  ASSERT_EQ(b->prompts.size(), 2u);
  EXPECT_NE(b->prompts[0].find("[a] failed: boom: stderr tail\n"), std::string::npos);
  EXPECT_TRUE(IsSummaryPrompt(b->prompts[1]));
  EXPECT_EQ(out->Decision, "go");
  ASSERT_EQ(posted.lines.size(), 4u);
  EXPECT_EQ(posted.lines[1].From, "a");
  EXPECT_EQ(posted.lines[1].Text, "failed: boom: stderr tail");
}

TEST(RoundTable, NamedSummaristWritesTheOutcome) {
  // Round 2 brings no new line and ends the table, so b's third reply answers the summary request.
  auto [a, b] = Scripts({{"a1", "NOTHING NEW"}, {"b1", "NOTHING NEW", "DECISION: b decides"}});
  Posted posted;
  auto out = RunTable({a, b}, 0, "b", posted);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Decision, "b decides");
  EXPECT_FALSE(IsSummaryPrompt(a->prompts.back()));
  EXPECT_TRUE(IsSummaryPrompt(b->prompts.back()));
}

TEST(RoundTable, OneFailingTwoSilentEndsButStillAsksTheOutcome) {
  // The failure of b is itself a recorded line, so the table does not count as empty and a is
  // asked for the outcome. Its script repeats NOTHING NEW, which Finish treats as no outcome and
  // answers with a notice.
  auto [a, b, c] = Scripts({{"NOTHING NEW"}, {"!gone"}, {"NOTHING NEW"}});
  Posted posted;
  auto out = RunTable({a, b, c}, 0, "", posted);
  ASSERT_TRUE(out);
  ASSERT_EQ(a->prompts.size(), 2u);
  EXPECT_TRUE(IsSummaryPrompt(a->prompts[1]));
  EXPECT_EQ(c->prompts.size(), 1u);
  ASSERT_EQ(posted.lines.size(), 3u);
  EXPECT_EQ(posted.lines[2].Text, "the table ended without an outcome: nobody summed it up");
}

TEST(RoundTable, PostFailureEndsTheTableWithItsError) {
  auto [a, b] = Scripts({{"a1"}, {"b1"}});
  // Call 0 posts the question and call 1 posts the answer of a. Checking that n equals fail_at + 1
  // proves that nothing more was posted after the failure, not even a notice.
  for (size_t fail_at : {0u, 1u}) {
    Request req = Table("q", {Scripted("a", a), Scripted("b", b)}, 0, "");
    size_t n = 0;
    auto out = roundtable::Run(Context::Background(), req, [&](const std::string&, const std::string&) -> Result<> {
      if (n++ == fail_at) return Failf("ledger full");
      return Ok();
    });
    ASSERT_FALSE(out) << fail_at;
    EXPECT_EQ(out.error().Message(), "ledger full");
    EXPECT_EQ(n, fail_at + 1);
  }
  for (const auto& p : a->prompts) EXPECT_FALSE(IsSummaryPrompt(p));
}

TEST(RoundTable, StoppedTableStillGetsItsOutcome) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Seat a{.Name = "a", .Lens = "", .Ask = [&](const Context& c, const std::string&) -> Result<std::string> {
    cancel();  // the person stops the table while this seat is asked
    if (auto e = c.Err()) return Fail(*e);
    return std::string("unreachable");
  }};
  std::vector<std::string> b_prompts;
  bool summary_ctx_alive = false;
  Seat b{.Name = "b", .Lens = "", .Ask = [&](const Context& c, const std::string& prompt) -> Result<std::string> {
    b_prompts.push_back(prompt);
    // Taken while b is being asked: it would be false if Finish passed on the cancelled context.
    summary_ctx_alive = !c.Done();
    return std::string("DECISION: stopped early");
  }};
  Request req = Table("q", {a, b}, 0, "");
  Posted posted;
  auto out = roundtable::Run(ctx, req, posted.fn());
  ASSERT_TRUE(out);
  // b's turn found the table stopped; being the only able seat, it sums up.
  ASSERT_EQ(b_prompts.size(), 1u);
  EXPECT_TRUE(IsSummaryPrompt(b_prompts[0]));
  EXPECT_NE(b_prompts[0].find("[a] failed: context canceled\n"), std::string::npos);
  EXPECT_TRUE(summary_ctx_alive);
  EXPECT_EQ(out->Decision, "stopped early");
  // The question, the failure of a, and the outcome.
  ASSERT_EQ(posted.lines.size(), 3u);
  EXPECT_EQ(posted.lines[1].Text, "failed: context canceled");
  EXPECT_EQ(posted.lines[2].From, "roundtable");
}

TEST(RoundTable, ParseOutcomeCases) {
  struct Case {
    std::string reply, decision;
    std::vector<std::string> rejected;
  };
  // In the second case the "\r" is trimmed away, "first" is taken from the label's own line, and
  // the blank line does not end the list; "not listed" does, so "- after" is dropped. In the
  // fourth, the empty second DECISION wipes out "one", so the whole reply becomes the decision,
  // and the bare dash adds no item. In the fifth, the later DECISION wins. In the last, the long s
  // takes two bytes, so the label is nine characters but ten bytes long.
  const std::vector<Case> cases = {
      {"  just prose, no labels \n", "just prose, no labels", {}},
      {"decision: lower case\r\nREJECTED: first\n- second \u2014 why\n\n-   third\nnot listed\n- after", "lower case",
       {"first", "second \u2014 why", "third"}},
      {"REJECTED:\n- a\n* stars end it\n- b", "REJECTED:\n- a\n* stars end it\n- b", {"a"}},
      {"DECISION: one\nDECISION:\nREJECTED:\n-\n- x", "DECISION: one\nDECISION:\nREJECTED:\n-\n- x", {"x"}},
      {"DECISION: go\nREJECTED:\n- a\nDECISION: again", "again", {"a"}},
      {"deci\u017fion: long s", "long s", {}},
  };
  for (const auto& c : cases) {
    auto p = ParseOutcome(c.reply);
    EXPECT_EQ(p.Summary, base::TrimSpace(c.reply));
    EXPECT_EQ(p.Decision, c.decision) << c.reply;
    EXPECT_EQ(p.Rejected, c.rejected) << c.reply;
  }
}

TEST(RoundTable, SilenceAndAngles) {
  for (std::string_view s : {"", " \n", "NOTHING NEW", " nothing new.", "Nothing New, sorry"}) EXPECT_TRUE(Silent(s)) << s;
  for (std::string_view s : {"NOTHING", "I have NOTHING NEW", "no"}) EXPECT_FALSE(Silent(s)) << s;
  // Four seats for three angles: position 3 wraps round to the first angle.
  std::vector<Seat> seats = {Named("w"), Named("x"), Named("y"), Named("z")};
  EXPECT_EQ(Describe(seats), (std::vector<std::string>{
                                 "w: propose a concrete option",
                                 "x: find what breaks in what was proposed",
                                 "y: propose a simpler path to the same result",
                                 "z: propose a concrete option",
                             }));
  EXPECT_EQ(Lens(1, " the skeptic "), "the skeptic");
  // The quote inside the name comes out escaped, so it cannot end the quoted name early.
  EXPECT_EQ(Build("a\"b", "l", "q", {}, 1, 1).substr(0, 12), "You are \"a\\\"");
}

TEST(RoundTable, OutcomeCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/outcome", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::roundtable
