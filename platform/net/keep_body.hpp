// The usual reader of a body whose size the caller bounds: the first bytes
// are kept, and the transfer stops as soon as the bound is reached, so a
// server that sends more costs nothing beyond it.
//
//   std::string kept;
//   req.on_body = qvl::net::KeepUpTo(kept, size_t{64} << 10);
//   auto resp = qvl::net::Client().Do(ctx, req);   // kept: at most 64 KiB
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qvl::net {

// An `on_body` that appends to `into` until it holds `cap` bytes, then stops
// the transfer (the client returns what it has). `into` must outlive the
// request.
[[nodiscard]] inline std::function<bool(std::string_view)> KeepUpTo(std::string& into, size_t cap) {
  return [&into, cap](std::string_view chunk) {
    const size_t room = cap > into.size() ? cap - into.size() : 0;
    into.append(chunk.substr(0, room));
    return into.size() < cap;
  };
}

}  // namespace qvl::net
