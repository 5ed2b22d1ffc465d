// The outbound relay of a node: the settings that node mode hands it, the
// node credentials file `node.json`, and the choice of the control plane.
//
// Node mode serves the local runner on loopback and, beside it, runs the
// relay loop `Run`, which keeps one outbound WebSocket to the control
// plane's hub so that the person's other devices reach this machine without
// open ports: it pairs (or proves the stored pairing), sends the hello,
// answers pings and probes, and redials with a backoff when the connection
// is lost or the hub falls silent. The hub's requests, sockets and event
// streams are replayed against the local runner behind the relay's
// refusals (relayed.hpp, relaygate).
//
//   relay::Config cfg;
//   cfg.ControlURL = relay::ResolveControlURL(flag, state);
//   cfg.StatePath = state;
//   cfg.LocalURL = "http://127.0.0.1:7681";
//   cfg.LocalToken = token;
//   cfg.Log = log_line;
//   if (auto r = relay::Run(ctx, cfg); !r) return r;   // returns when ctx ends
//
//   std::string id = relay::SelfDeviceID();            // "" when not paired
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/service/relay/envelope.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::relay {

// The relay's error when the control plane says these credentials belong to
// another machine. Node mode keeps serving locally when it sees it.
inline constexpr Sentinel ErrIdentityRefused{"this node identity already lives on another machine"};
// The hub refused the upgrade with 401 or 403.
inline constexpr Sentinel ErrCredentialsRejected{"node credentials rejected"};

// The relay's fixed numbers.
inline constexpr auto kDefaultPingInterval = std::chrono::seconds(20);
inline constexpr auto kMaxPingInterval = std::chrono::seconds(120);
inline constexpr auto kFirstRedial = std::chrono::seconds(1);
inline constexpr auto kMaxRedial = std::chrono::seconds(30);
// A connection open at least this long redials after kFirstRedial.
inline constexpr auto kHealthyConnection = std::chrono::seconds(30);
inline constexpr auto kRejectedWait = std::chrono::seconds(30);

// Settings of the relay loop, filled by node mode.
struct Config {
  // The control-plane base URL (see ResolveControlURL).
  std::string ControlURL;
  // A one-time pairing code; empty when the node is paired already.
  std::string PairCode;
  // The device name shown by the control plane.
  std::string Name;
  // The runner's version, sent to the control plane.
  std::string Version;
  // The node credentials file.
  std::string StatePath;
  // Where relayed requests are replayed: the local runner's base URL.
  std::string LocalURL;
  // The bearer token relayed requests carry to the local runner.
  std::string LocalToken;
  // With PairCode: move the identity in the state file to this machine.
  bool Takeover = false;
  // The runner's line logger.
  std::function<void(std::string_view line)> Log;
  // The HTTP client to use; null means a client of the relay's own.
  const net::Client* HTTPClient = nullptr;
  // The machine setup's name, asked at each hello; when it gives a name,
  // that name is sent in place of `Name`. Null: none.
  std::function<std::string()> SetupName{};
  // The machine's roles ("builds", "ci"), asked at each hello. Null: none.
  std::function<std::vector<std::string>()> Roles{};
};

// The relay loop as node mode calls it: returns nothing when `ctx` ends,
// ErrIdentityRefused when the control plane refuses this identity, any other
// failure as it is.
using RunFunc = std::function<Result<>(const Context& ctx, const Config& cfg)>;

// Waits until the identity of the credentials file no longer blocks the
// relay: true once it is cleared, false when `ctx` ended first.
using WaitFunc = std::function<bool(const Context& ctx, const std::string& state_path)>;

// The relay loop: runs until `ctx` ends (then returns nothing) or until a
// condition that redialling cannot cure: the state path or the control URL
// is unusable, the node is not paired, or its identity is refused
// (ErrIdentityRefused).
[[nodiscard]] Result<> Run(const Context& ctx, const Config& cfg);

// Sends "sleeping" over the current session; true when it went out.
[[nodiscard]] bool AnnounceSleeping();

// Waits until the identity of `state_path` no longer blocks (identity.hpp).
[[nodiscard]] bool WaitIdentityCleared(const Context& ctx, const std::string& state_path);

// The stored identity of this node, `node.json`: JSON keys `controlUrl`,
// `hubId`, `deviceId`, `deviceToken`, in that order.
struct Credentials {
  std::string ControlURL;
  std::string HubID;
  std::string DeviceID;
  std::string DeviceToken;
};

// The default credentials path `node.json` in the product home
// (`~/.quorvel/node.json`), or the error of finding the home folder.
[[nodiscard]] Result<std::string> DefaultStatePath();

// Reads credentials from their decoded JSON: keys regardless of letter case,
// absent or null ones left empty; a value that is not an object, or a key
// that is not text, is an error.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Credentials& c);
// The credentials as `node.json` holds them.
[[nodiscard]] base::Json ToJSON(const Credentials& c);

// Reads the credentials at `path`: the read error or the JSON decoding error
// as it is; "incomplete node credentials" when any of the four is empty.
[[nodiscard]] Result<Credentials> loadCredentials(const std::string& path);

// The control-plane URL to use: `flag` trimmed when not empty; else the
// `controlUrl` of complete credentials at `state_path` (the default path
// when `state_path` is empty); else the default control plane.
[[nodiscard]] std::string ResolveControlURL(std::string_view flag, const std::string& state_path);

// Whether all four values are set.
[[nodiscard]] bool complete(const Credentials& c);

// The hub's WebSocket address for a control-plane URL: https becomes wss,
// http ws (plain only for localhost, 127.0.0.1 and ::1), the path gains
// "/api/nodes/connect", query and fragment go. Errors are the sentences
// node mode prints for a bad --control.
[[nodiscard]] Result<std::string> relayURL(std::string_view control_url);

// Whether the variable's value, trimmed and lower-cased, is 1, on, yes or
// true; the journal is private unless QUORVEL_JOURNAL_SHARED is truthy and
// QUORVEL_JOURNAL_PRIVATE is not.
[[nodiscard]] bool truthyEnv(const char* name);
[[nodiscard]] bool journalPrivate();

// The relay's state as the runner reports it.
struct Link {
  std::string state = "unpaired";
  int64_t since = 0;
  std::string detail;
  int attempts = 0;
};
[[nodiscard]] base::Json ToJSON(const Link& l);
[[nodiscard]] Link CurrentLink();
// The same state again keeps `since` and counts an attempt (unless it is
// "connected"); a new state starts afresh.
void setLink(std::string_view state, std::string_view detail);

// The overload answer for a request id: 503 "node_busy".
[[nodiscard]] envelope relayBusy(std::string_view id);
// The hello: `providers` and the machine profile as given, the rest from
// `cfg`, the machine and its fingerprints.
[[nodiscard]] envelope helloFrame(const base::Json& providers, const std::string& privacy, const Config& cfg);

// What one connection left behind (see connectOnce).
struct ConnectResult {
  Credentials creds;
  base::Duration open{0};
  // What ended it; none only when `ctx` ended.
  std::optional<Error> err;
};

// One connection: dial with `pair_code` (or the stored credentials),
// the opening exchange, the hello and the read loop until it ends.
[[nodiscard]] ConnectResult connectOnce(const Context& ctx, const Credentials& creds, const std::string& pair_code,
                                        const Config& cfg);

// The seams of the redial loop, for tests: how a wait passes (false when
// `ctx` ended first), how one connection goes, how long a rejection waits
// for a pairing drop.
struct RunHooks {
  std::function<bool(const Context&, base::Duration)> sleep;
  std::function<ConnectResult(const Context&, const Credentials&, const std::string&, const Config&)> connect;
  base::Duration rejected_wait = kRejectedWait;
};
[[nodiscard]] Result<> runWith(const Context& ctx, Config cfg, const RunHooks& hooks);

// This machine's device id from the credentials at the default path; empty
// when there are none, they are incomplete or cannot be read.
[[nodiscard]] std::string SelfDeviceID();

// SelfDeviceID read from the file at most once a second in all, for callers
// on hot paths (every health probe asks for this computer's id).
[[nodiscard]] std::string RecentSelfDeviceID();

}  // namespace qvl::relay
