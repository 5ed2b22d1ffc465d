/*
 * Puts a contract and a situation to the control plane and turns the reply into answers, with the
 * local model as fallback. New settles the defaults; Ask masks the strings of the situation, tries
 * AskDoor and, when that fails, hands the same masked copy to the local model. Perimeter runs
 * before the door is contacted and before a local server on another host is asked. Failures carry
 * a code from contract.cpp, and Ask records the door's code in the result when the local model
 * answers instead.
 */
#include "runner/internal/foundation/decide/client.hpp"


#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/loopback.hpp"
#include "platform/controlplane/controlplane.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::decide {

namespace {

constexpr std::string_view kNoDoor = "no decision door configured on this machine";

// Must run before the request's own cancel function is called, because Done would then hold for
// any error. A cancellation by the caller counts as a timeout here, just like an expired deadline.
bool EndedByTime(const Context& ctx, const qvl::Error& err) {
  return ctx.Done() || Is(err, ErrTimeout) || Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled);
}

}  // namespace

Client::Client(decide::Config config) : config_(std::move(config)) {
  // A client handed in is taken whole, its timeout included; AskDoor falls back to the configured
  // timeout when that one is zero or less.
  if (config_.HTTP) {
    http_ = *config_.HTTP;
  } else {
    http_ = HTTPClient{nullptr, config_.Timeout};
  }
}

std::optional<Client> New(std::string base_url, std::string token, base::Duration timeout,
                          std::optional<HTTPClient> http, std::string zone, std::string zone_mode,
                          std::optional<decide::Local> local) {
  // A URL without a token is no door, so without a local model it gives no client. With a local
  // model the client is still made: AskDoor then fails with kUnavailable and Ask moves on.
  if ((base_url.empty() || token.empty()) && !local) return std::nullopt;
  if (timeout.count() <= 0) timeout = kDefaultDoorTimeout;
  if (zone_mode.empty()) zone_mode = zones::Mode();
  Config c;
  c.BaseURL = std::move(base_url);
  c.Token = std::move(token);
  c.Timeout = timeout;
  c.HTTP = std::move(http);
  c.Zone = std::move(zone);
  c.ZoneMode = std::move(zone_mode);
  c.Local = std::move(local);
  return Client(std::move(c));
}

qvl::Result<> Perimeter(const std::vector<std::string>& kinds, std::string_view zone, std::string_view zone_mode) {
  if (kinds.empty()) return Ok();
  std::string z = zone.empty() ? zones::Strictest() : std::string(zone);
  for (const auto& kind : kinds) {
    std::string_view verdict = egress::Judge(kind, z, zone_mode);
    // Anything but kAllow refuses, so a new verdict in the egress table blocks until it is handled
    // here.
    if (verdict != egress::kAllow) {
      return FailWith(kUnavailable,
                      fmt::format("the {} of this folder may not leave the machine here ({} in zone {}): no decision",
                                  kind, verdict, base::Quote(z)));
    }
  }
  return Ok();
}

namespace {

// Every text of a situation with its secrets masked: a command line or a
// tool's arguments may carry a key, and neither the door nor a local rail
// needs it to judge the call.
Json MaskedValue(const Json& v) {
  // Each string is masked on its own, at any depth; member names, numbers, booleans and null are
  // copied unchanged.
  if (v.is_string()) return Json(secretmask::Mask(v.as_string()).text);
  if (v.is_array()) {
    Json::Array out;
    for (const auto& e : v.as_array()) out.push_back(MaskedValue(e));
    return Json(std::move(out));
  }
  if (v.is_object()) {
    Json::Object out;
    for (const auto& [k, e] : v.as_object()) out.emplace_back(k, MaskedValue(e));
    return Json(std::move(out));
  }
  return v;
}

}  // namespace

