/*
 * Checks the verdict, mark, configuration and ledger functions by their results, the exact bytes
 * they leave on disk and the text of their errors. Tests that touch files each start from their
 * own temporary folder, used as the home or as the parent of a ledger path. Inside such a test the
 * steps build on one another, so a later check often depends on the file an earlier step left
 * behind. Expected JSON is compared as whole text, which pins member order and left-out members as
 * well as values. Damaged input is written directly with the base file helpers, since the module's
 * own writers would not produce it.
 */
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared here so the last test can call the fuzz entry point as an ordinary function. The C
// linkage has to match the definition, or the names would not link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claudeslices {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid RFC 3339 times.
base::Time at(std::string_view s) { return *base::ParseRFC3339(s); }

// The length limit counts only the part after the prefix: "agent:" and 80 letters, 86 bytes in
// all, is accepted, while 81 letters is refused. The prefix is case-sensitive, so "Agent:x" fails
// too.
TEST(ClaudeSlices, GranteeNames) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const std::string long_name = "agent:" + std::string(81, 'a');
  const Case cases[] = {
      {"agent:night", true},          {"person:me@example.org", true}, {"agent:a.b_c-d", true},
      {"agent:", false},              {"person:", false},               {"robot:x", false},
      {"agent:has space", false},     {"agent:x/y", false},             {"Agent:x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidGrantee(c.name), c.ok) << c.name;
  EXPECT_TRUE(ValidGrantee("agent:" + std::string(80, 'z')));
  EXPECT_FALSE(ValidGrantee(long_name));
}

// Runs one set of stops through a table that varies the switch, the grantee and the clock. The end
// of a stop is exclusive: agent:a is blocked at 13:00 but allowed at exactly 14:00. A stop without
// an end still holds years later, as the 2030 row for person:b shows.
TEST(ClaudeSlices, DecideStopsOnlyAnActiveStopOfAValidGrantee) {
  Verdicts v;
  v.On = true;
  v.Stops["agent:a"] = Stop{.Until = at("2026-12-19T14:00:00Z"), .Sentence = "slice used up"};
  v.Stops["person:b"] = Stop{.Until = std::nullopt, .Sentence = "stopped"};
  // This stop is really in the map, so the row for "agent:" passes only if the name itself is
  // checked. Without the entry, a plain failed lookup would give the same answer.
  v.Stops["agent:"] = Stop{.Until = std::nullopt, .Sentence = "bad name"};
  const base::Time before = at("2026-12-19T13:00:00Z");
  struct Case {
    bool on;
    std::string_view grantee;
    base::Time now;
    bool allowed;
    std::string_view sentence;
  };
  const Case cases[] = {
      {true, "agent:a", before, false, "slice used up"},
      {true, "agent:a", at("2026-12-19T14:00:00Z"), true, ""},  // the end has come
      {true, "person:b", at("2030-01-01T00:00:00Z"), false, "stopped"},
      {true, "agent:c", before, true, ""},
      {true, "", before, true, ""},
      {true, "agent:", before, true, ""},  // an invalid name is never stopped
      {false, "agent:a", before, true, ""},
      {false, "person:b", before, true, ""},
  };
  for (const auto& c : cases) {
    // The switch is set again for each row because the rows share `v`; a row must not inherit the
    // value of the one before it.
    v.On = c.on;
    auto [ok, sentence] = Decide(v, c.grantee, c.now);
    EXPECT_EQ(ok, c.allowed) << c.grantee << " on=" << c.on;
    EXPECT_EQ(sentence, c.sentence) << c.grantee;
  }
}

// Follows one home through three states: no folder at all, a valid verdicts file, then a damaged
// one. Only the middle state may block the prompt.
TEST(ClaudeSlices, ReadsTheRunnersVerdictsAndLetsEveryoneThroughWithoutThem) {
  testutil::TempDir tmp("cs");
  EXPECT_TRUE(Allowed(tmp.path(), "agent:a", at("2026-12-19T13:00:00Z")).first);
  ASSERT_TRUE(base::MkdirAll(Dir(tmp.path()), 0700));
  const std::string file = Dir(tmp.path()) + "/verdicts.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      file, R"({"on":true,"at":"2026-12-19T09:00:00Z","shared":["agent:a"],)"
            R"("stops":{"agent:a":{"until":"2026-12-19T14:00:00Z","sentence":"wait"}}})"));
  auto [ok, sentence] = Allowed(tmp.path(), "agent:a", at("2026-12-19T13:00:00Z"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(sentence, "wait");
  const Verdicts v = ReadVerdicts(tmp.path());
  ASSERT_EQ(v.Shared.size(), 1u);
  EXPECT_EQ(v.Shared[0], "agent:a");
  // A damaged file lets the prompt through.
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"on":true,"stops":{"agent:a":{"until":12}}})"));
  // The numeric `until` makes the whole file unreadable, so the verdicts come back empty and
  // switched off. A reader that skipped just the bad member would be left with a stop that has no
  // end, and would block here.
  EXPECT_TRUE(Allowed(tmp.path(), "agent:a", at("2026-12-19T13:00:00Z")).first);
}

