/*
 * Exercises the contracts code against real files in temporary directories, with `Copy` standing
 * for a working copy and `parsed` giving trees to the tests that need no file. The tree tests fix
 * the exact bytes of a rewrite and the parser's messages, the canonical test fixes what a hash
 * depends on, and the contract tests run confirm and reject and then read the files back. The last
 * tests replay a fuzz corpus and compare the served routes with the route table.
 */
#include "features/agents/runner/contracts.hpp"

#include <gtest/gtest.h>

#include "features/agents/runner/agents.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// The entry point that libFuzzer calls, called here as a plain function by the corpus test. C
// linkage makes the name match its definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::features::agents::contracts {
namespace {

using base::Json;

// A temporary working copy that already has its `.quorvel` directory but no contracts file, so a
// test that skips `Put` covers the missing file.
class Copy {
 public:
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function and GoogleTest
  // does not allow that in a constructor.
  Copy() { EXPECT_TRUE(base::MkdirAll(dir_.sub(".quorvel"))); }
  void Put(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(file(), text)); }
  std::string file() const { return dir_.sub(".quorvel/contracts.json"); }
  // A file that cannot be read gives the empty string, so a missing file shows up as a failed
  // comparison.
  std::string Read(std::string_view name = "contracts.json") const {
    auto t = base::ReadFile(dir_.sub(".quorvel/" + std::string(name)));
    return t ? *t : "";
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
};

// A fatal assertion cannot be used in a function that returns a value, so a bad text is recorded
// as a failure and the test goes on with a null node. The message is streamed on failure alone,
// when `n` does hold an error.
Node parsed(std::string_view text) {
  auto n = Parse(text);
  EXPECT_TRUE(n) << n.error().Message();
  return n ? *n : Node();
}

TEST(Tree, RewriteKeepsUnknownKeysOrderAndNumberTexts) {
  Copy copy;
  copy.Put(R"({"zeta":1.50,"contracts":[{"id":"c1","weird":2e3,"status":"draft","signature":{"name":"f"},)"
           R"("note":"caf\u00e9 \/ <b>","createdAt":-0}],"alpha":[]})");
  auto done = Confirm(copy.path(), {"c1"}, false, 1700000000123);
  ASSERT_FALSE(done.error) << done.error->Message();
  ASSERT_EQ(done.confirmed.size(), 1u);
  const std::string hash = done.confirmed[0].hash;
  // `status` keeps its third place because its value is replaced there, while the two new keys go
  // to the end of the contract. The escapes come back as the plain characters.
  EXPECT_EQ(copy.Read(), "{\n"
                         "  \"zeta\": 1.50,\n"
                         "  \"contracts\": [\n"
                         "    {\n"
                         "      \"id\": \"c1\",\n"
                         "      \"weird\": 2e3,\n"
                         "      \"status\": \"confirmed\",\n"
                         "      \"signature\": {\n"
                         "        \"name\": \"f\"\n"
                         "      },\n"
                         "      \"note\": \"caf\u00e9 / <b>\",\n"
                         "      \"createdAt\": -0,\n"
                         "      \"confirmedAt\": 1700000000123,\n"
                         "      \"contractHash\": \"" + hash + "\"\n"
                         "    }\n"
                         "  ],\n"
                         "  \"alpha\": []\n"
                         "}\n");
  EXPECT_EQ(copy.Read().find(".tmp"), std::string::npos);
}

TEST(Tree, StringsAreQuotedAsTheWindowQuotesThem) {
  // DEL, U+2028 and the HTML characters stay as they are; of the control characters, those without
  // a short form get four digits.
  EXPECT_EQ(QuoteJS("a\"\\\b\t\n\f\r\x01\x1f/<>&\x7f\u2028"), "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/<>&\x7f\u2028\"");
  EXPECT_EQ(QuoteJS("\xff ok"), "\"\xef\xbf\xbd ok\"");
  Node dup = parsed(R"({"a":1,"b":2,"a":3})");
  std::string out;
  Write(dup, out, "");
  EXPECT_EQ(out, R"({"a":3,"b":2})");
  EXPECT_FALSE(Parse(R"({"a":1} x)"));
  EXPECT_EQ(Parse("{} x").error().Message(), "trailing data after the JSON document");
  // The brackets are balanced, so the depth limit is the one thing that can fail here.
  EXPECT_FALSE(Parse(std::string(600, '[') + std::string(600, ']')));
}

TEST(Tree, NumbersAndSeparators) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: the text parses
  };
  // The offsets pin where reading stopped: in `1e+` three bytes are consumed before a digit is
  // missed. `01` has a different message because `0` is a complete number and the rest is trailing
  // data.
  const Case cases[] = {
      {"-0", ""},
      {"1.5e+3", ""},
      {"2E-2", ""},
      {"[ ]", ""},
      {"{ }", ""},
      {R"([1, 2])", ""},
      {R"({"a" : 1, "b": [true]})", ""},
      {"-", "invalid JSON at offset 1: bad number"},
      {"-a", "invalid JSON at offset 1: bad number"},
      {"1.", "invalid JSON at offset 2: bad number"},
      {"1e", "invalid JSON at offset 2: bad number"},
      {"1e+", "invalid JSON at offset 3: bad number"},
      {"01", "trailing data after the JSON document"},
      {"[1 2]", "invalid JSON at offset 3: expected , or ]"},
      {R"({"a" 1})", "invalid JSON at offset 5: expected :"},
      {R"({"a":1 "b":2})", "invalid JSON at offset 7: expected , or }"},
      {"{1:2}", "invalid JSON at offset 1: expected a key"},
  };
  for (const Case& c : cases) {
    auto n = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(n) << c.text << ": " << n.error().Message();
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error().Message(), c.error) << c.text;
    }
  }
}

