/*
 * Gives DevTools clients HTTP and WebSocket access to a browser that is driven over one shared
 * connection. The admission functions check the Host and Origin headers and split the secret from
 * the front of the path; the server object then takes the rest, turning /json requests into
 * DevTools commands and their results into JSON. A request under /devtools/ first gets a new
 * session in the browser, then the upgrade, and a channel relays between that socket and that
 * session. Three threads meet in a channel: the caller's reads the client, a writer sends to it,
 * and the connection's reader delivers events and replies into a queue under the channel's mutex.
 */
#include "platform/browserpool/devtools_door.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/browserpool/devtools.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::browserpool {

using base::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLost = "quorvel lost the browser session: ";
// Limits each command separately, so a request that needs two of them, such as closing a target,
// can take up to 30 s.
constexpr base::Duration kDoorCall = 15s;

void plain(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void json(net::ResponseWriter& w, const Json& v) {
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(base::MarshalIndent(v) + "\n");
}

// The target types a browser lists on /json: what a tool can drive.
bool listed(std::string_view type) {
  // The match is exact; a target without a type reads as an empty string and is left out.
  for (std::string_view t : {"page", "iframe", "worker", "shared_worker", "service_worker", "background_page",
                             "webview"}) {
    if (type == t) return true;
  }
  return false;
}

// A path without the trailing slash some clients add ("/json/version/").
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // One character is kept, so "/" stays "/" and "/json/" becomes "/json". The result is a view
  // into the caller's string.
  return path;
}

