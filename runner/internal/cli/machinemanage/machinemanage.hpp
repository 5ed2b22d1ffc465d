// Commands that look after another machine of the account through the
// control plane, which forwards one request at a time to that machine's
// runner and hands its answer back: `qvl machine clean` and `ps`, `qvl
// machine tunnel` and `heal`, and the fleet lines of `qvl machine status`.
//
//   int code = qvl::machinemanage::Run({"clean", "lab", "--dry-run"}, std::cout, std::cerr);
//   int code = qvl::machinemanage::RunTunnel({"heal", "lab"}, std::cout, std::cerr);
//   for (auto& line : qvl::machinemanage::FleetLines(std::chrono::seconds(15))) std::cout << line << "\n";
//
// A machine that cannot be reached is never called. Everything the other
// machine sends back passes the secret mask and the visible filter before
// it is printed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/cli/machineupdate/devices.hpp"

namespace qvl::machinemanage {

// The most of a forwarded answer that is read; what lies past it is cut,
// so an oversized answer fails to decode.
inline constexpr size_t kMaxAnswer = size_t{8} << 20;

// The limits of one command's requests.
inline constexpr base::Duration kManageTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kTunnelTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kFleetTimeout = std::chrono::seconds(8);

// The command that installs the tunnel watch on a machine, as root.
[[nodiscard]] std::string installWatchCommand();

// The context of forwarded calls: where the control plane is, the service
// token, and the HTTP client with the limit the command chose.
struct caller {
  std::string base{};  // without a trailing "/"
  std::string token{};
  base::Duration timeout{kManageTimeout};
  net::Client client{};

  // A forwarded answer: the runner's status and at most `limit` bytes of
  // its body.
  struct Answer {
    int status = 0;
    std::string body{};
  };

  // Sends `method` to the runner path `path` (beginning with "/") of the
  // machine `id` through the control plane, with `body` as JSON when given
  // (and then "Content-Type: application/json"). Fails only when the
  // request could not be made; any status is an answer.
  [[nodiscard]] Result<Answer> forward(const Context& ctx, std::string_view method, std::string_view id,
                                       std::string_view path, const std::optional<base::Json>& body,
                                       size_t limit = kMaxAnswer) const;

  // `forward`, then a 2xx answer decoded into `reply` (may be null). Any
  // other status fails with `refusal` of the status and the answer.
  [[nodiscard]] Result<> call(const Context& ctx, std::string_view method, std::string_view id,
                              std::string_view path, const std::optional<base::Json>& body, base::Json* reply) const;

  // The machine `typed` names (by id, or by part of its name) in the
  // control plane's list. On failure writes "machine <cmd>: " and the
  // reason to `err` and answers nullopt.
  [[nodiscard]] std::optional<machineupdate::Device> machine(const Context& ctx, std::string_view cmd,
                                                             std::string_view typed, std::ostream& err) const;
};

// The base address and the service token. On failure writes "machine: "
// and the reason to `err` and answers nullopt.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> credentials(std::ostream& err);

// The text of a refused forwarded call: a 404 without an error code means
// the runner there predates the route.
[[nodiscard]] std::string refusal(int status, std::string_view body);

// One line that says why a machine cannot be reached, and since when.
[[nodiscard]] std::string offlineLine(const machineupdate::Device& d, base::Time now);

// Text from elsewhere made safe to print.
using machineupdate::shown;

// `qvl machine clean <machine> [--dry-run]` and `qvl machine ps <machine>`:
// the words from "clean" or "ps" on.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same after the token was found, for tests.
[[nodiscard]] int run(const std::vector<std::string>& args, const std::string& base, const std::string& token,
                      std::ostream& out, std::ostream& err);

// `qvl machine tunnel <machine>` and `qvl machine heal <machine>`: the words
// from "tunnel" or "heal" on.
[[nodiscard]] int RunTunnel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
[[nodiscard]] int runTunnel(const std::vector<std::string>& args, const std::string& base, const std::string& token,
                            base::Time now, std::ostream& out, std::ostream& err);
// The text of a failed tunnel request.
[[nodiscard]] std::string tunnelRefusal(const Error& e);

// One line per machine of the account for `qvl machine status`, within
// `budget`; never fails (a missing token or a silent control plane is one
// line).
[[nodiscard]] std::vector<std::string> FleetLines(base::Duration budget);
[[nodiscard]] std::vector<std::string> fleetLines(const Context& ctx, const std::string& base,
                                                  const std::string& token, base::Time now);

}  // namespace qvl::machinemanage
