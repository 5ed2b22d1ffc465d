#include "runner/internal/capacity/claudedoor/claudedoor.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::claudedoor {

using base::Json;

Result<std::string> parseLogin(std::string_view text, base::Time now) {
  auto doc = base::Unmarshal(text);
  if (!doc || !doc->is_object()) return Fail(Error(ErrNoLogin));
  const Json* oauth = doc->find("claudeAiOauth");
  if (oauth == nullptr || !oauth->is_object()) return Fail(Error(ErrNoLogin));
  const Json* token = oauth->find("accessToken");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) return Fail(Error(ErrNoLogin));
  int64_t expires = 0;
  if (const Json* at = oauth->find("expiresAt"); at != nullptr) {
    if (at->is_integer()) {
      expires = at->is_unsigned() && at->as_int() < 0 ? INT64_MAX : at->as_int();
    } else if (!at->is_null()) {
      return Fail(Error(ErrNoLogin));
    }
  }
  if (expires > 0) {
    // Compared in milliseconds, so no instant needs to be built from a
    // value as large as the file likes.
    const int64_t soon = now.UnixMilli() + 60'000;
    if (soon > expires) return Fail(Error(ErrNeedsRefresh));
  }
  return token->as_string();
}

Result<std::string> ReadLogin(const std::string& path, base::Time now) {
  auto text = base::ReadFileLimit(path, guestdoor::kMaxLoginFile);
  if (!text) return Fail(Error(ErrNoLogin));
  return parseLogin(*text, now);
}

void writeError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  (void)runnerkit::WriteJSONAs(
      w, status, "application/json",
      Json::object({{"type", "error"},
                    {"error", Json::object({{"type", std::string(type)}, {"message", std::string(message)}})}}));
}

void rewrite(const net::Request& in, net::Header& out) {
  const auto values = in.Header().Values("Anthropic-Beta");
  const std::string first = values.empty() ? std::string() : values.front();
  if (first.find(kOAuthBeta) != std::string::npos) return;
  out.Set("Anthropic-Beta", first.empty() ? std::string(kOAuthBeta) : first + "," + std::string(kOAuthBeta));
}

guestdoor::Spec DoorSpec(const std::string& path, const Options& opts) {
  guestdoor::Spec spec = guestdoor::DialectSpec(writeError, kResting, kUnreachable);
  spec.Routes = {{"/v1/messages", "/v1/messages"}, {"/v1/messages/count_tokens", "/v1/messages/count_tokens"}};
  spec.Login = [path, upstream = opts.Base](base::Time now) -> Result<guestdoor::Login> {
    auto token = ReadLogin(path, now);
    if (!token) return Fail(token.error());
    guestdoor::Login login{.Base = upstream, .Header = {}};
    login.Header.Set("Authorization", "Bearer " + *token);
    return login;
  };
  spec.Rewrite = rewrite;
  return spec;
}

Result<std::shared_ptr<guestdoor::Door>> Open(const Context& ctx, const std::string& path, const Options& opts) {
  return guestdoor::Open(ctx, DoorSpec(path, opts));
}

}  // namespace qvl::claudedoor
