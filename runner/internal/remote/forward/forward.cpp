#include "runner/internal/remote/forward/forward.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <ostream>

#include "platform/base/fd.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "platform/wspipe/wspipe.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::forward {

constexpr auto kListeningPortFields =
    base::JsonFields(base::Key("port", &ListeningPort::port), base::Key("addr", &ListeningPort::addr),
                     base::Key("pid", &ListeningPort::pid), base::Key("process", &ListeningPort::process),
                     base::Key("command", &ListeningPort::command));
Result<> FromJSON(const base::Json& v, ListeningPort& p) {
  return base::DecodeFields(v, p, "Port", kListeningPortFields);
}

// Both keys can matter in one answer: a `reason` that is not blank means the machine could not
// list its ports, and callers look at it before they trust `ports`.
constexpr auto kPortsAnswerFields =
    base::JsonFields(base::Key("ports", &PortsAnswer::ports), base::Key("reason", &PortsAnswer::reason));
Result<> FromJSON(const base::Json& v, PortsAnswer& a) {
  return base::DecodeFields(v, a, "portsAnswer", kPortsAnswerFields);
}

namespace {

using remote::Device;

// Caps on what the other side can make this process hold: 65536 bytes for one HTTP answer and 8
// MiB for one tunnel message. The copy chunk, 32 KiB, is handed to the pipe.
constexpr size_t kAnswerLimit = size_t{64} << 10;
constexpr size_t kMessageLimit = size_t{8} << 20;
constexpr size_t kCopyChunk = size_t{32} << 10;

constexpr std::string_view kUsage = R"(qvl forward: a port of another machine of yours, open on this one

Say vite runs on 5173 on the work laptop while you sit at the mac: this opens
127.0.0.1:5173 here and carries the bytes to 127.0.0.1:5173 there. It is a byte
tunnel, not an HTTP proxy, so hot-reload sockets and absolute asset paths
survive.

  qvl forward                      your machines: name, system, reachable
  qvl forward <machine>            what that machine is listening on
  qvl forward <machine> <port>     open that port here and keep it open
  qvl forward <machine> <port> --local <port>
                                   the same under a different number

The machine is named by its id or by any part of its name, case ignored; two
matches are refused with the list, never picked.

It needs the same service token as "qvl code" (QUORVEL_M2M_TOKEN or
~/.quorvel/m2m.token), and only machines you approved can be reached.
)";

// Only the test is trimmed: a blank string becomes "-", while " up " comes back with its spaces.
std::string orDash(std::string_view s) { return base::TrimSpace(s).empty() ? "-" : std::string(s); }

