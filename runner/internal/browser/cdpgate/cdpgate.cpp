#include "runner/internal/browser/cdpgate/cdpgate.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/proxy.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "runner/internal/core/safego/safego.hpp"

namespace qvl::cdpgate {

namespace {

void plain(net::ResponseWriter& w, int status, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text + "\n");
}

bool upgrade(const net::Request& r) {
  return base::ToLower(r.Header().Get("Upgrade")).find("websocket") != std::string::npos;
}

// The DevTools address as its scheme and host, and its path.
struct Target {
  std::string base, path;
};

Result<Target> parseTarget(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return Failf("parse {}: no scheme", base::Quote(address));
  const std::string_view s = address.substr(0, scheme);
  if (s != "http" && s != "https") return Failf("parse {}: unsupported scheme {}", base::Quote(address), base::Quote(s));
  const size_t slash = address.find('/', scheme + 3);
  const std::string_view host = address.substr(scheme + 3, slash == std::string_view::npos ? std::string_view::npos
                                                                                               : slash - scheme - 3);
  if (host.empty()) return Failf("parse {}: no host", base::Quote(address));
  std::string path(slash == std::string_view::npos ? "" : address.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return Target{.base = std::string(address.substr(0, slash)), .path = std::move(path)};
}

}  // namespace

// What a door's requests share: its key, its desk, its session once opened
// and the sockets upgraded through it. Held apart from the door, so that a
// request in flight never owns the server it runs on.
struct DoorState {
  std::mutex mu;
  std::string key, desk;
  std::once_flag once;
  std::optional<Target> target;
  std::optional<Error> err;
  std::vector<std::weak_ptr<net::WebSocket>> sockets;

  std::string name() {
    std::lock_guard lock(mu);
    return key;
  }
  void rename(std::string k) {
    std::lock_guard lock(mu);
    key = std::move(k);
  }
  bool closed = false;
  void track(const std::shared_ptr<net::WebSocket>& ws) {
    std::lock_guard lock(mu);
    if (closed) return ws->Drop();
    std::erase_if(sockets, [](const auto& s) { return s.expired(); });
    sockets.push_back(ws);
  }
  void dropSockets() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& s : sockets) {
      if (auto ws = s.lock()) ws->Drop();
    }
  }
};

struct Gate::Door {
  std::string endpoint;
  std::shared_ptr<DoorState> st = std::make_shared<DoorState>();
  // The listener while nobody has knocked; the server takes it over then.
  std::optional<net::Listener> idle;
  net::Handler handler;
  std::unique_ptr<net::Server> srv;
  std::function<void()> cancel;
  safego::Group tasks;

  // The door's own server, serving its listener from now on.
  void start() {
    if (!idle) return;
    srv = std::make_unique<net::Server>(handler);
    srv->AddListener(std::move(*idle));
    idle.reset();
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    net::Server* server = srv.get();
    tasks.Go(ctx, "cdp door", [server](const Context& served) -> Result<> {
      (void)server->Serve(served);
      return Ok();
    });
  }
  void stop() {
    if (cancel) cancel();
    if (srv) srv->Close();
    if (idle) idle->Close();
    st->dropSockets();
  }
  ~Door() {
    stop();
    (void)tasks.Wait();
  }
};

Gate::Gate(OpenFunc open) : open_(std::move(open)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto [ctx, stop] = WithCancel(Context::Background());
  stop_watch_ = stop;
  watcher_ = std::make_unique<safego::Group>();
  watcher_->Go(ctx, "cdp doors", [this](const Context& c) -> Result<> {
    watch(c);
    return Ok();
  });
}

Gate::~Gate() {
  stop_watch_();
  wake();
  (void)watcher_->Wait();
  std::map<std::string, std::shared_ptr<Door>> doors;
  {
    std::lock_guard lock(mu_);
    doors.swap(doors_);
  }
  for (auto& [key, door] : doors) door->stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Gate::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Gate::watch(const Context& ctx) {
  while (!ctx.Done()) {
    // The doors are held for the whole wait, so no listener it waits on
    // is closed under it.
    std::vector<std::shared_ptr<Door>> waiting;
    std::vector<pollfd> fds;
    fds.push_back({.fd = wake_fd_, .events = POLLIN, .revents = 0});
    {
      std::lock_guard lock(mu_);
      for (auto& [key, door] : doors_) {
        if (!door->idle) continue;
        waiting.push_back(door);
        fds.push_back({.fd = door->idle->Fd(), .events = POLLIN, .revents = 0});
      }
    }
    // A second at most, so the end of the gate is seen without a wake.
    const int ready = ::poll(fds.data(), fds.size(), 1000);
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const auto& door = waiting[i - 1];
      // Still the gate's, and not closed meanwhile.
      bool open = false;
      for (auto& [key, d] : doors_) open = open || d == door;
      if (open) door->start();
    }
  }
}

