// One streamed exchange with a model server, shared by the HTTP roads: the
// request goes out, a 200 answer is decoded as it arrives, any other answer
// is read (at most 64 KiB) for its refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/models/message/message.hpp"
#include "runner/internal/models/ratelimit/ratelimit.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::roads::internal {

// How much of a refusal body is read.
inline constexpr size_t kRefusalRead = 64 << 10;

struct Exchange {
  // 0 when no answer arrived; `no_answer` then says why.
  int status = 0;
  std::optional<Error> no_answer;
  // The decoded answer of a 200.
  message::StreamResult got;
  // What was read of any other answer.
  std::string refusal;
};

// A POST of `body` to `url` that asks for an event stream back; fails only
// when the body cannot be encoded (a number that JSON cannot hold).
[[nodiscard]] Result<net::ClientRequest> StreamRequest(std::string url, const base::Json& body);

[[nodiscard]] Exchange Send(const Context& ctx, const ratelimit::Client& http, net::ClientRequest req,
                            stream::Decoder decode, const message::DeltaFunc& on_delta);

// A refusal's detail cut to 400 bytes (never inside a character) and "…".
[[nodiscard]] std::string CutDetail(std::string_view detail);

}  // namespace qvl::roads::internal