TEST(Canonical, TheExampleAndWhatChangesTheHash) {
  // The signature keys are out of canonical order and one requirement is repeated, so the expected
  // text shows the reordering, the sorting and the removal of repeats at once. The two lists that
  // are missing here appear as `[]`.
  const std::string base = R"({"id":"c1","status":"draft","lang":"ts","signature":{"async":false,"name":"sum",)"
                           R"("params":["a","b"]},"requires":["b > 0","a > 0","a > 0"]})";
  EXPECT_EQ(Canonical(parsed(base)),
            R"({"lang":"ts","signature":{"name":"sum","params":["a","b"],"async":false},)"
            R"("requires":["a > 0","b > 0"],"forbids":[],"invariants":[]})");
  struct Case {
    const char* name;
    std::string text;
    bool same;
  };
  // `same` tells whether the variant must hash like `base`. Order and repeats in `requires` do not
  // count and neither do id, status and times, but the order of `params` does, and so does the
  // absence of `lang`.
  const Case cases[] = {
      {"requires reordered and repeated",
       R"({"id":"c1","lang":"ts","signature":{"async":false,"name":"sum","params":["a","b"]},"requires":["a > 0","b > 0","b > 0"]})",
       true},
      {"other id, status and times",
       R"({"id":"c9","status":"confirmed","confirmedAt":5,"createdAt":7,"lang":"ts","signature":{"name":"sum","params":["a","b"],"async":false},"requires":["b > 0","a > 0"]})",
       true},
      {"params reordered",
       R"({"id":"c1","lang":"ts","signature":{"async":false,"name":"sum","params":["b","a"]},"requires":["b > 0","a > 0"]})",
       false},
      {"no lang key",
       R"({"id":"c1","signature":{"async":false,"name":"sum","params":["a","b"]},"requires":["b > 0","a > 0"]})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(Hash(parsed(c.text)) == Hash(parsed(base)), c.same) << c.name;
  // SHA-256 gives 32 bytes, each written as two digits.
  EXPECT_EQ(Hash(parsed(base)).size(), 64u);
  // UTF-16 order: a character past U+FFFF sorts before U+FFFD.
  EXPECT_TRUE(LessUTF16("\U0001F600", "\uFFFD"));
  EXPECT_TRUE(LessUTF16("ab", "abc"));
}

TEST(Contracts, CountListAndBrokenFiles) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool broken;
    int64_t drafts;
    bool listFails;
  };
  // A missing file and an empty list are both healthy and empty. A file without a usable list is
  // broken for the count and an error for the listing, so the two functions are checked to agree
  // on each case.
  const Case cases[] = {
      {"no file", nullptr, false, 0, false},
      {"empty list", R"({"contracts":[]})", false, 0, false},
      {"empty object", R"({})", true, 0, true},
      {"null list", R"({"contracts":null})", true, 0, true},
      {"a list at the root", R"([])", true, 0, true},
      {"not JSON", "{", true, 0, true},
      {"two drafts and one confirmed",
       R"({"contracts":[{"id":"a","status":"draft"},{"id":"b","status":"confirmed"},{"id":"c","status":"draft"}]})",
       false, 2, false},
  };
  for (const auto& c : cases) {
    Copy copy;
    // Without text no file is written, and the copy is left with its empty directory.
    if (c.text) copy.Put(c.text);
    const Count n = CountIn(copy.path());
    EXPECT_EQ(n.broken, c.broken) << c.name;
    EXPECT_EQ(n.drafts, c.drafts) << c.name;
    auto list = ListPending(copy.path());
    EXPECT_EQ(!list, c.listFails) << c.name;
    if (list) EXPECT_EQ(static_cast<int64_t>(list->size()), c.drafts) << c.name;
  }
}

