#include "runner/internal/terminals/terminal/viewer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/prompted_shell_test.hpp"
#include "runner/internal/terminals/terminal/test_support.hpp"

namespace qvl::terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeSession;

struct Fixture : ::testing::Test {
  Registry reg{Context::Background()};
  FakeSession* sess = nullptr;
  std::shared_ptr<Live> live;

  void open(std::string seed = "") {
    auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", seed, testing::StartFake(&sess));
    ASSERT_TRUE(r);
    live = r->first;
  }
  void SetUp() override { open(); }

  std::shared_ptr<FakeConn> attach(bool take, bool wheel, bool hello = false) {
    auto c = std::make_shared<FakeConn>();
    EXPECT_TRUE(live->AttachWith(Context::Background(), c, false, hello, take, wheel));
    return c;
  }
};

// Waits for a text message equal to `want` among those `c` received.
bool got(FakeConn& c, const std::string& want) {
  return c.WaitFor([&](FakeConn& f) {
    for (auto& t : f.texts) {
      if (t == want) return true;
    }
    return false;
  });
}

TEST_F(Fixture, SecondTakerHoldsTheWheelAndTheFirstIsTold) {
  auto a = attach(true, true);
  EXPECT_TRUE(got(*a, R"({"type":"wheel","holder":true})"));
  auto b = attach(true, true);
  EXPECT_TRUE(got(*b, R"({"type":"wheel","holder":true})"));
  EXPECT_TRUE(got(*a, R"({"type":"wheel","holder":false})"));
  live->Detach(b.get());
  EXPECT_TRUE(got(*a, R"({"type":"wheel","holder":false,"free":true})"));
}

TEST_F(Fixture, ViewerWithoutWheelIsClosedWhenAnotherTakes) {
  auto old = attach(true, false);
  auto b = attach(true, true);
  EXPECT_TRUE(old->WaitFor([](FakeConn& f) { return f.closed_status != 0; }));
  EXPECT_EQ(old->Closed(), std::make_pair(1008, std::string("session attached elsewhere")));
  EXPECT_TRUE(old->Texts().empty());  // it never understood wheel messages
}

TEST_F(Fixture, ViewerAttachingWithoutTakeIsToldTheState) {
  live->deliver("prompt$ ");
  auto watcher = attach(false, true, true);
  EXPECT_TRUE(got(*watcher, R"({"type":"wheel","holder":false,"free":true})"));
  auto texts = watcher->Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"type":"hello","sid":")" + live->ID + R"(","cmd":"shell","resumed":false})");
  EXPECT_EQ(watcher->Binary(), "prompt$ ");
  // Once another holds the wheel, a newcomer without take hears so.
  auto holder = attach(true, true);
  auto late = attach(false, true);
  EXPECT_TRUE(got(*late, R"({"type":"wheel","holder":false})"));
}

TEST_F(Fixture, FirstKeystrokeTakesAFreeWheelOthersAreDropped) {
  auto a = attach(false, true);
  auto b = attach(false, true);
  auto wa = live->InputFrom(a.get(), "ls\r");
  ASSERT_TRUE(wa);
  EXPECT_TRUE(*wa);
  auto wb = live->InputFrom(b.get(), "rm -rf /\r");
  ASSERT_TRUE(wb);
  EXPECT_FALSE(*wb);
  EXPECT_EQ(sess->Typed(), "ls\r");
  EXPECT_NE(live->typedAt.load(), 0);
  EXPECT_NE(live->enterAt.load(), 0);
  // A stranger's connection is no viewer.
  FakeConn stranger;
  auto ws = live->InputFrom(&stranger, "x");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(*ws);
}

