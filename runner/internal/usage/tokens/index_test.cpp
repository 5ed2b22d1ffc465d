#include "runner/internal/usage/tokens/index.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/broker/usage.hpp"

namespace qvl::tokens {
namespace {

void Put(const std::string& path, std::string_view data) {
  testutil::WritePrivateFile(path, data);
}
void Append(const std::string& path, std::string_view data) {
  std::string now = base::ReadFile(path).value_or("");
  Put(path, now + std::string(data));
}

// A Claude Code assistant line.
std::string ClaudeLine(std::string_view ts, std::string_view msg_id, int64_t out, std::string_view cwd = "/w/app",
                       std::string_view session = "sess-claude-1") {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","sessionId":"{}","cwd":"{}","uuid":"u-{}-{}","message":{{"id":"{}","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"hi"}}],"usage":{{"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":{}}}}}}})"
      "\n",
      ts, session, cwd, msg_id, out, msg_id, out);
}
// A user line of the kind that makes up most of a transcript.
std::string UserLine(std::string_view ts) {
  return fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":"fix the build"}}}})"
                     "\n",
                     ts);
}
std::string CodexMeta(std::string_view cwd, std::string_view model) {
  return fmt::format(
      R"({{"timestamp":"2026-03-01T09:00:00Z","type":"session_meta","payload":{{"session_id":"codex-session-9","cwd":"{}","model":"{}"}}}})"
      "\n",
      cwd, model);
}
std::string CodexRecord(std::string_view ts, std::string_view response, int64_t in, int64_t cached, int64_t out) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"token_usage_record","payload":{{"response_id":"{}","usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}})"
      "\n",
      ts, response, in, cached, out);
}

std::string ShowEvents(const std::vector<Event>& evs) {
  std::string out;
  for (const auto& e : evs) out += base::Marshal(ToJSON(e)) + "\n";
  return out;
}

base::Time T(std::string_view s) { return *base::ParseRFC3339(s); }

// A home folder with the four journals in their programs' layouts.
struct Home {
  testutil::TempDir dir{"tokens-index-"};
  std::string claude_a = dir.sub(".claude/projects/-w-app/sess-claude-1.jsonl");
  std::string claude_b = dir.sub(".claude/projects/-w-app/sess-claude-2.jsonl");
  std::string codex = dir.sub(".codex/sessions/2026/03/01/rollout-2026-03-01T09-00-00-x.jsonl");
  std::string lanes = dir.sub(".quorvel/usage.jsonl");
  std::string index = dir.sub(".quorvel/tokens/index.json");

  Index Make(bool on_disk = true) const {
    Index idx;
    if (on_disk) idx.Path = index;
    idx.Sources = {std::make_shared<ClaudeCode>(dir.path()), std::make_shared<Codex>(dir.path()),
                   std::make_shared<Lanes>(dir.path()), std::make_shared<Local>(dir.path())};
    return idx;
  }
  void Fill() const {
    Put(claude_a, UserLine("2026-03-01T10:00:00Z") + ClaudeLine("2026-03-01T10:00:01Z", "msg_1", 5) +
                        ClaudeLine("2026-03-01T10:20:00Z", "msg_2", 7));
    Put(codex, CodexMeta("/w/tool", "gpt-5-codex") + CodexRecord("2026-03-01T11:30:00Z", "resp_1", 100, 40, 9));
    auto ledger = broker::OpenFileLedger(lanes);
    ASSERT_TRUE(ledger);
    broker::UsageEvent ev;
    ev.ID = "run-1@1";
    ev.ConnectionID = "conn-1";
    ev.Provider = "anthropic";
    ev.Model = "claude-haiku-4-5";
    ev.RepoID = "repo-7";
    ev.StartedAt = T("2026-03-01T12:00:00Z");
    ev.FinishedAt = T("2026-03-01T12:05:00Z");
    ev.InputTokens = 1000;
    ev.OutputTokens = 50;
    ev.CachedInputTokens = 200;
    ev.CostBasis = "cli_reported";
    ev.PromptHash = "ph1";
    ASSERT_TRUE((*ledger)->Append(ev));
  }
};

