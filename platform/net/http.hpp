// The core types of the HTTP layer: header maps, requests, response
// writers and handlers.
//
// A `Handler` is a function of `(ResponseWriter&, Request&)`. It runs on a
// worker thread of the `Server` and may block; a streamed reply is an
// ordinary handler that writes and flushes as it goes:
//
//   qvl::net::Handler events = [](qvl::net::ResponseWriter& w, qvl::net::Request& r) {
//     auto body = r.ReadBody(1 << 20);
//     if (!body) return qvl::net::Error(w, "request body too large", 413);
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     while (!r.Context().Done()) {           // ends when the client goes away
//       if (!w.Write("tick\n") || !w.Flush()) return;
//       r.Context().WaitFor(std::chrono::seconds(1));
//     }
//   };
//
// The writer buffers the body until the first Flush, so a reply whose whole
// body is written before the handler returns carries a Content-Length; after
// a Flush the rest goes out chunked. The first Write sends status 200 unless
// WriteHeader chose another.
//
// `ResponseRecorder` is an in-memory writer for calling a handler directly
// (tests, in-process replay); `Request("GET", "/x?y=1")` builds a request
// without a connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::net {

// Kinds this package reports besides the platform's own.
inline constexpr Sentinel ErrServerClosed{"http: Server closed"};
inline constexpr Sentinel ErrNotSupported{"not supported"};

// A set of header fields. Keys are case-insensitive and kept in canonical
// form ("content-type" -> "Content-Type"); a key may hold several values in
// the order they were added. Iteration is in ascending canonical key order.
class Header {
 public:
  // The fields, one entry per key, sorted by key. A reply carries a handful
  // of fields, so a sorted vector beats a tree: one allocation for the lot,
  // lookups within a cache line or two, and cheap copies.
  using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header() = default;

  // The first value under `key`, or "" when there is none.
  [[nodiscard]] std::string Get(std::string_view key) const;
  // All values under `key`, in order (empty when there are none).
  [[nodiscard]] std::vector<std::string> Values(std::string_view key) const;
  // True when `key` has at least one value.
  [[nodiscard]] bool Has(std::string_view key) const;
  // Replaces every value under `key` with `value`.
  void Set(std::string_view key, std::string_view value);
  // Appends `value` under `key`.
  void Add(std::string_view key, std::string_view value);
  // Removes `key` and all its values.
  void Del(std::string_view key);
  // Removes every field, keeping the memory of their keys and values for
  // the fields set next (a server reuses one header for reply after reply).
  void Clear();
  // The first value under `key`, or null when there is none; valid until
  // the header changes. For readers that need no copy.
  [[nodiscard]] const std::string* Find(std::string_view key) const;
  // Number of distinct keys.
  [[nodiscard]] size_t size() const { return live_; }
  [[nodiscard]] bool empty() const { return live_ == 0; }

  [[nodiscard]] Fields::const_iterator begin() const { return fields_.begin(); }
  [[nodiscard]] Fields::const_iterator end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(live_); }

  // The canonical form of a key, as Go's CanonicalMIMEHeaderKey: the first
  // letter and every letter after '-' upper case, the rest lower case. A key
  // with a space or another byte not allowed in a field name stays as given.
  [[nodiscard]] static std::string CanonicalKey(std::string_view key);

 private:
  // Where a key is among the fields, or where it would go.
  struct Place {
    size_t at;              // its entry, or where a new entry goes
    bool found;             // whether the entry is there
    std::string canonical;  // the key's stored form, when the key as given is not in it
  };
  [[nodiscard]] Place Locate(std::string_view key) const;
  // Adds `key` with `value` where `place` says, which is not found.
  void Insert(const Place& place, std::string_view key, std::string_view value);

  // fields_[0, live_) are the fields; the entries after them are removed
  // fields whose strings keep their memory for the next Insert.
  Fields fields_;
  size_t live_ = 0;
};

// Reads a request body as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`. Returns the number read; 0 means the
  // body has ended.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// One HTTP request as a handler sees it.
class Request {
 public:
  // GET "/" with no headers, no body and the background context.
  Request();
  // A request for `target`, which is a request target as it appears on the
  // request line: "/a%20b?x=1" (origin form) or "http://host:1/a?x=1"
  // (absolute form; the host then becomes Host()).
  Request(std::string method, std::string_view target);

