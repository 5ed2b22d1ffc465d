#include "runner/internal/terminals/terminal/transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::terminal {
namespace {

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/terminal", LLVMFuzzerTestOneInput, 5); }

using namespace std::chrono_literals;

TEST(CatchUp, WhatTheLogLacksOfTheLastOutputIsWrittenOrMarked) {
  const std::string gap = restartGapMarker();
  struct Case {
    const char* name;
    std::string log_tail, delivered, want;
  };
  const Case cases[] = {
      {"log has it all", "a\r\nb\r\nc\r\n", "b\r\nc\r\n", ""},
      {"log lacks the end", "L1\r\nL2\r\n", "L1\r\nL2\r\nL3\r\nL4\r\n", "L3\r\nL4\r\n"},
      {"empty log", "", "first\r\n", "first\r\n"},
      {"nothing delivered", "x", "", ""},
      {"log end not in the output", "L1\r\nL2\r\n", "L9\r\nL10\r\n", gap + "L9\r\nL10\r\n"},
      // A notice the runner wrote itself ends the log: the output's last
      // bytes before it still line it up.
      {"notice at the end", std::string(300, 'p') + "NOTICE", std::string(300, 'p') + "more", "more"},
      // Output that repeats itself: lined up at its last place, not doubled.
      {"repeating output", "y\ny\ny\n", "y\ny\ny\ny\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catchUpFrom(c.log_tail, c.delivered), c.want) << c.name;
  EXPECT_TRUE(gap.starts_with("\r\n[…transcript gap:")) << gap;
  // Only the log's last window lines it up: an older difference is not a gap.
  std::string old_part(kLineUpWindow, 'o');
  std::string log = "different start " + old_part;
  EXPECT_EQ(catchUpFrom(log, old_part + "new"), "new");
}


struct StoreFixture : ::testing::Test {
  testutil::TempDir tmp{"transcripts"};
  std::string dir = tmp.path() + "/terminal";
  std::shared_ptr<Store> store;
  void SetUp() override {
    auto s = NewStore(dir);
    ASSERT_TRUE(s && *s);
    store = *s;
    store->WithBuild(" 0.6.1 ");
    // Conversations are looked for in a home of the test's own.
    store->WithHome(tmp.path());
  }
  std::shared_ptr<FileTranscript> open(const std::string& sid, base::Time started = base::Time::Now()) {
    return store->OpenFile(
        TranscriptStart{.SID = sid, .Scope = "ws", .Cmd = "shell", .Cwd = "/w", .Thread = "", .Started = started});
  }
  std::string file(const std::string& name) {
    auto d = base::ReadFile(dir + "/" + name);
    return d ? *d : std::string("<missing>");
  }
  mode_t mode(const std::string& name) { return testutil::ModeOf(dir + "/" + name); }
};

TEST_F(StoreFixture, FolderAndFilesArePrivateAndTheRecordIsCompact) {
  EXPECT_EQ(mode(""), 0700u);
  auto t = open("s1", base::Time::FromUnix(1797400000, 500000000));
  ASSERT_TRUE(t);
  t->Write("hello\r\n");
  t->NoteSize(40, 120);
  t->Close(base::Time::FromUnix(1797400060), "exit", 0);
  EXPECT_EQ(mode("s1.log"), 0600u);
  EXPECT_EQ(mode("s1.json"), 0600u);
  EXPECT_EQ(file("s1.log"), "hello\r\n");
  EXPECT_EQ(file("s1.json"),
            "{\"sid\":\"s1\",\"scope\":\"ws\",\"cmd\":\"shell\",\"cwd\":\"/w\",\"started\":\"2026-12-16T05:46:40.5Z\","
            "\"ended\":\"2026-12-16T05:47:40Z\",\"bytes\":0,\"reason\":\"exit\",\"code\":0,\"runnerPid\":" +
                std::to_string(::getpid()) + ",\"build\":\"0.6.1\",\"cols\":120,\"rows\":40}");
  auto rec = store->Get("s1", "ws");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Bytes, 7);
  EXPECT_FALSE(store->Get("s1", "other"));
  EXPECT_FALSE(store->Get("", ""));
  auto tail = store->Tail("s1", "other", 10);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().Message(), "no transcript for this session");
  // Writes after the close are ignored.
  t->Write("late");
  EXPECT_EQ(file("s1.log"), "hello\r\n");
  EXPECT_FALSE(open("../x"));
  EXPECT_FALSE(open("a/b"));
}

// The writers of this process now, by the name the task starter gives.
int transcriptWriters() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("terminal/transc")) ++n;
  }
  return n;
}