// Talks to the control plane with the service token. HTTP requests go through `Get`; the tunnel is
// dialed elsewhere, which is why the URL and the token can be read from outside.
class Client {
 public:
  // Paths below start with '/', so every trailing slash of the base is dropped here; a base ending
  // in "//" would otherwise give "///api/nodes".
  Client(std::string_view base, std::string token) : base_(base), token_(std::move(token)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  // Returns the parsed document for a 2xx status and an error for everything else. The order of
  // the checks matters: no answer at all comes first, then a refused token, then other statuses,
  // so that 401 and 403 get advice about the token instead of a piece of the body.
  Result<base::Json> Get(const Context& ctx, const std::string& path) const {
    net::ClientRequest req;
    req.url = base_ + path;
    req.header.Set("Authorization", "Bearer " + token_);
    req.header.Set("Accept", "application/json");
    req.timeout = remote::kTimeout;
    std::string body;
    // The callback fills the local `body`, which therefore has to live until `Do` has returned.
    req.on_body = remote::CappedBody(body, kAnswerLimit);
    auto resp = http_.Do(ctx, req);
    if (!resp) return Fail(Wrap(resp.error(), fmt::format("{} did not answer", base_)));
    if (resp->status == 401 || resp->status == 403) {
      return Fail(Error(fmt::format(
          "the control plane refused the service token ({}): check QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token",
          resp->status)));
    }
    if (resp->status >= 200 && resp->status <= 299) {
      // A 2xx answer can still fail here, for instance when something on the way replies with an
      // HTML page.
      auto doc = base::Unmarshal(body);
      if (!doc) return Fail(Error(fmt::format("{} answered something that is not JSON: {}", path, doc.error().Message())));
      return doc;
    }
    // A proxy or the far machine may echo a header back: its secrets are
    // hidden before the person sees the answer.
    return Fail(Error(fmt::format("{} answered {}: {}", path, resp->status, Snippet(body))));
  }

  Result<std::vector<Device>> Devices(const Context& ctx) const {
    // The result of `Get` is passed on whole, error included, so a failed request is not checked
    // for here.
    return remote::DevicesIn(Get(ctx, "/api/nodes"));
  }

  Result<PortsAnswer> Ports(const Context& ctx, std::string_view id) const {
    // The id is escaped so that a '/' or '?' inside it stays part of one path segment instead of
    // changing the route.
    auto doc = Get(ctx, "/api/nodes/" + net::PathEscape(id) + "/proxy/ports");
    if (!doc) return Fail(doc.error());
    return PortsFromJSON(*doc);
  }

  [[nodiscard]] std::string TunnelURL(std::string_view id, int port) const {
    std::string b = base_;
    if (base::HasPrefix(b, "https://")) {
      b = "wss://" + b.substr(8);
    } else if (base::HasPrefix(b, "http://")) {
      b = "ws://" + b.substr(7);
    }
    return fmt::format("{}/api/nodes/{}/proxy/ports/{}/tunnel", b, net::PathEscape(id), port);
  }

  [[nodiscard]] const std::string& Token() const { return token_; }

 private:
  std::string base_;
  std::string token_;
  net::Client http_{};
};

int listMachines(const std::vector<Device>& machines, std::ostream& out) {
  if (machines.empty()) {
    out << "No machines yet. Pair one by running `qvl onboard --node <code>` on it.\n";
    return 0;
  }
  std::string rows = "MACHINE\tSYSTEM\tREACHABLE\tSTATUS\n";
  for (const Device& d : machines) {
    // The architecture is shown only beside a system: "linux" and "arm64" give "linux/arm64",
    // "linux" alone stays "linux", and an architecture without a system gives "-".
    const std::string system = d.OS.empty() ? "-" : d.Arch.empty() ? d.OS : d.OS + "/" + d.Arch;
    // `Online` wins over `State`, so a machine marked online is shown as such even if its state
    // still says "asleep".
    const std::string reach = d.Online ? "online" : d.State == "asleep" ? "asleep" : "offline";
    rows += fmt::format("{}\t{}\t{}\t{}\n", d.Name, system, reach, orDash(d.Status));
  }
  out << remote::Columns(rows) << "\n`qvl forward <machine>` shows what that machine is listening on.\n";
  return 0;
}

int listPorts(const Context& ctx, const Client& cp, const Device& d, std::ostream& out, std::ostream& err) {
  auto ports = cp.Ports(ctx, d.ID);
  if (!ports) return remote::SayError(err, "forward", ports.error());
  // The request itself succeeded, yet the machine reports that it could not look. This has to come
  // before the empty check, or a failed listing would read as "listening on nothing".
  if (!base::TrimSpace(ports->reason).empty()) {
    err << term::Visible(fmt::format("forward: {} could not list its ports: {}\n", d.Name, ports->reason));
    return 1;
  }
  if (ports->ports.empty()) {
    out << fmt::format("{} is listening on nothing local right now.\n", term::Visible(d.Name));
    return 0;
  }
  std::string rows = "PORT\tPROCESS\tPID\tCOMMAND\n";
  for (const ListeningPort& p : ports->ports) {
    // A pid of zero or below counts as unknown and is shown as "-".
    rows += fmt::format("{}\t{}\t{}\t{}\n", p.port, orDash(p.process), p.pid > 0 ? std::to_string(p.pid) : "-",
                        orDash(p.command));
  }
  out << remote::Columns(rows);
  // Index 0 exists because the empty list returned above. The name is quoted so that one with
  // spaces remains a single argument.
  out << fmt::format("\n`qvl forward {} {}` opens the first one here.\n", base::Quote(d.Name), ports->ports[0].port);
  return 0;
}

// One local connection carried over one socket until either direction
// ends; a half-closed connection is not kept.
void handle(const Context& outer, const Client& cp, const std::string& url, base::Fd conn, int64_t number,
            std::mutex& err_mu, std::ostream& err) {
  // A context of its own for this connection, ended on both ways out without touching its
  // siblings; the end of `outer` still reaches it.
  auto [ctx, cancel] = WithCancel(outer);
  net::Header header;
  header.Set("Authorization", "Bearer " + cp.Token());
  net::DialRefusal refusal;
  auto dialed = net::DialWebSocket(ctx, url, header, &refusal);
  if (!dialed) {
    // Once the whole command is stopping, a failed dial is expected and would only add noise, so
    // it is reported only while `outer` lives.
    if (!outer.Done()) {
      // Connections fail at the same time on different tasks and share `err` with the accept loop;
      // the lock keeps their lines whole.
      std::lock_guard lock(err_mu);
      // The refusal is what the control plane or the far machine wrote: its
      // secrets are hidden and its control bytes shown, never acted on.
      const std::string why = Refusal(Is(dialed.error(), net::ErrRefused) ? &refusal : nullptr, dialed.error());
      err << fmt::format("forward: connection {} did not open a tunnel: {}\n", number,
                         term::Visible(secretmask::Mask(why).text));
      err.flush();
    }
    cancel();
    return;
  }
  std::unique_ptr<net::WebSocket> ws = std::move(*dialed);
  ws->SetReadLimit(kMessageLimit);
  // A text message ends the connection as the socket's end does.
  (void)wspipe::Pipe(ctx, *ws, conn.get(), {.name = "forward", .chunk = kCopyChunk, .skipText = false, .stopped = nullptr});
  cancel();
}

// Listens first, so the address it prints is already open. Then it gives its warnings, accepts
// until the context ends or accepting fails, and waits for every connection before it returns.
int forwardPort(const Context& ctx, const Client& cp, const Device& d, int remote_port, int local_port,
                std::ostream& out, std::ostream& err) {
  auto ln = net::Listen(fmt::format("127.0.0.1:{}", local_port));
  if (!ln) {
    err << fmt::format("forward: cannot listen on 127.0.0.1:{}: {}\n", local_port, ln.error().Message());
    err << "something on this machine is probably already there; pick another number with --local <port>\n";
    return 1;
  }
  // The listener's own port replaces the requested one when it is known, so the printed address is
  // the one really bound.
  if (ln->Port() > 0) local_port = ln->Port();
  const std::string url = cp.TunnelURL(d.ID, remote_port);
  // The machine's name comes from the control plane: shown, never acted on.
  const std::string name = term::Visible(d.Name);
  out << fmt::format("http://127.0.0.1:{}  ->  {}:{}  (Ctrl+C stops it)\n", local_port, name, remote_port);
  out.flush();
  // Only advice: if the ports cannot be fetched, or the machine gives a reason, the check is
  // skipped and forwarding goes on. A service started later on that port can still be reached,
  // because each connection dials anew.
  if (auto ports = cp.Ports(ctx, d.ID); ports && base::TrimSpace(ports->reason).empty()) {
    bool there = false;
    for (const ListeningPort& p : ports->ports) there = there || p.port == remote_port;
    if (!there) {
      err << fmt::format("note: nothing is listening on {} on {} right now; `qvl forward {}` shows what is\n",
                         remote_port, name, name);
    }
  }
  if (!d.Online) {
    err << fmt::format("note: {} is {} right now, so connections will fail until it is back\n", name,
                       d.State == "asleep" ? "asleep" : "offline");
  }
  err.flush();
  // These two are used by reference from the connection tasks, so they are declared outside the
  // block whose end waits for those tasks.
  std::mutex err_mu;
  std::atomic<int64_t> opened{0};
  {
    safego::Group connections;
    while (!ctx.Done()) {
      pollfd p{.fd = ln->Fd(), .events = POLLIN, .revents = 0};
      // Waits at most 200 ms at a time, so the loop notices an ended context about that soon even
      // when nobody connects.
      const int ready = ::poll(&p, 1, 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      // A failed poll skips the accept and becomes -1, so both failures share the handling below
      // with `errno` still set by the call that failed. Accepted descriptors are close-on-exec and
      // do not leak into programs this process starts.
      const int fd = ready < 0 ? -1 : ::accept4(ln->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern a single attempt, such as a client that hung up before it was accepted,
        // and leave the listener usable; any other error ends the loop.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        if (!ctx.Done()) {
          std::lock_guard lock(err_mu);
          err << fmt::format("forward: stopped listening: {}\n", std::strerror(errno));
        }
        break;
      }
      const int64_t number = ++opened;
      // `fd` and `number` are copied because they go with this turn of the loop while the task
      // runs on; everything else is captured by reference and outlives the group.
      connections.Go(ctx, "forward/connection", [&, fd, number](const Context& c) -> Result<> {
        handle(c, cp, url, base::Fd(fd), number, err_mu, err);
        return {};
      });
    }
    // Closed before the wait, so no new client can connect to a port nobody accepts on while the
    // old connections finish.
    ln->Close();
    // The connections end with the context; an accept failure while it
    // lives leaves them to finish on their own.
    (void)connections.Wait();
  }
  out << "stopped\n";
  return 0;
}

}  // namespace