// Five calls leave two lines. The second call repeats the first and is dropped, the third pairs
// the same session with an empty profile and so counts as new, and the last two have an empty
// session and an invalid grantee. Those dropped calls still report success.
TEST(ClaudeSlices, MarksASessionOncePerProfile) {
  testutil::TempDir tmp("cs");
  const base::Time now = at("2026-12-19T13:00:00Z");
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s1", "agent:a", "/cfg/one"));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s1", "agent:a", "/cfg/one"));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s1", "agent:a", ""));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "", "agent:a", "/cfg/one"));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s2", "agent:", "/cfg/one"));
  auto marks = ReadMarks(tmp.path());
  ASSERT_TRUE(marks) << marks.error().Message();
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].Profile, "/cfg/one");
  EXPECT_EQ((*marks)[1].Profile, "");
  EXPECT_EQ((*marks)[0].Grantee, "agent:a");
  auto text = base::ReadFile(Dir(tmp.path()) + "/sessions.jsonl");
  ASSERT_TRUE(text);
  // Index 1 is the second line of the file, the mark with the empty profile; its `profile` member
  // is absent rather than written as "".
  EXPECT_EQ(base::Split(*text, "\n")[1], R"({"at":"2026-12-19T13:00:00Z","session":"s1","grantee":"agent:a"})");
  // The `struct` keyword is needed because the function `stat` hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat((Dir(tmp.path()) + "/sessions.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(tmp.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With `now` at 19 December 13:00, the 8-day cutoff falls on 11 December 13:00. The lines of 1
// December go, the line of 15 December stays, and the new line follows it.
TEST(ClaudeSlices, AppendDropsOldLinesOnceTheFileHasGrown) {
  testutil::TempDir tmp("cs");
  const std::string path = tmp.path() + "/d/sessions.jsonl";
  const base::Time now = at("2026-12-19T13:00:00Z");
  const std::string pad(200, 'x');
  std::string big;
  // The loop runs until the text is strictly larger than 1 MiB, because a file of exactly that
  // size has not passed the limit and would not be trimmed. Each line is 255 bytes, so it takes
  // 4113 of them.
  while (big.size() <= (size_t{1} << 20)) {
    big += R"({"at":"2026-12-01T00:00:00Z","session":"old","pad":")" + pad + "\"}\n";
  }
  big += R"({"at":"2026-12-15T00:00:00Z","session":"recent"})" "\n";
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/d", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, big, 0600));
  ASSERT_TRUE(AppendLine(path, R"({"at":"2026-12-19T13:00:00Z","session":"new"})", now));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"at":"2026-12-15T00:00:00Z","session":"recent"})" "\n"
                   R"({"at":"2026-12-19T13:00:00Z","session":"new"})" "\n");
}