Result<std::string> Gate::Open(const std::string& key, const std::string& desk) {
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) return it->second->endpoint;
  }
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  auto door = std::make_shared<Door>();
  door->endpoint = "http://" + ln->Addr();
  door->st->desk = desk;
  door->st->key = key;
  OpenFunc open = open_;
  door->handler = [st = door->st, open](net::ResponseWriter& w, net::Request& r) {
    std::optional<Target> target;
    {
      DoorState* d = st.get();
      std::call_once(d->once, [&] {
        auto address = open(d->name(), d->desk);
        if (!address) {
          d->err = address.error();
          return;
        }
        auto t = parseTarget(*address);
        if (!t) {
          d->err = t.error();
          return;
        }
        d->target = *t;
      });
      if (d->err) return plain(w, 502, "quorvel could not open a browser session: " + d->err->Message());
      target = d->target;
    }
    const Target& t = *target;
    if (upgrade(r)) {
      // The DevTools socket: dialled at the browser first, so a browser
      // that is gone is told before the client's upgrade is taken.
      std::string url = t.base + t.path + r.Path();
      if (base::HasPrefix(url, "https://")) {
        url = "wss://" + url.substr(8);
      } else if (base::HasPrefix(url, "http://")) {
        url = "ws://" + url.substr(7);
      }
      if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
      auto browser = net::DialWebSocket(r.Context(), url);
      if (!browser) return plain(w, 502, "quorvel lost the browser session: " + browser.error().Message());
      auto client = net::AcceptWebSocket(w, r);
      if (!client) return;
      std::shared_ptr<net::WebSocket> b(std::move(*browser));
      std::shared_ptr<net::WebSocket> c(std::move(*client));
      st->track(b);
      st->track(c);
      // Browser to client on a task of this request, client to browser
      // here; either side's end, or the door's close, ends both.
      safego::Group pump;
      pump.Go(Context::Background(), "cdp door: browser to client", [b, c](const Context&) -> Result<> {
        for (;;) {
          auto m = b->Read();
          if (!m || !c->Write(m->data, m->binary)) break;
        }
        c->Drop();
        b->Drop();
        return Ok();
      });
      for (;;) {
        auto m = c->Read();
        if (!m || !b->Write(m->data, m->binary)) break;
      }
      b->Drop();
      c->Drop();
      (void)pump.Wait();
      return;
    }
    net::ProxyTarget to;
    to.base = t.base;
    to.path = t.path + r.Path();
    to.keep_host = true;
    static const net::Client client;
    if (auto failed = net::Proxy(w, r, to, client); failed && !failed->replied) {
      plain(w, 502, "quorvel lost the browser session: " + failed->err.Message());
    }
  };
  door->idle = std::move(*ln);
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) {
      // Another caller made the door meanwhile: this one never served.
      door->idle->Close();
      return it->second->endpoint;
    }
    doors_[key] = door;
  }
  wake();
  return door->endpoint;
}

void Gate::Rekey(const std::string& old_key, const std::string& new_key) {
  if (old_key == new_key || old_key.empty() || new_key.empty()) return;
  std::shared_ptr<Door> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = doors_.find(old_key);
    if (it == doors_.end()) return;
    std::shared_ptr<Door> moved = std::move(it->second);
    doors_.erase(it);
    moved->st->rename(new_key);
    if (doors_.contains(new_key)) {
      dropped = std::move(moved);
    } else {
      doors_[new_key] = std::move(moved);
    }
  }
  if (dropped) dropped->stop();
}

void Gate::Close(const std::string& key) {
  std::shared_ptr<Door> door;
  {
    std::lock_guard lock(mu_);
    auto it = doors_.find(key);
    if (it == doors_.end()) return;
    door = std::move(it->second);
    doors_.erase(it);
  }
  door->stop();
}

}  // namespace qvl::cdpgate
