// Reads HTTP/1.1 requests from bytes as they arrive: the head, within its
// limits, then the body (by Content-Length or chunked).
//
// This is the only code that parses what a client sends; the server feeds
// it from its sockets and the fuzz target feeds it arbitrary bytes. It
// never throws and never holds more than its limits allow: every input
// ends in a head, "need more", or an error the server answers with 400 or
// 431.
//
//   qvl::net::RequestReader reader;
//   size_t used = 0;
//   switch (reader.ReadHeader(pending, &used)) {   // drop `used` bytes
//     case RequestReader::Status::kNeedMore: ...   // read more, call again
//     case RequestReader::Status::kTooLarge: ...   // 431
//     case RequestReader::Status::kBad: ...        // 400
//     case RequestReader::Status::kDone:
//       if (auto why = reader.Check(); !why.empty()) ...  // 400 with `why`
//   }
//
// The header names standard types only (no Beast), so the fuzz target can
// feed it without the server around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qvl::net {

// What a request may hold before the server refuses it.
struct RequestLimits {
  // The request line and header fields together; past this (plus 4096
  // bytes of slack for the request line) the answer is 431.
  size_t max_header_bytes = 1 << 20;
  // One field's name and value together (431 past it). Far above what
  // browsers send, and well under what Beast's own field storage takes.
  size_t max_field_bytes = 32 << 10;
  // Header fields and trailer fields of one request (431 past it): bounds
  // the bookkeeping that many tiny fields would cost.
  size_t max_fields = 1000;
  // A chunk-size line, or the trailer block, must fit in this many bytes.
  size_t max_chunk_meta_bytes = 64 << 10;
};

class RequestReader {
 public:
  enum class Status {
    kNeedMore,  // consumed what it could; call again with more bytes
    kDone,      // ReadHeader: the head is complete; ReadBody: the body ended
    kTooLarge,  // over a limit: answer 431 (head) or fail the body read
    kBad,       // malformed: answer 400 (head) or fail the body read
  };

  explicit RequestReader(RequestLimits limits = {});
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Forgets the last request and gets ready for the next one on the same
  // connection, keeping the storage it grew.
  void Reset();

  // Parses the head. `in` is every byte not yet consumed; `*used` of them
  // are consumed and must not be presented again, the rest must be, with
  // whatever arrives next. Stops at the end of the head; body bytes stay
  // in `in`.
  [[nodiscard]] Status ReadHeader(std::string_view in, size_t* used);
  // True once ReadHeader returned kDone.
  [[nodiscard]] bool HeaderDone() const;

  // The parsed head (valid once HeaderDone):
  [[nodiscard]] std::string_view Method() const;
  [[nodiscard]] std::string_view Target() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  [[nodiscard]] unsigned Version() const;
  // Whether the client allows the connection to stay open afterwards.
  [[nodiscard]] bool KeepAlive() const;
  // Header fields in the order received, names as sent.
  [[nodiscard]] size_t FieldCount() const;
  [[nodiscard]] std::string_view FieldName(size_t i) const;
  [[nodiscard]] std::string_view FieldValue(size_t i) const;
  // The declared Content-Length; -1 when the body is chunked.
  [[nodiscard]] int64_t ContentLength() const;
  // True once the whole request, body included, has been read.
  [[nodiscard]] bool BodyDone() const;

  // What the server requires of a head beyond its syntax: a target in
  // origin, absolute or asterisk form with well-formed escapes in its path,
  // and exactly one Host for HTTP/1.1 (at most one for HTTP/1.0). Returns
  // "" when it is fine, else the status line and reason for the 400 reply
  // ("400 Bad Request: missing required Host header").
  [[nodiscard]] std::string_view Check() const;

  // Decodes body bytes from `in` into `out` (at most `n`). `*used` bytes of
  // `in` are consumed, `*produced` bytes written. kNeedMore: call again
  // (with more input when nothing was produced); kDone: the body has ended.
  [[nodiscard]] Status ReadBody(std::string_view in, char* out, size_t n, size_t* used, size_t* produced);

  // Why the last call returned kTooLarge or kBad, for logs and tests.
  [[nodiscard]] std::string_view Error() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvl::net
