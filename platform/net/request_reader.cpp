/*
 * Turns the caller's bytes into a request by pushing them through a Beast parser whose callbacks
 * write into Impl. Method, target and fields are copied into one arena and found again by offset,
 * while body bytes go straight into the buffer of the current ReadBody call. ReadHeader has to
 * reach kDone before ReadBody is called, and Reset starts the next request. A failure leaves its
 * reason in Impl, and while that is set both read calls refuse further parsing with the same
 * status.
 */
#include "platform/net/request_reader.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include "platform/base/text.hpp"
#include <boost/beast/http/error.hpp>

namespace qvl::net {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {


bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The raw path of a request target, as Request splits it.
std::string_view RawPath(std::string_view t) {
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (size_t q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  return t;
}

bool EscapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length is tested first, so the two digits are read only when they are there: in "/a%"
    // the "%" is at 2, and 4 is past the size of 3.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Offsets, not pointers, as the arena may move when it grows. 32 bits are enough because Reset
// holds the head's limit to UINT32_MAX.
struct Span {
  uint32_t off = 0;
  uint32_t len = 0;
};

}  // namespace

// Beast's parser with our own storage: the head goes into one arena with
// offsets, so no field is ever copied into Beast's containers (whose 64 KiB
// field cap throws) and the memory a head costs stays close to its size.
class HeadParser final : public http::basic_parser<true> {
 public:
  HeadParser(RequestReader::Impl& r) : r_(r) {}

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code& ec) override;
  // Beast requires this override, though a parser made for requests does not call it.
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // The Impl that owns this parser. Moving a RequestReader hands over the pointer and leaves Impl
  // where it is, so the reference stays good.
  RequestReader::Impl& r_;
};

struct RequestReader::Impl {
  RequestLimits limits;
  // Optional so that Reset can build a new one in place: a Beast parser reads a single message.
  std::optional<HeadParser> parser;
  std::string arena;
  Span method, target;
  unsigned version = 11;
  std::vector<std::pair<Span, Span>> fields;
  size_t fields_seen = 0;  // header and trailer fields
  bool header_done = false;
  // Tells a passed limit from a malformed request, both when an error is mapped and when a later
  // call repeats the status.
  bool too_large = false;
  // Points at string literals only, so it needs no storage. Not empty means the request has
  // failed, until Reset.
  std::string_view error;
  // The body's destination during ReadBody.
  char* out = nullptr;
  // Room left in out; ReadBody also works out from it how much was written.
  size_t out_left = 0;

  explicit Impl(RequestLimits l) : limits(l) { Reset(); }

  void Reset() {
    arena.clear();
    fields.clear();
    method = target = {};
    version = 11;
    fields_seen = 0;
    header_done = false;
    too_large = false;
    error = {};
    out = nullptr;
    out_left = 0;
    parser.emplace(*this);
    // Go's slack: the limit covers the fields, the request line gets 4 KiB.
    size_t limit = std::min<size_t>(limits.max_header_bytes + 4096, UINT32_MAX);
    // Beast takes 32 bits here, hence the clamp above. With the default limits this is 1,048,576 +
    // 4096 = 1,052,672 bytes.
    parser->header_limit(static_cast<std::uint32_t>(limit));
    // Lifts Beast's own default cap on request bodies; here a body is bounded by what the caller
    // asks for, n bytes at a time.
    parser->body_limit(boost::none);
    // Makes put stop at the end of the head. Going on would hand body bytes to on_body_impl while
    // there is no buffer for them.
    parser->eager(false);
  }

  Span Store(std::string_view s) {
    Span sp{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size())};
    arena.append(s);
    return sp;
  }
  // The view is good until the arena changes. Nothing is stored after the head is done, so what
  // the accessors return then lasts until Reset or the reader's end.
  std::string_view View(Span s) const { return std::string_view(arena).substr(s.off, s.len); }

  Status Fail(Status st, std::string_view why) {
    error = why;
    return st;
  }

  Status Map(const error_code& ec) {
    // A callback that refused a field has left its own reason, which is kept; Beast's own limit
    // comes without one and gets the general text.
    if (too_large || ec == http::error::header_limit) return Fail(Status::kTooLarge, error.empty() ? "header too large" : error);
    return Fail(Status::kBad, "malformed request");
  }
};

