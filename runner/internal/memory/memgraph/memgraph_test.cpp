// The memory graph over fixture notes: a home folder with agent memory of
// three projects and two repositories with decision records and task notes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"

// Checks parsing, scanning, graph building, trimming and JSON output against small texts and a
// folder tree written afresh for each test that needs one. The fixture's notes refer to one
// another in ways that should and should not draw edges, and tests compare whole lists of ids and
// edges, so an extra result fails as surely as a missing one. Changing a fixture note therefore
// changes the expected edges and the degrees that the trimming test relies on. The function
// declared here is the fuzz entry point, which the last test runs over the saved corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::memgraph {
namespace {

// A fatal assertion needs a function returning void, and it leaves only this helper: the test goes
// on after a failed write, though it is marked as failed.
void put(const std::string& path, std::string_view text) {
  ASSERT_TRUE(testutil::WriteFixture(path, text));
}

std::vector<std::string> ids(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.ID);
  return out;
}

std::vector<std::string> edges(const Graph& g) {
  std::vector<std::string> out;
  // An edge reads as "task:AGT-3 -mentions-> task:QVL-17", so one string comparison covers both
  // ends and the kind.
  for (const auto& e : g.Edges) out.push_back(e.From + " -" + e.Kind + "-> " + e.To);
  return out;
}

