#include "platform/wspipe/wspipe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/fd.hpp"
#include "platform/base/sendall.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::wspipe {
namespace {

using namespace std::chrono_literals;
using net::testing::Latch;
using net::testing::TestServer;

// A server whose one route pipes its WebSocket to one end of a socket
// pair; the test holds the other end (`local`) and the client socket.
class PipeTest : public ::testing::Test {
 protected:
  void start(Options opts) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    piped_ = base::Fd(fds[0]);
    local_ = base::Fd(fds[1]);
    done_ = std::make_unique<Latch>();
    server_ = std::make_unique<TestServer>([this, opts](net::ResponseWriter& w, net::Request& r) {
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      carried_ = Pipe(r.Context(), **ws, piped_.get(), opts);
      done_->Set();
    });
    auto ws = net::DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/");
    ASSERT_TRUE(ws) << ws.error().Message();
    client_ = std::move(*ws);
  }

  // Exactly `n` bytes from the local end, or what came before it ended.
  std::string readLocal(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{local_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t k = ::read(local_.get(), buf, std::min(sizeof buf, n - got.size()));
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }

  // Whether the local end sees the end of its stream (the pipe shut it).
  bool localEnds() {
    pollfd p{local_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    return ::read(local_.get(), &c, 1) == 0;
  }

  // Ends the client and the server, which waits for its handler.
  void stop() {
    if (client_) client_->Drop();
    server_.reset();
    client_.reset();
  }
  void TearDown() override { stop(); }

  base::Fd piped_, local_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<net::WebSocket> client_;
  Carried carried_;
  std::unique_ptr<Latch> done_;
};

TEST_F(PipeTest, CarriesBothWaysCountsTheBytesAndEndsWhenTheDescriptorEnds) {
  start({.name = "test/pipe", .chunk = 5, .skipText = false, .stopped = {}});
  ASSERT_TRUE(client_->Write("to the port", true));
  EXPECT_EQ(readLocal(11), "to the port");
  ASSERT_TRUE(base::SendAll(local_.get(), "from it"));
  // Read in pieces of at most `chunk` bytes, each one binary message.
  std::string back;
  while (back.size() < 7) {
    auto msg = client_->Read();
    ASSERT_TRUE(msg) << msg.error().Message();
    EXPECT_TRUE(msg->binary);
    EXPECT_LE(msg->data.size(), 5u);
    back += msg->data;
  }
  EXPECT_EQ(back, "from it");

  // The port's end closes the pipe: the socket is dropped.
  ::shutdown(local_.get(), SHUT_WR);
  ASSERT_TRUE(done_->Wait());
  EXPECT_EQ(carried_.in, 11);
  EXPECT_EQ(carried_.out, 7);
  EXPECT_FALSE(client_->Read());
}

TEST_F(PipeTest, TheSocketsEndShutsTheDescriptor) {
  start({});
  ASSERT_TRUE(client_->Write("abc", true));
  EXPECT_EQ(readLocal(3), "abc");
  client_->Drop();
  ASSERT_TRUE(done_->Wait());
  EXPECT_TRUE(localEnds());
  EXPECT_EQ(carried_.in, 3);
}

TEST_F(PipeTest, ATextMessageIsPassedOverOrEndsThePipe) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipped" : "ending");
    start({.name = "test/pipe", .chunk = 1024, .skipText = skip, .stopped = {}});
    ASSERT_TRUE(client_->Write("a text", false));
    ASSERT_TRUE(client_->Write("bytes", true));
    if (skip) {
      EXPECT_EQ(readLocal(5), "bytes");
      client_->Drop();
    }
    ASSERT_TRUE(done_->Wait());
    EXPECT_TRUE(localEnds());
    EXPECT_EQ(carried_.in, skip ? 5 : 0);
    stop();
  }
}

TEST_F(PipeTest, AStopEndsThePipeAndPassesNothingOnAfterIt) {
  std::atomic<bool> stop{false};
  start({.name = "test/pipe", .chunk = 1024, .skipText = false, .stopped = [&stop] { return stop.load(); }});
  ASSERT_TRUE(client_->Write("before", true));
  EXPECT_EQ(readLocal(6), "before");
  stop = true;
  ASSERT_TRUE(done_->Wait());
  (void)client_->Write("after", true);
  EXPECT_TRUE(localEnds());
  EXPECT_EQ(carried_.in, 6);
  EXPECT_EQ(carried_.out, 0);
}

}  // namespace
}  // namespace qvl::wspipe
