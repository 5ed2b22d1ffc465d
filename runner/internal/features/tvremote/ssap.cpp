/*
 * Talks to a television over a WebSocket: it registers with a client key, then sends one JSON
 * request at a time and picks out the answer carrying the same id. Pair, Status and Act each bound
 * the work with a timeout, go through Connect for a registered Session, ask over it and close it.
 * Connect checks the certificate while dialling, so a television with the wrong one is turned away
 * before Register sends the key. Status and Act work on a copy of the stored record and hand a
 * newly learnt pin back through `learnt`, which the caller has to keep.
 */
#include "runner/internal/features/tvremote/ssap.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::tvremote {

using base::Json;

namespace {

// Cannot collide with the ids Request makes, which are "qvl_" and a number.
constexpr std::string_view kRegisterID = "qvl_register";

constexpr const char* kPermissions[] = {
    "LAUNCH",           "LAUNCH_WEBAPP",          "CONTROL_AUDIO",      "CONTROL_DISPLAY",
    "CONTROL_INPUT_MEDIA_PLAYBACK", "CONTROL_INPUT_TV", "CONTROL_POWER", "READ_APP_STATUS",
    "READ_INPUT_DEVICE_LIST", "READ_NETWORK_STATE", "READ_RUNNING_APPS", "READ_INSTALLED_APPS",
    "READ_POWER_STATE", "READ_SETTINGS",          "WRITE_NOTIFICATION_TOAST",
};

// How long a read may wait: what is left of the context, else 30 s.
std::chrono::milliseconds left(const Context& ctx) {
  auto dl = ctx.Deadline();
  if (!dl) return std::chrono::seconds(30);
  // Never below 1 ms: a deadline that passed 20 ms ago gives 1, not -20.
  const int64_t ms = dl->UnixMilli() - base::Time::Now().UnixMilli();
  return std::chrono::milliseconds(std::max<int64_t>(ms, 1));
}

// Whether a "ws://" URL names this machine.
bool loopbackURL(std::string_view url) {
  std::string_view rest = url.substr(5);
  rest = rest.substr(0, rest.find_first_of("/?"));
  std::string host(rest);
  // An IPv6 host is bracketed because it holds colons itself: "[::1]:3000" gives "::1", where
  // cutting at the last colon would leave "[::1]".
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  if (host == "localhost") return true;
  unsigned char b[16];
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  return host == "::1";
}

}  // namespace

Session::Session(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
Session::~Session() { Close(); }

// Dropping the socket makes a second call do nothing, so the destructor may follow an explicit
// Close; send and await then fail with ErrClosed.
void Session::Close() {
  if (ws_) {
    (void)ws_->Close(1000, "");
    ws_.reset();
  }
}

Result<> Session::send(const Json& frame) {
  if (!ws_) return Fail(Error(ErrClosed));
  return ws_->Write(base::Marshal(frame), false);
}

// Reads until a message carries `id` and drops whatever else arrives, including late answers to
// earlier requests. Two requests can therefore not be in flight at once: the wait for one would
// discard the answer to the other.
Result<Json> Session::await(const Context& ctx, std::string_view id) {
  if (!ws_) return Fail(Error(ErrClosed));
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto msg = ws_->Read(left(ctx));
    if (!msg) {
      // When the context ended during the read, its error is reported rather than the socket's, so
      // callers see a timeout or a cancellation as such.
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(msg.error());
    }
    if (msg->binary) continue;
    auto j = base::Unmarshal(msg->data);
    if (!j || !j->is_object()) continue;  // not a message of ours
    if (j->value("id", "") == id) return *j;
  }
}