void HeadParser::on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                                 int version, error_code&) {
  r_.method = r_.Store(std::string_view(method.data(), method.size()));
  r_.target = r_.Store(std::string_view(target.data(), target.size()));
  r_.version = static_cast<unsigned>(version);
}

void HeadParser::on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                               error_code& ec) {
  const auto& lim = r_.limits;
  // Holds for trailers too. With a limit of 100, a name of 1 byte and a value of 99 pass, and a
  // value of 100 does not.
  if (name.size() + value.size() > std::min(lim.max_field_bytes, lim.max_header_bytes)) {
    r_.too_large = true;
    r_.error = "header field too large";
    ec = http::error::header_limit;
    return;
  }
  // Counted before trailers are dropped below, so endless trailers run into the limit as well.
  if (++r_.fields_seen > lim.max_fields) {
    r_.too_large = true;
    r_.error = "too many header fields";
    ec = http::error::header_limit;
    return;
  }
  if (r_.header_done) return;  // a trailer: read and dropped
  Span n = r_.Store(std::string_view(name.data(), name.size()));
  Span v = r_.Store(std::string_view(value.data(), value.size()));
  r_.fields.emplace_back(n, v);
}

size_t HeadParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  // Takes what fits and reports just that as consumed. With room for 5 of 16 bytes, 5 are copied
  // and need_buffer stops the parser, so the other 11 stay in the caller's input for the next
  // call.
  size_t n = std::min(body.size(), r_.out_left);
  if (n > 0) {
    std::copy_n(body.data(), n, r_.out);
    r_.out += n;
    r_.out_left -= n;
  }
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