// Accepts plain digits, with spaces around them allowed: " 5173 " gives 5173, while "+80", "-1"
// and "80a" are refused. It never returns 0, which lets `Options::local` use 0 for "not given".
Result<int> Port(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  // The empty test is needed on its own, since `all_of` is true for an empty range.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Error("not a port number"));
  }
  // Checked before `stoi`, which throws on a number too big for int; five digits reach 99999 at
  // most. Leading zeros count too: "00080" is 80, but "000080" is refused.
  if (t.size() > 5) return Fail(Error("a port is between 1 and 65535"));
  const int n = std::stoi(t);
  if (n < 1 || n > 65535) return Fail(Error("a port is between 1 and 65535"));
  return n;
}

// Flags and plain words may come in any order: `laptop --local 8080 5173` gives machine "laptop",
// port 5173 and local 8080. Plain words are collected first and given their meaning after the
// loop; if `--local` is repeated, the last one wins.
Result<Options> Parse(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> free;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flag::IsHelpWord(a)) {
      // The loop goes on after a help word, so a bad flag elsewhere on the line is still an error.
      o.help = true;
    } else if (a == "--local" || a == "-local") {
      if (i + 1 >= args.size()) return Fail(Error("--local needs a port number"));
      // The increment takes the value as well, so the loop does not see it again as a plain word.
      auto p = Port(args[++i]);
      if (!p) return Fail(Error(fmt::format("--local {}: {}", args[i], p.error().Message())));
      o.local = *p;
    } else if (base::HasPrefix(a, "--local=") || base::HasPrefix(a, "-local=")) {
      auto p = Port(a.substr(a.find('=') + 1));
      if (!p) return Fail(Error(fmt::format("{}: {}", a, p.error().Message())));
      o.local = *p;
    } else if (base::HasPrefix(a, "-")) {
      return Fail(Error(fmt::format("unknown flag {}", base::Quote(a))));
    } else {
      free.push_back(a);
    }
  }
  // Help returns before the plain words are examined, so a wrong port or a surplus argument does
  // not stand in its way.
  if (o.help) return o;
  if (!free.empty()) o.machine = free[0];
  if (free.size() >= 2) {
    auto p = Port(free[1]);
    if (!p) return Fail(Error(fmt::format("{}: {}", free[1], p.error().Message())));
    o.port = *p;
    o.has_port = true;
  }
  if (free.size() > 2) return Fail(Error(fmt::format("unexpected argument {}", base::Quote(free[2]))));
  // Without a remote port the command only lists, and a local port would be silently ignored.
  if (o.local != 0 && !o.has_port) {
    return Fail(Error("--local belongs to `forward <machine> <port>`, there is nothing to listen for yet"));
  }
  return o;
}