// Many sessions printing at once share one writer, and each log still
// holds its own output whole and in order; what is queued when a session
// closes is on disk before its record says it ended.
TEST_F(StoreFixture, OneWriterServesEverySessionInOrder) {
  constexpr int kSessions = 24;
  std::vector<std::shared_ptr<FileTranscript>> ts;
  for (int i = 0; i < kSessions; ++i) {
    ts.push_back(open("many" + std::to_string(i)));
    ASSERT_TRUE(ts.back());
  }
  std::vector<std::string> want(kSessions);
  int most = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < kSessions; ++i) {
      const std::string piece = fmt::format("<{}:{}>", i, round);
      ts[i]->Write(piece);
      want[i] += piece;
    }
    most = std::max(most, transcriptWriters());
  }
  EXPECT_LE(most, 1) << "a writer each: an idle terminal's output costs a thread";
  for (int i = 0; i < kSessions; ++i) {
    ts[i]->Close(base::Time::Now(), "exit", 0);
    const std::string sid = "many" + std::to_string(i);
    EXPECT_EQ(file(sid + ".log"), want[i]) << sid;
    auto rec = store->Get(sid, "ws");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Reason, "exit");
    EXPECT_EQ(rec->Bytes, static_cast<int64_t>(want[i].size()));
  }
  ts.clear();
  EXPECT_TRUE(testutil::Eventually([] { return transcriptWriters() == 0; }))
      << "the writer ends after a while without output";
}

// Delivered chunks large enough are kept as they are while they wait for
// the disk, small output is gathered: the log still holds every byte in
// the order it came, small output never joining a chunk queued before a
// kept one.
TEST_F(StoreFixture, KeptChunksAndGatheredOutputLandInOrder) {
  auto t = open("mixed");
  ASSERT_TRUE(t);
  std::string want;
  auto shared = [&](size_t n, char c) {
    auto chunk = std::make_shared<const std::string>(n, c);
    t->WriteShared(chunk);
    want += *chunk;
  };
  auto small = [&](const std::string& s) {
    t->Write(s);
    want += s;
  };
  for (int round = 0; round < 50; ++round) {
    small(fmt::format("<{}>", round));
    shared(kDiskKeepShared, static_cast<char>('a' + round % 26));
    small("$ ");
    shared(kDiskKeepShared - 1, '.');  // too small to keep: gathered
    shared(kDiskChunk, static_cast<char>('A' + round % 26));
    shared(3, '!');
  }
  ASSERT_LT(want.size(), static_cast<size_t>(kLogLimit)) << "the log would rotate";
  t->Close(base::Time::Now(), "exit", 0);
  const std::string got = file("mixed.log");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the log does not hold the output in the order it came";
}

TEST_F(StoreFixture, RotationKeepsOneGenerationAndTailSpansBoth) {
  auto t = open("big");
  ASSERT_TRUE(t);
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 8; ++i) t->Write(chunk);
  t->Write(std::string(10, 'b'));  // 8 MiB + 10 bytes: rotates first
  t->Write("tail-end");
  t->Close(base::Time::Now(), "exit", std::nullopt);
  EXPECT_EQ(file("big.log"), std::string(10, 'b') + "tail-end");
  EXPECT_EQ(base::Stat(dir + "/big.log.1")->size, 8 << 20);
  auto tail = store->Tail("big", "ws", 20);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "aa" + std::string(10, 'b') + "tail-end");
  EXPECT_EQ(store->Get("big", "")->Bytes, (8 << 20) + 18);
  EXPECT_EQ(*store->Tail("big", "ws", 0), "");
}

// A pipe in place of a session's log is no log: its tail comes at once,
// from the older generation alone.
TEST_F(StoreFixture, APipeInPlaceOfTheLogGivesTheTailAtOnce) {
  auto t = open("piped");
  ASSERT_TRUE(t);
  t->Write("kept output");
  t->Close(base::Time::Now(), "exit", std::nullopt);
  ASSERT_TRUE(base::Rename(dir + "/piped.log", dir + "/piped.log.1"));
  ASSERT_EQ(::mkfifo((dir + "/piped.log").c_str(), 0600), 0);
  auto tail = store->Tail("piped", "ws", 20);
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(*tail, "kept output");
}

