/*
 * Runs the question loop, the recursive walk, the model-backed planner and answerer and the query
 * helpers against in-memory fakes, so that the expected rounds, stop reasons and token counts
 * follow from small tables. A test fills a fake, hands it to a Loop through a shared pointer and
 * keeps its own pointer, by which it later reads what the loop asked for or changes the next
 * replies. The fakes keep their records between calls, so a test that runs one loop several times
 * must reset what it counts on. Stop reasons and JSON are compared as exact strings: a change of
 * wording or field order in the loop shows up here.
 */
#include "runner/internal/memory/rag/rag.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/base/json.hpp"

namespace qvl::rag {
namespace {

// A retriever over a table of queries: each query answers its chunks, or
// fails when it is listed as failing; any other query finds nothing.
class TableRetriever : public Retriever {
 public:
  // Looked up byte for byte, so a test also fixes the exact spelling of the query the loop sends.
  std::map<std::string, std::vector<Chunk>> table;
  // Checked before the table: a query listed in both fails.
  std::set<std::string> failing;
  // Grows on failing queries too, and is not reset between runs; an empty list therefore proves
  // that the retriever was never reached.
  std::vector<std::string> asked;
  std::vector<int> limits;
  bool vector = false;

  qvl::Result<Retrieval> Retrieve(const Context&, std::string_view query, int limit) override {
    asked.emplace_back(query);
    limits.push_back(limit);
    if (failing.contains(std::string(query))) return Fail(Error("index down"));
    Retrieval r;
    if (auto it = table.find(std::string(query)); it != table.end()) r.Chunks = it->second;
    // Ten tokens a chunk keeps the sums easy to check: answers of one and two chunks make the 30
    // expected further down.
    r.Tokens = static_cast<int>(r.Chunks.size()) * 10;
    r.Vector = vector;
    return r;
  }
};

// A planner that answers its rounds from a list and records what it saw.
class ScriptPlanner : public Planner {
 public:
  // Replies in call order. They are picked by the number of calls recorded in seen_rounds, not by
  // the round asked for, so clearing seen_rounds starts the list again from its first entry.
  std::vector<qvl::Result<std::vector<std::string>>> rounds;
  std::vector<int> seen_rounds;
  qvl::Result<std::vector<std::string>> Plan(const Context&, std::string_view, const std::vector<Chunk>&,
                                             int round) override {
    seen_rounds.push_back(round);
    size_t i = seen_rounds.size() - 1;
    // Past the end of the list the planner succeeds with no queries, which differs from a failed
    // plan.
    if (i >= rounds.size()) return std::vector<std::string>{};
    return rounds[i];
  }
  bool Ready() const override { return true; }
};

// Answers with the question and the number of chunks it was given, so a test can tell from the
// text how much material arrived. The two spaces at each end are there to show that the caller
// trims the answer.
class EchoAnswerer : public Answerer {
 public:
  bool fail = false;
  std::vector<std::string> memories;
  int calls = 0;
  qvl::Result<std::string> Answer(const Context&, std::string_view question, const std::vector<Chunk>& chunks,
                                  std::string_view memory) override {
    ++calls;
    memories.emplace_back(memory);
    if (fail) return Fail(Error("model down"));
    return "  answer to " + std::string(question) + " from " + std::to_string(chunks.size()) + "  ";
  }
  bool Ready() const override { return true; }
};

// An empty title becomes the key. That matters because titles serve as follow-up queries:
// chunk("c1", "a.md") can lead the loop to ask "c1". The fixed "text of " prefix lets a test look
// for chunk text where none should be.
Chunk chunk(std::string key, std::string ref, double score = 1, std::string title = "") {
  return Chunk{.Key = key, .Source = "files", .Title = title.empty() ? key : title, .Ref = ref, .Text = "text of " + key,
               .Score = score};
}

// The cases cover a fenced JSON array, a list inside prose, and plain lines with bullets or
// numbers. Repeats that differ only in letter case keep the first spelling, empty entries go, and
// a line of 121 characters is dropped while its neighbours stay. An array without strings, as [1,
// 2], is read as an ordinary line.
TEST(ParseQueries, ReadsTheRepliesAModelGives) {
  struct Case {
    std::string reply;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"```json\n  [ \"lodLayer\", \"LodLayer\", \"reflow\" ]  \n```", {"lodLayer", "reflow"}},
      {"1. lodLayer\n- \"reflow\",\n* requestAnimationFrame\n", {"lodLayer", "reflow", "requestAnimationFrame"}},
      {"2024 plan", {"plan"}},
      {"\u2022 bullet\n" + std::string(121, 'x') + "\nshort", {"bullet", "short"}},
      {"Here you go: [\"a b\", \"\", \" c \"] hope it helps", {"a b", "c"}},
      {"[1, 2]\nword", {"[1, 2]", "word"}},
      {"   ", {}},
      {"```\n```\nlonely", {"lonely"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQueries(c.reply), c.want) << c.reply;
}

TEST(FallbackQueries, TakesTheQuestionItsWordsAndItsLongestWords) {
  // The trimmed question comes first, then its significant words joined, then the long words
  // alone: "map" is in the joined query but is not asked by itself.
  EXPECT_EQ(FallbackQueries("  why is the map slow "), (std::vector<std::string>{"why is the map slow", "map slow", "slow"}));
  EXPECT_TRUE(FallbackQueries("  ").empty());
  // One significant word: no joined query; the Cyrillic word of four bytes stays.
  EXPECT_EQ(FallbackQueries("почему ёж"), (std::vector<std::string>{"почему ёж", "ёж"}));
  // Paths and identifiers stay whole; accented letters split.
  EXPECT_EQ(SignificantWords("Open docs/notes.md and map_board café"),
            (std::vector<std::string>{"open", "docs/notes.md", "map_board", "caf"}));
}

TEST(TopChunks, CapsOneRefAtThreeOnlyWhenRefsCompete) {
  std::vector<Chunk> one;
  for (int i = 0; i < 16; ++i) one.push_back(chunk("k" + std::to_string(i), "a.md", i));
  EXPECT_EQ(TopChunks(one, 16).size(), 16u);
  // Twenty chunks of two refs with room for sixteen: the cap leaves three of each, so six. The
  // scores run from 20 down to 11 for a.md and from 10 down to 1 for b.md, which puts b0 fourth,
  // right after a2.
  std::vector<Chunk> two;
  for (int i = 0; i < 10; ++i) two.push_back(chunk("a" + std::to_string(i), "a.md", 20 - i));
  for (int i = 0; i < 10; ++i) two.push_back(chunk("b" + std::to_string(i), "b.md", 10 - i));
  auto kept = TopChunks(two, 16);
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[0].Key, "a0");
  EXPECT_EQ(kept[3].Key, "b0");
  // These are titles, equal to the keys here because chunk() was given none.
  EXPECT_EQ(TermQueries(two, 2), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_TRUE(TermQueries(two, 0).empty());
}

TEST(Ask, StopsEarlyWithoutAQuestionOrARetriever) {
  Loop bare;
  // The loop has no retriever either, so this also fixes the order of the checks: a blank question
  // is reported first.
  auto r = bare.Ask(Context::Background(), " \t");
  EXPECT_EQ(r.stop_reason, "empty_question");
  EXPECT_TRUE(r.trace.empty());
  EXPECT_EQ(bare.Ask(Context::Background(), "x").stop_reason, "retriever_unavailable");
  const std::string wire = base::Marshal(ToJSON(r));
  // Empty lists are written out, while the empty answer has no field at all.
  EXPECT_EQ(wire, R"({"question":"","chunks":[],"trace":[],"vector_used":false,"retrieved_tokens":0,"stop_reason":"empty_question"})");
}

TEST(Ask, WithoutAPlannerUsesTheQuestionThenTheBestTitles) {
  auto ret = std::make_shared<TableRetriever>();
  ret->table["why is the map slow"] = {chunk("c1", "map.ts", 1, "lodLayer")};
  ret->table["slow"] = {chunk("c1", "map.ts", 1, "lodLayer"), chunk("c2", "map.ts", 0.5, "reflow")};
  Loop loop{.Retriever = ret};
  auto r = loop.Ask(Context::Background(), "why is the map slow");
  // Round 1 ran the fallback queries, round 2 the best titles, which found
  // nothing new.
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_EQ(r.trace[0].queries, (std::vector<std::string>{"why is the map slow", "map slow", "slow"}));
  // The question finds c1, "map slow" finds nothing and "slow" finds c1 again with c2: three
  // found, of which two are new.
  EXPECT_EQ(r.trace[0].found, 3);
  EXPECT_EQ(r.trace[0].new_, 2);
  EXPECT_EQ(r.trace[1].queries, (std::vector<std::string>{"lodLayer", "reflow"}));
  EXPECT_EQ(r.trace[1].new_, 0);
  EXPECT_EQ(r.stop_reason, "no_novelty");
  // The limit per query when the options are left alone.
  EXPECT_EQ(ret->limits.front(), 8);
  EXPECT_EQ(r.retrieved_tokens, 30);
}

TEST(Ask, NoQueriesWhenEveryTitleWasAskedBefore) {
  auto ret = std::make_shared<TableRetriever>();
  // The only title found equals the question, so the second round has nothing left to ask. That
  // round still enters the trace, with an empty query list.
  ret->table["alpha beta"] = {chunk("c1", "a.md", 1, "alpha beta")};
  Loop loop{.Retriever = ret};
  auto r = loop.Ask(Context::Background(), "alpha beta");
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_TRUE(r.trace[1].queries.empty());
  EXPECT_EQ(r.stop_reason, "no_queries");
}

TEST(Ask, EveryFailedRetrievalShowsAndTheStopReasonSaysSo) {
  auto ret = std::make_shared<TableRetriever>();
  ret->failing = {"why is the map slow", "map slow", "slow"};
  Loop loop{.Retriever = ret};
  auto r = loop.Ask(Context::Background(), "why is the map slow");
  EXPECT_EQ(r.stop_reason, "retrieval_failed");
  // When each query of a round fails the loop ends there, without a second round.
  ASSERT_EQ(r.trace.size(), 1u);
  EXPECT_EQ(r.trace[0].errors, (std::vector<std::string>{"why is the map slow: index down", "map slow: index down",
                                                        "slow: index down"}));
  // One failure among answers costs only its query.
  ret->failing = {"map slow"};
  ret->table["slow"] = {chunk("c1", "a.md")};
  auto mixed = loop.Ask(Context::Background(), "why is the map slow");
  EXPECT_EQ(mixed.trace[0].errors.size(), 1u);
  EXPECT_EQ(mixed.trace[0].new_, 1);
}

TEST(Ask, PlannerRoundsMaxRoundsAndPlannerDone) {
  auto ret = std::make_shared<TableRetriever>();
  ret->vector = true;
  ret->table["a"] = {chunk("c1", "a.md")};
  ret->table["b"] = {chunk("c2", "b.md")};
  ret->table["c"] = {chunk("c3", "c.md")};
  auto planner = std::make_shared<ScriptPlanner>();
  // "A" repeats "a" in another letter case and " " is blank, so the first round asks only "a".
  // Each round then finds one new chunk, and the loop ends at its default of three rounds rather
  // than for lack of news.
  planner->rounds = {std::vector<std::string>{"a", "A", " "}, std::vector<std::string>{"b"},
                     std::vector<std::string>{"c"}};
  auto ans = std::make_shared<EchoAnswerer>();
  Loop loop{.Retriever = ret, .Planner = planner, .Answerer = ans, .Memory = [] { return std::string("remembered"); }};
  auto r = loop.Ask(Context::Background(), "q");
  EXPECT_EQ(r.stop_reason, "max_rounds");
  EXPECT_EQ(planner->seen_rounds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(r.trace[0].queries, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(r.vector_used);
  // Three chunks, one from each round, and the padding of the fake's reply is gone.
  EXPECT_EQ(r.answer, "answer to q from 3");
  EXPECT_EQ(r.memory, "remembered");
  EXPECT_EQ(ans->memories, (std::vector<std::string>{"remembered"}));

  planner->seen_rounds.clear();
  // A plan that fails after the first round ends the loop as if the planner had nothing more to
  // ask; the error does not become the stop reason.
  planner->rounds = {std::vector<std::string>{"a"}, Fail(Error("model down"))};
  EXPECT_EQ(loop.Ask(Context::Background(), "q").stop_reason, "planner_done");

  // A failing first plan falls back to the question's own words.
  planner->seen_rounds.clear();
  planner->rounds = {Fail(Error("model down"))};
  ret->table["plain question"] = {chunk("c9", "z.md")};
  auto fb = loop.Ask(Context::Background(), "plain question");
  EXPECT_EQ(fb.trace[0].queries.front(), "plain question");

  // One round only.
  Loop once = loop;
  once.Opts.MaxRounds = 1;
  planner->seen_rounds.clear();
  planner->rounds = {std::vector<std::string>{"a"}};
  EXPECT_EQ(once.Ask(Context::Background(), "q").stop_reason, "max_rounds");
  // With one round allowed, the planner is not asked for a second plan.
  EXPECT_EQ(planner->seen_rounds, (std::vector<int>{0}));
}

TEST(Ask, AFailingAnswererLeavesTheMaterial) {
  auto ret = std::make_shared<TableRetriever>();
  ret->table["q"] = {chunk("c1", "a.md")};
  auto ans = std::make_shared<EchoAnswerer>();
  // The answerer's failure costs only the answer: the chunks and the memory text stay in the
  // result, and the JSON has no "answer" field instead of an empty one.
  ans->fail = true;
  Loop loop{.Retriever = ret, .Answerer = ans, .Memory = [] { return std::string("mem"); }};
  auto r = loop.Ask(Context::Background(), "q");
  EXPECT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.memory, "mem");
  auto j = ToJSON(r);
  EXPECT_EQ(j.find("answer"), nullptr);
  EXPECT_EQ(j["chunks"][0]["Ref"].as_string(), "a.md");
}

// Gives the same reply to each call and keeps only the latest prompt, so a test must read `user`
// before it calls again.
class RecordingClient : public ModelClient {
 public:
  std::string reply;
  std::string system, user;
  int max_tokens = 0;
  qvl::Result<std::string> Complete(const Context&, std::string_view s, std::string_view u, int m) override {
    system = s;
    user = u;
    max_tokens = m;
    return reply;
  }
  bool Ready() const override { return true; }
};

TEST(ModelPlanner, AsksWithTitlesAndRefsOnlyAndCutsTheList) {
  auto client = std::make_shared<RecordingClient>();
  client->reply = R"(["one","two","three","four","five"])";
  ModelPlanner p(client);
  auto first = p.Plan(Context::Background(), " q ", {}, 0);
  ASSERT_TRUE(first);
  // The model named five queries; the planner keeps four, the number its prompt asks for.
  EXPECT_EQ(first->size(), 4u);
  EXPECT_EQ(client->user, "Question: q\n\nNothing has been searched yet. Give up to 4 first queries.");
  EXPECT_EQ(client->max_tokens, 400);
  std::vector<Chunk> found;
  // Of these 25 chunks the prompt lists the first twenty, k0 to k19, each as its title and ref.
  for (int i = 0; i < 25; ++i) found.push_back(chunk("k" + std::to_string(i), "r" + std::to_string(i)));
  (void)p.Plan(Context::Background(), "q", found, 1);
  EXPECT_NE(client->user.find("- k19 \u2014 r19\n"), std::string::npos);
  EXPECT_EQ(client->user.find("k20"), std::string::npos);
  // chunk() starts each text with these words, so their absence shows that no chunk text is sent
  // to the planner.
  EXPECT_EQ(client->user.find("text of"), std::string::npos);
  // A planner without a client can be built and called: it answers with an error.
  EXPECT_FALSE(ModelPlanner(nullptr).Plan(Context::Background(), "q", {}, 0).has_value());
  EXPECT_EQ(ModelPlanner(nullptr).Plan(Context::Background(), "q", {}, 0).error().Message(), "rag: no planner model");
}

TEST(ModelAnswerer, PutsMemoryMaterialAndQuestionInOrder) {
  // The title T differs from the key k to show that the heading carries the title. Blank memory,
  // as in the next check, leaves no empty line in front of the material.
  EXPECT_EQ(ModelAnswerer::UserText(" q ", {chunk("k", "a.md", 1, "T")}, "mem"),
            "mem\nMaterial:\n\n--- T [a.md]\ntext of k\n\nQuestion: q\n");
  EXPECT_EQ(ModelAnswerer::UserText("q", {}, "  "), "Material:\n\nQuestion: q\n");
  auto client = std::make_shared<RecordingClient>();
  client->reply = "x";
  ModelAnswerer a(client);
  ASSERT_TRUE(a.Answer(Context::Background(), "q", {}, ""));
  EXPECT_EQ(client->max_tokens, 900);
  EXPECT_EQ(ModelAnswerer(nullptr).Answer(Context::Background(), "q", {}, "").error().Message(),
            "rag: no answering model");
}

// ---- the walk ----

TEST(AskRecursive, RootFailureAndEarlyStops) {
  Loop bare;
  EXPECT_EQ(bare.AskRecursive(Context::Background(), "q", {}).stop_reason, "retriever_unavailable");
  auto ret = std::make_shared<TableRetriever>();
  ret->failing = {"q"};
  Loop loop{.Retriever = ret};
  // Options left at zero take the defaults, and the result reports the values in force, as the
  // checks below on MaxDepth and PerBranch show.
  auto r = loop.AskRecursive(Context::Background(), "q", {});
  EXPECT_EQ(r.stop_reason, "retrieval_failed");
  // A failed root is still returned as a node that carries its error; only a question refused
  // before the walk leaves the root out, as the blank one below does.
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.root->error, "index down");
  EXPECT_TRUE(r.answer.empty());
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(r.options.MaxDepth, 2);
  EXPECT_EQ(r.options.PerBranch, 6);
  EXPECT_EQ(ret->limits.front(), 6);
  auto empty = loop.AskRecursive(Context::Background(), " ", {});
  EXPECT_EQ(empty.stop_reason, "empty_question");
  EXPECT_EQ(ToJSON(empty).find("root"), nullptr);
}

TEST(AskRecursive, WalksDepthFirstWithEvidenceLinesWithoutAModel) {
  auto ret = std::make_shared<TableRetriever>();
  ret->table["root q"] = {chunk("r1", "a.md", 2, "A"), chunk("r2", "a.md", 1, "B"), chunk("r3", "b.md", 0.5, "Root Q")};
  ret->table["A"] = {chunk("a1", "c.md", 1, "C")};
  ret->table["B"] = {chunk("r1", "a.md")};  // nothing new
  Loop loop{.Retriever = ret};
  auto r = loop.AskRecursive(Context::Background(), "root q", {.MaxDepth = 1});
  ASSERT_TRUE(r.root);
  // One ref for each chunk, in the order found: a.md appears twice because two chunks came from
  // it.
  EXPECT_EQ(r.root->summary, "evidence: a.md, a.md, b.md");
  EXPECT_EQ(r.answer, r.root->summary);
  // "Root Q" repeats the root in other letter case and is skipped.
  ASSERT_EQ(r.root->children.size(), 2u);
  EXPECT_EQ(r.root->children[0].id, "b2");
  EXPECT_EQ(r.root->children[0].parent_id, "b1");
  EXPECT_EQ(r.root->children[0].stop_reason, "max_depth");
  EXPECT_EQ(r.root->children[0].summary, "evidence: c.md");
  // "B" finds only r1, which the root already took, so its node stays without chunks.
  EXPECT_EQ(r.root->children[1].stop_reason, "no_novelty");
  EXPECT_EQ(r.root->stop_reason, "children_complete");
  EXPECT_EQ(r.stop_reason, "completed");
  // The root counts as a branch, so the root, "A" and "B" make three; the four chunks are r1, r2,
  // r3 and a1.
  EXPECT_EQ(r.branches_used, 3);
  EXPECT_EQ(r.chunks.size(), 4u);
}

TEST(AskRecursive, BudgetsCutTheWalkAndNameThemselves) {
  auto ret = std::make_shared<TableRetriever>();
  ret->table["q"] = {chunk("r1", "a.md", 1, "A")};
  ret->table["A"] = {chunk("a1", "c.md", 1, "C")};
  Loop loop{.Retriever = ret};
  // The root uses up the single branch, so "A" is never visited. The summary is still made from
  // the root's own chunk.
  auto one = loop.AskRecursive(Context::Background(), "q", {.MaxBranches = 1});
  EXPECT_EQ(one.root->stop_reason, "branch_budget");
  EXPECT_EQ(one.stop_reason, "branch_budget");
  EXPECT_FALSE(one.root->summary.empty());

  // "A\ntext of r1" is 12 characters: 3 tokens. A budget of 2 takes nothing.
  auto tight = loop.AskRecursive(Context::Background(), "q", {.TokenBudget = 2});
  EXPECT_EQ(tight.stop_reason, "token_budget");
  EXPECT_EQ(tight.tokens_used, 0);
  auto exact = loop.AskRecursive(Context::Background(), "q", {.TokenBudget = 3});
  // A chunk that exactly fills the budget is taken: 0 + 3 is not above 3.
  EXPECT_EQ(exact.tokens_used, 3);
  EXPECT_EQ(exact.root->stop_reason, "token_budget");  // reached before its first child
  EXPECT_EQ(exact.stop_reason, "token_budget");
}

TEST(AskRecursive, TokenEstimateCountsCodePoints) {
  auto ret = std::make_shared<TableRetriever>();
  Chunk tiny{.Key = "t", .Source = "", .Title = "a", .Ref = "r", .Text = "b", .Score = 1};  // "a\nb": 3
  // An empty title still pays for the line break, which makes 401 characters and, rounded up from
  // a quarter, 101 tokens.
  Chunk big{.Key = "b", .Source = "", .Title = "", .Ref = "r", .Text = std::string(400, 'x'), .Score = 1};  // 401
  ret->table["q"] = {tiny};
  ret->table["p"] = {big};
  Loop loop{.Retriever = ret};
  EXPECT_EQ(loop.AskRecursive(Context::Background(), "q", {}).tokens_used, 1);
  EXPECT_EQ(loop.AskRecursive(Context::Background(), "p", {}).tokens_used, 101);
}

TEST(AskRecursive, APartialFailureAndSummariesFromChildren) {
  auto ret = std::make_shared<TableRetriever>();
  // The second chunk has no ref, so the evidence line checked below names a.md alone.
  ret->table["q"] = {chunk("r1", "a.md", 1, "A"), chunk("r2", "", 0.5, "F")};
  ret->table["A"] = {chunk("a1", "c.md")};
  ret->failing = {"F"};
  auto ans = std::make_shared<EchoAnswerer>();
  Loop loop{.Retriever = ret, .Answerer = ans};
  auto r = loop.AskRecursive(Context::Background(), "q", {.MaxDepth = 1});
  EXPECT_EQ(r.stop_reason, "partial_failure");
  ASSERT_EQ(r.root->children.size(), 2u);
  EXPECT_EQ(r.root->children[1].stop_reason, "retrieval_failed");
  EXPECT_TRUE(r.root->children[1].summary.empty());
  // The root's material: its two chunks and the one child with a summary.
  EXPECT_EQ(r.answer, "answer to q from 3");

  ans->fail = true;
  auto fb = loop.AskRecursive(Context::Background(), "q", {.MaxDepth = 1});
  EXPECT_EQ(fb.answer, "evidence: a.md");
  // The answerer's error lands on the node. The stop reason on the next line comes from the failed
  // retrieval of "F", not from the answerer.
  EXPECT_EQ(fb.root->error, "model down");
  EXPECT_EQ(fb.stop_reason, "partial_failure");
}

// A retriever whose every answer is one new chunk titled with the next
// question, so that a walk without a planner goes one level deeper each
// time until its depth stops it.
class ChainRetriever : public Retriever {
 public:
  qvl::Result<Retrieval> Retrieve(const Context&, std::string_view query, int) override {
    Retrieval r;
    // Each query grows by one character, so key and title are new at each level and neither the
    // check for repeats nor the one for news can end the walk.
    const std::string next = std::string(query) + "+";
    r.Chunks = {chunk(next, "a.md", 1, next)};
    return r;
  }
};

// However deep a walk is asked to go, it stops at the deepest level it can
// hold and answer, and says so in the options in force.
TEST(AskRecursive, AnyAskedDepthEndsAtTheWalksOwnBound) {
  Loop loop{.Retriever = std::make_shared<ChainRetriever>()};
  auto r = loop.AskRecursive(Context::Background(), "q",
                             {.MaxDepth = 1000000, .MaxBranches = 1000000, .TokenBudget = 2000000000});
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.options.MaxDepth, kMaxWalkDepth);
  // One node for each depth from 0 to the bound, hence one more than the bound.
  EXPECT_EQ(r.branches_used, kMaxWalkDepth + 1);
  const RLMNode* n = r.root.get();
  while (!n->children.empty()) n = &n->children.front();
  EXPECT_EQ(n->depth, kMaxWalkDepth);
  EXPECT_EQ(n->stop_reason, "max_depth");
  EXPECT_EQ(r.stop_reason, "completed");
  // The tree nests as deep as the walk went, so this checks that the JSON reader accepts what the
  // writer produces at the greatest depth.
  auto back = base::Unmarshal(base::Marshal(ToJSON(r)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // A depth below the bound is kept as asked.
  auto shallow = loop.AskRecursive(Context::Background(), "q", {.MaxDepth = 5, .MaxBranches = 100});
  EXPECT_EQ(shallow.options.MaxDepth, 5);
  EXPECT_EQ(shallow.branches_used, 6);
}

TEST(AskRecursive, ACancelledContextMarksTheNodes) {
  auto ret = std::make_shared<TableRetriever>();
  ret->table["q"] = {chunk("r1", "a.md", 1, "A")};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the walk begins: the root node is made and marked, but the retriever is never
  // asked.
  cancel();
  Loop loop{.Retriever = ret};
  auto r = loop.AskRecursive(ctx, "q", {});
  EXPECT_EQ(r.stop_reason, "cancelled");
  EXPECT_EQ(r.root->stop_reason, "cancelled");
  EXPECT_FALSE(r.root->error.empty());
  EXPECT_TRUE(ret->asked.empty());
}

}  // namespace
}  // namespace qvl::rag