TEST(Index, RefreshGroupsByHourAndWritesAPrivateCompactFile) {
  Home h;
  h.Fill();
  Index idx = h.Make();
  auto got = idx.Refresh();
  ASSERT_TRUE(got.Saved) << got.Saved.error().Message();
  EXPECT_EQ(ShowEvents(got.Events),
            R"({"at":"2026-03-01T10:00:00Z","agent":"claude-code","payer":"subscription","model":"claude-sonnet-4-5","project":"app","session":"sess-cla","input":20,"cacheWrite":40,"cacheRead":60,"output":12,"calls":2}
{"at":"2026-03-01T11:00:00Z","agent":"codex","payer":"subscription","model":"gpt-5-codex","project":"tool","session":"codex-se","input":60,"cacheWrite":0,"cacheRead":40,"output":9,"calls":1}
{"at":"2026-03-01T12:00:00Z","agent":"lane","payer":"subscription","model":"claude-haiku-4-5","project":"repo-7","session":"conn-1","input":1000,"cacheWrite":0,"cacheRead":200,"output":50,"calls":1,"prompt":"ph1"}
)");
  ASSERT_EQ(idx.SourceHealth.size(), 4u);
  EXPECT_EQ(base::Marshal(ToJSON(idx.SourceHealth[0])),
            R"({"name":"claude-code","root":")" + h.dir.sub(".claude/projects") +
                R"(","files":1,"state":"silent","last":"2026-03-01T10:00:00Z"})");
  EXPECT_EQ(idx.SourceHealth[3].State, "missing");

  auto text = base::ReadFile(h.index);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos) << "written compact";
  auto v = base::Unmarshal(*text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["version"].as_int(), kIndexVersion);
  EXPECT_TRUE(text->starts_with(R"({"version":6,"dirs":{)")) << "the folders come first";
  EXPECT_LT(text->find(R"(,"files":{")"), text->find(R"(,"ids":{")")) << "the keys come after the files";
  const auto& claude_state = (*v)["files"][h.claude_a];
  EXPECT_EQ(claude_state["offset"].as_int(), static_cast<int64_t>(base::ReadFile(h.claude_a)->size()));
  EXPECT_FALSE(claude_state.contains("ids"));
  EXPECT_EQ(base::Marshal((*v)["ids"]), R"({")" + h.claude_a + R"(":["msg_1","msg_2"],")" + h.codex +
                                            R"(":["resp_1"],")" + h.lanes + R"(":["run-1@1"]})");
  EXPECT_EQ(base::Marshal(claude_state["rows"][size_t{0}]),
            R"({"h":"2026-03-01T10:00:00Z","a":"claude-code","p":"subscription","m":"claude-sonnet-4-5","r":"app","s":"sess-cla","n":2,"i":20,"w":40,"c":60,"o":12})");
  auto file = base::Stat(h.index);
  auto folder = base::Stat(base::Dir(h.index));
  ASSERT_TRUE(file && folder);
  EXPECT_EQ(file->mode, 0600);
  EXPECT_EQ(folder->mode, 0700);
}

TEST(Index, NothingChangedOpensNoJournal) {
  Home h;
  h.Fill();
  Index first = h.Make();
  auto a = first.Refresh();
  // A fresh object, as the next `qvl tokens` run: all it knows is the file.
  Index second = h.Make();
  const int64_t opens = JournalOpens();
  auto b = second.Refresh();
  EXPECT_EQ(JournalOpens(), opens);
  EXPECT_EQ(ShowEvents(b.Events), ShowEvents(a.Events));
  EXPECT_FALSE(b.Events.empty());

  // Rewritten in place with the same size and the same time: still not read.
  auto info = base::Stat(h.claude_a);
  std::string same = *base::ReadFile(h.claude_a);
  same.replace(same.find("\"output_tokens\":5"), 17, "\"output_tokens\":6");
  Put(h.claude_a, same);
  ASSERT_TRUE(testutil::SetFileTime(h.claude_a, info->mtime));
  auto c = second.Refresh();
  EXPECT_EQ(JournalOpens(), opens);
  EXPECT_EQ(ShowEvents(c.Events), ShowEvents(a.Events));
}