qvl::Result<decide::Result> Client::Ask(const Context& ctx, const State& raw_state, const std::vector<std::string>& kinds,
                                        const Contract& contract) const {
  State state;
  for (const auto& [k, v] : raw_state) state[k] = MaskedValue(v);
  auto door = AskDoor(ctx, state, kinds, contract);
  if (door || !config_.Local) return door;
  // The local rail gets the same narrowed situation as the door would. A
  // server on this machine keeps it here; any other host is outside the
  // machine, so the perimeter applies to it as it does to the door.
  if (!net::IsLoopbackURL(config_.Local->BaseURL)) {
    if (auto p = Perimeter(kinds, config_.Zone, config_.ZoneMode); !p) return qvl::Fail(p.error());
  }
  auto local = config_.Local->AskLocal(ctx, state, contract);
  if (!local) return local;
  // The door was tried first, so its failure goes ahead of those the local model reported.
  local->RailFailures.insert(local->RailFailures.begin(), RailFailure{"door", CodeOf(door.error())});
  return local;
}

qvl::Result<decide::Result> Client::AskDoor(const Context& ctx, const State& state,
                                            const std::vector<std::string>& kinds, const Contract& contract) const {
  if (config_.BaseURL.empty() || config_.Token.empty()) return FailWith(kUnavailable, std::string(kNoDoor));
  if (auto p = Perimeter(kinds, config_.Zone, config_.ZoneMode); !p) return qvl::Fail(p.error());
  auto kept = contract.Narrow(state).first;

  Json body = Json::object();
  // The contract is sent from its original text, not from the decoded fields, so members that
  // DecodeContract does not read still reach the door.
  auto raw = base::Unmarshal(contract.Raw());
  if (!raw) return FailWith(kShape, raw.error().Message());
  body["contract"] = std::move(*raw);
  Json st = Json::object();
  for (const auto& [k, v] : kept) st[k] = v;
  body["state"] = std::move(st);
  auto text = base::MarshalChecked(body);
  if (!text) return FailWith(kShape, text.error().Message());

  auto [dctx, cancel] = WithTimeout(ctx, config_.Timeout);
  const controlplane::Client door(config_.BaseURL, config_.Token, http_.client.get(),
                                  http_.timeout.count() > 0 ? http_.timeout : config_.Timeout);
  auto reply_body = std::make_shared<std::string>();
  auto resp = door.PostJSON(dctx, kDoorPath, std::move(*text), [reply_body](std::string_view chunk) {
    // This cannot wrap below zero, because each append is cut to the room left. With 1048570 bytes
    // held, a chunk of 10 adds 6, and the callback returns false at 1048576.
    size_t room = kMaxReplyBytes - reply_body->size();
    reply_body->append(chunk.substr(0, room));
    return reply_body->size() < kMaxReplyBytes;
  });
  // Settled before cancel, since a cancelled dctx would make each transport error look like a
  // timeout.
  bool timed_out = !resp && EndedByTime(dctx, resp.error());
  cancel();
  if (!resp) return FailWith(timed_out ? kTimeout : kTransport, resp.error().Message());
  const std::string& data = *reply_body;
  if (resp->status == 200) {
    auto parsed = base::Unmarshal(data);
    if (!parsed) return FailWith(kShape, parsed.error().Message());
    auto result = ResultFromJSON(*parsed);
    if (!result) return FailWith(kShape, result.error().Message());
    if (result->Answers.empty()) return FailWith(kShape, "the door answered without answers");
    // One unanswered question rejects the whole reply, while answers to names outside the contract
    // are let through.
    for (const auto& [name, q] : contract.Questions) {
      if (!result->Answers.contains(name)) return FailWith(kShape, "the door did not answer " + name);
    }
    return result;
  }
  std::string code;
  std::string message;
  if (auto parsed = base::Unmarshal(data); parsed && parsed->is_object()) {
    if (const Json* e = base::Field(*parsed, "error"); e != nullptr && e->is_string()) code = e->as_string();
    if (const Json* m = base::Field(*parsed, "message"); m != nullptr && m->is_string()) message = m->as_string();
  }
  // The door's own code is kept only when it is one of the known ones. A 502 with an HTML body,
  // for example, becomes kTransport with the message "HTTP 502".
  if (!KnownFailure(code)) code = std::string(kTransport);
  if (message.empty()) message = fmt::format("HTTP {}", resp->status);
  return FailWith(code, message);
}

}  // namespace qvl::decide
