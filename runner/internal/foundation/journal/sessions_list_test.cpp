/*
 * Checks the journal functions against real conversation files: helpers turn JSON lines into a
 * file in a temporary folder, a public function reads that file, and the result is compared with
 * values worked out by hand. The first half covers summaries, listing, project lookup and live
 * sessions; the second covers what was said and the last line. The summary cache and its build
 * counter belong to the process rather than to one test, so the cache test compares the counter
 * before and after a call. The FIFOs made here have no writer, so a reader that opened one in
 * blocking mode would hang the test instead of failing it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/lines_test.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"

namespace qvl::journal::listing_test {
using namespace qvl::journal;
namespace {

// Callers pass paths such as "-a/a.jsonl" under a root that nothing has created yet, so the writer
// has to make the parent folders too. Calling it again on a path replaces the content.
void put(const std::string& path, std::string_view text) {
  testutil::WritePrivateFile(path, text);
}

// Sets a file's modification time to `sec` seconds after the epoch.
void setTime(const std::string& path, int64_t sec) {
  // ASSERT leaves only this helper when it fails, which is why the helper returns void. The
  // calling test is marked as failed but runs on.
  ASSERT_TRUE(testutil::SetFileTime(path, base::Time::FromUnix(sec)));
}

// Ends each entry with a newline, the last one included, so an empty entry becomes a blank line in
// the file.
std::string jl(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// `extra` is raw JSON members without braces or a leading comma. It is spliced in before the
// closing brace: `"isMeta":true` turns `{...}` into `{...,"isMeta":true}`. The object already has
// members at that point, so the added comma stays valid JSON.
std::string userLine(std::string_view text, std::string_view extra = "") {
  base::Json j = base::Json::object();
  j["type"] = "user";
  j["message"] = base::Json::object({{"role", "user"}, {"content", std::string(text)}});
  std::string s = base::Marshal(j);
  if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + std::string(extra) + "}";
  return s;
}

// Each case pins one rule for choosing a title: which source wins, which lines are passed over,
// and how the winner is tidied. In the Codex cases a user_message beats an input_text that stands
// earlier in the file, and the input_text is used only when no user_message is there. Between two
// fallbacks the first one wins.
TEST(SessionTitle, SourcesInOrder) {
  const std::string long_text(200, 'x');
  struct Case {
    const char* name;
    std::string agent;
    std::vector<std::string> lines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ai title beats earlier user text", "claude",
       {userLine("first words"), R"({"type":"other"})", R"({"type":"ai-title","aiTitle":"  Fix the parser  "})"},
       "Fix the parser"},
      {"blank ai title falls back", "claude", {userLine("first words"), R"({"type":"ai-title","aiTitle":"  "})"}, "first words"},
      {"wrapped text skipped", "claude",
       {userLine("<command-name>/clear</command-name>"), userLine("# AGENTS.md rules"), userLine("real question")},
       "real question"},
      {"meta and side chains skipped", "claude",
       {userLine("meta", R"("isMeta":true)"), userLine("side", R"("isSidechain":true)"), userLine("person")},
       "person"},
      {"blocks: first text the filter keeps", "claude",
       {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"<system-reminder>x"},{"type":"text","text":"from blocks"}]}})"},
       "from blocks"},
      {"assistant role not a title", "claude", {R"({"type":"user","message":{"role":"assistant","content":"no"}})"}, ""},
      {"squeezed to one line", "claude", {userLine("  two\n\tlines   here ")}, "two lines here"},
      {"cut at 120 with an ellipsis", "claude", {userLine(long_text)}, std::string(120, 'x') + "…"},
      {"codex user message", "codex",
       {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fallback"}]}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"<user-prompt-submit-hook>x"}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"asked  this"}})"},
       "asked this"},
      {"codex fallback input text", "codex",
       {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<ide_selection>"},{"type":"input_text","text":"fallback one"}]}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fallback two"}]}})"},
       "fallback one"},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    // The cases share one path. That works because SummarizeSession builds its result afresh, so a
    // case can't see the title of the one before it.
    const std::string path = dir.sub("c.jsonl");
    put(path, jl(c.lines));
    EXPECT_EQ(SummarizeSession(path, c.agent).Title, c.want) << c.name;
  }
}

// Project, branch and start time come from the first line that has a valid one, so "/other" and
// "dev" lose and the "bad" stamp is skipped. Model and context come from the last answer that
// carries usage. The user turn, the broken line and the blank line after it don't disturb them.
TEST(SessionSummary, HeadAndTailFields) {
  testutil::TempDir dir;
  const std::string claude = dir.sub("p/abc.jsonl");
  put(claude, jl({R"({"type":"x","timestamp":"bad"})",
                  R"({"type":"x","timestamp":"2026-12-01T10:00:00.25Z","cwd":"/work/app","gitBranch":"main"})",
                  R"({"cwd":"/other","gitBranch":"dev"})",
                  R"({"type":"assistant","message":{"model":"claude-a","usage":{"input_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}}})",
                  R"({"type":"assistant","message":{"model":"claude-b","usage":{"input_tokens":1,"cache_read_input_tokens":2,"cache_creation_input_tokens":3}}})",
                  R"({"type":"user","message":{"role":"user","content":"no usage here"}})", "not json", ""}));
  SessionInfo s = SummarizeSession(claude, "claude");
  EXPECT_EQ(s.ID, "abc");
  EXPECT_EQ(s.Project, "/work/app");
  EXPECT_EQ(s.Branch, "main");
  EXPECT_EQ(base::FormatRFC3339Nano(s.Started), "2026-12-01T10:00:00.25Z");
  // The last usage record alone counts, with its three input figures added: 1 + 2 + 3 = 6. The
  // earlier answer would have given 5 + 100 + 20 = 125.
  EXPECT_EQ(s.Context, 6);
  EXPECT_EQ(s.Model, "claude-b");
  base::Json j = SessionJSON(s);
  // Window stayed 0 for this Claude Code file, so the key is left out and the lookup gives a value
  // of the default Json type.
  EXPECT_EQ(j["window"].type(), base::Json().type());
  EXPECT_EQ(j["started"].as_string(), "2026-12-01T10:00:00.25Z");

  // Without a session_meta line the ID falls back to the file name less its extension, and the
  // project to the turn_context line. The closing token_count has a null `info`, which must not
  // wipe the window and context found before it.
  const std::string codex = dir.sub("rollout-2026-12-01-noid.jsonl");
  put(codex, jl({R"({"type":"turn_context","payload":{"cwd":"/from/turn"}})",
                 R"({"type":"event_msg","payload":{"type":"token_count","info":{"model_context_window":272000,"last_token_usage":{"input_tokens":9000}}}})",
                 R"({"type":"event_msg","payload":{"type":"token_count","info":null}})"}));
  SessionInfo c = SummarizeSession(codex, "codex");
  EXPECT_EQ(c.ID, "rollout-2026-12-01-noid");
  EXPECT_EQ(c.Project, "/from/turn");
  EXPECT_EQ(c.Window, 272000);
  EXPECT_EQ(c.Context, 9000);

  // A session_meta line supplies the ID in place of the file name, along with the project and the
  // branch.
  put(codex, jl({R"({"type":"session_meta","payload":{"id":"ID-2","cwd":"/meta","git":{"branch":"feat"}}})"}));
  c = SummarizeSession(codex, "codex");
  EXPECT_EQ(c.ID, "ID-2");
  EXPECT_EQ(c.Project, "/meta");
  EXPECT_EQ(c.Branch, "feat");
}

// The first 2000 lines are the answer and 1999 fillers, about 26 KB, so the line limit ends the
// head long before its byte limit does. The title and the user turn come after that point. The
// empty model also shows that the answer's figures are taken from the tail, since the answer
// itself does lie within the head.
TEST(SessionSummary, ReadsOnlyTheHeadAndTailWindows) {
  testutil::TempDir dir;
  const std::string path = dir.sub("p/big.jsonl");
  std::vector<std::string> lines;
  lines.push_back(R"({"type":"assistant","message":{"model":"early","usage":{"input_tokens":7}}})");
  for (int i = 0; i < 2000; ++i) lines.push_back(R"({"type":"x"})");
  lines.push_back(R"({"type":"ai-title","aiTitle":"too late"})");
  lines.push_back(userLine("late user"));
  // Push the first line out of the tail window.
  lines.push_back(R"({"pad":")" + std::string(kSummaryWindow, 'p') + R"("})");
  // The padding line alone is longer than kSummaryWindow, so the tail window starts inside it and
  // holds no complete line.
  put(path, jl(lines));
  SessionInfo s = SummarizeSession(path, "claude");
  EXPECT_EQ(s.Title, "");
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.Context, 0);
}

TEST(ListSessions, OrderFilterAndLimit) {
  testutil::TempDir dir;
  SessionRoots roots{.ClaudeProjects = dir.sub("claude/projects"), .CodexSessions = dir.sub("codex/sessions")};
  const std::string a = base::Join(roots.ClaudeProjects, "-a", "a.jsonl");
  const std::string b = base::Join(roots.ClaudeProjects, "-b", "b.jsonl");
  const std::string c = base::Join(roots.CodexSessions, "2026/12/01", "rollout-x-c.jsonl");
  put(a, jl({R"({"cwd":"/p1"})"}));
  put(b, jl({R"({"cwd":"/p2"})"}));
  // The ID is given here as `session_id`, whereas the summary test gives it as `id`; both keys
  // must be understood.
  put(c, jl({R"({"type":"session_meta","payload":{"session_id":"cid","cwd":"/p1"}})"}));
  // Three decoys that must not be listed: a Codex file without the "rollout-" prefix, a file with
  // another extension, and a conversation lying directly in the Claude root.
  put(base::Join(roots.CodexSessions, "notrollout.jsonl"), "{}\n");
  put(base::Join(roots.ClaudeProjects, "-a", "notes.txt"), "{}\n");
  put(base::Join(roots.ClaudeProjects, "top.jsonl"), "{}\n");  // not inside a project folder
  setTime(a, 1000);
  setTime(b, 1000);
  setTime(c, 2000);
  auto all = ListSessions(roots, "", 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Path, c);
  EXPECT_EQ(all[0].ID, "cid");
  EXPECT_EQ(all[1].Path, a);  // same time: path order
  EXPECT_EQ(all[2].Path, b);
  EXPECT_EQ(all[1].LastActivity, base::Time::FromUnix(1000));

  auto p1 = ListSessions(roots, "/p1", 10);
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0].Agent, "codex");
  EXPECT_EQ(p1[1].Agent, "claude");
  // The project is compared exactly, with case counting.
  EXPECT_TRUE(ListSessions(roots, "/P1", 10).empty());
  EXPECT_EQ(ListSessions(roots, "", 1).size(), 1u);

  // 52 more files join the three above, making 55. Limits of 0 and -3 therefore cut to the default
  // of 50, while 100 returns the full 55.
  for (int i = 0; i < 52; ++i) put(base::Join(roots.ClaudeProjects, "-many", std::to_string(i) + ".jsonl"), "{}\n");
  EXPECT_EQ(ListSessions(roots, "", 0).size(), 50u);
  EXPECT_EQ(ListSessions(roots, "", -3).size(), 50u);
  EXPECT_EQ(ListSessions(roots, "", 100).size(), 55u);
  EXPECT_TRUE(ListSessions(SessionRoots{}, "", 10).empty());
}

// "title one" and "title two" have the same length, so with the time set back the rewritten file
// matches the cached size and modification time. Titles of different lengths would make the cache
// miss and the test fail.
TEST(ListSessions, UnchangedFilesComeFromTheCache) {
  testutil::TempDir dir;
  SessionRoots roots{.ClaudeProjects = dir.sub("claude"), .CodexSessions = ""};
  const std::string path = base::Join(roots.ClaudeProjects, "-p", "s.jsonl");
  put(path, jl({userLine("title one")}));
  setTime(path, 5000);
  ASSERT_EQ(ListSessions(roots, "", 10).at(0).Title, "title one");

  // Same size and time: the cached summary stands, the file is not read.
  put(path, jl({userLine("title two")}));
  setTime(path, 5000);
  const uint64_t before = SummariesBuilt();
  EXPECT_EQ(ListSessions(roots, "", 10).at(0).Title, "title one");
  EXPECT_EQ(SummariesBuilt(), before);

  // One second's difference is enough to drop the cached summary, and exactly one new summary is
  // built.
  setTime(path, 5001);
  EXPECT_EQ(ListSessions(roots, "", 10).at(0).Title, "title two");
  EXPECT_EQ(SummariesBuilt(), before + 1);
}

TEST(ListSessions, FifosAndLinksAreNeitherReadNorListed) {
  testutil::TempDir dir;
  SessionRoots roots{.ClaudeProjects = dir.sub("claude"), .CodexSessions = dir.sub("codex")};
  put(base::Join(roots.ClaudeProjects, "-p", "real.jsonl"), jl({userLine("real")}));
  put(dir.sub("outside.jsonl"), jl({userLine("secret outside")}));
  ASSERT_EQ(::mkfifo(base::Join(roots.ClaudeProjects, "-p", "pipe.jsonl").c_str(), 0600), 0);
  // mkfifo makes no parent folders, so the Codex root has to be created first. The Claude folder
  // already exists through the put of "real.jsonl".
  ASSERT_TRUE(base::MkdirAll(roots.CodexSessions, 0700));
  ASSERT_EQ(::mkfifo(base::Join(roots.CodexSessions, "rollout-pipe.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.sub("outside.jsonl").c_str(), base::Join(roots.ClaudeProjects, "-p", "link.jsonl").c_str()), 0);
  auto all = ListSessions(roots, "", 10);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Title, "real");

  // Asked directly, a FIFO or a link gives what its name tells, at once.
  SessionInfo pipe = SummarizeSession(base::Join(roots.ClaudeProjects, "-p", "pipe.jsonl"), "claude");
  EXPECT_EQ(pipe.ID, "pipe");
  EXPECT_EQ(pipe.Title, "");
  // The link's target holds a readable title, so an empty one shows that the link was not
  // followed.
  EXPECT_EQ(SummarizeSession(base::Join(roots.ClaudeProjects, "-p", "link.jsonl"), "claude").Title, "");
  EXPECT_EQ(SessionProject(base::Join(roots.CodexSessions, "rollout-pipe.jsonl"), "codex"), "");
}

// Both versions of the file have the same size, so an answer cached by size and a coarse
// modification time could still say "/one".
TEST(SessionProject, ReadAfresh) {
  testutil::TempDir dir;
  const std::string path = dir.sub("rollout-1.jsonl");
  put(path, jl({R"({"type":"session_meta","payload":{"cwd":"/one"}})"}));
  EXPECT_EQ(SessionProject(path, "codex"), "/one");
  put(path, jl({R"({"type":"session_meta","payload":{"cwd":"/two"}})"}));
  EXPECT_EQ(SessionProject(path, "codex"), "/two");
  const std::string claude = dir.sub("c.jsonl");
  put(claude, jl({R"({"type":"x"})", R"({"cwd":"/claude/p"})"}));
  EXPECT_EQ(SessionProject(claude, "claude"), "/claude/p");
  EXPECT_EQ(SessionProject(dir.sub("missing.jsonl"), "claude"), "");
}

// The registry is written to "claude/sessions", beside the projects root, which itself need not
// exist. Record 10 has no `kind` and still counts as a session.
TEST(ClaudeSessionLive, AsksTheCallersTest) {
  testutil::TempDir dir;
  SessionRoots roots{.ClaudeProjects = dir.sub("claude/projects"), .CodexSessions = ""};
  put(dir.sub("claude/sessions/10.json"), R"({"pid":10,"sessionId":"s1","procStart":"t10"})");
  put(dir.sub("claude/sessions/11.json"), R"({"pid":11,"sessionId":"s2","procStart":"t11","kind":"interactive"})");
  std::vector<std::pair<int, std::string>> asked;
  auto alive = [&](int pid, const std::string& start) {
    asked.emplace_back(pid, start);
    return pid == 11;
  };
  EXPECT_FALSE(ClaudeSessionLive(roots, "s1", alive));
  // The callback runs just for the record whose session ID matches, and receives that record's pid
  // and start stamp. Process 11 is not asked about here.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<int, std::string>{10, "t10"}));
  EXPECT_TRUE(ClaudeSessionLive(roots, "s2", alive));
  EXPECT_FALSE(ClaudeSessionLive(roots, "nobody", alive));
  EXPECT_FALSE(ClaudeSessionLive(SessionRoots{.ClaudeProjects = dir.sub("none/projects"), .CodexSessions = ""}, "s2", alive));
}

}  // namespace
}  // namespace qvl::journal::listing_test

namespace qvl::journal::said_test {
namespace {

using namespace qvl::journal;

// Each call writes the same "s.jsonl" and returns the same path. A test has to finish checking one
// file before it calls this again, even if it keeps the earlier path under another name.
std::string file(const testutil::TempDir& dir, const std::vector<std::string>& lines) {
  return testing::WriteLines(dir, "s.jsonl", lines);
}

std::string said(std::string_view text, std::string_view ts = "2026-12-01T10:00:00Z") {
  return base::Marshal(base::Json::object({{"type", "user"},
                                           {"timestamp", std::string(ts)},
                                           {"message", base::Json::object({{"role", "user"}, {"content", std::string(text)}})}}));
}

// Text is dropped when it opens with a bare tag, whatever follows the tag, or with a known marker
// phrase. A "<" alone is not enough: a tag holding a space, or a name of 45 characters, is taken
// as the person's own words.
TEST(SessionSaid, TheHumanFilter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain words", true},
      {"<command-name>/model</command-name>", false},
      {"[Request interrupted by user]", false},
      {"Caveat: the messages below", false},
      {"<local-command-stdout>x</local-command-stdout>", false},
      {"<bash-input>ls</bash-input> trailing", false},
      {"<a b>spaced tag is kept", true},
      {"< 3 is less", true},
      {"<" + std::string(45, 'x') + ">too long for a tag", true},
      {"   ", false},
  };
  testutil::TempDir dir;
  for (const auto& [text, listed] : cases) {
    auto got = SessionSaid(file(dir, {said(text)}), 10);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->size(), listed ? 1u : 0u) << text;
  }
}

TEST(SessionSaid, FormsTimesAndCount) {
  testutil::TempDir dir;
  std::vector<std::string> lines = {
      R"({"type":"user","timestamp":"2026-12-01T10:00:00.5Z","message":{"role":"user","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":" two "}]}})",
      R"({"type":"user","timestamp":"yesterday","message":{"role":"user","content":"bad time"}})",
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta"}})",
      R"({"type":"user","message":{"role":"user","content":"no time"}})",
      R"({"type":"event_msg","timestamp":"2026-12-01T11:00:00Z","payload":{"type":"user_message","message":"from codex"}})",
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"not the person"}})",
      "{broken",
  };
  auto got = SessionSaid(file(dir, lines), 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  // Text blocks are trimmed one by one and joined with a newline, and the image between them
  // leaves no gap.
  EXPECT_EQ((*got)[0].Text, "one\ntwo");
  EXPECT_EQ(base::Marshal(SaidJSON((*got)[0])), R"({"at":"2026-12-01T10:00:00.5Z","text":"one\ntwo"})");
  // A turn can be listed without a usable time stamp, and its time is then zero. Only the time of
  // this entry is checked, not its text.
  EXPECT_TRUE((*got)[1].At.IsZero());
  EXPECT_EQ((*got)[2].Text, "from codex");

  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(said("m" + std::to_string(i)));
  const std::string path = file(dir, many);
  // Both counts are out of range and become 500, so of m0 to m599 the entries m100 to m599 remain,
  // still in file order.
  for (int count : {0, 1000}) {
    auto all = SessionSaid(path, count);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 500u);
    EXPECT_EQ(all->front().Text, "m100");
    EXPECT_EQ(all->back().Text, "m599");
  }
  EXPECT_EQ(SessionSaid(path, 2)->front().Text, "m598");
  EXPECT_FALSE(SessionSaid(dir.sub("missing.jsonl"), 5));
}

// The search must pass over trailing lines that say nothing: progress and token records, blank
// lines, meta turns and text inserted by the program. Within an answer, the tool_use block is
// skipped in favour of the text block.
TEST(LastLine, EitherProgramsForm) {
  testutil::TempDir dir;
  const std::string claude = file(dir, {said("question"),
                                        R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text","text":"  the\nanswer  "}]}})",
                                        R"({"type":"progress"})", "", "   "});
  EXPECT_EQ(LastLine(claude, "claude"), "the answer");
  const std::string meta = file(dir, {said("asked"), R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
                                      said("<system-reminder>x</system-reminder>")});
  EXPECT_EQ(LastLine(meta, "claude"), "asked");

  const std::string codex = file(dir, {R"({"type":"event_msg","payload":{"type":"user_message","message":"do it"}})",
                                       R"({"type":"event_msg","payload":{"type":"agent_message","message":" done "}})",
                                       R"({"type":"event_msg","payload":{"type":"token_count"}})"});
  EXPECT_EQ(LastLine(codex, "codex"), "done");
  // An unknown agent tries Claude Code's form first, finds nothing, and then succeeds with
  // Codex's. Naming "claude" outright rules out that second attempt.
  EXPECT_EQ(LastLine(codex, "other"), "done");
  EXPECT_EQ(LastLine(codex, "claude"), "");
  // Marshal supplies the quotes around the 130 characters, and the closing "}]}}" ends the text
  // block, the content list, the payload and the line. The first block is dropped as inserted
  // text, and the second is cut to 120 characters and "…".
  const std::string items = file(dir, {R"({"type":"response_item","payload":{"type":"message","content":[{"type":"input_text","text":"<system-reminder>x"},{"type":"input_text","text":)" +
                                       base::Marshal(base::Json(std::string(130, 'y'))) + "}]}}"});
  EXPECT_EQ(LastLine(items, "codex"), std::string(120, 'y') + "…");
  EXPECT_EQ(LastLine(dir.sub("missing.jsonl"), "codex"), "");
  ASSERT_EQ(::mkfifo(dir.sub("pipe.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(LastLine(dir.sub("pipe.jsonl"), "claude"), "");
  // The two readers report an unreadable file differently: LastLine gives an empty string,
  // SessionSaid an error.
  EXPECT_FALSE(SessionSaid(dir.sub("pipe.jsonl"), 5));
}

}  // namespace
}  // namespace qvl::journal::said_test
