#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/safego/safego.hpp"
#include "platform/sys/procstats.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"
#include "runner/internal/terminals/terminal/held.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/session.hpp"
#include "runner/internal/terminals/terminal/test_support.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

namespace qvl::terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeSession;
using testing::FakeStore;
using testing::HeldFake;
using testing::RecordingTo;
using testing::StartFake;

// ---- ring ----

std::string pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 26);
  return s;
}

TEST(Ring, OversizedWriteKeepsItsNewestBytesWhole) {
  Ring r;
  std::string big = pattern(300000);
  r.write(big);
  EXPECT_EQ(r.size(), kRingCapacity);
  EXPECT_EQ(r.snapshot(), big.substr(300000 - kRingCapacity));
}

TEST(Ring, SmallWritesWrapAndDropTheOldest) {
  Ring r;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string chunk = pattern(10007, static_cast<size_t>(i));
    r.write(chunk);
    all += chunk;
  }
  EXPECT_EQ(r.snapshot(), all.substr(all.size() - kRingCapacity));
  EXPECT_EQ(r.tail(5), all.substr(all.size() - 5));
  Ring small;
  small.write("abc");
  small.write("de");
  EXPECT_EQ(small.snapshot(), "abcde");
  EXPECT_EQ(small.tail(100), "abcde");
}

TEST(Ring, GrowingRoomKeepsEveryByteInOrderUpToTheCapacity) {
  // Chunk sizes that cross each step of the ring's growth, land exactly
  // on the capacity, and then wrap: after every write the ring holds the
  // newest bytes of all that was written, as a plain string would.
  const std::vector<size_t> sizes = {1,    255,  1,     0,     300,    1000,  3000, 70000,
                                     120000, 67563, 1,   kRingCapacity - 1, 9999, 262144, 5};
  Ring r;
  std::string all;
  size_t offset = 0;
  for (size_t n : sizes) {
    std::string chunk = pattern(n, offset++);
    r.write(chunk);
    all += chunk;
    const size_t held = std::min(all.size(), kRingCapacity);
    ASSERT_EQ(r.size(), held) << "after a write of " << n;
    ASSERT_EQ(r.snapshot(), all.substr(all.size() - held)) << "after a write of " << n;
    ASSERT_EQ(r.tail(7), all.substr(all.size() - std::min<size_t>(7, held)));
  }
  Ring empty;
  EXPECT_EQ(empty.snapshot(), "");
  EXPECT_EQ(empty.tail(10), "");
}

// ---- environment ----

