#include "runner/internal/service/relay/relayed.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loop_websocket.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/relaygate/relaygate.hpp"

namespace qvl::relay {

namespace {

using relaygate::parseRequestURI;

constexpr auto kForwardLimit = std::chrono::seconds(125);
constexpr auto kLocalJSONLimit = std::chrono::seconds(10);
constexpr std::string_view kJournalPrivateMessage =
    "this machine keeps its journal local by default — set QUORVEL_JOURNAL_SHARED=1 to read it from your other "
    "devices";

// The relay's own client when the settings bring none.
const net::Client& clientOf(const Config& cfg) {
  static const net::Client own;
  return cfg.HTTPClient != nullptr ? *cfg.HTTPClient : own;
}

std::string withoutSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A value that would break a header line is never passed on.
bool headerSafe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string errorBody(std::string_view code, std::string_view message) {
  base::Json o = base::Json::object();
  o.as_object().emplace_back("error", base::Json(std::string(code)));
  o.as_object().emplace_back("message", base::Json(std::string(message)));
  return base::Marshal(o);
}

envelope answer(const envelope& req, int64_t status, std::string_view body) {
  envelope e;
  e.Type = "response";
  e.ID = req.ID;
  e.Status = status;
  e.Body = base::Base64Encode(body);
  return e;
}

envelope jsonAnswer(const envelope& req, int64_t status, std::string_view code, std::string_view message) {
  envelope e = answer(req, status, errorBody(code, message));
  e.Headers = {{"content-type", "application/json"}};
  return e;
}

std::string confirmationOf(const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, "X-QX-Confirm")) return v;
  }
  return "";
}

// The part of a requested path before its query, for log lines: a query
// may carry a token.
std::string_view pathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The scheme and authority of the local runner's URL, or nothing.
struct baseURL {
  std::string scheme;
  std::string authority;
};
std::optional<baseURL> parseBase(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return baseURL{.scheme = base::ToLower(url.substr(0, colon)), .authority = std::string(authority)};
}

bool endsWithSurface(std::string_view path) {
  if (path == "/ws") return true;
  for (std::string_view tail : {"/term", "/lsp", "/stream", "/guest", "/tunnel"}) {
    if (path.ends_with(tail)) return true;
  }
  return false;
}

envelope closeFrame(std::string_view id) {
  envelope e;
  e.Type = "socket_close";
  e.ID = std::string(id);
  return e;
}

}  // namespace

void copyHeader(net::Header& to, const std::map<std::string, std::string>& from,
                std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = from.find(std::string(name));
    if (it == from.end()) continue;
    const std::string v = base::TrimSpace(it->second);
    if (v.empty() || !headerSafe(v)) continue;
    to.Set(net::Header::CanonicalKey(name), v);
  }
}

std::map<std::string, std::string> pickResponseHeaders(const net::Header& h) {
  std::map<std::string, std::string> out;
  for (std::string_view name : {"Content-Type", "ETag", "Cache-Control"}) {
    if (std::string v = h.Get(name); !v.empty()) out[base::ToLower(name)] = v;
  }
  return out;
}