TEST(Contracts, PendingFields) {
  // The 1 in `params` and the null in `requires` are dropped because they are not strings.
  // `1.7e12` is no plain run of digits, so `createdAt` is missing from the expected output.
  Node c = parsed(R"({"id":"x","lang":"go","signature":{"name":"f","params":["a",1,"b"],"returns":"int",)"
                  R"("async":true},"requires":["r",null],"sourceFile":"a.go","createdAt":1.7e12})");
  EXPECT_EQ(base::Marshal(ToJSON(PendingOf(c))),
            R"({"id":"x","name":"f","lang":"go","params":["a","b"],"returns":"int","async":true,)"
            R"("requires":["r"],"forbids":[],"invariants":[],"sourceFile":"a.go"})");
  // Without a signature `params` is absent, and it shows as `[]` because `null_params` is off by
  // default; the reject test below shows the null form.
  Node bare = parsed(R"({"id":"y","createdAt":1700000000000})");
  EXPECT_EQ(base::Marshal(ToJSON(PendingOf(bare))),
            R"({"id":"y","name":"","lang":"","params":[],"returns":null,"async":false,)"
            R"("requires":[],"forbids":[],"invariants":[],"createdAt":1700000000000})");
}

TEST(Contracts, ConfirmAllSharedIdsAndTwice) {
  Copy copy;
  copy.Put(R"({"contracts":[{"id":"a","status":"draft"},{"id":"a","status":"draft"},{"id":"b","status":"draft"}]})");
  auto both = Confirm(copy.path(), {"a"}, false, 1);
  ASSERT_FALSE(both.error);
  // Both drafts named `a` are confirmed by the one id.
  EXPECT_EQ(both.confirmed.size(), 2u);
  // The same id now finds confirmed contracts, which are no longer drafts, so the second call
  // fails.
  auto again = Confirm(copy.path(), {"a"}, false, 2);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(StatusOf(*again.error).second, "not_a_draft");
  const std::string before = copy.Read();
  auto none = Confirm(copy.path(), {"zzz"}, false, 3);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(copy.Read(), before);  // untouched
  // With `all` set the ids are not consulted: `zzz` matches nothing, yet `b`, the one draft left,
  // is confirmed.
  auto all = Confirm(copy.path(), {"zzz"}, true, 4);
  ASSERT_FALSE(all.error);
  ASSERT_EQ(all.confirmed.size(), 1u);
  EXPECT_EQ(all.confirmed[0].id, "b");
  Copy empty;
  auto missing = Confirm(empty.path(), {}, true, 5);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(StatusOf(*missing.error), (std::pair<int, std::string_view>{404, "no_contracts"}));
}

