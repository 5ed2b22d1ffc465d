#include "runner/internal/forge/forge/access.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/detect.hpp"

namespace qvl::forge {

namespace {

constexpr std::string_view kSSOPrefix = "the token is not authorized for this organization (SAML SSO): ";


std::vector<std::string> orgsOf(const Context& ctx, std::string_view api, std::string_view token) {
  std::vector<std::string> out;
  auto resp = forgeGet(ctx, "github", api, token, "/user/orgs?per_page=100");
  if (!resp || resp->status != 200) return out;
  auto j = base::Unmarshal(resp->body);
  if (!j || !j->is_array()) return out;
  for (const auto& o : j->as_array()) {
    if (o.is_object()) out.push_back(o.value("login", ""));
  }
  return out;
}

std::string primaryEmailOf(const Context& ctx, std::string_view api, std::string_view token) {
  auto resp = forgeGet(ctx, "github", api, token, "/user/emails?per_page=100");
  if (!resp || resp->status != 200) return "";
  auto j = base::Unmarshal(resp->body);
  if (!j || !j->is_array()) return "";
  for (const auto& e : j->as_array()) {
    if (e.is_object() && e.value("primary", false) && e.value("verified", false)) return e.value("email", "");
  }
  return "";
}

std::string commitEmailOf(const Context& ctx, std::string_view api, std::string_view token, std::string_view public_email,
                          int64_t id, std::string_view login) {
  if (!public_email.empty()) return std::string(public_email);
  if (std::string primary = primaryEmailOf(ctx, api, token); !primary.empty()) return primary;
  if (id > 0 && !login.empty()) {
    return std::to_string(id) + "+" + std::string(login) + "@users.noreply." + noreplyHostOf(api);
  }
  return "";
}

}  // namespace

std::optional<Error> ssoFromHeader(std::string_view value) {
  if (value.empty() || !base::Contains(value, "required")) return std::nullopt;
  std::string url;
  for (const auto& part : base::Split(value, ";")) {
    const std::string p = base::TrimSpace(part);
    if (base::HasPrefix(p, "url=")) url = p.substr(4);
  }
  if (url.empty()) return Error(ErrSSORequired);
  return Error(std::string(kSSOPrefix) + url, ErrSSORequired);
}

std::string ssoURLOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &ErrSSORequired) {
      const std::string& m = e->Message();
      if (base::HasPrefix(m, kSSOPrefix)) return m.substr(kSSOPrefix.size());
      return "";
    }
  }
  return "";
}

std::vector<std::string> parseScopes(std::string_view header) {
  std::vector<std::string> out;
  if (header.empty()) return out;
  for (const auto& piece : base::Split(header, ",")) {
    std::string s = base::TrimSpace(piece);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string tildePath(std::string_view path) {
  if (path.empty()) return std::string(path);
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return std::string(path);
  auto rel = base::Rel(*home, path);
  if (!rel) return std::string(path);
  if (*rel == ".") return "~";
  if (*rel == ".." || base::HasPrefix(*rel, "../")) return std::string(path);
  return "~/" + *rel;
}

std::string noreplyHostOf(std::string_view api) {
  const std::string public_web = [] {
    std::string h = urlHost(githubWeb()).host;
    return h.empty() ? githubHost() : h;
  }();
  if (base::TrimSuffix(api, "/") == githubAPI()) return public_web;
  const std::string h = urlHost(api).host;
  if (h.empty() || h == urlHost(githubAPI()).host) return public_web;
  return h;
}

Result<Identity> identityOn(const Context& ctx, std::string_view api, std::string_view kind, std::string_view token) {
  Identity id;
  if (kind == "forgejo") {
    auto body = forgeCall(ctx, kind, api, token, "GET", "/user");
    if (!body) return Fail(body.error());
    auto j = base::Unmarshal(*body);
    if (!j) return Fail(Wrap(j.error(), "read the forge's /user answer"));
    if (!j->is_object()) return Failf("read the forge's /user answer: not an object");
    id.login = j->value("login", "");
    if (base::TrimSpace(id.login).empty()) return Fail(Error(ErrTokenRejected));
    id.name = j->value("full_name", "");
    id.avatarUrl = j->value("avatar_url", "");
    id.email = j->value("email", "");
    return id;
  }
  auto resp = forgeGet(ctx, "github", api, token, "/user");
  if (!resp) return Fail(resp.error());
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status != 200) return Failf("github answered {} to /user", resp->status_text);
  auto j = base::Unmarshal(resp->body);
  if (!j) return Fail(Wrap(j.error(), "read github's /user answer"));
  if (!j->is_object()) return Failf("read github's /user answer: not an object");
  id.login = j->value("login", "");
  id.name = j->value("name", "");
  id.avatarUrl = j->value("avatar_url", "");
  id.scopes = parseScopes(resp->header.Get("X-OAuth-Scopes"));
  id.orgs = orgsOf(ctx, api, token);
  const base::Json* uid = j->find("id");
  id.email = commitEmailOf(ctx, api, token, j->value("email", ""), uid != nullptr ? uid->as_int() : 0, id.login);
  return id;
}

Result<> repoAccessOn(const Context& ctx, std::string_view api, std::string_view kind, std::string_view token,
                      std::string_view owner, std::string_view repo) {
  auto resp = forgeGet(ctx, kind, api, token, "/repos/" + std::string(owner) + "/" + std::string(repo));
  if (!resp) return Fail(resp.error());
  if (auto sso = ssoFromHeader(resp->header.Get("X-GitHub-SSO"))) return Fail(*sso);
  if (resp->status == 200) return Ok();
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status == 403 || resp->status == 404) return Fail(Error(ErrNoRepoAccess));
  return Failf("github answered {}", resp->status_text);
}

Result<> repoAccess(const Context& ctx, std::string_view token, std::string_view owner, std::string_view repo) {
  const auto* host = ctx.Value<std::string>(kForgeHostKey);
  const std::string h = host != nullptr && !host->empty() ? *host : githubHost();
  auto f = forgeFor(ctx, h);
  if (!f) return Fail(f.error());
  return repoAccessOn(ctx, f->api, f->kind, token, owner, repo);
}

}  // namespace qvl::forge
