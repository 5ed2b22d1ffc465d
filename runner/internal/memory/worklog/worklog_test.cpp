#include "runner/internal/memory/worklog/worklog.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::worklog {
namespace {

journal::Event event(std::string id, std::string at, std::string kind, std::string title, std::string project = "") {
  journal::Event ev;
  ev.ID = std::move(id);
  ev.At = std::move(at);
  ev.Source = "tester";
  ev.Kind = std::move(kind);
  ev.Title = std::move(title);
  ev.Project = std::move(project);
  ev.Body = "body of " + ev.ID;
  return ev;
}

void lines(const std::string& path, const std::vector<std::string>& ls) {
  std::string text;
  for (const auto& l : ls) text += l + "\n";
  testutil::WritePrivateFile(path, text);
}

std::string ev(const journal::Event& e) { return base::Marshal(journal::ToJSON(e)); }

// A machine with two journal events, three ledger lines and one
// conversation, at distinct times.
struct Machine {
  testutil::TempDir dir;
  Sources sources;

  Machine() {
    sources.JournalPath = dir.sub("home/.quorvel/journal.jsonl");
    sources.DecidePath = dir.sub("home/.quorvel/decide.jsonl");
    sources.Sessions = {.ClaudeProjects = dir.sub("claude/projects"), .CodexSessions = dir.sub("codex/sessions")};
    journal::Event decision = event("ev-d", "2026-12-01T10:00:05Z", "decision", "Use the cache", "/work/App");
    decision.Decision = journal::DecisionBody{.Why = "faster", .Alternatives = "no cache"};
    lines(sources.JournalPath, {ev(event("ev-p", "2026-12-01T10:00:01.5Z", "park", "Parked the parser", "/work/app")),
                                ev(decision), ev(event("ev-bad", "not a time", "note", "bad time")), "{torn"});
    lines(sources.DecidePath,
          {R"({"at":"2026-12-01T10:00:03Z","contract":"tool-gate","mode":"live","rail":"local","codeAction":"allow","finalAction":"deny","agreed":false,"calibrated":false})",
           R"({"at":"2026-12-01T10:00:04Z","contract":"step-accept","mode":"shadow","codeAction":"accept","finalAction":"accept","agreed":null,"failure":"timeout","calibrated":true})",
           "not json", R"({"at":"bad","contract":"x"})", ""});
    const std::string conv = base::Join(sources.Sessions.ClaudeProjects, "-work-app", "conv-1.jsonl");
    lines(conv, {R"({"cwd":"/work/app","type":"user","message":{"role":"user","content":"Speed up the BUILD"}})",
                 R"({"type":"assistant","message":{"model":"claude-x","usage":{"input_tokens":40,"cache_read_input_tokens":2}}})"});
    EXPECT_TRUE(testutil::SetFileTime(conv, base::Time::FromUnix(1796119202)));  // 2026-12-01T10:00:02Z
  }
};

std::vector<std::string> refs(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Kind + ":" + e.Ref);
  return out;
}

TEST(WorkLog, MergedNewestFirstWithEachRecordsFields) {
  Machine m;
  auto all = Read(m.sources, {});
  EXPECT_EQ(refs(all), (std::vector<std::string>{"decision:ev-d", "typed:step-accept", "typed:tool-gate", "session:conv-1",
                                                 "note:ev-p"}));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].Detail, "faster\nrejected: no cache");
  EXPECT_EQ(all[0].Who, "tester");
  EXPECT_EQ(all[0].Source, m.sources.JournalPath);
  EXPECT_EQ(all[1].Title, "step-accept: no decision (timeout)");
  EXPECT_EQ(all[1].Detail, "mode shadow");
  EXPECT_FALSE(all[1].Agreed);
  EXPECT_EQ(all[2].Title, "tool-gate: deny");
  EXPECT_EQ(all[2].Detail,
            "mode live, rail local, the decision disagreed with the code (it would have said allow), probabilities not calibrated");
  EXPECT_EQ(all[2].Agreed, std::optional<bool>(false));
  EXPECT_EQ(all[3].Title, "Speed up the BUILD");
  EXPECT_EQ(all[3].Detail, "model claude-x, context 42 tokens");
  EXPECT_EQ(all[3].Who, "claude");
  EXPECT_EQ(all[4].Detail, "body of ev-p");
  EXPECT_EQ(base::Marshal(ToJSON(all[2])),
            R"({"at":"2026-12-01T10:00:03Z","kind":"typed","source":")" + m.sources.DecidePath +
                R"(","who":"tool-gate","title":"tool-gate: deny","detail":"mode live, rail local, the decision disagreed with the code (it would have said allow), probabilities not calibrated","ref":"tool-gate","agreed":false})");
  EXPECT_EQ(base::FormatRFC3339Nano(all[4].At), "2026-12-01T10:00:01.5Z");
}