TEST(Index, GrownTruncatedDeletedAndUnfinished) {
  Home h;
  h.Fill();
  Index idx = h.Make();
  (void)idx.Refresh();

  // Grown: only the new lines are read. The Codex context lies before the
  // stored offset, so the new record has no model and no project.
  Append(h.codex, CodexRecord("2026-03-01T13:10:00Z", "resp_2", 10, 0, 1));
  // A line whose writer has not finished yet waits.
  const std::string done = ClaudeLine("2026-03-01T14:00:00Z", "msg_3", 11);
  Append(h.claude_a, done.substr(0, done.size() - 10));
  auto grown = idx.Refresh();
  std::string shown = ShowEvents(grown.Events);
  EXPECT_NE(shown.find(R"x("agent":"codex","payer":"subscription","model":"","project":"(unknown)","session":"","input":10)x"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("T14:00:00Z"), std::string::npos) << "an unfinished line is not read";
  Append(h.claude_a, done.substr(done.size() - 10));
  shown = ShowEvents(idx.Refresh().Events);
  EXPECT_NE(shown.find(R"({"at":"2026-03-01T14:00:00Z","agent":"claude-code")"), std::string::npos) << shown;

  // Truncated below the stored offset: read again from the start, and the
  // keys it claimed are its own again.
  Put(h.claude_a, ClaudeLine("2026-03-01T10:00:01Z", "msg_1", 5));
  auto cut = idx.Refresh();
  shown = ShowEvents(cut.Events);
  EXPECT_NE(shown.find(R"("model":"claude-sonnet-4-5","project":"app","session":"sess-cla","input":10,"cacheWrite":20,"cacheRead":30,"output":5,"calls":1})"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("T14:00:00Z"), std::string::npos);

  // Deleted: forgotten, with its calls.
  ASSERT_TRUE(base::Remove(h.codex));
  auto gone = idx.Refresh();
  EXPECT_EQ(ShowEvents(gone.Events).find("\"codex\""), std::string::npos);
  EXPECT_EQ(idx.SourceHealth[1].State, "missing");
  auto v = base::Unmarshal(*base::ReadFile(h.index));
  ASSERT_TRUE(v);
  EXPECT_FALSE((*v)["files"].contains(h.codex));
}

TEST(Index, OneMessageCountsOnce) {
  Home h;
  // Claude Code writes one assistant message as several lines with the same
  // id and usage; a resumed conversation copies it into a second transcript.
  Put(h.claude_a, ClaudeLine("2026-03-01T10:00:00Z", "msg_1", 5) + ClaudeLine("2026-03-01T10:00:00Z", "msg_1", 5) +
                        ClaudeLine("2026-03-01T10:00:00Z", "msg_1", 5));
  Put(h.claude_b, ClaudeLine("2026-03-01T10:00:00Z", "msg_1", 5, "/w/app", "sess-claude-2") +
                        ClaudeLine("2026-03-01T10:30:00Z", "msg_9", 1, "/w/app", "sess-claude-2"));
  Index idx = h.Make();
  auto got = idx.Refresh();
  ASSERT_EQ(got.Events.size(), 2u) << ShowEvents(got.Events);
  int64_t calls = 0;
  for (const auto& e : got.Events) calls += e.Calls;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got.Events[0].Session, "sess-cla") << "the first file in path order claims it";
  EXPECT_EQ(got.Events[1].Session, "sess-cla") << "msg_9 is in the other file, same session prefix";

  // The claim stands on the next refresh even though the first file grows.
  Append(h.claude_b, ClaudeLine("2026-03-01T10:40:00Z", "msg_1", 5, "/w/app", "sess-claude-2"));
  Append(h.claude_a, ClaudeLine("2026-03-01T10:50:00Z", "msg_10", 2));
  auto again = h.Make().Refresh();
  calls = 0;
  for (const auto& e : again.Events) calls += e.Calls;
  EXPECT_EQ(calls, 3) << ShowEvents(again.Events);
}

TEST(Index, HealthOfEachSource) {
  Home h;
  Put(h.claude_a, UserLine("2026-03-01T10:00:00Z"));
  Put(h.lanes, "");
  Index idx = h.Make(false);
  auto got = idx.Refresh();
  EXPECT_TRUE(got.Saved);
  EXPECT_TRUE(got.Events.empty());
  std::vector<std::string> states;
  for (const auto& s : idx.SourceHealth) states.push_back(s.Name + ":" + s.State + ":" + std::to_string(s.Files));
  EXPECT_EQ(states, (std::vector<std::string>{"claude-code:empty:1", "codex:missing:0", "lane:empty:1",
                                               "local:missing:0"}));
  EXPECT_FALSE(base::Exists(h.index)) << "an index without a path stays in memory";
  EXPECT_FALSE(base::Exists(base::Dir(h.index)));
}

TEST(Index, AnotherVersionOrADamagedFileIsRebuilt) {
  Home h;
  h.Fill();
  for (const std::string bad : {R"({"version":3,"files":{}})", "{not json", R"({"version":4,"files":[]})"}) {
    Index idx = h.Make();
    (void)idx.Refresh();
    // A stale index that claims every journal is read to its end.
    auto v = base::Unmarshal(*base::ReadFile(h.index));
    ASSERT_TRUE(v);
    Put(h.index, bad);
    auto got = h.Make().Refresh();
    ASSERT_TRUE(got.Saved);
    EXPECT_EQ(got.Events.size(), 3u) << bad;
    auto again = base::Unmarshal(*base::ReadFile(h.index));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["version"].as_int(), kIndexVersion) << bad;
    EXPECT_EQ(base::Marshal(*again), base::Marshal(*v)) << bad;
  }
}

TEST(Index, SaveFailureKeepsTheEvents) {
  Home h;
  h.Fill();
  Put(h.dir.sub("blocker"), "a file where the folder should be");
  Index idx = h.Make();
  idx.Path = h.dir.sub("blocker/index.json");
  auto got = idx.Refresh();
  EXPECT_FALSE(got.Saved);
  EXPECT_EQ(got.Events.size(), 3u);
  EXPECT_EQ(idx.SourceHealth.size(), 4u);
}