TEST(ClaudeSlices, AppendKeepsALedgerItCannotReadForTheTrim) {
  // Recent lines past what the trim reads: the trim fails, so the ledger
  // stays as it was and the new line is not appended, instead of every
  // recorded use being replaced by nothing.
  testutil::TempDir tmp("cs");
  const std::string path = tmp.path() + "/d/usage.jsonl";
  const base::Time now = at("2026-12-19T13:00:00Z");
  // The time is one hour before `now`, so age would not drop these lines, and at about 1 KB each
  // they stay far below the 64 KiB line limit. That leaves the total size as the reason for the
  // failure.
  const std::string line = R"({"at":"2026-12-19T12:00:00Z","grantee":"agent:a","input":1,"output":1,"pad":")" +
                           std::string(1000, 'x') + "\"}\n";
  std::string big;
  while (big.size() <= (size_t{17} << 20)) big += line;
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/d", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, big, 0600));
  EXPECT_FALSE(AppendLine(path, R"({"at":"2026-12-19T13:00:00Z","grantee":"agent:a","input":2,"output":2})", now));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // Sizes are compared first so that a mismatch prints two numbers. The content check below uses a
  // plain boolean for the same reason: an equality macro would print both 17 MiB strings.
  EXPECT_EQ(text->size(), big.size());
  EXPECT_TRUE(*text == big);
}

// Each refused configuration expects one full message, so wording and number format are fixed here
// too. The sums may reach the bound but not pass it: with a reserve of 20, shares of 50 and 30
// fill the remaining 80 exactly and hold, while 50 and 30.5 give 80.5 and fail. The fractions used
// are exact in binary, so rounding cannot blur the boundary.
TEST(ClaudeSlices, ValidateNamesTheFirstProblem) {
  auto slice = [](std::string grantee, double five, double week) {
    return Slice{.Grantee = std::move(grantee), .Name = {}, .FiveHourPct = five, .WeekPct = week, .DailyTokens = 0};
  };
  struct Case {
    Config config;
    std::string want;  // "" when it holds
  };
  Slice named = slice("agent:b", 1, 1);
  // One byte past the 80 allowed for a name.
  named.Name = std::string(81, 'n');
  Slice capped = slice("agent:b", 1, 1);
  capped.DailyTokens = -1;
  const Case cases[] = {
      {{.ReservePct = 20, .Slices = {slice("agent:a", 50, 10), slice("agent:b", 30, 10)}}, ""},
      {{.ReservePct = 20, .Slices = {slice("agent:a", 50, 10), slice("agent:b", 30.5, 10)}},
       "invalid shares: the five hour shares add up to 80.5%, but only 80% is left after your reserve"},
      {{.ReservePct = 12.5, .Slices = {slice("agent:a", 1, 85), slice("agent:b", 1, 2.5)}}, ""},
      {{.ReservePct = 12.5, .Slices = {slice("agent:a", 1, 85), slice("agent:b", 1, 3)}},
       "invalid shares: the weekly shares add up to 88%, but only 87.5% is left after your reserve"},
      {{.ReservePct = 101, .Slices = {}}, "invalid shares: the reserve is a percentage from 0 to 100"},
      {{.ReservePct = 0, .Slices = {slice("person:friend", 1, 1)}},
       "invalid shares: a friend's share is set on their pass in Quorvel, not here"},
      {{.ReservePct = 0, .Slices = {slice("agent:", 1, 1)}}, "invalid shares: \"agent:\" is not an agent of this machine"},
      {{.ReservePct = 0, .Slices = {slice("agent:a b", 1, 1)}},
       "invalid shares: \"agent:a b\" is not an agent of this machine"},
      {{.ReservePct = 0, .Slices = {slice("agent:a", 1, 1), slice("agent:a", 1, 1)}},
       "invalid shares: agent:a has two shares"},
      {{.ReservePct = 0, .Slices = {slice("agent:a", -1, 1)}},
       "invalid shares: the share of agent:a is a percentage from 0 to 100"},
      {{.ReservePct = 0, .Slices = {capped}}, "invalid shares: the daily cap of agent:b cannot be negative"},
      {{.ReservePct = 0, .Slices = {named}}, "invalid shares: the name of agent:b is longer than 80 characters"},
  };
  for (const auto& c : cases) {
    auto problem = Validate(c.config);
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, that is, when `problem` holds a
      // value, so the dereference is never made on an empty optional.
      EXPECT_FALSE(problem) << problem->Message();
      continue;
    }
    // Has to be the asserting form: the lines below dereference `problem`, and this one leaves the
    // test when it is empty.
    ASSERT_TRUE(problem) << c.want;
    EXPECT_EQ(problem->Message(), c.want);
    EXPECT_TRUE(Is(*problem, ErrInvalidShares));
  }
  // The 5-hour and the weekly sums are held to the same bound.
  EXPECT_TRUE(Validate({.ReservePct = 20, .Slices = {slice("agent:a", 80, 80)}}) == std::nullopt);
}