Result<std::string> Session::Register(const Context& ctx, const std::string& key, bool pairing) {
  Json perms = Json::array();
  for (const char* p : kPermissions) perms.as_array().emplace_back(p);
  Json payload = Json::object();
  // A first pairing has no key yet, so the field is left out instead of sent empty.
  if (!key.empty()) payload.as_object().emplace_back("client-key", key);
  payload.as_object().emplace_back("forcePairing", false);
  payload.as_object().emplace_back(
      "manifest", Json::object({{"manifestVersion", 1}, {"permissions", std::move(perms)}}));
  payload.as_object().emplace_back("pairingType", "PROMPT");
  if (auto s = send(Json::object({{"id", kRegisterID}, {"type", "register"}, {"payload", std::move(payload)}})); !s) {
    return Fail(s.error());
  }
  // Several messages may answer one registration under the same id. While pairing, anything but
  // "error" or "registered" means another wait, bounded by the context; otherwise it counts as a
  // refused key at once, so Status and Act never wait for a person.
  for (;;) {
    auto m = await(ctx, kRegisterID);
    if (!m) return Fail(m.error());
    const std::string type = m->value("type", "");
    if (type == "error") {
      return Fail(Error(fmt::format("{} ({})", ErrKeyRefused.message, m->value("error", "")), ErrKeyRefused));
    }
    if (type == "registered") {
      const Json* p = m->find("payload");
      const std::string got = p != nullptr ? p->value("client-key", "") : std::string();
      if (got.empty()) return Fail(Error(ErrKeyRefused));
      return got;
    }
    // The television shows its prompt: wait for the person while pairing.
    if (!pairing) return Fail(Error(ErrKeyRefused));
  }
}

Result<std::string> Session::Request(const Context& ctx, std::string_view uri, const Json& payload) {
  ++seq_;
  const std::string id = "qvl_" + std::to_string(seq_);
  Json frame = Json::object({{"id", id}, {"type", "request"}, {"uri", uri}});
  if (!payload.is_null()) frame.as_object().emplace_back("payload", base::SortKeys(payload));
  if (auto s = send(frame); !s) return Fail(s.error());
  auto m = await(ctx, id);
  if (!m) return Fail(m.error());
  const Json* p = m->find("payload");
  const Json* rv = p != nullptr && p->is_object() ? p->find("returnValue") : nullptr;
  // An answer can refuse without being of type "error": returnValue false is enough. A missing or
  // non-boolean returnValue is no refusal.
  const bool refused = rv != nullptr && rv->is_bool() && !rv->as_bool();
  if (m->value("type", "") == "error" || refused) {
    std::string why = m->value("error", "");
    if (why.empty() && p != nullptr) why = p->value("errorText", "");
    return Failf("tv refused {}: {}", uri, why);
  }
  // Success without a payload gives an empty string, which is not JSON; callers that parse the
  // result must allow for that.
  return p != nullptr && !p->is_null() ? base::Marshal(*p) : std::string();
}

Result<std::unique_ptr<Session>> Connect(const Context& ctx, TV& tv, bool pairing) {
  const bool plain = tv.Host.starts_with("ws://");
  const std::string url = plain || tv.Host.starts_with("wss://") ? tv.Host : "wss://" + tv.Host + ":3001";
  if (plain && !loopbackURL(url)) {
    return Fail(Error(fmt::format("{}: ws:// is dialled only on this machine", ErrAsleep.message), ErrAsleep));
  }
  std::string seen;
  bool changed = false;
  net::DialOptions opts;
  const std::string stored_pin = tv.Pin;
  // Pairing accepts whichever certificate is presented, since its hash replaces the pin below. The
  // lambda holds references to locals, so it must not be called after Connect returns.
  opts.check_cert = [&](std::string_view der) {
    seen = base::Sha256Hex(der);
    if (pairing || stored_pin.empty() || seen == stored_pin) return true;
    changed = true;
    return false;
  };
  auto ws = net::DialWebSocket(ctx, url, opts);
  if (!ws) {
    // `changed` tells a refused certificate from every other dial failure; those all count as
    // asleep.
    if (changed) return Fail(Error(ErrCertChanged));
    return Fail(Error(fmt::format("{}: {}", ErrAsleep.message, ws.error().Message()), ErrAsleep));
  }
  (*ws)->SetReadLimit(kMaxMessage);
  auto s = std::make_unique<Session>(std::move(*ws));
  auto key = s->Register(ctx, tv.Key, pairing);
  if (!key) {
    s->Close();
    return Fail(key.error());
  }
  if (pairing) {
    tv.Key = *key;
    tv.Pin = plain ? std::string() : seen;
  } else if (stored_pin.empty() && !plain) {
    tv.Pin = seen;
  }
  return s;
}

