/*
 * Checks the claims table from parsing to the morning text: replies are split into drafts,
 * statuses are decided from reviews, a table is run against a Redis-backed state, and briefs are
 * built from hand-made results. The parsing, status and brief tests need no store. The table tests
 * share a fixture that supplies the state and collects log lines, so a failed store shows up as a
 * log entry. Rendered tables and the empty brief are compared as whole strings, which means a
 * change of wording or spacing in that output must be made here too.
 */
#include "runner/internal/night/nightshift/claims.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/redis/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/night/nightshift/test_support.hpp"

// Declared by hand with C linkage, because a fuzz entry point has this fixed name and signature;
// the corpus test at the end calls it directly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::nightshift {
namespace {

// The JSON goes in as a format argument, so its braces are not read as placeholders.
std::string ClaimBlock(std::string_view json) { return fmt::format("```claim\n{}\n```\n", json); }
// The three values are pasted in without escaping, so a quote or backslash in any of them would
// break the JSON. Doubled braces print as single ones.
std::string ReviewBlock(std::string_view id, std::string_view verdict, std::string_view note = "") {
  return fmt::format("```review\n{{\"claim\": \"{}\", \"verdict\": \"{}\", \"note\": \"{}\"}}\n```\n", id, verdict, note);
}
constexpr std::string_view kWithEvidence = R"({"text": "cache never cleared", "evidence": [{"kind": "file", "ref": "cache.cpp:40"}]})";

// Two claims and one review survive from this reply. The fence word may be indented and in
// capitals, while the Python block, the non-JSON block, the blank text, the verdict "maybe", the
// review with no claim and the final block without a closing fence all vanish.
TEST(NightClaims, ParseBlocksKeepsWellFormedBlocksInOrder) {
  const std::string reply =
      "Here is what I found.\n"
      "  ```CLAIM  \n"
      "{\"text\": \"  first  \",\n \"evidence\": [{\"kind\": \" File \", \"ref\": \" a.cpp:1 \", \"excerpt\": \" x \"},\n"
      "  {\"kind\": \"screenshot\", \"ref\": \"s.png\"}, {\"kind\": \"url\", \"ref\": \"  \"}], \"extra\": 1}\n"
      "```\n"
      "```python\nprint(1)\n```\n"
      "```claim\nnot json\n```\n"
      "```claim\n{\"text\": \"   \"}\n```\n"
      "```claim\n{\"text\": \"only a screenshot\", \"evidence\": [{\"kind\": \"screenshot\", \"ref\": \"s.png\"}]}\n```\n"
      "```review\n{\"claim\": \" s-c1 \", \"verdict\": \"Agree\", \"note\": \" ok \"}\n```\n"
      "```review\n{\"claim\": \"s-c1\", \"verdict\": \"maybe\"}\n```\n"
      "```review\n{\"claim\": \"\", \"verdict\": \"agree\"}\n```\n"
      "```claim\n{\"text\": \"never closed\"}\n";
  auto [claims, reviews] = ParseBlocks(reply);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].Text, "first");
  // One of three evidence entries is left: a screenshot is not an accepted kind, and the url entry
  // has a blank ref. The kind is also trimmed and lowercased, " File " becoming "file".
  ASSERT_EQ(claims[0].Evidence.size(), 1u);
  EXPECT_EQ(claims[0].Evidence[0].Kind, "file");
  EXPECT_EQ(claims[0].Evidence[0].Ref, "a.cpp:1");
  EXPECT_EQ(claims[0].Evidence[0].Excerpt, "x");
  EXPECT_EQ(claims[1].Text, "only a screenshot");
  // Losing its only evidence entry does not drop the claim itself; it stays with an empty list.
  EXPECT_TRUE(claims[1].Evidence.empty());
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].Claim, "s-c1");
  EXPECT_EQ(reviews[0].Verdict, "agree");
  EXPECT_EQ(reviews[0].Note, "ok");

  // An invalid UTF-8 byte is replaced by U+FFFD and the block is kept. The space after \xff
  // matters: without it the b of "byte" would be read as another hex digit of the escape.
  auto [bad, none] = ParseBlocks("```claim\n{\"text\": \"bad \xff byte\"}\n```\n");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Text, "bad \uFFFD byte");
}