// The log goes to agents and to the pulse's model: a key the person pasted
// into a conversation, or an agent wrote into a note, does not go with it.
// The search still finds the entry by what it held.
TEST(WorkLog, SecretsInTitlesAndDetailsAreMasked) {
  Machine m;
  journal::Event note = event("ev-k", "2026-12-01T10:00:06Z", "note", "rotated GITHUB_TOKEN=ghp_0123456789abcdefABCDEF", "/work/app");
  note.Body = "new key sk-ant-api03-0123456789abcdef";
  lines(m.sources.JournalPath, {ev(note)});
  const std::string conv = base::Join(m.sources.Sessions.ClaudeProjects, "-work-app", "conv-1.jsonl");
  lines(conv, {R"({"cwd":"/work/app","type":"user","message":{"role":"user","content":"log in with Bearer abcdefgh12345678 please"}})"});
  for (const auto& e : Read(m.sources, {})) {
    for (const std::string* f : {&e.Title, &e.Detail}) {
      for (const char* leak : {"ghp_", "0123456789", "abcdefgh1234"})
        EXPECT_EQ(f->find(leak), std::string::npos) << e.Kind << ": " << *f;
    }
  }
  auto found = Read(m.sources, {.Text = "ghp_0123"});
  ASSERT_EQ(refs(found), std::vector<std::string>{"note:ev-k"});
  EXPECT_EQ(found[0].Title, "rotated GITHUB_TOKEN=\xC2\xABhidden\xC2\xBB");
  EXPECT_EQ(found[0].Detail, "new key \xC2\xABhidden\xC2\xBB");
  auto session = Read(m.sources, {.Kinds = {"session"}});
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].Title, "log in with Bearer \xC2\xABhidden\xC2\xBB please");
}

TEST(WorkLog, KindsSinceTextAndLimit) {
  Machine m;
  EXPECT_EQ(refs(Read(m.sources, {.Kinds = {"decision"}})), (std::vector<std::string>{"decision:ev-d"}));
  EXPECT_EQ(refs(Read(m.sources, {.Kinds = {"typed", "session"}})),
            (std::vector<std::string>{"typed:step-accept", "typed:tool-gate", "session:conv-1"}));
  auto since = base::ParseRFC3339("2026-12-01T10:00:03Z");
  ASSERT_TRUE(since);
  EXPECT_EQ(refs(Read(m.sources, {.Since = *since})),
            (std::vector<std::string>{"decision:ev-d", "typed:step-accept", "typed:tool-gate"}));
  EXPECT_EQ(refs(Read(m.sources, {.Text = "build"})), (std::vector<std::string>{"session:conv-1"}));
  EXPECT_EQ(refs(Read(m.sources, {.Text = "PARSER"})), (std::vector<std::string>{"note:ev-p"}));
  EXPECT_EQ(refs(Read(m.sources, {.Text = "TOOL-GATE"})), (std::vector<std::string>{"typed:tool-gate"}));
  EXPECT_EQ(Read(m.sources, {.Limit = 2}).size(), 2u);

  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back(fmt::format(R"({{"at":"2026-12-02T00:00:{:02}Z","contract":"c{}","mode":"live","finalAction":"a"}})", i % 60, i));
  }
  lines(m.sources.DecidePath, many);
  EXPECT_EQ(Read(m.sources, {.Limit = 0}).size(), 50u);
}

