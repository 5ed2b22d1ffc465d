#include "runner/internal/runs/runsteps/printer.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/tls_session.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/runs/runs/gate.hpp"

namespace qvl::runsteps {

namespace {

using base::Duration;
using base::Json;
using runs::ArgText;
using runs::Failure;
using runs::StepResult;

constexpr size_t kReadBuffer = 4096;
constexpr size_t kMaxPinsFile = 1 << 20;

std::string field(std::string_view text) {
  std::string out;
  const size_t n = std::min<size_t>(text.size(), 0xFFFF);
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(text.substr(0, n));
  return out;
}

std::string errnoText(int e) { return std::strerror(e); }

Result<> waitFd(int fd, short events, base::Time deadline, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    const Duration left = deadline.Sub(base::Time::Now());
    if (left <= Duration(0)) return Fail(Error("i/o timeout", ErrDeadlineExceeded));
    const auto slice = std::min<Duration>(left, std::chrono::milliseconds(200));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
    if (n < 0 && errno != EINTR) return Failf("poll: {}", errnoText(errno));
    if (n > 0) return Ok();
  }
}

// A TCP socket whose reads and writes end by a deadline.
struct Socket final : net::TlsSocket {
  Socket(const Context& c, int f, base::Time d) : ctx(c), fd(f), deadline(d) {}
  ~Socket() override { ::close(fd); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::recv(fd, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(Error("connection closed by the printer", ErrEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("read: {}", errnoText(errno));
      if (auto w = waitFd(fd, POLLIN, deadline, ctx); !w) return Fail(w.error());
    }
  }
  Result<> Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Failf("write: {}", errnoText(errno));
      if (auto w = waitFd(fd, POLLOUT, deadline, ctx); !w) return Fail(w.error());
    }
    return Ok();
  }
  Context ctx;
  int fd;
  base::Time deadline;
};

struct TlsConn final : PrinterConn {
  std::unique_ptr<Socket> sock;
  std::unique_ptr<net::TlsSession> tls;
  Result<size_t> Read(char* buf, size_t n) override { return tls->Read(*sock, buf, n); }
  Result<> Write(std::string_view data) override { return tls->Write(*sock, data); }
  std::string CertSHA256() const override { return tls->PeerCertificateSHA256(); }
};

Result<int> connectTCP(const Context& ctx, const std::string& host, const std::string& port, base::Time deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Failf("dial {}: {}", host, ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = errnoText(errno);
      ::close(fd);
      continue;
    }
    if (auto w = waitFd(fd, POLLOUT, deadline, ctx); !w) {
      ::close(fd);
      ::freeaddrinfo(found);
      return Fail(w.error());
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      last = errnoText(soerr);
      ::close(fd);
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return Failf("dial {}: {}", host, last);
}

std::string pinKey(const std::string& host, const std::string& serial) { return host + " " + serial; }

}  // namespace

std::string mqttPacketBytes(uint8_t first, std::string_view rest) {
  std::string out(1, static_cast<char>(first));
  size_t len = rest.size();
  do {
    uint8_t b = len % 128;
    len /= 128;
    if (len > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (len > 0);
  out.append(rest);
  return out;
}

Result<std::unique_ptr<PrinterConn>> DialTLS(const Context& ctx, const std::string& host, const std::string& port,
                                             base::Time deadline) {
  auto fd = connectTCP(ctx, host, port, deadline);
  if (!fd) return Fail(fd.error());
  auto conn = std::make_unique<TlsConn>();
  conn->sock = std::make_unique<Socket>(ctx, *fd, deadline);
  auto tls = net::TlsSession::Handshake(*conn->sock, host, true);
  if (!tls) return Fail(tls.error());
  conn->tls = std::move(*tls);
  return std::unique_ptr<PrinterConn>(std::move(conn));
}

std::optional<PrinterReport> parsePrinterReport(std::string_view message) {
  auto doc = base::Unmarshal(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* print = doc->find("print");
  if (print == nullptr || !print->is_object()) return std::nullopt;
  const Json* state = print->find("gcode_state");
  if (state == nullptr || !state->is_string() || state->as_string().empty()) return std::nullopt;
  PrinterReport r;
  r.state = state->as_string();
  if (const Json* job = print->find("subtask_name"); job != nullptr && job->is_string()) r.job = job->as_string();
  if (auto p = runs::ToFloat(print->find("mc_percent")); p && std::isfinite(*p)) r.percent = *p;
  r.remaining = runs::WholeArg(*print, "mc_remaining_time");
  r.layer = runs::WholeArg(*print, "layer_num");
  r.layers = runs::WholeArg(*print, "total_layer_num");
  r.error = runs::WholeArg(*print, "print_error");
  return r;
}

std::string printerNote(const PrinterReport& r) {
  std::vector<std::string> parts{base::ToLower(r.state)};
  if (r.layers > 0) parts.push_back(fmt::format("layer {} of {}", r.layer, r.layers));
  if (r.remaining > 0) parts.push_back(fmt::format("{} min left", r.remaining));
  return base::Join(parts, ", ");
}

std::string mqttConnectPacket(std::string_view client_id, std::string_view user, std::string_view pass) {
  std::string rest = field("MQTT");
  rest.push_back(4);                      // protocol level
  rest.push_back(static_cast<char>(0xC2));  // user name, password, clean session
  rest.push_back(0);
  rest.push_back(60);  // keep-alive
  rest += field(client_id);
  rest += field(user);
  rest += field(pass);
  return mqttPacketBytes(0x10, rest);
}

std::string mqttSubscribePacket(std::string_view topic) {
  std::string rest("\x00\x01", 2);
  rest += field(topic);
  rest.push_back(0);
  return mqttPacketBytes(0x82, rest);
}

std::string mqttPublishPacket(std::string_view topic, std::string_view message) {
  std::string rest = field(topic);
  rest.append(message);
  return mqttPacketBytes(0x30, rest);
}

std::optional<std::string_view> mqttMessage(std::string_view body) {
  if (body.size() < 2) return std::nullopt;
  const size_t n = (static_cast<size_t>(static_cast<uint8_t>(body[0])) << 8) | static_cast<uint8_t>(body[1]);
  if (body.size() < 2 + n) return std::nullopt;
  return body.substr(2 + n);
}

Result<> MqttReader::fill(size_t want) {
  char chunk[kReadBuffer];
  while (buf_.size() < want) {
    auto n = read_(chunk, std::min(sizeof chunk, want - buf_.size() + kReadBuffer));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error("connection closed by the printer", ErrEOF));
    buf_.append(chunk, *n);
  }
  return Ok();
}

Result<MqttPacket> MqttReader::Next() {
  if (auto f = fill(1); !f) return Fail(f.error());
  const uint8_t first = static_cast<uint8_t>(buf_[0]);
  size_t len = 0;
  size_t used = 1;
  for (int i = 0; i < 4; ++i) {
    if (auto f = fill(used + 1); !f) return Fail(f.error());
    const uint8_t b = static_cast<uint8_t>(buf_[used++]);
    len |= static_cast<size_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (len > kMaxMqttPacket) return Fail(Error("mqtt packet too large"));
  if (auto f = fill(used + len); !f) return Fail(f.error());
  MqttPacket p;
  p.type = first >> 4;
  p.body = buf_.substr(used, len);
  buf_.erase(0, used + len);
  // A PUBLISH above QoS 0 carries a packet identifier after its topic:
  // taken out, so every body handed on is the topic field and the message.
  if (p.type == 3 && (first & 0x06) != 0 && p.body.size() > 1) {
    const size_t topic = (static_cast<size_t>(static_cast<uint8_t>(p.body[0])) << 8) | static_cast<uint8_t>(p.body[1]);
    if (p.body.size() >= topic + 4) p.body.erase(2 + topic, 2);
  }
  return p;
}

Printer::Printer(runs::Clock now, std::string pins, PrinterDial dial)
    : ClockedHandler(std::move(now)),
      pins_(std::move(pins)),
      dial_(dial ? std::move(dial) : PrinterDial(DialTLS)) {}

Result<> Printer::checkPin(const std::string& host, const std::string& serial, const std::string& seen,
                           const std::string& want) {
  if (seen.empty()) return Fail(runs::Permanent(Error("the printer showed no certificate")));
  if (!want.empty()) {
    if (base::ToLower(want) == seen) return Ok();
    return Fail(runs::Permanent(
        Errorf("printer {} shows certificate sha256 {}, not the certSha256 the step names", host, seen)));
  }
  if (pins_.empty()) return Ok();
  std::lock_guard l(pin_mu_);
  Json pins = Json::object();
  if (auto data = base::ReadFileLimit(pins_, kMaxPinsFile)) {
    auto doc = base::Unmarshal(*data);
    if (!doc || !doc->is_object()) return Fail(runs::Permanent(Errorf("the printer pins in {} do not parse", pins_)));
    pins = std::move(*doc);
  }
  const std::string key = pinKey(host, serial);
  if (const Json* pinned = pins.find(key); pinned != nullptr && pinned->is_string()) {
    if (pinned->as_string() == seen) return Ok();
    return Fail(runs::Permanent(Errorf(
        "printer {} ({}) shows another certificate than the one pinned on first use (sha256 {} now, {} pinned); if "
        "the printer was replaced, remove its line from {}",
        host, serial, seen, pinned->as_string(), pins_)));
  }
  pins[key] = seen;
  if (auto made = base::MkdirAll(std::string(base::Dir(pins_)), 0700); !made) return Fail(made.error());
  if (auto w = base::WriteFileAtomic(pins_, base::MarshalIndent(pins), 0600); !w) return Fail(w.error());
  return Ok();
}

Result<PrinterReport> Printer::read(const Context& parent, const std::string& host, const std::string& port,
                                    const std::string& serial, const std::string& code,
                                    const std::string& want_cert) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(15));
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } end{cancel};
  base::Time deadline = base::Time::Now().Add(std::chrono::seconds(15));
  if (auto d = ctx.Deadline(); d && d->Before(deadline)) deadline = *d;
  auto conn = dial_(ctx, host, port, deadline);
  if (!conn) return Fail(conn.error());
  // The access code goes only to the printer whose certificate this is.
  if (auto pin = checkPin(host, serial, (*conn)->CertSHA256(), want_cert); !pin) return Fail(pin.error());
  PrinterConn& c = **conn;
  MqttReader reader([&c](char* buf, size_t n) { return c.Read(buf, n); });
  const uint64_t nanos = static_cast<uint64_t>(base::Time::Now().UnixNano() % 1'000'000'000);
  if (auto w = c.Write(mqttConnectPacket("qvl-runs-" + base::FormatUint(nanos, 36), "bblp", code)); !w) return Fail(w.error());
  auto ack = reader.Next();
  if (!ack) return Fail(ack.error());
  if (ack->type != 2 || ack->body.size() < 2) return Fail(Error("printer did not acknowledge the connection"));
  const int rc = static_cast<uint8_t>(ack->body[1]);
  if (rc == 4 || rc == 5) return Fail(runs::Permanent(Error("printer refused the access code")));
  if (rc != 0) return Fail(Errorf("printer refused the connection (code {})", rc));
  if (auto w = c.Write(mqttSubscribePacket("device/" + serial + "/report")); !w) return Fail(w.error());
  for (;;) {
    auto p = reader.Next();
    if (!p) return Fail(p.error());
    if (p->type == 9) break;
  }
  if (auto w = c.Write(mqttPublishPacket("device/" + serial + "/request",
                                         R"({"pushing":{"sequence_id":"0","command":"pushall"}})"));
      !w) {
    return Fail(w.error());
  }
  for (;;) {
    auto p = reader.Next();
    if (!p) return Fail(Wrapf(p.error(), "printer report"));
    if (p->type != 3) continue;
    auto msg = mqttMessage(p->body);
    if (!msg) continue;
    if (auto report = parsePrinterReport(*msg)) {
      (void)c.Write(std::string("\xE0\x00", 2));
      return *report;
    }
  }
}

StepResult Printer::Step(const Context& ctx, const runs::Call& call) {
  const std::string host = ArgText(call.Args, "host");
  const std::string serial = ArgText(call.Args, "serial");
  if (host.empty() || serial.empty()) return Failure(Error("printer needs host and serial"), true);
  std::string var = ArgText(call.Args, "accessCodeEnv");
  if (var.empty()) var = "BAMBU_ACCESS_CODE";
  if (!runs::EnvAllowed(var, {"BAMBU_ACCESS_CODE"})) {
    return Failure(Errorf("a run may not read {}: list it in {} on this machine", var, "QVL_RUNS_ENV"), true);
  }
  const std::string code = base::TrimSpace(proc::Getenv(var));
  if (code.empty()) return Failure(Errorf("no access code in {} on this machine", var), true);
  std::string port = ArgText(call.Args, "port");
  if (port.empty()) port = "8883";
  const std::string job = ArgText(call.Args, "job");
  const Duration every = runs::SecondsArg(call.Args, "every", std::chrono::seconds(60));
  const Duration grace = runs::SecondsArg(call.Args, "graceSec", std::chrono::seconds(1800));
  auto report = read(ctx, host, port, serial, code, ArgText(call.Args, "certSha256"));
  if (!report) return Failure(report.error());
  const base::Time now = now_();
  const bool matches = job.empty() || job == report->job;
  const bool seen = call.Token == "seen";
  const std::string& st = report->state;
  StepResult r;
  r.Progress = -1;
  if (st == "PREPARE" || st == "RUNNING" || st == "SLICING" || st == "PAUSE") {
    r.WaitUntil = now.Add(every);
    if (matches) {
      r.Token = "seen";
      r.Progress = report->percent / 100;
      r.Left = std::chrono::minutes(std::clamp<int64_t>(report->remaining, 0, 1'000'000));
      r.Note = printerNote(*report);
    } else {
      r.Token = call.Token;
      r.Note = "printer is busy with " + report->job;
    }
    return r;
  }
  if (st == "FINISH" && seen && matches) {
    r.Done = true;
    r.Out = Json{{"job", report->job}, {"layers", report->layers}};
    r.Progress = 1;
    return r;
  }
  if (st == "FAILED" && seen && matches) return Failure(Errorf("print failed (error {})", report->error), true);
  if (seen) return Failure(Errorf("printer went {} before the print finished", st), true);
  const base::Time started = call.Started.IsZero() ? now : call.Started;
  if (now.Sub(started) > grace) {
    return Failure(Errorf("the print did not start in {} (printer is {})", base::FormatDuration(grace), st), true);
  }
  r.WaitUntil = now.Add(every);
  r.Note = "printer is " + base::ToLower(st) + ", waiting for the print to start";
  return r;
}

}  // namespace qvl::runsteps