// One client's WebSocket, carried over the browser's connection in a
// DevTools session of its own. The client sees only the sessions it
// made: its root (a browser session or one attached to a page, which it
// addresses without a session id) and those it attached from there.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<devtools::Conn> conn, std::string root, std::unique_ptr<net::WebSocket> ws)
      : conn_(std::move(conn)), root_(std::move(root)), ws_(std::move(ws)) {
    // The root is in the set before Run adds the listener, so its first event already passes
    // owns().
    owned_.insert(root_);
  }

  // Carries messages both ways until the client, the browser or `life` ends.
  void Run(const Context& life) {
    // Callbacks on the connection's reader thread can outlive the channel, so they hold it weakly.
    // This needs the channel to be held by a shared_ptr; otherwise the weak pointer is empty and
    // events are dropped.
    std::weak_ptr<Channel> weak = weak_from_this();
    const int listener = conn_->Listen([weak](const devtools::Event& e) {
      if (auto c = weak.lock()) c->onEvent(e);
    });
    const int ender = conn_->ListenEnd([weak] {
      if (auto c = weak.lock()) c->end();
    });
    // Unlike the two listeners this captures a bare this, so it has to be cancelled before Run
    // returns.
    auto on_life = life.OnDone([this] { end(); });
    std::jthread writer([this] { writeLoop(); });
    ws_->SetReadLimit(kMaxClientMessage);
    for (;;) {
      auto m = ws_->Read();
      if (!m) break;
      if (m->binary) continue;
      if (!fromClient(m->data)) break;
    }
    // When the client hung up, nobody has set ended_ yet; without this call the writer would wait
    // on the condition variable and the join would never return.
    end();
    writer.join();
    on_life.Cancel();
    conn_->Unlisten(listener);
    conn_->UnlistenEnd(ender);
    // The client's sessions go with it; the browser and the runner's own
    // session on the page stay.
    std::set<std::string> owned;
    {
      // Taking the set out under the lock lets the loop below call Forward without holding the
      // mutex.
      std::lock_guard lock(mu_);
      owned.swap(owned_);
    }
    for (const auto& s : owned) {
      // The root goes last, since the other sessions were attached by way of it.
      if (s == root_) continue;
      (void)conn_->Forward(Json::object({{"method", "Target.detachFromTarget"},
                                         {"params", Json::object({{"sessionId", s}})}}),
                           [](Json) {});
    }
    (void)conn_->Forward(Json::object({{"method", "Target.detachFromTarget"},
                                       {"params", Json::object({{"sessionId", root_}})}}),
                         [](Json) {});
  }

 private:
  // Runs from several threads and more than once; only the call that sets ended_ drops the socket.
  // Run's loop does not look at ended_, so it relies on the dropped socket to make its Read fail.
  void end() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      cv_.notify_all();
    }
    ws_->Drop();
  }

  // Takes mu_, which is not recursive, so a caller must not hold it.
  bool owns(const std::string& session) {
    std::lock_guard lock(mu_);
    return owned_.contains(session);
  }

  // Queues a message for the client; one that never reads loses its
  // connection rather than the runner its memory.
  void push(Json msg) {
    // Encoding happens before the lock, so a large message does not hold up the other threads.
    std::string text = base::Marshal(msg);
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      // The count covers queued text only, not the message being written. With a limit of 100
      // bytes and 70 queued, a message of 30 is taken and one of 31 ends the channel; a message
      // over the limit ends it even with an empty queue.
      if (backlog_ + text.size() > kMaxClientBacklog) {
        ended_ = true;
        cv_.notify_all();
      } else {
        backlog_ += text.size();
        out_.push_back(std::move(text));
        cv_.notify_all();
        return;
      }
    }
    // Reached only on overflow. ended_ is already set, so a later end() returns early and the
    // socket has to be dropped here.
    ws_->Drop();
  }

  void writeLoop() {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_ || !out_.empty(); });
        // Tested before the queue is read, so messages still queued when the channel ends are not
        // sent.
        if (ended_) return;
        next = std::move(out_.front());
        out_.pop_front();
        // The text has moved into next, so this subtracts exactly what push added. The lock ends
        // before Write, which lets the browser's reader thread go on queueing while a slow client
        // is written to.
        backlog_ -= next.size();
      }
      if (!ws_->Write(next)) {
        end();
        return;
      }
    }
  }

  // An event of the browser, on its reader thread: the client's, or not
  // its business.
  void onEvent(const devtools::Event& e) {
    if (!owns(e.session)) return;
    if (e.method == "Target.attachedToTarget") {
      // The child is recorded before the event is queued, so a client that answers at once with
      // the new session id is not refused, and the child's own events are relayed from the first.
      const std::string child = e.params.value("sessionId", std::string());
      std::lock_guard lock(mu_);
      if (!child.empty()) owned_.insert(child);
    }
    Json msg = Json::object({{"method", e.method}, {"params", e.params}});
    // With root A and child B, an event of B carries sessionId B and an event of A carries none,
    // matching how the client addresses them.
    if (e.session != root_) msg["sessionId"] = e.session;
    if (e.method == "Target.detachedFromTarget") {
      const std::string child = e.params.value("sessionId", std::string());
      std::lock_guard lock(mu_);
      if (child != root_) owned_.erase(child);
    }
    push(std::move(msg));
  }

  // One message of the client: to the browser under the client's session,
  // or refused as the browser would refuse it. False ends the channel.
  bool fromClient(std::string_view raw) {
    auto j = base::Unmarshal(raw);
    if (!j || !j->is_object()) {
      // The reply has no id, as none could be read. Malformed messages are answered and the
      // channel stays open.
      push(Json::object({{"error", Json::object({{"code", -32700}, {"message", "Message must be a valid JSON"}})}}));
      return true;
    }
    const Json* id = j->find("id");
    if (id == nullptr || !id->is_integer()) {
      push(Json::object(
          {{"error", Json::object({{"code", -32600}, {"message", "Message must have integer 'id' property"}})}}));
      return true;
    }
    // Copied because the reply arrives later on another thread, when the parsed message is gone.
    // Forward uses the connection's own ids, so two clients may use the same number.
    const Json client_id = *id;
    const Json* method = j->find("method");
    if (method == nullptr || !method->is_string()) {
      push(Json::object({{"id", client_id},
                         {"error", Json::object({{"code", -32600},
                                                 {"message", "Message must have string 'method' property"}})}}));
      return true;
    }
    std::string session = root_;
    bool named = false;
    if (const Json* s = j->find("sessionId"); s != nullptr) {
      // A session that exists but belongs to someone else gets the same answer as one that does
      // not exist.
      if (!s->is_string() || !owns(s->as_string())) {
        Json refusal = Json::object({{"id", client_id},
                                     {"error", Json::object({{"code", -32001},
                                                             {"message", "Session with given id not found."}})}});
        if (s->is_string()) refusal["sessionId"] = *s;
        push(std::move(refusal));
        return true;
      }
      session = s->as_string();
      named = true;
    }
    // Only method, params and the session go out; other members of the client's message are
    // dropped. For example, id 7 with no sessionId is sent under the root, and its reply returns
    // with id 7 and no sessionId.
    Json out = Json::object({{"method", *method}, {"sessionId", session}});
    if (const Json* p = j->find("params"); p != nullptr) out["params"] = *p;
    const std::string what = method->as_string();
    std::weak_ptr<Channel> weak = weak_from_this();
    auto sent = conn_->Forward(std::move(out), [weak, client_id, named, what](Json reply) {
      auto c = weak.lock();
      if (!c) return;
      reply["id"] = client_id;
      if (!named) reply.erase("sessionId");
      // The new session is recorded before the reply is queued, so the client can use it as soon
      // as it reads the id. The lock ends with this block because push takes the same mutex.
      if (what == "Target.attachToTarget" || what == "Target.attachToBrowserTarget") {
        const std::string made = std::as_const(reply)["result"].value("sessionId", std::string());
        std::lock_guard lock(c->mu_);
        if (!made.empty()) c->owned_.insert(made);
      }
      c->push(std::move(reply));
    });
    // Only a failure to send ends the channel; an error from the browser reaches the client as an
    // ordinary reply.
    return sent.has_value();
  }

  std::shared_ptr<devtools::Conn> conn_;
  const std::string root_;
  std::unique_ptr<net::WebSocket> ws_;
  // Guards ended_, owned_, out_ and backlog_. root_ is const and is read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::set<std::string> owned_;
  std::deque<std::string> out_;
  // The sum of the sizes of the strings in out_; both change together under the lock.
  size_t backlog_ = 0;
};

