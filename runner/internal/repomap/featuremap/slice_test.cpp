/*
 * Pins the steps that group source files by the words in their paths, from splitting a name up to
 * the finished slices. Small tables fix the word helpers: splitting, singular forms, dropped
 * words, weights per path, the area of a file and the pairing of similar words. The SliceByName
 * tests run whole path lists under chosen options and compare slice names with file counts, so the
 * order of slices counts too. One test measures processor time to keep the pairing of words close
 * to linear.
 */
#include <gtest/gtest.h>

#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"
#include "platform/testutil/cpu_time.hpp"

namespace qvl::featuremap {
namespace {

using Strings = std::vector<std::string>;

// A word ends where a small letter meets a capital, and a run of capitals gives its last one to
// the next word, so XMLParser splits before the P. A digit does not end a word, which keeps v2Api
// whole. Any character other than an ASCII letter or digit separates and is dropped, as the
// accented letter in the sixth case shows.
TEST(SplitWords, Cases) {
  struct Case {
    std::string in;
    Strings want;
  } cases[] = {
      {"fooBar", {"foo", "Bar"}},          {"XMLParser", {"XML", "Parser"}},
      {"v2Api", {"v2Api"}},                {"user-profile_card.x", {"user", "profile", "card", "x"}},
      {"UserProfileCard", {"User", "Profile", "Card"}},
      {"caféBar", {"caf", "Bar"}},        {"", {}},
      {"ABC", {"ABC"}},                    {"getHTTPResponse2", {"get", "HTTP", "Response2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::splitWords(c.in), c.want) << c.in;
}

// The ending -ies turns into -y in "categories", but the short "ties" loses only its s. Words such
// as "status", "class", "axis", "photos" and "days" keep their final s, so a plain cut of the last
// letter would fail here.
TEST(Singular, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"categories", "category"}, {"ties", "tie"},   {"status", "status"}, {"class", "class"},
      {"notes", "note"},          {"bus", "bus"},     {"axis", "axis"},     {"gas", "gas"},
      {"photos", "photos"},       {"days", "days"},   {"users", "user"},    {"abs", "abs"},
      {"invoice", "invoice"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::singular(c.in), c.want) << c.in;
}

// Words come out in lower case and singular. "Server" is dropped as noise, and a word with a digit
// in it goes as a whole: "2fa node" leaves only "node".
TEST(WordsOf, DropsNoiseShortAndDigitWords) {
  EXPECT_EQ(detail::wordsOf("UserProfileCard"), (Strings{"user", "profile", "card"}));
  EXPECT_EQ(detail::wordsOf("JSONServer"), (Strings{"json"}));
  EXPECT_EQ(detail::wordsOf("categories"), (Strings{"category"}));
  EXPECT_EQ(detail::wordsOf("e2e"), Strings{});
  EXPECT_EQ(detail::wordsOf("v2"), Strings{});
  EXPECT_EQ(detail::wordsOf("2fa node"), (Strings{"node"}));
}

// In these rows a folder at position i, counted from zero, weighs 2 * (i + 1): in
// src/billing/invoice/pdf.ts billing gets 4 and invoice 6, while a word of the file name gets 1. A
// compound folder weighs one more than its parts, 5 against 4. A word met twice keeps its larger
// weight, so billing/billing.go gives 2 and not 3. Under docs, the name of an .md file counts 2
// per word, that of an .mdx file 1.
TEST(TokensOf, Weights) {
  using W = std::map<std::string, int>;
  struct Case {
    std::string path;
    W want;
  } cases[] = {
      {"src/billing/invoice/pdf.ts", {{"billing", 4}, {"invoice", 6}, {"pdf", 1}}},
      {"src/user-profile/x.ts", {{"user-profile", 5}, {"user", 4}, {"profile", 4}}},
      {"docs/2024-05-01-release-notes.md", {{"release", 2}, {"note", 2}}},
      {"notes/2024-05-01-release-notes.md", {{"note", 2}, {"release", 1}}},
      {"docs/2024-05-01-release-notes.mdx", {{"release", 1}, {"note", 1}}},
      {"apps/web/src/auth/login.ts", {{"auth", 8}, {"login", 1}}},
      {"apps/web/login.ts", {{"web", 4}, {"login", 1}}},
      {"src/auth/tests/login.test.ts", {{"auth", 4}, {"login", 1}}},
      {"src/auth/login.spec.ts", {{"auth", 4}, {"login", 1}}},
      {".env.ts", {{"env", 1}}},
      {"main.go", {}},
      {"billing/billing.go", {{"billing", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::tokensOf(c.path), c.want) << c.path;
}

// Below apps or packages the area reaches one step further, even when that step is the file
// itself, as in apps/x.ts. Elsewhere it is the first part of the path.
TEST(AreaOf, Cases) {
  EXPECT_EQ(detail::areaOf("src/apps/web/x.ts"), "src/apps/web");
  EXPECT_EQ(detail::areaOf("packages/ui/x.ts"), "packages/ui");
  EXPECT_EQ(detail::areaOf("apps/x.ts"), "apps/x.ts");
  EXPECT_EQ(detail::areaOf("src/x.ts"), "src");
  EXPECT_EQ(detail::areaOf("main.go"), "main.go");
}

// Turns each count into that many made-up files of weight 1: "route" with 5 gets route0 to route4.
std::map<std::string, std::map<std::string, int>> indexOf(std::map<std::string, int> counts) {
  std::map<std::string, std::map<std::string, int>> idx;
  for (const auto& [w, n] : counts) {
    for (int i = 0; i < n; ++i) idx[w][w + std::to_string(i)] = 1;
  }
  return idx;
}

// The result maps the word that gives way to the word that stands. With equal counts the longer
// one stands, as 3 against 3 shows.
TEST(Synonyms, TheWordWithMoreFilesStands) {
  EXPECT_EQ(detail::synonyms(indexOf({{"route", 5}, {"router", 3}})),
            (std::map<std::string, std::string>{{"router", "route"}}));
  EXPECT_EQ(detail::synonyms(indexOf({{"route", 3}, {"router", 3}})),
            (std::map<std::string, std::string>{{"route", "router"}}));
  // Short words and words too much longer are left alone.
  EXPECT_TRUE(detail::synonyms(indexOf({{"api", 3}, {"apis", 1}, {"user", 3}, {"usernames", 1}})).empty());
}

// Many distinct words (the file names of a large tree) are paired in time
// that grows with their number: four times the words take about four times
// the work (the thread's processor time, the least of three rounds), not
// sixteen. The pairs are those of the first longer form in order of length
// and then of text.
TEST(Synonyms, ManyWordsArePairedInProportionToTheirNumber) {
  auto words = [](int n) {
    std::map<std::string, int> counts;
    for (int i = 0; i < n; ++i) {
      // The modulus is a prime above the largest i, so the numbers are all different, and the
      // product stays near 127 million, within an int. Many of the words begin with another one,
      // which gives the pairing real work.
      const std::string w = "name" + std::to_string(i * 7919 % 100003);
      counts[w] = 1 + i % 3;
    }
    return indexOf(counts);
  };
  auto pair_cost = [&](int n) {
    // The index is built before the clock starts, so only the pairing is measured.
    const auto idx = words(n);
    double least = 0;
    for (int round = 0; round < 3; ++round) {
      const double from = testutil::ThreadCPUNanos();
      const auto got = detail::synonyms(idx);
      const double spent = testutil::ThreadCPUNanos() - from;
      EXPECT_FALSE(got.empty());
      if (round == 0 || spent < least) least = spent;
    }
    return least;
  };
  const double small = pair_cost(4000);
  const double large = pair_cost(16000);
  // Linear growth gives a factor near 4 and quadratic growth one near 16; a limit of 8 leaves room
  // for noise between them.
  EXPECT_LT(large, 8 * small) << "4,000 words: " << small / 1e6 << " ms; 16,000 words: " << large / 1e6 << " ms";

  // Several longer forms: the first in order of length and then of text is
  // the pair, and the word with fewer files stands for the other.
  EXPECT_EQ(detail::synonyms(indexOf({{"page", 1}, {"pages", 2}, {"pagex", 3}, {"pageab", 5}, {"pagesab", 1}})),
            (std::map<std::string, std::string>{{"page", "pages"}, {"pagesab", "pages"}}));
}

// Renders each slice as name=count in the order returned.
std::vector<std::string> names(const std::vector<Slice>& slices) {
  std::vector<std::string> out;
  for (const auto& s : slices) out.push_back(s.Name + "=" + std::to_string(s.Members.size()));
  return out;
}

// No path is lost: the four files under src/auth plus index.ts and main.go make 6, against 3 for
// billing.
TEST(SliceByName, GroupsByWordsAndPlacesLeftoversByFolder) {
  const Strings paths = {"src/billing/invoice.ts", "src/billing/pay.ts",   "src/billing/refund.ts",
                         "src/auth/login.ts",      "src/auth/logout.ts",   "src/auth/session.ts",
                         "src/auth/util.ts",       "src/index.ts",         "main.go"};
  auto slices = SliceByName(paths, {}, DefaultOptions());
  // util.ts votes with its folder; index.ts and main.go with the top, where
  // auth has more files.
  EXPECT_EQ(names(slices), (Strings{"auth=6", "billing=3"}));
}

// The file lib/x.ts shares no folder with either group. Without affinity it joins the larger one,
// 4 + 1 = 5; a score of 0.6 with pay.ts outweighs size and brings billing to 3 + 1 = 4.
TEST(SliceByName, LeftoversFollowAffinityFirst) {
  const Strings paths = {"src/billing/invoice.ts", "src/billing/pay.ts",   "src/billing/refund.ts",
                         "src/auth/login.ts",      "src/auth/logout.ts",   "src/auth/session.ts",
                         "src/auth/token.ts",      "lib/x.ts"};
  auto by_folder = SliceByName(paths, {}, DefaultOptions());
  EXPECT_EQ(names(by_folder), (Strings{"auth=5", "billing=3"}));
  auto by_affinity = SliceByName(paths, {{Pair::Of("lib/x.ts", "src/billing/pay.ts"), 0.6}}, DefaultOptions());
  EXPECT_EQ(names(by_affinity), (Strings{"auth=4", "billing=4"}));
}

// The two alpha files fall one short of a group, and with no group at all the leftovers do not
// form slices either.
TEST(SliceByName, TwoFilesNeverNameASliceAndNoGroupMeansNoSlices) {
  EXPECT_TRUE(SliceByName({"a/alpha.ts", "a/alpha2.ts", "b/beta.ts"}, {}, DefaultOptions()).empty());
  EXPECT_TRUE(SliceByName({}, {}, DefaultOptions()).empty());
}

// A part is named after its parent and its own word, and the remainder keeps the parent's name and
// comes last, so 3 + 3 + 1 accounts for all seven files.
TEST(SliceByName, LargeSlicesAreCutByTheNextWordOnlyPastTheLimit) {
  Options small = DefaultOptions();
  small.MaxSliceFiles = 6;
  // The invoice and refund words lie in two areas each, so they may name
  // slices; billing, the deepest folder, claims every file first.
  Strings paths = {"apps/one/billing/invoicePdf.ts", "apps/one/billing/invoiceMail.ts",
                   "apps/two/billing/invoiceList.ts", "apps/one/billing/refundCard.ts",
                   "apps/one/billing/refundBank.ts",  "apps/two/billing/refundCash.ts",
                   "apps/one/billing/misc.ts"};
  // 7 files > 6: cut into billing/invoice, billing/refund and the remainder.
  EXPECT_EQ(names(SliceByName(paths, {}, small)),
            (Strings{"billing/invoice=3", "billing/refund=3", "billing=1"}));
  paths.pop_back();  // misc.ts
  // 6 files are never cut.
  EXPECT_EQ(names(SliceByName(paths, {}, small)), (Strings{"billing=6"}));
}

// Four files exceed the limit of 3, but apart from "billing" they share no word to cut by, so the
// slice stays over the limit.
TEST(SliceByName, ASliceWithoutASecondTellingWordStaysWhole) {
  Options small = DefaultOptions();
  small.MaxSliceFiles = 3;
  auto slices = SliceByName({"billing/a1.ts", "billing/b2.ts", "billing/c3.ts", "billing/d4.ts"}, {}, small);
  EXPECT_EQ(names(slices), (Strings{"billing=4"}));
}

// The auth slice already holds its 3 files, so main.go may not join it and gets a slice of its
// own, marked by the "rest:" prefix.
TEST(SliceByName, FullGroupsSendLeftoversToRest) {
  Options tiny = DefaultOptions();
  tiny.MaxSliceFiles = 3;
  auto slices = SliceByName({"auth/a.ts", "auth/b.ts", "auth/c.ts", "main.go"}, {}, tiny);
  EXPECT_EQ(names(slices), (Strings{"auth=3", "rest:main.go=1"}));
}

}  // namespace
}  // namespace qvl::featuremap