TEST(NightClaims, ResolveClaimStatusRules) {
  Claim base_claim;
  base_claim.ID = "s-c1";
  base_claim.Text = "t";
  base_claim.By = "explorer";
  base_claim.Brain = "claude";
  base_claim.Evidence = {{.Kind = "file", .Ref = "a", .Excerpt = "", .At = 1}};
  Review skeptic_agree{.By = "skeptic", .Brain = "codex", .Verdict = "agree", .Note = ""};
  // Another seat, but the same brain once trimmed and compared without case, so this agreement
  // must not confirm the claim.
  Review same_brain_agree{.By = "skeptic", .Brain = " CLAUDE ", .Verdict = "agree", .Note = ""};
  Review scribe_disagree{.By = "scribe", .Brain = "llama", .Verdict = "disagree", .Note = "wrong file"};
  Review own_disagree{.By = "explorer", .Brain = "claude", .Verdict = "disagree", .Note = ""};
  Review own_agree{.By = "explorer", .Brain = "claude", .Verdict = "agree", .Note = ""};
  Review cannot{.By = "skeptic", .Brain = "codex", .Verdict = "cannot-check", .Note = ""};
  struct Case {
    std::vector<Review> reviews;
    bool evidence;
    std::string status;
  };
  // Each row gives the reviews, whether the claim keeps its evidence, and the expected status. A
  // disagreement outweighs an agreement in either order, and even the author's own disagreement
  // counts, though the author's agreement does not. A lone "cannot-check" makes a claim with
  // evidence unsupported, but an independent agreement beside it still confirms.
  const std::vector<Case> cases = {
      {{}, true, "proposed"},
      {{}, false, "unsupported"},
      {{skeptic_agree}, false, "unsupported"},
      {{skeptic_agree}, true, "confirmed"},
      {{same_brain_agree}, true, "proposed"},
      {{own_agree}, true, "proposed"},
      {{own_disagree}, true, "contested"},
      {{skeptic_agree, scribe_disagree}, true, "contested"},
      {{scribe_disagree, skeptic_agree}, true, "contested"},
      {{cannot}, true, "unsupported"},
      {{cannot, skeptic_agree}, true, "confirmed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Claim c = base_claim;
    if (!cases[i].evidence) c.Evidence.clear();
    Claim r = ResolveClaim(cases[i].reviews, c);
    EXPECT_EQ(r.Status, cases[i].status) << "case " << i;
    // The extra position is the author's own: it comes first and carries the claim text as its
    // note, followed by one position per review. The assertion also guards the indexing below it.
    ASSERT_EQ(r.Positions.size(), cases[i].reviews.size() + 1);
    EXPECT_EQ(r.Positions[0].Note, "t");
    EXPECT_EQ(r.ID, "s-c1");
  }
  Claim r = ResolveClaim({scribe_disagree, skeptic_agree}, base_claim);
  // Positions keep the order of the reviews. A note is joined to its verdict with a colon; with an
  // empty note the verdict stands alone.
  EXPECT_EQ(r.Positions[1].Note, "disagree: wrong file");
  EXPECT_EQ(r.Positions[2].Note, "agree");
}

class NightClaimTable : public testing::RedisStateTest {
 protected:
  // The tables are built with this context and log into this list, so a test can tell a quiet run
  // from one with failed stores.
  Context ctx_;
  std::vector<std::string> logs_;
};

TEST_F(NightClaimTable, NumbersStoresAndRendersClaims) {
  // The clock is fixed at 5,000,000 ns past a whole second, which makes the evidence time
  // predictable. The scribe's brain differs from the explorer's only in case.
  ClaimTable table(st_.get(), ctx_, [&](std::string_view l) { logs_.emplace_back(l); },
                   [] { return base::Time::FromUnix(1700000000, 5000000); }, "2026-03-01", "manual:cd30ddd0",
                   {{"explorer", "claude"}, {"skeptic", "codex"}, {"scribe", "Claude"}});
  // A review in the same reply as its claim sees the claim already numbered.
  table.Absorb("explorer", ClaimBlock(kWithEvidence) + ClaimBlock(R"({"text": "second"})") +
                               ReviewBlock("manual:cd30ddd0-c1", "agree"));
  // This seat is not in the brain map, so its claim is dropped and uses up no number: the
  // skeptic's claim below still becomes c3.
  table.Absorb("stranger", ClaimBlock(kWithEvidence));
  // The review of c9 names a claim that does not exist. It must leave no trace in the table, the
  // store or the log.
  table.Absorb("skeptic", ClaimBlock(R"({"text": "third", "evidence": [{"kind": "command", "ref": "make", "excerpt": "ok"}]})") +
                              ReviewBlock("manual:cd30ddd0-c1", "agree", "checked it") +
                              ReviewBlock("manual:cd30ddd0-c9", "disagree"));
  table.Absorb("scribe", ReviewBlock("manual:cd30ddd0-c3", "agree"));
  const auto& claims = table.Claims();
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[2].ID, "manual:cd30ddd0-c3");
  // Only the skeptic's agreement confirms c1; the explorer's agreement with its own claim is
  // listed but carries no weight.
  EXPECT_EQ(claims[0].Status, "confirmed");
  EXPECT_EQ(claims[1].Status, "unsupported");
  EXPECT_EQ(claims[2].Status, "confirmed");  // the scribe's brain differs from the skeptic's
  // Evidence times are in milliseconds: 1700000000 s plus 5,000,000 ns gives 1700000000005.
  EXPECT_EQ(claims[0].Evidence[0].At, 1700000000005);
  // Reviews are listed under their claim, but the author's opening position is not repeated. A
  // claim without evidence gets no evidence line, and an excerpt follows its ref in brackets.
  EXPECT_EQ(table.Render(),
            "Claims on the table:\n"
            "- manual:cd30ddd0-c1 [confirmed] by explorer/claude: cache never cleared\n"
            "    evidence: file cache.cpp:40\n"
            "    explorer/claude: agree\n"
            "    skeptic/codex: agree: checked it\n"
            "- manual:cd30ddd0-c2 [unsupported] by explorer/claude: second\n"
            "- manual:cd30ddd0-c3 [confirmed] by skeptic/codex: third\n"
            "    evidence: command make (ok)\n"
            "    scribe/Claude: agree\n");
  // Reading the claims back shows that the changes made by reviews were stored too, not just the
  // first version. The three positions of c1 are its statement and two agreements.
  auto stored = st_->Claims(ctx_, "2026-03-01");
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].Status, "confirmed");
  EXPECT_EQ((*stored)[0].Positions.size(), 3u);
  EXPECT_TRUE(logs_.empty());

  // Rendering an empty table must work with neither a logger nor a clock.
  ClaimTable empty(st_.get(), ctx_, nullptr, nullptr, "d", "s", {});
  EXPECT_EQ(empty.Render(), "Claims on the table: none yet.\n");
}

