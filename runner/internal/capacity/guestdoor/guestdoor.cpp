/*
 * Runs an HTTP server on the loopback address that lets a guest use the owner's model provider
 * without seeing the owner's sign-in. Open makes a random key, starts the server and returns a
 * Door holding the address and key. Each request then passes through serve, which checks key,
 * route, free places and size in that order, reads the current sign-in, and relays the call with
 * that sign-in's fields. Handlers reach the shared State through a raw pointer, so the Door's
 * destructor closes the server and waits for the serving task before letting State go.
 */
#include "runner/internal/capacity/guestdoor/guestdoor.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/proxy.hpp"
#include "platform/net/server.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::guestdoor {

namespace {

// Forwarding fields a client may send; the door passes none on and adds
// none of its own.
constexpr std::string_view kForwarding[] = {"Forwarded",        "X-Forwarded-For",    "X-Forwarded-Host",
                                            "X-Forwarded-Proto", "X-Forwarded-Port",  "X-Forwarded-Prefix",
                                            "X-Real-Ip"};

constexpr std::string_view kKeyPrefix = "qvl-guest-";

}  // namespace

// Sets only the error writer and the two sentences. The caller must still supply Login, since Open
// refuses a Spec without one, and the routes, since serve answers 404 to any path not among them.
Spec DialectSpec(ErrorFunc error, std::string_view resting, std::string_view unreachable) {
  Spec spec;
  spec.Error = std::move(error);
  spec.Resting = std::string(resting);
  spec.Unreachable = std::string(unreachable);
  return spec;
}

struct Door::State {
  Spec spec;
  std::string key;
  std::vector<std::string> drops;
  std::atomic<int> in_flight{0};
  net::Client client;
  std::unique_ptr<net::Server> server;
  std::function<void()> cancel;
  std::once_flag closed;
  // Last, so that it is waited for first: the serving task ends before the
  // server it drives goes.
  safego::Group tasks;

  void serve(net::ResponseWriter& w, net::Request& r);
};

// A non-empty X-Api-Key wins outright: if it is wrong, Authorization is not tried.
std::string presentedKey(const net::Header& h) {
  std::string key = h.Get("X-Api-Key");
  if (!key.empty()) return key;
  const std::string auth = h.Get("Authorization");
  return std::string(base::TrimPrefix(auth, "Bearer "));
}

Result<SplitBase> splitBase(std::string_view base) {
  const Error bad("the provider's base URL is not an http or https address");
  std::string_view rest;
  std::string_view scheme;
  if (base.starts_with("https://")) {
    scheme = "https://";
  } else if (base.starts_with("http://")) {
    scheme = "http://";
  } else {
    return Fail(bad);
  }
  rest = base.substr(scheme.size());
  // A query or fragment would swallow the route path appended later, and "@" or a backslash can
  // make the host differ from what it seems.
  if (rest.find_first_of("?#@\\") != std::string_view::npos) return Fail(bad);
  for (char c : rest) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below a space
    // without the cast.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(bad);
  }
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (host.empty()) return Fail(bad);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  return SplitBase{.origin = std::string(scheme) + std::string(host), .path = std::string(path)};
}

