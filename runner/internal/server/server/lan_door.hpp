// The phone door on the local network: a second listener on every
// interface, open only while the person's stay-awake policy says so. It
// lets six routes through to the runner's own router after swapping its own
// pass for the runner's token, so the ordinary route guard still applies.
//
//   auto door = std::make_shared<LanServer>(LanServer::Deps{.router = ..., .token = token, .devices = ...});
//   door->Follow(true);     // listens on 0.0.0.0:<lanPort()>, with a fresh pass
//   door->URLs();           // http://192.168.1.20:7682/phone#token=<pass>
//   door->Follow(false);    // closed; the pass is gone
//
// Its routes, settings and limits, for the person who runs it: docs/phone.md.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::net {
class Server;
}  // namespace qvl::net
namespace qvl::safego {
class Group;
}  // namespace qvl::safego
namespace qvl::pocketrun {
class Devices;
}  // namespace qvl::pocketrun

namespace qvl::server {

// The door's port: RUNNER_LAN_PORT (trimmed) when it is a whole number from
// 1 to 65535, else 7682.
[[nodiscard]] int lanPort();
// Whether the door lets `method` on `path` through.
[[nodiscard]] bool lanAllowed(std::string_view method, std::string_view path);
// The pass a request carries: the bearer token, or for the event stream of
// a run (which cannot send headers) the first `token` query parameter.
[[nodiscard]] std::string lanPass(const net::Request& r);
// This computer's private IPv4 addresses (10/8, 172.16/12, 192.168/16) in
// interface order; with `up_only`, only of interfaces that are up and not
// loopback.
[[nodiscard]] std::vector<std::string> privateIPv4(bool up_only);
// Whether `origin` is a literal private, loopback or link-local address on
// port `port` (the door's), scheme http or https.
[[nodiscard]] bool lanOriginFor(std::string_view origin, int port);
// The keys of the members of the JSON object at the start of `text`, in
// the order written, escapes decoded and repeats kept (a decoder keeps only
// one of them); at most `max_keys`. An error when `text` does not start
// with an object.
[[nodiscard]] Result<std::vector<std::string>> topLevelKeys(std::string_view text, size_t max_keys);
// The first of `checked` that `keys` name more than once, in any letter
// case; empty when none.
[[nodiscard]] std::string repeatedKey(const std::vector<std::string>& keys,
                                      std::initializer_list<std::string_view> checked);

// The door's own limits, so that no number of clients on the local network
// can take the descriptors the runner's loopback listener needs: open
// connections at most (the longest-waiting idle one makes room for a new
// one), how long a new connection may take to send its request, and how
// long a connection whose last request carried the pass may wait for its
// next. A connection whose request did not carry the pass is closed with
// the answer.
inline constexpr size_t kLanMaxConnections = 64;
inline constexpr std::chrono::seconds kLanHeaderLimit{5};
inline constexpr std::chrono::seconds kLanIdleLimit{30};
// The most of a pocket job's body the door and the job route read.
inline constexpr size_t kMaxPocketBody = size_t{8} << 20;

class LanServer : public LanDoor, public PhoneDoor, public std::enable_shared_from_this<LanServer> {
 public:
  struct Deps {
    // The runner's router, where everything the door lets through goes.
    net::Handler router{};
    // The runner's token, put on every request the door forwards.
    std::string token{};
    // The allowed phones, asked before a phone may change anything.
    std::function<pocketrun::Devices*()> devices{};
  };
  explicit LanServer(Deps deps);
  ~LanServer() override;

  // Opens the door (a no-op while open); the listen error otherwise.
  [[nodiscard]] Result<> startLan();
  void stopLan();

  bool lanOriginAllowed(std::string_view origin) override;
  bool Listening() override;
  std::vector<std::string> URLs() override;
  void Follow(bool serve) override;

  // What the pocket door tells an allowed phone: the port and the pass, or
  // nothing while the door is closed or has no pass.
  struct Reach {
    int port = 0;
    std::string token{};
  };
  [[nodiscard]] std::optional<Reach> reach();

  // One request on the door's listener.
  void serve(net::ResponseWriter& w, net::Request& r);

 private:
  // What the door hands on of a request with a body: the bytes read, and
  // for a run the request as the run route reads them.
  struct Judged;
  // A run request that a phone may start, decoded once as the run route
  // decodes it; otherwise the refusal is written and nothing comes back.
  [[nodiscard]] std::optional<Judged> lanRunAllowed(net::ResponseWriter& w, net::Request& r);
  // The body of a pocket request whose checked member is named once;
  // otherwise the refusal is written and nothing comes back.
  [[nodiscard]] std::optional<Judged> lanPocketBody(net::ResponseWriter& w, net::Request& r, size_t limit);

  Deps deps_;
  std::mutex lanMu_;
  std::shared_ptr<net::Server> lanLn_;
  std::shared_ptr<safego::Group> serving_;
  int lanPort_ = 0;
  std::string lanToken_;
};

}  // namespace qvl::server