TEST_F(Fixture, SmallResizeIgnoredHolderResizeReachesEveryWheelViewer) {
  auto holder = attach(true, true);
  auto other = attach(false, true);
  auto small = live->ResizeFrom(holder.get(), 40, 15);
  ASSERT_TRUE(small);
  EXPECT_FALSE(*small);
  auto not_holder = live->ResizeFrom(other.get(), 50, 100);
  ASSERT_TRUE(not_holder);
  EXPECT_FALSE(*not_holder);
  EXPECT_TRUE(sess->Sizes().empty());
  auto big = live->ResizeFrom(holder.get(), 40, 120);
  ASSERT_TRUE(big);
  EXPECT_TRUE(*big);
  EXPECT_EQ(sess->Sizes(), (std::vector<std::pair<uint16_t, uint16_t>>{{40, 120}}));
  EXPECT_TRUE(got(*holder, R"({"type":"wheel","holder":true,"cols":120,"rows":40})"));
  EXPECT_TRUE(got(*other, R"({"type":"wheel","holder":false,"cols":120,"rows":40})"));
  // The other viewer's recorded size applies when it takes the wheel.
  EXPECT_TRUE(live->Take(other.get()));
  EXPECT_EQ(sess->Sizes().back(), std::make_pair(uint16_t{50}, uint16_t{100}));
}

TEST_F(Fixture, GuestsAreLimitedAndDriveGuestsType) {
  auto holder = attach(true, true);
  std::vector<std::shared_ptr<FakeConn>> conns;
  std::vector<std::shared_ptr<Viewer>> guests;
  for (int i = 0; i < kMaxGuests; ++i) {
    conns.push_back(std::make_shared<FakeConn>());
    auto g = live->AttachGuest(Context::Background(), conns.back(), i == 0 ? kDrive : kWatch);
    ASSERT_TRUE(g);
    guests.push_back(*g);
  }
  // The hello goes out as the guest's first frame.
  ASSERT_TRUE(conns[0]->WaitFor([](FakeConn& f) { return !f.texts.empty(); }));
  EXPECT_EQ(conns[0]->Texts().at(0),
            R"({"type":"hello","sid":")" + live->ID + R"(","cmd":"shell","resumed":true,"guest":true,"access":"drive"})");
  auto ninth = live->AttachGuest(Context::Background(), std::make_shared<FakeConn>(), kWatch);
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), ErrTooManyGuests));
  auto bad = live->AttachGuest(Context::Background(), std::make_shared<FakeConn>(), "admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "guest access must be watch or drive");
  // A drive guest types through Write even while a viewer holds the wheel.
  ASSERT_TRUE(live->Write("echo guest\r"));
  EXPECT_EQ(sess->Typed(), "echo guest\r");
  // A guest never holds the wheel.
  EXPECT_FALSE(*live->InputFrom(conns[1].get(), "x"));
  live->DetachGuest(guests[0]);
  EXPECT_TRUE(live->AttachGuest(Context::Background(), std::make_shared<FakeConn>(), kWatch));
}

TEST_F(Fixture, HelloSaysFirstForASeededSession) {
  open("fix the build");
  auto c = attach(true, false, true);
  ASSERT_TRUE(c->WaitFor([](FakeConn& f) { return !f.texts.empty(); }));
  auto texts = c->Texts();
  EXPECT_EQ(texts[0], R"({"type":"hello","sid":")" + live->ID + R"(","cmd":"shell","resumed":false,"first":true})");
  // An empty ring sends no backlog message: the first output is the first
  // binary message.
  live->deliver("x");
  ASSERT_TRUE(c->WaitFor([](FakeConn& f) { return f.binary == "x"; }));
  EXPECT_EQ(c->binaries, 1);
}

TEST_F(Fixture, SlowViewerIsDroppedAndTheTerminalNeverWaits) {
  auto fast = attach(true, true);
  auto slow = std::make_shared<FakeConn>();
  ASSERT_TRUE(live->AttachWith(Context::Background(), slow, false, false, false, false));
  // Fill the slow viewer's queue faster than it can drain: hold its lock so
  // its writer stalls inside Write.
  {
    std::unique_lock lock(slow->mu_);
    // Chunks too big to join one another: each takes a frame of its own.
    const std::string chunk(kCoalesce, 'x');
    for (int i = 0; i < 300; ++i) {
      live->deliver(chunk);
      // The fast viewer keeps up: never more than a few frames behind.
      const size_t sent = static_cast<size_t>(i + 1) * kCoalesce;
      ASSERT_TRUE(fast->WaitFor([&](FakeConn& f) { return f.binary.size() + 4 * kCoalesce >= sent; }));
    }
  }
  EXPECT_TRUE(slow->WaitFor([](FakeConn& f) { return f.closed_status != 0; }));
  EXPECT_EQ(slow->Closed(), std::make_pair(1008, std::string("viewer too slow")));
  EXPECT_TRUE(fast->WaitFor([](FakeConn& f) { return f.binary.size() == 300 * kCoalesce; }));
  EXPECT_EQ(fast->closed_status, 0);
}