class Server final : public DevToolsServer {
 public:
  explicit Server(std::shared_ptr<devtools::Conn> conn) : conn_(std::move(conn)) {
    // The 32 hex digits are cut 8-4-4-4-12 into the form of a UUID. The id is made once per server
    // object, so a browser address from /json/version holds only as long as that object.
    const std::string h = base::RandomHex(16);
    browser_id_ = fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                              h.substr(20));
  }

  void Serve(const Context& life, net::ResponseWriter& w, net::Request& r, std::string_view raw_path,
             std::string_view self) override {
    // Trimming comes first, so "/json/close/" without an id becomes "/json/close", matches no
    // prefix and gets the 404.
    const std::string_view path = trimmed(raw_path);
    const bool upgrade = base::ToLower(r.Header().Get("Upgrade")).find("websocket") != std::string::npos;
    if (path.starts_with("/devtools/")) {
      if (!upgrade) return plain(w, 400, "a DevTools socket needs a WebSocket upgrade");
      return socket(life, w, r, path);
    }
    if (path == "/json/version") return version(r.Context(), w, self);
    if (path == "/json" || path == "/json/list") return list(r.Context(), w, self);
    if (path == "/json/new") {
      if (r.Method() != "PUT") {
        return plain(w, 405,
                     fmt::format("Using unsafe HTTP verb {} to invoke /json/new. This action supports only PUT verb.",
                                 r.Method()));
      }
      return create(r, w, self);
    }
    // 15 and 12 are the lengths of "/json/activate/" and "/json/close/"; a changed prefix needs
    // its number changed too.
    if (path.starts_with("/json/activate/")) return target(r.Context(), w, path.substr(15), true);
    if (path.starts_with("/json/close/")) return target(r.Context(), w, path.substr(12), false);
    plain(w, 404, fmt::format("Unknown command: {}", base::TrimPrefix(path, "/json/")));
  }

 private:
  Result<Json> call(const Context& ctx, std::string_view method, Json params = Json::object()) {
    return conn_->Call(ctx, method, std::move(params), {}, kDoorCall);
  }

  // Missing fields become empty strings. Workers and frames get a /devtools/page/ address too,
  // which works because socket() looks targets up by id alone.
  Json entry(const Json& ti, std::string_view self) {
    const std::string id = ti.value("targetId", std::string());
    return Json::object({{"description", ""},
                         {"id", id},
                         {"title", ti.value("title", std::string())},
                         {"type", ti.value("type", std::string())},
                         {"url", ti.value("url", std::string())},
                         {"webSocketDebuggerUrl", fmt::format("ws://{}/devtools/page/{}", self, id)}});
  }

  void version(const Context& ctx, net::ResponseWriter& w, std::string_view self) {
    auto v = call(ctx, "Browser.getVersion");
    if (!v) return plain(w, 502, std::string(kLost) + v.error().Message());
    json(w, Json::object({{"Browser", v->value("product", std::string())},
                          {"Protocol-Version", v->value("protocolVersion", std::string())},
                          {"User-Agent", v->value("userAgent", std::string())},
                          {"V8-Version", v->value("jsVersion", std::string())},
                          {"WebKit-Version", v->value("revision", std::string())},
                          {"webSocketDebuggerUrl", fmt::format("ws://{}/devtools/browser/{}", self, browser_id_)}}));
  }

  // Also the lookup for target() and socket(), so a target of an unlisted type cannot be
  // activated, closed or attached to by its id.
  Result<std::vector<Json>> targets(const Context& ctx) {
    auto t = call(ctx, "Target.getTargets");
    if (!t) return Fail(t.error());
    std::vector<Json> out;
    for (const Json& ti : (*t)["targetInfos"].as_array()) {
      if (listed(ti.value("type", std::string()))) out.push_back(ti);
    }
    return out;
  }

  void list(const Context& ctx, net::ResponseWriter& w, std::string_view self) {
    auto all = targets(ctx);
    if (!all) return plain(w, 502, std::string(kLost) + all.error().Message());
    Json out = Json::array();
    for (const Json& ti : *all) out.push_back(entry(ti, self));
    json(w, out);
  }

  void create(net::Request& r, net::ResponseWriter& w, std::string_view self) {
    std::string url = "about:blank";
    // The whole query is the address, not a key and value: "/json/new?about%3Ablank" opens
    // about:blank.
    if (!r.RawQuery().empty()) {
      auto u = net::Unescape(r.RawQuery());
      if (!u) return plain(w, 400, "the address after ? is not a URL");
      url = *u;
    }
    auto made = call(r.Context(), "Target.createTarget", Json::object({{"url", url}}));
    if (!made) return plain(w, 500, made.error().Message());
    const std::string id = made->value("targetId", std::string());
    // Creating a target returns just its id; the title, type and URL for the entry need this
    // second call.
    auto info = call(r.Context(), "Target.getTargetInfo", Json::object({{"targetId", id}}));
    if (!info) return plain(w, 502, std::string(kLost) + info.error().Message());
    json(w, entry((*info)["targetInfo"], self));
  }

  void target(const Context& ctx, net::ResponseWriter& w, std::string_view id, bool activate) {
    auto all = targets(ctx);
    if (!all) return plain(w, 502, std::string(kLost) + all.error().Message());
    bool known = false;
    for (const Json& ti : *all) known = known || ti.value("targetId", std::string()) == id;
    if (!known) return plain(w, 404, fmt::format("No such target id: {}", id));
    auto done = call(ctx, activate ? "Target.activateTarget" : "Target.closeTarget",
                     Json::object({{"targetId", std::string(id)}}));
    if (!done) return plain(w, 502, std::string(kLost) + done.error().Message());
    plain(w, 200, activate ? "Target activated" : "Target is closing");
  }

  void socket(const Context& life, net::ResponseWriter& w, net::Request& r, std::string_view path) {
    Result<Json> attached = Fail(Error("no session"));
    if (path.starts_with("/devtools/browser/")) {
      // 18 is the length of "/devtools/browser/", as 15 below is that of "/devtools/page/".
      if (path.substr(18) != browser_id_) return plain(w, 404, "no such browser here");
      attached = call(r.Context(), "Target.attachToBrowserTarget");
    } else if (path.starts_with("/devtools/page/")) {
      const std::string id(path.substr(15));
      auto all = targets(r.Context());
      if (!all) return plain(w, 502, std::string(kLost) + all.error().Message());
      bool known = false;
      for (const Json& ti : *all) known = known || ti.value("targetId", std::string()) == id;
      if (!known) return plain(w, 404, fmt::format("No such target id: {}", id));
      // A flat session shares the connection and is told apart by the sessionId on each message,
      // which Channel depends on.
      attached = call(r.Context(), "Target.attachToTarget", Json::object({{"targetId", id}, {"flatten", true}}));
    } else {
      return plain(w, 404, "no such DevTools socket here");
    }
    if (!attached) return plain(w, 502, std::string(kLost) + attached.error().Message());
    const std::string session = attached->value("sessionId", std::string());
    // An empty root would match events that carry no session, and those are not this client's.
    if (session.empty()) return plain(w, 502, std::string(kLost) + "the browser gave no session");
    // Attaching comes before the upgrade so that a failure can still be answered with an HTTP
    // status. If the upgrade then fails, the session has to be detached here, because no Channel
    // exists to do it.
    auto ws = net::AcceptWebSocket(w, r);
    if (!ws) {
      (void)conn_->Forward(Json::object({{"method", "Target.detachFromTarget"},
                                         {"params", Json::object({{"sessionId", session}})}}),
                           [](Json) {});
      return;
    }
    auto channel = std::make_shared<Channel>(conn_, session, std::move(*ws));
    // Blocks until the channel ends, so the request's thread serves as the client's reader.
    channel->Run(life);
  }

  std::shared_ptr<devtools::Conn> conn_;
  std::string browser_id_;
};

}  // namespace

