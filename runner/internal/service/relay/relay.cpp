#include "runner/internal/service/relay/relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/base/version.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/relay/announce.hpp"
#include "runner/internal/service/selftest/selftest.hpp"
#include "runner/internal/service/wake/lan.hpp"
#include "runner/internal/service/relay/identity.hpp"
#include "runner/internal/service/relay/node_state.hpp"
#include "runner/internal/service/relay/relayed.hpp"

namespace qvl::relay {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kUnpairedDetail =
    "this machine has no pairing with the hub: QOR → Computer → Connect this computer";
constexpr std::string_view kRejectedDetail =
    "the hub no longer knows this pairing; connect this computer again from the window (QOR → Computer → Connect "
    "this computer)";
// The most relayed requests under way at once; the next is answered 503.
constexpr int kMaxRequests = 256;
// The most small answers (pongs, refusals) waiting for the hub at once;
// past it a flooding hub's pings go unanswered.
constexpr int kMaxReplies = 256;
// The longest a dial and its upgrade may take.
constexpr auto kDialLimit = std::chrono::seconds(30);

// The node file's messages: "json: cannot unmarshal number into field
// hubId of type string", or "... into node credentials" for the whole.
Error mismatch(const base::Mismatch& m) {
  if (m.Field().empty()) return Errorf("json: cannot unmarshal {} into {}", m.Got().type_name(), m.WantName());
  return Errorf("json: cannot unmarshal {} into field {} of type {}", m.Got().type_name(), m.Field(), m.WantName());
}

constexpr base::MapRules kRules{.pick = base::MapRules::Pick::kLast, .null_record = false, .mismatch = &mismatch};

// A line for the log with every secret hidden: the shapes the one mask
// knows, and the node's own token and pairing code, which have no shape.
void logLine(const Config& cfg, std::string_view line, std::initializer_list<std::string_view> secrets) {
  if (!cfg.Log) return;
  std::string text(line);
  for (std::string_view s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + secretmask::kMarker.size())) {
      text.replace(at, s.size(), secretmask::kMarker);
    }
  }
  cfg.Log(secretmask::Mask(text).text);
}

std::string durationText(base::Duration d) { return base::FormatDuration(d); }

// The link state, under its lock.
std::mutex link_mu;
Link link_state;

// The threads that answer a session's relayed requests. Starting a thread
// costs more than a small local request, so a worker that finishes waits a
// while for the next. A request never waits behind another: when no worker
// is idle, one more starts; the session's count of requests under way
// bounds how many there are.
class requestWorkers : public std::enable_shared_from_this<requestWorkers> {
 public:
  using Job = std::function<void(const Context&)>;