// The pointer leads into the graph's own nodes and is good only while that graph lives unchanged;
// a missing id gives null.
const Note* find(const Graph& g, std::string_view id) {
  for (const auto& n : g.Nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

TEST(Front, ReadsTheLeadingBlockOfKeysAndValues) {
  struct Case {
    std::string name, text;
    std::map<std::string, std::string> fields;
    std::string body;
  };
  // Each case pins one rule of the parser. In the quotes case only the outer quotes go, so 'It''s'
  // keeps its inner pair, and the list item, the plain line and the empty value make no field. The
  // indented cases show that order doesn't matter against a top-level line, which wins either way.
  const std::vector<Case> cases = {
      {"none", "# Title\nname: x\n", {}, "# Title\nname: x\n"},
      {"not closed", "---\nname: x\nbody", {}, "---\nname: x\nbody"},
      {"no newline after the dashes", "--- \nname: x\n---\nb", {}, "--- \nname: x\n---\nb"},
      {"quotes, blanks and junk",
       "---\nname: \"Deploy Steps\"\ntitle: 'It''s'\nempty: \"\"\n- item: no\nplain line\n url: http://x:1 \n---\n\n\nBody\n",
       {{"name", "Deploy Steps"}, {"title", "It''s"}, {"url", "http://x:1"}},
       "Body\n"},
      {"indented line first", "---\nmeta:\n  name: inner\nname: outer\n---\nb", {{"name", "outer"}}, "b"},
      {"indented line after", "---\nname: outer\nmeta:\n  name: inner\n---\nb", {{"name", "outer"}}, "b"},
      {"indented alone", "---\nmeta:\n\tname: inner\n---\nb", {{"name", "inner"}}, "b"},
      {"a later top line wins", "---\nname: a\nname: b\n---\n", {{"name", "b"}}, ""},
  };
  for (const auto& c : cases) {
    auto f = Front(c.text);
    EXPECT_EQ(f.fields, c.fields) << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
  }
}

TEST(Names, NormAndProjectLabel) {
  const std::vector<std::pair<std::string, std::string>> norms = {
      {"deploy_steps.md", "deploy-steps"}, {"  Deploy Steps ", "deploy-steps"}, {"DEPLOY-STEPS.MD", "deploy-steps"},
      {"notes.md.md", "notes.md"},         {"Ünïcode_Name", "ünïcode-name"},
  };
  // The inputs cover trimming, an upper-case suffix and a doubled one, of which only the last
  // goes. The name with umlauts shows that lower-casing reaches beyond ASCII.
  for (const auto& [in, out] : norms) EXPECT_EQ(Norm(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"-home-alice", "home"}, {"-home-alice-src-shop", "shop"}, {"", "home"}, {"--x--", "home"},
      {"-Users-bob-work-site-", "site"},
  };
  // Two parts or fewer after the outer dashes are stripped mean "home": "--x--" leaves one,
  // "-home-alice" two. "-Users-bob-work-site-" leaves four, and the last is the label.
  for (const auto& [in, out] : labels) EXPECT_EQ(ProjectLabel(in), out) << in;
}

TEST(Parse, TitlesKeysAndIDsByKind) {
  Note m = ParseMemory("-home-a", "/h/m/deploy_steps.md",
                       "---\nname: Deploy Steps\ndescription: how we ship\ntype: feedback\n---\n## Sub\n# Deploy  \n"
                       "text\n",
                       7);
  EXPECT_EQ(m.ID, "memory:-home-a/deploy_steps");
  // "## Sub" comes first but doesn't count, since its second character is "#" and not a blank.
  EXPECT_EQ(m.Title, "Deploy") << "the first single-# heading of the body";
  EXPECT_EQ(m.Key, "Deploy Steps");
  EXPECT_EQ(m.Summary, "how we ship");
  EXPECT_EQ(m.Type, "feedback");
  EXPECT_EQ(m.Text, "## Sub\n# Deploy  \ntext\n") << "the body without its front matter";
  Note bare = ParseMemory("p", "/h/m/plain.notes.md", "no heading", 0);
  // Only the last extension is cut, so the inner dot of "plain.notes.md" survives in the id, title
  // and key.
  EXPECT_EQ(bare.ID, "memory:p/plain.notes");
  EXPECT_EQ(bare.Title, "plain.notes");
  EXPECT_EQ(bare.Key, "plain.notes");
  // With no heading in the body the title falls back to the `name` field, before the file name
  // "x".
  EXPECT_EQ(ParseMemory("p", "/x.md", "---\nname: N\n---\nno heading", 0).Title, "N");

  Note d = ParseDecision("/r/.quorvel/decisions/0042-use-queues.md", "# Queues\nWe use queues.\n", 3);
  EXPECT_EQ(d.ID, "decision:0042-use-queues");
  EXPECT_EQ(d.Key, "0042");
  EXPECT_EQ(d.Title, "Queues");
  Note d2 = ParseDecision("/r/d/use-queues.md", "---\nid: ADR-9\ntitle: Queues!\n---\n# H\n", 3);
  // The `id` field is taken as it stands and needs no four digits, and the `title` field goes
  // before the heading "H".
  EXPECT_EQ(d2.Key, "ADR-9");
  EXPECT_EQ(d2.Title, "Queues!");
  EXPECT_EQ(d2.Text, "---\nid: ADR-9\ntitle: Queues!\n---\n# H\n") << "a decision's text keeps its front matter";
  // Three leading digits are not a decision number, so the key stays empty.
  EXPECT_EQ(ParseDecision("/r/d/042-x.md", "x", 0).Key, "");

  Note t = ParseTask("/r/.quorvel/tasks/card.md", "---\nid: QVL-17\n---\nbody", 0);
  // The file is card.md, yet the id comes from the front matter; the next task has no `id` field
  // and takes its file name.
  EXPECT_EQ(t.ID, "task:QVL-17");
  EXPECT_EQ(t.Title, "QVL-17");
  EXPECT_EQ(ParseTask("/r/t/AGT-3.md", "---\ntitle: Ship it\n---\n", 0).ID, "task:AGT-3");
}

// A home with three projects and two repositories.
struct Fixture {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  testutil::TempDir dir{"memgraph"};
  std::string home = dir.sub("home");
  std::string repo = dir.sub("ws/shop");
  std::string site = dir.sub("ws/site");
  std::string memDir(const std::string& project) { return home + "/.claude/projects/" + project + "/memory"; }
  std::string mem(const std::string& project) { return memDir(project) + "/"; }

  Fixture() {
    const std::string a = mem("-home-alice-shop");
    // The index holds a link that would resolve, so reading it as a note would show up as an extra
    // edge as well as an extra node.
    put(a + "MEMORY.md", "# index\n[[deploy_steps]]\n");
    put(a + "memory.md", "# lower-case index\n");
    // The only mention of QVL-17 is in the description, which proves that the summary is searched
    // along with the body.
    put(a + "deploy_steps.md", "---\nname: Deploy Steps\ndescription: see QVL-17\n---\n# Deploy\nRun it.\n");
    // Two spellings of the link to deploy_steps must give one edge. The link with "#part" has no
    // match in this project and goes to another one, the link to the note itself draws nothing,
    // and the last names no note.
    put(a + "release.md",
        "# Release\nFollow [[deploy_steps.md]] and [[Deploy Steps|the steps]] and [[shared_note#part]] and "
        "[[release]] and [[nowhere]].\n");
    put(a + "empty.md", "");
    // One byte over the limit, the smallest size that must be refused.
    put(a + "big.md", std::string(kMaxNoteBytes + 1, 'x'));
    put(a + "notes.txt", "not markdown");
    // Two other projects have shared_note: the first by id wins.
    put(mem("-home-alice-b") + "shared_note.md", "# Shared B\n");
    put(mem("-home-alice-c") + "shared_note.md", "# Shared C\n");
    // A project folder without a "memory" folder inside must add nothing.
    put(home + "/.claude/projects/no-memory/other/x.md", "# not a memory folder\n");

    // "decision 42" lacks the four digits, and "Decision 0042" names this note's own key, so the
    // one edge it gives goes to the other decision with that key.
    put(repo + "/.quorvel/decisions/0042-use-queues.md", "# Use queues\nSee decision 42 and Decision 0042.\n");
    // The `id` field beats the 0007 in the file name, so two decisions share the key 0042.
    put(repo + "/.quorvel/decisions/0007-old.md", "---\nid: 0042\n---\n# Also 0042\n");
    put(repo + "/.quorvel/tasks/card.md",
        "---\nid: QVL-17\ntitle: Queue the mails\n---\nPer decisions/0042, itself QVL-17, not qvl-17, not QVL-170x.\n");
    // "Решению 0042", a case form of the Russian word, capitalised.
    put(repo + "/.quorvel/tasks/AGT-3.md",
        "Russian: \xD0\xA0\xD0\xB5\xD1\x88\xD0\xB5\xD0\xBD\xD0\xB8\xD1\x8E 0042, and QVL-17.\n");
    // The tab between word and number checks that the pattern takes any blank there, not just a
    // space.
    put(site + "/.quorvel/tasks/TASK-1.md", "mentions QVL-17 and decision\t0042\n");
  }
};

TEST(Scan, CollectsEveryKindAndDrawsLinksAndMentions) {
  Fixture f;
  // The list adds an empty path, the first repository again in another spelling, and a folder
  // without notes; none of them may change the result.
  Graph g = Scan(f.home, {f.repo, "", f.repo + "/./", f.site, f.dir.sub("ws/missing")});
  EXPECT_EQ(ids(g.Nodes), (std::vector<std::string>{
                              "decision:0007-old",
                              "decision:0042-use-queues",
                              "memory:-home-alice-b/shared_note",
                              "memory:-home-alice-c/shared_note",
                              "memory:-home-alice-shop/deploy_steps",
                              "memory:-home-alice-shop/release",
                              "task:AGT-3",
                              "task:QVL-17",
                              "task:TASK-1",
                          }))
      << "MEMORY.md in any case, empty, oversized and non-markdown files are not notes; a repeated repo is read once";
  EXPECT_FALSE(g.Truncated);
  // Both decisions have the key 0042 (one by its id field, one by its
  // name): a mention of 0042 points at both, never at the mentioning note
  // itself; "decision 42", "qvl-17" and "QVL-170x" point nowhere, a link
  // to the note itself and one to nowhere draw nothing.
  EXPECT_EQ(edges(g), (std::vector<std::string>{
                          "decision:0042-use-queues -mentions-> decision:0007-old",
                          "memory:-home-alice-shop/deploy_steps -mentions-> task:QVL-17",
                          "memory:-home-alice-shop/release -link-> memory:-home-alice-b/shared_note",
                          "memory:-home-alice-shop/release -link-> memory:-home-alice-shop/deploy_steps",
                          "task:AGT-3 -mentions-> decision:0007-old",
                          "task:AGT-3 -mentions-> decision:0042-use-queues",
                          "task:AGT-3 -mentions-> task:QVL-17",
                          "task:QVL-17 -mentions-> decision:0007-old",
                          "task:QVL-17 -mentions-> decision:0042-use-queues",
                          "task:TASK-1 -mentions-> decision:0007-old",
                          "task:TASK-1 -mentions-> decision:0042-use-queues",
                          "task:TASK-1 -mentions-> task:QVL-17",
                      }));
  const Note* deploy = find(g, "memory:-home-alice-shop/deploy_steps");
  ASSERT_NE(deploy, nullptr);
  EXPECT_EQ(deploy->Project, "-home-alice-shop");
  EXPECT_EQ(deploy->Path, f.mem("-home-alice-shop") + "deploy_steps.md");
  // The exact time depends on when the fixture was written, so the test asks only that one was
  // read.
  EXPECT_GT(deploy->At, 0);
  EXPECT_EQ(deploy->Summary, "see QVL-17");
}

TEST(Scan, MemoryFoldersAndNotesInOrderWithoutAHome) {
  Fixture f;
  EXPECT_EQ(MemoryDirs(f.home), (std::vector<std::string>{f.memDir("-home-alice-b"), f.memDir("-home-alice-c"),
                                                          f.memDir("-home-alice-shop")}));
  EXPECT_TRUE(MemoryDirs("").empty());
  EXPECT_TRUE(ScanAgentMemory("").empty());
  // Notes come in name order within each folder, decisions before tasks. AGT-3.md sorts before
  // card.md, hence AGT-3 before QVL-17.
  EXPECT_EQ(ids(ScanRepo(f.repo)), (std::vector<std::string>{"decision:0007-old", "decision:0042-use-queues",
                                                             "task:AGT-3", "task:QVL-17"}));
  EXPECT_TRUE(ScanRepo("").empty());
  Graph none = Scan("", {});
  EXPECT_TRUE(none.Nodes.empty());
  // An empty graph must still give arrays, not null, for nodes and edges.
  EXPECT_EQ(base::Marshal(ToJson(none)), R"({"nodes":[],"edges":[],"truncated":false})");
}

TEST(Scan, ALinkOutOfTheRepositoryIsNotRead) {
  Fixture f;
  const std::string secret = f.dir.sub("outside.md");
  // The id in this file exists nowhere else, so finding QVL-99 among the notes can only mean the
  // link was followed.
  put(secret, "---\nid: QVL-99\ntitle: private words\n---\n");
  ASSERT_EQ(::symlink(secret.c_str(), (f.repo + "/.quorvel/tasks/leak.md").c_str()), 0);
  // A link inside the repository is followed.
  ASSERT_EQ(::symlink("card.md", (f.repo + "/.quorvel/tasks/again.md").c_str()), 0);
  // A tasks folder that is itself a link out is not listed.
  ASSERT_EQ(::symlink((f.repo + "/.quorvel/tasks").c_str(), (f.site + "/.quorvel/decisions").c_str()), 0);
  auto notes = ScanRepo(f.repo);
  for (const auto& n : notes) EXPECT_NE(n.ID, "task:QVL-99");
  // card.md and the link to it are both read, which gives two notes with the same id.
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const Note& n) { return n.ID == "task:QVL-17"; }), 2);
  // The two copies share an id and mention their own key: no edge may
  // point from that id to itself.
  Graph g = Build(notes);
  for (const auto& e : g.Edges) EXPECT_NE(e.From, e.To);
  // Both copies mention decision 0042, but edges are compared by id, so the pair is drawn once.
  EXPECT_EQ(std::count_if(g.Edges.begin(), g.Edges.end(),
                          [](const Edge& e) { return e.From == "task:QVL-17" && e.To == "decision:0042-use-queues"; }),
            1);
  // The linked decisions folder leads into the other repository, so its notes don't appear here;
  // only this repository's own task remains.
  EXPECT_EQ(ids(ScanRepo(f.site)), (std::vector<std::string>{"task:TASK-1"}));
}