Result<PortsAnswer> PortsFromJSON(const base::Json& v) {
  PortsAnswer a;
  if (auto r = FromJSON(v, a); !r) return Fail(r.error());
  return a;
}

// Sorts matches into three tiers: the id, the whole name, then a part of the name, case ignored
// throughout. With machines "box" and "box-2", the name "box" picks the first, because a whole
// name beats a part; "bo" matches both and is refused with the list.
Result<Device> Pick(const std::vector<Device>& machines, std::string_view name) {
  const std::string want = base::ToLower(base::TrimSpace(name));
  // Every name contains the empty string, so a blank request would match all machines in the last
  // tier.
  if (want.empty()) return Fail(Error("no machine named"));
  std::vector<const Device*> tiers[3];
  for (const Device& d : machines) {
    if (base::ToLower(d.ID) == want) {
      tiers[0].push_back(&d);
    } else if (base::ToLower(d.Name) == want) {
      tiers[1].push_back(&d);
    } else if (base::Contains(base::ToLower(d.Name), want)) {
      tiers[2].push_back(&d);
    }
  }
  // The first tier with a match decides. One match is returned as a copy; several are an error,
  // with no falling through to a weaker tier.
  for (const auto& tier : tiers) {
    if (tier.empty()) continue;
    if (tier.size() == 1) return *tier[0];
    std::vector<std::string> each;
    for (const Device* d : tier) each.push_back(fmt::format("{} ({})", base::Quote(d->Name), d->ID));
    return Fail(Error(fmt::format("{} matches {} machines: {}. Name one of them, or use its id", base::Quote(name),
                                  tier.size(), base::Join(each, ", "))));
  }
  if (machines.empty()) {
    return Fail(Error(fmt::format(
        "no machine matches {}: this account has no machines at all (pair one with `qvl onboard --node <code>` on it)",
        base::Quote(name))));
  }
  std::vector<std::string> known;
  for (const Device& d : machines) known.push_back(base::Quote(d.Name));
  return Fail(Error(fmt::format("no machine matches {}. You have: {}", base::Quote(name), base::Join(known, ", "))));
}