TEST(Index, TwoWritersNeverTearTheFile) {
  Home h;
  h.Fill();
  // `qvl` and the runner refreshing the same index at the same moment. The
  // two kinds of writer list different sources, so each refresh forgets
  // what the other stored and has a new file to save every time.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) {
          Index idx = h.Make();
          if (w % 2 == 0) {
            idx.Sources.resize(2);  // Claude Code and Codex
          } else {
            idx.Sources.erase(idx.Sources.begin(), idx.Sources.begin() + 2);  // the two ledgers
          }
          auto got = idx.Refresh();
          const size_t want = w % 2 == 0 ? 2 : 1;
          if (!got.Saved || got.Events.size() != want) failures.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto v = base::Unmarshal(*base::ReadFile(h.index));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["version"].as_int(), kIndexVersion);
  auto left = base::ReadDir(base::Dir(h.index));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "no temporary is left behind";
  EXPECT_EQ((*left)[0].name, "index.json");
}

TEST(Index, DefaultPathIsInTheHomeFolder) {
  testutil::TempHome home("tokens-home-");
  auto p = DefaultIndexPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.sub(".quorvel/tokens/index.json"));
  testutil::ScopedEnv env("HOME", std::nullopt);
  EXPECT_FALSE(DefaultIndexPath());
}

}  // namespace
}  // namespace qvl::tokens

namespace qvl::tokens {
namespace {

TEST(Index, AJournalThatCannotBeReadKeepsItsRows) {
  Home h;
  h.Fill();
  Index idx = h.Make();
  auto before = idx.Refresh();
  const int64_t offset = static_cast<int64_t>(base::ReadFile(h.lanes)->size());
  // The ledger's place now holds something that cannot be read as a
  // journal, larger than what was read of it: listed, stat'ed, not read.
  ASSERT_TRUE(base::Remove(h.lanes));
  ASSERT_TRUE(base::MkdirAll(h.lanes, 0700));
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(h.lanes, std::string(100, 'a') + std::to_string(i)), "", 0600));
  }
  auto info = base::Stat(h.lanes);
  ASSERT_TRUE(info);
  if (info->size <= offset) GTEST_SKIP() << "this file system reports small folder sizes";
  auto after = idx.Refresh();
  EXPECT_EQ(ShowEvents(after.Events), ShowEvents(before.Events)) << "what was read of it stays";
  auto v = base::Unmarshal(*base::ReadFile(h.index));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["files"][h.lanes]["size"].as_int(), info->size) << "its new size is recorded all the same";
  EXPECT_EQ((*v)["files"][h.lanes]["offset"].as_int(), offset);
}

}  // namespace
}  // namespace qvl::tokens

