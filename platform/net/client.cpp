#include "platform/net/client.hpp"
#include "platform/base/text.hpp"
#include "platform/net/loopback.hpp"

#include <sys/socket.h>

#include <cctype>
#include <algorithm>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace qvl::net {

namespace {

// Process-wide libcurl state: initialised once; DNS answers and TLS
// sessions shared between transfers.
struct CurlShare {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  explicit CurlShare(bool connections) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Idle connections outlive their transfer here, for keep-alive
    // requests only.
    if (connections) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlShare*>(self)->locks[data].unlock(); }
};

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The library is initialised before either share is made.
struct CurlGlobal {
  CurlInit init;
  CurlShare plain{false};
  CurlShare kept{true};
};

CurlGlobal& Global() {
  static CurlGlobal* g = new CurlGlobal();  // never destroyed: transfers may run at exit
  return *g;
}

// What one transfer collects.
struct Transfer {
  CURL* easy = nullptr;
  const qvl::Context* ctx = nullptr;
  const ClientRequest* req = nullptr;
  ClientResponse resp;
  bool too_large = false;
  bool stopped_by_callback = false;
  bool canceled = false;
  bool responded = false;  // on_response was called
  // The exchange began over plain http on this machine; each later hop must
  // stay on it or go encrypted.
  bool local_plain = false;
  std::string refused_hop;  // the redirect target refused for that, if any
  std::optional<qvl::Error> source_err;  // body_source failed
};

// Tells the caller the status and header once; false stops the transfer.
bool Respond(Transfer* t) {
  if (t->responded || !t->req->on_response) return true;
  t->responded = true;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  return t->req->on_response(static_cast<int>(status), t->resp.header);
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view chunk(data, n);
  if (!Respond(t)) {
    t->stopped_by_callback = true;
    return 0;
  }
  if (t->req->on_body) {
    if (!t->req->on_body(chunk)) {
      t->stopped_by_callback = true;
      return 0;
    }
    return n;
  }
  if (t->resp.body.size() + n > t->req->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(chunk);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): start over.
    t->resp.header = Header();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view key = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.header.Add(key, value);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->req->body_source(buf, size * nitems);
  if (!n) {
    t->source_err = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * nitems);
}

// The URL with its password and query left out, as errors show it.
std::string URLForErrors(std::string_view url);