  void submit(const Context& ctx, Job job) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
      start = jobs_.size() > idle_;
    }
    if (!start) {
      cv_.notify_one();
      return;
    }
    auto self = shared_from_this();
    safego::Go(ctx, "relay/request", [self](const Context& c) -> Result<> {
      self->work(c);
      return Ok();
    });
  }

  // Idle workers leave at once; busy ones after their request.
  void stop() {
    std::deque<Job> unrun;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      unrun.swap(jobs_);
    }
    cv_.notify_all();
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  void work(const Context& c) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, kIdleLimit, [&] { return stopped_ || !jobs_.empty(); });
        --idle_;
        if (!woke) return;
      }
      if (stopped_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(c);
      // What the request held goes before the worker waits again.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

// One live connection to the hub.
struct relaySession {
  Context ctx;
  std::function<void()> cancel;
  Config cfg;
  std::unique_ptr<net::WebSocket> ws;
  std::mutex write_mu;
  // Answers being written by their tasks.
  std::atomic<int> replies{0};
  // Relayed requests under way.
  std::atomic<int> requests{0};
  std::shared_ptr<requestWorkers> workers = std::make_shared<requestWorkers>();
  // The relayed sockets of this connection.
  std::shared_ptr<relaySockets> sockets;

  Result<> send(const envelope& e) {
    std::lock_guard lock(write_mu);
    return ws->Write(MarshalEnvelope(e));
  }
};

std::mutex current_mu;
std::shared_ptr<relaySession> current;

void setCurrent(const std::shared_ptr<relaySession>& s) {
  std::lock_guard lock(current_mu);
  current = s;
}
// Clears the current session only while it is still `s`.
void clearCurrent(const relaySession* s) {
  std::lock_guard lock(current_mu);
  if (current.get() == s) current.reset();
}

// The read deadline for the hub's last announced interval.
base::Duration readLimit(int64_t every_ms) {
  // Compared in milliseconds first: a huge `every` must not overflow.
  constexpr int64_t kMaxMs = duration_cast<milliseconds>(kMaxPingInterval).count();
  base::Duration interval = kDefaultPingInterval;
  if (every_ms > 0) interval = every_ms >= kMaxMs ? base::Duration(kMaxPingInterval) : milliseconds(every_ms);
  return 2 * interval;
}

envelope typed(std::string_view type, std::string_view id = "") {
  envelope e;
  e.Type = std::string(type);
  e.ID = std::string(id);
  return e;
}

bool hostIsLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

bool complete(const Credentials& c) {
  return !c.ControlURL.empty() && !c.HubID.empty() && !c.DeviceID.empty() && !c.DeviceToken.empty();
}

Result<std::string> relayURL(std::string_view control_url) {
  const std::string raw = base::TrimSpace(control_url);
  auto absolute = [] { return Failf("--control must be an absolute Quorvel URL"); };
  const size_t colon = raw.find(':');
  if (colon == std::string::npos || colon == 0) return absolute();
  std::string scheme = raw.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return absolute();
  }
  std::string_view rest = std::string_view(raw).substr(colon + 1);
  if (!rest.starts_with("//")) return absolute();
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return absolute();
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return absolute();
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return absolute();
  }
  // The host without its port, IPv6 brackets off.
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return absolute();
    std::string_view after = host.substr(end + 1);
    if (!after.empty() && !after.starts_with(':')) return absolute();
    host = host.substr(1, end - 1);
  } else if (const size_t c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (host.empty()) return absolute();
  std::string out_scheme;
  if (scheme == "wss" || scheme == "https") {
    out_scheme = "wss";
  } else if (scheme == "ws" || scheme == "http") {
    if (!hostIsLoopbackName(host)) {
      return Failf("{}", scheme == "ws" ? "--control must use WSS outside localhost"
                                        : "--control must use HTTPS outside localhost");
    }
    out_scheme = "ws";
  } else {
    return Failf("--control must use HTTPS or WSS");
  }
  if (path.ends_with('/')) path.pop_back();
  return out_scheme + "://" + std::string(authority) + path + "/api/nodes/connect";
}