TEST_F(StoreFixture, SecondRotationReplacesTheOldGeneration) {
  auto t = open("twice");
  ASSERT_TRUE(t);
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 8; ++i) t->Write(chunk);
  t->Write("first-gen-start");  // rotates: the a's become the old generation
  const std::string second(kLogLimit - 15, 'c');
  t->Write(second);  // fills the new log to the limit exactly
  t->Write("newest");  // rotates again, onto an old generation that exists
  t->Close(base::Time::Now(), "exit", std::nullopt);
  EXPECT_EQ(file("twice.log"), "newest");
  const std::string old = file("twice.log.1");
  ASSERT_EQ(old.size(), static_cast<size_t>(kLogLimit));
  EXPECT_TRUE(old == "first-gen-start" + second) << "the old generation is not the log before the newest";
  EXPECT_FALSE(base::Stat(dir + "/twice.log.2")) << "more than one old generation kept";
  EXPECT_EQ(*store->Tail("twice", "ws", 10), "ccccnewest");
}

TEST_F(StoreFixture, ReopenKeepsSizeAndThreadClearsTheEnd) {
  auto t = open("re");
  ASSERT_TRUE(t);
  t->NoteThread("0123abcd-0000-0000-0000-000000000000", "claude");
  t->NoteSize(30, 100);
  t->Write("one\r\n");
  t->Close(base::Time::Now(), "killed", std::nullopt);
  auto again = open("re");
  ASSERT_TRUE(again);
  again->Write("two\r\n");
  again->Release();
  auto rec = store->Get("re", "ws");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Thread, "0123abcd-0000-0000-0000-000000000000");
  EXPECT_EQ(rec->Agent, "claude");
  EXPECT_EQ(rec->Cols, 100);
  EXPECT_TRUE(rec->Ended.IsZero());
  EXPECT_EQ(rec->Reason, "");
  EXPECT_EQ(file("re.log"), "one\r\ntwo\r\n");
  // Close after Release does nothing: the record stays open.
  again->Close(base::Time::Now(), "exit", 1);
  EXPECT_TRUE(store->Get("re", "ws")->Ended.IsZero());
}

TEST_F(StoreFixture, SealingEndsOnlyRecordsOfGoneRunners) {
  // A runner that is gone: a child that has exited and been reaped.
  auto dead = proc::Run(Context::Background(), proc::Command{.argv = {"/bin/sh", "-c", "echo $$"}});
  ASSERT_TRUE(dead);
  const int gone_pid = std::stoi(dead->out);
  auto write = [&](Record r) { ASSERT_TRUE(store->writeRecord(r)); };
  const base::Time t0 = base::Time::Now().Add(-1h);
  write({.SID = "lost", .Scope = "ws", .Cmd = "shell", .Started = t0, .RunnerPid = gone_pid});
  write({.SID = "mine", .Scope = "ws", .Cmd = "shell", .Started = t0, .RunnerPid = static_cast<int>(::getpid())});
  write({.SID = "nopid", .Scope = "ws", .Cmd = "shell", .Started = t0});
  write({.SID = "kept", .Scope = "ws", .Cmd = "shell", .Started = t0, .RunnerPid = gone_pid});
  write({.SID = "done", .Scope = "ws", .Cmd = "shell", .Started = t0, .Ended = t0, .RunnerPid = gone_pid});
  // pid 1 runs, but started long before this record: the id was reused.
  write({.SID = "reused", .Scope = "ws", .Cmd = "shell", .Started = base::Time::Now(), .RunnerPid = 1});
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/lost.log", "abc"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/empty.json", ""));
  // Sealing "now" is a minute later: the empty file is too young to go.
  EXPECT_EQ(store->SealOrphansExcept(base::Time::Now().Add(1min), {"kept", "lost"}), 0);
  EXPECT_TRUE(base::Exists(dir + "/empty.json"));
  const base::Time now = base::Time::Now().Add(2h);
  // pid 1 started before the record, so the "reused" record's runner is
  // still there; only "lost" is sealed.
  EXPECT_EQ(store->SealOrphansExcept(now, {"kept"}), 1);
  auto lost = store->Get("lost", "");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Reason, "runner-lost");
  EXPECT_EQ(lost->Ended, now);
  for (auto sid : {"mine", "nopid", "kept", "reused"}) EXPECT_TRUE(store->Get(sid, "")->Ended.IsZero()) << sid;
  // Two hours on, the empty file is old enough to be removed.
  EXPECT_FALSE(base::Exists(dir + "/empty.json"));
  EXPECT_EQ(store->Records("").size(), 6u);
}