// What the holder sends a held shell's reader in one go comes out in
// order: data frames as they were framed, a frame larger than the reader
// takes in pieces, and the report of the end that came behind them in the
// same read, with no more bytes to wake the reader for it.
TEST(Held, FramesThatCameTogetherAreReadInOrderUpToTheEnd) {
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  Held held(fd[0], "h1", 0);
  std::string stream;
  for (std::string_view data : {std::string_view("one"), std::string_view(""), std::string_view("0123456789")}) {
    auto f = ptydwire::EncodeFrame(ptydwire::kData, data);
    ASSERT_TRUE(f);
    stream += *f;
  }
  auto end = ptydwire::EncodeFrame(ptydwire::kControl,
                                   base::Marshal(ptydwire::ToJSON(ptydwire::Msg{.op = "exit", .exited = true, .code = 3})));
  ASSERT_TRUE(end);
  stream += *end;
  ASSERT_EQ(::write(fd[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  char buf[4];
  std::vector<std::string> got;
  Result<size_t> n = size_t{0};
  for (int i = 0; i < 10; ++i) {
    n = held.ReadNow(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.emplace_back(buf, *n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "0123", "4567", "89"}));
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
  EXPECT_EQ(held.ExitCode(), 3);
  ::close(fd[1]);
}

// A frame that reaches the reader in pieces, with reads in between that
// find only part of it, still comes out whole and in order: its header cut
// short, its payload cut anywhere, and a frame larger than one small read
// (which turns the reader to reads in bulk). What it read before a piece
// came is not lost when the reader lets its buffer go.
TEST(Held, AFrameThatComesInPiecesComesOutWhole) {
  struct Case {
    std::string name;
    size_t payload;
    std::vector<size_t> cuts;  // where the stream is cut, ascending
  };
  const Case cases[] = {
      {"header cut", 12, {2}},
      {"header then payload cut", 40, {4, 5, 20}},
      {"one byte at a time", 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"beyond a small read", 6000, {3, 4096, 4100}},
      {"bulk in three pieces", 70000, {5, 4096, 60000}},
  };
  for (const auto& c : cases) {
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    Held held(fd[0], "h1", 0);
    const std::string payload = pattern(c.payload);
    auto first = ptydwire::EncodeFrame(ptydwire::kData, payload);
    auto second = ptydwire::EncodeFrame(ptydwire::kData, "next");
    ASSERT_TRUE(first && second);
    const std::string stream = *first + *second;
    std::string got;
    std::vector<char> buf(1 << 17);
    const auto readAll = [&] {
      for (;;) {
        auto n = held.ReadNow(buf.data(), buf.size());
        ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
        if (*n == 0) return;
        got.append(buf.data(), *n);
      }
    };
    size_t at = 0;
    std::vector<size_t> cuts = c.cuts;
    cuts.push_back(stream.size());
    for (size_t cut : cuts) {
      const std::string piece = stream.substr(at, cut - at);
      ASSERT_EQ(::send(fd[1], piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size())) << c.name;
      at = cut;
      readAll();
      if (at < first->size()) EXPECT_EQ(got, "") << c.name << ": output before its frame was whole";
    }
    EXPECT_EQ(got.size(), payload.size() + 4) << c.name;
    EXPECT_TRUE(got == payload + "next") << c.name << ": the output differs";
    ::close(fd[1]);
  }
}

// A reader that gathers output into a buffer of its own reads each time
// with the room left there: frames larger than that room are taken in
// pieces, the rest of each read on, and every byte comes out once and in
// order, whatever the room.
TEST(Held, FramesReadIntoWhateverRoomIsLeftComeOutWholeAndInOrder) {
  for (size_t room : {size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    Held held(fd[0], "h1", 0);
    std::string stream, want;
    for (size_t size : {5, 1, 0, 40, 12, 9}) {
      const std::string data = pattern(size, want.size());
      auto f = ptydwire::EncodeFrame(ptydwire::kData, data);
      ASSERT_TRUE(f);
      stream += *f;
      want += data;
    }
    ASSERT_EQ(::write(fd[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    std::string got;
    std::vector<char> buf(room);
    size_t have = 0;
    for (int i = 0; i < 200 && got.size() + have < want.size(); ++i) {
      auto n = held.ReadNow(buf.data() + have, room - have);
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_LE(*n, room - have) << "a read past the room asked for, room " << room;
      have += *n;
      if (have == room || *n == 0) {
        got.append(buf.data(), have);
        have = 0;
      }
    }
    got.append(buf.data(), have);
    EXPECT_EQ(got, want) << "room " << room;
    ::close(fd[1]);
  }
}

TEST(TerminalEnv, DefaultsOnlyWhereMissingAndSecretsNeverPass) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"PATH=/bin"}, {"PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}},
      {{"TERM=vt100", "LC_ALL=C"}, {"TERM=vt100", "LC_ALL=C", "COLORTERM=truecolor"}},
      {{"LC_CTYPE=C", "COLORTERM=24bit", "TERM=dumb"}, {"LC_CTYPE=C", "COLORTERM=24bit", "TERM=dumb"}},
      // A secret given explicitly is still removed, and its presence does
      // not count as a TERM entry.
      {{"TERMINAL_TOKEN=s3cret", "QUORVEL_M2M_TOKEN=x", "CLAUDECODE=1", "LANG=C"},
       {"LANG=C", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      // An entry without "=" is kept and names nothing.
      {{"TERM"}, {"TERM", "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(withTerminalEnv(c.in), c.want);
}

TEST(TerminalEnv, StartedProgramSeesNoRunnerToken) {
  auto s = Start("/bin/sh", {"-c", "echo token=${TERMINAL_TOKEN:-none} term=$TERM"}, "",
                 std::vector<std::string>{"PATH=/bin:/usr/bin", "TERMINAL_TOKEN=leak"});
  ASSERT_TRUE(s) << s.error().Message();
  std::string out;
  char buf[256];
  while (auto n = (*s)->Read(buf, sizeof buf)) out.append(buf, *n);
  EXPECT_NE(out.find("token=none term=xterm-256color"), std::string::npos) << out;
}

// ---- occupancy ----

TEST(Occupancy, LooksThroughShellsOnly) {
  const std::string ps =
      "  10     1 /bin/zsh\n"
      "  11    10 -zsh\n"            // a login shell under the shell
      "  12    11 sleep\n"           // something runs: 10 is occupied
      "  20     1 zsh\n"
      "  21    20 gitstatusd-linux-x86_64\n"
      "  22    20 bash\n"            // shells and a prompt daemon only: 20 is free
      "  30     1 bash\n"
      "  31    30 vim\n"
      "  40     1 bash\n"
      "garbage line\n"
      "  x    y  z\n"
      "  50     1 /usr/bin/qvl-runner\n"
      "  51    50 ps\n";
  auto got = occupiedFrom(ps, {10, 20, 30, 40, 50, 99});
  EXPECT_EQ(got, (std::set<int>{10, 30}));
}

TEST(Occupancy, RealShellRunningSleepIsOccupied) {
  auto s = Start("/bin/sh", {"-c", "sh -c 'sleep 30'; true"}, "", std::vector<std::string>{"PATH=/bin:/usr/bin"});
  ASSERT_TRUE(s);
  std::optional<std::set<int>> got;
  testutil::Eventually([&] {
    got = ProcessOccupancy({(*s)->Pid()});
    return got && got->contains((*s)->Pid());
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->contains((*s)->Pid()));
  (void)(*s)->Close();
}

TEST(Lstart, ParsesTheCLocaleFormAndRefusesOthers) {
  auto t = parseLstart("Thu Dec 17 06:00:57 2026");
  ASSERT_TRUE(t);
  auto c = t->Civil();
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 17);
  EXPECT_EQ(c.hour, 6);
  EXPECT_EQ(c.second, 57);
  for (auto bad : {"", "Thu Dec 17 06:00:57", "Xyz Dec 17 06:00:57 2026", "Thu Foo 17 06:00:57 2026",
                   "Thu Dec 17 25:00:57 2026", "Thu Dec 17 06:00 2026"}) {
    EXPECT_FALSE(parseLstart(bad)) << bad;
  }
  auto self = processStartedAt(::getpid());
  ASSERT_TRUE(self);
  EXPECT_LE(self->Sub(base::Time::Now()), std::chrono::seconds(1));
}

// ---- registry ----

struct Clock {
  std::atomic<int64_t> ns{base::Time::Now().UnixNano()};
  base::Time now() const { return base::Time::FromUnixNano(ns.load()); }
  void advance(base::Duration d) { ns += d.count(); }
};

TEST(Registry, SidOfAnotherScopeIsNeverReused) {
  std::mutex mu;
  std::vector<std::string> gone;
  Registry reg(Context::Background(), {WithOnGone([&](const std::string& sid) {
                 std::lock_guard lock(mu);
                 gone.push_back(sid);
               })});
  auto a = reg.EnsureWith("", "ws1", "shell", "/", "", "", "", StartFake());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->second);
  EXPECT_EQ(a->first->ID.size(), 32u);
  auto again = reg.EnsureWith(a->first->ID, "ws1", "shell", "/", "", "", "", StartFake());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first, a->first);
  auto other = reg.EnsureWith(a->first->ID, "ws2", "shell", "/", "", "", "", StartFake());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->second);
  EXPECT_NE(other->first->ID, a->first->ID);
  EXPECT_EQ(reg.LiveCount(), 2);
  EXPECT_FALSE(reg.Close(a->first->ID, "ws2"));
  EXPECT_FALSE(reg.Close("nope", "ws1"));
  EXPECT_EQ(reg.LiveCount(), 2);
  // A refused close lets nothing of the terminal go.
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(gone.empty()) << gone.front();
  }
  EXPECT_TRUE(reg.Close(a->first->ID, "ws1"));
  std::lock_guard lock(mu);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.front(), a->first->ID);
}

TEST(Registry, AShellThatEndsWhenNoThreadCanBeHadIsStillEndedAndReaped) {
  std::mutex mu;
  std::vector<std::string> gone;
  std::condition_variable cv;
  Registry reg(Context::Background(), {WithOnGone([&](const std::string& sid) {
                 std::lock_guard lock(mu);
                 gone.push_back(sid);
                 cv.notify_all();
               })});
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", [] {
    return Start("/bin/sh", {"-c", "read line"}, "", std::vector<std::string>{"PATH=/bin:/usr/bin"});
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto live = r->first;
  const int pid = live->Pid();
  ASSERT_GT(pid, 0);
  // The shell's end comes while the system gives no thread.
  safego::FailThreadStartsForTesting(1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::unique_lock lock(mu);
  const bool ended = cv.wait_for(lock, std::chrono::seconds(20), [&] { return !gone.empty(); });
  safego::FailThreadStartsForTesting(0);
  ASSERT_TRUE(ended) << "the ended shell stayed listed";
  EXPECT_EQ(gone.front(), live->ID);
  EXPECT_EQ(reg.LiveCount(), 0);
  // Its process was waited for: no zombie holds its place.
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
      << "the shell " << pid << " was left unreaped";
}

TEST(Registry, FailedStartRegistersNothing) {
  Registry reg(Context::Background());
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "",
                          []() -> Result<std::unique_ptr<PtySession>> { return Fail(Error("exec: boom")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: boom");
  EXPECT_EQ(reg.LiveCount(), 0);
}

TEST(Registry, ProgramExitClosesTranscriptViewersAndListing) {
  auto store = std::make_shared<FakeStore>();
  std::vector<std::string> gone;
  std::mutex gm;
  Registry reg(Context::Background(), {WithTranscripts(store), WithOnGone([&](const std::string& sid) {
                                         std::lock_guard l(gm);
                                         gone.push_back(sid);
                                       })});
  FakeSession* s = nullptr;
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(&s));
  ASSERT_TRUE(r);
  auto live = r->first;
  auto conn = std::make_shared<FakeConn>();
  ASSERT_TRUE(live->AttachWith(Context::Background(), conn, false, false, true, false));
  s->Push("bye\r\n");
  s->End(3);
  auto tr = store->Of(live->ID);
  ASSERT_TRUE(tr->WaitClosed());
  EXPECT_EQ(tr->reason, "exit");
  EXPECT_EQ(tr->code, 3);
  EXPECT_EQ(tr->out, "bye\r\n");
  EXPECT_TRUE(conn->WaitFor([](FakeConn& c) { return c.closed_status != 0; }));
  EXPECT_EQ(conn->Closed(), std::make_pair(1000, std::string("session ended")));
  EXPECT_EQ(conn->Binary(), "bye\r\n");
  EXPECT_EQ(reg.Attach(live->ID, "ws"), nullptr);
  EXPECT_EQ(reg.LiveCount(), 0);
  // Attaching to the ended session is refused.
  auto late = std::make_shared<FakeConn>();
  auto a = live->AttachWith(Context::Background(), late, false, true, true, false);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "session already ended");
  std::lock_guard l(gm);
  EXPECT_FALSE(gone.empty());
}

TEST(Registry, CloseDeclaresKilledAndShutdownEndsTheRest) {
  auto store = std::make_shared<FakeStore>();
  auto reg = RecordingTo(store);
  auto a = reg->EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  auto b = reg->EnsureWith("", "ws", "claude", "/", "", "", "", StartFake());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(reg->Close(a->first->ID, "ws"));
  EXPECT_FALSE(reg->Close(a->first->ID, "ws"));
  ASSERT_TRUE(store->Of(a->first->ID)->WaitClosed());
  EXPECT_EQ(store->Of(a->first->ID)->reason, "killed");
  reg->Shutdown();
  reg->Shutdown();
  ASSERT_TRUE(store->Of(b->first->ID)->WaitClosed());
  EXPECT_EQ(store->Of(b->first->ID)->reason, "runner-shutdown");
  EXPECT_EQ(reg->LiveCount(), 0);
}

TEST(Registry, ShutdownLetsHeldSessionsGo) {
  auto store = std::make_shared<FakeStore>();
  Registry reg(Context::Background(), {WithTranscripts(store)});
  HeldFake* held = nullptr;
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(&held));
  ASSERT_TRUE(r);
  EXPECT_EQ(reg.HeldCount(), 1);
  reg.Shutdown();
  EXPECT_TRUE(held->disconnected);
  EXPECT_EQ(held->closes, 0);
  auto tr = store->Of(r->first->ID);
  EXPECT_TRUE(tr->released);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(tr->closed);
}

TEST(Registry, OverflowEvictsTheEarliestDetachedIdleSession) {
  Clock clock;
  Registry reg(Context::Background(), {WithClock([&] { return clock.now(); })});
  std::vector<FakeSession*> sess(kMaxLive, nullptr);
  std::vector<std::shared_ptr<Live>> lives;
  for (int i = 0; i < kMaxLive; ++i) {
    auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(&sess[i], 100 + i));
    ASSERT_TRUE(r);
    lives.push_back(r->first);
    clock.advance(1s);
  }
  // Every session but 3 and 7 keeps printing; those two stay silent.
  clock.advance(20min);
  for (int i = 0; i < kMaxLive; ++i) {
    if (i != 3 && i != 7) lives[i]->deliver("x");
  }
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(reg.Attach(lives[3]->ID, "ws"), nullptr);
  EXPECT_NE(reg.Attach(lives[7]->ID, "ws"), nullptr);
  EXPECT_TRUE(testutil::Eventually([&] { return sess[3]->closes > 0; }));
  EXPECT_EQ(reg.LiveCount(), kMaxLive);
}

TEST(Registry, FullRegistryWithoutCandidatesRefusesAndEvictsNothing) {
  Clock clock;
  std::set<int> busy;
  Registry reg(Context::Background(),
               {WithClock([&] { return clock.now(); }),
                WithOccupancy([&](const std::vector<int>&) -> std::optional<std::set<int>> { return busy; })});
  std::vector<std::shared_ptr<Live>> lives;
  for (int i = 0; i < kMaxLive; ++i) {
    auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(nullptr, 100 + i));
    ASSERT_TRUE(r);
    lives.push_back(r->first);
  }
  clock.advance(20min);
  // All silent, but each runs something.
  for (int i = 0; i < kMaxLive; ++i) busy.insert(100 + i);
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kTooManyMessage);
  EXPECT_EQ(reg.LiveCount(), kMaxLive);
  // An attached viewer keeps its session; a silent unoccupied one goes.
  busy.erase(105);
  auto conn = std::make_shared<FakeConn>();
  ASSERT_TRUE(lives[5]->AttachWith(Context::Background(), conn, true, false, false, false));
  EXPECT_FALSE(reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake()));
  busy.erase(106);
  EXPECT_TRUE(reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake()));
  EXPECT_EQ(reg.Attach(lives[6]->ID, "ws"), nullptr);
  EXPECT_NE(reg.Attach(lives[5]->ID, "ws"), nullptr);
}