namespace qvl::tokens {
namespace {

// Sets the file's modification time to `sec` seconds past 2026-03-01.
void Touch(const std::string& path, int64_t sec) {
  ASSERT_TRUE(testutil::SetFileTime(path, base::Time::FromUnix(1772323200 + sec)));
}

// The index file's state as JSON, whichever layout it is in.
std::string StateOf(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "unreadable";
  auto got = parseIndex(*text);
  if (!got) return "not an index";
  if (!got->idsText.empty() && !claimsOf(got->idsText, got->state)) return "damaged keys";
  // Which folders are kept depends on how long ago they changed.
  got->state.dirs.clear();
  return base::Marshal(ToJSON(got->state));
}

std::string Shown(const Index& idx, const Refreshed& got) {
  std::string out = ShowEvents(got.Events);
  for (const auto& s : idx.SourceHealth) out += base::Marshal(ToJSON(s)) + "\n";
  return out;
}

// Refreshes the index kept on disk and, beside it, one that reads every
// journal afresh, and checks that both show the same; the kept one's answer.
Refreshed SameAsFullRead(const Home& h, const std::string& step) {
  Index kept = h.Make();
  auto got = kept.Refresh();
  Index full = h.Make(false);
  auto want = full.Refresh();
  EXPECT_EQ(Shown(kept, got), Shown(full, want)) << step;
  return got;
}

// The refresh that leaves the keys unread until a journal changed gives what
// reading the whole file gives, at every kind of change. The second index
// is rewritten indented before each refresh, so it is always read whole.
TEST(Index, KeysReadLateGiveWhatTheWholeFileGives) {
  Home h;
  h.Fill();
  Put(h.claude_b, ClaudeLine("2026-03-01T10:00:01Z", "msg_1", 5, "/w/app", "sess-claude-2") +
                      ClaudeLine("2026-03-01T15:00:00Z", "msg_4", 3, "/w/app", "sess-claude-2"));
  for (const auto& p : {h.claude_a, h.claude_b, h.codex, h.lanes}) Touch(p, 1);
  const std::string whole_path = h.dir.sub("whole/index.json");
  auto refresh_both = [&](const std::string& step) {
    Index late = h.Make();
    auto a = late.Refresh();
    ASSERT_TRUE(a.Saved) << step;
    auto text = base::ReadFile(whole_path);
    if (text) {
      auto v = base::Unmarshal(*text);
      ASSERT_TRUE(v) << step;
      Put(whole_path, base::MarshalIndent(*v));
    }
    Index whole = h.Make();
    whole.Path = whole_path;
    auto b = whole.Refresh();
    ASSERT_TRUE(b.Saved) << step;
    EXPECT_EQ(Shown(late, a), Shown(whole, b)) << step;
    EXPECT_EQ(StateOf(h.index), StateOf(whole_path)) << step;
    EXPECT_TRUE(StateOf(h.index).starts_with(R"({"version":6,)")) << step << ": " << StateOf(h.index);
  };
  refresh_both("first");
  refresh_both("nothing changed");
  EXPECT_NE(StateOf(h.index).find("\"msg_4\""), std::string::npos);

  // One byte changed, the size kept, a new time: read on from the offset,
  // which is the end, so nothing is added.
  std::string same = *base::ReadFile(h.claude_a);
  same.replace(same.find("\"output_tokens\":5"), 17, "\"output_tokens\":6");
  Put(h.claude_a, same);
  Touch(h.claude_a, 2);
  refresh_both("one byte changed");

  // Grown, with a message the other transcript claimed and a new one.
  Append(h.claude_a, ClaudeLine("2026-03-01T15:00:00Z", "msg_4", 3) + ClaudeLine("2026-03-01T16:00:00Z", "msg_5", 2));
  Touch(h.claude_a, 3);
  refresh_both("grown");

  // Truncated: read from the start, its claims made again.
  Put(h.claude_b, ClaudeLine("2026-03-01T10:00:01Z", "msg_1", 5, "/w/app", "sess-claude-2"));
  Touch(h.claude_b, 4);
  refresh_both("truncated");

  // Deleted: forgotten without reading any journal, its keys with it.
  ASSERT_TRUE(base::Remove(h.codex));
  refresh_both("deleted");
  EXPECT_EQ(StateOf(h.index).find("resp_1"), std::string::npos);
}

TEST(Index, DamagedKeysAreFoundWhenAJournalChanged) {
  for (const std::string bad_keys : {R"(,"ids":{"x":[1,}})", R"(,"ids":{"x":"y"}})", R"(,"ids":[]})"}) {
    Home h;
    h.Fill();
    Index first = h.Make();
    auto before = first.Refresh();
    const std::string good = *base::ReadFile(h.index);
    const size_t keys = good.find(R"(,"ids":)");
    ASSERT_NE(keys, std::string::npos);
    Put(h.index, good.substr(0, keys) + bad_keys);
    // Nothing changed: the rows answer, and the file is left as it is.
    Index warm = h.Make();
    auto got = warm.Refresh();
    EXPECT_EQ(Shown(warm, got), Shown(first, before)) << bad_keys;
    // A journal changed: the keys are needed, found damaged, and everything
    // is read again from the journals, as without an index.
    Append(h.claude_a, ClaudeLine("2026-03-01T10:30:00Z", "msg_1", 5) + ClaudeLine("2026-03-01T10:40:00Z", "msg_8", 1));
    ASSERT_TRUE(SameAsFullRead(h, bad_keys).Saved) << bad_keys;
    EXPECT_NE(StateOf(h.index).find("\"msg_8\""), std::string::npos) << bad_keys;
  }
}

TEST(Index, OlderVersionsAreReadAndReplaced) {
  for (const int64_t version : {kIndexVersionKeysPerFile, kIndexVersionNoFolders}) {
    SCOPED_TRACE(version);
    Home h;
    h.Fill();
    (void)h.Make().Refresh();
    const std::string current = *base::ReadFile(h.index);
    auto v = base::Unmarshal(current);
    ASSERT_TRUE(v);
    // The same state as that version writes it: no folders, and in version
    // 4 each file's keys in its entry.
    base::Json old = base::Json::object();
    old["version"] = version;
    old["files"] = (*v)["files"];
    if (version == kIndexVersionKeysPerFile) {
      for (auto& [path, ids] : (*v)["ids"].as_object()) old["files"][path]["ids"] = ids;
    } else {
      old["ids"] = (*v)["ids"];
    }
    // Rows only the old file holds show that it was read, not rebuilt.
    old["files"][h.codex]["rows"][size_t{0}]["o"] = 99;
    const std::string old_text = base::Marshal(old);
    if (version == kIndexVersionNoFolders) ASSERT_TRUE(old_text.starts_with(R"({"version":5,"files":)"));
    Put(h.index, old_text);
    auto got = h.Make().Refresh();
    ASSERT_TRUE(got.Saved);
    EXPECT_NE(ShowEvents(got.Events).find(R"("agent":"codex")"), std::string::npos);
    EXPECT_NE(ShowEvents(got.Events).find(R"("output":99)"), std::string::npos) << ShowEvents(got.Events);
    auto now = base::ReadFile(h.index);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->starts_with(R"({"version":6,"dirs":)")) << "rewritten although nothing changed";
    auto again = base::Unmarshal(*now);
    ASSERT_TRUE(again);
    EXPECT_EQ(base::Marshal((*again)["ids"]), base::Marshal((*v)["ids"])) << "the keys are carried over";

    // A claim of the old file still holds once the keys are needed.
    Put(h.index, old_text);
    Append(h.claude_b, ClaudeLine("2026-03-01T10:00:01Z", "msg_1", 5, "/w/app", "sess-claude-2"));
    auto claimed = h.Make().Refresh();
    int64_t claude_calls = 0;
    for (const auto& e : claimed.Events) {
      if (e.Agent == "claude-code") claude_calls += e.Calls;
    }
    EXPECT_EQ(claude_calls, 2) << ShowEvents(claimed.Events);
  }
}

// The folder and every folder below it, last modified at `sec`.
void AgeFolder(const std::string& dir, int64_t sec) {
  ASSERT_TRUE(testutil::SetFileTime(dir, base::Time::FromUnix(sec)));
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries) << dir;
  for (const auto& e : *entries) {
    if (e.is_dir) AgeFolder(base::Join(dir, e.name), sec);
  }
}
// The two trees' folders, last modified an hour ago, as folders nobody
// touched today are.
void AgeFolders(const Home& h) {
  const int64_t sec = static_cast<int64_t>(::time(nullptr)) - 3600;
  AgeFolder(h.dir.sub(".claude"), sec);
  AgeFolder(h.dir.sub(".codex"), sec);
}

