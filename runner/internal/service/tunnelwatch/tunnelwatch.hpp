// The tunnel watch: a separate program that looks after the machine's
// WireGuard tunnel and writes what it sees to `state.json` in its folder;
// it heals the tunnel when a file appears in the folder `ask`. The runner
// only reads the one and creates the other.
//
//   auto [installed, state, line] = tunnelwatch::Read(tunnelwatch::Dir(), base::Time::Now());
//   if (auto r = tunnelwatch::Ask(tunnelwatch::Dir(), base::Time::Now()); !r) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::tunnelwatch {

// The watch's folder when QUORVEL_WG_STATE_DIR is empty.
inline constexpr std::string_view kDefaultDir = "/var/lib/quorvel/wg-watch";
// The watch's install script, named when no watch is installed.
inline constexpr std::string_view kInstallScript = "scripts/dev/wg-watch-install.sh";
// The most of `state.json` that is read.
inline constexpr size_t kMaxStateBytes = size_t{64} << 10;

// No watch is installed (its `ask` folder is missing).
inline constexpr Sentinel ErrNoWatch{"no tunnel watch on this machine"};

// What the watch writes; times are seconds since 1970.
struct State {
  std::string iface{};
  std::string peer{};
  double checkedAt = 0;
  bool healthy = false;
  bool present = false;
  std::optional<double> handshakeAgeSec{};
  bool pingOk = false;
  std::optional<bool> bigPingOk{};
  std::optional<bool> underlayOk{};
  std::optional<int64_t> mtu{};
  bool enabled = false;
  int64_t fails = 0;
  std::optional<double> downSince{};
  std::optional<std::string> lastAction{};
  std::optional<double> lastActionAt{};
  std::string lastWhy{};
  std::optional<double> askedAt{};
};

struct Report {
  bool Installed = false;
  std::optional<tunnelwatch::State> State{};
  std::string Line{};
};

[[nodiscard]] base::Json ToJSON(const State& s);
[[nodiscard]] base::Json ToJSON(const Report& r);

// Reads `state.json` as the watch writes it.
[[nodiscard]] Result<State> ParseState(std::string_view data);

// QUORVEL_WG_STATE_DIR, or kDefaultDir.
[[nodiscard]] std::string Dir();

[[nodiscard]] Report Read(const std::string& dir, base::Time now);
// Asks the watch to look now: an empty "heal-<ms>" file in `ask`.
[[nodiscard]] Result<> Ask(const std::string& dir, base::Time now);
// The sentence of a state.
[[nodiscard]] std::string Line(base::Time now, const State& s);
// A short age: "59s", "1m", "47h", "2d".
[[nodiscard]] std::string Ago(base::Duration d);

}  // namespace qvl::tunnelwatch
