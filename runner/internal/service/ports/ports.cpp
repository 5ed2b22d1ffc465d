/*
 * Turns the text output of lsof and ps into a list of listening TCP ports, each with its process
 * name and masked command line. Listening runs lsof first, then asks ps about the pids that came
 * back, and joins the two results by pid. The parsers work on plain text and keep nothing between
 * calls, so they can be run without either tool; lines they can't read are skipped. TunnelPort
 * stands apart and strictly reads a single port number.
 */
#include "runner/internal/service/ports/ports.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::ports {

namespace {

// Bounds the distinct port and pid pairs kept from one listing. Once it is reached new pairs are
// dropped, but a known pair can still take a wider address.
constexpr size_t kMaxEntries = 65536;

// Lower is wider: a wildcard beats loopback beats a named address.
int rank(std::string_view addr) {
  if (addr == "0.0.0.0") return 0;
  if (addr == "::") return 1;
  if (addr == "127.0.0.1") return 2;
  if (addr == "::1") return 3;
  return 4;
}

// "127.0.0.1:8080", "*:80", "[::1]:631" into address and port; `v6` says
// which wildcard a "*" stands for.
std::optional<std::pair<std::string, int>> splitName(std::string_view name, bool v6) {
  // A listening socket names only its local end; anything with "->" is not one.
  if (name.find("->") != std::string_view::npos) return std::nullopt;
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:631" splits
  // into "[::1]" and "631".
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = name.substr(0, colon);
  auto port = base::ParseInt(name.substr(colon + 1), 10, 32);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  std::string addr = host == "*" ? std::string(v6 ? "::" : "0.0.0.0") : std::string(host);
  return std::pair{std::move(addr), static_cast<int>(*port)};
}

// Calls `fn` with each line of `text`, without its line feed.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  // A final line feed yields no extra empty line, but a blank line in the middle is passed on as
  // empty text, so callbacks must cope with it.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

constexpr auto kPortFields =
    base::JsonFields(base::Key("port", &Port::port), base::Key("addr", &Port::addr), base::Key("pid", &Port::pid),
                     base::OmitEmpty("process", &Port::process), base::OmitEmpty("command", &Port::command));
base::Json ToJSON(const Port& p) { return base::EncodeFields(p, kPortFields); }

// In lsof's field output the first character of a line names its field. A process line is followed
// by lines for its files, so pid, command and v6 carry over from line to line until a later line
// replaces them.
std::vector<Port> ParseLsof(std::string_view out) {
  std::map<std::pair<int, int>, Port> best;  // by port, then pid
  int pid = 0;
  std::string command;
  bool v6 = false;
  eachLine(out, [&](std::string_view line) {
    if (line.empty()) return;
    const char field = line.front();
    const std::string_view value = line.substr(1);
    switch (field) {
      case 'p': {
        auto v = base::ParseInt(value, 10, 32);
        // A bad pid becomes 0, which makes the name lines below it be skipped instead of credited
        // to the previous process.
        pid = v && *v > 0 ? static_cast<int>(*v) : 0;
        command.clear();
        v6 = false;
        break;
      }
      case 'c':
        command = std::string(value.substr(0, 256));
        break;
      case 'f':
        // Each descriptor starts afresh, so one without a type line doesn't inherit IPv6 from the
        // one before and turn "*" into "::".
        v6 = false;
        break;
      case 't':
        v6 = value == "IPv6";
        break;
      case 'n': {
        if (pid == 0) break;
        auto split = splitName(value, v6);
        if (!split) break;
        auto key = std::pair{split->second, pid};
        auto it = best.find(key);
        if (it == best.end()) {
          if (best.size() >= kMaxEntries) break;
          best.emplace(key, Port{.port = split->second, .addr = split->first, .pid = pid, .process = command, .command = {}});
        } else if (rank(split->first) < rank(it->second.addr)) {
          it->second.addr = split->first;
        }
        break;
      }
      default:
        break;
    }
  });
  std::vector<Port> ports;
  ports.reserve(best.size());
  // The map's key order makes the result sorted by port, then pid.
  for (auto& [_, p] : best) ports.push_back(std::move(p));
  return ports;
}

std::map<int, std::string> ParsePsArgs(std::string_view out) {
  std::map<int, std::string> args;
  eachLine(out, [&](std::string_view line) {
    std::string_view rest = base::TrimSpaceView(line);
    const size_t gap = rest.find_first_of(" \t");
    auto pid = base::ParseInt(rest.substr(0, gap), 10, 32);
    if (!pid || *pid <= 0) return;
    // A listener's command line goes out to the person's other devices: a
    // token passed as an argument must not go with it.
    args[static_cast<int>(*pid)] =
        gap == std::string_view::npos ? std::string() : secretmask::Mask(base::TrimSpaceView(rest.substr(gap))).text;
  });
  return args;
}

std::pair<Listing, std::optional<Error>> Listening(const Context& ctx) {
  Listing listing;
  constexpr std::string_view kLsof = "lsof";
  if (!proc::LookPath(kLsof)) {
    listing.reason = fmt::format("{} is not installed on this machine", kLsof);
    return {std::move(listing), Error(listing.reason)};
  }
  // The -nP flags keep addresses and ports numeric; splitName would reject a service name such as
  // "http" in place of the port.
  proc::Command cmd{
      .argv = {std::string(kLsof), "-nP", "-iTCP", "-sTCP:LISTEN", "-F"}, .timeout = kListLimit, .fixed_locale = true};
  auto ran = proc::Run(ctx, cmd);
  if (!ran) {
    listing.reason = fmt::format("{} failed on this machine: {}", kLsof, ran.error().Message());
    return {std::move(listing), ran.error()};
  }
  listing.ports = ParseLsof(ran->out);
  // A timeout counts as a failure only when nothing was read; ports parsed before the limit are
  // returned as a normal, possibly partial, listing.
  if (ran->timed_out && listing.ports.empty()) {
    Error err("context deadline exceeded");
    listing.reason = "listing listening ports took longer than " + base::FormatDuration(kListLimit);
    return {std::move(listing), err};
  }
  // lsof exits 1 when nothing matches: that is an empty list, not a failure.
  if (listing.ports.empty()) return {std::move(listing), std::nullopt};
  // A process with several ports appears once in the list given to ps.
  std::set<int> pids;
  for (const auto& p : listing.ports) pids.insert(p.pid);
  std::string list;
  for (int pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  // The empty headings in "pid=,args=" suppress the header line. If ps can't be run, the ports are
  // still returned, with their command left empty.
  auto ps = proc::Run(ctx, {.argv = {"ps", "-o", "pid=,args=", "-p", list}, .timeout = kListLimit, .fixed_locale = true});
  if (ps) {
    const auto args = ParsePsArgs(ps->out);
    for (auto& p : listing.ports) {
      if (auto it = args.find(p.pid); it != args.end()) p.command = it->second;
    }
  }
  return {std::move(listing), std::nullopt};
}

std::optional<int> TunnelPort(std::string_view value) {
  // Five characters at most keep n within 99999, so it can't overflow. Refusing a leading zero
  // leaves one spelling per port: "8080" passes, "08080" doesn't.
  if (value.empty() || value.size() > 5 || value.front() == '0') return std::nullopt;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace qvl::ports
