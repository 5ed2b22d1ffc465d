// Server-sent events: a writer for handlers and an incremental parser for
// clients.
//
//   void Follow(qvl::net::ResponseWriter& w, qvl::net::Request& r) {
//     qvl::net::SSEWriter sse(w);        // headers sent and flushed
//     while (auto ev = next(r.Context())) {
//       if (!sse.Send("journal", ev->json, ev->id)) return;  // client gone
//     }
//   }
//
//   qvl::net::SSEParser parser;
//   req.on_body = [&](std::string_view chunk) {
//     for (auto& ev : parser.Feed(chunk)) handle(ev.event, ev.data);
//     return true;
//   };
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

// Writes an event stream. The constructor sets Content-Type
// "text/event-stream", Cache-Control "no-cache", sends status 200 and
// flushes; every event is flushed as it is sent.
class SSEWriter {
 public:
  explicit SSEWriter(ResponseWriter& w);

  // Sends one event: "id:" (when given), "event:" (when given), one
  // "data:" line per line of `data`, then a blank line.
  [[nodiscard]] Result<> Send(std::string_view event, std::string_view data, std::string_view id = "");
  // Sends a comment line (": text"), which clients ignore; keeps idle
  // connections alive.
  [[nodiscard]] Result<> Comment(std::string_view text);

 private:
  ResponseWriter& w_;
};

// One parsed event.
struct SSEEvent {
  std::string event;  // "" when the event named no type
  std::string data;   // the data lines joined by "\n"
  std::string id;     // the last id seen on the stream so far
  std::optional<int64_t> retry;
};

// Parses an event stream fed in arbitrary chunks. An event is dispatched at
// a blank line when its block had a "data" or "event" field; comments are
// skipped; lines may end in "\n", "\r\n" or "\r".
class SSEParser {
 public:
  // Consumes `chunk` and returns the events it completed.
  [[nodiscard]] std::vector<SSEEvent> Feed(std::string_view chunk);
  // The last event id seen.
  [[nodiscard]] const std::string& LastEventID() const { return last_id_; }

 private:
  void Line(std::string_view line, std::vector<SSEEvent>& out);
  std::string partial_;
  bool pending_cr_ = false;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool has_fields_ = false;
  std::string last_id_;
  std::optional<int64_t> retry_;
};

}  // namespace qvl::net