TEST_F(Fixture, BurstOfSmallReadsJoinsFramesOfAViewerThatIsBehind) {
  auto behind = std::make_shared<FakeConn>();
  ASSERT_TRUE(live->AttachWith(Context::Background(), behind, false, false, false, false));
  {
    std::unique_lock lock(behind->mu_);
    for (int i = 0; i < 5000; ++i) live->deliver("0123456789");
  }
  EXPECT_TRUE(behind->WaitFor([](FakeConn& f) { return f.binary.size() == 50000; }));
  EXPECT_EQ(behind->closed_status, 0);
  EXPECT_LT(behind->binaries, 10);
}

TEST_F(Fixture, FailedWriteDropsTheViewer) {
  auto c = attach(false, false);
  c->fail_writes = true;
  live->deliver("boom");
  EXPECT_TRUE(c->WaitFor([](FakeConn& f) { return f.closed_status != 0; }));
  EXPECT_EQ(c->Closed(), std::make_pair(1011, std::string("viewer write failed")));
  auto info = reg.enrichedWith("ws");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_FALSE(info[0].Attached);
}

// Keystrokes over the socket: what the terminal takes at once is typed at
// once, the rest of each message follows through the typist, and nothing is
// lost or reordered across messages.
TEST_F(Fixture, KeystrokesTheTerminalTakesOnlyInPartArriveWholeAndInOrder) {
  sess->TakeNow(3);
  net::testing::TestServer srv([this](net::ResponseWriter& w, net::Request& req) { ServeLive(w, req, live, true); });
  auto ws = net::DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/term");
  ASSERT_TRUE(ws) << ws.error().Message();
  for (const char* msg : {"abcdefgh", "ij", "klmnop"}) ASSERT_TRUE((*ws)->Write(msg, true));
  testutil::Eventually([&] { return sess->Typed() == "abcdefghijklmnop"; });
  EXPECT_EQ(sess->Typed(), "abcdefghijklmnop");
  EXPECT_EQ(sess->NowCalls(), 3);
}

// A session whose echo a thread of its own writes, kept on one CPU with
// the thread that types, as the kernel worker that a write to a terminal
// wakes may be queued on the typing thread's CPU.
class EchoOnOneCpu : public PtySession {
 public:
  explicit EchoOnOneCpu(int cpu) : closing_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    echo_ = std::jthread([this, cpu](std::stop_token stop) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      std::unique_lock lock(mu_);
      while (cv_.wait(lock, stop, [&] { return !keys_.empty(); })) {
        const std::string k = std::exchange(keys_, {});
        lock.unlock();
        (void)!::write(fds_[1], k.data(), k.size());
        lock.lock();
      }
    });
  }
  ~EchoOnOneCpu() override {
    echo_.request_stop();
    echo_.join();
    for (int f : fds_) {
      if (f >= 0) ::close(f);
    }
    if (closing_ >= 0) ::close(closing_);
  }
  EchoOnOneCpu(const EchoOnOneCpu&) = delete;
  EchoOnOneCpu& operator=(const EchoOnOneCpu&) = delete;

  // Both descriptors were made, so a read can wait on them without a time
  // limit.
  [[nodiscard]] bool ok() const { return fds_[0] >= 0 && closing_ >= 0; }

  Result<> Close() override {
    closed_.store(true);
    // Wakes a read waiting for echo at once.
    const uint64_t one = 1;
    (void)!::write(closing_, &one, sizeof one);
    return Ok();
  }
  std::optional<int> ExitCode() override { return std::nullopt; }
  int Pid() override { return 0; }
  Result<> Resize(uint16_t, uint16_t) override { return Ok(); }
  Result<size_t> Write(std::string_view data) override { return WriteNow(data); }
  Result<size_t> WriteNow(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      keys_ += data;
    }
    cv_.notify_one();
    return data.size();
  }
  int OutputFD() override { return fds_[0]; }
  Result<size_t> ReadNow(char* buf, size_t n) override {
    const ssize_t got = ::read(fds_[0], buf, n);
    return got > 0 ? static_cast<size_t>(got) : size_t{0};
  }
  Result<size_t> Read(char* buf, size_t n) override {
    while (!closed_.load()) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {closing_, POLLIN, 0}};
      (void)::poll(p, 2, -1);
      if (auto k = ReadNow(buf, n); *k > 0) return k;
    }
    return Fail(Error("closed", ErrEOF));
  }

 private:
  int fds_[2] = {-1, -1};
  // Readable once Close was called.
  int closing_ = -1;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string keys_;
  std::atomic<bool> closed_{false};
  std::jthread echo_;
};

