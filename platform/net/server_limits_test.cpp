// What a hostile local client can do to the server, and what it must not
// achieve: end the process, take every descriptor or thread, hold memory
// without bound, or keep well-behaved clients out.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawClient;
using testing::TestServer;

void Ok(ResponseWriter& w, Request& r) { (void)w.Write("ok:" + r.Path()); }

// A request on a fresh connection answers 200 with the path.
void ExpectServes(int port, std::string_view path = "/healthz") {
  RawClient c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
  std::string resp = c.ReadResponse();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp.substr(0, 200);
  EXPECT_TRUE(resp.ends_with("ok:" + std::string(path))) << resp.substr(0, 200);
}

using testutil::Eventually;

// A stream of /events: one event, then held until `release` is set or the
// client goes; `streaming` counts the streams that began.
void HoldStream(ResponseWriter& w, Request& r, Latch& release, std::atomic<int>& streaming) {
  (void)w.Write("data: hello\n\n");
  (void)w.Flush();
  ++streaming;
  while (!release.IsSet() && !r.Context().Done()) (void)r.Context().WaitFor(20ms);
}

// Opens `n` streams of /events on `port` into `streams`, each read to its
// first event, and waits until the handler has counted them all.
void OpenStreams(int port, int n, const std::atomic<int>& streaming, std::vector<std::unique_ptr<RawClient>>& streams) {
  for (int i = 0; i < n; ++i) {
    streams.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(streams.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& st : streams) ASSERT_TRUE(st->ReadUntil("data: hello"));
  ASSERT_TRUE(Eventually([&] { return streaming.load() == n; }));
}

// A server whose /events requests are streams held by `HoldStream`; every
// other path answers "ok:<path>", after `work` when one is given. Its idle
// threads end after `idle_timeout`.
struct StreamingServer {
  explicit StreamingServer(std::chrono::milliseconds idle_timeout, std::chrono::milliseconds work = 0ms)
      : s(
            [this, work](ResponseWriter& w, Request& r) {
              if (r.Path() == "/events") return HoldStream(w, r, release, streaming);
              if (work > 0ms) std::this_thread::sleep_for(work);
              Ok(w, r);
            },
            [idle_timeout] {
              ServerOptions opts;
              opts.worker_idle_timeout = idle_timeout;
              return opts;
            }()) {}
  Latch release;
  std::atomic<int> streaming{0};
  TestServer s;
};

size_t ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST(ServerLimitsTest, OversizedHeaderFieldsAnswer431AndTheServerLivesOn) {
  TestServer s(Ok);
  struct Case {
    std::string what;
    std::string request;
    std::string want;
  };
  const std::string big(65534, 'a');
  const std::vector<Case> cases = {
      {"value of 65,534 bytes", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"name of 65,534 bytes", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"value of 200 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 << 10, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"two thousand fields", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string f;
         for (int i = 0; i < 2000; ++i) f += fmt::format("X-F{}: v\r\n", i);
         return f;
       }() + "\r\n",
       "HTTP/1.1 431 "},
      {"value of 20 KiB is fine", "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(20 << 10, 'c') + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawClient cl(s.Port());
    ASSERT_TRUE(cl.Send(c.request)) << c.what;
    ASSERT_TRUE(cl.ReadUntil("\r\n\r\n")) << c.what;
    EXPECT_TRUE(cl.buffer().starts_with(c.want)) << c.what << ": " << cl.buffer().substr(0, 80);
    if (c.want.find("431") != std::string::npos) {
      EXPECT_TRUE(cl.WaitEOF()) << c.what;
    }
  }
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, MalformedBodiesFailTheReadNotTheServer) {
  std::atomic<int> failed_reads{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    if (!body) {
      ++failed_reads;
      return Error(w, "bad body", 400);
    }
    (void)w.Write("ok:" + r.Path());
  });
  const std::vector<std::string> bodies = {
      // A chunk-size line that never ends.
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100 << 10, '1'),
      // Not a chunk size at all.
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      // Trailers that never end.
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
          std::string(100 << 10, 't'),
  };
  for (const auto& b : bodies) {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send(b));
    std::string resp = c.ReadResponse();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 ")) << resp.substr(0, 80);
    EXPECT_TRUE(c.WaitEOF());
  }
  EXPECT_EQ(failed_reads.load(), 3);
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, AThrowingHandlerClosesItsConnectionOnly) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    Ok(w, r);
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.WaitEOF());
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, IdleConnectionsHoldNoThreadOfTheirOwn) {
  TestServer s(Ok);
  ExpectServes(s.Port());
  size_t threads_before = ProcessThreads();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(idle.back()->Connected());
  }
  // Half of them start a header and never finish it.
  for (size_t i = 0; i < idle.size(); i += 2) ASSERT_TRUE(idle[i]->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(Eventually([&] { return s.server().Stats().connections >= 300; }))
      << s.server().Stats().connections;
  EXPECT_LT(ProcessThreads(), threads_before + 20);
  EXPECT_LT(s.server().Stats().workers, 20u);
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, ManyIdleConnectionsPastTheUsualFileLimitLeaveRoomForOthers) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 4096) GTEST_SKIP() << "hard limit on open files is only " << rl.rlim_max;
  rlimit low = rl;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  TestServer s(Ok);
  // Serving raises the soft limit to the hard one.
  ASSERT_TRUE(Eventually([&] {
    rlimit now{};
    return getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur == rl.rlim_max;
  }));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return s.server().Stats().connections >= 1100; }))
      << s.server().Stats().connections;
  ExpectServes(s.Port());
  // The idle ones are still there, and still served.
  ASSERT_TRUE(idle[7]->Send("GET /seven HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle[7]->ReadResponse().ends_with("ok:/seven"));
}

TEST(ServerLimitsTest, OutOfDescriptorsAWaitingClientIsRefusedAndTheLoopSleepsUntilThereIsRoom) {
  TestServer s(Ok);
  ExpectServes(s.Port());
  // The server closes that connection's descriptor on its own time: a
  // descriptor it frees after the filling below would let a client in.
  ASSERT_TRUE(Eventually([&] { return s.server().Stats().connections == 0; }));
  // The clients' sockets are made while there is room; they connect only
  // once the process has no descriptor left.
  constexpr int kClients = 3;
  int clients[kClients];
  for (int& fd : clients) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  std::vector<int> fillers;
  {
    rlimit low = rl;
    low.rlim_cur = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      low.rlim_cur = std::max<rlim_t>(low.rlim_cur, std::stoul(e.path().filename().string()) + 1);
    }
    low.rlim_cur += 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  }
  const auto give_back = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  };
  // Each client that comes while there is no room is refused at once,
  // not left waiting unseen.
  for (int fd : clients) {
    ASSERT_TRUE(testing::ConnectLoopback(fd, s.Port()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the client was neither served nor refused";
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  }
  // With no client waiting, the accepting loop waits for the next one
  // instead of asking for a descriptor it cannot have over and over.
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  std::this_thread::sleep_for(50ms);  // past the refusals under way
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  const auto used = cpu() - before;
  give_back();
  for (int fd : clients) ::close(fd);
  EXPECT_LT(used, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms of CPU";
  // With room again, clients are served as before.
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, PastTheConnectionCapTheLongestIdleMakesRoomElse503) {
  ServerOptions opts;
  opts.max_connections = 4;
  Latch release;
  std::atomic<int> blocked{0};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/block") {
          ++blocked;
          release.Wait();
        }
        Ok(w, r);
      },
      opts);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(Eventually([&] { return s.server().Stats().connections == static_cast<size_t>(i + 1); }));
  }
  // A new client gets in: the oldest idle connection gave up its place.
  ExpectServes(s.Port());
  EXPECT_TRUE(idle[0]->WaitEOF());

  // With every place taken by a running request, a newcomer is refused
  // with 503 and closed.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(busy.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return blocked.load() == i + 1; })) << i;
  }
  RawClient refused(s.Port());
  ASSERT_TRUE(refused.Connected());
  EXPECT_TRUE(refused.WaitEOF());
  EXPECT_TRUE(refused.buffer().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.buffer();
  release.Set();
  for (auto& b : busy) EXPECT_TRUE(b->ReadResponse().ends_with("ok:/block"));
  busy.clear();
  ASSERT_TRUE(Eventually([&] { return s.server().Stats().connections < 4; }));
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, UnfinishedHeadersStayWithinTheirMemoryBudget) {
  ServerOptions opts;
  opts.max_header_memory = 1 << 20;
  TestServer s(Ok, opts);
  // Eight clients each send 512 KiB of a header that never ends: together
  // four times the budget.
  std::vector<std::unique_ptr<RawClient>> hogs;
  const std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(512 << 10, 'p');
  for (int i = 0; i < 8; ++i) {
    hogs.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(hogs.back()->Send(part));
  }
  int refused = 0;
  for (auto& h : hogs) {
    if (h->WaitEOF(2s)) {
      EXPECT_TRUE(h->buffer().starts_with("HTTP/1.1 431 ")) << h->buffer().substr(0, 80);
      ++refused;
    }
  }
  EXPECT_GE(refused, 5);
  EXPECT_LE(s.server().Stats().header_bytes, size_t{(1 << 20) + (512 << 10) + (64 << 10)});
  // A well-behaved client is unaffected.
  ExpectServes(s.Port());
}

