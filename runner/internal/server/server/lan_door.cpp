#include "runner/internal/server/server/lan_door.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_scan.hpp"
#include "platform/base/text.hpp"
#include "platform/net/proxy.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/netif.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/service/relaygate/relaygate.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"
#include "runner/internal/workspaces/runroutes/runroutes.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

namespace qvl::server {

namespace {

constexpr int kDefaultLanPort = 7682;

// A refusal closes its connection: a client on the local network keeps no
// descriptor of the runner's by being refused.
void refuse(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  w.Header().Set("Connection", "close");
  (void)runnerkit::WriteErr(w, status, code, message);
}

// Past the string that starts at `i` (a double quote); npos when it does
// not end.
size_t pastString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at `i`: a string, or anything up to the comma
// or closing bracket that ends it at its own depth; npos when it does not
// end.
size_t pastValue(std::string_view t, size_t i) {
  int depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = pastString(t, i);
      if (i == std::string_view::npos) return i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

bool privateV4(const std::array<uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

// A literal address that is private, loopback or link-local unicast.
bool localLiteral(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), &v4, 4);
    return privateV4(ip) || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) {
      const std::array<uint8_t, 4> ip{b[12], b[13], b[14], b[15]};
      return privateV4(ip) || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254);
    }
    static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback = std::memcmp(b, kLoop, 16) == 0;
    const bool unique_local = (b[0] & 0xFE) == 0xFC;
    const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    return loopback || unique_local || link_local;
  }
  return false;
}

std::string dotted(const std::array<uint8_t, 4>& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

// Hands the original request's body on as it streams in.
class PassBody : public net::BodyReader {
 public:
  explicit PassBody(net::BodyReader& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }

 private:
  net::BodyReader& in_;
};

// The request the router is handed: the path judged here, not the one
// sent. The router reads an escaped "/" as part of a segment, so
// "/runs/x%2Fstream", judged as the stream of run x, would reach another
// route of the run. `query` goes with it, and the sender's fields, host
// and address.
net::Request asJudged(const net::Request& r, std::string_view query) {
  const std::string path = net::EscapePathKeepSlash(r.Path());
  net::Request out(r.Method(), query.empty() ? path : path + "?" + std::string(query));
  out.Header() = r.Header();
  out.SetHost(r.Host());
  out.SetRemoteAddr(r.RemoteAddr());
  return out;
}

}  // namespace

int lanPort() {
  const std::string v = base::TrimSpace(proc::Getenv("RUNNER_LAN_PORT"));
  int port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || port < 1 || port > 65535) {
    return kDefaultLanPort;
  }
  return port;
}

bool lanAllowed(std::string_view method, std::string_view path) {
  if (path == "/phone" || path == "/workspaces") return method == "GET";
  if (path == "/runs" || path == "/pocket/hello" || path == "/pocket/run") return method == "POST";
  if (method != "GET" || !path.starts_with("/runs/") || !path.ends_with("/stream")) return false;
  const std::string_view id = path.substr(6, path.size() - 6 - 7);
  // "." and ".." would name another path once the router cleans it.
  return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

std::string lanPass(const net::Request& r) {
  std::string auth = r.Header().Get("Authorization");
  if (base::HasPrefix(auth, "Bearer ")) auth.erase(0, 7);
  std::string pass = base::TrimSpace(auth);
  if (!pass.empty()) return pass;
  const std::string& path = r.Path();
  if (r.Method() == "GET" && path.starts_with("/runs/") && path.ends_with("/stream")) {
    const auto values = r.QueryValues("token");
    if (!values.empty()) return values.front();
  }
  return "";
}

std::vector<std::string> privateIPv4(bool up_only) {
  std::vector<std::string> out;
  auto ifs = sys::netif::Interfaces();
  if (!ifs) return out;
  for (const auto& i : *ifs) {
    if (up_only && (!i.Up || i.Loopback)) continue;
    for (const auto& a : i.IPv4) {
      if (privateV4(a.IP)) out.push_back(dotted(a.IP));
    }
  }
  return out;
}

bool lanOriginFor(std::string_view origin, int port) {
  std::string_view rest;
  int default_port = 0;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
    default_port = 80;
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
    default_port = 443;
  } else {
    return false;
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view host = rest;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  // A zone ("fe80::1%en0") is no literal address of this door.
  if (host.find('%') != std::string_view::npos || !localLiteral(host)) return false;
  int p = default_port;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) return false;
  }
  return p == port;
}