TEST(Registry, SweepEndsSessionsDetachedOverTwelveHours) {
  Clock clock;
  auto store = std::make_shared<FakeStore>();
  Registry reg(Context::Background(), {WithClock([&] { return clock.now(); }), WithTranscripts(store)});
  auto idle = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  auto guarded = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  auto watched = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  ASSERT_TRUE(idle && guarded && watched);
  auto guest = std::make_shared<FakeConn>();
  auto g = watched->first->AttachGuest(Context::Background(), guest, kWatch);
  ASSERT_TRUE(g);
  auto viewer = std::make_shared<FakeConn>();
  ASSERT_TRUE(guarded->first->AttachWith(Context::Background(), viewer, false, false, true, false));
  // Exactly 12 hours is not over 12 hours.
  clock.advance(12h);
  reg.sweep(clock.now());
  EXPECT_EQ(reg.LiveCount(), 3);
  clock.advance(1s);
  reg.sweep(clock.now());
  EXPECT_EQ(reg.Attach(idle->first->ID, "ws"), nullptr);
  // A session watched only by guests is idle too.
  EXPECT_EQ(reg.Attach(watched->first->ID, "ws"), nullptr);
  EXPECT_NE(reg.Attach(guarded->first->ID, "ws"), nullptr);
  ASSERT_TRUE(store->Of(idle->first->ID)->WaitClosed());
  EXPECT_EQ(store->Of(idle->first->ID)->reason, "evicted");
}