// Covers the life of the configuration file in order: missing, empty object, wrong type, refused
// save, accepted save, round trip, and a symbolic link in its place.
TEST(ClaudeSlices, LoadAndSaveTheOwnersConfiguration) {
  testutil::TempDir home("slices-config");
  auto missing = Load(home.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->second);
  EXPECT_EQ(missing->first.ReservePct, 20);
  EXPECT_TRUE(missing->first.Slices.empty());

  const std::string file = home.sub(".quorvel/claude-slices.json");
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}"));
  auto empty = Load(home.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->second);
  // An existing file without `reservePct` means a reserve of 0, whereas a missing file means 20.
  // Merging the two defaults would change what an owner's file says.
  EXPECT_EQ(empty->first.ReservePct, 0);

  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"reservePct":"lots"})"));
  // A wrong type is an error, not a fall back to the defaults, so a caller can tell a broken file
  // from a missing one.
  EXPECT_FALSE(Load(home.path()));

  // A refused configuration writes nothing; a missing list is written as [].
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}"));
  auto refused = Save(home.path(), {.ReservePct = -1, .Slices = {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidShares));
  // The "{}" written just before must survive, which shows that validation comes ahead of any
  // write.
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{}");
  ASSERT_TRUE(Save(home.path(), {.ReservePct = 10, .Slices = {}}));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{\n  \"reservePct\": 10,\n  \"slices\": []\n}");
  EXPECT_EQ(base::Stat(file)->mode, 0600u);

  Config two{.ReservePct = 20,
             .Slices = {Slice{.Grantee = "agent:night", .Name = "night shift", .FiveHourPct = 12.5, .WeekPct = 10,
                              .DailyTokens = 500000},
                        Slice{.Grantee = "agent:ci", .Name = {}, .FiveHourPct = 5, .WeekPct = 5, .DailyTokens = 0}}};
  ASSERT_TRUE(Save(home.path(), two));
  auto back = Load(home.path());
  ASSERT_TRUE(back);
  // Compared as marshalled text, which covers the fields, their order and the order of the slices
  // in one check.
  EXPECT_EQ(base::Marshal(ToJSON(back->first)), base::Marshal(ToJSON(two)));
  // The second slice has no name and a daily cap of 0, so neither member appears in its object.
  EXPECT_EQ(base::Marshal(ToJSON(two)),
            R"({"reservePct":20,"slices":[{"grantee":"agent:night","name":"night shift","fiveHourPct":12.5,)"
            R"("weekPct":10,"dailyTokens":500000},{"grantee":"agent:ci","fiveHourPct":5,"weekPct":5}]})");

  // A link where the file goes is replaced, never written through.
  const std::string elsewhere = home.sub("elsewhere.json");
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere, "theirs"));
  // The file must go first, since `symlink` fails when the name already exists.
  ASSERT_TRUE(base::Remove(file));
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  ASSERT_TRUE(Save(home.path(), two));
  EXPECT_EQ(base::ReadFile(elsewhere).value_or(""), "theirs");
  EXPECT_TRUE(Load(home.path()));
}