TEST(ServerLimitsTest, IdleKeepAliveConnectionsAreClosedButStreamsAreNot) {
  ServerOptions opts;
  opts.idle_timeout = 200ms;
  opts.read_header_timeout = 200ms;
  Latch streamed;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() != "/stream") return Ok(w, r);
        // Quiet for longer than both limits between two events.
        (void)w.Write("one;");
        (void)w.Flush();
        (void)r.Context().WaitFor(600ms);
        (void)w.Write("two;");
        streamed.Set();
      },
      opts);
  RawClient kept(s.Port());
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(kept.ReadResponse().ends_with("ok:/a"));
  EXPECT_TRUE(kept.WaitEOF()) << "an idle kept-alive connection is closed";

  RawClient silent(s.Port());
  EXPECT_TRUE(silent.WaitEOF()) << "a connection that never sends is closed";

  RawClient stream(s.Port());
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("two;")) << stream.buffer();
  EXPECT_TRUE(streamed.Wait());
  ASSERT_TRUE(stream.ReadUntil("0\r\n\r\n"));
}

TEST(ServerLimitsTest, StreamingHandlersDoNotStarveOthersAndThePoolShrinksBack) {
  StreamingServer ss(100ms);
  TestServer& s = ss.s;
  ExpectServes(s.Port());
  const size_t before = s.server().Stats().workers;
  std::vector<std::unique_ptr<RawClient>> streams;
  ASSERT_NO_FATAL_FAILURE(OpenStreams(s.Port(), 40, ss.streaming, streams));
  ExpectServes(s.Port());
  EXPECT_GE(s.server().Stats().busy_workers, 40u);

  ss.release.Set();
  streams.clear();
  EXPECT_TRUE(Eventually([&] { return s.server().Stats().workers <= before + 4; }))
      << s.server().Stats().workers << " threads, " << before << " before the streams";
  ExpectServes(s.Port());
}