TEST_F(NightClaimTable, FailedStoreIsLoggedAndTheClaimKept) {
  // The server goes down before the claim arrives, so storing it has to fail while the table in
  // memory carries on.
  srv_.stop();
  ClaimTable table(st_.get(), ctx_, [&](std::string_view l) { logs_.emplace_back(l); }, nullptr, "d", "s",
                   {{"explorer", "claude"}});
  table.Absorb("explorer", ClaimBlock(kWithEvidence));
  ASSERT_EQ(table.Claims().size(), 1u);
  ASSERT_EQ(logs_.size(), 1u);
  // Just the prefix is compared, since the rest is the store's own error text.
  EXPECT_TRUE(logs_[0].starts_with("night shift: put claim s-c1: ")) << logs_[0];
}

// Report.Green keeps its default of false here, yet a pushed result is later expected to read
// "pushed, green", so the brief cannot take that word from the flag.
SeedResult MakeResult(std::string branch, std::string goal, bool pushed, std::vector<std::string> reds, std::string stop,
                  std::vector<Claim> claims = {}) {
  SeedResult r;
  r.Seed.Goal = std::move(goal);
  r.Branch = std::move(branch);
  r.Pushed = pushed;
  r.Report.Reds = std::move(reds);
  r.Stop = std::move(stop);
  r.Claims = std::move(claims);
  return r;
}