bool truthyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string s = base::TrimSpace(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool journalPrivate() { return truthyEnv("QUORVEL_JOURNAL_PRIVATE") || !truthyEnv("QUORVEL_JOURNAL_SHARED"); }

base::Json ToJSON(const Link& l) {
  base::Json o = base::Json::object();
  o.as_object().emplace_back("state", base::Json(l.state));
  o.as_object().emplace_back("since", base::Json(l.since));
  if (!l.detail.empty()) o.as_object().emplace_back("detail", base::Json(l.detail));
  if (l.attempts != 0) o.as_object().emplace_back("attempts", base::Json(int64_t{l.attempts}));
  return o;
}

Link CurrentLink() {
  std::lock_guard lock(link_mu);
  return link_state;
}

void setLink(std::string_view state, std::string_view detail) {
  std::lock_guard lock(link_mu);
  if (link_state.state == state) {
    link_state.detail = std::string(detail);
    if (state != "connected") ++link_state.attempts;
    return;
  }
  link_state = Link{.state = std::string(state),
                    .since = base::Time::Now().UnixMilli(),
                    .detail = std::string(detail),
                    .attempts = 0};
}

envelope relayBusy(std::string_view id) {
  envelope e;
  e.Type = "response";
  e.ID = std::string(id);
  e.Status = 503;
  e.Headers = {{"content-type", "application/json"}};
  base::Json body = base::Json::object();
  body.as_object().emplace_back("error", base::Json("node_busy"));
  body.as_object().emplace_back("message", base::Json("this machine is answering too many requests at once, try again"));
  e.Body = base::Base64Encode(base::Marshal(body));
  return e;
}

envelope helloFrame(const base::Json& providers, const std::string& privacy, const Config& cfg) {
  envelope e;
  e.Type = "hello";
  e.OS = std::string(base::BuildOS());
  e.Arch = std::string(base::BuildArch());
  // The name the person gave the machine in its setup wins.
  e.Name = cfg.SetupName ? cfg.SetupName() : std::string();
  if (e.Name.empty()) e.Name = cfg.Name;
  if (cfg.Roles) e.Roles = cfg.Roles();
  e.Host = ComputerName();
  e.Version = cfg.Version;
  e.Providers = providers.is_null() ? base::Json::object() : providers;
  e.Privacy = privacy;
  // The Wake-on-LAN address, looked up anew for every hello.
  auto [mac, bcast] = wake::SelfNet();
  e.Net = wake::ToJSON(wake::Net{.MAC = std::move(mac), .Bcast = std::move(bcast)});
  e.Caps = {"pong", "self-update", "probe"};
  // Measured once per process, off any session's clock.
  e.Facts = selftest::ToJSON(selftest::Cached(Context::Background()));
  const FingerprintSet& prints = Fingerprints();
  e.Fingerprint = prints.Legacy;
  e.FingerprintStable = prints.Stable;
  e.FingerprintAlt = prints.Alt;
  return e;
}

ConnectResult connectOnce(const Context& ctx, const Credentials& creds, const std::string& pair_code,
                          const Config& cfg) {
  ConnectResult out{.creds = creds, .open = base::Duration(0), .err = std::nullopt};
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };
  auto url = relayURL(cfg.ControlURL);
  if (!url) return fail(url.error());

  net::Header header;
  const std::string code = base::TrimSpace(pair_code);
  // Values that would break the upgrade's header lines are never sent.
  auto unsafe = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  if (unsafe(code)) return fail(Errorf("the pairing code holds control characters"));
  if (code.empty() && (unsafe(creds.HubID) || unsafe(creds.DeviceID) || unsafe(creds.DeviceToken))) {
    return fail(Errorf("the node credentials hold control characters"));
  }
  if (!code.empty() && cfg.Takeover && (unsafe(creds.DeviceID) || unsafe(creds.DeviceToken))) {
    return fail(Errorf("the node credentials hold control characters"));
  }
  if (!code.empty()) {
    header.Set("X-QX-Node-Pair", code);
    if (cfg.Takeover && complete(creds)) header.Set("X-QX-Node-Takeover", creds.DeviceID + "." + creds.DeviceToken);
  } else {
    header.Set("X-QX-Node-Hub", creds.HubID);
    header.Set("X-QX-Node-Id", creds.DeviceID);
    header.Set("Authorization", "Node " + creds.DeviceToken);
  }
  net::DialRefusal refusal;
  std::unique_ptr<net::WebSocket> ws;
  {
    auto [dial_ctx, cancel] = WithTimeout(ctx, kDialLimit);
    auto dialled = net::DialWebSocket(dial_ctx, *url, header, &refusal);
    cancel();
    if (!dialled) {
      if (ctx.Done()) return fail(Error(ErrCanceled));
      if (Is(dialled.error(), net::ErrRefused)) {
        const std::string body = base::TrimSpace(refusal.body);
        if (refusal.status == 401 || refusal.status == 403) {
          return fail(Error(fmt::format("{} by {} ({}): {}", ErrCredentialsRejected.message, cfg.ControlURL,
                                        refusal.status, body),
                            ErrCredentialsRejected));
        }
        return fail(Errorf("control plane rejected node ({}): {}", refusal.status, body));
      }
      return fail(Wrap(dialled.error(), "connect control plane"));
    }
    ws = std::move(*dialled);
  }
  // The context's end drops the connection, which ends any read.
  auto* raw_ws = ws.get();
  auto on_done = ctx.OnDone([raw_ws] { raw_ws->Drop(); });
  ws->SetReadLimit(kMaxEnvelopeBytes);

  auto closeFor = [&](const Error& read_err) -> Error {
    if (auto peer = raw_ws->PeerClose()) {
      if (auto refused = noteIdentityRefusal(peer->code, peer->reason, creds, cfg.StatePath)) return *refused;
    }
    return read_err;
  };
  // A message that is not an envelope closes the connection as the
  // protocol says; a message too big was closed with 1009 by the reader.
  auto parse = [&](const net::Message& msg) -> Result<envelope> {
    auto env = ParseEnvelope(msg.data);
    if (!env) (void)raw_ws->Close(1007, "failed to unmarshal JSON");
    return env;
  };

  // The opening exchange.
  auto first = raw_ws->Read();
  if (!first) {
    Error e = closeFor(first.error());
    if (Is(e, ErrIdentityRefused)) return fail(e);
    return fail(Wrap(e, "read node handshake"));
  }
  auto hello_env = parse(*first);
  if (!hello_env) return fail(Wrap(hello_env.error(), "read node handshake"));
  if (hello_env->Type == "paired") {
    if (hello_env->HubID.empty() || hello_env->DeviceID.empty() || hello_env->DeviceToken.empty()) {
      return fail(Errorf("control plane returned incomplete node credentials"));
    }
    if (unsafe(hello_env->HubID) || unsafe(hello_env->DeviceID) || unsafe(hello_env->DeviceToken)) {
      return fail(Errorf("control plane returned node credentials with control characters"));
    }
    Credentials fresh{.ControlURL = cfg.ControlURL,
                      .HubID = hello_env->HubID,
                      .DeviceID = hello_env->DeviceID,
                      .DeviceToken = hello_env->DeviceToken};
    if (auto r = saveCredentials(cfg.StatePath, fresh); !r) return fail(Wrap(r.error(), "save node credentials"));
    out.creds = fresh;
    logLine(cfg, fmt::format("node paired as {}", fresh.DeviceID), {fresh.DeviceToken});
  } else if (hello_env->Type == "connected") {
    logLine(cfg, fmt::format("node {} connected", creds.DeviceID), {creds.DeviceToken});
  } else {
    return fail(Errorf("unexpected node handshake {}", base::Quote(hello_env->Type)));
  }

  // Open.
  const auto opened = steady_clock::now();
  clearRejected(cfg.StatePath);
  auto [session_ctx, session_cancel] = WithCancel(ctx);
  auto session = std::make_shared<relaySession>();
  session->ctx = session_ctx;
  session->cancel = session_cancel;
  session->cfg = cfg;
  session->ws = std::move(ws);
  {
    std::weak_ptr<relaySession> weak = session;
    session->sockets = std::make_shared<relaySockets>(session_ctx, cfg, [weak](const envelope& e) -> Result<> {
      auto s = weak.lock();
      if (!s) return Failf("relay session ended");
      return s->send(e);
    });
  }
  setCurrent(session);
  setLink("connected", "");
  struct Leave {
    std::shared_ptr<relaySession> s;
    decltype(on_done)* drop_on_done;
    ~Leave() {
      clearCurrent(s.get());
      s->cancel();
      s->workers->stop();
      s->sockets->closeSockets();
      s->ws->Drop();
      drop_on_done->Cancel();
    }
  } leave{session, &on_done};
  auto finish = [&](Error e) {
    out.open = duration_cast<base::Duration>(steady_clock::now() - opened);
    out.err = std::move(e);
    return out;
  };

  // The hello, with what the runner's own routes say of its agents; then
  // the two announcers, which live exactly as long as this connection.
  auto [providers, fresh] = providerCapabilities(session_ctx, cfg);
  if (auto r = session->send(helloFrame(providers, profile::Load(), cfg)); !r) {
    return finish(Wrap(r.error(), "send node hello"));
  }
  {
    std::weak_ptr<relaySession> weak = session;
    SendFunc send = [weak](const envelope& e) -> Result<> {
      auto s = weak.lock();
      if (!s) return Failf("relay session ended");
      return s->send(e);
    };
    safego::Go(session_ctx, "relay/providers",
               [cfg, providers = std::move(providers), fresh = fresh, send](const Context& c) -> Result<> {
                 announceProviders(c, cfg, providers, fresh, send, systemClock());
                 return Ok();
               });
    safego::Go(session_ctx, "relay/snapshot", [cfg, send](const Context& c) -> Result<> {
      announceSnapshot(c, cfg, send, systemClock());
      return Ok();
    });
  }

  // The read loop.
  int64_t every = 0;
  for (;;) {
    const base::Duration limit = readLimit(every);
    auto msg = session->ws->Read(duration_cast<milliseconds>(limit));
    if (!msg) {
      Error e = closeFor(msg.error());
      if (Is(e, ErrIdentityRefused)) return finish(e);
      if (Is(msg.error(), ErrTimeout) && !ctx.Done()) {
        return finish(Wrapf(msg.error(), "hub silent for {}, redialing", durationText(limit)));
      }
      return finish(e);
    }
    auto env = parse(*msg);
    if (!env) return finish(Wrap(env.error(), "read hub message"));
    // Each answer is written by a task of its own, so a hub that reads
    // slowly never stalls this loop; a hub that floods gets no more than
    // kMaxReplies answers under way, the rest are dropped.
    auto reply = [&](std::string name, envelope answer) {
      if (session->replies.fetch_add(1) >= kMaxReplies) {
        session->replies.fetch_sub(1);
        return;
      }
      safego::Go(session_ctx, std::move(name), [session, answer = std::move(answer)](const Context&) -> Result<> {
        (void)session->send(answer);  // a broken connection shows on the next read
        session->replies.fetch_sub(1);
        return Ok();
      });
    };
    if (env->Type == "ping") {
      every = env->Every;
      reply("relay/pong", typed("pong"));
    } else if (handleProbe([&](envelope ack) { reply("relay/probe", std::move(ack)); }, *env)) {
    } else if (env->Type == "request" && !env->ID.empty()) {
      if (session->requests.fetch_add(1) >= kMaxRequests) {
        session->requests.fetch_sub(1);
        reply("relay/busy", relayBusy(env->ID));
        continue;
      }
      // The count drops when the job ends, run or dropped unrun at the
      // session's end.
      struct Done {
        std::shared_ptr<relaySession> s;
        ~Done() { s->requests.fetch_sub(1); }
      };
      auto job = [done = std::shared_ptr<Done>(new Done{session}), req = std::move(*env)](const Context& c) {
        envelope answer = forward(c, done->s->cfg, req);
        // A request of a session that ended is not answered.
        if (!c.Done()) (void)done->s->send(answer);
      };
      session->workers->submit(session_ctx, std::move(job));
    } else if (env->Type == "socket_open") {
      session->sockets->openSocket(*env);
    } else if (env->Type == "socket_data") {
      session->sockets->writeSocket(*env);
    } else if (env->Type == "socket_close") {
      session->sockets->closeSocket(*env);
    }
  }
}