// Whether the transfer is about to take a redirect of a plain-http exchange
// that began on this machine to plain http somewhere else: what travels in
// the clear is trusted on this machine only (the https rule covers the
// other case). Asked before a connection opens and again before a request
// goes out on a reused one, so nothing of the request leaves.
bool LeavesInClear(Transfer* t) {
  if (!t->local_plain) return false;
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return true;
  const std::string_view u(url);
  if (!base::HasPrefix(base::ToLower(u.substr(0, 7)), "http://") || IsLoopbackURL(u)) return false;
  t->refused_hop = URLForErrors(u);
  return true;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  if (LeavesInClear(static_cast<Transfer*>(user))) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int OnPrereq(void* user, char*, char*, int, int) {
  return LeavesInClear(static_cast<Transfer*>(user)) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Whether libcurl reads `url` as the rest of the system does. Every check
// made before a request goes out (plain http only on this machine, a key
// never in the clear, a redirect never down from https) reads the scheme
// before "://" and the host as URLHost does; libcurl reads with rules of its
// own: it takes "http:/host" and "http:///host" as "http://host", guesses a
// scheme for an address without one, and reads "0x7f000001", "127.1" and
// percent-encoded bytes in the host as other names than they are written.
// An address the two read apart would be judged as one place and reached as
// another, so it is refused; it is read here with the flags the transfer
// itself reads it with. An address libcurl cannot read at all is left to the
// transfer, which fails on it with libcurl's own words.
Result<> ReadsAlike(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Ok();
  auto part = [u](CURLUPart what) {
    char* got = nullptr;
    std::string out;
    if (curl_url_get(u, what, &got, 0) == CURLUE_OK && got != nullptr) out = got;
    curl_free(got);
    return out;
  };
  Result<> verdict = Ok();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    std::string host = part(CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (const std::string zone = part(CURLUPART_ZONEID); !zone.empty()) host += "%25" + zone;
    const size_t sep = url.find("://");
    const std::string written_scheme = sep == std::string::npos ? std::string() : base::ToLower(url.substr(0, sep));
    if (written_scheme != base::ToLower(part(CURLUPART_SCHEME)) || URLHost(url) != base::ToLower(host)) {
      const std::string read_as = base::ToLower(part(CURLUPART_SCHEME)) + "://" + host;
      verdict = Fail(qvl::Error("net/url: the address does not read as " + read_as, ErrInvalid));
    }
  }
  curl_url_cleanup(u);
  return verdict;
}

// Go's form of the method in client errors: "Get", "Post".
std::string GoMethod(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    out.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The URL without its query and fragment, where tokens ride, and with the
// password of a login written into it ("https://user:pass@host") as "***".
std::string URLForErrors(std::string_view url) {
  std::string_view kept = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = kept.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t host_end = std::min(kept.find('/', from), kept.size());
  const size_t at = kept.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(kept);
  const size_t colon = kept.substr(0, at).find(':', from);
  if (colon == std::string_view::npos) return std::string(kept);
  return fmt::format("{}:***{}", kept.substr(0, colon), kept.substr(at));
}

}  // namespace

Client::Client() { (void)Global(); }

Result<ClientResponse> Client::Do(const qvl::Context& ctx, const ClientRequest& req) const {
  auto& g = Global();
  std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](std::string_view what, const Sentinel* kind) {
    std::string msg = fmt::format("{} \"{}\": {}", GoMethod(method), URLForErrors(req.url), what);
    return Fail(kind != nullptr ? qvl::Error(msg, *kind) : qvl::Error(msg));
  };
  // What goes to the transport is what was checked: a line break in the
  // method, the address or a field would start a field or request of its
  // own on the wire, a NUL would cut the address short of what the caller
  // looked at. Such a request is refused whole; its message quotes the
  // method and address so that nothing of it breaks a log line either.
  Header omitted;
  for (const auto& name : req.omit_headers) omitted.Add(name, "");
  auto checked = CheckOutgoing(method, req.url, req.header);
  if (checked) checked = CheckOutgoing(method, "", omitted);
  if (checked) checked = ReadsAlike(req.url);
  if (checked && (req.unix_socket.find('\0') != std::string::npos || req.extra_ca_file.find('\0') != std::string::npos)) {
    checked = Fail(qvl::Error("net/http: NUL byte in a transport path", ErrInvalid));
  }
  if (!checked) {
    const bool method_ok = CheckOutgoing(method, "", Header()).has_value();
    return Fail(qvl::Error(fmt::format("{} {}: {}", method_ok ? GoMethod(method) : base::Quote(method),
                                       base::Quote(URLForErrors(req.url)),
                                       checked.error().Message()),
                           ErrInvalid));
  }
  if (auto err = ctx.Err()) return fail(err->Message(), Is(*err, ErrDeadlineExceeded) ? &ErrDeadlineExceeded : &ErrCanceled);

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return fail("cannot start a transfer", nullptr);
  }
  Transfer t;
  t.easy = easy;
  t.ctx = &ctx;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_SHARE, req.keep_alive ? g.kept.share : g.plain.share);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https never follows a redirect down to plain
  // http: downloads and credentials would otherwise leave in the clear.
  const bool secure = base::HasPrefix(base::ToLower(req.url), "https://");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (req.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  t.local_plain = req.unix_socket.empty() && !secure && IsLoopbackURL(req.url);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
  // A streamed body comes in larger pieces: fewer calls per byte.
  if (req.on_body) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (!req.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  // The bundle file gives way to the extra file while the system's hashed
  // certificate folder stays searched, so both are trusted.
  if (!req.extra_ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.extra_ca_file.c_str());

  // The time limit: the request's own, cut to the context's deadline.
  int64_t timeout_ms = req.timeout.count() > 0
                           ? std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count())
                           : 0;
  if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.body_source) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET" || !req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method != "GET" && method != "POST" && method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_ct = false;
  for (const auto& [key, values] : req.header) {
    if (key == "Content-Type") has_ct = true;
    for (const auto& v : values) {
      std::string line = v.empty() ? key + ";" : key + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  // Send the body at once instead of waiting for "100 Continue", unless
  // the caller asks for it (a server may then refuse a large body before
  // any of it is sent); and no form content type unless the caller chose one.
  if (!req.header.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!has_ct) headers = curl_slist_append(headers, "Content-Type:");
  for (const auto& name : req.omit_headers) {
    if (!req.header.Has(name)) headers = curl_slist_append(headers, (name + ":").c_str());
  }
  if (req.body_source && req.body_size < 0 && !req.header.Has("Transfer-Encoding")) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  int poll_ms = 1000;
  if (req.on_tick && req.tick.count() > 0) {
    poll_ms = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(req.tick).count(), 1, 1000));
  }
  curl_multi_add_handle(multi, easy);
  // The context ending wakes the wait below at once.
  auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        done = true;
      }
    }
    if (req.on_tick) req.on_tick();
    if (done || running == 0) break;
    if (ctx.Done()) {
      t.canceled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
  }
  reg.Cancel();
  // A response without a body reaches on_response here.
  if (result == CURLE_OK && !t.canceled) (void)Respond(&t);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (t.too_large) {
    return fail(fmt::format("response body larger than {} bytes", req.max_body), &ErrTooLarge);
  }
  if (t.canceled || ctx.Done()) {
    auto err = ctx.Err();
    if (err && Is(*err, ErrDeadlineExceeded)) return fail("context deadline exceeded", &ErrDeadlineExceeded);
    return fail("context canceled", &ErrCanceled);
  }
  if (t.source_err) return fail("reading the request body: " + t.source_err->Message(), nullptr);
  if (!t.refused_hop.empty()) {
    return fail("refused a redirect to plain http off this machine: " + t.refused_hop, nullptr);
  }
  bool stopped = t.stopped_by_callback && result == CURLE_WRITE_ERROR;
  if (result != CURLE_OK && !stopped) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return fail("timeout awaiting response (Client.Timeout exceeded)", &ErrTimeout);
    }
    std::string what = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return fail(what, nullptr);
  }
  t.resp.status = static_cast<int>(status);
  std::string_view text = StatusText(t.resp.status);
  t.resp.status_text = fmt::format("{} {}", t.resp.status, text);
  return std::move(t.resp);
}

}  // namespace qvl::net