// Requests that come one at a time, each long enough that its loop is
// handed to another thread, are served by the threads that went idle
// last: the rest of a pool that a burst grew stay idle and end, though
// requests never stop coming. (Were the longest idle thread woken each
// time, every one of them would be woken in turn, none would ever idle
// for the limit, and the pool would keep its size for good.)
TEST(ServerLimitsTest, APoolGrownByABurstShrinksBackWhileRequestsKeepComing) {
  // Each request takes longer than a loop keeps a handler before it hands
  // itself over.
  StreamingServer ss(1500ms, 3ms);
  TestServer& s = ss.s;
  ExpectServes(s.Port());
  const size_t before = s.server().Stats().workers;
  std::vector<std::unique_ptr<RawClient>> streams;
  ASSERT_NO_FATAL_FAILURE(OpenStreams(s.Port(), 40, ss.streaming, streams));
  const size_t grown = s.server().Stats().workers;
  ASSERT_GE(grown, before + 30);
  ss.release.Set();
  streams.clear();

  // One request after the other on a kept connection, until the pool is
  // back to its size before the burst.
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  EXPECT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < 5; ++i) {
          if (!c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n") || !c.ReadUntil("ok:/slow")) return false;
          c.buffer().clear();
        }
        return s.server().Stats().workers <= before + 4;
      },
      15s))
      << s.server().Stats().workers << " threads, " << before << " before the burst, " << grown << " after it";
}

TEST(ServerLimitsTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(r.Path() + "=" + (body ? *body : "?"));
  });
  RawClient c(s.Port());
  std::string all;
  for (int i = 0; i < 50; ++i) {
    all += i % 2 == 0 ? fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", i)
                      : fmt::format("POST /{} HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nb{:02}", i, i);
  }
  ASSERT_TRUE(c.Send(all));
  for (int i = 0; i < 50; ++i) {
    std::string want = i % 2 == 0 ? fmt::format("/{}=", i) : fmt::format("/{}=b{:02}", i, i);
    EXPECT_TRUE(c.ReadResponse().ends_with(want)) << i;
  }
}

}  // namespace
}  // namespace qvl::net
