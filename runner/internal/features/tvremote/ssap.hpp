// The television's protocol: JSON messages over a WebSocket (TLS on port
// 3001), the registration that pairs the runner with the television, and
// the three operations the TV routes run, each over a connection of its
// own that ends with the operation.
//
//   auto tv = tvremote::Pair(ctx, "192.168.1.83", "");   // the person accepts on the screen
//   tvremote::State s = tvremote::Status(ctx, *tv);       // never fails: see s.Power
//   auto done = tvremote::Act(ctx, {.Kind = "mute", .Mute = true}, *tv, wake);
//
// A television's certificate is pinned at pairing; a later connection to
// another certificate fails until it is paired again. A pin is learnt only
// by pairing, never by an ordinary connection. A "ws://" address is dialled
// only on loopback, so the client key never crosses a network in clear.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/features/tvremote/tvremote.hpp"

namespace qvl::net {
class WebSocket;
}  // namespace qvl::net

namespace qvl::tvremote {

inline constexpr size_t kMaxMessage = size_t{4} << 20;
inline constexpr auto kPairLimit = std::chrono::seconds(90);
inline constexpr auto kStatusLimit = std::chrono::seconds(4);
inline constexpr auto kActLimit = std::chrono::seconds(8);

// One open connection to a television.
class Session {
 public:
  explicit Session(std::unique_ptr<net::WebSocket> ws);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends one request ("qvl_<n>") and waits for its answer: the raw payload,
  // or "tv refused <uri>: <text>". `payload` null sends none.
  [[nodiscard]] Result<std::string> Request(const Context& ctx, std::string_view uri, const base::Json& payload);
  // Registers with `key`; the key the television confirmed.
  [[nodiscard]] Result<std::string> Register(const Context& ctx, const std::string& key, bool pairing);
  // Ends the connection with status 1000.
  void Close();

 private:
  Result<> send(const base::Json& frame);
  Result<base::Json> await(const Context& ctx, std::string_view id);

  std::unique_ptr<net::WebSocket> ws_;
  int seq_ = 0;
};

// Connects to `tv` and registers; when pairing, fills its Key and Pin. A
// television without a pin has the certificate it presented over TLS put
// in its Pin, to be kept: it is trusted on first use once, not for ever.
[[nodiscard]] Result<std::unique_ptr<Session>> Connect(const Context& ctx, TV& tv, bool pairing);

// The live state of one television.
struct App {
  std::string id, title;
};
struct Input {
  std::string id, label;
  bool connected = false;
};
struct State {
  std::string Power;  // "on", "asleep", "unpaired" or "error"
  int64_t Volume = 0;
  bool Muted = false;
  std::string App;
  std::vector<tvremote::App> Apps;
  std::vector<tvremote::Input> Inputs;
  std::string Note;
};

// Pairs the television at `host` (the person has 90 s to accept); the new
// record without an id.
[[nodiscard]] Result<TV> Pair(const Context& ctx, std::string_view host, std::string_view name);
// The live state, within 4 s; failures become the power and the note. A
// pin learnt on the way (see Connect) goes to `learnt`.
[[nodiscard]] State Status(const Context& ctx, const TV& tv, std::string* learnt = nullptr);
// Wakes the television's MAC addresses.
using Waker = std::function<Result<>(const std::vector<std::string>& macs)>;
// Runs one action within 8 s; "power_on" goes to `wake` and dials nothing.
[[nodiscard]] Result<> Act(const Context& ctx, const Action& a, const TV& tv, const Waker& wake,
                           std::string* learnt = nullptr);

}  // namespace qvl::tvremote