// Whether the index file keeps the folder's names.
bool Kept(const std::string& index, const std::string& folder) {
  auto text = base::ReadFile(index);
  if (!text) return false;
  auto got = parseIndex(*text);
  return got && got->state.dirs.contains(folder);
}

TEST(Index, KeptFolderListsGiveWhatAFullWalkGives) {
  Home h;
  h.Fill();
  const std::string app = base::Dir(h.claude_a);
  const std::string day = base::Dir(h.codex);
  auto compare = [&](const std::string& step) { ASSERT_TRUE(SameAsFullRead(h, step).Saved) << step; };
  AgeFolders(h);
  compare("aged");
  EXPECT_TRUE(Kept(h.index, app)) << "an old folder is kept";
  EXPECT_TRUE(Kept(h.index, day));

  // A new file in an old folder.
  const std::string claude_c = base::Join(app, "sess-claude-3.jsonl");
  Put(claude_c, ClaudeLine("2026-03-01T17:00:00Z", "msg_30", 4, "/w/app", "sess-claude-3"));
  compare("new file in an old folder");
  EXPECT_FALSE(Kept(h.index, app)) << "a folder changed just now is listed again next time";

  // Another file in that folder within the coarse-time window.
  Put(base::Join(app, "sess-claude-4.jsonl"), ClaudeLine("2026-03-01T18:00:00Z", "msg_40", 6, "/w/app", "s4"));
  compare("touched within the window");

  // A removed file.
  AgeFolders(h);
  compare("aged again");
  ASSERT_TRUE(base::Remove(claude_c));
  compare("removed file");

  // A renamed folder.
  AgeFolders(h);
  compare("aged before the rename");
  ASSERT_EQ(::rename(day.c_str(), base::Join(base::Dir(day), "02").c_str()), 0);
  compare("renamed folder");
  EXPECT_FALSE(Kept(h.index, day)) << "a folder gone is forgotten";

  // A journal grown in place: its folder's times stay as they were.
  AgeFolders(h);
  compare("aged before the growth");
  struct stat before{};
  ASSERT_EQ(::stat(app.c_str(), &before), 0);
  {
    const std::string line = ClaudeLine("2026-03-01T19:00:00Z", "msg_50", 8);
    const int fd = ::open(h.claude_a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  struct stat after{};
  ASSERT_EQ(::stat(app.c_str(), &after), 0);
  ASSERT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  compare("grown journal");
  EXPECT_TRUE(Kept(h.index, app)) << "the unchanged folder stays kept";
  Index check = h.Make(false);
  EXPECT_NE(ShowEvents(check.Refresh().Events).find("T19:00:00Z"), std::string::npos) << "the grown line counts";
}

}  // namespace
}  // namespace qvl::tokens

