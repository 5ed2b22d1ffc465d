// Time from the first byte of a streamed answer leaving the server's socket
// to the first token handed to the caller, through the facade road: the
// platform's HTTP client, the event-stream reader and the Anthropic decoder.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/testutil/procnet.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every connection with one streamed answer and notes when its
// first event was handed to the socket.
class Server {
 public:
  Server() {
    // The port is filled in before the thread starts and does not change afterwards, so URL() can
    // read it without locking.
    fd_ = qvl::testutil::ListenLoopback(16, &port_);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[8192];
        // npos means that the end of the headers has not been seen yet. Once it has, `need` is the
        // size of the whole request: headers ending at offset 120 with a 45-byte body give 120 + 4
        // + 45 = 169. Reading it all matters, because closing a socket with unread input can reset
        // the connection and lose the answer.
        size_t need = std::string::npos;
        while (need == std::string::npos || req.size() < need) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          size_t head = req.find("\r\n\r\n");
          if (head != std::string::npos && need == std::string::npos) {
            size_t cl = req.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after
            // the digits. A request without that header is taken to have no body.
            need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
          }
        }
        // No length is announced, so closing the connection marks the end of the body. The headers
        // go out before the clock is read and stay outside the measured interval.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        std::string first =
            "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m\",\"usage\":"
            "{\"input_tokens\":10}}}\n\nevent: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n";
        // The time is stored before the send. Stored afterwards, it could be missing or stale when
        // the client already has the token.
        sent_at_.store(Clock::now().time_since_epoch().count());
        (void)::send(c, first.data(), first.size(), MSG_NOSIGNAL);
        std::string rest =
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
            "\"usage\":{\"output_tokens\":2}}\n\n";
        (void)::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Server() {
    // Order matters here. The stop request comes first, then shutdown wakes a blocked accept4, and
    // assigning an empty jthread joins the old one. Only then is the descriptor closed, so the
    // thread cannot touch a number that has been reused.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] Clock::time_point SentAt() const { return Clock::time_point(Clock::duration(sent_at_.load())); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // The tick count is atomic because the server thread writes it while the benchmark thread reads
  // it.
  std::atomic<Clock::rep> sent_at_{0};
  std::jthread thread_;
};

void BM_FirstTokenLatency(benchmark::State& state) {
  Server server;
  qvl::qvlauth::Credential cred;
  cred.Bearer = "t";
  qvl::roads::FacadeModel road(server.URL(), cred, "anthropic/claude-sonnet-5", qvl::stream::DecodeAnthropic,
                               qvl::ratelimit::Client());
  std::vector<qvl::message::Message> convo = {qvl::message::Message::Text("user", "hi")};
  for (auto _ : state) {
    Clock::time_point got{};
    auto r = road.Stream(qvl::Context::Background(), convo, {}, [&](const qvl::message::Delta& d) {
      // The default time point stands for "no token yet", so only the first delta with text sets
      // it; message_start carries none.
      if (!d.Text.empty() && got == Clock::time_point{}) got = Clock::now();
      return qvl::Ok();
    });
    if (r.error || got == Clock::time_point{}) {
      state.SkipWithError("stream failed");
      break;
    }
    // Both times come from the same steady clock in one process, so they can be subtracted.
    // Connecting, sending the request and reading the rest of the stream are left out.
    state.SetIterationTime(std::chrono::duration<double>(got - server.SentAt()).count());
  }
}
BENCHMARK(BM_FirstTokenLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