RequestReader::RequestReader(RequestLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
// Defined here because destroying the pointer needs the whole of Impl, which the header only
// declares.
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

void RequestReader::Reset() { impl_->Reset(); }

RequestReader::Status RequestReader::ReadHeader(std::string_view in, size_t* used) {
  *used = 0;
  Impl& r = *impl_;
  // Asking again after the end consumes nothing, so body bytes in the input are left alone.
  if (r.header_done) return Status::kDone;
  if (!r.error.empty()) return r.too_large ? Status::kTooLarge : Status::kBad;
  if (in.empty()) return Status::kNeedMore;
  try {
    error_code ec;
    *used = r.parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
    if (r.parser->is_header_done()) {
      r.header_done = true;
      // From here on one put may run through several chunks, for as long as input and buffer last.
      r.parser->eager(true);
      return Status::kDone;
    }
    // Either way the head is unfinished. Beast may have consumed only part of the input or none,
    // so the caller goes by `*used`.
    if (!ec || ec == http::error::need_more) return Status::kNeedMore;
    return r.Map(ec);
  } catch (const std::bad_alloc&) {
    // Set along with the reason, so that later calls answer kTooLarge again and not kBad.
    r.too_large = true;
    return r.Fail(Status::kTooLarge, "out of memory for the header");
  } catch (...) {
    return r.Fail(Status::kBad, "malformed request");
  }
}

bool RequestReader::HeaderDone() const { return impl_->header_done; }
std::string_view RequestReader::Method() const { return impl_->View(impl_->method); }
std::string_view RequestReader::Target() const { return impl_->View(impl_->target); }
unsigned RequestReader::Version() const { return impl_->version; }
// Beast's answer means something only after the head, hence the test before it.
bool RequestReader::KeepAlive() const { return impl_->header_done && impl_->parser->keep_alive(); }
size_t RequestReader::FieldCount() const { return impl_->fields.size(); }
// An index not below FieldCount throws, as at() checks it.
std::string_view RequestReader::FieldName(size_t i) const { return impl_->View(impl_->fields.at(i).first); }
std::string_view RequestReader::FieldValue(size_t i) const { return impl_->View(impl_->fields.at(i).second); }

int64_t RequestReader::ContentLength() const {
  const Impl& r = *impl_;
  if (!r.header_done) return -1;
  // A request that is complete with its head has no body and gives 0. One with a length is
  // complete too once its body has been read, so the declared number is to be asked for before
  // that.
  if (r.parser->is_done() && !r.parser->chunked()) return 0;
  auto cl = r.parser->content_length();
  // A length beyond int64_t cannot be returned and gives -1, as a chunked body does.
  if (!cl || *cl > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(*cl);
}

bool RequestReader::BodyDone() const { return impl_->header_done && impl_->parser->is_done(); }

std::string_view RequestReader::Check() const {
  const Impl& r = *impl_;
  std::string_view target = Target();
  if (target.empty() || (target.front() != '/' && target != "*" && !target.starts_with("http://") &&
                         !target.starts_with("https://"))) {
    return "400 Bad Request";
  }
  // Only the path is looked at, so "/a?q=%zz" passes and "/a%zz" does not.
  if (target != "*" && !EscapesValid(RawPath(target))) return "400 Bad Request";
  size_t hosts = 0;
  for (const auto& [name, value] : r.fields) {
    if (base::EqualFoldASCII(r.View(name), "Host")) ++hosts;
  }
  if (r.version >= 11 && hosts == 0) return "400 Bad Request: missing required Host header";
  if (hosts > 1) return "400 Bad Request: too many Host headers";
  // A body is framed by its length or, from HTTP/1.1 on, by one coding
  // alone: chunks. Another coding (or chunks after another) leaves the body
  // unframed here, read as empty while a server in front may read it
  // whole, so that what the client sent as body would be served as the
  // next request on the connection.
  size_t codings = 0;
  bool chunked_only = true;
  for (const auto& [name, value] : r.fields) {
    if (!base::EqualFoldASCII(r.View(name), "Transfer-Encoding")) continue;
    ++codings;
    // The whole value is compared, so "gzip, chunked" in one field is refused just as two separate
    // fields are.
    if (!base::EqualFoldASCII(base::TrimSpaceView(r.View(value)), "chunked")) chunked_only = false;
  }
  if (codings > 0 && (codings > 1 || !chunked_only || r.version < 11)) {
    return "501 Not Implemented: unsupported transfer encoding";
  }
  return "";
}

RequestReader::Status RequestReader::ReadBody(std::string_view in, char* out, size_t n, size_t* used,
                                              size_t* produced) {
  *used = 0;
  *produced = 0;
  Impl& r = *impl_;
  // This sets the failure too, so ReadHeader refuses as well until Reset.
  if (!r.header_done) return r.Fail(Status::kBad, "body read before the head");
  if (r.parser->is_done()) return Status::kDone;
  if (!r.error.empty()) return r.too_large ? Status::kTooLarge : Status::kBad;
  if (in.empty() || n == 0) return Status::kNeedMore;
  r.out = out;
  r.out_left = n;
  try {
    error_code ec;
    *used = r.parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
    *produced = n - r.out_left;
    r.out = nullptr;
    r.out_left = 0;
    // A full buffer is on_body_impl's own signal, not a fault in the request; left in place it
    // would be mapped to kBad.
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) return r.Map(ec);
    if (r.parser->is_done()) return Status::kDone;
    // Beast waits for a whole chunk-size line (or the whole trailer block)
    // before it consumes any of it: bound what the caller must hold.
    if (*used == 0 && *produced == 0 && in.size() >= r.limits.max_chunk_meta_bytes) {
      // No progress on this much input means that more would only make the caller's buffer grow.
      // With the default, that is 65,536 bytes held without one consumed.
      r.too_large = true;
      return r.Fail(Status::kTooLarge, "chunk header or trailer too large");
    }
    return Status::kNeedMore;
  } catch (const std::bad_alloc&) {
    // An exception skips the clearing above, and the caller's buffer must not be remembered past
    // this call.
    r.out = nullptr;
    r.out_left = 0;
    r.too_large = true;
    return r.Fail(Status::kTooLarge, "out of memory for the body");
  } catch (...) {
    r.out = nullptr;
    r.out_left = 0;
    return r.Fail(Status::kBad, "malformed request body");
  }
}

std::string_view RequestReader::Error() const { return impl_->error; }

}  // namespace qvl::net