std::string Snippet(std::string_view body) {
  // Masked whole before the cut: a token that runs past byte 160 would
  // leave a head too short for the mask to know it.
  std::string s = secretmask::Mask(base::Join(base::Fields(body), " ")).text;
  if (s.empty()) return "(empty answer)";
  // The limit counts bytes of the text itself; the mark that shows the cut comes on top of it.
  if (s.size() > 160) s = std::string(base::TruncateBytes(s, 160)) + "…";
  return s;
}

// Picks the most telling text at hand. A JSON body with error "busy" and message "try later" gives
// "busy: try later", and a message alone is shown alone. An object without a usable message, or a
// body that is not JSON, is shown as it came, through `ShownKept`.
std::string Refusal(const net::DialRefusal* refusal, const Error& e) {
  // A null refusal or status 0 means there is no HTTP answer to quote, so the dial error speaks
  // for itself.
  if (refusal == nullptr || refusal->status == 0) return e.Message();
  const std::string_view body = std::string_view(refusal->body).substr(0, net::kRefusalBodyLimit);
  if (base::TrimSpace(body).empty()) return e.Message();
  if (auto doc = base::Unmarshal(body); doc && doc->is_object()) {
    const base::Json* m = doc->find("message");
    if (m != nullptr && m->is_string() && !m->as_string().empty()) {
      const base::Json* code = doc->find("error");
      if (code != nullptr && code->is_string() && !code->as_string().empty()) {
        return code->as_string() + ": " + m->as_string();
      }
      return m->as_string();
    }
  }
  // A body that fills what the socket layer keeps may have been cut.
  return remote::ShownKept(body, body.size() >= net::kRefusalBodyLimit);
}

// Each mode starts from the device list, so a refused token shows up here before any port is
// opened. No machine lists machines, a machine alone lists its ports, and a machine with a port
// forwards.
int RunParsed(const Context& ctx, const Options& o, std::string_view base, const std::string& token,
              std::ostream& out, std::ostream& err) {
  const Client cp(base, token);
  auto machines = cp.Devices(ctx);
  if (!machines) return remote::SayError(err, "forward", machines.error());
  if (o.machine.empty()) return listMachines(*machines, out);
  auto d = Pick(*machines, o.machine);
  if (!d) return remote::SayError(err, "forward", d.error());
  // With no `--local` the far port's number is used here too: 5173 there opens 5173 here.
  if (o.has_port) return forwardPort(ctx, cp, *d, o.port, o.local != 0 ? o.local : o.port, out, err);
  return listPorts(ctx, cp, *d, out, err);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto o = Parse(args);
  // An exit code from `Settled` ends the run before the token is looked for, and `o` is
  // dereferenced only past this point.
  if (auto done = remote::Settled("forward", o, kUsage, out, err)) return *done;
  auto token = remote::Token("qvl code");
  if (!token) return remote::SayError(err, "forward", token.error());
  return RunParsed(SignalContext(), *o, remote::ControlBase(), *token, out, err);
}

}  // namespace qvl::forward