  // The method, upper case as sent ("GET").
  [[nodiscard]] const std::string& Method() const { return method_; }
  // The path with percent escapes decoded ("/a b").
  [[nodiscard]] const std::string& Path() const { return path_; }
  // The path as it was sent, escapes kept ("/a%20b").
  [[nodiscard]] const std::string& RawPath() const { return raw_path_; }
  // The query without the "?" ("x=1&y=2"); "" when there is none.
  [[nodiscard]] const std::string& RawQuery() const { return raw_query_; }
  // The request target exactly as it appeared on the request line.
  [[nodiscard]] const std::string& RequestURI() const { return request_uri_; }
  // The first value of query parameter `name` (decoded), or "".
  [[nodiscard]] std::string Query(std::string_view name) const;
  // Every value of query parameter `name`, in order.
  [[nodiscard]] std::vector<std::string> QueryValues(std::string_view name) const;
  // True when the query names `name`, even with an empty value.
  [[nodiscard]] bool HasQuery(std::string_view name) const;
  // The request's header fields (without Host, as Go keeps it apart).
  [[nodiscard]] const net::Header& Header() const { return header_; }
  [[nodiscard]] net::Header& Header() { return header_; }
  // The Host header value (or the host of an absolute target).
  [[nodiscard]] const std::string& Host() const { return host_; }
  // The peer's address, "ip:port" ("[::1]:5000" for IPv6); "" when the
  // request did not come over a network connection.
  [[nodiscard]] const std::string& RemoteAddr() const { return remote_addr_; }
  // The request's context: it ends when the client goes away or when the
  // server closes the connection, and carries the values of the context the
  // server was started with.
  [[nodiscard]] const qvl::Context& Context() const { return ctx_; }
  // The value that the matched pattern's wildcard `name` captured, decoded
  // ("" when there is no such wildcard).
  [[nodiscard]] std::string PathValue(std::string_view name) const;
  // The pattern that matched the request, as registered ("GET /x/{id}");
  // "" when no pattern matched.
  [[nodiscard]] const std::string& Pattern() const { return pattern_; }
  // The Content-Length the client declared, or -1 when unknown (chunked).
  [[nodiscard]] int64_t ContentLength() const { return content_length_; }

  // Reads the whole body. More than `max` bytes fails with ErrTooLarge
  // ("http: request body too large"); a declared Content-Length over `max`
  // fails before anything is read.
  [[nodiscard]] Result<std::string> ReadBody(size_t max);
  // The body as a stream; never null (an empty body reads as ended).
  [[nodiscard]] BodyReader& Body();

  // Setters, for the server, the router and code that builds requests.
  void SetContext(qvl::Context ctx) { ctx_ = std::move(ctx); }
  void SetPathValue(std::string_view name, std::string value);
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetHost(std::string host) { host_ = std::move(host); }
  // A body held in memory; sets ContentLength.
  void SetBody(std::string body);
  // A streamed body of `content_length` bytes (-1: unknown).
  void SetBodyReader(std::shared_ptr<BodyReader> body, int64_t content_length);

 private:
  std::string method_ = "GET";
  std::string request_uri_ = "/";
  std::string path_ = "/";
  std::string raw_path_ = "/";
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> query_;
  net::Header header_;
  std::string host_;
  std::string remote_addr_;
  qvl::Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  int64_t content_length_ = 0;
  std::shared_ptr<BodyReader> body_;
};

