/*
 * Two tasks each loop over one direction while the calling thread waits for either to finish. A
 * leaving task raises a shared count under a mutex; the caller then breaks both endpoints, which
 * frees the other loop from its read, and joins the tasks before reading the byte totals.
 */
#include "platform/wspipe/wspipe.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/base/sendall.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::wspipe {

using namespace std::chrono_literals;

Carried Pipe(const Context& parent, net::WebSocket& ws, int fd, const Options& opts) {
  const auto halted = [&opts] { return opts.stopped && opts.stopped(); };
  auto [ctx, cancel] = WithCancel(parent);
  std::atomic<int64_t> out{0};
  std::atomic<int64_t> in{0};
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto signal = [&] {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    cv.notify_all();
  };
  const std::string name(opts.name);
  // The tasks use this function's locals by reference, so they must be joined before it returns.
  safego::Group both;
  both.Go(ctx, name + "-in", [&](const Context& c) -> Result<> {
    while (!c.Done()) {
      auto msg = ws.Read();
      if (!msg) break;
      if (!msg->binary) {
        if (opts.skipText) continue;
        break;
      }
      // A message counts only once sent whole; a failed send adds nothing to `in`, even if some
      // bytes went out.
      if (halted() || !base::SendAll(fd, msg->data)) break;
      in += static_cast<int64_t>(msg->data.size());
    }
    signal();
    return Ok();
  });
  both.Go(ctx, name + "-out", [&](const Context&) -> Result<> {
    std::string buf(opts.chunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || halted()) break;
      if (!ws.Write(std::string_view(buf.data(), static_cast<size_t>(n)), true)) break;
      out += n;
    }
    signal();
    return Ok();
  });
  {
    // Only a finished task notifies; the parent's end and a stop are polled, hence the 100 ms
    // limit on each wait.
    std::unique_lock lock(mu);
    while (ended == 0 && !parent.Done() && !halted()) cv.wait_for(lock, 100ms);
  }
  // Ends both directions: the reader of the descriptor sees the end of its
  // stream, the reader of the socket a dropped connection.
  (void)::shutdown(fd, SHUT_RDWR);
  cancel();
  ws.Drop();
  (void)both.Wait();
  return {.out = out.load(), .in = in.load()};
}

}  // namespace qvl::wspipe