TEST(Build, KeepsTheNewestNotesPastTheLimit) {
  std::vector<Note> notes;
  for (int i = 0; i < 6000; ++i) {
    // Counting from 100000 keeps all the numbers at six digits, so id order is also time order,
    // and the times run from 1000 to 6999.
    notes.push_back(ParseTask("/t/T" + std::to_string(100000 + i) + ".md", "x", 1000 + i));
  }
  Graph g = Build(std::move(notes));
  ASSERT_EQ(g.Nodes.size(), kMaxNotes);
  EXPECT_TRUE(g.Truncated);
  EXPECT_TRUE(std::is_sorted(g.Nodes.begin(), g.Nodes.end(), [](const Note& a, const Note& b) { return a.ID < b.ID; }));
  // Dropping the 1000 oldest of the 6000 leaves times 2000 to 6999, so the smallest one left shows
  // that the cut went by age.
  EXPECT_EQ(std::min_element(g.Nodes.begin(), g.Nodes.end(), [](const Note& a, const Note& b) { return a.At < b.At; })->At,
            2000);
}

TEST(Trim, KeepsKindsAndTheBestConnected) {
  Fixture f;
  Graph g = Scan(f.home, {f.repo, f.site});
  // The kind is trimmed before it is matched, the blank one is ignored, and a limit of 0 keeps
  // every task note.
  Graph tasks = g.Trim({" task ", ""}, 0);
  EXPECT_EQ(ids(tasks.Nodes), (std::vector<std::string>{"task:AGT-3", "task:QVL-17", "task:TASK-1"}));
  EXPECT_EQ(edges(tasks),
            (std::vector<std::string>{"task:AGT-3 -mentions-> task:QVL-17", "task:TASK-1 -mentions-> task:QVL-17"}));
  EXPECT_FALSE(tasks.Truncated);

  // Degrees: QVL-17 5, each decision 4, AGT-3 and TASK-1 3, the rest fewer.
  Graph three = g.Trim({}, 3);
  // The third and fourth places have degrees 4 and 3, so the cut never falls back on file times,
  // which could differ from run to run. The result is in id order, not by rank.
  EXPECT_EQ(ids(three.Nodes),
            (std::vector<std::string>{"decision:0007-old", "decision:0042-use-queues", "task:QVL-17"}));
  EXPECT_EQ(edges(three), (std::vector<std::string>{"decision:0042-use-queues -mentions-> decision:0007-old",
                                                    "task:QVL-17 -mentions-> decision:0007-old",
                                                    "task:QVL-17 -mentions-> decision:0042-use-queues"}));
  EXPECT_TRUE(three.Truncated);
  // Among the task notes alone the degree counts only edges between them.
  EXPECT_EQ(ids(g.Trim({"task"}, 1).Nodes), (std::vector<std::string>{"task:QVL-17"}));
  // A limit above the number of notes, with all three kinds named, must keep everything.
  EXPECT_EQ(g.Trim({"memory", "decision", "task"}, 100).Nodes.size(), g.Nodes.size());
  // An unknown kind is still a filter: it matches no note, unlike a blank one, which would count
  // as no filter at all.
  Graph none = g.Trim({"nothing"}, 5);
  EXPECT_TRUE(none.Nodes.empty() && none.Edges.empty());
}

TEST(Json, NotesLeaveOutWhatIsEmptyAndNeverCarryTheirText) {
  Note n = ParseMemory("p", "/m/a.md", "---\ndescription: d\n---\nsecret body", 5);
  // The missing `type` is left out, and so is the body. The title and key both fall back to the
  // file name "a".
  EXPECT_EQ(base::Marshal(ToJson(n)),
            R"({"id":"memory:p/a","kind":"memory","title":"a","summary":"d","project":"p","path":"/m/a.md","at":5,"key":"a"})");
  Note t = ParseTask("/t/x.md", "body", 0);
  // A time of 0 is left out like an empty string, while `path` is always written.
  EXPECT_EQ(base::Marshal(ToJson(t)), R"({"id":"task:x","kind":"task","title":"x","path":"/t/x.md","key":"x"})");
}

TEST(MemgraphFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/notes", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::memgraph