namespace qvl::tokens {
namespace {

// What a reader made of an index text, to compare two readers.
std::string Read(const std::optional<loadedIndex>& got) {
  if (!got) return "not an index";
  return fmt::format("version {} {} keys {}", got->state.version, base::Marshal(ToJSON(got->state)), got->idsText);
}

// The text with the first `from` replaced by `to`.
std::string Swapped(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The scanner of the text `save` writes reads it as the JSON decoder does,
// and any other text, valid or not, reads as the decoder reads it.
TEST(Index, TheScannerReadsWhatTheDecoderReads) {
  Home h;
  h.Fill();
  // A folder whose name needs escapes and is not ASCII.
  Put(h.dir.sub(".claude/projects/-w-\"q\\\xc3\xa9\x7f/sess-odd.jsonl"),
      ClaudeLine("2026-03-01T10:05:00Z", "msg_odd", 3, "/w/odd", "sess-odd"));
  AgeFolders(h);
  ASSERT_TRUE(h.Make().Refresh().Saved);
  const std::string saved = *base::ReadFile(h.index);
  ASSERT_TRUE(scanIndex(saved)) << "the scanner takes what save writes";
  ASSERT_NE(saved.find(R"(,"pr":"ph1"})"), std::string::npos);
  const std::string row = R"("n":2,)";
  ASSERT_NE(saved.find(row), std::string::npos);
  const size_t first_file = saved.find(R"(,"files":{)") + 10;
  const size_t second_file = saved.find(R"(},")", first_file) + 2;
  const std::vector<std::string> texts = {
      saved,
      Swapped(saved, R"({"size":)", R"({ "size":)"),
      Swapped(saved, R"("modNs":)", R"("ModNs":)"),
      Swapped(saved, row, R"("n":2.0,)"),
      Swapped(saved, row, R"("n":2e0,)"),
      Swapped(saved, row, R"("n":02,)"),
      Swapped(saved, row, R"("n":-0,)"),
      Swapped(saved, row, R"("n":-2,)"),
      Swapped(saved, row, R"("n":9223372036854775807,)"),
      Swapped(saved, row, R"("n":9223372036854775808,)"),
      Swapped(saved, row, R"("n":-9223372036854775808,)"),
      Swapped(saved, row, R"("n":-9223372036854775809,)"),
      Swapped(saved, row, R"("n":99999999999999999999,)"),
      Swapped(saved, row, R"("n":null,)"),
      Swapped(saved, row, R"("n":"2",)"),
      Swapped(saved, R"(,"pr":"ph1"})", R"(,"pr":""})"),
      Swapped(saved, R"(,"pr":"ph1"})", R"(,"pr":"ph1","x":1})"),
      Swapped(saved, R"(,"pr":"ph1"})", R"(,"pr":"\u0070h\n1"})"),
      Swapped(saved, R"(,"pr":"ph1"})", "\x2c\"pr\":\"p\xff\"}"),
      Swapped(saved, R"(,"pr":"ph1"})", "\x2c\"pr\":\"p\x01\"}"),
      Swapped(saved, R"("rows":[)", R"("rows":null,"r":[)"),
      Swapped(saved, R"(,"d":[)", R"(,"d":null,"e":[)"),
      // The same journal twice: the decoder keeps the second.
      saved.substr(0, second_file) + saved.substr(first_file, second_file - first_file) + saved.substr(second_file),
      // A folder named as the keys member.
      Swapped(saved, R"({"version":6,"dirs":{)", R"({"version":6,"dirs":{"ids":{"m":1,"c":1,"d":[],"f":[]},)"),
      Swapped(saved, R"(,"ids":{)", R"(,"ids":{"x":[1,}})"),
      Swapped(saved, R"(,"ids":{)", R"(,"ids":[],"more":{)"),
      Swapped(saved, R"({"version":6,)", R"({"version":7,)"),
      Swapped(saved, R"({"version":6,)", R"({"version":5,)"),
      saved + " ",
      saved.substr(0, saved.size() - 1),
      saved.substr(0, saved.find(R"(,"ids":)") + 7),
      saved.substr(0, saved.find(R"(,"ids":)")),
      saved.substr(0, saved.size() / 2),
  };
  int scanned = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (scanIndex(texts[i])) ++scanned;
    EXPECT_EQ(Read(parseIndex(texts[i])), Read(parseIndexValues(texts[i]))) << "text " << i;
  }
  EXPECT_GT(scanned, 5) << "the scanner takes the texts in the form `save` writes";
  EXPECT_LT(scanned, static_cast<int>(texts.size()) - 10) << "and leaves the others to the decoder";
}

// A refresh reads the index in pieces until its keys show: the keys found
// just before, across and just after the end of the first piece.
TEST(Index, KeysPastTheFirstPieceAreFound) {
  for (const int shift : {-9, -7, -1, 0, 1, 7, 9}) {
    SCOPED_TRACE(shift);
    Home h;
    h.Fill();
    AgeFolders(h);
    ASSERT_TRUE(h.Make().Refresh().Saved);
    std::string text = *base::ReadFile(h.index);
    const size_t prompt = text.find(R"("pr":"ph1")");
    const size_t keys = text.find(R"(,"ids":)");
    ASSERT_NE(prompt, std::string::npos);
    const auto want = static_cast<size_t>(static_cast<int64_t>(size_t{512} << 10) + shift);
    ASSERT_LT(keys, want);
    const size_t grow = want - keys;
    text.insert(prompt + 9, grow, 'x');
    ASSERT_EQ(text.find(R"(,"ids":)"), want);
    Put(h.index, text);

    const int64_t opens = JournalOpens();
    auto warm = h.Make().Refresh();
    EXPECT_EQ(JournalOpens(), opens);
    bool seen = false;
    for (const auto& e : warm.Events) seen = seen || e.Prompt == "ph1" + std::string(grow, 'x');
    EXPECT_TRUE(seen) << "the rows are the index's";
    EXPECT_EQ(*base::ReadFile(h.index), text) << "nothing changed: the file stays";

    // A journal grew: the keys are read from the file after all, and
    // msg_1 stays claimed.
    Append(h.claude_a, ClaudeLine("2026-03-01T10:30:00Z", "msg_1", 5) + ClaudeLine("2026-03-01T10:40:00Z", "msg_8", 1));
    auto grown = h.Make().Refresh();
    ASSERT_TRUE(grown.Saved);
    int64_t claude_calls = 0;
    for (const auto& e : grown.Events) {
      if (e.Agent == "claude-code") claude_calls += e.Calls;
    }
    EXPECT_EQ(claude_calls, 3) << ShowEvents(grown.Events);
    seen = false;
    for (const auto& e : grown.Events) seen = seen || e.Prompt == "ph1" + std::string(grow, 'x');
    EXPECT_TRUE(seen) << "read on from the index, not rebuilt";
  }
}

}  // namespace
}  // namespace qvl::tokens