// The wait for a keystroke's echo gives way to what makes the echo: with
// both on one CPU, each key's echo has reached the terminal's backlog by
// the time the typing call returns, instead of coming only once the wait
// ran out.
TEST_F(Fixture, EchoMadeOnTheTypingThreadsCpuComesWithinTheTypingCall) {
  // This thread keeps to one CPU for the test, and to its own CPUs again
  // after it.
  struct Pinned {
    cpu_set_t before{};
    bool ok = false;
    explicit Pinned(int cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ok = ::sched_getaffinity(0, sizeof before, &before) == 0 && ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~Pinned() {
      if (ok) (void)::sched_setaffinity(0, sizeof before, &before);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
  };
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  Pinned pinned(cpu);
  ASSERT_TRUE(pinned.ok);
  // Each key on a terminal of its own: a wait that saw no echo makes the
  // terminal's next keys wait less, and one key taken from both by a busy
  // machine should not decide the others.
  int within = 0;
  constexpr int kKeys = 30;
  for (int i = 0; i < kKeys; ++i) {
    auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", [cpu]() -> Result<std::unique_ptr<PtySession>> {
      auto s = std::make_unique<EchoOnOneCpu>(cpu);
      if (!s->ok()) return Fail(Error("echo session: no pipe or eventfd"));
      return std::unique_ptr<PtySession>(std::move(s));
    });
    ASSERT_TRUE(r);
    auto echoing = r->first;
    auto c = std::make_shared<FakeConn>();
    ASSERT_TRUE(echoing->AttachWith(Context::Background(), c, false, false, true, false));
    const std::string key(1, static_cast<char>('A' + i));
    ASSERT_EQ(echoing->TypeNow(c.get(), key), 1u);
    if (echoing->Backlog() == key) ++within;
    // The echo comes once, however it came.
    ASSERT_TRUE(c->WaitFor([&](FakeConn& f) { return f.binary == key; }));
    EXPECT_EQ(echoing->Backlog(), key);
    ASSERT_TRUE(reg.Close(echoing->ID, "ws"));
  }
  // Without the way given, most keys' echo waits for the end of the wait
  // or of this thread's turn on the CPU, whichever comes first; a busy
  // machine may still take the CPU from both for some keys.
  EXPECT_GE(within, kKeys / 2);
}

// ---- over a real WebSocket, with a real shell ----

struct SocketFixture : ::testing::Test {
  Registry reg{Context::Background()};
  std::shared_ptr<Live> live;
  std::unique_ptr<net::testing::TestServer> srv;

  void SetUp() override {
    auto r = reg.EnsureWith("", "ws", "shell", "/", "", "", "", testing::StartPromptedShell("/"));
    ASSERT_TRUE(r) << r.error().Message();
    live = r->first;
    srv = std::make_unique<net::testing::TestServer>([this](net::ResponseWriter& w, net::Request& req) {
      if (req.Path() == "/gone") {
        ServeGone(w, req, "abc", GoneRecord{.Cmd = "shell", .Reason = "killed", .Code = 0, .Ended = {}, .Bytes = 0, .Cwd = {},
                                               .Preview = {}, .Thread = {}, .Agent = {}});
        return;
      }
      ServeLive(w, req, live, true);
    });
  }