Result<> Run(const Context& ctx, const Config& cfg) {
  return runWith(ctx, cfg,
                 RunHooks{.sleep = [](const Context& c, base::Duration d) { return !c.WaitFor(d); },
                          .connect = connectOnce,
                          .rejected_wait = kRejectedWait});
}

Result<> runWith(const Context& ctx, Config cfg, const RunHooks& hooks) {
  if (cfg.StatePath.empty()) {
    auto def = DefaultStatePath();
    if (!def) return Fail(Wrap(def.error(), "node state path"));
    cfg.StatePath = *def;
  }
  if (cfg.LocalURL.empty()) cfg.LocalURL = "http://127.0.0.1:7681";
  Credentials creds;
  if (auto stored = loadCredentials(cfg.StatePath)) creds = *stored;
  if (!complete(creds)) creds = Credentials{};
  if (cfg.Name.empty() && !complete(creds)) cfg.Name = ComputerName();
  if (cfg.ControlURL.empty()) cfg.ControlURL = creds.ControlURL;
  if (cfg.ControlURL.empty()) cfg.ControlURL = std::string(qvlauth::kDefaultControlURL);
  if (auto u = relayURL(cfg.ControlURL); !u) return Fail(u.error());

  std::string pair = base::TrimSpace(cfg.PairCode);
  if (pair.empty() && !complete(creds)) {
    setLink("unpaired", kUnpairedDetail);
    return Failf("node is not paired: pass --pair once or restore the node state file");
  }
  auto refused = [&](const std::string& reason, const Error& err) -> Result<> {
    for (const auto& line : StatusLines(cfg.StatePath)) logLine(cfg, "node relay: " + line, {creds.DeviceToken});
    setLink("refused", reason);
    return Fail(err);
  };
  if (pair.empty() && !pairDropWaiting(cfg.StatePath)) {
    if (auto rec = IdentityBlocked(cfg.StatePath)) {
      return refused(rec->Reason, Error(fmt::format("{}: {}", ErrIdentityRefused.message, rec->Reason),
                                        ErrIdentityRefused));
    }
  }
  setLink("connecting", "");
  base::Duration delay = kFirstRedial;
  while (!ctx.Done()) {
    bool dropped = false;
    if (pair.empty()) {
      if (std::string code = takePairDrop(cfg.StatePath); !code.empty()) {
        pair = code;
        dropped = true;
        logLine(cfg, "node relay: pairing code handed over, pairing without a restart", {});
      }
    }
    ConnectResult res = hooks.connect(ctx, creds, pair, cfg);
    if (complete(res.creds)) {
      creds = res.creds;
      pair.clear();
    }
    if (dropped) pair.clear();
    if (ctx.Done()) return Ok();
    base::Duration wait = res.open >= kHealthyConnection ? kFirstRedial : delay;
    const Error err = res.err.value_or(Error("connection ended"));
    const std::string_view token = creds.DeviceToken;
    if (Is(err, ErrIdentityRefused)) {
      auto rec = loadRefusal(cfg.StatePath);
      return refused(rec ? rec->Reason : err.Message(), err);
    }
    if (Is(err, ErrCredentialsRejected)) {
      setLink("rejected", kRejectedDetail);
      logLine(cfg,
              fmt::format("node relay: {} — this pairing is not known there; re-pair from the browser (QOR → Computer "
                          "→ Connect this computer) or pass --control with the plane that issued it; retrying in {}",
                          err.Message(), durationText(kRejectedWait)),
              {token, cfg.PairCode});
      if (!dropped) markRejected(cfg.StatePath, err.Message(), base::Time::Now());
      if (!waitForPairDrop(ctx, hooks.rejected_wait, cfg.StatePath)) return Ok();
      delay = kRejectedWait;
      continue;
    }
    setLink("disconnected", "lost the hub: " + err.Message() + "; redialling");
    logLine(cfg, fmt::format("node relay disconnected: {}; reconnecting in {}", err.Message(), durationText(wait)),
            {token, cfg.PairCode});
    if (!hooks.sleep(ctx, wait)) return Ok();
    delay = std::min<base::Duration>(2 * wait, kMaxRedial);
  }
  return Ok();
}