Result<std::vector<std::string>> topLevelKeys(std::string_view text, size_t max_keys) {
  std::vector<std::string> keys;
  size_t i = base::SkipJSONSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return Failf("json: not an object");
  i = base::SkipJSONSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return keys;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return Failf("json: a member has no key");
    const size_t end = pastString(text, i);
    if (end == std::string_view::npos) return Failf("json: a key does not end");
    auto key = base::Unmarshal(text.substr(i, end - i));
    if (!key || !key->is_string()) return Failf("json: a key is not a string");
    if (keys.size() == max_keys) return Failf("json: more than {} members", max_keys);
    keys.push_back(key->as_string());
    i = base::SkipJSONSpace(text, end);
    if (i >= text.size() || text[i] != ':') return Failf("json: a key has no value");
    i = pastValue(text, base::SkipJSONSpace(text, i + 1));
    if (i == std::string_view::npos) return Failf("json: a value does not end");
    i = base::SkipJSONSpace(text, i);
    if (i < text.size() && text[i] == '}') return keys;
    if (i >= text.size() || text[i] != ',') return Failf("json: members are not separated");
    i = base::SkipJSONSpace(text, i + 1);
  }
}

std::string repeatedKey(const std::vector<std::string>& keys, std::initializer_list<std::string_view> checked) {
  for (std::string_view name : checked) {
    int seen = 0;
    for (const auto& k : keys) {
      // The readers match a key to a member as encoding/json does: exactly,
      // else ignoring the case of ASCII letters.
      if (base::EqualFoldASCII(k, name) && ++seen > 1) return std::string(name);
    }
  }
  return {};
}

struct LanServer::Judged {
  std::string bytes;
  std::optional<workspace::RunRequest> run;
};

LanServer::LanServer(Deps deps) : deps_(std::move(deps)) {}

LanServer::~LanServer() { stopLan(); }

Result<> LanServer::startLan() {
  std::lock_guard lock(lanMu_);
  if (lanLn_ || !deps_.router) return Ok();
  const int port = lanPort();
  auto ln = net::Listen("0.0.0.0:" + std::to_string(port));
  if (!ln) return Fail(ln.error());
  // The door faces the local network, where anyone may connect: its own
  // cap on connections and short limits on slow and idle ones keep it from
  // ever taking what the loopback listener needs.
  net::ServerOptions limits;
  limits.read_header_timeout = kLanHeaderLimit;
  limits.idle_timeout = kLanIdleLimit;
  limits.max_connections = kLanMaxConnections;
  limits.max_workers = kLanMaxConnections;
  limits.max_header_memory = size_t{4} << 20;
  auto server = std::make_shared<net::Server>(
      [weak = weak_from_this()](net::ResponseWriter& w, net::Request& r) {
        if (auto self = weak.lock()) self->serve(w, r);
      },
      limits);
  server->AddListener(std::move(*ln));
  auto group = std::make_shared<safego::Group>();
  group->Go(Context::Background(), "lan/door", [server](const Context& ctx) -> Result<> {
    (void)server->Serve(ctx);
    return Ok();
  });
  lanLn_ = std::move(server);
  serving_ = std::move(group);
  lanPort_ = port;
  lanToken_ = base::RandomHex(24);
  return Ok();
}

void LanServer::stopLan() {
  std::shared_ptr<net::Server> server;
  std::shared_ptr<safego::Group> serving;
  {
    std::lock_guard lock(lanMu_);
    server = std::exchange(lanLn_, nullptr);
    serving = std::exchange(serving_, nullptr);
    lanPort_ = 0;
    lanToken_.clear();
  }
  if (server) server->Close();
  if (serving) (void)serving->Wait();
}

bool LanServer::Listening() {
  std::lock_guard lock(lanMu_);
  return lanLn_ != nullptr;
}

void LanServer::Follow(bool serve) {
  if (serve) {
    (void)startLan();
  } else {
    stopLan();
  }
}

std::optional<LanServer::Reach> LanServer::reach() {
  std::lock_guard lock(lanMu_);
  if (!lanLn_ || lanToken_.empty()) return std::nullopt;
  return Reach{.port = lanPort_, .token = lanToken_};
}

bool LanServer::lanOriginAllowed(std::string_view origin) {
  int port = 0;
  {
    std::lock_guard lock(lanMu_);
    if (!lanLn_) return false;
    port = lanPort_;
  }
  return lanOriginFor(origin, port);
}

std::vector<std::string> LanServer::URLs() {
  int port = 0;
  std::string pass;
  {
    std::lock_guard lock(lanMu_);
    if (!lanLn_) return {};
    port = lanPort_;
    pass = lanToken_;
  }
  std::vector<std::string> urls;
  for (const std::string& addr : privateIPv4(true)) {
    const std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    std::string url = fmt::format("http://{}:{}/phone", host, port);
    // The pass rides in the fragment, which a browser never sends.
    if (!pass.empty()) url += "#token=" + pass;
    urls.push_back(std::move(url));
  }
  return urls;
}