TEST_F(StoreFixture, PruneDropsOldEndedRecordsButNeverARunningSession) {
  const base::Time now = base::Time::Now();
  ASSERT_TRUE(store->writeRecord({.SID = "old", .Scope = "ws", .Cmd = "shell", .Started = now.Add(-16 * 24h),
                                  .Ended = now.Add(-15 * 24h)}));
  ASSERT_TRUE(store->writeRecord({.SID = "running", .Scope = "ws", .Cmd = "shell", .Started = now.Add(-20 * 24h)}));
  ASSERT_TRUE(store->writeRecord({.SID = "fresh", .Scope = "ws", .Cmd = "shell", .Started = now.Add(-1h),
                                  .Ended = now.Add(-30min)}));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/old.log", "x"));
  store->Prune(now);
  EXPECT_FALSE(base::Exists(dir + "/old.json"));
  EXPECT_FALSE(base::Exists(dir + "/old.log"));
  EXPECT_TRUE(base::Exists(dir + "/running.json"));
  EXPECT_TRUE(base::Exists(dir + "/fresh.json"));
  auto recs = store->Records("ws");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].SID, "fresh");  // newest first
  EXPECT_TRUE(store->Records("nope").empty());
}

TEST(GapMarker, SaysHowManyBytesWereDropped) {
  EXPECT_EQ(gapMarker(42), "\r\n[…transcript gap: 42 bytes dropped, the disk fell behind…]\r\n");
}

// ---- previews, tails and waiting ----