envelope forward(const Context& ctx, const Config& cfg, const envelope& req) {
  const bool private_journal = journalPrivate();
  // 1. The journal stays on the machine unless the person shares it.
  if (private_journal && relaygate::cleanRelayPath(req.Path).starts_with("/journal")) {
    return jsonAnswer(req, 403, "journal_private", kJournalPrivateMessage);
  }
  // 2. The relay's refusals.
  const std::string method = upper(req.Method);
  if (auto r = relaygate::relayRefusal(method, req.Path, profile::Load(), confirmationOf(req.Headers));
      !r.code.empty()) {
    return jsonAnswer(req, r.status, r.code, r.message);
  }
  // 3. The five methods.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") {
    return answer(req, 405, "method not allowed");
  }
  // 4. An absolute local path.
  auto uri = parseRequestURI(req.Path);
  if (!uri || uri->has_scheme || uri->has_host || uri->path.empty() || uri->path.front() != '/') {
    return answer(req, 400, "invalid proxy path");
  }
  // 5. The body.
  auto body = base::Base64Decode(req.Body);
  if (!body || body->size() > kMaxBodyBytes) return answer(req, 413, "invalid or oversized request body");
  // 6-8. The request, with only the passed headers and the relay's own.
  net::ClientRequest out;
  out.method = method;
  out.url = withoutSlash(cfg.LocalURL) + uri->escaped_path;
  if (!uri->raw_query.empty()) out.url += "?" + uri->raw_query;
  out.body = std::move(*body);
  copyHeader(out.header, req.Headers, {"content-type", "if-none-match"});
  out.header.Set("X-Quorvel-Via", "relay");
  out.header.Set("X-Quorvel-Journal", private_journal ? "private" : "shared");
  if (!cfg.LocalToken.empty()) out.header.Set("Authorization", "Bearer " + cfg.LocalToken);
  out.timeout = kForwardLimit;
  out.follow_redirects = false;
  out.path_as_is = true;
  // The local runner is one host; a request a second spares its connect.
  // Only for reads: a reused connection that dies before any answer makes
  // the HTTP library send the request again, and a write must never reach
  // the runner twice.
  out.keep_alive = method == "GET" || method == "HEAD";
  out.max_body = kMaxBodyBytes;
  bool answered = false;
  out.on_response = [&answered](int, const net::Header&) {
    answered = true;
    return true;
  };
  // 9-10. Send and read; the answer's status and body pass back as they are.
  auto resp = clientOf(cfg).Do(ctx, out);
  if (!resp) {
    if (answered || Is(resp.error(), ErrTooLarge)) return answer(req, 502, "node response exceeded 8 MiB");
    return answer(req, 502, resp.error().Message());
  }
  envelope e = answer(req, resp->status, resp->body);
  e.Headers = pickResponseHeaders(resp->header);
  return e;
}

std::optional<base::Json> localJSON(const Context& ctx, std::string_view path, const Config& cfg) {
  return localJSON(ctx, path, cfg, kLocalJSONLimit, kMaxBodyBytes);
}