TEST(Registry, GuestLeavingRestartsTheDetachClock) {
  Clock clock;
  Registry reg(Context::Background(), {WithClock([&] { return clock.now(); })});
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake());
  ASSERT_TRUE(r);
  auto guest = std::make_shared<FakeConn>();
  auto g = r->first->AttachGuest(Context::Background(), guest, kDrive);
  ASSERT_TRUE(g);
  clock.advance(11h);
  r->first->DetachGuest(*g);
  clock.advance(2h);
  reg.sweep(clock.now());
  EXPECT_NE(reg.Attach(r->first->ID, "ws"), nullptr);
  clock.advance(11h);
  reg.sweep(clock.now());
  EXPECT_EQ(reg.Attach(r->first->ID, "ws"), nullptr);
}

TEST(LiveInfo, FreshSessionListsZeroTimeAndScopedListingOmitsPlaces) {
  Registry reg(Context::Background());
  auto r = reg.EnsureWith("", "ws", "claude", "/tmp", "desk-1", "", "", StartFake());
  ASSERT_TRUE(r);
  sys::procstats::Snapshot none;
  auto scoped = reg.enrichedWith("ws", &none);
  ASSERT_EQ(scoped.size(), 1u);
  std::string j = base::Marshal(ToJSON(scoped[0]));
  EXPECT_NE(j.find("\"lastOutput\":\"0001-01-01T00:00:00Z\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"busy\":false"), std::string::npos);
  for (auto key : {"scope", "cwd", "desk", "bytes", "pid", "waiting"}) {
    EXPECT_EQ(j.find(std::string("\"") + key + "\""), std::string::npos) << key << " in " << j;
  }
  r->first->deliver("hello");
  auto all = reg.enrichedWith("", &none);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Busy);
  EXPECT_EQ(all[0].Bytes, 5);
  EXPECT_EQ(all[0].Scope, "ws");
  EXPECT_EQ(all[0].Cwd, "/tmp");
  EXPECT_EQ(all[0].Desk, "desk-1");
  EXPECT_TRUE(reg.enrichedWith("other", &none).empty());
  r->first->SetThread("0123abcd-0000-0000-0000-000000000000", "");
  auto t = reg.enrichedWith("ws", &none);
  EXPECT_EQ(t[0].ThreadAgent, "claude");
}