// A connection taken over from the server (see ResponseWriter::TakeOver):
// the socket and the bytes the server had already read past the request.
// Owns the descriptor: closes it on destruction unless released.
class TakenConnection {
 public:
  TakenConnection() = default;
  TakenConnection(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  TakenConnection(TakenConnection&& other) noexcept = default;
  TakenConnection& operator=(TakenConnection&& other) noexcept = default;
  TakenConnection(const TakenConnection&) = delete;
  TakenConnection& operator=(const TakenConnection&) = delete;
  ~TakenConnection() = default;

  // The socket (close-on-exec), or -1.
  [[nodiscard]] int Fd() const { return fd_.get(); }
  // Bytes received after the request's header that the server had buffered.
  [[nodiscard]] const std::string& Buffered() const { return buffered_; }
  // Gives up ownership: the caller must close the returned descriptor.
  [[nodiscard]] int Release();

 private:
  base::Fd fd_;
  std::string buffered_;
};

// Writes the reply to one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields; changes after the header was sent are ignored.
  virtual net::Header& Header() = 0;
  // Sends the status line and header fields (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, first sending status 200 when WriteHeader was not
  // called. Fails once the client has gone away.
  [[nodiscard]] virtual Result<> Write(std::string_view data) = 0;
  // Sends what has been written so far to the client now.
  [[nodiscard]] virtual Result<> Flush() = 0;
  // True once the status has been chosen (WriteHeader or the first Write).
  [[nodiscard]] virtual bool HeaderWritten() const = 0;
  // The status chosen so far; 0 before WriteHeader or the first Write.
  [[nodiscard]] virtual int Status() const = 0;
  // Takes the connection away from the server, for a protocol such as
  // WebSocket. Nothing has been written to it yet; afterwards the writer is
  // dead and the server neither answers nor closes the connection.
  // ErrNotSupported when the writer has no connection (ResponseRecorder)
  // or a reply was already started.
  [[nodiscard]] virtual Result<TakenConnection> TakeOver();
};

// A ResponseWriter that keeps the reply in memory.
class ResponseRecorder : public ResponseWriter {
 public:
  net::Header& Header() override;
  void WriteHeader(int status) override;
  [[nodiscard]] Result<> Write(std::string_view data) override;
  [[nodiscard]] Result<> Flush() override;
  [[nodiscard]] bool HeaderWritten() const override { return status_ != 0; }
  [[nodiscard]] int Status() const override { return status_; }

  // The status of the reply: 200 when the handler wrote nothing at all.
  [[nodiscard]] int Code() const { return status_ == 0 ? 200 : status_; }
  // The body written so far.
  [[nodiscard]] const std::string& Body() const { return body_; }
  // The header as it stood when the status was chosen (or as it stands now,
  // before that).
  [[nodiscard]] const net::Header& SentHeader() const { return status_ == 0 ? header_ : sent_header_; }
  // Number of Flush calls.
  [[nodiscard]] int Flushes() const { return flushes_; }

 private:
  net::Header header_;
  net::Header sent_header_;
  // The fields moved to sent_header_ when the status was chosen; Header()
  // copies them back only for a caller that asks afterwards.
  bool header_moved_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// Serves one request.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of an HTTP status code ("Not Found" for 404),
// as Go's http.StatusText; "" for an unknown code.
[[nodiscard]] std::string_view StatusText(int code);

// Replies with `text` and a newline as plain text, as Go's http.Error:
// Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", no Content-Length carried over from before.
void Error(ResponseWriter& w, std::string_view text, int status);

// The body of a POST of at most `max` bytes, for an endpoint that answers
// with bare statuses. Any other method is answered 405 with "Allow: POST"
// and a body that cannot be read whole (longer than `max`, or cut short)
// 400; then nothing comes back and the reply is done.
[[nodiscard]] std::optional<std::string> PostBody(ResponseWriter& w, Request& r, size_t max);

// Decodes percent escapes. `plus_is_space` decodes '+' as a space (query
// strings). Fails with ErrInvalid on a malformed escape.
[[nodiscard]] Result<std::string> Unescape(std::string_view s, bool plus_is_space = false);
// Escapes a query component: letters, digits and "-_.~" kept, space as
// '+', everything else %XX (Go's url.QueryEscape).
[[nodiscard]] std::string QueryEscape(std::string_view s);
// Escapes a path segment (Go's url.PathEscape).
[[nodiscard]] std::string PathEscape(std::string_view s);

// Whether a request may go out as the caller wrote it: `method` an HTTP
// token, `url` free of control bytes, every field name of
// `header` a token and every value free of control bytes but tab. A line
// break in any of them would start a field or a request of its own on the
// wire, and a NUL would cut what the transport sees short of what the
// caller checked. Fails (ErrInvalid) naming the first offender, in Go's
// words: "net/http: invalid method \"G T\"", "net/url: invalid control
// character in URL", "net/http: invalid header field name \"a b\"",
// "net/http: invalid header field value for \"X-Token\"" (the value itself
// is never shown: it may be a secret).
[[nodiscard]] Result<> CheckOutgoing(std::string_view method, std::string_view url, const Header& header);

}  // namespace qvl::net
