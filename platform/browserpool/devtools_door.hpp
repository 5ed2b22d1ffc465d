// What the runner's DevTools doors serve. The runner drives every browser
// it starts over a pipe only, so no browser listens on a port of its own;
// a tool that wants a browser (an agent's Playwright, a DevTools client)
// reaches one through a door: a loopback listener whose address carries a
// secret ("http://127.0.0.1:53117/9f3c..."). Behind the door the runner
// serves what a browser started with a debugging port would, over its own
// connection to the browser:
//
//   GET  /json/version           the browser's version and its WebSocket
//   GET  /json, /json/list       the pages and workers, each with its WebSocket
//   PUT  /json/new?<address>     a new page
//   GET  /json/activate/<id>     brings a page to the front
//   GET  /json/close/<id>        closes a page
//   WS   /devtools/browser/<id>  a browser-wide DevTools connection
//   WS   /devtools/page/<id>     a connection to one page
//
// Each WebSocket gets a DevTools session of its own over the pipe (a
// browser session, or one attached to the page), and sees only the
// sessions it attached itself: the runner's own session on the page, and
// those of other clients, stay apart.
//
// Every door first checks the request (AdmitDoor): the Host must name this
// machine's loopback address, an Origin must be the door's own (a web page
// elsewhere never reaches a browser), and the first element of the path
// must be the door's secret.
//
//   auto server = browserpool::ServeDevTools(conn);
//   handler = [server, secret](net::ResponseWriter& w, net::Request& r) {
//     auto rest = browserpool::AdmitDoor(w, r, secret);  // answers a refusal itself
//     if (!rest) return;
//     server->Serve(life, w, r, *rest, r.Host() + "/" + secret);
//   };
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::browserpool {

namespace devtools {
class Conn;
}  // namespace devtools

// The largest message a door's WebSocket client may send (page scripts
// that tools install before a page loads are the big ones).
inline constexpr size_t kMaxClientMessage = size_t{16} << 20;
// What a door keeps queued for a client that reads slower than the
// browser talks; past it the client's connection is dropped.
inline constexpr size_t kMaxClientBacklog = size_t{64} << 20;

// The DevTools surface of one browser.
class DevToolsServer {
 public:
  virtual ~DevToolsServer() = default;
  // Serves one request. `path` is what follows the door's secret
  // ("/json/version"); `self` is the door's address as the client reached
  // it, without its scheme ("127.0.0.1:53117/9f3c..."), for the addresses
  // in the answers. A WebSocket served here lasts until the client or the
  // browser goes, or `life` ends.
  virtual void Serve(const Context& life, net::ResponseWriter& w, net::Request& r, std::string_view path,
                     std::string_view self) = 0;
};

// The DevTools surface of the browser at the other end of `conn`, a
// browser-wide connection (the pipe of a browser the runner started).
[[nodiscard]] std::shared_ptr<DevToolsServer> ServeDevTools(std::shared_ptr<devtools::Conn> conn);

// The checks of every door, made before anything else is done for the
// request: a Host that names this machine's loopback address, no Origin or
// the door's own ("http://" and that Host), and `secret` as the first path
// element, compared in constant time. The rest of the path ("/json/version",
// "" for the bare address), or nothing once the refusal (403) is answered.
[[nodiscard]] std::optional<std::string> AdmitDoor(net::ResponseWriter& w, net::Request& r, std::string_view secret);

// The first path element of a request and the rest of its path.
struct Admitted {
  std::string secret;
  std::string path;
};

// As AdmitDoor, for a listener that serves several doors: the first path
// element and the rest, after the Host and Origin checks (the caller
// compares the element with its secrets); nothing once a refusal is
// answered.
[[nodiscard]] std::optional<Admitted> AdmitAnyDoor(net::ResponseWriter& w, net::Request& r);

// Answers the refusal of a door whose secret the request does not carry.
void RefuseDoor(net::ResponseWriter& w);

// A fresh door secret: 24 random bytes as 48 lowercase hex digits.
[[nodiscard]] std::string NewDoorSecret();

}  // namespace qvl::browserpool