std::optional<base::Json> localJSON(const Context& ctx, std::string_view path, const Config& cfg,
                                    base::Duration limit, size_t max) {
  net::ClientRequest req;
  req.url = withoutSlash(cfg.LocalURL) + std::string(path);
  if (!cfg.LocalToken.empty()) req.header.Set("Authorization", "Bearer " + cfg.LocalToken);
  req.timeout = limit;
  req.max_body = max;
  auto resp = clientOf(cfg).Do(ctx, req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto doc = base::Unmarshal(resp->body);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

Result<std::string> guestSocketPath(std::string_view path, std::string_view access) {
  if (access != "watch" && access != "drive") return Failf("guest access must be watch or drive");
  auto uri = parseRequestURI(path);
  if (!uri || uri->has_scheme || uri->has_host) return Failf("invalid guest socket path");
  // /workspaces/{id}/terms/{sid}/guest, in the decoded and the escaped form.
  auto shared = [](std::string_view p) {
    auto parts = base::Split(p, "/");
    return parts.size() == 6 && parts[0].empty() && parts[1] == "workspaces" && !parts[2].empty() &&
           parts[3] == "terms" && !parts[4].empty() && parts[5] == "guest";
  };
  if (!shared(uri->path) || !shared(uri->escaped_path)) return Failf("guest sockets may only reach a shared session");
  for (auto seg : base::Split(uri->path, "/")) {
    if (seg == "." || seg == "..") return Failf("invalid guest socket path");
  }
  // The escaped form, as judged: opening the decoded one would have the
  // runner decode it a second time, so that an escaped "?" in a segment
  // cut the path there and carried a query of the guest's own.
  return uri->escaped_path + "?" + relaygate::encodeQuery({{"access", std::string(access)}});
}

Result<std::string> localSocketURL(std::string_view local_url, std::string_view path, std::string_view token) {
  auto uri = parseRequestURI(path);
  if (!uri || uri->has_scheme || uri->has_host || uri->path.empty() || uri->path.front() != '/') {
    return Failf("invalid local socket path");
  }
  if (!endsWithSurface(uri->path)) return Failf("local path is not a WebSocket surface");
  auto b = parseBase(local_url);
  if (!b) return Failf("invalid local runner URL");
  std::string scheme;
  if (b->scheme == "http") {
    scheme = "ws";
  } else if (b->scheme == "https") {
    scheme = "wss";
  } else {
    return Failf("invalid local runner scheme");
  }
  std::string query = uri->raw_query;
  if (!token.empty()) {
    auto pairs = relaygate::parseQuery(query);
    std::erase_if(pairs, [](const auto& p) { return p.first == "token"; });
    pairs.emplace_back("token", std::string(token));
    query = relaygate::encodeQuery(std::move(pairs));
  }
  std::string url = scheme + "://" + b->authority + uri->escaped_path;
  if (!query.empty()) url += "?" + query;
  return url;
}

bool eventStreamPath(std::string_view path) {
  auto uri = parseRequestURI(path);
  if (!uri) return false;
  std::string_view p = uri->path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  auto s = base::Split(p, "/");
  auto id = [](std::string_view seg) { return !seg.empty(); };
  switch (s.size()) {
    case 3:
      return s[0] == "runs" && id(s[1]) && s[2] == "stream";
    case 4:
      return s[0] == "flows" && s[1] == "runs" && id(s[2]) && s[3] == "stream";
    case 5:
      return s[0] == "workspaces" && id(s[1]) && s[2] == "script-runs" && id(s[3]) && s[4] == "stream";
    case 6:
      return s[0] == "workspaces" && id(s[1]) && s[2] == "sessions" && id(s[3]) && s[4] == "transcript" &&
             s[5] == "stream";
    default:
      return false;
  }
}

Result<std::string> localStreamURL(std::string_view local_url, std::string_view path) {
  auto b = parseBase(local_url);
  if (!b) return Failf("invalid local runner URL");
  auto uri = parseRequestURI(path);
  if (!uri) return Failf("invalid local stream path");
  auto pairs = relaygate::parseQuery(uri->raw_query);
  std::erase_if(pairs, [](const auto& p) { return p.first == "token"; });
  // A relative path still lands beneath the local runner's root, never in
  // its authority.
  const std::string rooted = uri->escaped_path.starts_with('/') ? uri->escaped_path : "/" + uri->escaped_path;
  std::string url = b->scheme + "://" + b->authority + rooted;
  if (!pairs.empty()) url += "?" + relaygate::encodeQuery(std::move(pairs));
  return url;
}

std::pair<int64_t, std::string> refusedUpgrade(const net::DialRefusal* refusal, std::string_view local_token) {
  if (refusal == nullptr || refusal->status == 0) return {502, ""};
  if (refusal->body.empty()) return {refusal->status, ""};
  // The upgrade was asked with the local token in its query, and an answer
  // may repeat the address it was asked (the router's redirect to a cleaned
  // path links to it): the token is hidden, as written and as escaped,
  // before any of the answer leaves for the hub.
  std::string text = refusal->body;
  if (!local_token.empty()) {
    for (const std::string& form : {std::string(local_token), net::QueryEscape(local_token)}) {
      text = base::ReplaceAll(text, form, secretmask::kMarker);
    }
  }
  return {refusal->status, base::Base64Encode(std::string_view(text).substr(0, kRefusedBodyBytes))};
}

bool handleProbe(const std::function<void(envelope)>& post, const envelope& env) {
  if (env.Type != "probe") return false;
  probeStamps stamps = env.Probe.value_or(probeStamps{});
  stamps.RunnerAt = base::Time::Now().UnixMilli();
  envelope ack;
  ack.Type = "probe_ack";
  ack.ID = env.ID;
  ack.Probe = stamps;
  post(std::move(ack));
  return true;
}

// ---- one socket ----

relaySocket::~relaySocket() {
  // Whatever still waited leaves the session's count with the socket.
  if (session_bytes_ && bytes_ != 0) session_bytes_->fetch_sub(bytes_);
}

relaySocket::Offer relaySocket::offer(socketFrame f) {
  std::lock_guard lock(mu_);
  if (closed_) return Offer::kClosed;
  const size_t n = f.data.size();
  if (count_ >= kMaxQueuedFrames || bytes_ + n > kMaxQueuedBytes) return Offer::kFull;
  if (session_bytes_) {
    if (session_bytes_->fetch_add(n) + n > session_limit_) {
      session_bytes_->fetch_sub(n);
      return Offer::kFull;
    }
  }
  ++count_;
  bytes_ += n;
  if (ws_) {
    sendLocked(std::move(f));
  } else {
    frames_.push_back(std::move(f));
  }
  return Offer::kQueued;
}

// Under mu_: hands one counted frame to the local connection. Send never
// calls back inside, so holding the lock keeps the frames in order.
void relaySocket::sendLocked(socketFrame f) {
  const size_t n = f.data.size();
  std::weak_ptr<relaySocket> weak = weak_from_this();
  ws_->Send(std::make_shared<const std::string>(std::move(f.data)), f.binary, [weak, n](Result<> r) {
    if (auto self = weak.lock()) self->sent(n, r);
  });
}

void relaySocket::sent(size_t bytes, const Result<>& r) {
  {
    std::lock_guard lock(mu_);
    if (count_ > 0) --count_;
    bytes_ -= std::min(bytes_, bytes);
    if (session_bytes_) session_bytes_->fetch_sub(bytes);
  }
  // A write the local side did not take ends the socket.
  if (!r) close();
}

std::optional<socketFrame> relaySocket::next() {
  std::lock_guard lock(mu_);
  if (closed_ || frames_.empty()) return std::nullopt;
  socketFrame f = std::move(frames_.front());
  frames_.pop_front();
  --count_;
  bytes_ -= f.data.size();
  if (session_bytes_) session_bytes_->fetch_sub(f.data.size());
  return f;
}

bool relaySocket::attach(std::shared_ptr<net::LoopWebSocket> ws) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ws_ = std::move(ws);
  while (!frames_.empty()) {
    socketFrame f = std::move(frames_.front());
    frames_.pop_front();
    sendLocked(std::move(f));
  }
  return true;
}

void relaySocket::close() {
  std::vector<std::function<void()>> fns;
  std::shared_ptr<net::LoopWebSocket> ws;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (session_bytes_) {
      size_t waiting = 0;
      for (const socketFrame& f : frames_) waiting += f.data.size();
      session_bytes_->fetch_sub(waiting);
      bytes_ -= waiting;
    }
    frames_.clear();
    fns.swap(on_close_);
    ws.swap(ws_);
  }
  // The local connection goes at once: its read ends, what was on its way
  // fails, and nothing of it lingers for a peer that stopped reading.
  if (ws) ws->Drop();
  for (auto& fn : fns) fn();
}

