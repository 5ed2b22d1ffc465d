/*
 * Holds the data types that pass between handlers and the HTTP layer: the header map, the parsed
 * request, an in-memory response, and the URL escaping and checks around them. Constructing a
 * request splits its target into host, path and query once, and later lookups read the stored
 * pairs. A header keeps live fields sorted by key at the front of one vector and removed ones
 * behind them, so refilling it can reuse their memory. Response fields must be set before the
 * status is written, because that step fixes what counts as sent.
 */
#include "platform/net/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/base/text.hpp"

namespace qvl::net {

namespace {

// Each byte's part in a field name, as a table: every header lookup scans
// its key with it. 0 when the byte is not in an HTTP token (RFC 9110:
// letters, digits, "!#$%&'*+-.^_`|~"), else kToken, plus kLower or kUpper
// for a letter.
constexpr uint8_t kToken = 1, kLower = 2, kUpper = 4;
constexpr auto kKeyBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kToken | kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kToken | kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kToken;
  // Iterating a string_view leaves out the literal's closing NUL, so byte 0 stays outside the
  // token set. "-" gets no letter bit, which IsCanonical relies on.
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = kToken;
  return t;
}();

bool IsTokenByte(unsigned char c) { return kKeyBytes[c] != 0; }

// Go's url.ParseQuery, keeping the pairs that parse and skipping the rest.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  // Pairs keep their order and duplicates stay: "a=1&&b=x%20y&b=%zz" gives (a, "1") and (b, "x
  // y"); the empty part and the bad escape each drop out alone.
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::string_view part = q;
    size_t amp = q.find('&');
    if (amp == std::string_view::npos) {
      q = {};
    } else {
      part = q.substr(0, amp);
      q.remove_prefix(amp + 1);
    }
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view key = part;
    std::string_view value;
    // Just the first "=" splits, so "a=b=c" is key "a" with value "b=c". A part without "=" is a
    // key with an empty value.
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      key = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// A read of 0 bytes means the end of the body, so this reader is at its end from the start.
class EmptyBody : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once pos_ reaches the end this is 0, which tells the reader's caller that the body is over;
    // pos_ never passes data_.size(), so the subtraction cannot wrap.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// "a b/c" becomes "a+b%2Fc" for a query and "a%20b%2Fc" for a path; "/" is escaped in both, so the
// result is one path segment. In a query a literal "+" turns into "%2B", or unescaping would read
// it as a space.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: 0xE9 gives digits 14 and 9, "%E9", where a negative char would
  // index outside kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// ---- Header ----

std::string Header::CanonicalKey(std::string_view key) {
  // One byte outside the token set leaves the whole key as given, so such keys match by exact
  // bytes. Otherwise "content-TYPE" becomes "Content-Type".
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// Whether `key` is its own canonical form (or stays as given because it
// holds a byte not allowed in a field name), so that our own keys, which
// are canonical already, are looked up without building a string.
bool IsCanonical(std::string_view key) {
  // Collects misplaced letters without a branch per letter. In "Content-type" the "-" sets
  // not_here to kLower, the "t" after it carries kLower, and wrong becomes nonzero.
  unsigned wrong = 0;
  unsigned not_here = kLower;  // a word starts upper case, goes on lower case
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    const unsigned k = kKeyBytes[c];
    if (k == 0) return true;
    wrong |= k & not_here;
    not_here = c == '-' ? kLower : kUpper;
  }
  return wrong == 0;
}

// Makes `s` the text `v`, in the memory it already has when that is enough.
void AssignText(std::string& s, std::string_view v) {
  // Skips the zero fill a plain resize would do before the copy. `v` must not point into `s`,
  // whose buffer may be replaced before the bytes are read.
  s.resize_and_overwrite(v.size(), [v](char* d, size_t) {
    std::memcpy(d, v.data(), v.size());
    return v.size();
  });
}

}  // namespace

