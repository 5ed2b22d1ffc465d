// The health of this machine as a few lines for people (Russian, as the
// machine health command speaks), and the owner's fleet collected through
// the control plane.
//
//   qvl::health::RunLocal(std::cout, /*json=*/false);
//
//   auto machines = qvl::health::Fleet(ctx, qvlauth::ControlURL(), token);
//   if (!machines) { std::cerr << machines.error().Message(); return 1; }
//   for (auto& line : qvl::health::FleetLines(*machines)) std::cout << line << "\n";
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/service/health/snapshot.hpp"

namespace qvl::health {

// One machine of the owner's fleet.
struct Machine {
  std::string ID;  // the device id at the control plane
  std::string Name;
  bool Online = false;  // as the control plane reports it
  std::optional<health::Snapshot> Snapshot;
  std::string Reason;  // why there is no snapshot
};

// Takes a snapshot and writes it to `out`: JSON (indented, HTML-safe,
// newline) or the lines of `Lines`. Always 0.
int RunLocal(std::ostream& out, bool json);

// The text lines of one machine's view.
[[nodiscard]] std::vector<std::string> Lines(const Snapshot& s);

// Seconds in words: "1 д 1 ч", "1 ч 1 мин", "0 мин"; "неизвестно" for 0.
[[nodiscard]] std::string Duration(int64_t seconds);

// The power line: "  питание: от сети · ...".
[[nodiscard]] std::string PowerLine(const Power& p);

// The promised-capacity line after "  обещано: ", with how much of each
// promise the machine delivers when that is 90 percent or less.
[[nodiscard]] std::string DeclaredLine(const Snapshot& s);

// The reasons of the online machines a fleet view did not reach: its time
// ran out, or it was interrupted.
inline constexpr std::string_view kNotAskedTimeUp = "не спрошена: время обзора вышло";
inline constexpr std::string_view kNotAskedInterrupted = "не спрошена: обзор прерван";

// Asks the control plane at `address` for the owner's machines and every
// online machine for its health, one after the other. `client` may be null.
// Fails only when the device list cannot be had; a machine that cannot be
// asked gets its reason, and once `ctx` ends the machines not yet asked
// get kNotAskedTimeUp or kNotAskedInterrupted (the caller tells the person
// the view is incomplete). The result is sorted by name (stable).
[[nodiscard]] Result<std::vector<Machine>> Fleet(const Context& ctx, std::string_view address,
                                                 std::string_view token, const net::Client* client = nullptr);

// One line per machine, or the one line that says there are none.
[[nodiscard]] std::vector<std::string> FleetLines(const std::vector<Machine>& machines);

// The machines as one JSON array of objects.
[[nodiscard]] base::Json MachinesJSON(const std::vector<Machine>& machines);

}  // namespace qvl::health