// The light listing keeps what the sessions say of themselves (place,
// output, waiting) and leaves out what a look at the machine adds: the
// folder probe is not asked and the process figures stay zero.
TEST(LiveInfo, ListedLeavesOutTheLookAtTheMachine) {
  std::atomic<int> probes{0};
  Registry reg(Context::Background(),
               {WithWhereabouts(
                   [&](const std::vector<WhereAsk>& asks) {
                     ++probes;
                     std::map<std::string, Whereabouts> out;
                     for (const auto& a : asks) out[a.SID] = Whereabouts{.Cwd = "/now", .Branch = "main", .GitRoot = "", .Proc = ""};
                     return out;
                   },
                   nullptr),
                WithWaiting([](std::string_view tail) { return tail.ends_with("? "); })});
  auto r = reg.EnsureWith("", "ws", "shell", "/start", "desk-1", "", "", StartFake(nullptr, 10));
  ASSERT_TRUE(r);
  r->first->deliver("Proceed? ");
  sys::procstats::Snapshot snap = sys::procstats::Parse("10 1 100 1.5 zsh\n");
  auto full = reg.enrichedWith("", &snap);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(full[0].CwdNow, "/now");
  EXPECT_EQ(full[0].RSSKb, 100);

  auto light = reg.listed("");
  EXPECT_EQ(probes.load(), 1);
  ASSERT_EQ(light.size(), 1u);
  EXPECT_EQ(light[0].SID, full[0].SID);
  EXPECT_EQ(light[0].Scope, "ws");
  EXPECT_EQ(light[0].Cwd, "/start");
  EXPECT_EQ(light[0].Bytes, 9);
  EXPECT_EQ(light[0].Pid, 10);
  EXPECT_EQ(light[0].Busy, full[0].Busy);
  EXPECT_EQ(light[0].Waiting, full[0].Waiting);
  EXPECT_TRUE(light[0].CwdNow.empty());
  EXPECT_EQ(light[0].RSSKb, 0);
  EXPECT_EQ(light[0].Procs, 0);
  EXPECT_TRUE(reg.listed("other").empty());
}