TEST(NightBrief, EmptyNight) {
  EXPECT_EQ(BuildBrief("2026-03-01", {}, ""),
            "# Night shift 2026-03-01\n\n"
            "Overnight: 0 confirmed, 0 contested, 0 branchs for review.\n\n"
            "## Confirmed\n\n- none\n\n"
            "## Contested\n\n- none\n\n"
            "## Unsupported\n\n- none\n\n"
            "## Proposed\n\n- none\n\n"
            "## Branches\n\n- none\n\n"
            "## Why nothing\n\n- no seeds were worked on\n\n");
  // The note is trimmed and used twice: as a paragraph under the title and as the reason in the
  // last section, where it replaces the line about no seeds.
  const std::string with_note = BuildBrief("d", {}, "  no brains found \n");
  EXPECT_TRUE(with_note.starts_with("# Night shift d\n\nno brains found\n\nOvernight:")) << with_note;
  EXPECT_TRUE(with_note.ends_with("## Why nothing\n\n- no brains found\n\n")) << with_note;
}

TEST(NightBrief, ResultsWithoutClaimsSayWhyNothing) {
  const std::string brief = BuildBrief(
      "d", {MakeResult("night/a", "goal a", false, {"build failed", "tests failed"}, " paused "), MakeResult("night/b", "goal b", false, {}, "")},
      "");
  // The reds and then the trimmed stop text are joined with semicolons. With neither, the line
  // falls back to "not pushed".
  EXPECT_NE(brief.find("## Branches\n\n"
                       "- night/a (goal a): red, build failed; tests failed; paused\n"
                       "- night/b (goal b): not pushed\n\n"),
            std::string::npos)
      << brief;
  // Only night/a has a stop text, so only it gets a line of its own. The general line follows
  // because neither result holds a claim.
  EXPECT_TRUE(brief.ends_with("## Why nothing\n\n- night/a: paused\n- the shift worked but stated no claims\n\n")) << brief;
}

TEST(NightBrief, ClaimsBySectionAndPushedBranches) {
  Claim confirmed;
  confirmed.Text = "c1";
  confirmed.By = "explorer";
  confirmed.Brain = "claude";
  confirmed.Status = "confirmed";
  confirmed.Evidence = {{.Kind = "file", .Ref = "a.cpp", .Excerpt = "", .At = 0}, {.Kind = "url", .Ref = "http://x", .Excerpt = "", .At = 0}};
  // The later claims start as copies, so author, brain and evidence carry over unless changed
  // below.
  Claim contested = confirmed;
  contested.Text = "c2";
  contested.Status = "contested";
  contested.Evidence.resize(1);
  // Of these three positions only the skeptic's may appear in the brief; the first repeats the
  // claim and the last is the author's own.
  contested.Positions = {{.By = "explorer", .Brain = "claude", .Note = "c2"},
                         {.By = "skeptic", .Brain = "codex", .Note = "disagree: no"},
                         {.By = "explorer", .Brain = "claude", .Note = "agree"}};
  Claim proposed = confirmed;
  proposed.Text = "c3";
  proposed.Status = "proposed";
  proposed.Evidence.clear();
  // Two rounds cover the singular "1 branch" and the plural "2 branches"; the second also brings
  // in the proposed claim.
  for (int pushed : {1, 2}) {
    std::vector<SeedResult> results = {MakeResult("night/a", "ga", true, {}, "", {confirmed, contested})};
    if (pushed == 2) results.push_back(MakeResult("night/b", "gb", true, {}, "", {proposed}));
    const std::string brief = BuildBrief("d", results, "");
    EXPECT_NE(brief.find(fmt::format("Overnight: 1 confirmed, 1 contested, {} branch{} for review.\n\n", pushed,
                                     pushed == 1 ? "" : "s")),
              std::string::npos)
        << brief;
    // Having any claim at all removes the section that explains an empty night.
    EXPECT_EQ(brief.find("## Why nothing"), std::string::npos);
    // The match runs across the section border, so it also proves that the confirmed claim has no
    // position lines under it.
    EXPECT_NE(brief.find("## Confirmed\n\n- c1 (by explorer/claude; evidence: file a.cpp, url http://x)\n\n## Contested\n\n"
                         "- c2 (by explorer/claude; evidence: file a.cpp)\n  - skeptic/codex: disagree: no\n\n"),
              std::string::npos)
        << brief;
    EXPECT_NE(brief.find("- night/a (ga): pushed, green\n"), std::string::npos);
    if (pushed == 2) {
      EXPECT_NE(brief.find("## Proposed\n\n- c3 (by explorer/claude; evidence: none)\n\n## Branches"), std::string::npos) << brief;
    }
  }
}

// Feeds the corpus folder to the fuzz entry point as part of an ordinary test run.
TEST(NightClaims, BlocksCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/blocks", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::nightshift
