// The outbound relay of a node: the settings that node mode hands it, the
// node credentials file `node.json`, and the choice of the control plane.
//
// Node mode serves the local runner on loopback and, beside it, runs the
// relay loop `Run`, which keeps one outbound connection to the control plane
// so that the person's other devices reach this machine without open ports.
// The connection engine itself is not built yet: `Run` says so once in the
// log and waits for the end of its context, so a node serves locally and is
// not reachable from outside.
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

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::relay {

// The relay's error when the control plane says these credentials belong to
// another machine. Node mode keeps serving locally when it sees it.
inline constexpr Sentinel ErrIdentityRefused{"this node identity already lives on another machine"};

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
};

// The relay loop as node mode calls it: returns nothing when `ctx` ends,
// ErrIdentityRefused when the control plane refuses this identity, any other
// failure as it is.
using RunFunc = std::function<Result<>(const Context& ctx, const Config& cfg)>;

// Waits until the identity of the credentials file no longer blocks the
// relay: true once it is cleared, false when `ctx` ended first.
using WaitFunc = std::function<bool(const Context& ctx, const std::string& state_path)>;

// The relay loop. Not built yet: without a pairing code it logs once through
// `cfg.Log` that the relay is not built and the node serves on loopback only,
// then waits for `ctx` to end and returns nothing; with a pairing code it
// fails with "relay: pairing is not built yet" (the node cannot pair).
[[nodiscard]] Result<> Run(const Context& ctx, const Config& cfg);

// Sends the "sleeping" notice over the live relay connection; true when it
// went out. There is no live connection while the relay is not built, so
// this is false.
[[nodiscard]] bool AnnounceSleeping();

// Waits (looking again every 2 s) until a pairing code waits in the drop
// file beside `state_path` (its name with ".pair" appended, not empty):
// true then, false as soon as `ctx` ends. The identity refusal record is
// not built yet, so a waiting pairing code is the only way out.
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

// Reads the credentials at `path`: the read error or the JSON decoding error
// as it is; "incomplete node credentials" when any of the four is empty.
[[nodiscard]] Result<Credentials> loadCredentials(const std::string& path);

// The control-plane URL to use: `flag` trimmed when not empty; else the
// `controlUrl` of complete credentials at `state_path` (the default path
// when `state_path` is empty); else the default control plane.
[[nodiscard]] std::string ResolveControlURL(std::string_view flag, const std::string& state_path);

// This machine's device id from the credentials at the default path; empty
// when there are none, they are incomplete or cannot be read.
[[nodiscard]] std::string SelfDeviceID();

// SelfDeviceID read from the file at most once a second in all, for callers
// on hot paths (every health probe asks for this computer's id).
[[nodiscard]] std::string RecentSelfDeviceID();

}  // namespace qvl::relay