  std::unique_ptr<net::WebSocket> dial(std::string query) {
    auto ws = net::DialWebSocket(Context::Background(),
                                 "ws://127.0.0.1:" + std::to_string(srv->Port()) + "/term?" + query);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().Message());
    return ws ? std::move(*ws) : nullptr;
  }
};

TEST_F(SocketFixture, ViewerGetsHelloAndBacklogTypesAndSeesOutput) {
  live->deliver("backlog-line\r\n");
  auto ws = dial("hello=1&wheel=1");
  ASSERT_TRUE(ws);
  auto hello = ws->Read();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->binary);
  auto h = base::Unmarshal(hello->data);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["type"].as_string(), "hello");
  EXPECT_EQ((*h)["sid"].as_string(), live->ID);
  EXPECT_TRUE((*h)["resumed"].as_bool());
  auto backlog = ws->Read();
  ASSERT_TRUE(backlog);
  EXPECT_TRUE(backlog->binary);
  EXPECT_NE(backlog->data.find("backlog-line"), std::string::npos);
  ASSERT_TRUE(ws->Write(R"({"type":"resize","cols":100,"rows":30})", false));
  ASSERT_TRUE(ws->Write("echo out$((6*7))\r", true));
  EXPECT_TRUE(net::testing::ReadWebSocketUntil(*ws, "out42"));

  // A second viewer that does not take the wheel cannot type.
  auto second = dial("take=0&wheel=1");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Write("echo intruder$((1+1))\r", true));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ws->Write("echo again$((2+3))\r", true));
  std::string texts;
  EXPECT_TRUE(net::testing::ReadWebSocketUntil(*second, "again5", &texts));
  EXPECT_EQ(live->Backlog().find("intruder2"), std::string::npos);
  EXPECT_NE(texts.find(R"("holder":false)"), std::string::npos) << texts;
  EXPECT_EQ(live->Size(), std::make_pair(uint16_t{30}, uint16_t{100}));

  // Ending the session closes both sockets with 1000 "session ended".
  EXPECT_TRUE(reg.Close(live->ID, "ws"));
  for (auto* s : {ws.get(), second.get()}) {
    for (;;) {
      auto m = s->Read();
      if (!m) break;
    }
    ASSERT_TRUE(s->PeerClose());
    EXPECT_EQ(s->PeerClose()->code, 1000);
    EXPECT_EQ(s->PeerClose()->reason, "session ended");
  }
}

// Keys sent one message each: every key's echo comes back before the next
// key goes, once, and the backlog holds exactly what the viewer was sent.
TEST_F(SocketFixture, KeysSentAloneEachComeBackOnce) {
  auto ws = dial("wheel=1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write("PS1='% '; echo set$((2))\r", true));
  std::string all;
  for (int i = 0; i < 100 && all.find("set2\r\n% ") == std::string::npos; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m);
    if (m->binary) all += m->data;
  }
  const std::string keys = "xxyyz 0123456789 zz";
  std::string seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(ws->Write(keys.substr(i, 1), true));
    while (seen.size() <= i) {
      auto m = ws->Read();
      ASSERT_TRUE(m);
      if (m->binary) seen += m->data;
    }
    ASSERT_EQ(seen, keys.substr(0, i + 1));
  }
  all += seen;
  EXPECT_EQ(live->Backlog(), all);
}

TEST_F(SocketFixture, GoneSocketSendsItsOneMessage) {
  auto ws = net::DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(srv->Port()) + "/gone");
  ASSERT_TRUE(ws);
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"gone","sid":"abc","cmd":"shell","reason":"killed","code":0})");
  EXPECT_FALSE((*ws)->Read());
  ASSERT_TRUE((*ws)->PeerClose());
  EXPECT_EQ((*ws)->PeerClose()->reason, "session gone");
}

}  // namespace
}  // namespace qvl::terminal