TEST(WorkLog, ProjectFilterReachesJournalAndConversationsExactly) {
  Machine m;
  // The journal and the listing match the project exactly; ledger entries
  // carry none and always pass.
  EXPECT_EQ(refs(Read(m.sources, {.Project = "/work/app"})),
            (std::vector<std::string>{"typed:step-accept", "typed:tool-gate", "session:conv-1", "note:ev-p"}));
  EXPECT_EQ(refs(Read(m.sources, {.Project = "/work/App"})),
            (std::vector<std::string>{"decision:ev-d", "typed:step-accept", "typed:tool-gate"}));
}

// A match older than the newest events read first, or than the newest
// conversations, is still found: the filters are applied before the cut.
TEST(WorkLog, OlderMatchesBehindManyNewerEntriesAreFound) {
  Machine m;
  journal::Event old = event("ev-old", "2026-11-01T09:00:00Z", "decision", "Queue the mails", "/work/app");
  old.Decision = journal::DecisionBody{.Why = "bursts", .Alternatives = "send at once"};
  std::vector<std::string> journal{ev(old)};
  for (int i = 0; i < 700; ++i) {
    journal.push_back(ev(event(fmt::format("ev-n{}", i), fmt::format("2026-12-01T10:{:02}:{:02}Z", i / 60, i % 60),
                               "note", "routine note", "/work/app")));
  }
  lines(m.sources.JournalPath, journal);
  EXPECT_EQ(refs(Read(m.sources, {.Kinds = {"decision"}})), (std::vector<std::string>{"decision:ev-old"}));
  EXPECT_EQ(refs(Read(m.sources, {.Text = "mails"})), (std::vector<std::string>{"decision:ev-old"}));
  EXPECT_EQ(refs(Read(m.sources, {.Limit = 3, .Kinds = {"decision", "note"}, .Text = "routine"})),
            (std::vector<std::string>{"note:ev-n699", "note:ev-n698", "note:ev-n697"}));

  // Sixty newer conversations stand before the one that speaks of the parser.
  const std::string dir = base::Join(m.sources.Sessions.ClaudeProjects, "-work-app");
  for (int i = 0; i < 60; ++i) {
    const std::string conv = base::Join(dir, fmt::format("new-{}.jsonl", i));
    lines(conv, {R"({"cwd":"/work/app","type":"user","message":{"role":"user","content":"Tidy up"}})"});
    EXPECT_TRUE(testutil::SetFileTime(conv, base::Time::FromUnix(1796200000 + i)));
  }
  const std::string parser = base::Join(dir, "parser.jsonl");
  lines(parser, {R"({"cwd":"/work/app","type":"user","message":{"role":"user","content":"Fix the parser"}})"});
  EXPECT_TRUE(testutil::SetFileTime(parser, base::Time::FromUnix(1796100000)));
  EXPECT_EQ(refs(Read(m.sources, {.Kinds = {"session"}, .Text = "parser"})),
            (std::vector<std::string>{"session:parser"}));
  EXPECT_EQ(Read(m.sources, {.Kinds = {"session"}}).size(), 50u);
}

TEST(WorkLog, MissingOrOddRecordsGiveNothing) {
  Machine m;
  Sources off;
  EXPECT_TRUE(Read(off, {}).empty());
  Sources fifo = m.sources;
  fifo.DecidePath = m.dir.sub("pipe.jsonl");
  ASSERT_EQ(::mkfifo(fifo.DecidePath.c_str(), 0600), 0);
  EXPECT_EQ(Read(fifo, {.Kinds = {"typed"}}).size(), 0u);

  // A line over the limit ends the ledger's reading.
  lines(m.sources.DecidePath, {R"({"at":"2026-12-01T10:00:03Z","contract":"first","mode":"m","finalAction":"a"})",
                               std::string(kMaxLedgerLine + 10, ' '),
                               R"({"at":"2026-12-01T10:00:04Z","contract":"after","mode":"m","finalAction":"a"})"});
  EXPECT_EQ(refs(Read(m.sources, {.Kinds = {"typed"}})), (std::vector<std::string>{"typed:first"}));
}

// Every input of the fuzz corpus goes through the ledger reader by the
// fuzz target's own entry point.
TEST(LedgerFuzz, CorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/worklog_ledger", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::worklog