TEST(Contracts, RejectLogsTheFirstAndRemovesIt) {
  Copy copy;
  // The key `k` tells the two drafts with the same id apart, so the file afterwards shows which
  // one was removed.
  copy.Put(R"({"contracts":[{"id":"a","status":"draft","k":1},{"id":"a","status":"draft","k":2}]})");
  auto r = Reject(copy.path(), "a", "wrong <rule>", " me ", 42);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(copy.Read("contracts-rejected.jsonl"),
            R"({"id":"a","name":"","lang":"","params":null,"returns":null,"async":false,"requires":[],"forbids":[],)"
            R"("invariants":[],"reason":"wrong \u003crule\u003e","by":" me ","at":42})"
            "\n");
  EXPECT_EQ(copy.Read(), "{\n  \"contracts\": [\n    {\n      \"id\": \"a\",\n      \"status\": \"draft\",\n"
                         "      \"k\": 2\n    }\n  ]\n}\n");
  auto none = Reject(copy.path(), "b", "x", "me", 43);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(StatusOf(*none.error).second, "not_a_draft");
}

// A writer killed in the middle of its rejection leaves the log ending
// inside a line: the next rejection begins on a line of its own and reads
// back whole.
TEST(Contracts, ARejectionAfterATornLineIsAWholeLine) {
  Copy copy;
  copy.Put(R"({"contracts":[{"id":"a","status":"draft"}]})");
  // The log ends inside a string and without a line feed, as a write cut short would leave it.
  ASSERT_TRUE(base::WriteFileAtomic(copy.path() + "/.quorvel/contracts-rejected.jsonl", R"({"id":"z","rea)"));
  auto r = Reject(copy.path(), "a", "no", "me", 42);
  ASSERT_FALSE(r.error) << r.error->Message();
  auto lines = base::Split(copy.Read("contracts-rejected.jsonl"), "\n");
  // The torn line, the new rejection, and the empty piece behind the final line feed. Glued
  // together, the first two would make one unreadable line and two pieces.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":"z","rea)");
  auto rej = base::Unmarshal(lines[1]);
  ASSERT_TRUE(rej) << lines[1];
  EXPECT_EQ((*rej)["reason"].as_string(), "no");
  EXPECT_EQ(lines[2], "");
}

TEST(Contracts, NoLinkOutOfTheCopy) {
  Copy outside;
  outside.Put(R"({"contracts":[{"id":"a","status":"draft"}]})");
  testutil::TempDir copy;
  // The link replaces the whole `.quorvel` directory, so the contracts file is there for anyone
  // who follows it.
  ASSERT_EQ(::symlink(base::Join(outside.path(), ".quorvel").c_str(), copy.sub(".quorvel").c_str()), 0);
  // The link must count as a failure and not as a missing file, which would report zero drafts and
  // `broken` false.
  EXPECT_TRUE(CountIn(copy.path()).broken);
  auto r = Confirm(copy.path(), {"a"}, false, 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(StatusOf(*r.error).second, "contracts_unreadable");
  // The target file is checked as well, since an error alone would not prove that nothing was
  // written through the link.
  EXPECT_EQ(outside.Read().find("confirmed"), std::string::npos);
}

TEST(Contracts, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/tree", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::features::agents::contracts

namespace qvl::features::agents {
namespace {

// Keeps the two descriptions of the feature in step: a route registered by `Feature()` without its
// row in `RouteTable()`, or the other way round, makes the lists differ.
TEST(AgentsRoutes, TheOffTableIsWhatIsServed) {
  EXPECT_EQ(runnerkit::testing::ServedBy(Feature()), runnerkit::testing::Listed(RouteTable()));
}

}  // namespace
}  // namespace qvl::features::agents
