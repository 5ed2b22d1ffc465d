#include "platform/net/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qvl::net {

namespace {

// The bytes of an HTTP token (RFC 9110: letters, digits, "!#$%&'*+-.^_`|~"),
// as a table: every header lookup scans its key with it.
constexpr auto kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.ParseQuery, keeping the pairs that parse and skipping the rest.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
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

class EmptyBody : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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
  bool canonical = true;
  bool upper = true;
  for (char c : key) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return true;
    if ((upper && c >= 'a' && c <= 'z') || (!upper && c >= 'A' && c <= 'Z')) canonical = false;
    upper = c == '-';
  }
  return canonical;
}

}  // namespace

Header::Fields::const_iterator Header::Locate(std::string_view key, bool* found, bool* as_given) const {
  const bool canonical = IsCanonical(key);
  if (as_given != nullptr) *as_given = canonical;
  std::string owned;
  if (!canonical) {
    owned = CanonicalKey(key);
    key = owned;
  }
  auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const auto& field, std::string_view k) { return field.first < k; });
  *found = it != fields_.end() && it->first == key;
  return it;
}

const std::string* Header::Find(std::string_view key) const {
  bool found = false;
  auto it = Locate(key, &found, nullptr);
  if (!found || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string Header::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v == nullptr ? std::string() : *v;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  bool found = false;
  auto it = Locate(key, &found, nullptr);
  if (!found) return {};
  return it->second;
}

bool Header::Has(std::string_view key) const { return Find(key) != nullptr; }

void Header::Set(std::string_view key, std::string_view value) {
  bool found = false, as_given = false;
  const size_t at = static_cast<size_t>(Locate(key, &found, &as_given) - fields_.cbegin());
  if (found) {
    auto& values = fields_[at].second;
    values.resize(1);
    values.front().assign(value);
    return;
  }
  Insert(at, as_given ? std::string(key) : CanonicalKey(key), value);
}

void Header::Add(std::string_view key, std::string_view value) {
  bool found = false, as_given = false;
  const size_t at = static_cast<size_t>(Locate(key, &found, &as_given) - fields_.cbegin());
  if (found) {
    fields_[at].second.emplace_back(value);
    return;
  }
  Insert(at, as_given ? std::string(key) : CanonicalKey(key), value);
}

void Header::Insert(size_t at, std::string key, std::string_view value) {
  // Room for a typical reply's fields at once, rather than growing by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  // The value goes straight into its list: a braced list would copy it once
  // more.
  auto field = fields_.emplace(fields_.begin() + static_cast<std::ptrdiff_t>(at), std::move(key),
                               std::vector<std::string>());
  field->second.reserve(1);
  field->second.emplace_back(value);
}

void Header::Del(std::string_view key) {
  bool found = false;
  auto it = Locate(key, &found, nullptr);
  if (found) fields_.erase(it);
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
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  std::string_view raw_path = t;
  if (size_t q = t.find('?'); q != std::string_view::npos) {
    raw_path = t.substr(0, q);
    raw_query_ = std::string(t.substr(q + 1));
  }
  raw_path_ = raw_path.empty() ? "/" : std::string(raw_path);
  auto decoded = raw_path_ == "*" ? Result<std::string>(raw_path_) : Unescape(raw_path_);
  path_ = decoded ? std::move(*decoded) : raw_path_;
  query_ = ParseQuery(raw_query_);
}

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
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

void Request::SetBody(std::string body) {
  content_length_ = static_cast<int64_t>(body.size());
  body_ = std::make_shared<StringBody>(std::move(body));
}

void Request::SetBodyReader(std::shared_ptr<BodyReader> body, int64_t content_length) {
  body_ = std::move(body);
  content_length_ = content_length;
}

BodyReader& Request::Body() {
  if (!body_) body_ = std::make_shared<EmptyBody>();
  return *body_;
}

Result<std::string> Request::ReadBody(size_t max) {
  std::string out;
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
  if (header_moved_) {
    header_ = sent_header_;
    header_moved_ = false;
  }
  return header_;
}

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Later changes to Header() must not reach the sent fields; moving them
  // costs nothing, and most callers never look at Header() again.
  sent_header_ = std::move(header_);
  header_ = {};
  header_moved_ = true;
}

Result<> ResponseRecorder::Write(std::string_view data) {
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
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return Fail(qvl::Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)), ErrInvalid));
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return Fail(qvl::Error(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)), ErrInvalid));
      }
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

}  // namespace qvl::net
