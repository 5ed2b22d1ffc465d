/*
 * Talks to the control plane's claim endpoints and turns the answers into typed results. Each
 * Client method goes through Client::call, which builds the request, limits the size of the answer
 * and makes a refusal out of any status from 400 up; the parse functions then check the shape of
 * the JSON. WaitForPhone repeats GetStatus until the state is "granted" and returns the account;
 * fetching the grant itself is a separate call to Accept.
 */
#include "runner/internal/service/claim/claim.hpp"

#include <chrono>
#include <initializer_list>
#include <utility>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/term/term.hpp"

namespace qvl::claim {

namespace {

// Built on first use and shared by every Client that brings no HTTP client of its own.
const net::Client& ownClient() {
  static const net::Client own;
  return own;
}

// A missing or null member reads as empty text; only a value of another type is an error. Callers
// therefore cannot tell "absent" from "empty".
Result<std::string> text(const base::Json& v, std::string_view key) {
  const base::Json* f = v.find(key);
  if (f == nullptr || f->is_null()) return std::string();
  if (!f->is_string()) return Failf("claim: {} is not text", key);
  return f->as_string();
}

// Reads each member of `fields` as text, in order.
Result<> texts(const base::Json& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first member of the wrong type, with the earlier ones already written; the
  // parsers then discard the half-filled result.
  for (auto [key, into] : fields) {
    auto s = text(v, key);
    if (!s) return Fail(s.error());
    *into = std::move(*s);
  }
  return Ok();
}

}  // namespace

std::string refusalMessage(std::string_view reason) {
  if (reason == "gone") return "this code has expired — the machine will show a new one";
  if (reason == "taken") return "this code was already used to claim a machine";
  if (reason == "unknown") return "the control plane does not know this code";
  if (reason == "declined") return "the connection was declined on the machine";
  if (reason == "rate_limited") return "too many attempts from this network — wait an hour, or use a pairing command";
  if (reason == "claim_unconfigured") return "this control plane has no claim desk — use a pairing command instead";
  // Reasons without a sentence of their own end here, including the made-up ones from refusal:
  // "http_502" reads "claim refused: http_502".
  return fmt::format("claim refused: {}", reason);
}

Error refusal(int status, std::string_view body) {
  std::string reason;
  // The body may be anything, such as a proxy's HTML page, so failing to parse it is no error here
  // and the status stands in for the reason.
  if (auto doc = base::Unmarshal(body); doc && doc->is_object()) {
    if (const base::Json* e = doc->find("error"); e != nullptr && e->is_string()) reason = e->as_string();
  }
  if (reason.empty()) reason = fmt::format("http_{}", status);
  // The desk's words reach a terminal: bounded, through the visible filter.
  reason = term::Visible(reason.substr(0, base::CharStart(reason, 200)));
  // ErrRefused goes along with the text, so that callers can tell a refusal from a network or
  // decoding failure without comparing messages.
  return Error(refusalMessage(reason), ErrRefused);
}

Result<Offer> parseOffer(const base::Json& v) {
  if (!v.is_object()) return Failf("claim: the offer is not an object");
  Offer o;
  if (auto t = texts(v, {{"code", &o.code}, {"verify", &o.verify}, {"claimUrl", &o.claimUrl}}); !t) {
    return Fail(t.error());
  }
  // The QR code is optional, but if it is there it must be whole: one row that is not text rejects
  // the offer.
  if (const base::Json* qr = v.find("qr"); qr != nullptr && !qr->is_null()) {
    if (!qr->is_array()) return Failf("claim: qr is not a list");
    for (const auto& row : qr->as_array()) {
      if (!row.is_string()) return Failf("claim: a qr row is not text");
      o.qr.push_back(row.as_string());
    }
  }
  // Read leniently: any value that is not a number leaves the field's default in place.
  if (const base::Json* e = v.find("expiresAt"); e != nullptr && e->is_number()) o.expiresAt = e->as_int();
  return o;
}

Result<Status> parseStatus(const base::Json& v) {
  if (!v.is_object()) return Failf("claim: the status is not an object");
  Status s;
  if (auto t = texts(v, {{"state", &s.state}, {"account", &s.account}}); !t) return Fail(t.error());
  // The machine's details are treated more loosely than state and account: a wrong type here
  // becomes empty text and does not fail the status.
  if (const base::Json* m = v.find("machine"); m != nullptr && m->is_object()) {
    s.machine.name = text(*m, "name").value_or("");
    s.machine.os = text(*m, "os").value_or("");
    s.machine.arch = text(*m, "arch").value_or("");
  }
  return s;
}

Result<Granted> parseGranted(const base::Json& v) {
  if (!v.is_object()) return Failf("claim: the grant is not an object");
  Granted g;
  if (auto t = texts(v, {{"pairCode", &g.pairCode}, {"control", &g.control}, {"account", &g.account}}); !t) {
    return Fail(t.error());
  }
  return g;
}

// The code goes into a query string, so characters such as "&" or "+" must be escaped to arrive
// unchanged.
std::string statusPath(std::string_view code) { return "/api/nodes/claim/status?code=" + net::QueryEscape(code); }

Result<base::Json> Client::call(const Context& ctx, std::string_view method, const std::string& path,
                                const std::optional<base::Json>& body, bool read) const {
  net::ClientRequest req;
  req.method = std::string(method);
  // Trailing slashes are removed because each path begins with one.
  std::string base_url = BaseURL;
  while (base_url.ends_with('/')) base_url.pop_back();
  req.url = base_url + path;
  if (body) {
    req.body = base::Marshal(*body);
    req.header.Set("content-type", "application/json");
  }
  // The limit is set only for the shared client; a client supplied by the caller keeps its own
  // time rules.
  if (HTTP == nullptr) req.timeout = std::chrono::seconds(20);
  // A larger answer is cut here, and then does not decode.
  std::string got;
  req.on_body = [&got](std::string_view piece) {
    // With 10 bytes of room left, a piece of 50 adds its first 10. The min keeps the subtraction
    // from wrapping below zero, and later pieces add nothing.
    got.append(piece.substr(0, kMaxAnswer - std::min(got.size(), kMaxAnswer)));
    return true;
  };
  auto resp = (HTTP != nullptr ? *HTTP : ownClient()).Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(refusal(resp->status, got));
  // Decline takes this way out, so an empty or non-JSON body does not turn a success into an
  // error.
  if (!read) return base::Json();
  auto doc = base::Unmarshal(got);
  if (!doc) return Fail(Wrap(doc.error(), "claim: unreadable answer"));
  return std::move(*doc);
}

Result<Offer> Client::Start(const Context& ctx, const std::string& name, const std::string& os,
                            const std::string& arch) const {
  base::Json m = base::Json::object();
  m["name"] = name;
  m["os"] = os;
  m["arch"] = arch;
  auto v = call(ctx, "POST", "/api/nodes/claim/start", m, true);
  if (!v) return Fail(v.error());
  return parseOffer(*v);
}

Result<Status> Client::GetStatus(const Context& ctx, const std::string& code) const {
  auto v = call(ctx, "GET", statusPath(code), std::nullopt, true);
  if (!v) return Fail(v.error());
  return parseStatus(*v);
}

Result<Granted> Client::Accept(const Context& ctx, const std::string& code) const {
  auto v = call(ctx, "POST", "/api/nodes/claim/accept", base::Json::object({{"code", code}}), true);
  if (!v) return Fail(v.error());
  return parseGranted(*v);
}

Result<> Client::Decline(const Context& ctx, const std::string& code) const {
  auto v = call(ctx, "POST", "/api/nodes/claim/decline", base::Json::object({{"code", code}}), false);
  if (!v) return Fail(v.error());
  return Ok();
}

// Has no delay of its own: `tick` sets the pace between two requests and returns false to give up.
// A failed status request ends the wait at once.
Result<std::string> Client::WaitForPhone(const Context& ctx, const std::string& code,
                                         const std::function<bool(const Context&)>& tick) const {
  for (;;) {
    auto s = GetStatus(ctx, code);
    if (!s) return Fail(s.error());
    // Looked at before the context, so a grant that has arrived is returned even if the context
    // ended meanwhile.
    if (s->state == "granted") return s->account;
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    if (!tick(ctx)) {
      // A tick cut short by the context also returns false, so the context is checked first to
      // report its reason and not a caller's choice to stop.
      if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
      return Failf("stopped waiting for the phone");
    }
  }
}

}  // namespace qvl::claim