// Copies the live fields alone; removed entries are spare memory and would make each copy larger
// for nothing.
Header::Header(const Header& other)
    : fields_(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.live_)),
      live_(other.live_) {}

Header& Header::operator=(const Header& other) {
  // The copy is finished before this header is touched, so an allocation failure leaves it as it
  // was.
  if (this != &other) *this = Header(other);
  return *this;
}

Header::Header(Header&& other) noexcept : fields_(std::move(other.fields_)), live_(other.live_) {
  // Length and live count have to agree afterwards: a live_ left above the vector's size would
  // make later lookups read past its end.
  other.fields_.clear();
  other.live_ = 0;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    live_ = other.live_;
    other.fields_.clear();
    other.live_ = 0;
  }
  return *this;
}

// Looks the key up as given first and builds the canonical string just when that fails. If the key
// is absent, `at` is where it belongs in the sort order, which Insert uses. An empty `canonical`
// means the given key is already in stored form.
Header::Place Header::Locate(std::string_view key) const {
  const auto by_key = [](const auto& field, std::string_view k) { return field.first < k; };
  const auto at = [&](std::string_view k) {
    return static_cast<size_t>(std::lower_bound(begin(), end(), k, by_key) - begin());
  };
  Place p{at(key), false, {}};
  p.found = p.at < live_ && fields_[p.at].first == key;
  // A key equal to a stored one is in stored form, and so is one equal to
  // a removed entry's key: a reused header meets its usual keys there, and
  // they need no look at their letters.
  if (p.found) return p;
  for (size_t i = live_; i < fields_.size(); ++i) {
    if (fields_[i].first == key) return p;
  }
  if (IsCanonical(key)) return p;
  p.canonical = CanonicalKey(key);
  // The position has to be searched again, since letter case changes the order: "accept" sorts
  // after "Host", but "Accept" sorts before it.
  p.at = at(p.canonical);
  p.found = p.at < live_ && fields_[p.at].first == p.canonical;
  return p;
}

// The pointer leads into the header's own storage, so it holds only until the header is next
// changed. Get returns a copy instead.
const std::string* Header::Find(std::string_view key) const {
  const Place p = Locate(key);
  if (!p.found || fields_[p.at].second.empty()) return nullptr;
  return &fields_[p.at].second.front();
}

std::string Header::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v == nullptr ? std::string() : *v;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const Place p = Locate(key);
  if (!p.found) return {};
  return fields_[p.at].second;
}

bool Header::Has(std::string_view key) const { return Find(key) != nullptr; }

void Header::Set(std::string_view key, std::string_view value) {
  const Place p = Locate(key);
  if (!p.found) return Insert(p, key, value);
  auto& values = fields_[p.at].second;
  // Drops the extra values that Add left and keeps the first string's buffer for the new text.
  values.resize(1);
  AssignText(values.front(), value);
}

// A repeated key gains a value within its one entry, so keys stay unique among the live fields.
// Find and Get then see the first value, Values all of them.
void Header::Add(std::string_view key, std::string_view value) {
  const Place p = Locate(key);
  if (!p.found) return Insert(p, key, value);
  fields_[p.at].second.emplace_back(value);
}

