/*
 * Checks the short listings from the outside: which names stay visible, what the two helper tools
 * say and answer, how queries are ranked and what a listing costs. Most tests start from one small
 * sample list whose tools echo their name and arguments, so an answer shows which tool ran and
 * what it received. Many expected texts are compared in full, so a change of wording in the
 * listing code has to be made here as well.
 */
#include "runner/internal/mcp/mcplocal/listings.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcplocal {
namespace {

using base::Json;

Tool named(std::string name, std::string description = "does a thing") {
  Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.InputSchema = ObjectSchema({});
  t.Annotations = readOnlyHints();
  // The name is captured by value, since `t` is a local that is gone by the time the handler runs.
  t.Handle = [n = t.Name](const Context&, const Json& args) { return Answer{n + " " + base::Marshal(args)}; };
  return t;
}

std::vector<std::string> names(const std::vector<Tool>& tools, bool visible_only = false) {
  std::vector<std::string> out;
  for (const Tool& t : tools) {
    if (!visible_only || !t.Hidden) out.push_back(t.Name);
  }
  return out;
}

// log_decision and office_status belong to both cores, so the four tools between them are the
// hidden ones. docs_mention has "browser" in its description but not in its name, which gives the
// ranking test a weak match.
std::vector<Tool> sample() {
  return {named("log_decision"), named("browser_open", "Open a page"), named("browser_close", "Close the page"),
          named("docs_mention", "reads docs, not the browser"), named("solo"), named("office_status")};
}

TEST(Listings, OnlyCoreNamesComeBackUnchanged) {
  std::vector<Tool> all = {named("log_decision"), named("office_status")};
  EXPECT_EQ(names(Lean(all)), names(all));
  // Two medium core names give two entries back, which shows that call_tool is left out as well
  // when nothing is hidden.
  EXPECT_EQ(names(Medium({named("map_read"), named("qa_prove")})), (std::vector<std::string>{"map_read", "qa_prove"}));
}

TEST(Listings, FindToolsNamesOnlyToolsAndFamiliesItHides) {
  const Tool bare = Medium(sample())[0];
  EXPECT_EQ(bare.Description.find("think_recall"), std::string::npos) << bare.Description;
  // Of the sample's hidden families, browser, docs and solo, just the first two are on the fixed
  // list of examples. The order is that of the fixed list, not of the sample.
  EXPECT_EQ(bare.InputSchema["properties"]["query"]["description"].as_string(),
            "what you need to do, or a tool name, or a family (browser, docs)");
  std::vector<Tool> with = sample();
  with.push_back(named("think_recall"));
  with.push_back(named("think_note"));
  EXPECT_NE(Medium(with)[0].Description.find("Before a long derivation ask think_recall (save the result with think_note)"),
            std::string::npos);
  // Here solo is the one hidden tool and its family is not among the examples, so the bracketed
  // part of the text disappears.
  const Tool none = Lean({named("log_decision"), named("solo")})[0];
  EXPECT_EQ(none.InputSchema["properties"]["query"]["description"].as_string(), "what you need to do, or a tool name");
  const Tool call = Medium(sample())[1];
  // The sample has no map_read, so the example falls back to its first tool.
  EXPECT_EQ(call.InputSchema["properties"]["name"]["description"].as_string(), "tool name, e.g. log_decision");
}

TEST(Listings, ShortListingsLeadWithTheirOwnTools) {
  const std::vector<Tool> all = sample();
  const std::vector<Tool> lean = Lean(all);
  const std::vector<Tool> medium = Medium(all);
  EXPECT_EQ(names(lean), (std::vector<std::string>{"find_tools", "log_decision", "browser_open", "browser_close",
                                                   "docs_mention", "solo", "office_status"}));
  EXPECT_EQ(names(lean, true), (std::vector<std::string>{"find_tools", "log_decision", "office_status"}));
  EXPECT_EQ(names(medium, true), (std::vector<std::string>{"find_tools", "call_tool", "log_decision", "office_status"}));
  EXPECT_EQ(medium.size(), all.size() + 2);
  EXPECT_NE(lean[0].Description.find("You can also call any name below directly"), std::string::npos);
  EXPECT_NE(medium[0].Description.find("Or call any name below with call_tool {name, args}"), std::string::npos);
  EXPECT_EQ(base::Marshal(ToJSON(medium[0].Annotations)),
            R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(ToJSON(medium[1].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})");
  // The schema count in the description is that of the hidden tools as if listed.
  std::vector<Tool> hidden = {all[1], all[2], all[3], all[4]};
  EXPECT_NE(lean[0].Description.find("(about " + std::to_string(SchemaTokens(hidden)) + " tokens per request)"),
            std::string::npos);
  EXPECT_TRUE(base::HasSuffix(lean[0].Description,
                              "A line `browser: open, close` means browser_open and so on. Names:\n"
                              "browser: open, close\ndocs: mention\nsolo"));
}

TEST(Listings, RankScores) {
  const std::vector<Tool> all = sample();
  auto r = rank(all, "browser");
  // Both browser tools score 20 + 8 + 2 = 30 and keep their sample order; docs_mention gets 2 for
  // the word in its description.
  ASSERT_EQ(names({*r[0], *r[1], *r[2]}), (std::vector<std::string>{"browser_open", "browser_close", "docs_mention"}));
  EXPECT_EQ(r.size(), 3u);
  // An exact name wins with 100 + 20 + its word points.
  r = rank(all, "  SOLO ");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0]->Name, "solo");
  // Stop words and short words earn nothing, the whole query still counts.
  EXPECT_TRUE(rank(all, "the tools").empty());
  // "do" is too short to count. If it did, it would match "docs_mention" and each "does a thing"
  // description, and more than one tool would come back.
  EXPECT_EQ(rank(all, "do solo").size(), 1u);
  EXPECT_TRUE(rank(all, "").empty());
  EXPECT_EQ(splitWords("take-the folder_2x"), (std::vector<std::string>{"take", "the", "folder", "2x"}));
}