// Starts with the ledger: what is written, what is skipped and what fails the read. It then sends
// verdicts from the writer through the file to the gate's own check.
TEST(ClaudeSlices, TheUseLedgerAndTheVerdicts) {
  testutil::TempDir home("slices-uses");
  const base::Time t0 = at("2026-12-19T10:00:00Z");
  // "owner" lacks a grantee prefix and the next use has an empty grantee. Both calls succeed yet
  // write nothing, so success alone does not prove that a use was recorded.
  ASSERT_TRUE(RecordUse(home.path(), Use{.At = t0, .Grantee = "owner", .Profile = {}, .Model = {}, .Input = 1,
                                         .CacheWrite = 0, .CacheRead = 0, .Output = 1}));
  ASSERT_TRUE(RecordUse(home.path(), Use{.At = t0, .Grantee = "", .Profile = {}, .Model = {}, .Input = 1,
                                         .CacheWrite = 0, .CacheRead = 0, .Output = 1}));
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/claude-slices/usage.jsonl"))) << "no grantee, nothing written";
  ASSERT_TRUE(RecordUse(home.path(), Use{.At = t0, .Grantee = "person:friend", .Profile = "/p", .Model = "opus",
                                         .Input = 10, .CacheWrite = 0, .CacheRead = 4, .Output = 7}));
  ASSERT_TRUE(RecordUse(home.path(), Use{.At = t0.Add(std::chrono::hours(1)), .Grantee = "agent:night", .Profile = {},
                                         .Model = {}, .Input = 1, .CacheWrite = 2, .CacheRead = 0, .Output = 3}));
  const std::string ledger = home.sub(".quorvel/claude-slices/usage.jsonl");
  EXPECT_EQ(base::ReadFile(ledger).value_or(""),
            R"({"at":"2026-12-19T10:00:00Z","grantee":"person:friend","profile":"/p","model":"opus","input":10,)"
            R"("cacheRead":4,"output":7})" "\n"
            R"({"at":"2026-12-19T11:00:00Z","grantee":"agent:night","input":1,"cacheWrite":2,"output":3})" "\n");
  // Goes around the module to add an empty line, a line of spaces, text that is not JSON and an
  // object whose time does not parse. None of them may hide the two good uses before them.
  ASSERT_TRUE(base::AppendLine(ledger, "\n   \nnot json\n{\"at\":\"never\",\"grantee\":\"agent:x\"}", 0600));
  auto all = Uses(home.path(), t0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u) << "a use exactly at `since` counts; bad lines are skipped";
  EXPECT_EQ((*all)[0].CacheRead, 4);
  // One minute past the first use: 10:00 falls out and 11:00 remains.
  auto later = Uses(home.path(), t0.Add(std::chrono::minutes(1)));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].Grantee, "agent:night");
  // At 71680 bytes this line is over the limit of 65536. It has to be added last, because from
  // here on the ledger cannot be read, even though its good lines are still there.
  ASSERT_TRUE(base::AppendLine(ledger, std::string(70 * 1024, 'x'), 0600));
  EXPECT_FALSE(Uses(home.path(), t0)) << "a line past 64 KiB fails the read";

  Verdicts v;
  v.On = true;
  v.At = t0;
  v.Shared = {"agent:night"};
  v.Stops["agent:night"] = Stop{.Until = at("2026-12-19T15:00:00Z"), .Sentence = "used up"};
  v.Stops["agent:ci"] = Stop{.Until = std::nullopt, .Sentence = "not shared"};
  ASSERT_TRUE(WriteVerdicts(home.path(), v));
  // The stops come out sorted by name because they live in a `std::map`: agent:ci is written first
  // although it was added second. Having no end, it also has no `until` member.
  EXPECT_EQ(base::ReadFile(home.sub(".quorvel/claude-slices/verdicts.json")).value_or(""),
            R"({"on":true,"at":"2026-12-19T10:00:00Z","shared":["agent:night"],"stops":{"agent:ci":{"sentence":)"
            R"("not shared"},"agent:night":{"until":"2026-12-19T15:00:00Z","sentence":"used up"}}})");
  // The parentheses around the pair keep the comma in its template arguments from splitting the
  // macro's arguments.
  EXPECT_EQ(Allowed(home.path(), "agent:night", t0), (std::pair<bool, std::string>{false, "used up"}));
  // A default time is written as the first instant of year 1, and empty collections as [] and {}
  // rather than being left out.
  EXPECT_EQ(base::Marshal(ToJSON(Verdicts{})), R"({"on":false,"at":"0001-01-01T00:00:00Z","shared":[],"stops":{}})");
}

