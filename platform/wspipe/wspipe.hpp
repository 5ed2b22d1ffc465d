// One stream socket's bytes carried over a WebSocket, both ways: what the
// descriptor gives goes out as binary messages, and the binary messages
// that come in are written to it, until either direction ends; then both
// end at once, so that a half-closed connection is never kept.
//
//   auto carried = wspipe::Pipe(ctx, *ws, conn.get(), {.name = "ports/tunnel", .chunk = 32 * 1024});
//   log(fmt::format("{} bytes out, {} in", carried.out, carried.in));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/context.hpp"

namespace qvl::net {
class WebSocket;
}  // namespace qvl::net

namespace qvl::wspipe {

struct Options {
  // The two directions run as the tasks <name>-in (messages to the
  // descriptor) and <name>-out (the descriptor's bytes to messages).
  std::string_view name = "wspipe";
  // The most read from the descriptor at once, and so the largest message
  // sent.
  size_t chunk = 32 * 1024;
  // Whether a text message is passed over; otherwise it ends the pipe as
  // the socket's end does.
  bool skipText = false;
  // Asked before each piece is passed on and while the pipe runs: true
  // ends it, and nothing read after that is passed on. Absent: never.
  std::function<bool()> stopped;
};

// The bytes carried each way.
struct Carried {
  int64_t out = 0;  // read from the descriptor and sent
  int64_t in = 0;   // received and written to the descriptor
};

// Carries until either direction ends, `ctx` ends or `opts.stopped` says
// so; then shuts the descriptor down both ways and drops the socket, and
// returns once both directions have stopped. `fd` stays open (the caller
// owns it) and must be blocking.
[[nodiscard]] Carried Pipe(const Context& ctx, net::WebSocket& ws, int fd, const Options& opts = {});

}  // namespace qvl::wspipe
