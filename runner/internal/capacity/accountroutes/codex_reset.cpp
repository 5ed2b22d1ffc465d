// The Codex limit reset: one `codex app-server` exchange per press that
// spends a reset credit, then the connection's quota reading made fresh.

#include <string>
#include <utility>
#include <variant>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/capacity/accountroutes/accountroutes.hpp"
#include "runner/internal/capacity/accounts/codex_server.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::accountroutes {

namespace {

using base::Json;

constexpr size_t kMaxResetBody = 4096;

using runnerkit::Refuse;

const Json* resetMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  return obj.find(key);
}

}  // namespace

std::optional<std::string> codexHomeFor(std::string_view connection_id) {
  const size_t colon = connection_id.find(':');
  const std::string_view kind = connection_id.substr(0, colon);
  if (kind != "codex-cli") return std::nullopt;
  if (colon == std::string_view::npos || colon + 1 == connection_id.size()) return std::string();
  const std::string_view id = connection_id.substr(colon + 1);
  for (auto& a : accounts::loadAccountFile().Accounts) {
    if (a.ID == id && a.Provider == "codex") return std::move(a.Home);
  }
  return std::nullopt;
}

Result<Json> codexAppServerCall(const Context& ctx, std::string_view program, std::string_view home,
                                std::string_view method, const Json& params) {
  accounts::CodexAppServer server(ctx, program, home);
  if (!server.Started()) return Fail(Error("codex is not installed on this machine"));
  if (auto r = server.Initialize(); !r) return Fail(r.error());
  auto msg = server.Exchange(method, params);
  if (!msg) {
    if (const auto* unsent = std::get_if<Error>(&msg.error())) return Fail(*unsent);
    // A line past the bound ends the reading, as the end of the output does.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(Error("codex closed without an answer"));
  }
  if (const Json* err = resetMember(*msg, "error"); err != nullptr && !err->is_null()) {
    const Json* m = resetMember(*err, "message");
    // Codex's own words leave the machine in the reply: masked, and their
    // controls made visible.
    if (m != nullptr && m->is_string() && !m->as_string().empty()) {
      return Fail(Error(term::Visible(secretmask::Mask(m->as_string()).text)));
    }
    return Fail(Error("codex refused the request"));
  }
  const Json* result = resetMember(*msg, "result");
  return result == nullptr ? Json() : *result;
}

Result<std::string> consumeCodexReset(const Context& ctx, std::string_view program, std::string_view home,
                                      std::string_view key, std::string_view credit_id) {
  if (base::TrimSpace(key).empty()) return Fail(Error("idempotency key required"));
  Json params = Json::object({{"idempotencyKey", std::string(key)}});
  if (!credit_id.empty()) params["creditId"] = std::string(credit_id);
  auto result = codexAppServerCall(ctx, program, home, "account/rateLimitResetCredit/consume", params);
  if (!result) return Fail(result.error());
  const Json* outcome = resetMember(*result, "outcome");
  if (outcome == nullptr || !outcome->is_string() || outcome->as_string().empty()) {
    return Fail(Error("codex answered without an outcome"));
  }
  return outcome->as_string();
}

void handleCodexReset(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto raw = r.ReadBody(kMaxResetBody);
  std::optional<Json> body;
  if (raw) {
    if (auto v = base::Unmarshal(*raw); v && v->is_object()) body = std::move(*v);
  }
  // A known key of another type makes the body unreadable, as a typed
  // decoder would find it.
  const auto typed = [&](std::string_view key, bool (Json::*is)() const noexcept) {
    const Json* v = resetMember(*body, key);
    return v == nullptr || v->is_null() || ((*v).*is)();
  };
  if (body && !(typed("connectionId", &Json::is_string) && typed("idempotencyKey", &Json::is_string) &&
                typed("creditId", &Json::is_string) && typed("confirmed", &Json::is_bool))) {
    body.reset();
  }
  if (!body) return Refuse(w, 400, "bad_request", "body must be JSON");
  const Json* confirmed = resetMember(*body, "confirmed");
  if (confirmed == nullptr || !confirmed->is_bool() || !confirmed->as_bool()) {
    return Refuse(w, 400, "needs_confirmation", "a reset cannot be undone; the person has to confirm it");
  }
  const std::string key = body->value("idempotencyKey", "");
  const size_t trimmed = base::TrimSpace(key).size();
  if (trimmed < 8 || trimmed > 128) {
    return Refuse(w, 400, "bad_request", "idempotencyKey is required, one per press");
  }
  auto home = codexHomeFor(body->value("connectionId", ""));
  if (!home) return Refuse(w, 400, "bad_request", "only a Codex connection has a limit reset");
  auto [ctx, cancel] = WithTimeout(r.Context(), s.codexResetLimit);
  auto outcome = consumeCodexReset(ctx, s.bins.Codex, *home, key, body->value("creditId", ""));
  cancel();
  if (!outcome) return Refuse(w, 502, "codex_error", outcome.error().Message());
  if (s.quotas) s.quotas->markStale("codex", s.bins.Codex, *home);
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"outcome", *outcome}}));
}

}  // namespace qvl::accountroutes