std::optional<LanServer::Judged> LanServer::lanRunAllowed(net::ResponseWriter& w, net::Request& r) {
  // Read as the run route reads its body, and decoded once by its own
  // rules: what is judged here is what the route acts on.
  auto bytes = runnerkit::ReadBodyPrefix(r, runnerkit::kMaxBodyBytes + 1);
  if (!bytes) {
    refuse(w, 400, "bad_request", "invalid body");
    return std::nullopt;
  }
  auto req = runroutes::DecodeCreate(*bytes);
  if (!req) {
    if (Is(req.error(), ErrTooLarge)) {
      refuse(w, 413, "too_large", "request body too large");
    } else {
      refuse(w, 400, "bad_request", "invalid JSON body");
    }
    return std::nullopt;
  }
  // A checked member written twice, in any letter case, would read as one
  // thing to one reader and another to the next: refused.
  auto keys = topLevelKeys(*bytes, runnerkit::kMaxBodyBytes);
  if (!keys) {
    refuse(w, 400, "bad_request", "invalid JSON body");
    return std::nullopt;
  }
  if (const std::string twice = repeatedKey(*keys, {"driver", "readOnly"}); !twice.empty()) {
    refuse(w, 400, "bad_request", "the body names `" + twice + "` more than once");
    return std::nullopt;
  }
  Judged judged{.bytes = std::move(*bytes), .run = std::move(*req)};
  const std::string& driver = judged.run->Driver;
  if (driver == "opencode-local-chat" && judged.run->ReadOnly) return judged;
  if (driver == "opencode-local-chat" || driver == "opencode-local") {
    pocketrun::Devices* devices = deps_.devices ? deps_.devices() : nullptr;
    Result<> ok = devices ? devices->Ensure(r.Context(), base::TrimSpace(r.Header().Get("X-Pocket-Device")),
                                            r.Header().Get("X-Pocket-Name"))
                          : Result<>(Fail(Error(pocketrun::ErrNoAsker)));
    if (!ok) {
      refuse(w, 403, "phone_not_allowed", "allow this phone on the computer's screen first: " + ok.error().Message());
      return std::nullopt;
    }
    return judged;
  }
  refuse(w, 403, "driver_not_on_lan", "the LAN door runs the local model only");
  return std::nullopt;
}

std::optional<LanServer::Judged> LanServer::lanPocketBody(net::ResponseWriter& w, net::Request& r, size_t limit) {
  // The pocket routes judge the phone's `device` themselves, on their one
  // decoding; a body that names it twice is refused here.
  auto bytes = runnerkit::ReadBodyPrefix(r, limit);
  if (!bytes) {
    refuse(w, 400, "bad_request", "invalid body");
    return std::nullopt;
  }
  if (auto keys = topLevelKeys(*bytes, limit)) {
    if (const std::string twice = repeatedKey(*keys, {"device"}); !twice.empty()) {
      refuse(w, 400, "bad_request", "the body names `" + twice + "` more than once");
      return std::nullopt;
    }
  }
  return Judged{.bytes = std::move(*bytes), .run = std::nullopt};
}

void LanServer::serve(net::ResponseWriter& w, net::Request& r) {
  const bool preflight = r.Method() == "OPTIONS";
  const std::string method = preflight ? r.Header().Get("Access-Control-Request-Method") : r.Method();
  if (!lanAllowed(method, r.Path())) {
    refuse(w, 404, "not_on_lan", "this door serves the phone page only");
    return;
  }
  if (r.Path() == "/phone" || preflight) {
    // Asked without the pass: the connection goes with the answer, and
    // the runner's token is not added.
    w.Header().Set("Connection", "close");
    net::Request asked = asJudged(r, r.RawQuery());
    asked.SetContext(r.Context());
    asked.SetBodyReader(std::make_shared<PassBody>(r.Body()), r.ContentLength());
    deps_.router(w, asked);
    return;
  }
  std::string pass;
  {
    std::lock_guard lock(lanMu_);
    pass = lanToken_;
  }
  if (pass.empty() || !base::ConstantTimeEqual(lanPass(r), pass)) {
    refuse(w, 401, "unauthorized", "missing or invalid token");
    return;
  }
  std::optional<Judged> body;
  if (r.Path() == "/runs") {
    body = lanRunAllowed(w, r);
    if (!body) return;
  } else if (r.Path() == "/pocket/hello" || r.Path() == "/pocket/run") {
    body = lanPocketBody(w, r, r.Path() == "/pocket/run" ? kMaxPocketBody : runnerkit::kMaxBodyBytes + 1);
    if (!body) return;
  }
  auto pairs = relaygate::parseQuery(r.RawQuery());
  std::erase_if(pairs, [](const auto& kv) { return kv.first == "token"; });
  net::Request fwd = asJudged(r, relaygate::encodeQuery(std::move(pairs)));
  fwd.Header().Del("Authorization");
  if (!deps_.token.empty()) fwd.Header().Set("Authorization", "Bearer " + deps_.token);
  if (body && body->run) {
    // The run route acts on the request judged here, not on a reading of
    // its own.
    fwd.SetContext(runroutes::WithDecodedCreate(r.Context(), *body->run));
  } else {
    fwd.SetContext(r.Context());
  }
  if (body) {
    fwd.SetBody(std::move(body->bytes));
  } else {
    fwd.SetBodyReader(std::make_shared<PassBody>(r.Body()), r.ContentLength());
  }
  deps_.router(w, fwd);
}

}  // namespace qvl::server