namespace qvl::tokens {
namespace {

// A kept folder whose names in the index are not plain names of it (a
// damaged or doctored file) is listed again, so no name leads the walk out
// of its folder.
TEST(Index, KeptNamesThatLeaveTheirFolderAreNotTrusted) {
  const std::vector<std::string> names = {"../../outside.jsonl", "sub/inner.jsonl", std::string("a\0b.jsonl", 9),
                                         "..", "notes.txt", ""};
  for (const std::string& bad : names) {
    SCOPED_TRACE(bad);
    Home h;
    h.Fill();
    const std::string app = base::Dir(h.claude_a);
    Put(h.dir.sub(".claude/outside.jsonl"), ClaudeLine("2026-03-01T20:00:00Z", "msg_out", 9, "/w/out", "s-out"));
    AgeFolders(h);
    ASSERT_TRUE(h.Make().Refresh().Saved);
    auto v = base::Unmarshal(*base::ReadFile(h.index));
    ASSERT_TRUE(v);
    ASSERT_TRUE((*v)["dirs"][app].is_object()) << "the folder is kept";
    (*v)["dirs"][app]["f"].as_array().push_back(bad);
    Put(h.index, base::Marshal(*v));
    auto a = SameAsFullRead(h, "");
    EXPECT_EQ(ShowEvents(a.Events).find("T20:00:00Z"), std::string::npos) << "nothing outside the tree is read";
  }
}

}  // namespace
}  // namespace qvl::tokens

namespace qvl::tokens {
namespace {

// Hundreds of folders with a journal each: the walk stats them in batches,
// closing folders as it goes, and gives what a full walk gives, listed
// anew and from the kept names alike.
TEST(Index, ManyFoldersGiveWhatAFullWalkGives) {
  Home h;
  int made = 0;
  for (int month = 1; month <= 11; ++month) {
    for (int day = 1; day <= 28; ++day, ++made) {
      const std::string ts = fmt::format("2026-{:02}-{:02}T09:30:00Z", month, day);
      Put(h.dir.sub(fmt::format(".codex/sessions/2026/{:02}/{:02}/rollout-{}.jsonl", month, day, made)),
          CodexMeta("/w/tool", "gpt-5-codex") + CodexRecord(ts, fmt::format("resp_{}", made), 100 + made, 40, 9));
    }
  }
  ASSERT_TRUE(base::MkdirAll(h.dir.sub(".claude/projects"), 0700));
  AgeFolders(h);
  for (const char* step : {"listed", "kept"}) {
    auto a = SameAsFullRead(h, step);
    ASSERT_TRUE(a.Saved) << step;
    EXPECT_EQ(a.Events.size(), static_cast<size_t>(made)) << step;
  }
}

}  // namespace
}  // namespace qvl::tokens