std::shared_ptr<DevToolsServer> ServeDevTools(std::shared_ptr<devtools::Conn> conn) {
  return std::make_shared<Server>(std::move(conn));
}

// Splits off the secret without checking it; the caller must compare it. "/abc/json/list" gives
// "abc" and "/json/list", and "/abc" gives "abc" and an empty path. On nullopt the refusal has
// already been written.
std::optional<Admitted> AdmitAnyDoor(net::ResponseWriter& w, net::Request& r) {
  const std::string& host = r.Host();
  if (!net::IsLoopbackHostHeader(host)) {
    plain(w, 403, "quorvel's DevTools door answers only requests addressed to this machine's loopback address");
    return std::nullopt;
  }
  // Browsers send an Origin with every WebSocket and every request a
  // page script makes; no page anywhere is a client of a door, the door's
  // own origin aside (it serves no pages, so none claims it honestly).
  if (const std::string origin = r.Header().Get("Origin"); !origin.empty()) {
    // The whole origin is compared, port included, so the same host on another port is refused, as
    // are an https origin and "null".
    if (base::ToLower(origin) != "http://" + base::ToLower(host)) {
      plain(w, 403, fmt::format("quorvel's DevTools door does not answer web pages (Origin {})", base::Quote(origin)));
      return std::nullopt;
    }
  }
  std::string_view path = r.Path();
  if (!path.starts_with("/")) {
    RefuseDoor(w);
    return std::nullopt;
  }
  path.remove_prefix(1);
  const size_t slash = path.find('/');
  Admitted a;
  a.secret = std::string(path.substr(0, slash));
  a.path = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
  return a;
}

std::optional<std::string> AdmitDoor(net::ResponseWriter& w, net::Request& r, std::string_view secret) {
  auto a = AdmitAnyDoor(w, r);
  if (!a) return std::nullopt;
  // An empty expected secret admits nobody; otherwise a path with an empty first segment would
  // match it. The constant-time comparison keeps the answer's timing from showing how much of a
  // guess was right.
  if (secret.empty() || !base::ConstantTimeEqual(a->secret, secret)) {
    RefuseDoor(w);
    return std::nullopt;
  }
  return a->path;
}

void RefuseDoor(net::ResponseWriter& w) {
  plain(w, 403, "quorvel's DevTools door opens only with the address the terminal tab was given (QUORVEL_CDP)");
}

// Hex digits contain no slash, so the secret fits in the single path segment that AdmitAnyDoor
// cuts off.
std::string NewDoorSecret() { return base::RandomHex(24); }

}  // namespace qvl::browserpool