TEST(Listings, FindTools) {
  const std::vector<Tool> all = sample();
  const std::vector<Tool> lean = Lean(all);
  const Tool& find = lean[0];
  // log_decision exists but is in the lean core, and find_tools knows just the hidden tools, so
  // asking for it is an error.
  Answer a = testing::Call(find, R"({"names":["log_decision"]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(no tool called "log_decision" here: call find_tools with a query instead)");
  a = testing::Call(find, R"({})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(say what you need: find_tools {"query":"take the folder before I edit it"} or {"names":["docs_read"]})");
  a = testing::Call(find, R"({"query":"zebra"})");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "nothing here matches \"zebra\". A line `browser: open, close` means browser_open and so on. "
                    "Names:\nbrowser: open, close\ndocs: mention\nsolo");
  a = testing::Call(find, R"({"query":"browser","limit":1})");
  auto j = base::Unmarshal(a.Text);
  ASSERT_TRUE(j) << a.Text;
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0]["name"].as_string(), "browser_open");
  EXPECT_NE(a.Text.find("\n  {\n    \"annotations\""), std::string::npos) << a.Text;
  // Named tools are never cut; the limit only bounds the ranked ones.
  a = testing::Call(find, R"({"names":["solo","docs_mention","browser_close","solo"],"limit":2,"query":"browser"})");
  j = base::Unmarshal(a.Text);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 3u);
  // A limit of 0.5 is above zero, so it replaces the default, but as an integer it is 0. The named
  // tool still comes back and no ranked one joins it.
  a = testing::Call(find, R"({"names":["solo"],"limit":0.5,"query":"browser"})");
  EXPECT_EQ(base::Unmarshal(a.Text)->size(), 1u);
  // With the same cap of 0 and no names, nothing is picked, so the answer is the no-match text
  // although "browser" does match tools.
  a = testing::Call(find, R"({"limit":0.5,"query":"browser"})");
  EXPECT_TRUE(base::HasPrefix(a.Text, "nothing here matches")) << a.Text;
  // A large limit stops at 20.
  std::vector<Tool> many;
  // None of these names is in the lean core, so all 30 are hidden and can be found by the query.
  for (int i = 0; i < 30; ++i) many.push_back(named("browser_t" + std::to_string(i)));
  a = testing::Call(Lean(many)[0], R"({"query":"browser","limit":50})");
  EXPECT_EQ(base::Unmarshal(a.Text)->size(), 20u);
}