void Header::Insert(const Place& place, std::string_view key, std::string_view value) {
  const std::string_view stored = place.canonical.empty() ? key : std::string_view(place.canonical);
  // A removed entry with this very key, if any: a reused header finds its
  // usual keys there and sets them without allocating.
  size_t spare = live_;
  while (spare < fields_.size() && fields_[spare].first != stored) ++spare;
  // Must be settled before the vector grows below, as the new blank entry would otherwise pass for
  // a match.
  const bool reused = spare < fields_.size();
  if (live_ == fields_.size()) {
    // Room for a typical reply's fields at once, rather than growing by one.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back();
  }
  // A removed entry moves into place, the one with this key first: its
  // strings keep their memory.
  if (reused && spare != live_) std::swap(fields_[spare], fields_[live_]);
  if (place.at != live_) {
    const auto first = fields_.begin();
    // Brings the entry at live_ down to its sorted place and shifts those between up by one. With
    // live_ 3 and place 1, entry 3 lands at 1, and entries 1 and 2 move to 2 and 3.
    std::rotate(first + static_cast<std::ptrdiff_t>(place.at), first + static_cast<std::ptrdiff_t>(live_),
                first + static_cast<std::ptrdiff_t>(live_) + 1);
  }
  ++live_;
  auto& [k, values] = fields_[place.at];
  if (!reused) AssignText(k, stored);
  // A reused entry may still hold several old values, and a blank one holds none; both end up with
  // exactly one.
  values.resize(1);
  AssignText(values.front(), value);
}

void Header::Del(std::string_view key) {
  const Place p = Locate(key);
  if (!p.found) return;
  const auto first = fields_.begin() + static_cast<std::ptrdiff_t>(p.at);
  // Moves the field just behind the remaining live ones, which keep their order; lowering live_
  // then turns it into a removed entry, strings intact, for Insert to find.
  std::rotate(first, first + 1, fields_.begin() + static_cast<std::ptrdiff_t>(live_));
  --live_;
}

void Header::Clear() {
  // What is kept stays small: a few fields of short text.
  constexpr size_t kKeepFields = 16, kKeepBytes = 256;
  // Runs over live and removed entries alike, so one large message does not pin its memory for the
  // header's lifetime.
  if (fields_.size() > kKeepFields) fields_.resize(kKeepFields);
  for (auto& [k, values] : fields_) {
    if (k.capacity() > kKeepBytes) std::string().swap(k);
    if (values.size() > 1) values.resize(1);
    if (!values.empty() && values.front().capacity() > kKeepBytes) std::string().swap(values.front());
  }
  live_ = 0;
}

// ---- Request ----

Request::Request() = default;

Request::Request(std::string method, std::string_view target) : method_(std::move(method)) {
  request_uri_ = std::string(target);
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    size_t slash = t.find_first_of("/?");
    host_ = std::string(t.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // The fragment goes first; otherwise a "?" inside it would be taken for the start of a query.
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  std::string_view raw_path = t;
  if (size_t q = t.find('?'); q != std::string_view::npos) {
    raw_path = t.substr(0, q);
    raw_query_ = std::string(t.substr(q + 1));
  }
  raw_path_ = raw_path.empty() ? "/" : std::string(raw_path);
  auto decoded = raw_path_ == "*" ? Result<std::string>(raw_path_) : Unescape(raw_path_);
  // A malformed escape does not fail the constructor: the path then keeps its undecoded text.
  path_ = decoded ? std::move(*decoded) : raw_path_;
  query_ = ParseQuery(raw_query_);
}

// The first pair wins for a repeated name. A missing name and an empty value both give "", and
// HasQuery tells them apart.
std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string_view name, std::string value) {
  // Replaces an existing value, because PathValue returns the first match and would not see a
  // second entry.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

void Request::SetBody(std::string body) {
  // The size has to be read before the string is moved away on the next line.
  content_length_ = static_cast<int64_t>(body.size());
  body_ = std::make_shared<StringBody>(std::move(body));
}

void Request::SetBodyReader(std::shared_ptr<BodyReader> body, int64_t content_length) {
  body_ = std::move(body);
  content_length_ = content_length;
}

BodyReader& Request::Body() {
  // Creating the reader on demand lets callers read without a null check. Later calls return the
  // same reader, so reading continues where it stopped.
  if (!body_) body_ = std::make_shared<EmptyBody>();
  return *body_;
}

Result<std::string> Request::ReadBody(size_t max) {
  std::string out;
  // A declared length over the limit is refused before any read, and the reservation therefore
  // never exceeds `max`. A length of zero or less is ignored here, and the loop reads until the
  // reader ends.
  if (content_length_ > 0) {
    if (static_cast<uint64_t>(content_length_) > max) {
      return Fail(qvl::Error("http: request body too large", ErrTooLarge));
    }
    out.reserve(static_cast<size_t>(content_length_));
  }
  char buf[16384];
  BodyReader& body = Body();
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // The running total is checked as well, since a reader may deliver more than was declared.
    // With `max` 10, ten bytes pass and an eleventh fails.
    if (out.size() + *n > max) return Fail(qvl::Error("http: request body too large", ErrTooLarge));
    out.append(buf, *n);
  }
  return out;
}