Result<std::string> checkUpstream(std::string_view base) {
  auto split = splitBase(base);
  if (!split) return Fail(split.error());
  if (split->origin.starts_with("http://")) {
    std::string_view host = std::string_view(split->origin).substr(7);
    // The bracketed address contains colons itself, so it is taken off before the search for the
    // port's colon.
    if (host.starts_with("[::1]")) {
      host.remove_prefix(5);
    } else {
      const size_t colon = host.find(':');
      const std::string_view name = host.substr(0, colon);
      if (name != "127.0.0.1" && name != "localhost") {
        return Fail(Error("a provider base URL over plain http must be on this machine"));
      }
      host.remove_prefix(name.size());
    }
    // What is left must be empty or a colon with digits: "localhost:8080" leaves ":8080" and
    // passes, while "localhost:" and "[::1]x" are refused.
    if (!host.empty() && (host[0] != ':' || host.size() == 1 ||
                          host.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return Fail(Error("the provider's base URL is not an http or https address"));
    }
  }
  return std::string(base);
}

void Door::State::serve(net::ResponseWriter& w, net::Request& r) {
  const Spec& sp = spec;
  // The whole presented key is compared, however early it differs.
  if (!base::ConstantTimeEqual(presentedKey(r.Header()), key)) {
    sp.Error(w, 401, "authentication_error", kNotYours);
    return;
  }
  const auto route = sp.Routes.find(r.RawPath());
  // Requiring the decoded path to equal the raw one refuses percent-encoded spellings, and an
  // Upgrade would turn the exchange into something other than one request and one answer.
  if (r.Method() != "POST" || route == sp.Routes.end() || r.Path() != r.RawPath() ||
      !r.Header().Values("Upgrade").empty()) {
    sp.Error(w, 404, "not_found_error", kOnlyTurns);
    return;
  }
  // Check and increment must be one atomic step. With a limit of 4 and 3 inside, two requests may
  // both read 3; one swaps in 4, the other's exchange fails, reloads 4 and gets the 429.
  int now_in = in_flight.load();
  do {
    if (now_in >= sp.MaxInFlight) {
      w.Header().Set("Retry-After", "1");
      sp.Error(w, 429, "rate_limit_error", kTooMany);
      return;
    }
  } while (!in_flight.compare_exchange_weak(now_in, now_in + 1));
  // Gives the place back on every way out from here on. It must come after the increment, or a
  // refused request would free a place it never took.
  struct Place {
    std::atomic<int>& n;
    ~Place() { n.fetch_sub(1); }
  } place{in_flight};

  // Judges the declared length only, before the sign-in is read; the same limit goes to the proxy
  // as max_body.
  if (r.ContentLength() > sp.MaxBody) {
    sp.Error(w, 413, "request_too_large", kTooLarge);
    return;
  }
  // Read anew for each request, so a changed sign-in takes effect without reopening the door. A
  // failed read, an empty base and a malformed base all end in the same 503.
  auto login = sp.Login(base::Time::Now());
  std::optional<SplitBase> to_base;
  if (login && !login->Base.empty()) {
    if (auto split = splitBase(login->Base)) to_base = std::move(*split);
  }
  if (!to_base) {
    sp.Error(w, 503, "api_error", sp.Resting);
    return;
  }

  net::ProxyTarget to;
  to.base = to_base->origin;
  to.path = to_base->path + route->second;
  to.drop_request_fields = drops;
  // Deleting before adding keeps a guest's own value from travelling beside the owner's, while a
  // field with several values keeps them all. Rewrite runs last and so sees the final sign-in
  // fields. The captures by reference hold because Proxy is called within this frame.
  to.request_fields = [&](net::Header& out) {
    for (const auto& [name, values] : login->Header) {
      out.Del(name);
      for (const auto& v : values) out.Add(name, v);
    }
    if (sp.Rewrite) sp.Rewrite(r, out);
  };
  to.reply_fields = [](net::Header& h) { h.Del("Set-Cookie"); };
  to.max_body = sp.MaxBody;
  // Every piece of a streamed answer goes on the moment it comes.
  to.flush_every = base::Duration(0);
  // Once part of an answer has gone out, an error can no longer replace it, so the 502 is sent
  // only when nothing was replied.
  if (auto failed = net::Proxy(w, r, to, client); failed && !failed->replied) {
    sp.Error(w, 502, "api_error", sp.Unreachable);
  }
}

Door::~Door() {
  Close();
  if (st_) (void)st_->tasks.Wait();
}

// May be called repeatedly and from several threads: the work runs once. It does not wait for the
// serving task; the destructor does that.
void Door::Close() {
  if (!st_) return;
  std::call_once(st_->closed, [st = st_.get()] {
    if (st->cancel) st->cancel();
    if (st->server) st->server->Close();
  });
}

Result<std::shared_ptr<Door>> Open(const Context& ctx, Spec spec) {
  if (!spec.Login || !spec.Error) return Fail(Error("a door needs a sign-in reader and an error writer"));
  // A trial read, so that a sign-in that cannot be read fails here with its own reason and not at
  // the first guest request.
  if (auto first = spec.Login(base::Time::Now()); !first) return Fail(first.error());

  auto st = std::make_shared<Door::State>();
  st->key = std::string(kKeyPrefix) + base::RandomHex(32);
  // Port 0 lets the system pick a free port, so the URL can be built only from the listener's
  // address afterwards.
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  for (std::string_view h : kAlwaysStripped) st->drops.emplace_back(h);
  for (const auto& h : spec.Strip) st->drops.push_back(h);
  for (std::string_view h : kForwarding) st->drops.emplace_back(h);
  // The move comes after the loop over spec.Strip, which would otherwise find the list moved away.
  st->spec = std::move(spec);

  std::shared_ptr<Door> door(new Door());
  door->url_ = "http://" + ln->Addr();
  door->key_ = st->key;
  door->st_ = st;

  net::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  // A raw pointer, since a shared one held by the handler would make State own itself through its
  // server and never be freed.
  Door::State* raw = st.get();
  st->server = std::make_unique<net::Server>([raw](net::ResponseWriter& w, net::Request& r) { raw->serve(w, r); },
                                             opts);
  st->server->AddListener(std::move(*ln));
  auto [served, cancel] = WithCancel(ctx);
  st->cancel = cancel;
  net::Server* server = st->server.get();
  // Serving ends when the context ends: the server then closes as Close
  // closes it.
  st->tasks.Go(served, "guest door", [server](const Context& c) -> Result<> {
    (void)server->Serve(c);
    return Ok();
  });
  return door;
}

}  // namespace qvl::guestdoor