TEST(CleanTail, DropsRepeatsSpinnersAndEmptyLines) {
  EXPECT_EQ(CleanTail("a\nb\n\nb\n\xe2\xa0\x8b" "c\n", 10), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(CleanTail("a\nb\n", 0).empty());
  EXPECT_TRUE(CleanTail("---\n!!!\n", 5).empty());
  EXPECT_EQ(CleanTail("one\x1b[5Gtwo\n", 5), (std::vector<std::string>{"one two"}));
  EXPECT_EQ(CleanTail("32;1mgreen\n0mstays\n", 5), (std::vector<std::string>{"green", "0mstays"}));
  EXPECT_EQ(CleanTail("x\ny\nz\n", 2), (std::vector<std::string>{"y", "z"}));
}

// The tail reads the last 256 KiB of a session. A line longer than that
// (a minified file cat'ed, one long log record) begins before the window:
// what the window holds of it is kept, marked as cut, where dropping it
// would leave no trace of it or of anything printed before it.
TEST(CleanTail, ALineLongerThanTheWindowIsKeptMarkedAsCut) {
  constexpr size_t kWindow = 262144;
  const std::string cut = "\xe2\x80\xa6";  // …
  const std::string raw = "S\n" + std::string(5'000'000, 'd') + "\nE\n";
  const auto got = CleanTail(raw, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == cut + std::string(kWindow - 3, 'd')) << got[0].substr(0, 20) << " " << got[0].size();
  EXPECT_EQ(got[1], "E");
  // A window that begins where a line begins marks nothing.
  const std::string whole = "zz\n" + std::string(kWindow - 3, 'y') + "\nE\n";
  const auto clean = CleanTail(whole, 10);
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_TRUE(clean[0] == std::string(kWindow - 3, 'y')) << clean[0].substr(0, 20);
  // An ordinary tail still starts at a whole line.
  std::string many;
  for (int i = 0; many.size() < 2 * kWindow; ++i) many += "line " + std::to_string(i) + "\n";
  const auto last = CleanTail(many, 3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_FALSE(last[0].starts_with(cut));
}

// Bash's line editor at the screen's edge, as recorded from a real shell
// at several widths: the rows of one typed or pasted line read as that
// one line again; returns that are no wrap keep their lines apart.
TEST(CleanTail, ALineTheEditorWrappedReadsAsTyped) {
  const std::string line = "wrap# export GH_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJklmnopqrst";
  struct Case {
    std::string name, raw;
    std::vector<std::string> want;
  } cases[] = {
      {"pasted: the next row's first character and a return",
       "\x1b[?2004hwrap# export GH_TOKEN=ghp\rp_0123456789abcdefghijABC\rCDEFGHIJklmnopqrst\r\n\x1b[?2004l\r", {line}},
      {"typed: a blank and a return",
       "\x1b[?2004hwrap# export GH_TOKEN=gh \rp_0123456789abcdefghijAB \rCDEFGHIJklmnopqrst\r\n", {line}},
      {"a row ending at the edge, then the editor goes up to write it again",
       "wrap# export GH_TOKEN=ghp_01234567\r789abcdefghijABCDEFGHIJklmnopqrst \r\x1b[A789abcdefghijABCDEFGHIJklmnopqrs"
       "\x1b[Kt\r\n",
       {line}},
      {"the same, typed", "wrap# export GH_TOKEN=ghp_0123456 \r789abcdefghijABCDEFGHIJklmnopqrst \r\x1b[A"
                          "789abcdefghijABCDEFGHIJklmnopqrs\x1b[Kt\r\n",
       {line}},
      {"a wrap inside the name", "wrap# export GH_TOK\rKEN=ghp_0123456789abcdefghijABCDEFGHIJklmnopqrst\r\n", {line}},
      {"a wide character at the edge", "wrap# echo caf\xc3\xa9\r\xc3\xa9 au lait\r\n", {"wrap# echo café au lait"}},
      {"a progress line written over itself", "loading 10%\rloading 20%\rdone\r\n",
       {"loading 10%", "loading 20%", "done"}},
      {"the prompt written again", "wrap# \r\x1b[K\rwrap# ls\r\n", {"wrap#", "wrap# ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTail(c.raw, 10), c.want) << c.name;
  // A move up that is no redraw after a wrap stays a move.
  EXPECT_EQ(UnwrapEdges("a\r\nb\x1b[Ac\r\n"), "a\r\nb\x1b[Ac\r\n");
  EXPECT_EQ(UnwrapEdges(std::string(1, '\r')), "\r");
}

TEST(Preview, PrefersTheLastCommandAfterAPrompt) {
  EXPECT_EQ(Preview("me@host ~/repo % git status --short\r\n M a.txt\r\n"), "git status --short");
  EXPECT_EQ(Preview("one\x1b[5Gtwo words here\n"), "two words here");
  // "ls" is too short: the longest meaningful line wins, the prompt line too.
  EXPECT_EQ(Preview("~/repo % ls\r\nREADME.md\r\n"), "~/repo % ls");
  EXPECT_EQ(Preview("> please fix the failing build\r\n"), "please fix the failing build");
  EXPECT_EQ(Preview("Thinking about the build plan\r\nesc to interrupt now\r\n"), "");
  EXPECT_EQ(Preview("Compilingeverything…\r\n"), "");
  EXPECT_EQ(Preview("compiling the world…\r\n"), "compiling the world…");
  std::string long_line(120, 'w');
  EXPECT_EQ(Preview(long_line + "\n"), std::string(96, 'w') + "…");
  EXPECT_EQ(Preview(""), "");
}

// The preview reads the last 256 KiB too: a command whose line begins
// exactly where they begin is a whole line and is found; one cut by their
// start is not taken for a command.
TEST(Preview, AWholeLineAtTheWindowsStartCounts) {
  constexpr size_t kWindow = 262144;
  const std::string command = "me@host ~/repo % make test-everything";
  std::string filler;
  while (filler.size() < kWindow) filler += "....\n";
  filler.resize(kWindow - command.size() - 1);
  filler.back() = '\n';
  const std::string at_start = command + "\n" + filler;
  ASSERT_EQ(at_start.size(), kWindow);
  EXPECT_EQ(Preview("older output\n" + at_start), command);
  EXPECT_EQ(Preview("older output " + at_start), "");
}

TEST(Waiting, AsksAndBusyMarks) {
  EXPECT_TRUE(waitingIn("Do you want to proceed?\r\n❯ 1. Yes\r\n  2. No\r\n"));
  EXPECT_FALSE(waitingIn("Do you want to proceed?\r\n\x1b[2m(esc to interrupt)\x1b[0m\r\n"));
  EXPECT_TRUE(waitingIn("[sudo] Password:"));
  EXPECT_FALSE(waitingIn("Password:\r\nwelcome back\r\nall good\r\n"));
  EXPECT_TRUE(waitingIn("Overwrite file.txt? (y/n)"));
  EXPECT_FALSE(waitingIn("   \r\n"));
  EXPECT_FALSE(waitingIn("building...\r\n"));
}

}  // namespace
}  // namespace qvl::terminal