// ---- TakenConnection ----

int TakenConnection::Release() { return fd_.release(); }

// ---- ResponseWriter / ResponseRecorder ----

Result<TakenConnection> ResponseWriter::TakeOver() {
  return Fail(qvl::Error("http: this response writer cannot give up its connection", ErrNotSupported));
}

net::Header& ResponseRecorder::Header() {
  // The first look after WriteHeader copies the sent fields back, so a caller still sees them, yet
  // edits reach the copy and not what was sent.
  if (header_moved_) {
    header_ = sent_header_;
    header_moved_ = false;
  }
  return header_;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status stands; a later call changes neither it nor the sent fields.
  if (status_ != 0) return;
  status_ = status;
  // Later changes to Header() must not reach the sent fields; moving them
  // costs nothing, and most callers never look at Header() again.
  sent_header_ = std::move(header_);
  header_ = {};
  header_moved_ = true;
}

Result<> ResponseRecorder::Write(std::string_view data) {
  // A write with no status yet implies 200, which also fixes the header fields at this point.
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Ok();
}

Result<> ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return Ok();
}

// ---- helpers ----

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unlisted code gives empty text, not an error.
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  // A length set earlier belonged to the body the handler meant to send, not to this message. All
  // the field changes have to come before WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

// An empty optional means the status is already written and the caller should simply return. Each
// failed read, an oversized body included, is answered with 400.
std::optional<std::string> PostBody(ResponseWriter& w, Request& r, size_t max) {
  if (r.Method() != "POST") {
    w.Header().Set("Allow", "POST");
    w.WriteHeader(405);
    return std::nullopt;
  }
  auto body = r.ReadBody(max);
  if (!body) {
    w.WriteHeader(400);
    return std::nullopt;
  }
  return std::move(*body);
}

// Decodes once, left to right: "%2541" gives "%41", not "A". One bad escape fails the whole
// string.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41" has size 3 and
      // passes.
      if (i + 2 >= s.size()) {
        return Fail(qvl::Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)), ErrInvalid));
      }
      int hi = base::HexDigit(s[i + 1]);
      int lo = base::HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return Fail(qvl::Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)), ErrInvalid));
      }
      // "%2F" is 2 * 16 + 15 = 47, the byte "/". The loop's own step covers the "%", hence the
      // skip of two.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Rejects text that could break the framing of a request: a line break in a value, say, would
// start a new header line.
Result<> CheckOutgoing(std::string_view method, std::string_view url, const Header& header) {
  const auto token = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      if (!IsTokenByte(c)) return false;
    }
    return true;
  };
  if (!token(method)) return Fail(qvl::Error("net/http: invalid method " + base::Quote(method), ErrInvalid));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Fail(qvl::Error("net/url: invalid control character in URL", ErrInvalid));
  }
  for (const auto& [key, values] : header) {
    if (!token(key)) return Fail(qvl::Error("net/http: invalid header field name " + base::Quote(key), ErrInvalid));
    for (const auto& v : values) {
      // Unsigned bytes let UTF-8 text through, as 0x80 and up would compare below 0x20 if char
      // were signed. Tab is the one control character allowed.
      for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
          return Fail(qvl::Error("net/http: invalid header field value for " + base::Quote(key), ErrInvalid));
        }
      }
    }
  }
  return Ok();
}

}  // namespace qvl::net
