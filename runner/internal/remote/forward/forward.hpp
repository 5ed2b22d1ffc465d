// `qvl forward`: a port of another machine of the person's, open here. A
// byte tunnel, not an HTTP proxy: each local TCP connection becomes one
// socket to that machine's runner through the control plane, so upgraded
// sockets and absolute asset paths keep working.
//
//   int code = forward::Run({"studio", "5173"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/remote/remote/remote.hpp"

namespace qvl::forward {

struct Options {
  bool help = false;
  std::string machine{};
  int port = 0;
  int local = 0;
  bool has_port = false;
};

// Reads the words after `forward`; a failure is a usage error (exit 2).
[[nodiscard]] Result<Options> Parse(const std::vector<std::string>& args);

// A port number written in decimal, white space around it allowed.
[[nodiscard]] Result<int> Port(std::string_view text);

// One listening port of the other machine.
struct ListeningPort {
  int port = 0;
  std::string addr{};
  int pid = 0;
  std::string process{};
  std::string command{};
};

struct PortsAnswer {
  std::vector<ListeningPort> ports{};
  std::string reason{};
};

[[nodiscard]] Result<> FromJSON(const base::Json& v, ListeningPort& p);
[[nodiscard]] Result<> FromJSON(const base::Json& v, PortsAnswer& a);

// The runner's answer to a ports listing.
[[nodiscard]] Result<PortsAnswer> PortsFromJSON(const base::Json& v);

// The machine `name` means: an id, else a whole name, else a part of a
// name, case ignored; the first tier with a machine decides.
[[nodiscard]] Result<remote::Device> Pick(const std::vector<remote::Device>& machines, std::string_view name);

// The body of a failed answer in one short line, its secrets masked
// before it is cut.
[[nodiscard]] std::string Snippet(std::string_view body);

// The text of a refused socket upgrade.
[[nodiscard]] std::string Refusal(const net::DialRefusal* refusal, const Error& e);

// The command with its words parsed: the exit code. Forwarding lasts until
// `ctx` ends.
int RunParsed(const Context& ctx, const Options& o, std::string_view base, const std::string& token,
              std::ostream& out, std::ostream& err);

// `qvl forward`: the words after it; the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::forward
