/*
 * Builds the streaming POST and runs it through two callbacks that share one Exchange. The
 * response callback records the status, and the body callback reads it to choose between the
 * decoder and the refusal buffer, so the status must be set first.
 */
#include "runner/internal/models/roads/exchange.hpp"

#include <utility>

#include "platform/base/text.hpp"

namespace qvl::roads::internal {

Result<net::ClientRequest> StreamRequest(std::string url, const base::Json& body) {
  auto text = base::MarshalChecked(body);
  if (!text) return Fail(text.error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(*text);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "text/event-stream");
  return req;
}

Exchange Send(const Context& ctx, const ratelimit::Client& http, net::ClientRequest req, stream::Decoder decode,
              const message::DeltaFunc& on_delta) {
  Exchange ex;
  stream::Assembler assembly(decode, on_delta);
  req.on_response = [&](int status, const net::Header&) {
    ex.status = status;
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (ex.status == 200) return assembly.Write(chunk).has_value();
    // Cannot go below zero, as no append exceeds the room left: with 65530 bytes held, 6 more are
    // taken.
    size_t room = kRefusalRead - ex.refusal.size();
    ex.refusal.append(chunk.substr(0, room));
    return ex.refusal.size() < kRefusalRead;
  };
  auto resp = http.Do(ctx, std::move(req));
  // Even a call that reports success gets an error here, so callers may read `no_answer` whenever
  // the status is 0.
  if (ex.status == 0) {
    ex.no_answer = resp ? Error("the server closed the connection without an answer") : resp.error();
    return ex;
  }
  // The transport error is handed on so that a cut stream does not pass for a whole answer.
  if (ex.status == 200) ex.got = assembly.Finish(resp ? nullptr : &resp.error());
  return ex;
}

std::string CutDetail(std::string_view detail) {
  if (detail.size() <= 400) return std::string(detail);
  return std::string(base::TruncateBytes(detail, 400)) + "…";
}

}  // namespace qvl::roads::internal
