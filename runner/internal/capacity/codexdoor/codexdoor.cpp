#include "runner/internal/capacity/codexdoor/codexdoor.hpp"

#include <cmath>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::codexdoor {

using base::Json;

namespace {

// Whether member `key` of `obj` is absent, null or of `ok`'s type.
bool absentOr(const Json& obj, std::string_view key, bool (Json::*ok)() const noexcept) {
  const Json* m = obj.find(key);
  return m == nullptr || m->is_null() || (m->*ok)();
}

}  // namespace

std::optional<Json> jwtClaims(std::string_view token) {
  const auto parts = base::Split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  std::string_view mid = parts[1];
  while (mid.ends_with('=')) mid.remove_suffix(1);
  auto raw = base::Base64RawURLDecode(mid);
  if (!raw) return std::nullopt;
  auto doc = base::Unmarshal(*raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<int64_t> jwtExpiry(std::string_view token) {
  auto claims = jwtClaims(token);
  if (!claims) return std::nullopt;
  const Json* exp = claims->find("exp");
  if (exp == nullptr || !exp->is_number()) return std::nullopt;
  if (exp->is_integer()) {
    if (exp->is_unsigned() && exp->as_int() < 0) return INT64_MAX;
    if (exp->as_int() <= 0) return std::nullopt;
    return exp->as_int();
  }
  const double d = std::trunc(exp->as_double());
  if (!(d > 0)) return std::nullopt;
  if (d >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(d);
}

Result<guestdoor::Login> parseLogin(std::string_view text, base::Time now, const Options& opts) {
  auto doc = base::Unmarshal(text);
  if (!doc || !doc->is_object()) return Fail(Error(ErrNoLogin));
  const Json& file = *doc;
  // A member of the wrong type makes the file unreadable as a whole.
  if (!absentOr(file, "auth_mode", &Json::is_string) || !absentOr(file, "OPENAI_API_KEY", &Json::is_string) ||
      !absentOr(file, "tokens", &Json::is_object)) {
    return Fail(Error(ErrNoLogin));
  }
  const std::string key = base::TrimSpace(file.value("OPENAI_API_KEY", ""));
  std::string mode = base::ToLower(file.value("auth_mode", ""));
  if (mode.empty()) mode = key.empty() ? "chatgpt" : "apikey";

  guestdoor::Login r;
  if (mode == "apikey" || mode == "api_key") {
    if (key.empty()) return Fail(Error(ErrNoLogin));
    r.Base = opts.APIBase;
    r.Header.Set("Authorization", "Bearer " + key);
    return r;
  }
  const Json* tokens = file.find("tokens");
  if (tokens == nullptr || !tokens->is_object()) return Fail(Error(ErrNoLogin));
  if (!absentOr(*tokens, "id_token", &Json::is_string) || !absentOr(*tokens, "access_token", &Json::is_string) ||
      !absentOr(*tokens, "account_id", &Json::is_string)) {
    return Fail(Error(ErrNoLogin));
  }
  const std::string access = tokens->value("access_token", "");
  if (access.empty()) return Fail(Error(ErrNoLogin));
  if (auto exp = jwtExpiry(access); exp && now.Unix() + 60 > *exp) return Fail(Error(ErrNeedsRefresh));
  std::string account = tokens->value("account_id", "");
  if (account.empty()) {
    if (auto claims = jwtClaims(tokens->value("id_token", ""))) {
      if (const Json* auth = claims->find(kAuthClaim); auth != nullptr && auth->is_object()) {
        account = auth->value("chatgpt_account_id", "");
      }
    }
  }
  r.Base = opts.ChatGPTBase;
  r.Header.Set("Authorization", "Bearer " + access);
  if (!account.empty()) r.Header.Set("ChatGPT-Account-ID", account);
  return r;
}

Result<guestdoor::Login> ReadLogin(const std::string& path, base::Time now, const Options& opts) {
  auto text = base::ReadFileLimit(path, guestdoor::kMaxLoginFile);
  if (!text) return Fail(Error(ErrNoLogin));
  return parseLogin(*text, now, opts);
}

std::vector<std::string> CLIArgs(std::string_view url) {
  const std::string base_url = base::Marshal(Json(std::string(url) + "/v1"));
  const std::string env_key = base::Marshal(Json(std::string(kKeyEnv)));
  return {"-c", "model_provider=quorvel_door",
          "-c", "model_providers.quorvel_door.name=\"Quorvel\"",
          "-c", "model_providers.quorvel_door.base_url=" + base_url,
          "-c", "model_providers.quorvel_door.env_key=" + env_key,
          "-c", "model_providers.quorvel_door.wire_api=\"responses\""};
}

void writeError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  (void)runnerkit::WriteJSONAs(
      w, status, "application/json",
      Json::object(
          {{"error", Json::object({{"code", nullptr}, {"message", std::string(message)}, {"type", std::string(type)}})}}));
}

guestdoor::Spec DoorSpec(const std::string& path, const Options& opts) {
  guestdoor::Spec spec = guestdoor::DialectSpec(writeError, kResting, kUnreachable);
  spec.Routes = {{"/v1/responses", "/responses"}, {"/v1/responses/compact", "/responses/compact"}};
  spec.Login = [path, opts](base::Time now) { return ReadLogin(path, now, opts); };
  spec.Strip = {"ChatGPT-Account-ID", "OpenAI-Organization", "OpenAI-Project"};
  return spec;
}

Result<std::shared_ptr<guestdoor::Door>> Open(const Context& ctx, const std::string& path, const Options& opts) {
  return guestdoor::Open(ctx, DoorSpec(path, opts));
}

}  // namespace qvl::codexdoor