bool relaySocket::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void relaySocket::onClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- what goes to the hub ----

// The session's envelopes of sockets towards the hub, written in order by
// one task that runs while there is something to write. Each local
// message carries what to do once it went out (read the next one), so a
// socket has at most one message on its way and a slow hub slows the
// sockets, not the runner's memory.
struct relaySockets::hubOut : std::enable_shared_from_this<relaySockets::hubOut> {
  struct item {
    envelope env;
    std::function<void()> after;
    bool refusal = false;
  };

  hubOut(Context ctx, SendFunc send) : ctx(std::move(ctx)), send(std::move(send)) {}

  // False when nothing more goes out (the session ended) or, for a
  // refusal, when too many still wait after a while: refusals come from the
  // session's read loop, which waits for the hub to take them (and so holds
  // back a hub that opens faster than it reads), but not for ever.
  bool push(envelope env, std::function<void()> after, bool refusal = false) {
    bool start = false;
    {
      std::unique_lock lock(mu);
      if (stopped) return false;
      if (refusal && refusals >= kMaxPendingRefusals &&
          !space.wait_for(lock, kRefusalWait, [&] { return stopped || refusals < kMaxPendingRefusals; })) {
        return false;
      }
      if (stopped) return false;
      if (refusal) ++refusals;
      items.push_back({std::move(env), std::move(after), refusal});
      if (!running) start = running = true;
    }
    cv.notify_one();
    if (start) {
      auto self = shared_from_this();
      safego::Go(ctx, "relay/socket-out", [self](const Context&) -> Result<> {
        self->drain();
        return Ok();
      });
    }
    return true;
  }

  // Writes until nothing has come for a while: a busy session keeps its
  // one writer, an idle one has none.
  void drain() {
    std::unique_lock lock(mu);
    for (;;) {
      if (items.empty() && !stopped) (void)cv.wait_for(lock, kLinger, [&] { return stopped || !items.empty(); });
      if (items.empty() || stopped) break;
      item it = std::move(items.front());
      items.pop_front();
      const bool refusal = it.refusal;
      lock.unlock();
      (void)send(it.env);  // a broken hub connection shows on the session's next read
      if (it.after) it.after();
      it = item{};  // what the item held goes before the wait
      lock.lock();
      if (refusal && refusals > 0) {
        --refusals;
        space.notify_one();
      }
    }
    running = false;
  }

  void stop() {
    std::deque<item> dropped;
    {
      std::lock_guard lock(mu);
      stopped = true;
      dropped.swap(items);
      refusals = 0;
    }
    cv.notify_all();
    space.notify_all();
  }

  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr auto kRefusalWait = std::chrono::seconds(10);

  Context ctx;
  SendFunc send;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable space;
  std::deque<item> items;
  size_t refusals = 0;
  bool running = false;
  bool stopped = false;
};