TEST(Listings, CallTool) {
  const std::vector<Tool> medium = Medium(sample());
  const Tool& ct = medium[1];
  ASSERT_EQ(ct.Name, "call_tool");
  // The padded " find_tools " is refused like the plain name, so spaces around a name don't get
  // past the check.
  for (const char* refused : {R"({})", R"({"name":" find_tools "})", R"({"name":"call_tool"})"}) {
    Answer a = testing::Call(ct, refused);
    EXPECT_TRUE(a.IsError);
    EXPECT_EQ(a.Text, "name a tool of this door other than call_tool and find_tools; find_tools lists them");
  }
  // A string in `args` is not an object, so the target sees {} instead of "x".
  Answer a = testing::Call(ct, R"({"name":"solo","args":"x"})");
  EXPECT_EQ(a.Text, "solo {}");
  // browser_open is hidden in the medium listing and still runs, with its arguments passed on
  // unchanged.
  a = testing::Call(ct, R"({"name":"browser_open","args":{"url":"u"}})");
  EXPECT_EQ(a.Text, R"(browser_open {"url":"u"})");
  a = testing::Call(ct, R"({"name":"nope"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(no tool called "nope" here: call find_tools with a query)");
}

TEST(Listings, FamiliesAndNamesBlock) {
  EXPECT_EQ(namesBlock({named("alpha"), named("beta")}), "Names:\nalpha\nbeta");
  // The split is at the first underscore, so "a_b_c" is member "b_c" of family "a". "a_d" joins
  // that line although "x" stands between them.
  EXPECT_EQ(families({named("a_b_c"), named("x"), named("a_d")}), (std::vector<std::string>{"a: b_c, d", "x"}));
}

TEST(Listings, CostOfTheMediumListing) {
  const std::vector<Tool> all = sample();
  const ListingCost c = CostOf(all);
  EXPECT_EQ(c.mode, "medium");
  // The four are find_tools, call_tool and the two core tools of the sample.
  EXPECT_EQ(c.tools, 4);
  EXPECT_EQ(c.core, (std::vector<std::string>{"log_decision", "office_status"}));
  EXPECT_EQ(c.tokens, SchemaTokens(Medium(all)));
  const std::string text = CostJSON(c);
  EXPECT_TRUE(base::HasPrefix(text, "{\n  \"mode\": \"medium\",\n  \"tools\": 4,\n  \"tokens\": ")) << text;
  EXPECT_TRUE(base::HasSuffix(text, "\"core\": [\n    \"log_decision\",\n    \"office_status\"\n  ]\n}\n")) << text;
  // The estimate is the visible listing's bytes / 4, rounded up.
  std::vector<Tool> one = {named("solo")};
  const std::string listed = base::Marshal(Json::array({ListingEntry(one[0])}));
  EXPECT_EQ(SchemaTokens(one), static_cast<int>((listed.size() + 3) / 4));
  // Hiding the only tool leaves an empty array of two bytes, and (2 + 3) / 4 is 1.
  one[0].Hidden = true;
  EXPECT_EQ(SchemaTokens(one), 1);  // "[]"
}

}  // namespace
}  // namespace qvl::mcplocal
