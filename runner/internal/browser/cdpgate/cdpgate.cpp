#include "runner/internal/browser/cdpgate/cdpgate.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "platform/base/allocator.hpp"
#include "platform/base/context.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/server.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::cdpgate {

namespace {

void plain(net::ResponseWriter& w, int status, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text + "\n");
}

}  // namespace

struct Gate::Held {
  std::mutex mu;
  std::function<bool()> fn;
  bool now() {
    std::function<bool()> f;
    {
      std::lock_guard lock(mu);
      f = fn;
    }
    return f && f();
  }
};

// What a door's requests share: its key, its desk, its session once opened
// and the sockets upgraded through it. Held apart from the door, so that a
// request in flight never owns the server it runs on.
struct DoorState {
  std::mutex mu;
  std::string key, desk, secret;
  std::once_flag once;
  // Beside the once flag, in the room it leaves: a door is held once per
  // tab.
  bool dropped = false;
  std::shared_ptr<browserpool::DevToolsServer> browser;
  // Made only when opening the session failed. It and `life` are kept
  // apart: inline they took 104 bytes more in every tab's door, and most
  // doors are never knocked at.
  std::unique_ptr<const Error> err;
  // Ends when the door closes: the sockets served through it go then.
  // Made by the first request served, so that a door nobody knocks at
  // holds no context.
  std::unique_ptr<std::pair<Context, std::function<void()>>> life;

  std::string name() {
    std::lock_guard lock(mu);
    return key;
  }
  void rename(std::string k) {
    std::lock_guard lock(mu);
    key = std::move(k);
  }
  // The context of the sockets served through the door.
  Context lifeContext() {
    std::lock_guard lock(mu);
    if (!life) {
      life = std::make_unique<std::pair<Context, std::function<void()>>>(WithCancel(Context::Background()));
      if (dropped) life->second();
    }
    return life->first;
  }
  void dropSockets() {
    std::lock_guard lock(mu);
    dropped = true;
    if (life) life->second();
  }
  // Ends the sockets served so far; later ones get a life of their own.
  void endSockets() {
    std::lock_guard lock(mu);
    if (!life) return;
    life->second();
    life.reset();
  }
  ~DoorState() {
    if (life) life->second();
  }
};

namespace {

// What serves a door's requests.
net::Handler handlerOf(const std::shared_ptr<DoorState>& state, const OpenFunc& open,
                       const std::shared_ptr<Gate::Held>& held) {
  return [st = state, open, held](net::ResponseWriter& w, net::Request& r) {
    // A request that is not the tab's own opens nothing.
    auto rest = browserpool::AdmitDoor(w, r, st->secret);
    if (!rest) return;
    // Nor does one while the person has stopped the agents.
    if (held->now()) {
      return plain(w, 423, "quorvel's agents are stopped: the browser door opens again when the person resumes");
    }
    DoorState* d = st.get();
    std::call_once(d->once, [&] {
      auto browser = open(d->name(), d->desk);
      if (!browser) {
        d->err = std::make_unique<const Error>(browser.error());
      } else if (!*browser) {
        d->err = std::make_unique<const Error>("the session has no browser to serve");
      } else {
        d->browser = *browser;
      }
    });
    if (d->err) return plain(w, 502, "quorvel could not open a browser session: " + d->err->Message());
    d->browser->Serve(d->lifeContext(), w, r, *rest, r.Host() + "/" + d->secret);
  };
}

}  // namespace

struct Gate::Door {
  // Its listener's address ("127.0.0.1:<port>", short enough to be held
  // in place); the endpoint with the secret is made when asked, rather
  // than kept beside it for every tab.
  std::string addr;
  [[nodiscard]] std::string endpoint() const { return "http://" + addr + "/" + st->secret; }
  std::shared_ptr<DoorState> st = std::make_shared<DoorState>();
  // The listener while nobody has knocked; the server takes it over then.
  std::optional<net::Listener> idle;
  // The server, its end and its task: made together when the first
  // connection comes, so that until then a door is its listener and its
  // names.
  struct Served {
    explicit Served(net::Handler h) : srv(std::move(h)) {}
    net::Server srv;
    std::function<void()> cancel;
    safego::Group tasks;
  };
  std::unique_ptr<Served> served;

  // The door's own server, serving its listener from now on, opening the
  // browser session with `open` on its first admitted request.
  void start(const OpenFunc& open, const std::shared_ptr<Gate::Held>& held) {
    if (!idle) return;
    served = std::make_unique<Served>(handlerOf(st, open, held));
    served->srv.AddListener(std::move(*idle));
    idle.reset();
    auto [ctx, c] = WithCancel(Context::Background());
    served->cancel = c;
    net::Server* server = &served->srv;
    served->tasks.Go(ctx, "cdp door", [server](const Context& sctx) -> Result<> {
      (void)server->Serve(sctx);
      return Ok();
    });
  }
  void stop() {
    if (served) {
      served->cancel();
      served->srv.Close();
    }
    if (idle) idle->Close();
    st->dropSockets();
  }
  ~Door() {
    stop();
    if (served) (void)served->tasks.Wait();
  }
};

Gate::Gate(OpenFunc open) : open_(std::move(open)), held_(std::make_shared<Held>()) {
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
  std::map<std::string_view, std::shared_ptr<Door>, std::less<>> doors;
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
  // Kept from one round to the next, and what growing them freed is given
  // back at once: this thread never rests long enough for its freed pages
  // to be given back otherwise, and a round every second that grew both
  // lists anew, a door at a time, would keep a page of every size they
  // passed through.
  std::vector<std::shared_ptr<Door>> waiting;
  std::vector<pollfd> fds;
  while (!ctx.Done()) {
    // The doors are held for the whole wait, so no listener it waits on
    // is closed under it.
    waiting.clear();
    fds.clear();
    const size_t room = fds.capacity();
    fds.push_back({.fd = wake_fd_, .events = POLLIN, .revents = 0});
    {
      std::lock_guard lock(mu_);
      for (auto& [key, door] : doors_) {
        if (!door->idle) continue;
        waiting.push_back(door);
        fds.push_back({.fd = door->idle->Fd(), .events = POLLIN, .revents = 0});
      }
    }
    if (fds.capacity() != room) base::ReturnThreadFreedMemory();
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
      if (open) door->start(open_, held_);
    }
  }
}

Result<std::string> Gate::Open(const std::string& key, const std::string& desk) {
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) return it->second->endpoint();
  }
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  auto door = std::make_shared<Door>();
  door->st->desk = desk;
  door->st->key = key;
  door->st->secret = browserpool::NewDoorSecret();
  door->addr = ln->Addr();
  door->idle = std::move(*ln);
  {
    std::lock_guard lock(mu_);
    if (auto it = doors_.find(key); it != doors_.end()) {
      // Another caller made the door meanwhile: this one never served.
      door->idle->Close();
      return it->second->endpoint();
    }
    doors_.emplace(std::string_view(door->st->key), door);
  }
  wake();
  return door->endpoint();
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
      doors_.emplace(std::string_view(moved->st->key), moved);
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

void Gate::SetHeld(std::function<bool()> held) {
  std::lock_guard lock(held_->mu);
  held_->fn = std::move(held);
}

void Gate::EndSockets() {
  std::vector<std::shared_ptr<Door>> doors;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, door] : doors_) doors.push_back(door);
  }
  for (auto& door : doors) door->st->endSockets();
}

}  // namespace qvl::cdpgate