Result<TV> Pair(const Context& parent, std::string_view host, std::string_view name) {
  auto [ctx, cancel] = WithTimeout(parent, kPairLimit);
  TV tv{.Name = base::TrimSpace(name), .Host = base::TrimSpace(host)};
  auto s = Connect(ctx, tv, true);
  if (!s) {
    cancel();
    return Fail(s.error());
  }
  // Model and MAC addresses are extras: if either request fails, pairing still succeeds without
  // them.
  if (auto info = (*s)->Request(ctx, "ssap://system/getSystemInfo", Json()); info) {
    if (auto j = base::Unmarshal(*info); j && j->is_object()) tv.Model = j->value("modelName", "");
  }
  if (auto net = (*s)->Request(ctx, "ssap://com.webos.service.connectionmanager/getinfo", Json()); net) {
    if (auto j = base::Unmarshal(*net); j && j->is_object()) {
      for (const char* part : {"wifiInfo", "wiredInfo"}) {
        const Json* info = j->find(part);
        const std::string mac = info != nullptr && info->is_object() ? info->value("macAddress", "") : "";
        if (!mac.empty()) tv.MACs.push_back(mac);
      }
    }
  }
  // The name falls back from the given one to the model, then to "TV".
  if (tv.Name.empty()) tv.Name = tv.Model.empty() ? std::string("TV") : tv.Model;
  (*s)->Close();
  cancel();
  return tv;
}

State Status(const Context& parent, const TV& stored, std::string* learnt) {
  auto [ctx, cancel] = WithTimeout(parent, kStatusLimit);
  TV tv = stored;
  State st;
  auto s = Connect(ctx, tv, false);
  if (!s) {
    cancel();
    if (Is(s.error(), ErrAsleep)) {
      st.Power = "asleep";
    } else {
      st.Power = Is(s.error(), ErrKeyRefused) ? "unpaired" : "error";
      st.Note = s.error().Message();
    }
    return st;
  }
  st.Power = "on";
  if (learnt != nullptr && stored.Pin.empty()) *learnt = tv.Pin;
  // A failed or unreadable answer yields nothing and leaves that part of the state at its default.
  // All questions share the one time limit with the dial, so a slow answer can cost the later
  // ones.
  const auto ask = [&](std::string_view uri) -> std::optional<Json> {
    auto got = (*s)->Request(ctx, uri, Json());
    if (!got) return std::nullopt;
    auto j = base::Unmarshal(*got);
    if (!j || !j->is_object()) return std::nullopt;
    return *j;
  };
  if (auto v = ask("ssap://audio/getVolume")) {
    // Newer televisions nest the answer in volumeStatus, older ones do not.
    const Json* vs = v->find("volumeStatus");
    const bool nested = vs != nullptr && vs->is_object();
    const Json& src = nested ? *vs : *v;
    if (const Json* vol = src.find("volume"); vol != nullptr && vol->is_integer()) st.Volume = vol->as_int();
    st.Muted = src[nested ? "muteStatus" : "muted"].as_bool();
  }
  if (auto a = ask("ssap://com.webos.applicationManager/getForegroundAppInfo")) st.App = a->value("appId", "");
  if (auto l = ask("ssap://com.webos.applicationManager/listLaunchPoints")) {
    if (const Json* lp = l->find("launchPoints"); lp != nullptr && lp->is_array()) {
      for (const Json& p : lp->as_array()) {
        if (p.is_object()) st.Apps.push_back({p.value("id", ""), p.value("title", "")});
      }
    }
  }
  if (auto d = ask("ssap://tv/getExternalInputList")) {
    if (const Json* devs = d->find("devices"); devs != nullptr && devs->is_array()) {
      for (const Json& p : devs->as_array()) {
        if (p.is_object()) st.Inputs.push_back({p.value("id", ""), p.value("label", ""), p["connected"].as_bool()});
      }
    }
  }
  (*s)->Close();
  cancel();
  return st;
}

Result<> Act(const Context& parent, const Action& a, const TV& stored, const Waker& wake, std::string* learnt) {
  // Comes before Plan and Connect because a sleeping television cannot be dialled. Only this kind
  // calls `wake`, so an empty one will do for the others; here it would throw.
  if (a.Kind == "power_on") return wake(stored.MACs);
  // Planning first means a bad action, such as volume 101, fails without opening a connection.
  auto step = Plan(a);
  if (!step) return Fail(step.error());
  auto [ctx, cancel] = WithTimeout(parent, kActLimit);
  TV tv = stored;
  auto s = Connect(ctx, tv, false);
  if (!s) {
    cancel();
    return Fail(s.error());
  }
  // Set before the request, so the pin reaches the caller even if the television refuses the
  // action.
  if (learnt != nullptr && stored.Pin.empty()) *learnt = tv.Pin;
  auto done = (*s)->Request(ctx, step->uri, step->payload);
  (*s)->Close();
  cancel();
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace qvl::tvremote