// The listing's key stays while nothing listed("") reads changes, and
// changes with each thing that does: output, a viewer or a guest coming
// or going, the linked thread, a session more or less, the output's
// question once it has been looked at.
TEST(LiveInfo, ListedKeyChangesWithWhatTheListingReads) {
  Clock clock;
  Registry reg(Context::Background(), {WithClock([&] { return clock.now(); }),
                                       WithWaiting([](std::string_view tail) { return tail.ends_with("? "); })});
  std::string key;
  reg.ListedKey(key);
  const std::string empty = key;
  std::vector<std::string> seen = {empty};
  const auto next = [&](std::string_view what) {
    std::string k;
    reg.ListedKey(k);
    std::string again;
    reg.ListedKey(again);
    EXPECT_EQ(k, again) << what;  // nothing changed between the two
    for (const auto& s : seen) EXPECT_NE(k, s) << what;
    seen.push_back(k);
  };
  auto a = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(nullptr, 10));
  ASSERT_TRUE(a);
  next("a session");
  auto b = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(nullptr, 11));
  ASSERT_TRUE(b);
  next("a second session");
  a->first->deliver("x");
  next("output");
  clock.advance(1s);
  a->first->deliver("Proceed? ");
  next("more output");
  (void)reg.listed("");
  next("its question looked at");
  (void)reg.listed("");
  std::string k;
  reg.ListedKey(k);
  EXPECT_EQ(k, seen.back());  // looked at again: nothing new
  auto guest = std::make_shared<FakeConn>();
  auto g = a->first->AttachGuest(Context::Background(), guest, kWatch);
  ASSERT_TRUE(g);
  next("a guest");
  a->first->DetachGuest(*g);
  reg.ListedKey(k);
  EXPECT_EQ(k, seen[seen.size() - 2]);  // as before the guest came
  ASSERT_TRUE(b->first->AttachWith(Context::Background(), std::make_shared<FakeConn>(), false, false, true, false));
  next("a viewer");
  b->first->SetThread("0123abcd-0000-0000-0000-000000000000", "codex");
  next("a thread");
  ASSERT_TRUE(reg.Close(a->first->ID, "ws"));
  next("a session closed");
}