// ---- the session's sockets ----

relaySockets::relaySockets(Context ctx, Config cfg, SendFunc send)
    : ctx_(std::move(ctx)), cfg_(std::move(cfg)), send_(std::move(send)), out_(std::make_shared<hubOut>(ctx_, send_)) {}

relaySockets::~relaySockets() { out_->stop(); }

void relaySockets::log(std::string_view line) const {
  if (cfg_.Log) cfg_.Log(secretmask::Mask(line).text);
}

size_t relaySockets::size() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

std::shared_ptr<relaySocket> relaySockets::registerSocketWith(const std::string& id, bool guest, std::string access,
                                                              std::string screen_owner) {
  auto s = std::make_shared<relaySocket>(guest, std::move(access), guest ? std::string() : std::move(screen_owner),
                                         queued_bytes_);
  std::shared_ptr<relaySocket> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = sockets_[id];
    old = std::move(slot);
    slot = s;
  }
  if (old) old->close();
  return s;
}

void relaySockets::dropSocket(const std::string& id, const std::shared_ptr<relaySocket>& s) {
  s->close();
  std::lock_guard lock(mu_);
  if (auto it = sockets_.find(id); it != sockets_.end() && it->second == s) {
    sockets_.erase(it);
    if (full_ && sockets_.size() < kMaxSockets) full_ = false;
  }
}

void relaySockets::closeSockets() {
  out_->stop();
  std::map<std::string, std::shared_ptr<relaySocket>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(sockets_);
  }
  for (auto& [id, s] : old) s->close();
}

void relaySockets::report(const std::string& id, const std::shared_ptr<relaySocket>& s, int64_t status,
                          std::string body) {
  if (!s->markReported()) return;
  dropSocket(id, s);
  envelope done = closeFrame(id);
  done.Status = status;
  done.Body = std::move(body);
  (void)out_->push(std::move(done), nullptr);
}

void relaySockets::openSocket(const envelope& env) {
  if (env.ID.empty()) return;
  std::string path = env.Path;
  if (env.Guest) {
    if (profile::Load() != "personal") {
      log(fmt::format("node relay: refused guest socket {}: this is a work machine", env.ID));
      (void)out_->push(closeFrame(env.ID), nullptr, true);
      return;
    }
    auto guest_path = guestSocketPath(path, env.Access);
    if (!guest_path) {
      log(fmt::format("node relay: refused guest socket {}: {}", env.ID, guest_path.error()));
      (void)out_->push(closeFrame(env.ID), nullptr, true);
      return;
    }
    path = std::move(*guest_path);
  }
  // A new id past the cap is answered busy; one that is open already is
  // replaced as ever, which keeps the count.
  bool busy = false;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (sockets_.size() >= kMaxSockets && !sockets_.contains(env.ID)) {
      busy = true;
      first = !full_;
      full_ = true;
    }
  }
  if (busy) {
    if (first) {
      log(fmt::format("node relay: {} sockets are open; further ones are answered busy until one closes",
                      kMaxSockets));
    }
    envelope refused = closeFrame(env.ID);
    refused.Status = 503;
    refused.Body = base::Base64Encode(
        errorBody("node_busy", "this machine is answering too many requests at once, try again"));
    (void)out_->push(std::move(refused), nullptr, true);
    return;
  }
  auto s = registerSocketWith(env.ID, env.Guest, env.Access, env.ScreenOwner);
  startSocket(env.ID, path, s);
}

std::shared_ptr<relaySocket> relaySockets::socketOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sockets_.find(id);
  return it == sockets_.end() ? nullptr : it->second;
}

void relaySockets::writeSocket(const envelope& env) {
  const std::shared_ptr<relaySocket> s = socketOf(env.ID);
  if (!s) return;
  // A guest drives a terminal with key bytes only; a watcher never types.
  if (s->guest && (!env.Binary || s->access != "drive")) return;
  auto data = base::Base64Decode(env.Body);
  if (!data || data->size() > kMaxBodyBytes) {
    s->close();
    return;
  }
  if (s->offer(socketFrame{.binary = env.Binary, .data = std::move(*data)}) == relaySocket::Offer::kFull) s->close();
}

void relaySockets::closeSocket(const envelope& env) {
  if (const std::shared_ptr<relaySocket> s = socketOf(env.ID)) s->close();
}