bool AnnounceSleeping() {
  std::shared_ptr<relaySession> s;
  {
    std::lock_guard lock(current_mu);
    s = current;
  }
  if (!s) return false;
  return s->send(typed("sleeping")).has_value();
}

Result<std::string> DefaultStatePath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "node.json");
}

constexpr auto kCredentialFields =
    base::JsonFields(base::Key("controlUrl", &Credentials::ControlURL), base::Key("hubId", &Credentials::HubID),
                     base::Key("deviceId", &Credentials::DeviceID), base::Key("deviceToken", &Credentials::DeviceToken));

Result<> FromJSON(const base::Json& v, Credentials& c) {
  return base::DecodeFields(v, c, "node credentials", kCredentialFields, kRules);
}

base::Json ToJSON(const Credentials& c) { return base::EncodeFields(c, kCredentialFields); }

Result<Credentials> loadCredentials(const std::string& path) {
  auto data = base::ReadFileLimit(path, 1 << 20);
  if (!data) return Fail(data.error());
  auto c = base::UnmarshalAs<Credentials>(*data);
  if (!c) return Fail(c.error());
  if (!complete(*c)) return Failf("incomplete node credentials");
  return c;
}

std::string ResolveControlURL(std::string_view flag, const std::string& state_path) {
  if (std::string given = base::TrimSpace(flag); !given.empty()) return given;
  std::string path = state_path;
  if (path.empty()) {
    auto def = DefaultStatePath();
    if (def) path = *def;
  }
  if (!path.empty()) {
    if (auto creds = loadCredentials(path)) return creds->ControlURL;
  }
  return std::string(qvlauth::kDefaultControlURL);
}

std::string SelfDeviceID() {
  auto path = DefaultStatePath();
  if (!path) return "";
  auto creds = loadCredentials(*path);
  return creds ? creds->DeviceID : std::string();
}

std::string RecentSelfDeviceID() {
  const auto now = std::chrono::steady_clock::now();
  // Each thread keeps what it last saw until the shared read is a second
  // old, so many probing threads do not queue on the lock.
  struct Seen {
    std::chrono::steady_clock::time_point at{};
    std::string id;
  };
  thread_local Seen seen;
  if (seen.at != std::chrono::steady_clock::time_point{} && now - seen.at < std::chrono::seconds(1)) return seen.id;
  static std::mutex mu;
  static Seen shared;
  std::lock_guard lock(mu);
  if (shared.at == std::chrono::steady_clock::time_point{} || now - shared.at >= std::chrono::seconds(1)) {
    shared.id = SelfDeviceID();
    shared.at = now;
  }
  seen = shared;
  return seen.id;
}

}  // namespace qvl::relay