// The refusal of a read, or "" when it read.
template <class T>
std::string refusal(const Result<T>& r) {
  // Since success gives "", input that was wrongly accepted shows up as a mismatch against the
  // expected text, which is never empty in the table below.
  return r ? std::string() : r.error().Message();
}

TEST(ClaudeSlices, ReadersNameWhatTheyRefuse) {
  struct Case {
    // Owning strings, not views: `refusal` returns temporaries that are gone once the table is
    // built.
    std::string name, got, want;
  };
  // The shift binds tighter than the bitwise or, so the count is 1048576 | 1 = 1048577, one byte
  // over 1 MiB.
  const std::string past_a_mebibyte(size_t{1} << 20 | 1, ' ');
  const Case cases[] = {
      {"verdicts too large", refusal(ParseVerdicts(past_a_mebibyte)), "claude slices verdicts: too large"},
      {"verdicts a list", refusal(ParseVerdicts("[1]")), "claude slices verdicts: not an object"},
      {"on", refusal(ParseVerdicts(R"({"on":1})")), "on: not a bool"},
      {"at", refusal(ParseVerdicts(R"({"at":5})")), "at: not a time"},
      {"shared", refusal(ParseVerdicts(R"({"shared":"agent:x"})")), "shared: not a list"},
      {"shared names", refusal(ParseVerdicts(R"({"shared":[1]})")), "shared: not a list of names"},
      {"stops", refusal(ParseVerdicts(R"({"stops":[]})")), "stops: not an object"},
      {"a stop", refusal(ParseVerdicts(R"({"stops":{"agent:x":1}})")), "stops.agent:x: not an object"},
      {"until", refusal(ParseVerdicts(R"({"stops":{"agent:x":{"until":1}}})")), "until: not a time"},
      {"sentence", refusal(ParseVerdicts(R"({"stops":{"agent:x":{"sentence":1}}})")),
       "stops.agent:x.sentence: not a string"},
      {"config too large", refusal(ParseConfig(past_a_mebibyte)), "claude slices: too large"},
      {"config a number", refusal(ParseConfig("1")), "claude slices: not an object"},
      {"reservePct", refusal(ParseConfig(R"({"reservePct":"lots"})")), "reservePct: not a number"},
      {"slices", refusal(ParseConfig(R"({"slices":{}})")), "slices: not a list"},
      {"use too long", refusal(ParseUse(std::string(65 * 1024, ' '))), "claude slices use: too long"},
      {"use a list", refusal(ParseUse("[]")), "claude slices use: not an object"},
      {"use without a time", refusal(ParseUse("{}")), "claude slices use: no time"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A member that is JSON null reads as one left out.
  auto v = ParseVerdicts(R"({"on":null,"at":null,"shared":null,"stops":{"agent:x":{"until":null,"sentence":null}}})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->On);
  EXPECT_TRUE(v->Shared.empty());
  // The stop itself remains although both of its members are null. The size is asserted before the
  // lookups below because `operator[]` would quietly insert a missing entry and make them pass.
  ASSERT_EQ(v->Stops.size(), 1u);
  EXPECT_FALSE(v->Stops["agent:x"].Until.has_value());
  EXPECT_EQ(v->Stops["agent:x"].Sentence, "");
  auto c = ParseConfig(R"({"reservePct":null,"slices":null})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ReservePct, 0);
  EXPECT_TRUE(c->Slices.empty());
}

// Feeds the stored fuzz inputs to the fuzz entry point, so an ordinary test run covers them as
// well.
TEST(ClaudeSlices, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::claudeslices