TEST(LiveInfo, ProcessFiguresComeFromTheTreeOfTheProgram) {
  Registry reg(Context::Background());
  auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", StartFake(nullptr, 10));
  ASSERT_TRUE(r);
  sys::procstats::Snapshot snap = sys::procstats::Parse(
      "10 1 100 1.5 zsh\n"
      "11 10 200 2.5 vim\n"
      "12 11 50 0.5 sh\n"
      "13 1 999 9 other\n");
  auto got = reg.enrichedWith("ws", &snap);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RSSKb, 350);
  EXPECT_EQ(got[0].Procs, 3);
  EXPECT_DOUBLE_EQ(got[0].CPU, 4.5);
}

TEST(LiveInfo, WaitingIsComputedOnNewOutputOnly) {
  std::atomic<int> calls{0};
  Clock clock;
  Registry reg(Context::Background(), {WithClock([&] { return clock.now(); }),
                                       WithWaiting([&](std::string_view tail) {
                                         ++calls;
                                         return tail.ends_with("? ");
                                       })});
  auto r = reg.EnsureWith("", "ws", "claude", "/", "", "", "", StartFake());
  ASSERT_TRUE(r);
  sys::procstats::Snapshot none;
  r->first->deliver("Proceed? ");
  clock.advance(10s);
  EXPECT_TRUE(reg.enrichedWith("ws", &none)[0].Waiting);
  EXPECT_TRUE(reg.enrichedWith("ws", &none)[0].Waiting);
  EXPECT_EQ(calls.load(), 1);
  r->first->deliver("working...");
  EXPECT_FALSE(reg.enrichedWith("ws", &none)[0].Waiting);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace qvl::terminal