void relaySockets::startSocket(const std::string& id, const std::string& path, const std::shared_ptr<relaySocket>& s) {
  if (relaygate::socketRefused(path, profile::Load(), journalPrivate())) return report(id, s, 403);
  auto self = shared_from_this();
  if (eventStreamPath(path)) {
    // A streaming GET is read by a task of its own for as long as it runs.
    safego::Go(ctx_, "relay/stream", [self, id, path, s](const Context&) -> Result<> {
      self->pipeEventStream(id, path, s);
      self->report(id, s);
      return Ok();
    });
    return;
  }
  auto url = localSocketURL(cfg_.LocalURL, path, cfg_.LocalToken);
  if (!url) {
    log(fmt::format("node relay: refused socket {} to {}: {}", id, pathOnly(path), url.error()));
    return report(id, s);
  }
  net::Header header;
  header.Set("X-Quorvel-Via", "relay");
  const std::string_view bare = pathOnly(path);
  if (!s->screenOwner.empty() && headerSafe(s->screenOwner) &&
      (bare == "/screen/control/stream" || bare == "/screen/control/rtc/stream")) {
    header.Set("X-Quorvel-Screen-Owner", s->screenOwner);
  }
  if (!cfg_.LocalToken.empty()) header.Set("Authorization", "Bearer " + cfg_.LocalToken);

  // The dial ends when the session does or the hub closes the socket.
  auto [dial_ctx, dial_cancel] = WithCancel(ctx_);
  s->onClose(dial_cancel);
  // The context lives as long as the dial, which ends it when done.
  net::DialLoopWebSocket(dial_ctx, *url, std::move(header), kMaxBodyBytes,
                         [self, id, s, dial_ctx, dial_cancel](Result<std::shared_ptr<net::LoopWebSocket>> ws,
                                                              net::DialRefusal refusal) {
                           dial_cancel();
                           if (!ws) {
                             if (s->closed()) return self->report(id, s);
                             auto [status, body] = refusedUpgrade(
                                 Is(ws.error(), net::ErrRefused) ? &refusal : nullptr, self->cfg_.LocalToken);
                             return self->report(id, s, status, std::move(body));
                           }
                           self->carry(id, s, std::move(*ws));
                         });
}

// Carries an open socket: each local message goes to the hub, and the next
// is read once it went out; the end of reading ends the socket.
void relaySockets::carry(const std::string& id, const std::shared_ptr<relaySocket>& s,
                         std::shared_ptr<net::LoopWebSocket> ws) {
  if (!s->attach(ws)) {
    ws->Drop();
    return report(id, s);
  }
  auto self = shared_from_this();
  std::weak_ptr<net::LoopWebSocket> weak = ws;
  ws->Start(net::LoopWebSocket::Handlers{
      .message =
          [self, id, weak](net::Message m) {
            envelope data;
            data.Type = "socket_data";
            data.ID = id;
            data.Binary = m.binary;
            data.Body = base::Base64Encode(m.data);
            (void)self->out_->push(std::move(data), [weak] {
              if (auto w = weak.lock()) w->Resume();
            });
          },
      .pong = {},
      .ended =
          [self, id, s](const Error&) {
            s->close();
            self->report(id, s);
          },
  });
}

void relaySockets::pipeEventStream(const std::string& id, const std::string& path,
                                   const std::shared_ptr<relaySocket>& s) {
  auto url = localStreamURL(cfg_.LocalURL, path);
  if (!url) return;
  auto [stream_ctx, stream_cancel] = WithCancel(ctx_);
  s->onClose(stream_cancel);
  net::ClientRequest req;
  req.url = *url;
  req.header.Set("Accept", "text/event-stream");
  req.header.Set("X-Quorvel-Via", "relay");
  req.header.Set("X-Quorvel-Journal", journalPrivate() ? "private" : "shared");
  if (!cfg_.LocalToken.empty()) req.header.Set("Authorization", "Bearer " + cfg_.LocalToken);
  req.follow_redirects = false;
  req.path_as_is = true;
  req.on_response = [](int status, const net::Header&) { return status == 200; };
  req.on_body = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const std::string_view piece = chunk.substr(0, kStreamChunk);
      chunk.remove_prefix(piece.size());
      envelope data;
      data.Type = "socket_data";
      data.ID = id;
      data.Body = base::Base64Encode(piece);
      if (!send_(data)) return false;
    }
    return !s->closed();
  };
  (void)clientOf(cfg_).Do(stream_ctx, req);
  stream_cancel();
}

}  // namespace qvl::relay
