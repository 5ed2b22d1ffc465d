// The machine's listening TCP ports, and tunnels to them.
//
// `Listening` asks `lsof` which TCP ports something listens on and `ps`
// for each listener's command line. GET /ports lists them; GET
// /ports/{port}/tunnel carries one TCP connection to 127.0.0.1:<port> inside
// a WebSocket, for a person forwarding a port from another computer:
//
//   ports::Routes routes{.Log = [&](std::string line) { svc.LogLine(line); }};
//   server->ServeRoute("registerMachine", "/ports", routes.List());
//   server->ServeRoute("registerMachine", "/ports/{port}/tunnel", routes.Tunnel());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::ports {

// One listening port of one process.
struct Port {
  int port = 0;
  // The listening address; "0.0.0.0" or "::" for every address.
  std::string addr;
  int pid = 0;
  // The process name; left out of the JSON when empty.
  std::string process;
  // The full command line; left out when empty.
  std::string command;
};
[[nodiscard]] base::Json ToJSON(const Port& p);

// What `Listening` found: the ports, and when there are none, why.
struct Listing {
  std::vector<Port> ports;
  std::string reason;
};

// How long the listing may take.
inline constexpr base::Duration kListLimit = std::chrono::seconds(6);

// The listening ports of the machine, one entry per port and process (of
// several addresses the widest: "0.0.0.0", "::", "127.0.0.1", "::1", then
// any other), by port and then pid, with each command line from `ps`. An
// error comes with its reason (lsof missing, failed, or too slow).
[[nodiscard]] std::pair<Listing, std::optional<Error>> Listening(const Context& ctx);

// Reads `lsof -F` output into one entry per port and pid, ranked and
// sorted as `Listening` gives them, without command lines. At most 65,536
// entries are kept.
[[nodiscard]] std::vector<Port> ParseLsof(std::string_view out);

// Reads `ps -o pid=,args=` output: pid to its command line, with the
// credentials on it hidden by the secret mask.
[[nodiscard]] std::map<int, std::string> ParsePsArgs(std::string_view out);

// The port of a tunnel's path value: a plain decimal from 1 to 65535 (no
// sign, no leading zero, no blanks), else nothing.
[[nodiscard]] std::optional<int> TunnelPort(std::string_view value);

// How long a tunnel waits for the port to answer.
inline constexpr base::Duration kDialLimit = std::chrono::seconds(2);
// The largest message a tunnel takes from its socket.
inline constexpr size_t kMaxMessage = size_t{8} << 20;

// The two routes.
struct Routes {
  // Where the tunnels' opened and closed lines go; absent: nowhere.
  std::function<void(std::string)> Log{};
  // The listing; absent: `Listening`.
  std::function<std::pair<Listing, std::optional<Error>>(const Context&)> Lister{};
  // Whether the person has pressed stop: the guard refuses new tunnels
  // then, and this ends those already open. Absent: never.
  std::function<bool()> Stopped{};

  [[nodiscard]] runnerkit::Methods List() const;
  [[nodiscard]] runnerkit::Methods Tunnel() const;
};

}  // namespace qvl::ports
